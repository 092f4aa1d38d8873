/*
 * Checks the life of a command-buffer recording from begin, through encoding and early commits, to
 * finish or drop. Some tests install a capture backend and inspect the command buffers it was
 * handed: their queue, passes and event waits. Others run a probe kernel with a parameter record
 * that is too short, so that the GPU faults and the error has to travel back through the
 * recording. The rest look at what a recording leaves behind: drain callbacks, queued trace
 * records, counters and scratch cursors. Much of this state belongs to the process or thread, so
 * tests either put it back or run in a child process or on a thread of their own.
 */
#include "vorel-metal/src/model/tq1s_metal/recording.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/metal/src/capture.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using platform::metal::CapturedCommand;
using platform::metal::CapturedCommandBuffer;
using platform::metal::CapturedPass;
using recording::FinishDrain;
using scratch::Tq1sScratchSlot;
using vorel_core::Result;

// Keeps every committed command buffer's description while installed.
class RecordingBackend : public platform::metal::CaptureBackend {
 public:
  bool supports_destination(platform::metal::CaptureDestination) const override { return true; }
  bool start(const platform::metal::CaptureDescriptor&, platform::metal::Error*) override { return true; }
  void record(const CapturedCommandBuffer& cb) override {
    // The lock lets a command buffer be recorded on a different thread from the one that calls
    // take, as with the worker thread below.
    std::lock_guard lock(mutex_);
    buffers_.push_back(cb);
  }
  void stop() override {}
  std::vector<CapturedCommandBuffer> take() {
    std::lock_guard lock(mutex_);
    // Handing over the whole list leaves an empty one behind, so each take returns only what was
    // committed since the take before it. The tests rely on this to look at one recording at a
    // time.
    return std::exchange(buffers_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedCommandBuffer> buffers_;
};

// Begins and finishes an empty recording; returns what was committed.
CapturedCommandBuffer committed_recording(RecordingBackend& backend) {
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "q.cb", "q.enc"));
  // finish consumes the recording, hence the move; it is the step that commits the command buffer,
  // so take has to come after it.
  ok(std::move(rec).finish());
  auto cbs = backend.take();
  // Exactly one buffer must have arrived. Zero would make the index below invalid, and more than
  // one would mean that an earlier recording was not taken.
  CHILD_CHECK_EQ(cbs.size(), std::size_t{1});
  return cbs[0];
}

