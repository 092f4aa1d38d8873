#include "vorel-metal/src/session/model.h"

#include "vorel-core/src/result.h"

namespace vorel_metal::session {

vorel_core::Result<std::shared_ptr<const Model>> Model::load(const std::filesystem::path&,
                                                             const vorel_config::ModelLoadOptions&) {
  return vorel_core::fail("model load is not built");
}

}  // namespace vorel_metal::session
