// Seeded TQ6 weights and buffers built in memory for the decoder benchmarks (no bundle): random
// code bytes with fp16 scales of about 0.008 .. 0.09, the split form with its scale halves, as the
// loader gives TQ6 weights; a decoder layer of the small model's shape; the worker count of a case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/turboquant_weights.h"
#include "vorel-metal/src/text/decoder.h"

namespace zov_bench {

namespace tq = vorel_metal::model::tq1s_metal;

template <class T>
T ok(vorel_core::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what().c_str());
    std::abort();
  }
  return std::move(*r);
}
inline void ok(vorel_core::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what().c_str());
    std::abort();
  }
}

inline tq::runtime::Tq1sDirectMetalRuntime& rt() { return *ok(tq::runtime::runtime()); }

// Random code bytes, or fp16 values of about 0.008 .. 0.09, from byte `offset` of `b` on.
inline void fill_random(const tq::buffers::MetalBufferHandle& b, std::uint64_t offset, std::uint64_t bytes,
                        std::mt19937_64& rng, bool fp16) {
  auto* p = reinterpret_cast<std::uint8_t*>(b.contents()) + offset;
  for (std::uint64_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint16_t v = fp16 ? static_cast<std::uint16_t>(0x2000 + rng() % 0x0c00) : static_cast<std::uint16_t>(rng());
    std::memcpy(p + i, &v, 2);
  }
}
inline tq::buffers::MetalBufferHandle random_buffer(std::uint64_t bytes, std::mt19937_64& rng, bool fp16) {
  tq::buffers::MetalBufferHandle b = ok(rt().device().new_buffer_with_accounting_site(bytes, "bench", "bench"));
  fill_random(b, 0, bytes, rng, fp16);
  return b;
}

// A TQ6 weight of rows x cols.
inline vorel_metal::model::TurboQuantWeightTensor tq6_weight(std::uint64_t rows, std::uint64_t cols,
                                                             std::mt19937_64& rng) {
  const std::uint64_t blocks = rows * (cols / 32);
  tq::buffers::Tq1sMetalTensorBuffers b(random_buffer(blocks * 4, rng, true), random_buffer(blocks * 24, rng, false));
  b.scale_halves = b.scales;
  return {"bench.w", {rows, cols}, "BF16", std::move(b), std::nullopt,
          vorel_core::text::turboquant::TurboQuantWeightFormat::Tq6_1s};
}

// base + 0.001 (i mod 97).
inline std::vector<float> ramp(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.001f * static_cast<float>(i % 97);
  return v;
}
inline tq::buffers::MetalBufferHandle buffer_of(const std::vector<float>& v) {
  tq::buffers::MetalBufferHandle b =
      ok(rt().device().new_buffer_with_accounting_site(std::max<std::size_t>(v.size() * 4, 4), "bench", "bench"));
  std::memcpy(b.contents(), v.data(), v.size() * 4);
  return b;
}

// The seven projections of a layer of the small model's text decoder (hidden 1024, 16 query and 8
// KV heads of 128, ffn 3072), drawn from `rng` in the order q, k, v, o, gate, up, down, and its norms.
inline void seed_small_text_layer(vorel_metal::text::TextDecoderLayer& l, std::mt19937_64& rng,
                                  const tq::buffers::MetalBufferHandle& norm,
                                  const tq::buffers::MetalBufferHandle& head_norm) {
  auto w = [&](std::uint64_t rows, std::uint64_t cols) {
    return std::make_shared<const vorel_metal::model::TurboQuantWeightTensor>(tq6_weight(rows, cols, rng));
  };
  l.input_layernorm = norm, l.post_attention_layernorm = norm, l.q_norm = head_norm, l.k_norm = head_norm;
  l.q_proj = w(2048, 1024), l.k_proj = w(1024, 1024), l.v_proj = w(1024, 1024), l.o_proj = w(1024, 2048);
  l.gate_proj = w(3072, 1024), l.up_proj = w(3072, 1024), l.down_proj = w(1024, 3072);
}

// The device pool's worker count for a scope.
struct WorkerCount {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerCount(unsigned n) { platform::metal::set_worker_count(n); }
  ~WorkerCount() { platform::metal::set_worker_count(saved); }
};

}  // namespace zov_bench
