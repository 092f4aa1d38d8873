// `VorelBackend` and its worker with scripted sessions: the lifecycle of every method, the failure
// texts, a job that throws, and what a cancelled or abandoned job leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vorel-core/src/log.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-ffi/tests/backend_support.h"

namespace zov_ffi::test {
namespace {

using vorel_metal::model::tq1s_metal::test::LineSink;
using zov_services::FeedResult;
using zov_services::SessionConfig;
using zov_services::ZovError;

// The backend's log lines at every level while the test runs. The sink stays installed for the
// process: the worker thread of a backend may still log after its test, and a logger's sinks must
// not change under a thread that logs.
class BackendLog {
 public:
  BackendLog() : mark_(sink().lines().size()) { logger_->set_level(spdlog::level::trace); }
  // Installed before main, while no other thread runs.
  static LineSink& sink() {
    static const auto* const holder = [] {
      auto* sink = new std::shared_ptr<LineSink>(std::make_shared<LineSink>());  // never released
      vorel_core::log::add_sink(*sink);
      return sink;
    }();
    return **holder;
  }
  ~BackendLog() { logger_->set_level(spdlog::level::info); }
  bool contains(const std::string& text) {
    const auto lines = sink().lines();
    for (std::size_t i = mark_; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::size_t mark_;
  std::shared_ptr<spdlog::logger> logger_ = vorel_core::log::get("zov_ffi::streaming_session");
};
const LineSink& kBackendLogSink = BackendLog::sink();

template <class T>
ZovError error_of(const ZovResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? ZovError::not_implemented() : r.error();
}

// Runs `f` on the backend's worker against the session `id` (which must exist).
template <class F>
auto with_entry(VorelBackend& backend, std::string id, F f) {
  return run(backend.worker().run([id, f](WorkerState& s) mutable { return f(s.sessions.at(id)); }));
}

std::vector<float> samples(std::size_t n) { return std::vector<float>(n, 0.25f); }

TEST(VorelBackend, MethodsThroughTheirLifecycle) {
  BackendLog log;
  auto factory = std::make_shared<SessionFactory>();
  auto loads = std::make_shared<std::atomic<int>>(0);
  VorelBackend backend(test_functions(factory, loads));

  // Nothing that needs the engine works before it is loaded.
  EXPECT_EQ(error_of(run(backend.create_session({}))), ZovError::engine_not_loaded());
  EXPECT_EQ(error_of(run(backend.set_language("session-1", "de"))), ZovError::engine_not_loaded());
  EXPECT_EQ(error_of(run(backend.transcribe_samples(samples(4)))), ZovError::engine_not_loaded());

  // A failed load leaves no engine; the next load tries again; a third with another size is
  // answered at once.
  EXPECT_EQ(error_of(run(backend.load_engine("bad", "/cache"))),
            ZovError::load_failed("no Vorel packed model found under /cache"));
  EXPECT_TRUE(log.contains("zov_ffi::streaming_session|error|vorel-backend load_engine: no Vorel packed model found under /cache"));
  EXPECT_EQ(run(backend.load_engine("0.6b", "/cache")).value(), true);
  EXPECT_TRUE(log.contains("|info|vorel-backend load_engine: success backend=metal model=/cache/0.6b"));
  EXPECT_EQ(run(backend.load_engine("1.7b", "/other")).value(), true);
  EXPECT_EQ(loads->load(), 2);

  // A failed creation uses up its number.
  factory->refusal = "create Vorel session: create Metal session: scheduler_pulse_ms must be > 0";
  EXPECT_EQ(error_of(run(backend.create_session({"en", 0.48f, 0.0f, 0, 0}))),
            ZovError::transcription_error("create Vorel session: create Metal session: scheduler_pulse_ms must be > 0"));
  EXPECT_TRUE(log.contains("|info|vorel-backend create_session: session-1 language=\"en\" chunk_duration=0.48"));
  auto first = std::make_unique<FakeSession>();
  first->on_push = [](FakeSession& s, std::span<const float> pcm) {
    if (pcm.size() != 7680) return;
    s.events.push_back(commit_event("language English<asr_text>Hel"));
    s.events.push_back(pulse_event("language English<asr_text>Hello wor"));
  };
  auto first_probe = first->probe();
  factory->sessions.push_back(std::move(first));
  const SessionConfig opts{"", 0.48f, 0.7f, 5, 12};
  EXPECT_EQ(run(backend.create_session(opts)).value(), "session-2");
  EXPECT_EQ(factory->made_with.back(), opts);

  EXPECT_EQ(error_of(run(backend.feed("session-9", samples(4)))), ZovError::session_not_found("session-9"));
  // Samples that complete no pulse: success without a result, and the trace line.
  EXPECT_EQ(run(backend.feed("session-2", samples(100))).value(), std::nullopt);
  EXPECT_TRUE(log.contains("|trace|vorel-backend feed: session-2 buffered, no pulse ("));
  // One pulse: the last text-bearing event's text, without its header.
  auto fed = run(backend.feed("session-2", samples(7680)));
  ASSERT_TRUE(fed.has_value() && fed->has_value());
  FeedResult expected;
  expected.text = "Hello wor";
  expected.committed_utf16_len = 9;
  expected.detected_language = "English";
  EXPECT_EQ(**fed, expected);
  EXPECT_TRUE(log.contains("text=\"language English<asr_text>Hello wor\""));
  EXPECT_EQ(first_probe->samples.load(), 7780u);
  EXPECT_EQ(with_entry(backend, "session-2", [](SessionInner& e) { return e.text; }), "language English<asr_text>Hel");
  // An empty feed is accepted and drains what is pending.
  with_entry(backend, "session-2", [](SessionInner& e) {
    static_cast<FakeSession&>(*e.session).events.push_back(pulse_event("language English<asr_text>Hello world"));
    return true;
  });
  fed = run(backend.feed("session-2", {}));
  ASSERT_TRUE(fed.has_value() && fed->has_value());
  EXPECT_EQ((*fed)->text, "Hello world");

  // set_language: same id, a fresh engine session with the language, the text emptied, the old
  // session dropped unfinished.
  EXPECT_EQ(run(backend.set_language("session-2", "de")).value(), true);
  EXPECT_TRUE(log.contains("|info|vorel-backend set_language: session-2 -> \"de\""));
  EXPECT_EQ(factory->made_with.back().language, "de");
  EXPECT_EQ(factory->made_with.back().rollback_tokens, 5u);
  EXPECT_EQ(first_probe->alive.load(), 0);
  EXPECT_EQ(first_probe->finishes.load(), 0);
  EXPECT_EQ(with_entry(backend, "session-2", [](SessionInner& e) { return e.text; }), "");
  EXPECT_EQ(error_of(run(backend.set_language("session-9", "de"))), ZovError::session_not_found("session-9"));
  // A refused rebuild keeps the old engine session, but the language and the text are already changed.
  const auto* before = with_entry(backend, "session-2", [](SessionInner& e) {
    e.text = "abc";
    return e.session.get();
  });
  factory->refusal = "create Vorel session: no";
  EXPECT_EQ(error_of(run(backend.set_language("session-2", "fr"))), ZovError::transcription_error("create Vorel session: no"));
  EXPECT_EQ(with_entry(backend, "session-2", [before](SessionInner& e) {
              return e.session.get() == before && e.text.empty() && e.config.language == "fr";
            }),
            true);

  // finish_session replies the summary's text; the language is forced, so none is detected.
  with_entry(backend, "session-2", [](SessionInner& e) {
    e.text = "accumulated";
    static_cast<FakeSession&>(*e.session).final_text = "language German<asr_text>Ende \U0001F600";
    return true;
  });
  auto finished = run(backend.finish_session("session-2"));
  ASSERT_TRUE(finished.has_value());
  expected = FeedResult{};
  expected.text = "Ende \U0001F600";
  expected.committed_utf16_len = 7;
  expected.is_final = true;
  EXPECT_EQ(*finished, expected);
  EXPECT_TRUE(log.contains("|info|vorel-backend finish_session: session-2"));
  EXPECT_TRUE(log.contains(" -> \"language German<asr_text>Ende \U0001F600\""));
  EXPECT_EQ(error_of(run(backend.finish_session("session-2"))), ZovError::session_not_found("session-2"));
  EXPECT_EQ(error_of(run(backend.feed("session-2", samples(1)))), ZovError::session_not_found("session-2"));

  // transcribe_samples: a one-shot session from zero options; the table and numbering untouched.
  auto once = std::make_unique<FakeSession>();
  once->final_text = "language English<asr_text>one shot";
  auto once_probe = once->probe();
  factory->sessions.push_back(std::move(once));
  EXPECT_EQ(run(backend.transcribe_samples(samples(16000))).value(), "one shot");
  EXPECT_EQ(factory->made_with.back(), SessionConfig{});
  EXPECT_EQ(once_probe->samples.load(), 16000u);
  EXPECT_EQ(once_probe->alive.load(), 0);
  EXPECT_EQ(run(backend.worker().run([](WorkerState& s) { return s.sessions.size(); })), 0u);
  EXPECT_EQ(run(backend.create_session({})).value(), "session-3");

  EXPECT_EQ(run(backend.correct_load("d", "e", 0.5f, 0.5f)).value(), false);
  EXPECT_TRUE(log.contains("|info|vorel-backend correct_load: not implemented"));
  const auto unsupported = ZovError::correction_error("correction not supported on Vorel backend yet");
  EXPECT_EQ(error_of(run(backend.correct_teach("nope", {{"e", true}}))), unsupported);
  EXPECT_EQ(error_of(run(backend.correct_save())), unsupported);
  EXPECT_EQ(run(backend.get_stats()), (zov_services::EngineStats{12.5f, 3.0f, 512.0f, 2048.0f}));
  EXPECT_EQ(run(backend.required_downloads("0.6b")), test_manifest("0.6b"));
}

TEST(VorelBackend, EngineFailuresCarryTheirCauseChain) {
  auto factory = std::make_shared<SessionFactory>();
  VorelBackend backend(test_functions(factory));
  ASSERT_TRUE(run(backend.load_engine("0.6b", "/c")).has_value());
  // Pushes: 1 commits "a", 2 fails, 3 commits "b", 4 fails in next_event, 5 commits "c".
  auto session = std::make_unique<FakeSession>();
  session->on_push = [n = 0](FakeSession& s, std::span<const float>) mutable {
    ++n;
    s.push_error.reset();
    s.next_event_error.reset();
    if (n == 2) s.push_error = Exception("push_pcm after close_input").context("feeder");
    if (n == 4) s.next_event_error = Exception("no audio frames").context("audio metal encoder");
    if (n == 4) s.events.push_back(commit_event("lost"));
    if (n % 2 == 1) s.events.push_back(commit_event(std::string(1, static_cast<char>('a' + n / 2))));
  };
  session->finish_error = Exception("scheduler reached Done without emitting Finished").context("Session::finish");
  factory->sessions.push_back(std::move(session));
  ASSERT_EQ(run(backend.create_session({})).value(), "session-1");
  const auto text_of = [](const ZovResult<std::optional<FeedResult>>& r) { return r.value().value().text; };
  EXPECT_EQ(text_of(run(backend.feed("session-1", samples(1)))), "a");
  EXPECT_EQ(error_of(run(backend.feed("session-1", samples(1)))),
            ZovError::transcription_error("Vorel push_pcm: feeder: push_pcm after close_input"));
  // The failed feed discarded the accumulated text.
  EXPECT_EQ(text_of(run(backend.feed("session-1", samples(1)))), "b");
  EXPECT_EQ(error_of(run(backend.feed("session-1", samples(1)))),
            ZovError::transcription_error("Vorel next_event: audio metal encoder: no audio frames"));
  EXPECT_EQ(text_of(run(backend.feed("session-1", samples(1)))), "c");
  // A failed finish ends the session all the same.
  EXPECT_EQ(error_of(run(backend.finish_session("session-1"))),
            ZovError::transcription_error(
                "Vorel finish: Session::finish: scheduler reached Done without emitting Finished"));
  EXPECT_EQ(error_of(run(backend.finish_session("session-1"))), ZovError::session_not_found("session-1"));

  // transcribe_samples: its push and finish failures with their contexts.
  auto refusing = std::make_unique<FakeSession>();
  refusing->push_error = Exception("samples must be finite");
  factory->sessions.push_back(std::move(refusing));
  EXPECT_EQ(error_of(run(backend.transcribe_samples(samples(1)))),
            ZovError::transcription_error("Vorel push_pcm: samples must be finite"));
  auto unfinished = std::make_unique<FakeSession>();
  unfinished->finish_error = Exception("tick failed");
  factory->sessions.push_back(std::move(unfinished));
  EXPECT_EQ(error_of(run(backend.transcribe_samples(samples(1)))), ZovError::transcription_error("Vorel finish: tick failed"));
  factory->refusal = "create Vorel session: create Metal session: x";
  EXPECT_EQ(error_of(run(backend.transcribe_samples(samples(1)))),
            ZovError::transcription_error("create Vorel session: create Metal session: x"));
}

TEST(VorelBackend, ThrowingJobEndsTheWorker) {
  BackendLog log;
  auto factory = std::make_shared<SessionFactory>();
  VorelBackend backend(test_functions(factory));
  ASSERT_TRUE(run(backend.load_engine("0.6b", "/c")).has_value());
  auto gate = std::make_shared<Gate>();
  auto throwing = std::make_unique<FakeSession>();
  throwing->on_push = [gate](FakeSession&, std::span<const float>) {
    gate->wait();
    vorel_core::panic("boom");
  };
  auto probe = throwing->probe();
  factory->sessions.push_back(std::move(throwing));
  ASSERT_EQ(run(backend.create_session({})).value(), "session-1");

  asio::io_context io;
  auto running = spawn(io, backend.feed("session-1", samples(8)));
  auto queued = spawn(io, backend.finish_session("session-1"));
  run_until(io, [&] { return backend.worker().pending() == 1; });
  gate->open();
  ASSERT_TRUE(run_until(io, [&] { return running->done && queued->done; }));
  ASSERT_TRUE(running->error && queued->error);  // woken as their jobs are dropped, before the worker logs
  EXPECT_EQ(thrown(running->error), "vorel worker dropped result");
  EXPECT_EQ(thrown(queued->error), "vorel worker dropped result");
  EXPECT_TRUE(eventually_true([&] { return log.contains("|error|vorel-worker: job panicked: boom"); }));
  EXPECT_TRUE(eventually_true([&] { return probe->alive.load() == 0; }));  // the worker's state went with it
  // Later calls that need the worker end with the panic; the others still answer.
  try {
    (void)run(backend.create_session({}));
    ADD_FAILURE() << "no panic";
  } catch (const vorel_core::Panic& p) {
    EXPECT_STREQ(p.what(), "vorel worker thread gone");
  }
  EXPECT_EQ(run(backend.get_stats()).cpu_percent, 12.5f);
  EXPECT_EQ(run(backend.required_downloads("1.7b")), test_manifest("1.7b"));

  // A table entry without an engine session is a programming error, which ends the worker too.
  VorelBackend second(test_functions(factory));
  run(second.worker().run([](WorkerState& s) {
    s.sessions.emplace("session-1", SessionInner{});
    return true;
  }));
  try {
    (void)run(second.feed("session-1", samples(1)));
    ADD_FAILURE() << "no panic";
  } catch (const vorel_core::Panic& p) {
    EXPECT_STREQ(p.what(), "vorel worker dropped result");
  }
  EXPECT_TRUE(eventually_true(
      [&] { return log.contains("|error|vorel-worker: job panicked: BUG: feed on finished Vorel session"); }));
}

// Counts its destructions; a moved-from tracer counts nothing.
struct Tracer {
  explicit Tracer(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  Tracer(Tracer&& o) noexcept : count(std::move(o.count)) {}
  Tracer& operator=(Tracer&&) = delete;
  ~Tracer() {
    if (count) ++*count;
  }
  std::shared_ptr<std::atomic<int>> count;
};

// The names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(VorelWorker, CancelledAndAbandonedJobsLeaveNothingBehind) {
  VorelWorker worker;
  EXPECT_EQ(run(worker.run([](WorkerState&) { return 0; })), 0);  // the thread has started
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "vorel-worker"), names.end());
  asio::io_context io;
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto blocker = spawn(io, worker.run([gate, started](WorkerState&) {
    ++*started;
    gate->wait();
    return 1;
  }));
  ASSERT_TRUE(run_until(io, [&] { return started->load() == 1; }));

