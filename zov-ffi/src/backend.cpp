/*
 * Implements the speech backend as coroutines that hand their work to a worker as jobs. The jobs
 * are where the shared worker state is touched: the loaded engine, the table of sessions and the
 * session counter. An engine has to be loaded before sessions can be created; a session is then
 * fed any number of times and finished once, which removes it. Results come back through the
 * awaited job, and logging of outcomes and building of feed results happen after it. Expected
 * failures travel as error values, while a broken internal invariant panics.
 */
#include "zov-ffi/src/backend.h"

#include <chrono>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/log.h"
#include "zov-ffi/src/log_text.h"
#include "zov-ffi/src/streaming_session.h"

namespace zov_ffi {

namespace {

using vorel_core::Unexpected;
using zov_services::EditResolution;
using zov_services::EngineStats;
using zov_services::FeedResult;
using zov_services::RepoDownload;
using zov_services::SessionConfig;
using zov_services::ZovError;

auto logger() {
  // Looked up once, on first use; later calls reuse the raw pointer.
  static spdlog::logger* const l = vorel_core::log::get("zov_ffi::streaming_session").get();  // the registry keeps it past exit
  return l;
}

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return vorel_core::log::debug_duration(std::chrono::steady_clock::now() - start, 1);
}

// Every job below is a named lambda moved into `run`: g++ 12 destroys a capturing lambda temporary
// that is an argument inside a co_await expression twice.

constexpr const char* kCorrectionUnsupported = "correction not supported on Vorel backend yet";

}  // namespace

// Matches the way jobs call `functions->make_session`, passing on only the model out of the loaded
// engine.
ZovResult<std::unique_ptr<vorel_metal::session::Session>> make_engine_session(const LoadedEngine& engine,
                                                                              const SessionConfig& opts) {
  return streaming_session::make_session(*engine.model, opts);
}

VorelBackend::VorelBackend(BackendFunctions functions)
    : inner_(std::make_shared<VorelBackendInner>(std::move(functions))) {}

asio::awaitable<std::vector<RepoDownload>> VorelBackend::required_downloads(std::string model) {
  // The coroutine keeps its own shared reference, so the inner state outlives the backend object
  // if that is destroyed while the coroutine is suspended. The other methods do the same.
  auto inner = inner_;
  co_return inner->functions->required_downloads(model);
}

asio::awaitable<ZovResult<bool>> VorelBackend::load_engine(std::string model, std::string cache_dir) {
  auto inner = inner_;
  auto job = [functions = inner->functions, model = std::move(model),
              cache_dir = std::move(cache_dir)](WorkerState& state) -> vorel_core::Expected<bool, std::string> {
    // A second call with another model name therefore also succeeds, without loading that model.
    if (state.engine) return true;  // loaded for the rest of the process, whatever was asked
    auto engine = functions->load_engine(model, cache_dir);
    // `state.engine` is still empty at this point, so a later call can try the load again.
    if (!engine) return Unexpected(std::move(engine).error());
    logger()->info("vorel-backend load_engine: success backend={} model={}", "metal", escaped_plain(engine->model_dir));
    state.engine = std::move(*engine);
    return true;
  };
  auto loaded = co_await inner->worker.run(std::move(job));
  if (!loaded) {
    // Logged before the next line moves the error text away.
    logger()->error("vorel-backend load_engine: {}", escaped_plain(loaded.error()));
    co_return Unexpected(ZovError::load_failed(std::move(loaded).error()));
  }
  co_return true;
}

asio::awaitable<ZovResult<std::string>> VorelBackend::create_session(SessionConfig opts) {
  auto inner = inner_;
  auto job = [functions = inner->functions, opts = std::move(opts)](WorkerState& state) -> ZovResult<std::string> {
    // Tested before the counter is touched, so a call without an engine uses up no number.
    if (!state.engine) return Unexpected(ZovError::engine_not_loaded());
    // The number is used up even when the creation fails.
    std::string id = fmt::format("session-{}", state.next_session++);
    logger()->info("vorel-backend create_session: {} language={} chunk_duration={}", id,
                   vorel_core::debug_quote(opts.language), opts.chunk_duration);
    auto session = functions->make_session(*state.engine, opts);
    if (!session) return Unexpected(std::move(session).error());
    // Stored only after the engine session exists, so a failed creation leaves no entry. The
    // options are kept with it because a language change builds a new engine session from them.
    state.sessions.insert_or_assign(id, SessionInner{opts, {}, std::move(*session)});
    return id;
  };
  co_return co_await inner->worker.run(std::move(job));
}

