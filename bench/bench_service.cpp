// The service's own cost per pulse: a `feed` of one 480 ms pulse (7,680 samples) from the test host
// through the link endpoint, the acceptor, the dispatcher and the worker to a scripted session that
// reports one pulse at once, timed from the host's send to the reply frame; and `get_stats` while
// the worker runs a 2 s job. Goal: p99 under 1 ms for both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/memory_bandwidth.h"
#include "zov-ffi/tests/backend_support.h"
#include "zov-ffi/tests/test_runtime.h"
#include "zov-services/src/dispatcher.h"
#include "zov-services/src/wire.h"

namespace {

using namespace zov_ffi::test;
using Clock = std::chrono::steady_clock;

constexpr double kGoalUs = 1000.0;

// One served session with a loaded engine and one scripted engine session, "session-1", whose
// pushes report a pulse at once (or, with `hold`, after sleeping that long).
struct Served {
  std::shared_ptr<SessionFactory> factory = std::make_shared<SessionFactory>();
  std::shared_ptr<zov_ffi::VorelBackend> backend = std::make_shared<zov_ffi::VorelBackend>(test_functions(factory));
  std::future<Outcome> served;
  std::uint64_t next_id = 1;

  explicit Served(std::chrono::milliseconds hold = {}) {
    TestHost& host = TestHost::instance();
    host.attach();
    host.set_free_mode(FreeMode::InsideSend);
    served = Runtime::instance().serve(std::make_shared<zov_services::ZovDispatcher>(backend));
    send_opening(host);
    host.receive();  // accept
    host.receive();  // HelloYourself
    factory->configure = [hold](FakeSession& s) {
      s.on_push = [hold](FakeSession& self, std::span<const float>) {
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        self.events.push_back(pulse_event("language English<asr_text>Hello world"));
      };
    };
    call(zov_services::wire::put_tuple(std::string("0.6b"), std::string("/cache")), "load_engine");
    call(zov_services::wire::put_tuple(zov_services::SessionConfig{}), "create_session");
  }
  ~Served() {
    TestHost& host = TestHost::instance();
    host.send(message({0, zov_rpc::ConnectionClose{}}));
    host.receive();  // ProtocolError
    served.wait();
  }
  void call(const Bytes& args, const char* method) {
    TestHost::instance().send(call_frame(next_id++, zov_rpc::schema::method_id("Zov", method), args));
    TestHost::instance().receive();
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  const double p50 = percentile(us, 0.5), p99 = percentile(us, 0.99);
  state.counters["p50 us"] = p50;
  state.counters["p99 us"] = p99;
  state.counters["p99 of goal"] = p99 / kGoalUs;
  state.counters["calls"] = static_cast<double>(us.size());
  state.counters["load"] = zov_bench::load_average();
}

void BM_FeedPulse(benchmark::State& state) {
  Served s;
  TestHost& host = TestHost::instance();
  const auto samples = static_cast<std::size_t>(state.range(0));
  const Bytes args = zov_services::wire::put_tuple(std::string("session-1"), std::vector<float>(samples, 0.125f));
  const std::uint64_t feed = zov_rpc::schema::method_id("Zov", "feed");
  std::vector<double> us;
  for (auto _ : state) {
    const Bytes frame = call_frame(s.next_id++, feed, args);  // the host's encoding is not the service's cost
    const auto t0 = Clock::now();
    host.send(frame);
    auto reply = host.receive();
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(elapsed * 1e-6);
    if (!reply || !parse_reply(*reply)) state.SkipWithError("no reply");
    us.push_back(elapsed);
  }
  report(state, us);
}
// 7,680 samples is one pulse; 0 shows the same path without the samples' bytes.
BENCHMARK(BM_FeedPulse)->Arg(7680)->Arg(0)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_GetStatsDuringJob(benchmark::State& state) {
  Served s(std::chrono::milliseconds(2000));
  TestHost& host = TestHost::instance();
  const std::uint64_t stats = zov_rpc::schema::method_id("Zov", "get_stats");
  std::vector<double> us;
  for (auto _ : state) {
    // The 2 s feed occupies the worker; get_stats is answered meanwhile.
    const std::uint64_t job = s.next_id++;
    host.send(call_frame(job, zov_rpc::schema::method_id("Zov", "feed"),
                         zov_services::wire::put_tuple(std::string("session-1"), std::vector<float>(7680, 0.125f))));
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::milliseconds(1900)) {
      const Bytes frame = call_frame(s.next_id++, stats, {});
      const auto t0 = Clock::now();
      host.send(frame);
      auto reply = host.receive();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!reply || !parse_reply(*reply) || parse_reply(*reply)->id == job) state.SkipWithError("the job answered first");
    }
    auto done = host.receive();  // the job's reply
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!done) state.SkipWithError("no reply to the job");
  }
  report(state, us);
}
BENCHMARK(BM_GetStatsDuringJob)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zov_ffi::test::Runtime::instance().stop();
  return 0;
}