  // A queued job whose handler is cancelled leaves the channel at once, with what it holds, and
  // never runs.
  auto queued_gone = std::make_shared<std::atomic<int>>(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = spawn(io, worker.run([tracer = Tracer(queued_gone), pcm = samples(1 << 20), ran](WorkerState&) {
    *ran = true;
    return pcm.size();
  }));
  ASSERT_TRUE(run_until(io, [&] { return worker.pending() == 1; }));
  queued->cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return queued->done; }));
  EXPECT_TRUE(queued->error);
  EXPECT_EQ(worker.pending(), 0u);
  EXPECT_EQ(queued_gone->load(), 1);

  gate->open();
  ASSERT_TRUE(run_until(io, [&] { return blocker->done; }));
  EXPECT_EQ(blocker->value, std::optional<int>(1));
  EXPECT_FALSE(ran->load());

  // A running job whose handler is cancelled finishes; its result is dropped on the worker.
  auto result_gone = std::make_shared<std::atomic<int>>(0);
  auto gate2 = std::make_shared<Gate>();
  auto running = spawn(io, worker.run([gate2, result_gone, started](WorkerState&) {
    ++*started;
    gate2->wait();
    return std::make_shared<Tracer>(result_gone);
  }));
  ASSERT_TRUE(run_until(io, [&] { return started->load() == 2; }));
  running->cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return running->done; }));
  EXPECT_TRUE(running->error);
  gate2->open();
  EXPECT_TRUE(eventually_true([&] { return result_gone->load() == 1; }));

  // A handler whose executor is dropped while its job runs: the reply is dropped and the executor
  // is never touched again.
  auto result3_gone = std::make_shared<std::atomic<int>>(0);
  auto gate3 = std::make_shared<Gate>();
  {
    asio::io_context doomed;
    auto orphan = spawn(doomed, worker.run([gate3, result3_gone, started](WorkerState&) {
      ++*started;
      gate3->wait();
      return std::make_shared<Tracer>(result3_gone);
    }));
    ASSERT_TRUE(run_until(doomed, [&] { return started->load() == 3; }));
  }
  gate3->open();
  EXPECT_TRUE(eventually_true([&] { return result3_gone->load() == 1; }));
  // The worker is still there.
  EXPECT_EQ(run(worker.run([](WorkerState& s) { return s.next_session; })), 1u);
}

}  // namespace
}  // namespace zov_ffi::test