TEST(Recording, QueueChoiceAndFusedPrefillEventWait) {
  // The switches, the capture phase and the event counter are changed here and not put back, so
  // the body runs in a child process. Otherwise a later test that expects the counter to be 0
  // would see 5.
  IN_CHILD_PROCESS([] {
    auto& r = the_runtime();
    auto backend = std::make_shared<RecordingBackend>();
    auto& manager = platform::metal::CaptureManager::shared();
    manager.set_backend(backend);
    CHILD_CHECK(manager.start_capture({}));
    // Switch and phase are both set up for the wait before the first recording, so the only thing
    // that differs between the first two cases is the counter.
    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(1);
    rt::set_capture_phase("fused_prefill");

    // Counter 0: nothing to wait for.
    auto cb = committed_recording(*backend);
    CHILD_CHECK_EQ(cb.queue_label, std::string("zov.tq1s.command_queue"));
    CHILD_CHECK_EQ(cb.passes.size(), std::size_t{1});
    CHILD_CHECK(cb.passes[0].kind == CapturedPass::Kind::kCompute);

    // Counter 5: a wait for 5 on the audio-to-text event precedes the compute encoder.
    r.audio_text_last_signalled().store(5);
    // The event itself is moved to 5 as well. The recording is really committed, and its wait for
    // 5 would otherwise hold the GPU for a signal that nothing in this test sends.
    r.audio_text_event()->set_signaled_value(5);
    cb = committed_recording(*backend);
    CHILD_CHECK_EQ(cb.queue_label, std::string("zov.tq1s.command_queue"));
    // The event wait is captured as a pass of its own, so the count goes from 1 to 2 and the
    // compute pass moves to index 1.
    CHILD_CHECK_EQ(cb.passes.size(), std::size_t{2});
    CHILD_CHECK(cb.passes[0].kind == CapturedPass::Kind::kEvent);
    CHILD_CHECK(cb.passes[0].commands.at(0).kind == CapturedCommand::Kind::kWaitEvent);
    CHILD_CHECK_EQ(cb.passes[0].commands.at(0).value, std::uint64_t{5});
    CHILD_CHECK_EQ(cb.passes[0].commands.at(0).event_label, std::string("zov.audio_text.event"));
    CHILD_CHECK(cb.passes[1].kind == CapturedPass::Kind::kCompute);
    CHILD_CHECK_EQ(cb.passes[1].label, std::string("q.enc"));

    // Another phase, or the overlap switch off: no wait.
    rt::set_capture_phase("decode");
    CHILD_CHECK_EQ(committed_recording(*backend).passes.size(), std::size_t{1});
    rt::set_capture_phase("fused_prefill");
    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(0);
    CHILD_CHECK_EQ(committed_recording(*backend).passes.size(), std::size_t{1});
    // Switched on again so that the missing wait on the worker's own queue below is explained by
    // the choice of queue and not by this switch.
    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(1);

    // The blind-AR worker: its own queue when both switches are on, and never the event wait.
    const auto on_blind_ar_thread = [&](bool blind_switch) {
      features::BLIND_AR_PREFILL_OVERLAP_ENABLED.store(blind_switch ? 1 : 0);
      CapturedCommandBuffer seen;
      std::thread worker([&] {
        // The flag has to be set on the worker itself because it belongs to the thread. It ends
        // with the thread, so each call of this lambda starts from a fresh one.
        rt::set_blind_ar_overlap_queue_active(true);
        seen = committed_recording(*backend);
      });
      // seen is written by the worker and read here without a lock; the join is what orders the
      // two.
      worker.join();
      return seen;
    };
    cb = on_blind_ar_thread(true);
    CHILD_CHECK_EQ(cb.queue_label, std::string("zov.blind_ar_overlap.command_queue"));
    CHILD_CHECK_EQ(cb.passes.size(), std::size_t{1});
    cb = on_blind_ar_thread(false);  // only one switch: the main queue, with the wait
    CHILD_CHECK_EQ(cb.queue_label, std::string("zov.tq1s.command_queue"));
    CHILD_CHECK_EQ(cb.passes.size(), std::size_t{2});
    // The flag alone is per thread: this thread still uses the main queue.
    features::BLIND_AR_PREFILL_OVERLAP_ENABLED.store(1);
    // The process-wide switch is on again, but this thread never set its own flag. One of the two
    // conditions is therefore missing and the main queue is used.
    CHILD_CHECK_EQ(committed_recording(*backend).queue_label, std::string("zov.tq1s.command_queue"));
    manager.stop_capture();
    manager.set_backend(nullptr);
  });
}

TEST(Recording, CounterAdvancesEvenWhenBeginFails) {
  IN_CHILD_PROCESS([] {
    // The process runtime fails; a private runtime begins recordings until the event-wait path
    // needs the process runtime.
    platform::metal::testing::set_no_device(true);
    // This first call fixes the outcome for the process: the failure is remembered, so making the
    // device available again helps only the separately created runtime below. The order of these
    // steps is what produces one working and one failing runtime.
    CHILD_CHECK(!rt::runtime());
    platform::metal::testing::set_no_device(false);
    auto own = ok(rt::Tq1sDirectMetalRuntime::create());
    // Both counters are compared with values read here, after the setup, so the checks don't
    // depend on what happened earlier in the process.
    const std::uint64_t counter = scratch::recording_counter();
    const std::uint64_t command_buffers = rt::TQ1S_COMMAND_BUFFER_COUNT.load();
    (void)ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(*own, "a.cb", "a.enc"));
    CHILD_CHECK_EQ(scratch::recording_counter(), counter + 1);

    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(1);
    rt::set_capture_phase("fused_prefill");
    // With the switch and the phase set, begin has to consult the process runtime for the event,
    // and it gets the remembered failure even though the runtime passed in works.
    auto failed = rt::Tq1sCommandBufferRecording::begin_on_runtime(*own, "b.cb", "b.enc");
    CHILD_CHECK(!failed);
    CHILD_CHECK_EQ(failed.error().what(), std::string("Metal unavailable on this system"));
    // One step for a.cb and one for the failed b.cb: a begin that fails still uses up a number in
    // both counters.
    CHILD_CHECK_EQ(scratch::recording_counter(), counter + 2);
    CHILD_CHECK_EQ(rt::TQ1S_COMMAND_BUFFER_COUNT.load(), command_buffers + 2);
  });
}

