/*
 * Loads the Metal model and creates sessions over it, reporting refusals and failures as error
 * results with a context prefix. The loaded model is held by shared pointer and passed to each
 * session, so one load serves many sessions.
 */
#include "vorel-runtime/src/loaded_model.h"

#include <fmt/format.h>

#include "vorel-metal/src/session/metal_session.h"

namespace vorel_runtime {

using vorel_core::fail;

vorel_core::Result<LoadedModel> LoadedModel::load(vorel_config::ModelLoadOptions options) {
  // Checked before the directory is used, so the refusal does not depend on the path.
  if (options.backend == vorel_config::ModelBackend::Cuda) return fail("CUDA backend is only available on Linux");
  const std::filesystem::path dir = options.weights_dir;
  std::shared_ptr<const vorel_metal::session::Model> model =
      ZOV_TRY_CTX(fmt::format("load Metal model from {}", dir.native()), vorel_metal::session::Model::load(dir, options));
  return LoadedModel(std::move(model));
}

vorel_core::Result<std::unique_ptr<vorel_metal::session::Session>> LoadedModel::new_session(
    vorel_config::SessionConfig config) const {
  // Refused ahead of creation, so this message carries no "create Metal session" prefix.
  if (config.scheduler_v4_session_enabled) {
    return fail(
        "scheduler_v4_session_enabled is disabled: scheduler-v4 is not a working session path until "
        "F-v4-range-native-layout-boundary is implemented as the five-region ring-native layout");
  }
  std::unique_ptr<vorel_metal::session::MetalSession> session =
      ZOV_TRY_CTX("create Metal session", vorel_metal::session::MetalSession::create(model_, std::move(config)));
  return std::unique_ptr<vorel_metal::session::Session>(std::move(session));
}

}  // namespace vorel_runtime
