/*
 * Exercises the command path on a real device object: passes are encoded into a command buffer,
 * committed to a queue, waited for, and the results read back from shared buffers. Most checks
 * rest on arithmetic that does not commute, so the final floats reveal which dispatches ran and in
 * what order. Encoders must be ended before commit, and results are compared after a wait or while
 * an event holds the work back. The last tests drive the process-wide worker pool, directly or
 * through a split kernel, and put its worker count back when done.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "platform/metal/tests/support.h"

namespace platform::metal::test {
namespace {

// A multiple of 256, so the kN / 256 = 16 threadgroups of 256 threads cover every float with no
// tail left over.
constexpr uint32_t kN = 4096;

// y = a * y + b in place over kN floats.
void encode_axpb(ComputeCommandEncoder& enc, Gpu& gpu, const std::shared_ptr<Buffer>& y, float a, float b) {
  // The same buffer is source and destination, so successive calls compound and their order shows
  // in the result.
  test::encode_axpb(enc, gpu, y, y, 0, {kN, a, b}, kN / 256, 256);
}

// Returns the command buffer encoded but not committed; the caller decides when, on which side of
// other work, or whether it is committed at all.
std::shared_ptr<CommandBuffer> axpb_command_buffer(Gpu& gpu, CommandQueue& queue, const std::shared_ptr<Buffer>& y,
                                                   float a, float b) {
  auto cb = queue.command_buffer();
  auto enc = cb->compute_command_encoder();
  encode_axpb(*enc, gpu, y, a, b);
  enc->end_encoding();
  return cb;
}

std::shared_ptr<Buffer> ramp(Gpu& gpu) {
  std::vector<float> v(kN);
  // Small whole numbers keep later results exact in a float: the largest expected value here is
  // 1024 * 99 + 1023 = 102399, far below 2^24, so expect_all can compare with plain equality.
  for (uint32_t i = 0; i < kN; ++i) v[i] = static_cast<float>(i % 100);
  return gpu.buffer_of(v);
}

// Every element went v -> f(v).
template <class F>
void expect_all(const Buffer& b, F f) {
  const auto y = read<float>(b, kN);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(y[i], f(static_cast<float>(i % 100))) << i;
}

TEST(Ordering, CommandsRunInOrderInsideACommandBuffer) {
  Gpu gpu;
  auto y = ramp(gpu);
  auto copy = gpu.device->new_buffer(kN * 4);
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  // Doubling and adding do not commute: v = 3 gives 7 in this order and 8 if the two dispatches
  // swap.
  encode_axpb(*enc, gpu, y, 2.0f, 0.0f);  // 2v
  encode_axpb(*enc, gpu, y, 1.0f, 1.0f);  // 2v + 1
  enc->end_encoding();
  auto blit = cb->blit_command_encoder();
  // The copy sits between two compute passes, so it also checks order across encoder kinds. For v
  // = 1 it must hold 3; a copy that ran after the last pass would hold 9.
  blit->copy_from_buffer(y, 0, copy, 0, kN * 4);  // snapshot of 2v + 1
  blit->end_encoding();
  auto enc2 = cb->compute_command_encoder();
  encode_axpb(*enc2, gpu, y, 3.0f, 0.0f);  // 6v + 3
  enc2->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  expect_all(*copy, [](float v) { return 2 * v + 1; });
  expect_all(*y, [](float v) { return 6 * v + 3; });
}

TEST(Ordering, CommandBuffersRunInCommitOrderPerQueue) {
  Gpu gpu;
  auto y = ramp(gpu);
  std::vector<std::shared_ptr<CommandBuffer>> cbs;
  // Even indices double and odd ones add 1, so swapping any two neighbours changes the final
  // constant.
  for (int i = 0; i < 20; ++i) cbs.push_back(axpb_command_buffer(gpu, *gpu.queue, y, i % 2 ? 1.0f : 2.0f, i % 2 ? 1.0f : 0.0f));
  for (auto& cb : cbs) cb->commit();
  // Waiting for the last one is enough because the queue runs them in commit order; the loop below
  // checks that the earlier ones are then complete too.
  cbs.back()->wait_until_completed();
  for (auto& cb : cbs) EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted);
  // Ten rounds of v -> 2v + 1: 1024 v + 1023.
  expect_all(*y, [](float v) { return 1024 * v + 1023; });
}

TEST(Ordering, EventWaitHoldsACommandBufferUntilAnotherQueueSignals) {
  Gpu gpu;
  auto other = gpu.device->new_command_queue();
  auto event = gpu.device->new_shared_event();
  event->set_label("zov.test.event");
  auto y = ramp(gpu);

  auto waiter = gpu.queue->command_buffer();
  // Encoded ahead of the compute pass, so the pass may not touch y until the event reaches 3.
  waiter->encode_wait_for_event(event, 3);
  {
    auto enc = waiter->compute_command_encoder();
    encode_axpb(*enc, gpu, y, 1.0f, 1.0f);
    enc->end_encoding();
  }
  waiter->commit();
  // A later command buffer on the same queue is held behind it.
  auto behind = axpb_command_buffer(gpu, *gpu.queue, y, 10.0f, 0.0f);
  behind->commit();
  // Gives wrongly released work time to show itself before y is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(waiter->status(), CommandBufferStatus::kCompleted);
  // The waiter may have left the committed state while it is held, so it is only checked for not
  // being complete; the one behind it must not have started at all.
  EXPECT_EQ(behind->status(), CommandBufferStatus::kCommitted);
  expect_all(*y, [](float v) { return v; });

  // Work on the second queue finishes while the first is blocked, which shows that an event wait
  // holds up its own queue only. The value 2 is below the awaited 3, so the waiter stays held.
  auto signaller = axpb_command_buffer(gpu, *other, y, 2.0f, 0.0f);
  signaller->encode_signal_event(event, 2);  // not enough
  signaller->commit();
  signaller->wait_until_completed();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(waiter->status(), CommandBufferStatus::kCompleted);
  expect_all(*y, [](float v) { return 2 * v; });

  auto last = other->command_buffer();
  last->encode_signal_event(event, 3);
  last->commit();
  // Completion of the later command buffer implies the waiter's. For v = 4 the path is 8, then 9,
  // then 90; running the two held ones in reverse would give 81.
  behind->wait_until_completed();
  EXPECT_EQ(waiter->status(), CommandBufferStatus::kCompleted);
  EXPECT_EQ(event->signaled_value(), 3u);
  expect_all(*y, [](float v) { return 10 * (2 * v + 1); });
}

TEST(Ordering, DroppedCommandBufferRunsNothingAndWaitFollowsTheWork) {
  Gpu gpu;
  auto y = ramp(gpu);
  bool handler_ran = false;
  {
    // The only reference goes away at the end of the scope without a commit, so neither the
    // dispatch nor the handler may run.
    auto dropped = axpb_command_buffer(gpu, *gpu.queue, y, 5.0f, 5.0f);
    dropped->add_completed_handler([&](CommandBuffer&) { handler_ran = true; });
  }
  // A command buffer without any pass still goes through commit, handlers and completion.
  auto empty = gpu.queue->command_buffer();
  int completed_seen = 0;
  empty->add_completed_handler([&](CommandBuffer& cb) { completed_seen = cb.status() == CommandBufferStatus::kCompleted; });
  empty->commit();
  empty->wait_until_completed();
  EXPECT_EQ(empty->status(), CommandBufferStatus::kCompleted);
  EXPECT_EQ(completed_seen, 1);  // handlers see the final status and run before the wait returns
  EXPECT_FALSE(handler_ran);
  expect_all(*y, [](float v) { return v; });
  // Waiting requires an earlier commit, and a command buffer can be committed once; both
  // violations panic in the calling thread.
  EXPECT_THROW(gpu.queue->command_buffer()->wait_until_completed(), Panic);
  EXPECT_THROW(empty->commit(), Panic);
}

TEST(Ordering, MisuseOfEncodersPanics) {
  Gpu gpu;
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  EXPECT_THROW(cb->blit_command_encoder(), Panic);  // one open encoder at a time
  EXPECT_THROW(cb->commit(), Panic);
  EXPECT_THROW(enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1}), Panic);  // no pipeline
  enc->set_compute_pipeline_state(gpu.pipeline("test_empty"));
  // One thread over the limit of 1024. test_empty accepts any thread count, so this panic comes
  // from the encoder's own limit and not from the kernel's launch shape.
  EXPECT_THROW(enc->dispatch_threadgroups({1, 1, 1}, {1025, 1, 1}), Panic);
  auto small = gpu.device->new_buffer(16);
  // The offset is one byte past the end of the 16-byte buffer.
  EXPECT_THROW(enc->set_buffer(small, 17, 0), Panic);
  EXPECT_THROW(enc->set_threadgroup_memory_length(kMaxThreadgroupMemoryLength + 1, 0), Panic);
  enc->end_encoding();
  // The same buffer at offset 0 is a valid binding, so the closed encoder is the sole cause of
  // this panic.
  EXPECT_THROW(enc->set_buffer(small, 0, 0), Panic);
}

// Runs a failing kernel between two good dispatches; returns the command buffer.
std::shared_ptr<CommandBuffer> run_read_at(Gpu& gpu, const std::shared_ptr<Buffer>& y, const void* params,
                                           size_t params_len, std::string* handler_saw = nullptr) {
  // Sixteen floats make index 15 the last readable element and 16 the first one outside.
  auto in = gpu.device->new_buffer(16 * sizeof(float));
  auto out = gpu.device->new_buffer(sizeof(float));
  auto cb = gpu.queue->command_buffer();
  cb->set_label("zov.test.fault");
  auto enc = cb->compute_command_encoder();
  encode_axpb(*enc, gpu, y, 2.0f, 0.0f);
  enc->set_compute_pipeline_state(gpu.pipeline("test_read_at"));
  enc->set_buffer(in, 0, 0);
  enc->set_buffer(out, 0, 1);
  // The length comes from the caller, so a record shorter than the kernel expects can be bound.
  enc->set_bytes(params, params_len, 2);
  enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  encode_axpb(*enc, gpu, y, 100.0f, 0.0f);  // skipped after the fault
  enc->end_encoding();
  // Registered before commit so that it cannot miss completion; the pointed-to string need only
  // live until the wait below returns.
  if (handler_saw)
    cb->add_completed_handler([handler_saw](CommandBuffer& done) {
      *handler_saw = std::string(status_name(done.status())) + ": " + (done.error() ? done.error()->description : "");
    });
  cb->commit();
  cb->wait_until_completed();
  return cb;
}

TEST(Faults, ShortParameterRecordFailsTheCommandBuffer) {
  Gpu gpu;
  auto y = ramp(gpu);
  // The kernel reads a four-byte index, so these two bytes are too short whatever they hold.
  const uint16_t two_bytes = 1;
  std::string handler_saw;
  auto cb = run_read_at(gpu, y, &two_bytes, sizeof two_bytes, &handler_saw);
  ASSERT_EQ(cb->status(), CommandBufferStatus::kError);
  ASSERT_TRUE(cb->error().has_value());
  EXPECT_EQ(handler_saw, "Error: " + cb->error()->description);  // completed handlers see the failure
  EXPECT_EQ(cb->error()->code, ErrorCode::kKernelFault);
  EXPECT_EQ(cb->error()->description,
            "kernel test_read_at threadgroup (0,0,0): parameter record at buffer index 2 needs 4 bytes, bound 2");
  // Work done before the fault stays: v = 1 ends at 2, where a third dispatch that was not skipped
  // would have made it 200.
  expect_all(*y, [](float v) { return 2 * v; });
}

TEST(Faults, ReadPastABoundViewIsCaughtInCheckedBuilds) {
#ifndef ZOV_CHECKED_ACCESS
  GTEST_SKIP() << "checked access is on in Debug and sanitizer builds";
#else
  Gpu gpu;
  auto y = ramp(gpu);
  const uint32_t inside = 15, past = 16;
  EXPECT_EQ(run_read_at(gpu, y, &inside, sizeof inside)->status(), CommandBufferStatus::kCompleted);
  auto cb = run_read_at(gpu, y, &past, sizeof past);
  ASSERT_EQ(cb->status(), CommandBufferStatus::kError);
  EXPECT_EQ(cb->error()->description,
            "kernel test_read_at threadgroup (0,0,0): checked access out of range: element 16 of a view of 16 "
            "elements of 4 bytes");
  // The first good command buffer ran all three dispatches, the failing one only the first.
  expect_all(*y, [](float v) { return 2 * 100 * 2 * v; });

  // The same check on the host side throws the panic directly.
  float data[4] = {};
  View<float> view(data, 4);
  EXPECT_THROW(view[4], Panic);
  // Offset 2 plus length 3 reaches 5, past the 4 elements, while the empty subview starting
  // exactly at the end is allowed.
  EXPECT_THROW(view.subview(2, 3), Panic);
  EXPECT_NO_THROW(view.subview(4, 0));
  try {
    view[7];
    ADD_FAILURE() << "no panic for element 7 of 4";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checked access out of range: element 7 of a view of 4 elements of 4 bytes");
  }
#endif
}

TEST(WorkerPool, CoversEveryIndexOnceForAnyWorkerCount) {
  WorkerPool& pool = WorkerPool::instance();
  // The pool is shared by the whole process, so the count is saved here and restored at the end.
  const unsigned saved = pool.worker_count();
  for (unsigned workers : {1u, 2u, 15u, 4u}) {
    pool.set_worker_count(workers);
    EXPECT_EQ(pool.worker_count(), workers);
    for (uint64_t count : {1ull, 7ull, 1000ull}) {
      std::vector<std::atomic<int>> hits(count);
      struct Ctx {
        std::vector<std::atomic<int>>* hits;
      } ctx{&hits};
      // The callback captures nothing and gets its state through the context pointer. Both ctx and
      // hits live in this loop body, so the call may return only after the last index is done.
      pool.parallel_for(count, 3, [](void* c, uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) (*static_cast<Ctx*>(c)->hits)[i].fetch_add(1);
      }, &ctx);
      // A skipped index would read 0 and a repeated one 2 or more.
      for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << workers << " " << count << " " << i;
    }
  }
  pool.set_worker_count(saved);
}

// A kernel with a split entry runs in slices when its grid has fewer than four threadgroups per
// worker, whole otherwise and on one worker; either way every slice runs exactly once.
TEST(WorkerPool, SmallGridsOfASplitKernelRunInSlices) {
  WorkerPool& pool = WorkerPool::instance();
  const unsigned saved = pool.worker_count();
  testing::set_small_grids_alone(false);  // the slices are cheap: keep them on the pool
  Gpu gpu;
  struct Case {
    unsigned workers;
    uint64_t groups;
    // The split entry adds 16 to a slice and the whole entry adds 1, so the value tells the path,
    // and a slice run twice would show 32 or 2. With 15 workers the switch is at 60 threadgroups,
    // with 3 at 12.
    uint32_t expect;  // 16: split, 1: whole
  };
  for (const Case c : {Case{15, 1, 16}, Case{15, 16, 16}, Case{15, 59, 16}, Case{15, 60, 1}, Case{3, 11, 16},
                       Case{3, 12, 1}, Case{1, 3, 1}}) {
    pool.set_worker_count(c.workers);
    auto out = gpu.device->new_buffer(c.groups * 4 * sizeof(uint32_t));
    auto cb = gpu.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(gpu.pipeline("test_slices"));
    enc->set_buffer(out, 0, 0);
    enc->dispatch_threadgroups({c.groups, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted);
    const auto got = read<uint32_t>(*out, c.groups * 4);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], c.expect) << c.workers << " workers, " << c.groups << " threadgroups, slice " << i;
  }
  testing::set_small_grids_alone(true);
  pool.set_worker_count(saved);
}

// Back-to-back jobs whose counts grow and shrink, each with its own short-lived context: a thread
// still on the previous job must neither run a chunk twice nor touch a context after its job returned,
// and a job must not return while a slow chunk (every seventh) is still running.
TEST(WorkerPool, BackToBackJobsOfChangingSizeRunEachChunkOnce) {
  WorkerPool& pool = WorkerPool::instance();
  const unsigned saved = pool.worker_count();
  pool.set_worker_count(8);
  for (int round = 0; round < 4000; ++round) {
    // Even rounds use 40 to 136 indices and odd ones 2 to 6: the first three rounds have 40, 3 and
    // 42.
    const uint64_t count = round % 2 ? 2 + round % 5 : 40 + round % 97;
    struct Ctx {
      std::vector<std::atomic<int>> hits;
    };
    // Freed at the end of each round, so a thread that lingers on an old job would touch released
    // memory.
    auto ctx = std::make_unique<Ctx>();
    ctx->hits = std::vector<std::atomic<int>>(count);
    pool.parallel_for(count, 1, [](void* c, uint64_t b, uint64_t e) {
      for (uint64_t i = b; i < e; ++i) {
        if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(1));
        // Relaxed order is enough for counting; the reads below depend on parallel_for returning
        // after the chunks are finished.
        static_cast<Ctx*>(c)->hits[i].fetch_add(1, std::memory_order_relaxed);
      }
    }, ctx.get());
    for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(ctx->hits[i].load(), 1) << "round " << round << " index " << i;
  }
  pool.set_worker_count(saved);
}

}  // namespace
}  // namespace platform::metal::test