// Pushes samples into a session and returns the text so far, or an empty optional when the drained
// events gave no text. An unknown id is an error.
asio::awaitable<ZovResult<std::optional<FeedResult>>> VorelBackend::feed(std::string session_id,
                                                                         std::vector<float> samples) {
  auto inner = inner_;
  // Taken before the job is handed over, so the logged time includes any wait for the worker.
  const auto started = std::chrono::steady_clock::now();
  // The id is copied, not moved, because the log lines after the await still need it.
  auto job = [id = session_id, samples = std::move(samples)](WorkerState& state) -> ZovResult<FeedOutput> {
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) return Unexpected(ZovError::session_not_found(id));
    SessionInner& entry = it->second;
    // An entry in the table is expected to hold an engine session, as finishing removes the whole
    // entry; a null one is a programming error and not a caller's mistake.
    if (!entry.session) vorel_core::panic("BUG: feed on finished Vorel session");
    // Copied out because the result is built after the job, when the entry may no longer be
    // touched.
    std::string language = entry.config.language;
    // A failure below leaves the session with an empty accumulated text.
    std::string text = std::exchange(entry.text, std::string());
    if (auto pushed = entry.session->push_pcm(samples); !pushed)
      return Unexpected(ZovError::transcription_error("Vorel push_pcm: " + pushed.error().what()));
    // Works on the local text, which goes back into the entry only if draining succeeds.
    auto snapshot = ZOV_TRY(streaming_session::drain_events(*entry.session, text));
    entry.text = std::move(text);
    return FeedOutput{std::move(snapshot), std::move(language)};
  };
  auto out = co_await inner->worker.run(std::move(job));
  if (!out) co_return Unexpected(std::move(out).error());
  // No text is a normal outcome, not a failure: the samples were accepted and the caller gets an
  // empty optional.
  if (!out->text) {
    logger()->trace("vorel-backend feed: {} buffered, no pulse ({})", escaped_plain(session_id),
                    elapsed_since(started));
    co_return std::optional<FeedResult>();
  }
  logger()->debug("vorel-backend feed: {} {} text={}", escaped_plain(session_id), elapsed_since(started),
                  quoted_preview(*out->text));
  co_return std::optional<FeedResult>(
      streaming_session::build_feed_result(std::move(*out->text), out->language, false));
}

// Ends a session and returns its final text, taken from the engine's summary and not from the text
// accumulated by feeds. The result is built with the last flag true, where a feed passes false.
asio::awaitable<ZovResult<FeedResult>> VorelBackend::finish_session(std::string session_id) {
  auto inner = inner_;
  logger()->info("vorel-backend finish_session: {}", escaped_plain(session_id));
  const auto started = std::chrono::steady_clock::now();
  auto job = [id = session_id](WorkerState& state) -> ZovResult<FinishOutput> {
    // The entry leaves the table before the engine finishes, so the id is gone even if finishing
    // fails, and a repeated call gets the session-not-found error.
    auto node = state.sessions.extract(id);
    if (node.empty()) return Unexpected(ZovError::session_not_found(id));
    // The entry, its engine session and its accumulated text go when this job ends.
    SessionInner entry = std::move(node.mapped());
    if (!entry.session) vorel_core::panic("BUG: finish on already-finished Vorel session");
    auto summary = entry.session->finish();
    if (!summary) return Unexpected(ZovError::transcription_error("Vorel finish: " + summary.error().what()));
    return FinishOutput{std::move(summary->text), entry.config.language};
  };
  auto out = co_await inner->worker.run(std::move(job));
  if (!out) co_return Unexpected(std::move(out).error());
  logger()->info("vorel-backend finish_session: {} {} -> {}", escaped_plain(session_id), elapsed_since(started),
                 quoted_preview(out->text));
  co_return streaming_session::build_feed_result(std::move(out->text), out->language, true);
}

