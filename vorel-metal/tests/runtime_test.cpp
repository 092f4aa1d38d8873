/*
 * Tests the Metal runtime from its creation down to single encoder calls. The runtime is made once
 * per process and then shared, along with its pipeline cache and event counter, so tests compare
 * counts with earlier readings or use a child process where they need a fresh state. Dispatches
 * use a probe kernel that adds a constant to its input, which makes offsets, dropped work and
 * completed work visible in the output buffer. The binding-cache tests instead log the calls that
 * reach a live encoder and never run them. The last group checks the size records that describe
 * kernel inputs, with their limits, overflow checks and exact messages.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/metal/src/device.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov_kernels/audio_library.h"
#include "zov_kernels/tq1s_library.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using platform::metal::ComputeCommandEncoder;

// Restores the text flavour switch.
struct FlavourGuard {
  // Read when the guard is constructed, so a test must declare the guard before it changes the
  // switch.
  std::uint8_t saved = features::FAST_TEXT_METAL_ENABLED.load();
  ~FlavourGuard() { features::FAST_TEXT_METAL_ENABLED.store(saved); }
};

TEST(Runtime, NoDeviceFailureIsRememberedForTheProcess) {
  IN_CHILD_PROCESS([] {
    platform::metal::testing::set_no_device(true);
    // The first call decides for the whole process. The device is back before the second call, so
    // the second failure can come only from the remembered result; this is also why the test needs
    // a child process.
    auto first = rt::runtime();
    platform::metal::testing::set_no_device(false);
    auto second = rt::runtime();
    CHILD_CHECK(!first && !second);
    CHILD_CHECK_EQ(first.error().what(), std::string("Metal unavailable on this system"));
    CHILD_CHECK_EQ(second.error().what(), std::string("Metal unavailable on this system"));
    // Everything that needs the runtime reports the same message.
    auto buffer = rt::new_shared_f32_buffer_labeled(16, "x");
    CHILD_CHECK(!buffer);
    CHILD_CHECK_EQ(buffer.error().what(), std::string("Metal unavailable on this system"));
  });
}

TEST(Runtime, CreationLabelsQueuesEventAndLoadsBothLibraries) {
  auto& r = the_runtime();
  EXPECT_EQ(r.main_queue()->label(), "zov.tq1s.command_queue");
  EXPECT_EQ(r.audio_overlap_queue()->label(), "zov.audio_overlap.command_queue");
  EXPECT_EQ(r.blind_ar_queue()->label(), "zov.blind_ar_overlap.command_queue");
  EXPECT_EQ(r.audio_text_event()->label(), "zov.audio_text.event");
  EXPECT_EQ(r.library(rt::MetalLibraryFlavour::Deterministic)->flavour(), platform::metal::LibraryFlavour::kDeterministic);
  EXPECT_EQ(r.library(rt::MetalLibraryFlavour::Fast)->flavour(), platform::metal::LibraryFlavour::kFast);
  EXPECT_EQ(ok(rt::audio_overlap_command_queue()), r.audio_overlap_queue());
  // Repeated calls give the same runtime object. The cache counts in the tests below depend on
  // that.
  EXPECT_EQ(&the_runtime(), &r);
}

TEST(Runtime, LibraryLoadFailureNamesTheLibrary) {
  auto& r = the_runtime();
  // 64 zero bytes are no Metal library, so loading has to fail.
  std::vector<std::byte> bogus(64, std::byte{0});
  auto lib = r.device().new_library(bogus, "tq1s det");
  ASSERT_FALSE(lib);
  // The name in the message is the label passed to new_library. Only the start is compared; the
  // reason after the colon is left open.
  EXPECT_EQ(lib.error().what().rfind("Metal tq1s det library load failed: ", 0), 0u) << lib.error().what();
}

TEST(Runtime, PipelineCacheKeepsOneEntryPerFlavourAndName) {
  FlavourGuard guard;
  auto& r = the_runtime();
  features::FAST_TEXT_METAL_ENABLED.store(1);
  auto fast = ok(r.pipeline("tq1s_runtime_probe"));
  const std::size_t with_fast = r.pipeline_cache_entries();
  // The same pipeline and an unchanged entry count together show a cache hit, not a second
  // compilation that happened to succeed.
  EXPECT_EQ(ok(r.pipeline("tq1s_runtime_probe")), fast);
  EXPECT_EQ(r.pipeline_cache_entries(), with_fast);
  features::FAST_TEXT_METAL_ENABLED.store(0);
  // The name is unchanged and only the switch differs, so the switch is read on each lookup and
  // the flavour has to be part of the cache key.
  auto det = ok(r.pipeline("tq1s_runtime_probe"));
  EXPECT_NE(det, fast);
  EXPECT_EQ(det->flavour(), platform::metal::LibraryFlavour::kDeterministic);
  EXPECT_EQ(fast->flavour(), platform::metal::LibraryFlavour::kFast);
  const std::size_t with_both = r.pipeline_cache_entries();
  // A lower bound and not an exact 2, because the runtime is shared and other tests may have added
  // entries already.
  EXPECT_GE(with_both, 2u);
  features::FAST_TEXT_METAL_ENABLED.store(1);
  // Switching back finds the first pipeline again: adding the deterministic one didn't push it
  // out.
  EXPECT_EQ(ok(r.pipeline("tq1s_runtime_probe")), fast);
  EXPECT_EQ(r.pipeline_cache_entries(), with_both);
}

TEST(Runtime, MissingFunctionFailsWithTheFlavourAndCachesNothing) {
  FlavourGuard guard;
  auto& r = the_runtime();
  for (auto [flag, text] : {std::pair{1, "Fast"}, std::pair{0, "Deterministic"}}) {
    features::FAST_TEXT_METAL_ENABLED.store(static_cast<std::uint8_t>(flag));
    const std::size_t before = r.pipeline_cache_entries();
    // The second attempt must fail in the same way as the first, and the count compared after the
    // loop shows that neither attempt left an entry behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto p = r.pipeline("tq1s_no_such_kernel");
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().what(), fmt::format("Metal {} function tq1s_no_such_kernel not found", text));
    }
    EXPECT_EQ(r.pipeline_cache_entries(), before);
  }
}

TEST(Runtime, FailedPipelineCreationIsReportedAndRetried) {
  // Exact counts of 0 and 1 need a cache that no other test has filled, and the injected failure
  // would affect other tests as well.
  IN_CHILD_PROCESS([] {
    auto& r = the_runtime();
    platform::metal::testing::set_pipeline_failure("compiler said no");
    auto p = r.pipeline("tq1s_runtime_probe");
    CHILD_CHECK(!p);
    CHILD_CHECK_EQ(p.error().what(), std::string("Metal pipeline creation failed: compiler said no"));
    CHILD_CHECK_EQ(r.pipeline_cache_entries(), std::size_t{0});
    platform::metal::testing::set_pipeline_failure("");
    // The same name now succeeds, so the earlier failure was not stored. The count goes from 0 to
    // 1 only at this point.
    CHILD_CHECK(r.pipeline("tq1s_runtime_probe").has_value());
    CHILD_CHECK_EQ(r.pipeline_cache_entries(), std::size_t{1});
  });
}

TEST(Runtime, StandAloneDispatchRunsTheProbeInBothFlavours) {
  FlavourGuard guard;
  std::vector<float> in(1000);
  // These values are multiples of one half, and the added 0.25 is a power of two, so a float holds
  // inputs and sums exactly and the check below can ask for equality. For i = 3 the input is -5.5
  // and the output -5.25.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.5f - 7.0f;
  for (std::uint8_t flag : {0, 1}) {
    features::FAST_TEXT_METAL_ENABLED.store(flag);
    const std::uint64_t before = rt::TQ1S_COMMAND_BUFFER_COUNT.load();
    const std::vector<float> out = ok(run_probe(in, 0.25f));
    // A stand-alone dispatch costs exactly one command buffer.
    EXPECT_EQ(rt::TQ1S_COMMAND_BUFFER_COUNT.load(), before + 1);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(static_cast<double>(out[i]), static_cast<double>(i) * 0.5 - 7.0 + 0.25) << i;
  }
}

TEST(Runtime, DispatchWithOffsetsBindsFromTheOffset) {
  auto& r = the_runtime();
  std::vector<float> in(64);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  auto input = ok(new_shared_f32_buffer_from_slice(in, "offset.in"));
  auto output = ok(rt::new_shared_f32_buffer_labeled(64 * 4, "offset.out"));
  // Eight elements, with 100 added to each.
  const ProbeParams p{8, 100.0f};
  auto params = ok(rt::new_shared_f32_buffer_labeled(sizeof p, "offset.params"));
  ok(params.write_bytes(0, std::as_bytes(std::span<const ProbeParams, 1>(&p, 1))));
  // Offsets are in bytes, so 4 * 10 starts the input at float 10 and 4 * 20 starts the output at
  // float 20. The parameters are bound from their start.
  const rt::MetalBufferBinding bindings[] = {{input, 4 * 10}, {output, 4 * 20}, {params}};
  ok(r.dispatch_with_offsets("tq1s_runtime_probe", bindings, {1, 1, 1}, {8, 1, 1}));
  const auto out = ok(output.read_f32_vec(0, 64));
  for (std::size_t i = 0; i < 64; ++i) {
    // Only outputs 20 to 27 are written. At i = 23 the kernel read input 13, so 113 is expected;
    // outside that range the buffer must still be zero, which also catches writes that ignore the
    // offset.
    const double expected = (i >= 20 && i < 28) ? static_cast<double>(i - 20 + 10) + 100.0 : 0.0;
    EXPECT_EQ(static_cast<double>(out[i]), expected) << i;
  }
}

// Every text and audio kernel declares its launch shape (platform/metal/src/kernel_abi.h); a
// dispatch of another shape fails the recording with the kernel's name.
TEST(Runtime, EveryKernelDeclaresItsLaunchShapeAndAMisShapedDispatchFails) {
  // Covers both flavours of both kernel sets, so a kernel that is declared in one build and not in
  // another is found. These checks read the library tables and launch nothing.
  for (auto bytes : {zov_kernels_tq1s_det::library_bytes(), zov_kernels_tq1s_fast::library_bytes(),
                     zov_kernels_audio_det::library_bytes(), zov_kernels_audio_fast::library_bytes()}) {
    platform::metal::Error error;
    const platform::metal::KernelTable* table = platform::metal::resolve_library_descriptor(bytes, &error);
    ASSERT_NE(table, nullptr) << error.description;
    EXPECT_EQ(platform::metal::undeclared_kernels(*table), std::vector<std::string>{})
        << table->kernel_set << " " << platform::metal::flavour_name(table->flavour);
  }
  auto& r = the_runtime();
  auto data = ok(rt::new_shared_f32_buffer_labeled(64 * 4, "shape.data"));
  const metal::Tq1sRotateHiddenParams p{2};
  auto params = ok(rt::new_shared_f32_buffer_labeled(sizeof p, "shape.params"));
  ok(params.write_bytes(0, std::as_bytes(std::span<const metal::Tq1sRotateHiddenParams, 1>(&p, 1))));
  // The same buffer is bound at indexes 0 and 2, on either side of the parameters.
  const rt::MetalBufferBinding bindings[] = {{data}, {params}, {data}};
  ok(r.dispatch_with_offsets("tq1s_rotate_hidden", bindings, {1, 2, 1}, {32, 1, 1}));
  // Only the threadgroup width differs from the accepted call above, 64 instead of 32, so the
  // shape check is the one thing that can reject it.
  const auto failed = r.dispatch_with_offsets("tq1s_rotate_hidden", bindings, {1, 2, 1}, {64, 1, 1});
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string(failed.error().what())
                .find("kernel tq1s_rotate_hidden launch shape: dispatched with 64x1x1 threads per threadgroup, "
                      "written for 32x1x1"),
            std::string::npos)
      << failed.error().what();
}

TEST(Runtime, FailedWorkDropsTheRecordingAndFailedLookupEncodesNothing) {
  auto& r = the_runtime();
  auto input = ok(new_shared_f32_buffer_from_slice(std::vector<float>(64, 1.0f), "drop.in"));
  auto output = ok(rt::new_shared_f32_buffer_labeled(64 * 4, "drop.out"));
  const ProbeParams p{64, 1.0f};
  auto params = ok(r.device().new_buffer_with_data(std::as_bytes(std::span<const ProbeParams, 1>(&p, 1))));
  const rt::MetalBufferBinding bindings[] = {{input}, {output}, {params}};
  auto result = r.with_command_recording(
      "zov.tq1s.virtual_rope_text_stack.command_buffer", "zov.tq1s.virtual_rope_text_stack",
      [&](rt::Tq1sCommandBufferRecording& rec) -> vorel_core::Result<int> {
        // The dispatch is encoded successfully before the work fails, so a recording that was
        // committed anyway would change the output.
        ZOV_TRY(r.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", bindings, {1, 1, 1}, {64, 1, 1}));
        return vorel_core::fail("stage failed");
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "stage failed");
  // The probe would have written 2 into each element, so zeros show that the encoded dispatch was
  // dropped with its recording.
  EXPECT_EQ(ok(output.read_f32_vec(0, 64)), std::vector<float>(64, 0.0f));  // nothing ran

  auto missing = r.dispatch_with_offsets("tq1s_no_such_kernel", bindings, {1, 1, 1}, {64, 1, 1});
  ASSERT_FALSE(missing);
  // 1ull << 32 is 4294967296, one more than 32 bits can hold. Cut down to 32 bits it would become
  // 0, so the grid has to be checked while it is still 64 bits wide.
  auto too_wide = r.dispatch_with_offsets("tq1s_runtime_probe", bindings, {1ull << 32, 1, 1}, {64, 1, 1});
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().what(), "tq1s_runtime_probe threadgroup grid (4294967296, 1, 1) does not fit in 32 bits");

  // The encoder wrapper returns the work's value after the GPU completed.
  auto value = r.with_command_encoder("zov.tq1s.masked_argmax_row.command_buffer", "zov.tq1s.masked_argmax_row",
                                      [&](ComputeCommandEncoder& enc) -> vorel_core::Result<int> {
                                        ZOV_TRY(r.encode_dispatch_with_offsets(enc, "tq1s_runtime_probe", bindings,
                                                                               {1, 1, 1}, {64, 1, 1}));
                                        return 7;
                                      });
  EXPECT_EQ(ok(std::move(value)), 7);
  // The same bindings that gave zeros above now give 1 + 1 = 2. The buffer is read without any
  // further wait, so the wrapper must have waited for the GPU.
  EXPECT_EQ(ok(output.read_f32_vec(0, 64)), std::vector<float>(64, 2.0f));
}

// Binding-cache behaviour on one live encoder, observed through the calls it makes.
class BindingCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The highest buffer used is number 39, bound by the test with more than sixteen bindings. At
    // 256 bytes each, the offset of 16 used below lies well inside.
    for (int i = 0; i < 40; ++i)
      buffers.push_back(ok(rt::new_shared_f32_buffer_labeled(256, fmt::format("bind.{}", i))));
    // The observer is a pointer to a member of this fixture, so TearDown has to clear it before
    // the log is destroyed.
    rt::testing::set_encoder_call_observer(&log);
  }
  void TearDown() override { rt::testing::set_encoder_call_observer(nullptr); }

  // Runs `f(encoder)` inside one recording that is dropped afterwards.
  template <class F>
  void on_encoder(F&& f) {
    // finish is never called, so the recording is dropped when this function returns and the
    // bindings reach an encoder but not the GPU. Each call of on_encoder gets a new encoder.
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "bind.cb", "bind.enc"));
    f(rec.encoder());
  }
  // Turns pairs of buffer number and byte offset into bindings; a negative number stands for a
  // binding without a buffer.
  std::vector<rt::MetalBufferBinding> bind(std::initializer_list<std::pair<int, std::uint64_t>> items) {
    std::vector<rt::MetalBufferBinding> out;
    for (auto [i, offset] : items) out.emplace_back(i < 0 ? std::nullopt : std::optional(buffers[i]), offset);
    return out;
  }
  using Calls = std::vector<rt::testing::EncoderCallLog::SetBuffers>;
  // Empties only the list of buffer calls. The pipeline and threadgroup entries in the log keep
  // growing for the length of a test.
  Calls take() { return std::exchange(log.set_buffers, {}); }

  std::vector<buffers::MetalBufferHandle> buffers;
  rt::testing::EncoderCallLog log;
};

TEST_F(BindingCache, SendsOnlyChangedBindingsInRuns) {
  on_encoder([&](ComputeCommandEncoder& enc) {
    rt::bind_compute_buffers(enc, 3, bind({{0, 0}}));
    rt::bind_compute_buffers(enc, 3, bind({{0, 0}}));
    // Each logged call is a first index and a count. Two identical binds gave one call, so the
    // second was answered by the cache.
    EXPECT_EQ(take(), (Calls{{3, 1}}));
    rt::bind_compute_buffers(enc, 3, bind({{0, 16}}));
    // The buffer is the same and only the offset changed, which is enough to send the binding
    // again.
    EXPECT_EQ(take(), (Calls{{3, 1}}));

    rt::bind_compute_buffers(enc, 0, bind({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
    EXPECT_EQ(take(), (Calls{{0, 5}}));
    rt::bind_compute_buffers(enc, 0, bind({{1, 0}, {6, 0}, {3, 0}, {7, 0}, {5, 0}}));
    // Only indexes 1 and 3 got new buffers. Index 2 is unchanged and lies between them, so they go
    // out as two calls of one binding each and not as one call of three.
    EXPECT_EQ(take(), (Calls{{1, 1}, {3, 1}}));

    // Indexes 32 and beyond are never cached.
    rt::bind_compute_buffers(enc, 30, bind({{8, 0}, {9, 0}, {10, 0}, {11, 0}}));
    EXPECT_EQ(take(), (Calls{{30, 4}}));
    rt::bind_compute_buffers(enc, 30, bind({{8, 0}, {9, 0}, {10, 0}, {11, 0}}));
    // The bind covers indexes 30 to 33. The first two are found in the cache; 32 and 33 lie beyond
    // it and are sent again although nothing changed.
    EXPECT_EQ(take(), (Calls{{32, 2}}));

    // No buffer at a never-used index sends nothing; clearing a used one does.
    rt::bind_compute_buffers(enc, 20, bind({{-1, 0}}));
    // An unused cache entry already means no buffer, so clearing it changes nothing.
    EXPECT_EQ(take(), Calls{});
    rt::bind_compute_buffers(enc, 3, bind({{-1, 0}}));
    EXPECT_EQ(take(), (Calls{{3, 1}}));
  });
  // A new encoder starts from an empty cache.
  on_encoder([&](ComputeCommandEncoder& enc) {
    rt::bind_compute_buffers(enc, 3, bind({{0, 16}}));
    EXPECT_EQ(take(), (Calls{{3, 1}}));
  });
}

TEST_F(BindingCache, MoreThanSixteenBindingsAndTheirRuns) {
  on_encoder([&](ComputeCommandEncoder& enc) {
    std::vector<rt::MetalBufferBinding> many;
    for (int i = 0; i < 20; ++i) many.emplace_back(buffers[i], 0);
    rt::bind_compute_buffers(enc, 0, many);
    EXPECT_EQ(take(), (Calls{{0, 20}}));
    many[0] = {buffers[30], 0};
    // Replaces indexes 2 to 18 with buffers 23 to 39. Indexes 1 and 19 keep theirs, so the changes
    // form two runs: index 0 alone, and 17 bindings from index 2.
    for (int i = 2; i < 19; ++i) many[i] = {buffers[21 + i], 0};
    rt::bind_compute_buffers(enc, 0, many);
    EXPECT_EQ(take(), (Calls{{0, 1}, {2, 17}}));
  });
}

TEST_F(BindingCache, PipelineAndThreadgroupMemory) {
  auto& r = the_runtime();
  auto pipeline = ok(r.pipeline("tq1s_runtime_probe"));
  on_encoder([&](ComputeCommandEncoder& enc) {
    rt::set_compute_pipeline_state_cached(enc, pipeline);
    rt::set_compute_pipeline_state_cached(enc, pipeline);
    EXPECT_EQ(log.pipeline_sets, 1u);
    for (int i = 0; i < 2; ++i) {
      rt::set_threadgroup_memory_length_cached(enc, 1024, 2);
      rt::set_threadgroup_memory_length_cached(enc, 1024, 5);
    }
    rt::set_threadgroup_memory_length_cached(enc, 2048, 2);
    // The first round sends 2 and 5, the second sends only 5, and the new length sends 2 again. So
    // an unchanged length is skipped at index 2 but repeated at index 5.
    EXPECT_EQ(log.threadgroup_memory_indexes, (std::vector<std::uint32_t>{2, 5, 5, 2}));
  });
}

TEST_F(BindingCache, ClearedWhenAnEncoderStartsAndEnds) {
  // The cache can be reached only inside the callback, so a copy is taken there and examined
  // afterwards.
  auto state = [] {
    rt::EncoderBindingCache copy;
    rt::with_encoder_binding_cache([&](rt::EncoderBindingCache& c) { copy = c; });
    return copy;
  };
  // Compared with a default-constructed cache, so empty here means the same state that a new cache
  // has.
  const auto is_empty = [](const rt::EncoderBindingCache& c) {
    const rt::EncoderBindingCache empty;
    return c.pipeline == nullptr && c.buffers == empty.buffers && c.threadgroup_memory == empty.threadgroup_memory;
  };
  auto& r = the_runtime();
  {
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "clear.cb", "clear.enc"));
    rt::bind_compute_buffers(rec.encoder(), 0, bind({{0, 0}}));
    rt::set_threadgroup_memory_length_cached(rec.encoder(), 64, 0);
    EXPECT_FALSE(is_empty(state()));
    ok(std::move(rec).finish());
    // finish ended the encoder, and the entries seen above must go with it. If they stayed, a
    // later encoder could skip a binding that it never received.
    EXPECT_TRUE(is_empty(state()));
  }
  // Plants a stale entry while no encoder is live. Ending an encoder can't remove it, so the check
  // after the next begin shows that starting one clears the cache too.
  rt::with_encoder_binding_cache([](rt::EncoderBindingCache& c) { c.buffers[0] = {nullptr, 99}; });
  {
    auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "clear.cb", "clear.enc"));
    EXPECT_TRUE(is_empty(state()));
    rt::bind_compute_buffers(rec.encoder(), 0, bind({{0, 0}}));
  }  // dropped
  EXPECT_TRUE(is_empty(state()));
  // Clearing the cache from inside its own callback would change it while it is in use, so this
  // nested access must panic.
  EXPECT_THROW(rt::with_encoder_binding_cache([](rt::EncoderBindingCache&) { rt::clear_encoder_binding_cache(); }),
               vorel_core::Panic);
}

TEST(Runtime, AudioTextEventSignalsOneTwoThreeInTheCommandBuffer) {
  auto& r = the_runtime();
  // The values 1, 2, 3 assume a counter that nothing in this process has moved. Code that changes
  // it elsewhere has to run in a child process, or this check stops the test.
  ASSERT_EQ(r.audio_text_last_signalled().load(), 0u);
  auto cb = r.audio_overlap_queue()->command_buffer();
  std::vector<std::uint64_t> values;
  // The counter moves as soon as a signal is encoded, while the event moves only when the GPU runs
  // the command buffer. That is why the counter reads 3 below while the event still reads 0.
  for (int i = 0; i < 3; ++i) values.push_back(ok(rt::audio_text_event_encode_signal_in_cb(*cb)));
  EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r.audio_text_last_signalled().load(), 3u);
  EXPECT_EQ(r.audio_text_event()->signaled_value(), 0u);  // encoded, not yet run
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(r.audio_text_event()->signaled_value(), 3u);
}

TEST(ShapeRecords, ChecksAndMessages) {
  using P = rt::Tq1sProjectionLayout;
  // The fields are, in order, batch_rows, in_dim, start_row, out_rows, blocks_per_row and qbytes.
  // Each row sets one required field to 0 and keeps the others valid, so only one message can
  // apply.
  const std::pair<P, const char*> projections[] = {
      {P{0, 1, 0, 1, 1, 24}, "qkv requires batch_rows > 0"},
      {P{1, 0, 0, 1, 1, 24}, "qkv requires in_dim > 0"},
      {P{1, 1, 0, 0, 1, 24}, "qkv requires out_rows > 0"},
      {P{1, 1, 0, 1, 0, 24}, "qkv requires blocks_per_row > 0"},
  };
  for (const auto& [layout, message] : projections) {
    auto r = layout.validate("qkv");
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().what(), message);
  }
  EXPECT_TRUE(P({1, 32, 7, 1, 1, 0}).validate("qkv"));  // qbytes and start_row unchecked
  // 2^32 times 2^32 is 2^64, the first product that no longer fits in 64 bits. Unchecked, it would
  // wrap around to 0.
  EXPECT_EQ(P({1ull << 32, 1ull << 32, 0, 1, 1, 24}).hidden_elems().error().what(),
            "projection hidden element count overflow");
  EXPECT_EQ(P({1ull << 32, 1, 0, 1ull << 32, 1, 24}).output_elems().error().what(),
            "projection output element count overflow");
  EXPECT_EQ(ok(P({3, 64, 0, 5, 2, 24}).hidden_elems()), 192u);
  // Output elements are batch_rows times out_rows, 3 * 5 = 15; the 2 blocks per row play no part.
  // The hidden count above is 3 * 64 = 192.
  EXPECT_EQ(ok(P({3, 64, 0, 5, 2, 24}).output_elems()), 15u);

  using A = rt::Tq1sSequenceAttentionLayout;
  const std::pair<A, const char*> attention[] = {
      {A{0, 1, 1, 1, 64}, "attn requires query_len > 0"},
      {A{1, 0, 1, 1, 64}, "attn requires key_len > 0"},
      {A{1, 1, 0, 1, 64}, "attn requires num_heads > 0"},
      {A{1, 1, 1, 0, 64}, "attn requires num_kv_heads > 0"},
      {A{1, 1, 1, 1, 129}, "attn only supports 0 < head_dim <= 128, got 129"},
      {A{1, 1, 1, 1, 0}, "attn only supports 0 < head_dim <= 128, got 0"},
  };
  for (const auto& [layout, message] : attention) EXPECT_EQ(layout.validate("attn").error().what(), message);
  // A head size of 128 is the largest accepted. 16 heads with 3 key-value heads also pass, so
  // validate doesn't require the one to be a multiple of the other.
  EXPECT_TRUE(A({1, 1, 16, 3, 128}).validate("attn"));
  EXPECT_EQ(A({1ull << 40, 1ull << 40, 1, 1, 1}).mask_elems().error().what(),
            "sequence attention mask element count overflow");

  using L = rt::Tq1sDecodeLaneLayout;
  // The fields are lane_idx, lane_count, valid_len and capacity. In the second row index 0 is also
  // outside an empty set of lanes, so its message shows that the count is checked before the
  // index.
  const std::pair<L, const char*> lanes[] = {
      {L{0, 1, 0, 4}, "lane requires valid_len > 0"},
      {L{0, 0, 1, 4}, "lane requires lane_count > 0"},
      {L{2, 2, 1, 4}, "lane lane_idx 2 out of range for lane_count 2"},
      {L{0, 2, 5, 4}, "lane valid_len 5 exceeds lane capacity 4"},
  };
  for (const auto& [layout, message] : lanes) EXPECT_EQ(layout.validate("lane").error().what(), message);
  // Both limits at once: the last lane, 1 of 2, filled to its full capacity of 4.
  EXPECT_TRUE(L({1, 2, 4, 4}).validate("lane"));

  // 2^33 times 2^31 is again 2^64, just past the limit, and the caller's name leads the message.
  EXPECT_EQ(rt::Tq1sDenseStageLayout({1ull << 33, 1ull << 31}).elem_count("norm").error().what(),
            "norm element count overflow");
  EXPECT_EQ(ok(rt::Tq1sDenseStageLayout({3, 5}).elem_count("norm")), 15u);
  // 2^60 multiplied by either of the other two nonzero sizes already passes 2^64.
  EXPECT_EQ(rt::Tq1sRotaryStageLayout({0, 0, 1ull << 60, 4096, 1ull << 8}).table_elems("rope").error().what(),
            "rope table element count overflow");
}

TEST(ShapeRecords, ProjectParamsAreCheckedBeforeNarrowing) {
  using P = rt::Tq1sProjectionLayout;
  const std::pair<P, const char*> cases[] = {
      {P{1, 32, 0, 8, 1ull << 32, 24}, "o_proj blocks_per_row 4294967296 does not fit in 32 bits"},
      {P{1, 32, 1ull << 32, 8, 1, 24}, "o_proj start_row 4294967296 does not fit in 32 bits"},
      {P{1, 32, 0, 1ull << 33, 1, 24}, "o_proj out_rows 8589934592 does not fit in 32 bits"},
      {P{1, 32, 0, 8, 1, 1ull << 32}, "o_proj qbytes 4294967296 does not fit in 32 bits"},
      {P{1, 32, 0xFFFFFFF0u, 0x20, 1, 24}, "o_proj row range 4294967280+32 does not fit in 32 bits"},
  };
  auto& r = the_runtime();
  // params_buffer takes its memory from a recording, so one is opened for these checks. It is
  // never finished, so nothing is committed.
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(r, "params.cb", "params.enc"));
  for (const auto& [layout, message] : cases) {
    // In the first four rows a single field is too large. In the last, start_row and out_rows each
    // fit, but their sum is 4294967312 and does not, so the end of the range has to be checked
    // separately.
    auto b = layout.params_buffer(rec, "o_proj");
    ASSERT_FALSE(b) << message;
    EXPECT_EQ(b.error().what(), message);
  }
  // The largest range that still fits: 0xFFFFFF00 + 0xFF is 0xFFFFFFFF.
  auto b = ok(P({2, 64, 0xFFFFFF00u, 0xFF, 2, 24}).params_buffer(rec, "o_proj"));
  // Four 32-bit words. batch_rows and in_dim are not part of the record, and its order differs
  // from that of the layout, so the words are checked one by one below.
  ASSERT_EQ(b.length(), 16u);
  std::uint32_t words[4];
  const auto bytes = b.with_bytes(0, 16);
  // Copied out because the bytes can't simply be read as integers through a cast pointer without
  // breaking the aliasing rules.
  std::memcpy(words, bytes.data(), 16);
  EXPECT_EQ(words[0], 2u);            // blocks_per_row
  EXPECT_EQ(words[1], 24u);           // qbytes
  EXPECT_EQ(words[2], 0xFFFFFF00u);   // start_row
  EXPECT_EQ(words[3], 0xFFu);         // out_rows
  EXPECT_EQ(b.accounting().site(), "scratch:zov.tq1s.scratch.project_params");
}

TEST(Runtime, RecordingEncoderMustBeLive) {
  auto rec = ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "live.cb", "live.enc"));
  auto moved = std::move(rec);
  // The move left rec without an encoder. Asking for it must panic, not hand out something that
  // now belongs to moved.
  EXPECT_THROW(rec.encoder(), vorel_core::Panic);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.encoder().label(), "live.enc");
  EXPECT_EQ(moved.command_buffer().label(), "live.cb");
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
