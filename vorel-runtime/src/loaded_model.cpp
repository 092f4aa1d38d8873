#include "vorel-runtime/src/loaded_model.h"

#include "vorel-core/src/result.h"

namespace vorel_runtime {

vorel_core::Result<LoadedModel> LoadedModel::load(vorel_config::ModelLoadOptions options) {
  auto model = vorel_metal::session::Model::load(options.weights_dir, options);
  if (!model) return vorel_core::Unexpected(model.error());
  return LoadedModel(std::move(*model));
}

vorel_core::Result<std::unique_ptr<vorel_metal::session::Session>> LoadedModel::new_session(
    vorel_config::SessionConfig) const {
  return vorel_core::fail("session creation is not built");
}

}  // namespace vorel_runtime