// Switches language by replacing the engine session under the same id, so the caller goes on
// feeding with the id it has.
asio::awaitable<ZovResult<bool>> VorelBackend::set_language(std::string session_id, std::string language) {
  auto inner = inner_;
  // Has to come before the job is built, which moves both strings away.
  logger()->info("vorel-backend set_language: {} -> {}", escaped_plain(session_id), vorel_core::debug_quote(language));
  auto job = [functions = inner->functions, id = std::move(session_id),
              language = std::move(language)](WorkerState& state) -> ZovResult<bool> {
    if (!state.engine) return Unexpected(ZovError::engine_not_loaded());
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) return Unexpected(ZovError::session_not_found(id));
    SessionInner& entry = it->second;
    // Set before the call below, since the new engine session is made from this configuration.
    entry.config.language = language;
    entry.text.clear();
    auto fresh = functions->make_session(*state.engine, entry.config);
    if (!fresh) return Unexpected(std::move(fresh).error());  // the old engine session stays
    entry.session = std::move(*fresh);                        // the old one is dropped unfinished
    return true;
  };
  co_return co_await inner->worker.run(std::move(job));
}

// Transcribes a whole recording in one job through a temporary session with default options. It
// gets no id and never enters the session table, so it neither uses up a number nor can be fed
// from outside, and it is destroyed when the job ends.
asio::awaitable<ZovResult<std::string>> VorelBackend::transcribe_samples(std::vector<float> samples) {
  auto inner = inner_;
  auto job = [functions = inner->functions,
              samples = std::move(samples)](WorkerState& state) -> ZovResult<std::string> {
    if (!state.engine) return Unexpected(ZovError::engine_not_loaded());
    auto session = ZOV_TRY(functions->make_session(*state.engine, SessionConfig{}));
    if (auto pushed = session->push_pcm(samples); !pushed)
      return Unexpected(ZovError::transcription_error("Vorel push_pcm: " + pushed.error().what()));
    auto summary = session->finish();
    if (!summary) return Unexpected(ZovError::transcription_error("Vorel finish: " + summary.error().what()));
    // Only the first part of the normalised result, the text, is returned.
    return streaming_session::normalize_transcript(summary->text, "").first;
  };
  co_return co_await inner->worker.run(std::move(job));
}

// Answers directly from the backend functions without a worker job, so it does not look at the
// worker state.
asio::awaitable<EngineStats> VorelBackend::get_stats() {
  auto inner = inner_;
  co_return inner->functions->get_stats();
}

// Ignores its arguments and reports a successful false, so a caller can go on without correction;
// teaching and saving return an error instead.
asio::awaitable<ZovResult<bool>> VorelBackend::correct_load(std::string, std::string, float, float) {
  auto inner = inner_;
  auto job = [](WorkerState&) -> ZovResult<bool> {
    logger()->info("vorel-backend correct_load: not implemented");
    return false;
  };
  co_return co_await inner->worker.run(std::move(job));
}

asio::awaitable<ZovResult<bool>> VorelBackend::correct_teach(std::string, std::vector<EditResolution>) {
  auto inner = inner_;
  auto job = [](WorkerState&) -> ZovResult<bool> {
    return Unexpected(ZovError::correction_error(kCorrectionUnsupported));
  };
  co_return co_await inner->worker.run(std::move(job));
}

asio::awaitable<ZovResult<bool>> VorelBackend::correct_save() {
  auto inner = inner_;
  auto job = [](WorkerState&) -> ZovResult<bool> {
    return Unexpected(ZovError::correction_error(kCorrectionUnsupported));
  };
  co_return co_await inner->worker.run(std::move(job));
}

}  // namespace zov_ffi