// Drain callbacks are plain function pointers and can't capture anything, so the test's list is
// reached through this global. Null means that no test is listening, and test_drain then does
// nothing.
std::vector<int>* g_drained = nullptr;
template <int N>
void test_drain() {
  if (g_drained) g_drained->push_back(N);
}

// register_finish_drain returns the function it replaces. The saved array thus both shows which
// defaults were installed and holds what is needed to put them back.
TEST(Recording, FinishDrainsThePendingListsInOrderAndDropDoesNot) {
  std::vector<int> drained;
  g_drained = &drained;
  // Registered out of order; run in the list order.
  const recording::DrainFn saved[] = {
      recording::register_finish_drain(FinishDrain::F32OutputTrace, &test_drain<4>),
      recording::register_finish_drain(FinishDrain::QaQuantTrace, &test_drain<2>),
      recording::register_finish_drain(FinishDrain::QaActivationQuantTrace, &test_drain<1>),
      recording::register_finish_drain(FinishDrain::QaDispatchTrace, &test_drain<3>)};
  // Installed without any registration.
  EXPECT_EQ(saved[0], &dispatch_trace::drain_f32_output_trace_pending);
  // saved follows the order of the registrations above, not the order in which the drains run:
  // index 1 is the quant trace, although its drain runs second and is numbered 2.
  EXPECT_EQ(saved[1], &dispatch_trace::drain_qa_quant_trace_pending);
  EXPECT_EQ(saved[2], &dispatch_trace::drain_qa_activation_quant_trace_pending);
  EXPECT_EQ(saved[3], &dispatch_trace::drain_qa_dispatch_trace_pending);
  auto& r = the_runtime();
  {
    auto dropped = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "d.cb", "d.enc"));
  }
  // The recording above left its scope without finish, so no drain may have run.
  EXPECT_TRUE(drained.empty());
  ok(ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "f.cb", "f.enc")).finish());
  // The template numbers were chosen to match the expected run order: activation quant 1, quant 2,
  // dispatch 3, f32 output 4. Registration went 4, 2, 1, 3, so a drain that followed registration
  // order would fail here.
  EXPECT_EQ(drained, (std::vector<int>{1, 2, 3, 4}));
  // The defaults come back.
  recording::register_finish_drain(FinishDrain::F32OutputTrace, saved[0]);
  recording::register_finish_drain(FinishDrain::QaQuantTrace, saved[1]);
  recording::register_finish_drain(FinishDrain::QaActivationQuantTrace, saved[2]);
  recording::register_finish_drain(FinishDrain::QaDispatchTrace, saved[3]);
  // drained is a local of this test, so the global must not keep its address after the test ends.
  g_drained = nullptr;
}

