// `LoadedModel`: the speech model as the engine service holds it; hands out sessions.
#pragma once

#include <memory>

#include "vorel-config/src/session_config.h"
#include "vorel-config/src/session_types.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/session.h"

namespace vorel_runtime {

class LoadedModel {
 public:
  static vorel_core::Result<LoadedModel> load(vorel_config::ModelLoadOptions options);

  // A new streaming session over this model; the session shares ownership of the model.
  vorel_core::Result<std::unique_ptr<vorel_metal::session::Session>> new_session(
      vorel_config::SessionConfig config) const;

  const vorel_metal::session::Model& model() const { return *model_; }

 private:
  explicit LoadedModel(std::shared_ptr<const vorel_metal::session::Model> model) : model_(std::move(model)) {}

  std::shared_ptr<const vorel_metal::session::Model> model_;
};

}  // namespace vorel_runtime
