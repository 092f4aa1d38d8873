// Device buffers of random content for the projection benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "platform/metal/src/device.h"

namespace zov_bench {

// `bytes` random bytes, or fp16 values of about 0.008 .. 0.09 (weight and activation scales).
inline std::shared_ptr<platform::metal::Buffer> random_buffer(platform::metal::Device& device, size_t bytes,
                                                              std::mt19937_64& rng, bool fp16_scales) {
  auto b = device.new_buffer(bytes);
  auto* p = static_cast<uint8_t*>(b->contents());
  if (fp16_scales) {
    auto* h = reinterpret_cast<uint16_t*>(p);
    for (size_t i = 0; i < bytes / 2; ++i) h[i] = static_cast<uint16_t>(0x2000 + rng() % 0x0c00);
  } else {
    for (size_t i = 0; i < bytes; i += 8) {
      const uint64_t v = rng();
      std::memcpy(p + i, &v, std::min<size_t>(8, bytes - i));
    }
  }
  return b;
}

}  // namespace zov_bench