TEST(Recording, AFaultingCommandBufferIsLoggedAndFinishReturnsItsError) {
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  auto& r = the_runtime();
  auto input = ok(new_shared_f32_buffer_from_slice(std::vector<float>(4, 1.0f), "fault.in"));
  auto output = ok(rt::new_shared_f32_buffer_labeled(16, "fault.out"));
  // A 4-byte record where the probe reads 8: the kernel faults when the command buffer runs. (A
  // pooled parameter buffer may be longer than the record it holds, so the buffer is made here.)
  const metal::Tq1sUnaryParams record{4};
  auto params = ok(r.device().new_buffer_with_data(std::as_bytes(std::span(&record, 1))));
  const rt::MetalBufferBinding bindings[] = {{input}, {output}, {params}};
  auto result = r.with_command_recording(
      "zov.tq1s.fault.command_buffer", "zov.tq1s.fault", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<int> {
        // Encoding succeeds, and so does the work, which returns 1. The fault exists only once the
        // GPU runs the kernel, so the error checked below comes from the end of the recording and
        // not from this call.
        ZOV_TRY(r.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", bindings, {1, 1, 1}, {4, 1, 1}));
        return 1;
      });
  // Removed before the first ASSERT, which returns from the test on failure and would leave the
  // sink registered for the tests that follow.
  vorel_core::log::remove_sink(sink);
  ASSERT_FALSE(result);
  const std::string& message = result.error().what();
  // rfind with position 0 can match only at the start, so this tests for a prefix. The text after
  // it is left open except for the kernel name checked next.
  EXPECT_EQ(message.rfind("Metal command buffer zov.tq1s.fault.command_buffer failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("tq1s_runtime_probe"), std::string::npos) << message;
  EXPECT_TRUE(sink->contains("vorel_metal::model::tq1s_metal|error|" + message));
  // The next recording is unaffected.
  ok(ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "ok.cb", "ok.enc")).finish());
}

// Trace records queued by a recording that is dropped, or whose command buffer faults, are its own
// and go with it: the next recording drains only what it queued itself. A record queued before the
// recording began is kept.
TEST(Recording, ADroppedOrFailedRecordingDiscardsItsQueuedTraces) {
  SwitchGuard trace(features::TQ6_QA_DISPATCH_TRACE, 1);
  // Counting restarts so that the first trace gets ticket 0, which the last check expects as
  // idx=0. Leftover records are drained before the lines are taken, so that whatever they produce
  // is thrown away too.
  dispatch_trace::QA_DISPATCH_TRACE_COUNT.store(0);
  dispatch_trace::drain_qa_dispatch_trace_records();
  (void)dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  auto& r = the_runtime();
  const auto src = ok(new_shared_f32_buffer_from_slice(std::vector<float>{1, 2}, "trace.src"));
  const auto emit = [&](rt::Tq1sCommandBufferRecording& rec, std::string_view name) {
    ok(dispatch_trace::maybe_emit_f32_output_trace(r, rec.encoder(), name, std::nullopt, src, 1, 2));
  };

  // outer stays open while the next two recordings begin and fail. Its queued record is thus older
  // than theirs and must survive both clean-ups.
  auto outer = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "outer.cb", "outer.enc"));
  emit(outer, "outer");  // ticket 0
  auto dropped = r.with_command_recording("drop.cb", "drop.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
    emit(rec, "dropped");  // ticket 1
    return vorel_core::fail("work failed");
  });
  ASSERT_FALSE(dropped);
  // Two records were queued in the last list, and only the one from outer is left. Clearing the
  // whole list would give 0, and clearing nothing would give 2.
  EXPECT_EQ(dispatch_trace::pending_counts(), (std::array<std::size_t, 4>{0, 0, 0, 1}));

  const metal::Tq1sUnaryParams record{4};
  auto params = ok(r.device().new_buffer_with_data(std::as_bytes(std::span(&record, 1))));
  auto output = ok(rt::new_shared_f32_buffer_labeled(16, "fault.out"));
  const rt::MetalBufferBinding bindings[] = {{src}, {output}, {params}};
  auto faulted = r.with_command_recording("fault.cb", "fault.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
    emit(rec, "faulted");  // ticket 2
    return r.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", bindings, {1, 1, 1}, {4, 1, 1});
  });
  ASSERT_FALSE(faulted);
  // Still 1: the record of the faulted recording went as well, although its work succeeded and
  // only the GPU run failed.
  EXPECT_EQ(dispatch_trace::pending_counts(), (std::array<std::size_t, 4>{0, 0, 0, 1}));

  ok(std::move(outer).finish());
  const auto lines = dispatch_trace::take_tq6_qa_dispatch_trace_lines();
  // Must be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[f32-output-trace] idx=0 fn=outer ", 0), 0u) << lines[0];
}

