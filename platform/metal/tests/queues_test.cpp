// Several queues at once: fair progress between them and the busy accounting of each queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "platform/metal/tests/support.h"

namespace platform::metal::test {
namespace {

using Clock = std::chrono::steady_clock;

// A compute pass of `dispatches` test_add_scalar dispatches of `groups` 256-thread groups over
// `data` in place.
void encode_add_scalar(Gpu& gpu, CommandBuffer& cb, const std::shared_ptr<Buffer>& data, uint64_t groups,
                       int dispatches) {
  auto enc = cb.compute_command_encoder();
  enc->set_compute_pipeline_state(gpu.pipeline("test_add_scalar"));
  enc->set_buffer(data, 0, 0);
  enc->set_buffer(data, 0, 1);
  const float one = 1.0f;
  enc->set_bytes(&one, sizeof one, 2);
  for (int i = 0; i < dispatches; ++i) enc->dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
  enc->end_encoding();
}

// A command buffer of `dispatches` test_add_scalar dispatches over `floats` values in place.
std::shared_ptr<CommandBuffer> add_scalar_command_buffer(Gpu& gpu, CommandQueue& queue,
                                                         const std::shared_ptr<Buffer>& data, uint32_t floats,
                                                         int dispatches) {
  auto cb = queue.command_buffer();
  encode_add_scalar(gpu, *cb, data, floats / 256, dispatches);
  return cb;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Workers {
  unsigned saved = WorkerPool::instance().worker_count();
  explicit Workers(unsigned n) { set_worker_count(n); }
  ~Workers() { set_worker_count(saved); }
};

// One queue runs a command buffer of 2000 large dispatches; another queue's short command buffers
// (10 small dispatches each, committed and waited for one after another) must all finish while it
// runs, each in a small part of its run time: dispatches of the two queues take turns on the
// workers. (Served without order, the short ones waited for most of the long one.)
TEST(Queues, ShortCommandBuffersProgressBesideALongOne) {
  Workers workers(4);
  Gpu gpu;
  auto other = gpu.device->new_command_queue();
  constexpr uint32_t kLongFloats = 1 << 18, kShortFloats = 1024;
  auto long_data = gpu.device->new_buffer(kLongFloats * 4), short_data = gpu.device->new_buffer(kShortFloats * 4);
  auto long_cb = add_scalar_command_buffer(gpu, *gpu.queue, long_data, kLongFloats, 2000);
  const auto t0 = Clock::now();
  long_cb->commit();
  while (long_cb->status() == CommandBufferStatus::kCommitted) std::this_thread::yield();
  double worst = 0;
  int shorts = 0;
  for (; shorts < 10 && long_cb->status() != CommandBufferStatus::kCompleted; ++shorts) {
    const auto s0 = Clock::now();
    auto cb = add_scalar_command_buffer(gpu, *other, short_data, kShortFloats, 10);
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted);
    worst = std::max(worst, seconds_since(s0));
  }
  const bool long_still_running = long_cb->status() != CommandBufferStatus::kCompleted;
  long_cb->wait_until_completed();
  const double long_seconds = seconds_since(t0);
  ASSERT_EQ(long_cb->status(), CommandBufferStatus::kCompleted);
  EXPECT_TRUE(long_still_running) << "all ten short command buffers should finish inside the long one";
  EXPECT_EQ(shorts, 10);
  EXPECT_LT(worst, long_seconds / 5) << "worst short " << worst << " s, long " << long_seconds << " s";
  EXPECT_EQ(read<float>(*long_data, 1)[0], 2000.0f);
  EXPECT_EQ(read<float>(*short_data, 1)[0], 10.0f * static_cast<float>(shorts));
}

TEST(Queues, BusyFractionOfIdleSaturatedAndEventHeldQueues) {
  Gpu gpu;
  EXPECT_EQ(busy_fraction({5, 10}, {5, 10}), 0.0);  // an empty interval
  const QueueBusySample start = gpu.queue->busy_sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const QueueBusySample idle = gpu.queue->busy_sample();
  EXPECT_GT(idle.at_ns, start.at_ns);
  EXPECT_LT(busy_fraction(start, idle), 0.02);

  // Saturated: one command buffer back to back with the samples around it.
  constexpr uint32_t kFloats = 1 << 18;
  auto data = gpu.device->new_buffer(kFloats * 4);
  auto cb = add_scalar_command_buffer(gpu, *gpu.queue, data, kFloats, 200);
  const QueueBusySample before = gpu.queue->busy_sample();
  cb->commit();
  // Read while it runs: the running command buffer counts already.
  while (cb->status() == CommandBufferStatus::kCommitted) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const QueueBusySample during = gpu.queue->busy_sample();
  cb->wait_until_completed();
  const QueueBusySample after = gpu.queue->busy_sample();
  EXPECT_GT(during.busy_ns, before.busy_ns);
  EXPECT_GT(busy_fraction(before, after), 0.8);
  EXPECT_LE(busy_fraction(before, after), 1.0);

  // A command buffer held by an event wait is not busy while it waits.
  auto event = gpu.device->new_shared_event();
  auto held = gpu.queue->command_buffer();
  held->encode_wait_for_event(event, 1);
  const QueueBusySample wait_start = gpu.queue->busy_sample();
  held->commit();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  event->set_signaled_value(1);
  held->wait_until_completed();
  EXPECT_LT(busy_fraction(wait_start, gpu.queue->busy_sample()), 0.2);
}

// The execution observer: each dispatch (name, grid, chunks handed out) and blit pass as it ends,
// then the command buffer, in order, on ordered instants; nothing once it is unset.
// Turns off the executor's own runs of cheap small grids while in scope.
struct PoolForSmallGrids {
  PoolForSmallGrids() { testing::set_small_grids_alone(false); }
  ~PoolForSmallGrids() { testing::set_small_grids_alone(true); }
};

TEST(Queues, ExecutionObserverReportsDispatchesBlitsAndTheCommandBuffer) {
  Gpu gpu;
  Workers workers(4);
  PoolForSmallGrids pool;
  struct Seen {
    std::vector<ExecutionInterval> intervals;
    std::vector<std::string> names;
  } seen;
  auto observe = [](void* context, const ExecutionInterval& interval) {
    auto& s = *static_cast<Seen*>(context);
    s.intervals.push_back(interval);
    s.names.emplace_back(interval.name);
  };
  constexpr uint32_t kFloats = 1024;
  auto data = gpu.device->new_buffer(kFloats * 4);
  auto run = [&] {
    auto cb = add_scalar_command_buffer(gpu, *gpu.queue, data, kFloats, 2);
    cb->set_label("observed");
    auto blit = cb->blit_command_encoder();
    blit->set_label("clear");
    blit->fill_buffer(data.get(), {0, 64}, 0);
    blit->end_encoding();
    encode_add_scalar(gpu, *cb, data, 1, 1);
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    cb->commit();
    cb->wait_until_completed();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  };
  set_execution_observer(observe, &seen);
  const uint64_t before = run();
  set_execution_observer(nullptr, nullptr);
  run();
  ASSERT_EQ(seen.intervals.size(), 5u);
  using Kind = ExecutionInterval::Kind;
  const Kind kinds[] = {Kind::kDispatch, Kind::kDispatch, Kind::kBlit, Kind::kDispatch, Kind::kCommandBuffer};
  const char* names[] = {"test_add_scalar", "test_add_scalar", "clear", "test_add_scalar", "observed"};
  const uint64_t groups[] = {4, 4, 0, 1, 0};
  for (size_t i = 0; i < 5; ++i) {
    const ExecutionInterval& v = seen.intervals[i];
    EXPECT_EQ(v.kind, kinds[i]) << i;
    EXPECT_EQ(seen.names[i], names[i]) << i;
    EXPECT_EQ(v.threadgroups, groups[i]) << i;
    EXPECT_LE(v.begin_ns, v.end_ns) << i;
    if (i > 0 && i < 4) {
      EXPECT_LE(seen.intervals[i - 1].end_ns, v.begin_ns) << i;
    }
  }
  EXPECT_EQ(seen.intervals[0].chunks, 4u);  // 4 threadgroups on 4 workers
  EXPECT_EQ(seen.intervals[3].chunks, 1u);  // one threadgroup runs on the executor alone
  const ExecutionInterval& cb = seen.intervals[4];
  EXPECT_LE(before, cb.committed_ns);
  EXPECT_LE(cb.committed_ns, cb.begin_ns);
  EXPECT_LE(cb.begin_ns, seen.intervals[0].begin_ns);
  EXPECT_GE(cb.end_ns, seen.intervals[3].end_ns);
}

// A grid of a few threadgroups runs on the executor alone while that is cheaper than the pool: the
// first dispatch of a small grid runs alone and is timed; a cheap one stays there, a costly one
// (16 threadgroups of 20 us) goes to the workers from its second dispatch on.
TEST(Queues, CheapSmallGridsRunOnTheExecutorAlone) {
  Gpu gpu;
  Workers workers(4);
  std::vector<ExecutionInterval> seen;
  auto observe = [](void* context, const ExecutionInterval& interval) {
    if (interval.kind == ExecutionInterval::Kind::kDispatch)
      static_cast<std::vector<ExecutionInterval>*>(context)->push_back(interval);
  };
  const uint64_t spin_ns = 20000;
  auto dispatch = [&](const std::shared_ptr<ComputePipelineState>& pipeline, uint64_t groups) {
    auto cb = gpu.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_bytes(&spin_ns, sizeof spin_ns, 0);
    enc->dispatch_threadgroups({groups, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted);
  };
  // The time recorded for a grid's run alone.
  auto recorded_ns = [](const ComputePipelineState& p) {
    uint64_t ns = 0;
    for (const auto& e : p.inline_costs().entries)
      if (e.key.load() != 0) ns = e.ns.load();
    return ns;
  };
  const auto empty = gpu.pipeline("test_empty"), spin = gpu.pipeline("test_spin"), pooled = gpu.pipeline("test_empty");
  set_execution_observer(observe, &seen);
  dispatch(empty, 4);
  const uint64_t empty_ns = recorded_ns(*empty);
  dispatch(empty, 4);
  dispatch(spin, 16);
  dispatch(spin, 16);
  {
    PoolForSmallGrids pool;
    dispatch(pooled, 4);
  }
  set_execution_observer(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].chunks, 1u);
  EXPECT_EQ(seen[1].chunks, empty_ns < 2500 ? 1u : 4u) << empty_ns;  // a sanitizer build may be slower
  EXPECT_EQ(seen[2].chunks, 1u);
  EXPECT_GE(recorded_ns(*spin), 16 * spin_ns);
  EXPECT_GT(seen[3].chunks, 1u);
  EXPECT_EQ(seen[4].chunks, 4u);
}

// A waiter of a command buffer whose dispatch count ran before sleeps until shortly before its
// expected end and then spins: whether the command buffer runs as long as last time, much shorter
// (the waiter is asleep at its end) or longer than the spin lasts, the wait returns once it has
// completed, after its handler, and the next one of the same count learns the new time.
TEST(Queues, AWaiterResumesAtTheEndOfCommandBuffersShorterOrLongerThanExpected) {
  Gpu gpu;
  Workers workers(2);  // a hardware thread to spare for the waiter's spin
  const auto spin = gpu.pipeline("test_spin");
  for (const uint64_t ms : {3, 3, 1, 8, 2}) {
    const uint64_t ns = ms * 1'000'000;
    auto cb = gpu.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(spin);
    enc->set_bytes(&ns, sizeof ns, 0);
    enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    std::atomic<bool> handled{false};
    cb->add_completed_handler([&](CommandBuffer&) { handled.store(true); });
    const auto t0 = Clock::now();
    cb->commit();
    cb->wait_until_completed();
    const double waited = seconds_since(t0);
    EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted) << ms;
    EXPECT_TRUE(handled.load()) << ms;
    EXPECT_GE(waited, ms * 1e-3) << ms;
    EXPECT_LT(waited, ms * 1e-3 + 0.5) << ms;  // not a lost wake-up
  }
}

}  // namespace
}  // namespace platform::metal::test
