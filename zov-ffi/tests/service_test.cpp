// The service through the whole library side: test host, link endpoint, acceptor, dispatcher,
// backend and worker, with scripted engine sessions. Cancellation, shut-down and concurrency.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "zov-ffi/tests/link_support.h"
#include "zov-ffi/tests/service_support.h"

namespace zov_ffi::test {
namespace {

using zov_rpc::QemErrorKind;
using zov_services::FeedResult;
using zov_services::SessionConfig;
namespace schema = zov_rpc::schema;

// A running service for one test. The backend is built from the factory above it, so sessions and
// settings that a test puts into the factory later still reach the backend. The test host is
// shared by the whole process, so a test has to end its session before the next one starts.
struct Service {
  std::shared_ptr<SessionFactory> factory = std::make_shared<SessionFactory>();
  std::shared_ptr<VorelBackend> backend = std::make_shared<VorelBackend>(test_functions(factory));
  std::future<Outcome> served;

  Service() {
    // The order matters: the link is attached first, then the library serves on it, and the
    // handshake comes last because it needs a serving side to answer it.
    TestHost::instance().attach();
    served = Runtime::instance().serve(std::make_shared<zov_services::ZovDispatcher>(backend));
    host_handshake(TestHost::instance());
  }

  // Loads the engine and creates "session-1", "session-2", ... from `sessions`, in order (request ids
  // 1 to sessions.size() + 1).
  void open(std::vector<std::unique_ptr<FakeSession>> sessions) {
    TestHost& host = TestHost::instance();
    const std::size_t n = sessions.size();
    // The scripted sessions are in the factory before the first create_session goes out, so no
    // call can run ahead of its script.
    for (auto& s : sessions) factory->sessions.push_back(std::move(s));
    host.send(zov_call(1, "load_engine", std::string("0.6b"), std::string("/c")));
    for (std::size_t i = 0; i < n; ++i) host.send(zov_call(2 + i, "create_session", SessionConfig{}));
    // One reply for load_engine and one for each session, hence `<=`. Draining them here means
    // that the next reply a test reads belongs to its own call. With one session the ids 1 and 2
    // are used up and the test goes on from 3.
    for (std::size_t i = 0; i <= n; ++i) receive_reply(host);
  }
};

// Builds the vector by pushing because an initializer list can only copy its elements, and a
// unique_ptr only moves.
template <class... S>
std::vector<std::unique_ptr<FakeSession>> sessions_of(S... s) {
  std::vector<std::unique_ptr<FakeSession>> v;
  (v.push_back(std::move(s)), ...);
  return v;
}

// 7,680 samples of four bytes, so 30,720 bytes for each feed.
std::vector<float> pulse() { return std::vector<float>(7680, 0.125f); }

// A session whose pushes wait for `gate`, then report one pulse.
std::unique_ptr<FakeSession> gated_session(std::shared_ptr<Gate> gate) {
  auto s = std::make_unique<FakeSession>();
  // The gate is captured by value, so it lives as long as the session's callback, even if the test
  // drops its own reference. The reported text is the sample count: a feed of pulse() yields
  // "7680".
  s->on_push = [gate](FakeSession& self, std::span<const float> pcm) {
    gate->wait();
    self.events.push_back(pulse_event("language English<asr_text>" + std::to_string(pcm.size())));
  };
  return s;
}

TEST(ServiceLink, CallsTranslateAndReply) {
  TestHost& host = TestHost::instance();
  Service service;
  host.send(zov_call(1, "load_engine", std::string("0.6b"), std::string("/cache")));
  ReplyFrame loaded = receive_reply(host);
  EXPECT_EQ(ok_value<bool>(loaded.ret), std::optional(true));
  EXPECT_FALSE(loaded.schemas.empty());  // the result's schemas, on the first reply of the method

  // The host lays SessionConfig out in its own order: it arrives translated.
  using P = schema::PrimitiveType;
  // The schema set of the peer, with the fields in another order than the local struct and the
  // language last.
  schema::SchemaSet peer;
  const auto u32 = peer.primitive(P::U32), f32 = peer.primitive(P::F32);
  const auto root = peer.tuple({peer.structure(
      "SessionConfig", {{"commit_token_count", u32}, {"rollback_tokens", u32}, {"vad_threshold", f32},
                        {"chunk_duration", f32}, {"language", peer.primitive(P::String)}})});
  zov_rpc::compact::Writer w;
  // Values follow the peer's field order: commit_token_count 12, rollback_tokens 5, vad_threshold
  // 0.7, chunk_duration 0.48, language "en". Read in local order these bytes would not give the
  // configuration expected below.
  w.varint(12);
  w.varint(5);
  w.f32(0.7f);
  w.f32(0.48f);
  w.string("en");
  host.send(call_frame(2, zov_method("create_session"), w.data(), schema::schema_payload(peer.closure(root), root)));
  // No session has been scripted yet, so the factory makes this one by itself.
  EXPECT_EQ(ok_value<std::string>(receive_reply(host).ret), std::optional<std::string>("session-1"));
  EXPECT_EQ(service.factory->made_with.back(), (SessionConfig{"en", 0.48f, 0.7f, 5, 12}));

  auto fake = std::make_unique<FakeSession>();
  fake->on_push = [](FakeSession& s, std::span<const float>) { s.events.push_back(pulse_event("language English<asr_text>Hi")); };
  // Pushed only after "session-1" exists; any earlier and that session would have taken the script
  // meant for "session-2".
  service.factory->sessions.push_back(std::move(fake));
  host.send(zov_call(3, "create_session", SessionConfig{}));
  EXPECT_EQ(ok_value<std::string>(receive_reply(host).ret), std::optional<std::string>("session-2"));
  host.send(zov_call(4, "feed", std::string("session-2"), pulse()));
  // Two layers of optional: the outer one is empty if the call failed, the inner one if the feed
  // succeeded but had no result to report.
  auto fed = ok_value<std::optional<FeedResult>>(receive_reply(host).ret);
  ASSERT_TRUE(fed && *fed);
  EXPECT_EQ((*fed)->text, "Hi");
  EXPECT_EQ((*fed)->detected_language, "English");
  host.send(zov_call(5, "get_stats"));
  EXPECT_EQ(ok_value<zov_services::EngineStats>(receive_reply(host).ret)->cpu_percent, 12.5f);
  // Asking to close connection 0 is itself a protocol error, and it ends the session. The tests
  // use this as their regular ending, so the error text is the expected outcome.
  EXPECT_EQ(host_close(host, service.served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

TEST(ServiceLink, CancelledFeedsLeaveNoWork) {
  TestHost& host = TestHost::instance();
  Service service;
  auto gate = std::make_shared<Gate>();
  auto blocked = gated_session(gate);
  // The probe is fetched before the session is moved away and stays readable while the backend
  // owns the session.
  auto blocked_probe = blocked->probe();
  auto quick = std::make_unique<FakeSession>();
  auto quick_probe = quick->probe();
  service.open(sessions_of(std::move(blocked), std::move(quick)));

  // A feed queued behind a slow one and cancelled: answered Cancelled, its job never runs.
  host.send(zov_call(10, "feed", std::string("session-1"), pulse()));
  host.send(zov_call(11, "feed", std::string("session-2"), pulse()));
  // One feed is held in the gate and the other sits in the queue. Without this wait the cancel
  // could overtake the feed, and the test would no longer cover a queued job.
  ASSERT_TRUE(eventually([&] { return gate->waiters.load() == 1 && service.backend->worker().pending() == 1; }));
  host.send(cancel_frame(11));
  ReplyFrame cancelled = receive_reply(host);
  EXPECT_EQ(cancelled.id, 11u);
  EXPECT_EQ(rpc_error(cancelled.ret), std::optional(QemErrorKind::Cancelled));
  // The gate is still shut, so the worker cannot have taken the job: the queue empties because the
  // cancel removed it.
  EXPECT_TRUE(eventually([&] { return service.backend->worker().pending() == 0; }));

  // The running feed cancelled: Cancelled at once; the job completes and its result is dropped.
  host.send(cancel_frame(10));
  // Read before the gate opens, which proves that the reply to a cancel does not wait for the
  // running job.
  cancelled = receive_reply(host);
  EXPECT_EQ(cancelled.id, 10u);
  EXPECT_EQ(rpc_error(cancelled.ret), std::optional(QemErrorKind::Cancelled));
  gate->open();
  ASSERT_TRUE(eventually([&] { return blocked_probe->pushes.load() == 1; }));
  // The same worker runs this feed after the gated job, so by the time its reply comes, a reply to
  // feed 10 would already have shown up.
  host.send(zov_call(12, "feed", std::string("session-2"), std::vector<float>{}));
  ReplyFrame after = receive_reply(host);
  EXPECT_EQ(after.id, 12u);  // no stray reply of the dropped result came first
  EXPECT_EQ(quick_probe->pushes.load(), 1);  // only this empty feed reached it
  EXPECT_EQ(host_close(host, service.served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

TEST(ServiceLink, CallAndCancelPairsLeaveQueueAndMemoryFlat) {
  TestHost& host = TestHost::instance();
  Service service;
  auto gate = std::make_shared<Gate>();
  service.open(sessions_of(gated_session(gate)));
  host.send(zov_call(3, "feed", std::string("session-1"), pulse()));  // keeps the worker busy
  ASSERT_TRUE(eventually([&] { return gate->waiters.load() == 1; }));

  // Encoded once, outside the loop, so that the measured memory reflects the calls and not the
  // encoding of their arguments.
  const Bytes samples_args = zov_services::wire::put_tuple(std::string("session-1"), pulse());
  std::size_t rss_after_warmup = 0, most_rss = 0;
  std::size_t most_pending = 0;
  for (std::uint64_t n = 0; n < 10000; ++n) {
    const std::uint64_t id = 100 + n;
    host.send(call_frame(id, zov_method("feed"), samples_args));
    host.send(cancel_frame(id));
    // Waiting for each reply keeps a single call in flight, which is what makes the bound on the
    // queue length below meaningful.
    ReplyFrame r = receive_reply(host);
    ASSERT_EQ(r.id, id);
    ASSERT_EQ(rpc_error(r.ret), std::optional(QemErrorKind::Cancelled));
    most_pending = std::max(most_pending, service.backend->worker().pending());
    // The baseline is taken after 1,000 calls, when buffers and allocator have warmed up. Later
    // samples are taken at n = 1000, 1500 and so on up to 9500, and the largest one counts, so a
    // temporary peak at one of these points shows too.
    if (n == 999) rss_after_warmup = resident_bytes();
    if (n > 999 && n % 500 == 0) most_rss = std::max(most_rss, resident_bytes());
  }
  // Each cancelled handler unwinds (and drops its job) before the reader takes the next frame.
  EXPECT_LE(most_pending, 1u);
  // The worker is still held by feed 3, so an empty queue means that the cancelled jobs were
  // removed and not run.
  EXPECT_TRUE(eventually([&] { return service.backend->worker().pending() == 0; }));
  // 9,000 pulses of samples are 276 MB; the process grows far less than that. (AddressSanitizer
  // keeps freed memory in quarantine, so there only the queue tells.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(most_rss, rss_after_warmup + 16 * 1024 * 1024) << rss_after_warmup << " -> " << most_rss;
#else
  (void)most_rss;
  (void)rss_after_warmup;
#endif
  // Feed 3 was never cancelled and must still get its real result after 10,000 cancelled calls to
  // the same session.
  gate->open();
  ReplyFrame done = receive_reply(host);
  EXPECT_EQ(done.id, 3u);
  EXPECT_TRUE(ok_value<std::optional<FeedResult>>(done.ret).has_value());
  EXPECT_EQ(host_close(host, service.served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

// A panic inside a job ends the worker. The feed that hit it and later session calls are answered
// Cancelled, so the host does not hang waiting for a reply.
TEST(ServiceLink, ThrowingJobIsAnsweredCancelled) {
  TestHost& host = TestHost::instance();
  Service service;
  auto throwing = std::make_unique<FakeSession>();
  throwing->on_push = [](FakeSession&, std::span<const float>) { vorel_core::panic("boom"); };
  service.open(sessions_of(std::move(throwing)));
  host.send(zov_call(3, "feed", std::string("session-1"), pulse()));
  EXPECT_EQ(rpc_error(receive_reply(host).ret), std::optional(QemErrorKind::Cancelled));  // "vorel worker dropped result"
  host.send(zov_call(4, "finish_session", std::string("session-1")));
  EXPECT_EQ(rpc_error(receive_reply(host).ret), std::optional(QemErrorKind::Cancelled));  // "vorel worker thread gone"
  // Statistics and the download list do not need the worker, so these calls still succeed once it
  // has gone.
  host.send(zov_call(5, "get_stats"));
  EXPECT_TRUE(ok_value<zov_services::EngineStats>(receive_reply(host).ret).has_value());
  host.send(zov_call(6, "required_downloads", std::string("0.6b")));
  EXPECT_EQ(ok_value<std::vector<zov_services::RepoDownload>>(receive_reply(host).ret), test_manifest("0.6b"));
  EXPECT_EQ(host_close(host, service.served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

TEST(ServiceLink, ShutdownMidJobDropsTheResult) {
  TestHost& host = TestHost::instance();
  Service service;
  auto gate = std::make_shared<Gate>();
  auto blocked = gated_session(gate);
  auto probe = blocked->probe();
  service.open(sessions_of(std::move(blocked)));
  host.send(zov_call(3, "feed", std::string("session-1"), pulse()));
  host.send(zov_call(4, "feed", std::string("session-1"), pulse()));
  // The first feed has to be inside the gate and the second in the queue before the session ends,
  // since the two are dropped in different ways.
  ASSERT_TRUE(eventually([&] { return gate->waiters.load() == 1 && service.backend->worker().pending() == 1; }));
  // The session ends while the first feed runs: the queued one goes, the running one ends later.
  EXPECT_EQ(host_close(host, service.served), "protocol error: connection 0 cannot be closed");
  EXPECT_TRUE(eventually([&] { return service.backend->worker().pending() == 0; }));
  gate->open();
  ASSERT_TRUE(eventually([&] { return probe->pushes.load() == 1; }));
  // Neither feed is answered: the session that asked has ended, even though the first job ran to
  // completion.
  EXPECT_TRUE(host.quiet(std::chrono::milliseconds(50)));
  // The backend serves the next session.
  Runtime::instance().on_executor([] { return 0; });
  // A new dispatcher over the same backend. The request ids start again at 1, but "session-1" is
  // still known because sessions belong to the backend and not to the connection.
  auto served = Runtime::instance().serve(std::make_shared<zov_services::ZovDispatcher>(service.backend));
  host_handshake(host);
  host.send(zov_call(1, "feed", std::string("session-1"), std::vector<float>{}));
  EXPECT_TRUE(ok_value<std::optional<FeedResult>>(receive_reply(host).ret).has_value());
  EXPECT_EQ(host_close(host, served), "protocol error: connection 0 cannot be closed");
  expect_frames_settled(host);
}

// Routes the library's replies to the host threads that wait for them.
class ReplyRouter {
 public:
  // While a router lives, its thread must be the only reader of the host's frames. A direct
  // receive_reply elsewhere would take replies that other threads are waiting for.
  explicit ReplyRouter(TestHost& host) : host_(host), thread_([this] { loop(); }) {}
  ~ReplyRouter() {
    // The loop looks at the flag after each receive, which times out after 20 ms, so the join is
    // short even when no frame arrives.
    stop_ = true;
    thread_.join();
  }
  // Waits for the reply to one request. A reply that came early is kept in the map until asked
  // for, and it is erased when handed out, so each id can be waited for once. A missing reply
  // fails the test after 20 seconds instead of blocking it.
  Bytes wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return replies_.contains(id); });
    if (!replies_.contains(id)) {
      ADD_FAILURE() << "no reply for " << id;
      return {};
    }
    Bytes ret = std::move(replies_[id]);
    replies_.erase(id);
    return ret;
  }
  std::size_t others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  void loop() {
    while (!stop_) {
      // Received without holding the mutex, so waiting threads can pick up their replies
      // meanwhile.
      auto frame = host_.receive(std::chrono::milliseconds(20));
      if (!frame) continue;
      auto reply = parse_reply(*frame);
      std::lock_guard lock(mutex_);
      if (reply) {
        replies_[reply->id] = std::move(reply->ret);
      } else {
        ++others_;
      }
      // The waiters want different ids, so all are woken; waking one could pick a thread whose
      // reply has not come and leave the right one asleep.
      arrived_.notify_all();
    }
  }

  TestHost& host_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, Bytes> replies_;
  std::size_t others_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last: the thread starts in the constructor and uses the members above, which must be
  // initialised by then.
  std::thread thread_;
};

TEST(ServiceLink, ConcurrentSessionsCancelsAndShutdown) {
  TestHost& host = TestHost::instance();
  Service service;
  auto probe = std::make_shared<SessionProbe>();
  // One probe shared by the sessions the factory makes itself, so its `alive` count covers all the
  // threads' sessions together.
  service.factory->default_probe = probe;
  service.factory->configure = [](FakeSession& s) {
    // Each feed yields a commit and then statistics; the later text wins, so the result is the
    // sample count and not "c".
    s.on_push = [](FakeSession& self, std::span<const float> pcm) {
      self.events.push_back(commit_event("c"));
      self.events.push_back(pulse_event("language English<asr_text>" + std::to_string(pcm.size())));
    };
    s.final_text = "language English<asr_text>done";
  };
  // Loads the engine only. It reads its reply directly, so it has to run before the router starts.
  service.open({});
  constexpr int kThreads = 8, kFeeds = 24;
  std::atomic<int> fed{0}, cancelled{0}, finished{0};
  {
    // The scope ends before the final frame check, so the router's thread has been joined and has
    // returned the frames it took.
    ReplyRouter router(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has its own range of ids, a million apart, of which it uses 32: one create,
        // 24 feeds, 6 statistics calls and one finish.
        std::uint64_t next = 1000000ull * (t + 1);
        host.send(zov_call(next, "create_session", SessionConfig{}));
        const auto id = ok_value<std::string>(router.wait(next++));
        if (!id) return;
        for (int i = 0; i < kFeeds; ++i) {
          const std::uint64_t call = next++;
          host.send(zov_call(call, "feed", *id, std::vector<float>(160 * (i + 1), 0.5f)));
          // Every third feed is cancelled, 8 of a thread's 24. The cancel races with the job, so
          // either a result or Cancelled is a valid answer.
          if (i % 3 == 2) host.send(cancel_frame(call));
          const Bytes ret = router.wait(call);
          if (rpc_error(ret) == QemErrorKind::Cancelled) {
            ++cancelled;
          } else if (auto r = ok_value<std::optional<FeedResult>>(ret); r && *r) {
            // The lengths differ from feed to feed, from 160 samples up to 3,840, so a reply
            // delivered to the wrong call would show here.
            EXPECT_EQ((*r)->text, std::to_string(160 * (i + 1)));
            ++fed;
          }
          if (i % 4 == 0) {
            const std::uint64_t stats = next++;
            host.send(zov_call(stats, "get_stats"));
            EXPECT_TRUE(ok_value<zov_services::EngineStats>(router.wait(stats)).has_value());
          }
        }
        const std::uint64_t finish = next++;
        host.send(zov_call(finish, "finish_session", *id));
        if (auto r = ok_value<FeedResult>(router.wait(finish)); r && r->text == "done" && r->is_final) ++finished;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(finished.load(), kThreads);
    // How many cancels won the race is open, but each of the 192 feeds must end as exactly one of
    // the two.
    EXPECT_EQ(fed.load() + cancelled.load(), kThreads * kFeeds);
    EXPECT_EQ(probe->alive.load(), 0);

    // A shut-down while a job runs: the job ends afterwards and its reply goes nowhere.
    auto gate = std::make_shared<Gate>();
    auto blocked = gated_session(gate);
    auto blocked_probe = blocked->probe();
    service.factory->sessions.push_back(std::move(blocked));
    host.send(zov_call(9, "create_session", SessionConfig{}));
    // The eight threads created the first eight sessions. Ids 9 and 10 are free because the
    // threads' ids start at a million.
    EXPECT_EQ(ok_value<std::string>(router.wait(9)), std::optional<std::string>("session-9"));
    host.send(zov_call(10, "feed", std::string("session-9"), pulse()));
    ASSERT_TRUE(eventually([&] { return gate->waiters.load() == 1; }));
    // Sent by hand, with the outcome read from the future, because the router is the one taking
    // incoming frames here.
    host.send(message({0, zov_rpc::ConnectionClose{}}));
    EXPECT_EQ(wait_outcome(service.served).close_reason, "protocol error: connection 0 cannot be closed");
    gate->open();
    EXPECT_TRUE(eventually([&] { return blocked_probe->pushes.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return router.others() == 1; }));  // the ProtocolError, nothing else
  }
  expect_frames_settled(host);
}

}  // namespace
}  // namespace zov_ffi::test