// A recording committed in parts: the parts run in order (the second reads what the first wrote), a
// fault in any part fails the recording and reaches the completed handlers, and a dropped
// recording has waited for its committed part.
TEST(Recording, PartsCommittedEarlyRunInOrderAndAFaultInAnyFailsTheRecording) {
  auto& r = the_runtime();
  const std::vector<float> values{1, 2, 3, 4};
  const auto src = ok(new_shared_f32_buffer_from_slice(values, "parts.src"));
  const metal::Tq1sUnaryParams short_record{4};  // the probe reads 8 bytes: it faults when run
  auto short_params = ok(r.device().new_buffer_with_data(std::as_bytes(std::span(&short_record, 1))));
  auto fault_out = ok(rt::new_shared_f32_buffer_labeled(16, "parts.fault_out"));
  const rt::MetalBufferBinding fault_bindings[] = {{src}, {fault_out}, {short_params}};
  const auto fault = [&](rt::Tq1sCommandBufferRecording& rec) {
    return r.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", fault_bindings, {1, 1, 1}, {4, 1, 1});
  };
  // Says where the faulting dispatch is encoded: before the first commit_encoded, after the
  // second, or not at all. After the second it belongs to the part that is committed when the work
  // returns.
  enum class Fault { kNone, kFirstPart, kLastPart };
  for (const Fault where : {Fault::kNone, Fault::kFirstPart, Fault::kLastPart}) {
    SCOPED_TRACE(static_cast<int>(where));
    const auto mid = ok(rt::new_shared_f32_buffer_labeled(16, "parts.mid"));
    const auto out = ok(rt::new_shared_f32_buffer_labeled(16, "parts.out"));
    // Starts from a status that neither outcome expects, so a completed handler that never ran
    // fails the checks below.
    platform::metal::CommandBufferStatus seen = platform::metal::CommandBufferStatus::kNotEnqueued;
    std::size_t parts = 0;
    auto result = r.with_command_recording("parts.cb", "parts.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
      // Added before the first commit, and it writes to a local by reference. That is sound only
      // because with_command_recording doesn't return until the committed work has ended.
      rec.add_completed_handler([&](platform::metal::CommandBuffer& cb) { seen = cb.status(); });
      if (where == Fault::kFirstPart) ZOV_TRY(fault(rec));
      ZOV_TRY(encode_buffer_copy_f32(rec, mid, 0, src, 0, 4));
      // True means that a part was really committed; the false cases are in the next test.
      EXPECT_TRUE(ok(rec.commit_encoded()));
      ZOV_TRY(encode_buffer_copy_f32(rec, out, 0, mid, 0, 4));
      EXPECT_TRUE(ok(rec.commit_encoded()));
      parts = rec.committed_parts();
      // Encoding goes on after a commit, and the command buffer then in use still carries the
      // recording's label. The error text below names that same label for a fault in either
      // position.
      EXPECT_EQ(rec.command_buffer().label(), "parts.cb");
      if (where == Fault::kLastPart) ZOV_TRY(fault(rec));
      return {};
    });
    // Two parts in all three cases: a fault in the first part doesn't stop the encoding of the
    // second, because it is reported only when the recording ends.
    EXPECT_EQ(parts, 2u);
    if (where == Fault::kNone) {
      ok(std::move(result));
      EXPECT_EQ(seen, platform::metal::CommandBufferStatus::kCompleted);
      // out was filled from mid and mid from src, in separate parts. Had the second copy run
      // first, out would hold the earlier contents of mid instead of 1, 2, 3, 4.
      EXPECT_EQ(ok(out.read_f32_vec(0, 4)), values);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().what().rfind("Metal command buffer parts.cb failed: ", 0), 0u) << result.error().what();
      EXPECT_EQ(seen, platform::metal::CommandBufferStatus::kError);
    }
  }

  // Work that fails after a part was committed: the part has run when the failure returns, and
  // nothing encoded after it runs.
  const auto mid = ok(rt::new_shared_f32_buffer_labeled(16, "parts.mid"));
  const auto out = ok(rt::new_shared_f32_buffer_labeled(16, "parts.out"));
  auto dropped = r.with_command_recording("drop.cb", "drop.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
    ZOV_TRY(encode_buffer_copy_f32(rec, mid, 0, src, 0, 4));
    EXPECT_TRUE(ok(rec.commit_encoded()));
    ZOV_TRY(encode_buffer_copy_f32(rec, out, 0, mid, 0, 4));
    return vorel_core::fail("work failed");
  });
  ASSERT_FALSE(dropped);
  // Reading right after the failure is valid because dropping the recording waited for the
  // committed part.
  EXPECT_EQ(ok(mid.read_f32_vec(0, 4)), values);
  // The second copy was encoded but never committed, so out keeps its zeros although mid was
  // already filled.
  EXPECT_EQ(ok(out.read_f32_vec(0, 4)), std::vector<float>(4, 0.0f));
}

