/*
 * Checks the audio side's Metal runtime from creation through pipelines, buffers, dispatch,
 * submission, blits and trace lines. Much of it runs a probe kernel whose output is its input plus
 * a bias: one helper allocates the buffers, one binds them on an encoder and one submits a command
 * buffer, so results can be predicted exactly. The runtime, its pipeline cache, the build and
 * overlap switches, the pending command buffers and the trace lines are shared by the whole
 * process. Tests therefore compare with counts taken beforehand, put switches back through guards,
 * or run in a child process when a change would stick.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov_kernels/audio_library.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace ab = audio_metal::buffers;
namespace pm = platform::metal;
namespace features = model::tq1s_metal::features;
namespace rt = model::tq1s_metal::runtime;
using ab::AudioDispatchBinding;
using ab::AudioMetalBuffer;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;

// The result holds a pointer to the shared runtime, hence the double dereference. A failed
// creation panics here, so the tests that expect a failure call ab::runtime() themselves.
ab::AudioMetalRuntime& audio_runtime() {
  auto r = ab::runtime();
  if (!r) vorel_core::panic("audio runtime: " + r.error().what());
  return **r;
}

// Drops the value and keeps the error, so that reads, writes and allocations with different result
// types fit in one table of cases.
template <class T>
vorel_core::Result<void> status(const vorel_core::Result<T>& r) {
  if (!r) return vorel_core::Unexpected(r.error());
  return {};
}

// A view, not a copy: the vector has to stay alive and keep its size while the span is in use.
std::span<const std::byte> bytes_of(const std::vector<float>& v) { return std::as_bytes(std::span(v)); }

// The probe (out = in + bias) and its buffers.
struct Probe {
  // Both buffers hold `count` floats, 4 * count bytes, and encode_probe declares exactly that
  // length for each binding.
  AudioMetalBuffer in, out;
  std::uint32_t count;
};

// The output gets the size of the input. An empty vector cannot be used, because zero-length
// buffers are rejected.
Probe make_probe(const std::vector<float>& in) {
  auto& r = audio_runtime();
  return Probe{ok(r.new_buffer_with_data(bytes_of(in), "probe.in")), ok(ab::allocate_f32_buffer(in.size(), "probe.out")),
               static_cast<std::uint32_t>(in.size())};
}

// Only encodes: the caller owns the encoder, ends it and submits its command buffer, which lets
// the overlap test put an event wait ahead of the probe.
vorel_core::Result<void> encode_probe(pm::ComputeCommandEncoder& encoder, const Probe& p, float bias) {
  const model::tq1s_metal::test::ProbeParams params{p.count, bias};
  // The position in the array is the binding index, and error messages quote it: input 0, output
  // 1, parameter record 2.
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(p.in, 4ull * p.count),
                                           AudioDispatchBinding::buffer(p.out, 4ull * p.count),
                                           AudioDispatchBinding::record(params)};
  // The group count rounds up so that a partial last group still runs. For 1000 values, (1000 +
  // 63) / 64 gives 16 groups of 64, or 1024 threads, 24 more than there are values; the record
  // carries the real count.
  return ab::encode_audio_dispatch(audio_runtime(), encoder, "tq1s_runtime_probe", bindings, {(p.count + 63) / 64, 1, 1},
                                   {64, 1, 1});
}

// One command buffer holding the probe, submitted with `signal`.
vorel_core::Result<void> run_probe(const Probe& p, float bias, bool signal = false) {
  // Each ZOV_TRY returns the first error to the caller. Encoding must end before the command
  // buffer is submitted, and the submission takes over the pointer. Reading the output right after
  // this returns relies on the submission having waited, which it does while the queue overlap is
  // off.
  auto cb = ZOV_TRY(audio_runtime().new_command_buffer("probe.cb"));
  auto encoder = cb->compute_command_encoder();
  ZOV_TRY(encode_probe(*encoder, p, bias));
  encoder->end_encoding();
  return ab::submit_audio_command_buffer(std::move(cb), signal);
}

// A fixed seed gives the same values on each run with one standard library. Another library may
// produce a different normal sequence, so expected results are computed from the input and not
// stored as constants.
std::vector<float> seeded(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> v(n);
  for (float& e : v) e = normal(rng);
  return v;
}

// Remembers the build switch when constructed and restores it on scope exit, also when a failed
// ASSERT returns from the test early. Tests can then switch builds freely in between.
struct FlavourGuard {
  std::uint8_t saved = features::FAST_AUDIO_METAL_ENABLED.load();
  ~FlavourGuard() { features::FAST_AUDIO_METAL_ENABLED.store(saved); }
};

// ---------------------------------------------------------------- runtime creation

TEST(AudioRuntime, FailedCreationIsRememberedAndNeverRetried) {
  // Runs in a child because the failure is remembered for the life of the process; here it would
  // break every later test that needs the shared runtime.
  IN_CHILD_PROCESS([] {
    pm::testing::set_no_device(true);
    auto first = ab::runtime();
    pm::testing::set_no_device(false);
    auto second = ab::runtime();  // a retry would now succeed
    CHILD_CHECK(!first && !second);
    CHILD_CHECK_EQ(first.error().what(), std::string("Metal unavailable on this system"));
    CHILD_CHECK_EQ(second.error().what(), std::string("Metal unavailable on this system"));
    // The allocation helper takes no runtime argument and reports the remembered creation error,
    // so callers see the real cause instead of a size or allocation message.
    auto buffer = ab::allocate_bf16_buffer(8, "x");
    CHILD_CHECK(!buffer);
    CHILD_CHECK_EQ(buffer.error().what(), std::string("Metal unavailable on this system"));
  });
}

// The order of calls is the point: the text runtime has to fail while no device is reported, and
// the audio runtime must first be asked for after the device is back. Asked earlier, it would fail
// on the device itself with the same message and prove nothing about the text runtime.
TEST(AudioRuntime, FailedTextRuntimeIsReportedWithItsMessage) {
  IN_CHILD_PROCESS([] {
    pm::testing::set_no_device(true);
    CHILD_CHECK(!rt::runtime());
    pm::testing::set_no_device(false);
    auto audio = ab::runtime();  // device and libraries load; the text runtime's failure stops it
    CHILD_CHECK(!audio);
    CHILD_CHECK_EQ(audio.error().what(), std::string("Metal unavailable on this system"));
  });
}

TEST(AudioRuntime, CreationLoadsBothBuildsAndBorrowsTheTextQueues) {
  auto& r = audio_runtime();
  auto& text = model::tq1s_metal::test::the_runtime();
  // Pointers are compared, not just labels: the audio runtime must hold the very queues of the
  // text runtime, since ordering between audio and text work depends on sharing them.
  EXPECT_EQ(r.command_queue(), text.main_queue());
  EXPECT_EQ(r.audio_overlap_queue(), text.audio_overlap_queue());
  EXPECT_EQ(r.command_queue()->label(), "zov.tq1s.command_queue");
  EXPECT_EQ(r.audio_overlap_queue()->label(), "zov.audio_overlap.command_queue");
  EXPECT_EQ(r.library(ab::AudioMetalLibraryFlavour::Deterministic)->flavour(), pm::LibraryFlavour::kDeterministic);
  EXPECT_EQ(r.library(ab::AudioMetalLibraryFlavour::Fast)->flavour(), pm::LibraryFlavour::kFast);
  EXPECT_EQ(r.library(ab::AudioMetalLibraryFlavour::Deterministic)->kernel_set(), "audio");
  EXPECT_EQ(r.library(ab::AudioMetalLibraryFlavour::Fast)->kernel_set(), "audio");
  // Both builds hold the same kernels, the shared projection kernels among them.
  const std::vector<std::string> names = r.library(ab::AudioMetalLibraryFlavour::Deterministic)->function_names();
  // Comparing the vectors also compares order and count, so a kernel present in just one build
  // fails here before any test looks it up.
  EXPECT_EQ(r.library(ab::AudioMetalLibraryFlavour::Fast)->function_names(), names);
  for (const char* shared : {"tq1s_rotate_hidden", "tq4_1s_mul_mm_prerot"})
    EXPECT_NE(std::find(names.begin(), names.end(), shared), names.end()) << shared;
  EXPECT_STREQ(ab::display_name(ab::AudioMetalLibraryFlavour::Deterministic), "Deterministic");
  EXPECT_STREQ(ab::display_name(ab::AudioMetalLibraryFlavour::Fast), "Fast");
  // A second request returns the same object, which is what lets the tests share its pipeline
  // cache.
  EXPECT_EQ(&audio_runtime(), &r);

  // A rejected library names its build; the fast build is loaded only after the deterministic one.
  const std::vector<std::byte> bogus(64, std::byte{0});
  // The same embedded bytes are used for the failing and the succeeding creations, so the bogus
  // argument is the one difference between them.
  const auto det = zov_kernels_audio_det::library_bytes();
  const auto fast = zov_kernels_audio_fast::library_bytes();
  auto bad_det = ab::AudioMetalRuntime::create(bogus, fast);
  auto bad_fast = ab::AudioMetalRuntime::create(det, bogus);
  ASSERT_FALSE(bad_det);
  ASSERT_FALSE(bad_fast);
  // rfind with position 0 is a starts-with test: the prefix belongs to the audio runtime, while
  // the text after it comes from the library loader and is left open.
  EXPECT_EQ(bad_det.error().what().rfind("audio metal det library load failed: ", 0), 0u) << bad_det.error().what();
  EXPECT_EQ(bad_fast.error().what().rfind("audio metal fast library load failed: ", 0), 0u) << bad_fast.error().what();
  EXPECT_TRUE(ab::AudioMetalRuntime::create(det, fast));
}

// ---------------------------------------------------------------- pipelines and both builds

TEST(AudioRuntime, BothBuildsServeTheirPipelinesFromOneCache) {
  FlavourGuard guard;
  auto& r = audio_runtime();
  const std::vector<float> in = seeded(1000, 7);
  const float bias = -0.7f;
  // The exact increase checked below needs the audio runtime not to have looked up this probe
  // earlier in the process. A new test that runs the probe and is placed before this one would
  // make the count fall short.
  const std::size_t before = r.pipeline_cache_entries();

  // The switch is read when a pipeline is looked up, not when the probe is made, so each run has
  // to happen before the switch changes again.
  features::FAST_AUDIO_METAL_ENABLED.store(0);
  auto det_pipeline = ok(r.pipeline("tq1s_runtime_probe"));
  Probe det = make_probe(in);
  ok(run_probe(det, bias));
  features::FAST_AUDIO_METAL_ENABLED.store(1);
  auto fast_pipeline = ok(r.pipeline("tq1s_runtime_probe"));
  Probe fast = make_probe(in);
  ok(run_probe(fast, bias));

  // Each flavour's pipeline comes from that build of the audio set.
  EXPECT_EQ(det_pipeline->flavour(), pm::LibraryFlavour::kDeterministic);
  EXPECT_EQ(fast_pipeline->flavour(), pm::LibraryFlavour::kFast);
  EXPECT_EQ(ok(r.pipeline("tq1s_runtime_probe")), fast_pipeline);  // a hit is the cached state
  features::FAST_AUDIO_METAL_ENABLED.store(0);
  EXPECT_EQ(ok(r.pipeline("tq1s_runtime_probe")), det_pipeline);  // switching back reuses the first
  // One entry per build: the kernel name alone is not the key, and the repeated lookups add
  // nothing.
  EXPECT_EQ(r.pipeline_cache_entries(), before + 2);

  // One correctly rounded addition per value in both builds.
  const std::vector<float> det_out = ok(det.out.as_f32_vec(in.size()));
  const std::vector<float> fast_out = ok(fast.out.as_f32_vec(in.size()));
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Adding two floats in double and rounding once to float gives the same value as a single
    // float addition, because 53 bits of precision are at least 2 * 24 + 2. That is why both
    // builds can be compared for equality without a tolerance.
    const float expected = static_cast<float>(double(in[i]) + double(bias));
    ASSERT_EQ(det_out[i], expected) << i;
    ASSERT_EQ(fast_out[i], expected) << i;
  }
}

TEST(AudioRuntime, MissingKernelAndFailedPipelineCreationCacheNothing) {
  FlavourGuard guard;
  auto& r = audio_runtime();
  const std::size_t before = r.pipeline_cache_entries();
  // Each build is asked twice, so a first miss that left something behind in the cache would show
  // up as a different second answer. The message names the build that was searched.
  for (const auto& [flag, name] : {std::pair{0, "Deterministic"}, std::pair{1, "Fast"}}) {
    features::FAST_AUDIO_METAL_ENABLED.store(static_cast<std::uint8_t>(flag));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto missing = r.pipeline("audio_no_such_kernel");
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().what(), fmt::format("audio metal {} function audio_no_such_kernel not found", name));
    }
  }
  // A kernel of the shared sources that no other test looks up; the failure is not cached.
  features::FAST_AUDIO_METAL_ENABLED.store(0);
  // The injected failure is cleared before the ASSERT below: a failing ASSERT returns at once and
  // would leave pipeline creation broken for the tests that follow.
  pm::testing::set_pipeline_failure("no pipeline today");
  auto failed = r.pipeline("tq1s_argmax_rows");
  pm::testing::set_pipeline_failure("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "audio metal pipeline creation failed: no pipeline today");
  // Four missing lookups and one failed creation have happened by now, and none may have left an
  // entry. The successful retry then adds exactly one.
  EXPECT_EQ(r.pipeline_cache_entries(), before);
  EXPECT_TRUE(r.pipeline("tq1s_argmax_rows"));
  EXPECT_EQ(r.pipeline_cache_entries(), before + 1);
}

// The shared TurboQuant sources are part of the audio set: the block rotation, against an f64
// rotation, with identical bytes for any worker count in the deterministic build.
TEST(AudioRuntime, SharedRotationKernelInBothBuildsAndAcrossWorkerCounts) {
  FlavourGuard guard;
  auto& r = audio_runtime();
  constexpr std::uint32_t kRows = 37, kBlocks = 24;
  // 37 rows of 24 blocks of 32 floats make 28416 values, or 888 independent blocks.
  const std::vector<float> in = seeded(std::size_t{kRows} * kBlocks * 32, 11);
  const model::metal::Tq1sRotateHiddenParams params{kBlocks};
  const AudioMetalBuffer src = ok(r.new_buffer_with_data(bytes_of(in), "rot.in"));
  // Runs the rotation once with the given build and worker count. Each run gets a new output
  // buffer, so results of an earlier run cannot stand in for missing writes. The worker count is
  // put back before returning, while the build switch is left to the guard.
  const auto rotate = [&](bool fast, unsigned workers) {
    features::FAST_AUDIO_METAL_ENABLED.store(fast ? 1 : 0);
    const unsigned saved = pm::WorkerPool::instance().worker_count();
    pm::set_worker_count(workers);
    const AudioMetalBuffer dst = ok(ab::allocate_f32_buffer(in.size(), "rot.out"));
    auto cb = ok(r.new_command_buffer("rot.cb"));
    auto encoder = cb->compute_command_encoder();
    const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(src, 4 * in.size()),
                                             AudioDispatchBinding::record(params),
                                             AudioDispatchBinding::buffer(dst, 4 * in.size())};
    // One threadgroup of 32 threads per block, laid out as blocks by rows: {1, 24, 37} gives 888
    // groups, one for each block of the input.
    ok(ab::encode_audio_dispatch(r, *encoder, "tq1s_rotate_hidden", bindings, {1, kBlocks, kRows}, {32, 1, 1}));
    encoder->end_encoding();
    ok(ab::submit_audio_command_buffer(std::move(cb), false));
    // Restored only after the submission, so that the rotation runs with the requested number of
    // workers.
    pm::set_worker_count(saved);
    return ok(dst.as_f32_vec(in.size()));
  };
  const std::vector<float> det1 = rotate(false, 1);
  // The deterministic build must match bit for bit whether one, three or fifteen workers share the
  // groups. The fast build is held only to the tolerance below.
  EXPECT_EQ(rotate(false, 3), det1);
  EXPECT_EQ(rotate(false, 15), det1);
  const std::vector<float> fast = rotate(true, 3);
  for (std::size_t b = 0; b < in.size() / 32; ++b) {
    const std::vector<double> want = model::tq_reference::rotate_f64(in.data() + 32 * b, false);
    for (std::size_t j = 0; j < 32; ++j) {
      // The bound is absolute near zero and relative for large values: 2e-6 when the expected
      // value is 0, and 2e-5 when it is 9. A purely relative bound would reject harmless rounding
      // where terms cancel.
      ASSERT_NEAR(det1[32 * b + j], want[j], 2e-6 * (1 + std::abs(want[j]))) << b << ":" << j;
      ASSERT_NEAR(fast[32 * b + j], want[j], 2e-6 * (1 + std::abs(want[j]))) << b << ":" << j;
    }
  }
}

// ---------------------------------------------------------------- buffers

TEST(AudioBuffers, HostAccessIsCheckedAgainstTheRequestedLength) {
  auto& r = audio_runtime();
  const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f, 5.5f};
  const AudioMetalBuffer b = ok(r.new_buffer_with_data(bytes_of(values), "host.access"));  // 20 bytes
  EXPECT_EQ(b.len(), 20u);
  EXPECT_EQ(b.buffer()->label(), "host.access");
  EXPECT_EQ(b.buffer()->options(), pm::kResourceStorageModeShared | pm::kResourceHazardTrackingModeTracked);
  EXPECT_EQ(ok(b.as_f32_vec(5)), values);
  // The arguments are offset and length. A read of nothing at the very end is valid, while one
  // byte from the same offset is out of bounds, as the table below checks.
  EXPECT_TRUE(ok(b.read_bytes(20, 0)).empty());
  // Offset and length count elements of two bytes: element 8 starts at byte 16, and two elements
  // end at byte 20.
  EXPECT_EQ(ok(b.read_bf16_at(8, 2)).size(), 2u);  // bytes 16..20, exactly up to len

  const std::byte two[2] = {std::byte{1}, std::byte{2}};
  // The results are stored, so all calls have already run when the loop compares the messages.
  struct Case {
    vorel_core::Result<void> result;
    const char* message;
  };
  // The overflow cases would pass a plain bounds check if the arithmetic wrapped. 2^62 floats take
  // 2^64 bytes, which wraps to 0; offset 2^64 - 1 plus length 2 wraps to 1. For the bf16 range,
  // offset 2^62 + 1 and length 2^62 each fit once doubled, but their sum 2^64 + 2 does not, so the
  // end needs its own check.
  const Case cases[] = {
      {status(b.as_f32_vec(6)), "audio metal buffer f32 read exceeds buffer length"},
      {status(b.as_f32_vec(1ull << 62)), "audio metal buffer f32 size overflow"},
      {status(b.read_bytes(20, 1)), "audio metal buffer read out of bounds"},
      {status(b.read_bytes(~0ull, 2)), "audio metal buffer read overflow"},
      {b.write_bytes(19, two), "audio metal buffer write out of bounds"},
      {b.write_bytes(~0ull, two), "audio metal buffer write overflow"},
      {status(b.read_bf16_at(8, 3)), "audio metal read_bf16_at out of bounds"},
      {status(b.read_bf16_at(1ull << 63, 0)), "audio metal read_bf16_at offset overflow"},
      {status(b.read_bf16_at(0, 1ull << 63)), "audio metal read_bf16_at length overflow"},
      {status(b.read_bf16_at((1ull << 62) + 1, 1ull << 62)), "audio metal read_bf16_at range overflow"},
      {status(r.new_buffer(0, "zero")), "audio metal buffer length must be > 0"},
      {status(r.new_buffer_with_data({}, "empty")), "audio metal buffer length must be > 0"},
      {status(ab::allocate_bf16_buffer(0, "zero")), "audio metal buffer length must be > 0"},
      {status(ab::allocate_f32_buffer(1ull << 62, "big")), "audio metal f32 allocation overflow"},
      {status(ab::allocate_bf16_buffer(1ull << 63, "big")), "audio metal bf16 allocation overflow"},
      {status(r.new_buffer(~0ull - 4, "huge")), "failed to allocate audio metal buffer of 18446744073709551611 bytes"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().what(), c.message);
  }
  // Has to come before the next write, which replaces the upper half of the fifth float.
  EXPECT_EQ(ok(b.as_f32_vec(5)), values);  // failed writes changed nothing
  // Bytes 18 and 19 are the last two, so a write that ends exactly at the length is accepted; the
  // same two bytes at offset 19 were refused above.
  ok(b.write_bytes(18, two));
  EXPECT_EQ(ok(b.read_bytes(18, 2)), std::vector<std::byte>(two, two + 2));
  // Allocation takes an element count but len() reports bytes: three values take 6 bytes as bf16
  // and 12 as f32.
  EXPECT_EQ(ok(ab::allocate_bf16_buffer(3, "bf16")).len(), 6u);
  EXPECT_EQ(ok(ab::allocate_f32_buffer(3, "f32")).len(), 12u);
}

TEST(AudioBuffers, TextHandleSharesTheBufferAndAccountsNothing) {
  namespace tb = model::tq1s_metal::buffers;
  const AudioMetalBuffer audio = ok(ab::allocate_f32_buffer(6, "handoff"));
  // Taken after the audio buffer exists, so a later difference could only come from the text
  // handle.
  const auto total_before = tb::metal_buffer_accounting().total;
  {
    tb::MetalBufferHandle text = audio.to_tq1s_handle("audio.handoff");
    EXPECT_EQ(text.buffer(), audio.buffer());
    EXPECT_EQ(text.length(), audio.buffer()->length());
    EXPECT_EQ(text.accounting().site(), "audio.handoff");
    // The handle carries its own site name but zero bytes, which keeps memory owned on the audio
    // side out of the text side's total, both when the handle is made and when it is destroyed.
    EXPECT_EQ(text.accounting().bytes(), 0u);
    EXPECT_EQ(tb::metal_buffer_accounting().total, total_before);
    const float values[2] = {4.5f, -1.0f};
    // The offset counts floats, not bytes: the two values land in elements 4 and 5, the last two
    // of six.
    ok(text.write_f32_slice(4, values));  // one memory
    EXPECT_EQ(ok(audio.as_f32_vec(6))[5], -1.0f);
  }
  EXPECT_EQ(tb::metal_buffer_accounting().total, total_before);
  EXPECT_EQ(ok(audio.as_f32_vec(6))[4], 4.5f);  // the audio handle outlives the text one
}

// ---------------------------------------------------------------- dispatch

TEST(AudioDispatch, EveryBoundBufferIsCheckedBeforeAnythingIsEncoded) {
  auto& r = audio_runtime();
  const std::vector<float> in(100, 2.0f);
  Probe p = make_probe(in);
  const model::tq1s_metal::test::ProbeParams params{100, 1.0f};
  // One float short of the probe's 100: 396 bytes, where the binding declares 400.
  const AudioMetalBuffer short_out = ok(ab::allocate_f32_buffer(99, "short"));
  struct Case {
    std::vector<AudioDispatchBinding> bindings;
    const char* kernel;
    std::string message;
  };
  // A binding's end is its offset plus its declared length, compared with the real buffer length:
  // 4 + 400 = 404 exceeds 400. An offset of 1 with the largest length would wrap to 0 and look
  // valid, so it is reported as an overflow. The last case has valid bindings and fails on the
  // kernel lookup.
  const std::vector<Case> cases = {
      {{AudioDispatchBinding::buffer(p.in, 400), AudioDispatchBinding::buffer(short_out, 400),
        AudioDispatchBinding::record(params)},
       "tq1s_runtime_probe", "audio metal dispatch tq1s_runtime_probe: binding 1 out of bounds: end=400 len=396"},
      {{AudioDispatchBinding::buffer(p.in, 400, 4), AudioDispatchBinding::buffer(p.out, 400),
        AudioDispatchBinding::record(params)},
       "tq1s_runtime_probe", "audio metal dispatch tq1s_runtime_probe: binding 0 out of bounds: end=404 len=400"},
      {{AudioDispatchBinding::buffer(p.in, 400), AudioDispatchBinding::buffer(p.out, ~0ull, 1),
        AudioDispatchBinding::record(params)},
       "tq1s_runtime_probe", "audio metal dispatch tq1s_runtime_probe: binding 1 range overflow"},
      {{AudioDispatchBinding::buffer(p.in, 400), AudioDispatchBinding::buffer(p.out, 400),
        AudioDispatchBinding::record(params)},
       "audio_missing_kernel",
       fmt::format("audio metal {} function audio_missing_kernel not found", ab::display_name(ab::audio_flavour()))},
  };
  for (const Case& c : cases) {
    auto cb = ok(r.new_command_buffer("bounds.cb"));
    auto encoder = cb->compute_command_encoder();
    auto result = ab::encode_audio_dispatch(r, *encoder, c.kernel, c.bindings, {2, 1, 1}, {64, 1, 1});
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().what(), c.message);
    // Nothing was encoded: a dispatch here would run without a pipeline or write the output.
    encoder->end_encoding();
    ok(ab::submit_audio_command_buffer(std::move(cb), false));
    // With the overlap on, the submission would be held in the pending list; releasing it keeps
    // one case from affecting the next.
    ab::release_pending_async_audio_command_buffers();
  }
  // The output is still zero after all rejected dispatches. The normal run that follows gives 2 +
  // 1 = 3, which shows that the buffers themselves were usable.
  EXPECT_EQ(ok(p.out.as_f32_vec(100)), std::vector<float>(100, 0.0f));
  ok(run_probe(p, 1.0f));
  EXPECT_EQ(ok(p.out.as_f32_vec(100)), std::vector<float>(100, 3.0f));
}

// The audio side binds straight on its encoder; the text side's per-thread binding cache mirrors
// only the text encoder, so neither side can skip a binding because of the other.
TEST(AudioDispatch, BindingCacheNeverCarriesABindingBetweenTheSides) {
  namespace tt = model::tq1s_metal;
  auto& text = tt::test::the_runtime();
  // The inputs differ so that a skipped binding is visible in the result. With the text bias of
  // 10, x gives 11 and y gives 15; if the second text dispatch kept x bound, its output would be
  // 11 as well.
  const std::vector<float> x(64, 1.0f), y(64, 5.0f);
  Probe audio_probe = make_probe(y);
  const tt::buffers::MetalBufferHandle x_text = ok(tt::new_shared_f32_buffer_from_slice(x, "cache.x"));
  // This handle shares the buffer that the audio probe binds at index 0. If audio bindings reached
  // the text cache, the later text dispatch would find y already recorded there and skip it,
  // although the text encoder still had x.
  const tt::buffers::MetalBufferHandle y_text = audio_probe.in.to_tq1s_handle("cache.y");
  const tt::buffers::MetalBufferHandle out1 = ok(rt::new_shared_f32_buffer_labeled(256, "cache.out1"));
  const tt::buffers::MetalBufferHandle out2 = ok(rt::new_shared_f32_buffer_labeled(256, "cache.out2"));
  const tt::test::ProbeParams text_params{64, 10.0f};
  // Copies the cache out of the callback so that its state before and after the audio encode can
  // be compared.
  const auto snapshot = [] {
    rt::EncoderBindingCache copy;
    rt::with_encoder_binding_cache([&](rt::EncoderBindingCache& c) { copy = c; });
    return copy;
  };
  const auto same = [](const rt::EncoderBindingCache& a, const rt::EncoderBindingCache& b) {
    return a.pipeline == b.pipeline && a.buffers == b.buffers && a.threadgroup_memory == b.threadgroup_memory;
  };
  ok(text.with_command_recording("cache.text", "cache.text", [&](rt::Tq1sCommandBufferRecording& rec) -> vorel_core::Result<void> {
    const tt::buffers::MetalBufferHandle params = ZOV_TRY(rec.runtime().device().new_buffer_with_data(
        std::as_bytes(std::span<const tt::test::ProbeParams, 1>(&text_params, 1))));
    const rt::MetalBufferBinding first[] = {{x_text}, {out1}, {params}};
    ZOV_TRY(text.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", first, {1, 1, 1}, {64, 1, 1}));
    const rt::EncoderBindingCache before = snapshot();
    // An audio encode on the same thread while the text encoder is live, binding y at index 0.
    rt::testing::EncoderCallLog log;
    // The log is a local that the observer points to, so the observer is removed right after the
    // audio run. Left in place, it would also record the text dispatch that follows and later
    // point to a dead object.
    rt::testing::set_encoder_call_observer(&log);
    ok(run_probe(audio_probe, 0.5f));
    rt::testing::set_encoder_call_observer(nullptr);
    EXPECT_TRUE(same(before, snapshot()));
    // Unchanged contents alone could hide a binding that was sent and then put back, so the call
    // log must be empty as well.
    EXPECT_TRUE(log.set_buffers.empty());
    EXPECT_EQ(log.pipeline_sets, 0u);
    // The text side binds y at index 0: changed from x in the cache, so it is sent.
    const rt::MetalBufferBinding second[] = {{y_text}, {out2}, {params}};
    return text.encode_dispatch_with_offsets(rec.encoder(), "tq1s_runtime_probe", second, {1, 1, 1}, {64, 1, 1});
  }));
  EXPECT_EQ(ok(out1.read_f32_vec(0, 64)), std::vector<float>(64, 11.0f));
  EXPECT_EQ(ok(out2.read_f32_vec(0, 64)), std::vector<float>(64, 15.0f));
  EXPECT_EQ(ok(audio_probe.out.as_f32_vec(64)), std::vector<float>(64, 5.5f));
  // And an audio encode after the text recording binds everything afresh.
  ok(run_probe(audio_probe, 2.0f));
  EXPECT_EQ(ok(audio_probe.out.as_f32_vec(64)), std::vector<float>(64, 7.0f));
}

// ---------------------------------------------------------------- submission

TEST(AudioSubmission, OverlapOffCommitsOnTheMainQueueAndWaitsWithoutSignalling) {
  SwitchGuard overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 0);
  auto& r = audio_runtime();
  auto& text = model::tq1s_metal::test::the_runtime();
  // The counter and the pending list belong to the whole process, so the test checks that they
  // stay at their current values instead of assuming zero.
  const std::uint64_t signalled = text.audio_text_last_signalled().load();
  const std::size_t pending = ab::pending_async_audio_command_buffer_count();
  auto cb = ok(r.new_command_buffer("off.cb"));
  EXPECT_EQ(cb->label(), "off.cb");
  EXPECT_EQ(&cb->command_queue(), r.command_queue().get());
  // The submission takes the shared pointer, so a weak one is kept to look at the status
  // afterwards without extending the command buffer's life.
  std::weak_ptr<pm::CommandBuffer> weak = cb;
  ok(ab::submit_audio_command_buffer(std::move(cb), true));  // the signal flag is ignored
  const std::shared_ptr<pm::CommandBuffer> held = weak.lock();  // the executor may still hold it
  EXPECT_TRUE(!held || held->status() == pm::CommandBufferStatus::kCompleted);
  EXPECT_EQ(text.audio_text_last_signalled().load(), signalled);
  EXPECT_EQ(ab::pending_async_audio_command_buffer_count(), pending);
}

TEST(AudioSubmission, AWaitedCommandBufferThatFailedIsAnError) {
  SwitchGuard overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 0);
  auto& r = audio_runtime();
  Probe p = make_probe(std::vector<float>(64, 1.0f));
  // Four bytes instead of eight. The dispatch is still encoded without an error, so the fault
  // appears only when the kernel runs, and the waited submission has to report it.
  const std::uint32_t short_record = 64;  // the kernel reads an 8-byte record
  const AudioDispatchBinding bindings[] = {AudioDispatchBinding::buffer(p.in, 256),
                                           AudioDispatchBinding::buffer(p.out, 256),
                                           AudioDispatchBinding::record(short_record)};
  auto cb = ok(r.new_command_buffer("fault.cb"));
  auto encoder = cb->compute_command_encoder();
  ok(ab::encode_audio_dispatch(r, *encoder, "tq1s_runtime_probe", bindings, {1, 1, 1}, {64, 1, 1}));
  encoder->end_encoding();
  // The overlap is off, so this waits for completion; that is how an execution failure can come
  // back as the return value.
  auto submitted = ab::submit_audio_command_buffer(std::move(cb), false);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().what().rfind("Metal command buffer fault.cb failed: kernel tq1s_runtime_probe", 0), 0u)
      << submitted.error().what();
}

TEST(AudioSubmission, CommandBufferLabelsAreCaptureScoped) {
  // The capture settings, phase and pulse are process-wide and would add suffixes to labels that
  // other tests compare, hence the child.
  IN_CHILD_PROCESS([] {
    auto& r = audio_runtime();  // the capture plan is fixed at creation: off
    rt::MetalCaptureRuntimeConfig c;
    c.metal_capture_enabled = true;
    rt::store_metal_capture_runtime_config(c);
    rt::set_capture_phase("audio_encode");
    CHILD_CHECK_EQ(ok(r.new_command_buffer("zov.audio_metal.cb"))->label(),
                   std::string("zov.audio_metal.cb [phase=audio_encode]"));
    // The label is built when the command buffer is created, so the pulse shows up in the next
    // one. It is written before the phase and was left out while no pulse was set.
    features::CURRENT_CAPTURE_PULSE.store(4);
    CHILD_CHECK_EQ(ok(r.new_command_buffer("zov.audio_metal.cb"))->label(),
                   std::string("zov.audio_metal.cb [pulse=4 phase=audio_encode]"));
  });
}

// Overlap on: audio work on the overlap queue, signalled 1, 2, 3 above the counter, held pending;
// the fused-prefill text recording on the main queue waits on the GPU for the last value, so it
// reads the audio results even though the first audio command buffer is held back by a gate.
TEST(AudioSubmission, OverlapOnOrdersTheFusedPrefillAfterSignalledAudioWork) {
  IN_CHILD_PROCESS([] {
    namespace tt = model::tq1s_metal;
    auto& r = audio_runtime();
    auto& text = tt::test::the_runtime();
    // Set without a guard: the child process ends after this test, so nothing needs restoring.
    features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(1);
    const std::uint64_t base = text.audio_text_last_signalled().load();

    const std::vector<float> in = seeded(256, 3);
    Probe probes[3] = {make_probe(in), make_probe(in), make_probe(in)};
    // The first command buffer cannot start until this event reaches 1. That keeps the audio work
    // unfinished while the text recording is made, so a missing wait would show up as wrong data.
    auto gate = r.device().new_shared_event();
    std::vector<std::weak_ptr<pm::CommandBuffer>> submitted;
    for (int i = 0; i < 3; ++i) {
      auto cb = ok(r.new_command_buffer("overlap.cb"));
      CHILD_CHECK(&cb->command_queue() == r.audio_overlap_queue().get());
      if (i == 0) cb->encode_wait_for_event(gate, 1);
      auto encoder = cb->compute_command_encoder();
      ok(encode_probe(*encoder, probes[i], float(i + 1)));
      encoder->end_encoding();
      submitted.push_back(cb);
      ok(ab::submit_audio_command_buffer(std::move(cb), true));
      // The counter moves when the work is submitted, not when it finishes: the gate is still
      // closed here, yet the value already rises by one per submission.
      CHILD_CHECK_EQ(text.audio_text_last_signalled().load(), base + i + 1);
    }
    CHILD_CHECK_EQ(ab::pending_async_audio_command_buffer_count(), std::size_t{3});
    // The local pointers were moved away, so the lock succeeds because the pending list keeps the
    // command buffer alive.
    CHILD_CHECK(submitted[0].lock()->status() != pm::CommandBufferStatus::kCompleted);

    // The gate is opened from another thread because the recording below does not return until its
    // GPU work is done, and that work waits for the gated audio. Opening it afterwards on this
    // thread would deadlock. The delay leaves time for the recording to be submitted while the
    // gate is closed.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate->set_signaled_value(1);
    });
    rt::set_capture_phase("fused_prefill");
    const tt::buffers::MetalBufferHandle copy = ok(rt::new_shared_f32_buffer_labeled(3 * 4 * 256, "overlap.copy"));
    ok(text.with_command_recording("overlap.text", "overlap.text", [&](rt::Tq1sCommandBufferRecording& rec) -> vorel_core::Result<void> {
      // The destination offset is in bytes: the three outputs of 256 floats go to 0, 1024 and
      // 2048, so output i starts at float 256 * i when read back.
      for (std::uint64_t i = 0; i < 3; ++i)
        ZOV_TRY(tt::encode_buffer_copy_f32(rec, copy, 4 * 256 * i, probes[i].out.to_tq1s_handle("overlap.out"), 0, 256));
      return {};
    }));
    opener.join();
    CHILD_CHECK_EQ(text.audio_text_event()->signaled_value(), base + 3);
    const std::vector<float> got = ok(copy.read_f32_vec(0, 3 * 256));
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 256; ++j) CHILD_CHECK_EQ(got[256 * i + j], in[j] + float(i + 1));

    // A submission without the signal is still committed unwaited and held; the counter stays.
    auto quiet = ok(r.new_command_buffer("overlap.quiet"));
    ok(ab::submit_audio_command_buffer(std::move(quiet), false));
    CHILD_CHECK_EQ(text.audio_text_last_signalled().load(), base + 3);
    // Only a lower bound: the three earlier command buffers have finished and may or may not have
    // been dropped from the list already.
    CHILD_CHECK(ab::pending_async_audio_command_buffer_count() >= 1);
    ab::release_pending_async_audio_command_buffers();
    CHILD_CHECK_EQ(ab::pending_async_audio_command_buffer_count(), std::size_t{0});
  });
}

TEST(AudioSubmission, PendingListStaysBoundedOverAThousandSubmissions) {
  SwitchGuard overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
  auto& r = audio_runtime();
  // Starts from an empty list, so that the maximum measured below belongs to this loop alone.
  ab::release_pending_async_audio_command_buffers();
  const AudioMetalBuffer a = ok(r.new_buffer(64, "bound.a")), b = ok(r.new_buffer(64, "bound.b"));
  std::vector<std::weak_ptr<pm::CommandBuffer>> submitted;
  std::size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    auto cb = ok(r.new_command_buffer("bound.cb"));
    auto blit = cb->blit_command_encoder();
    blit->copy_from_buffer(a.buffer(), 0, b.buffer(), 0, 64);
    blit->end_encoding();
    submitted.push_back(cb);
    // Alternates signalled and unsignalled submissions, since both kinds are held and both must be
    // released once complete.
    ok(ab::submit_audio_command_buffer(std::move(cb), i % 2 == 0));
    most = std::max(most, ab::pending_async_audio_command_buffer_count());
    // Every tenth submission waits for the queue to catch up (it completes in order).
    if (i % 10 == 9) submitted.back().lock()->wait_until_completed();
  }
  // The wait after each tenth submission leaves at most ten unfinished command buffers at a time,
  // and the limit allows one more. A list that dropped nothing would reach 1000.
  EXPECT_LE(most, 11u);
  std::size_t alive = 0;
  // The last twenty are left out because completed command buffers may stay in the list until a
  // later submission. The other 980 must be gone. Adding 20 to the index avoids an unsigned
  // subtraction that would wrap for a short list.
  for (std::size_t i = 0; i + 20 < submitted.size(); ++i) alive += submitted[i].expired() ? 0 : 1;
  EXPECT_EQ(alive, 0u);  // completed command buffers were released, not kept
  ab::release_pending_async_audio_command_buffers();
  EXPECT_EQ(ab::pending_async_audio_command_buffer_count(), 0u);
}

// ---------------------------------------------------------------- blits

TEST(AudioBlits, CopyAndMoveRegionsInOrder) {
  SwitchGuard overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 0);
  auto& r = audio_runtime();
  std::vector<std::byte> pattern(64);
  // Each byte holds its own offset, so a wrong source position is visible in the copied value.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::byte>(i);
  const AudioMetalBuffer src = ok(r.new_buffer_with_data(pattern, "blit.src"));
  const AudioMetalBuffer dst = ok(r.new_buffer(64, "blit.dst"));
  const AudioMetalBuffer scratch = ok(r.new_buffer(32, "blit.scratch"));
  // An empty list of regions is a success, not an error, for both functions.
  ok(ab::blit_copy_regions("blit.empty", {}));
  ok(ab::blit_move_regions_via_scratch("blit.empty", {}, scratch));

  // A region reads as source, destination, source offset, destination offset, byte count. The
  // first copies bytes 0 to 15 to 32, the second bytes 48 to 63 to 0.
  const ab::AudioBlitRegion copies[] = {{src, dst, 0, 32, 16}, {src, dst, 48, 0, 16}};
  ok(ab::blit_copy_regions("blit.copy", copies));
  const std::vector<std::byte> got = ok(dst.read_bytes(0, 64));
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(got[32 + i], pattern[i]);
    EXPECT_EQ(got[i], pattern[48 + i]);
  }

  // Overlapping move inside one buffer, then a region that reads what the first one wrote; the
  // zero-byte and same-place regions are skipped.
  const AudioMetalBuffer buf = ok(r.new_buffer_with_data(pattern, "blit.move"));
  // The first region moves bytes 0 to 31 up by 8, over part of its own source, and needs the whole
  // 32-byte scratch. The last one then reads offset 8, where the first has put 0, 1, 2, 3, so
  // offset 48 receives those and not the original 8 to 11. Running the regions out of order, or
  // reading all sources up front, would change the result.
  const ab::AudioBlitRegion moves[] = {
      {buf, buf, 0, 8, 32}, {buf, buf, 8, 8, 32}, {buf, buf, 60, 0, 0}, {buf, buf, 8, 48, 4}};
  ok(ab::blit_move_regions_via_scratch("blit.move", moves, scratch));
  std::vector<std::byte> want = pattern;
  // The source is the untouched pattern, not `want`; the second copy then reads from `want`,
  // because it must see the moved bytes.
  std::memmove(want.data() + 8, pattern.data(), 32);
  std::memcpy(want.data() + 48, want.data() + 8, 4);
  EXPECT_EQ(ok(buf.read_bytes(0, 64)), want);
}

TEST(AudioBlits, EveryRegionIsValidatedBeforeAnyCopy) {
  auto& r = audio_runtime();
  const AudioMetalBuffer a = ok(r.new_buffer(32, "val.a")), b = ok(r.new_buffer(16, "val.b"));
  const AudioMetalBuffer scratch = ok(r.new_buffer(8, "val.scratch"));
  // The source is filled with 7 and b is expected to stay zero, so even a partial copy would be
  // seen at the end.
  ok(a.write_bytes(0, std::vector<std::byte>(32, std::byte{7})));
  struct Case {
    ab::AudioBlitRegion region;
    const char* copy;
    const char* move;
  };
  // The end is offset plus size, so 30 + 4 = 34 passes the 32 bytes of a. In the last case source
  // and destination are both out of range, and the message names the source, which is therefore
  // checked first.
  const Case cases[] = {
      {{a, b, ~0ull, 0, 2}, "audio metal blit source range overflow", "audio metal blit-move source range overflow"},
      {{a, b, 0, ~0ull, 2}, "audio metal blit destination range overflow",
       "audio metal blit-move destination range overflow"},
      {{a, b, 30, 0, 4}, "audio metal blit source out of bounds: end=34 len=32",
       "audio metal blit-move source out of bounds: end=34 len=32"},
      {{a, b, 0, 14, 4}, "audio metal blit destination out of bounds: end=18 len=16",
       "audio metal blit-move destination out of bounds: end=18 len=16"},
      // Skipped regions are still validated.
      {{a, b, 40, 0, 0}, "audio metal blit source out of bounds: end=40 len=32",
       "audio metal blit-move source out of bounds: end=40 len=32"},
      {{b, b, 20, 20, 1}, "audio metal blit source out of bounds: end=21 len=16",
       "audio metal blit-move source out of bounds: end=21 len=16"},
  };
  for (const Case& c : cases) {
    // A valid first region is not copied when a later one fails.
    const ab::AudioBlitRegion regions[] = {{a, b, 0, 0, 8}, c.region};
    auto copied = ab::blit_copy_regions("val", regions);
    auto moved = ab::blit_move_regions_via_scratch("val", regions, scratch);
    ASSERT_FALSE(copied);
    ASSERT_FALSE(moved);
    EXPECT_EQ(copied.error().what(), c.copy);
    EXPECT_EQ(moved.error().what(), c.move);
  }
  // The region fits both buffers but is one byte larger than the 8-byte scratch, so only the move
  // through scratch refuses it.
  const ab::AudioBlitRegion large[] = {{a, b, 0, 0, 9}};
  auto too_small = ab::blit_move_regions_via_scratch("val", large, scratch);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().what(), "audio metal blit-move scratch too small: need=9 len=8");
  // Checked once after all the calls: neither the valid first regions nor the oversized move may
  // have written anything.
  EXPECT_EQ(ok(b.read_bytes(0, 16)), std::vector<std::byte>(16, std::byte{0}));
}

// ---------------------------------------------------------------- trace lines

TEST(AudioTraceLines, TakenInPushOrderAndEmptied) {
  // Drains lines left by earlier tests, since the list is shared by the process.
  ab::take_audio_encoder_trace_lines();
  EXPECT_TRUE(ab::take_audio_encoder_trace_lines().empty());
  // Pushing from another thread shows that the list is not kept per thread. The join fixes the
  // order, so "first" is in the list before "second" is pushed.
  std::thread other([] { ab::push_audio_encoder_trace_line("first"); });
  other.join();
  ab::push_audio_encoder_trace_line("second");
  EXPECT_EQ(ab::take_audio_encoder_trace_lines(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(ab::take_audio_encoder_trace_lines().empty());
}

// Nothing may drain the list (timing on, no session): it keeps the newest lines.
TEST(AudioTraceLines, AnUndrainedListKeepsItsNewestLines) {
  ab::take_audio_encoder_trace_lines();
  // The drop counter is not reset by taking the lines, so the test checks its increase and not its
  // value.
  const std::uint64_t dropped = ab::audio_encoder_trace_lines_dropped();
  const std::size_t cap = ab::kAudioEncoderTraceLineCap;
  for (std::size_t i = 0; i < cap + 5; ++i) ab::push_audio_encoder_trace_line(std::to_string(i));
  const std::vector<std::string> lines = ab::take_audio_encoder_trace_lines();
  ASSERT_EQ(lines.size(), cap);
  EXPECT_EQ(lines.front(), "5");
  EXPECT_EQ(lines.back(), std::to_string(cap + 4));
  EXPECT_EQ(ab::audio_encoder_trace_lines_dropped(), dropped + 5);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
