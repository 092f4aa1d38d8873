// Shared by the text-decoder stage benchmarks (bench_qkv, bench_layer): results that must succeed,
// the runtime, seeded random weight bytes and small f32 buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace zov_bench::tq1s {

namespace tq = vorel_metal::model::tq1s_metal;
using tq::buffers::MetalBufferHandle;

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

// Random code bytes, or fp16 values of about 0.008 .. 0.09, into `bytes` bytes from byte `offset` of `b`.
inline void fill_random(const MetalBufferHandle& b, std::uint64_t offset, std::uint64_t bytes, std::mt19937_64& rng,
                        bool fp16) {
  auto* p = reinterpret_cast<std::uint8_t*>(b.contents()) + offset;
  for (std::uint64_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint16_t v = fp16 ? static_cast<std::uint16_t>(0x2000 + rng() % 0x0c00) : static_cast<std::uint16_t>(rng());
    std::memcpy(p + i, &v, 2);
  }
}
inline MetalBufferHandle random_buffer(std::uint64_t bytes, std::mt19937_64& rng, bool fp16) {
  MetalBufferHandle b = ok(rt().device().new_buffer_with_accounting_site(bytes, "bench", "bench"));
  fill_random(b, 0, bytes, rng, fp16);
  return b;
}

// base + 0.001 * (i mod 97).
inline std::vector<float> values(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.001f * static_cast<float>(i % 97);
  return v;
}
inline MetalBufferHandle buffer_of(const std::vector<float>& v) {
  MetalBufferHandle b = ok(rt().device().new_buffer_with_accounting_site(v.size() * 4, "bench", "bench"));
  std::memcpy(b.contents(), v.data(), v.size() * 4);
  return b;
}

}  // namespace zov_bench::tq1s