// While the QA traces hash buffers at encoding time, or a capture runs, a recording stays one
// command buffer.
TEST(Recording, CommitEncodedKeepsOneCommandBufferForTracesAndCaptures) {
  auto& r = the_runtime();
  {
    // The guard lives in this inner block so that the trace switch no longer applies in the second
    // half, where the capture alone must hold the recording together.
    SwitchGuard trace(features::TQ6_QA_DISPATCH_TRACE, 1);
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "t.cb", "t.enc"));
    // False is not an error: nothing was committed, the recording stays usable, and finish then
    // commits everything at once.
    EXPECT_FALSE(ok(rec.commit_encoded()));
    EXPECT_EQ(rec.committed_parts(), 0u);
    ok(std::move(rec).finish());
  }
  auto backend = std::make_shared<RecordingBackend>();
  auto& manager = platform::metal::CaptureManager::shared();
  manager.set_backend(backend);
  ASSERT_TRUE(manager.start_capture({}));
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "c.cb", "c.enc"));
  EXPECT_FALSE(ok(rec.commit_encoded()));
  ok(std::move(rec).finish());
  manager.stop_capture();
  manager.set_backend(nullptr);
  // The test shares ownership of the backend, so its list can still be read after the manager has
  // let go of it. One buffer shows that the refused commit didn't split the recording.
  EXPECT_EQ(backend->take().size(), 1u);
}

TEST(Recording, ADroppedRecordingLeavesTheNextOneWithCursorsAtZero) {
  std::thread t([] {
    auto& r = the_runtime();
    const platform::metal::Buffer* first = nullptr;
    auto result = r.with_command_recording("drop.cb", "drop.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
      // The pointer is kept only to compare identity. A second request for the same slot follows,
      // so the cursor has moved on by the time the work fails.
      first = ZOV_TRY(rec.transient_params(Tq1sScratchSlot::rotary_params, metal::Tq1sUnaryParams{1})).buffer();
      (void)ZOV_TRY(rec.transient_params(Tq1sScratchSlot::rotary_params, metal::Tq1sUnaryParams{2}));
      return vorel_core::fail("work failed");
    });
    // A failed ASSERT returns from this lambda only, so the join below is reached either way.
    ASSERT_FALSE(result);
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "next.cb", "next.enc"));
    // Getting the same buffer again shows that the cursor went back to the start when the
    // recording was dropped. Without that reset, this request would continue after the two made
    // above.
    EXPECT_EQ(ok(rec.transient_params(Tq1sScratchSlot::rotary_params, metal::Tq1sUnaryParams{3})).buffer(), first);
    ok(std::move(rec).finish());
  });
  t.join();
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
