// Shared helpers of the audio kernel and projection tests: the process-wide audio runtime, bf16 and
// f32 buffers from host values, one command buffer run through a recording step, the flavour switch.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/tests/gpu_support.h"
#include "vorel-metal/tests/kernel_device.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::test {

namespace ab = audio_metal::buffers;
using ab::AudioMetalBuffer;
using model::tq1s_metal::test::ok;

inline ab::AudioMetalRuntime& audio_runtime() {
  auto r = ab::runtime();
  if (!r) vorel_core::panic("audio runtime: " + r.error().what());
  return **r;
}

// Values rounded to bf16 (what the kernels read), from a seeded normal distribution.
inline std::vector<float> bf16_values(std::size_t n, std::uint32_t seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<float> v(n);
  for (float& e : v) e = zov_numeric::round_to_bf16(normal(rng));
  return v;
}

inline AudioMetalBuffer bf16_buffer(const std::vector<float>& values, std::uint64_t min_elems = 0) {
  std::vector<std::uint16_t> bits(std::max<std::size_t>(values.size(), min_elems), 0);
  for (std::size_t i = 0; i < values.size(); ++i) bits[i] = zov_numeric::f32_to_bf16_bits(values[i]);
  if (bits.empty()) bits.push_back(0);
  return ok(audio_runtime().new_buffer_with_data(std::as_bytes(std::span(bits)), "test.bf16"));
}

template <class T>
AudioMetalBuffer raw_buffer(const std::vector<T>& values) {
  if (values.empty()) return ok(audio_runtime().new_buffer(1, "test.raw"));
  return ok(audio_runtime().new_buffer_with_data(std::as_bytes(std::span(values)), "test.raw"));
}

inline std::vector<float> read_bf16(const AudioMetalBuffer& b, std::size_t n) {
  const std::vector<std::uint16_t> bits = ok(b.read_bf16_at(0, n));
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = zov_numeric::bf16_bits_to_f32(bits[i]);
  return v;
}

inline std::vector<std::byte> bytes_of(const AudioMetalBuffer& b) { return ok(b.read_bytes(0, b.len())); }

using Step = std::function<vorel_core::Result<void>(ab::AudioMetalRuntime&, platform::metal::ComputeCommandEncoder&)>;

// One command buffer with one compute encoder running `step`, submitted and waited for; the step's
// error, if any, with nothing committed.
inline vorel_core::Result<void> run_step(const Step& step) {
  auto& r = audio_runtime();
  auto cb = ZOV_TRY(r.new_command_buffer("test.audio_kernels"));
  auto encoder = cb->compute_command_encoder();
  ZOV_TRY(step(r, *encoder));
  encoder->end_encoding();
  return ab::submit_audio_command_buffer(std::move(cb), false);
}

// `step` fails with `message` before it encodes anything: the command buffer, submitted, runs nothing.
inline void expect_refused(const char* name, const Step& step, const std::string& message) {
  auto& r = audio_runtime();
  auto cb = ok(r.new_command_buffer("test.refused"));
  auto encoder = cb->compute_command_encoder();
  const auto result = step(r, *encoder);
  ASSERT_FALSE(result.has_value()) << name;
  EXPECT_EQ(result.error().what(), message) << name;
  encoder->end_encoding();
  ok(ab::submit_audio_command_buffer(std::move(cb), false));
}

// The bytes of `buffers` after `run_step(step)`, one after another.
inline std::vector<std::byte> bytes_after(const Step& step, std::initializer_list<const AudioMetalBuffer*> buffers) {
  ok(run_step(step));
  std::vector<std::byte> all;
  for (const AudioMetalBuffer* b : buffers) {
    const std::vector<std::byte> bytes = bytes_of(*b);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// `run()` gives the same bytes with 1, 3 and 15 device workers.
inline void expect_same_bytes_for_worker_counts(const std::function<std::vector<std::byte>()>& run) {
  std::vector<std::byte> first;
  for (unsigned workers : {1u, 3u, 15u}) {
    model::kernel_test::WorkerCount wc(workers);
    const std::vector<std::byte> bytes = run();
    if (first.empty())
      first = bytes;
    else
      EXPECT_EQ(bytes, first) << workers << " workers";
  }
}

struct Flavour {
  bool fast;
  const char* name() const { return fast ? "fast" : "det"; }
};
inline constexpr Flavour kFlavours[] = {{false}, {true}};

// Serves pipelines from the given build for the guard's life.
struct FlavourScope {
  model::tq1s_metal::test::SwitchGuard<decltype(model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED)> guard;
  explicit FlavourScope(Flavour f)
      : guard(model::tq1s_metal::features::FAST_AUDIO_METAL_ENABLED, f.fast ? 1 : 0) {}
};

// |got - want| within `abs` + `rel` * |want|, for every element.
inline void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double abs, double rel,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int reported = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::fabs(got[i] - want[i]) > abs + rel * std::fabs(want[i]) && reported++ < 5)
      ADD_FAILURE() << what << " [" << i << "]: got " << got[i] << ", want " << want[i];
  }
}

}  // namespace vorel_metal::audio_metal::test
