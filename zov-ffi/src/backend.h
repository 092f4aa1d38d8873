// `VorelBackend`: the `Zov` service on the streaming engine. Every model and session operation is a
// job on the "vorel-worker" thread (`VorelWorker`); only `get_stats` and `required_downloads` are
// answered on the runtime thread. The backend names sessions, turns engine failures into
// `ZovError`s and logs every lifecycle step under `zov_ffi::streaming_session`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zov-ffi/src/worker.h"
#include "zov-services/src/service.h"

namespace zov_ffi {

using zov_services::ZovResult;

using SessionMaker = std::function<ZovResult<std::unique_ptr<vorel_metal::session::Session>>(
    const LoadedEngine& engine, const zov_services::SessionConfig& opts)>;

// `streaming_session::make_session` over the engine's model.
ZovResult<std::unique_ptr<vorel_metal::session::Session>> make_engine_session(const LoadedEngine& engine,
                                                                            const zov_services::SessionConfig& opts);

// What the backend calls besides the engine sessions: the download manifest, the engine load (on the
// worker) and the resource figures, which the library entry provides, and the session maker.
struct BackendFunctions {
  std::function<std::vector<zov_services::RepoDownload>(const std::string& model)> required_downloads;
  // The model directory and the loaded model, or the failure text.
  std::function<vorel_core::Expected<LoadedEngine, std::string>(const std::string& model, const std::string& cache_dir)>
      load_engine;
  std::function<zov_services::EngineStats()> get_stats;
  SessionMaker make_session = make_engine_session;
};

// The reply of a feed job: the transcript snapshot, if any, and the session's configured language.
struct FeedOutput {
  std::optional<std::string> text;
  std::string language;
};

// The reply of a finish job: the summary's final transcript and the session's configured language.
struct FinishOutput {
  std::string text;
  std::string language;
};

struct VorelBackendInner {
  explicit VorelBackendInner(BackendFunctions f) : functions(std::make_shared<const BackendFunctions>(std::move(f))) {}
  VorelWorker worker;
  std::shared_ptr<const BackendFunctions> functions;
};

// A shared handle: copies share one worker and one set of functions.
class VorelBackend final : public zov_services::Zov {
 public:
  // Starts the worker thread.
  explicit VorelBackend(BackendFunctions functions);

  asio::awaitable<std::vector<zov_services::RepoDownload>> required_downloads(std::string model) override;
  asio::awaitable<ZovResult<bool>> load_engine(std::string model, std::string cache_dir) override;
  asio::awaitable<ZovResult<std::string>> create_session(zov_services::SessionConfig opts) override;
  asio::awaitable<ZovResult<std::optional<zov_services::FeedResult>>> feed(std::string session_id,
                                                                          std::vector<float> samples) override;
  asio::awaitable<ZovResult<zov_services::FeedResult>> finish_session(std::string session_id) override;
  asio::awaitable<ZovResult<bool>> set_language(std::string session_id, std::string language) override;
  asio::awaitable<ZovResult<std::string>> transcribe_samples(std::vector<float> samples) override;
  asio::awaitable<zov_services::EngineStats> get_stats() override;
  asio::awaitable<ZovResult<bool>> correct_load(std::string dataset_dir, std::string events_path, float gate_threshold,
                                                float ranker_threshold) override;
  asio::awaitable<ZovResult<bool>> correct_teach(std::string session_id,
                                                 std::vector<zov_services::EditResolution> resolutions) override;
  asio::awaitable<ZovResult<bool>> correct_save() override;

  VorelWorker& worker() const { return inner_->worker; }

 private:
  std::shared_ptr<VorelBackendInner> inner_;
};

}  // namespace zov_ffi
