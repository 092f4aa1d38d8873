// Shared helpers of the weight-loading tests: safetensors fixtures, index entries, quantised
// blocks from the codec and a plain host decoder of GPU weight buffers.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/turboquant_weights.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::test {

using tq1s_metal::test::ok;
using vorel_core::model::config::TurboQuantWeightBlockIndex;
using vorel_core::raw_safetensors::RawSafetensors;
using vorel_core::text::turboquant::TurboQuantWeightBlockCodec;
using zov_bundle_writer::Dtype;
using zov_bundle_writer::TempDir;
using zov_bundle_writer::TensorSpec;

// "model.safetensors" in `dir` holding `tensors`, opened as raw safetensors.
inline RawSafetensors raw_of(const TempDir& dir, const std::vector<TensorSpec>& tensors,
                             std::uint64_t alignment = zov_bundle_writer::DEFAULT_ALIGNMENT) {
  // Writing and opening are both unwrapped with ok, so a fixture that cannot be built fails here
  // and not later in the caller's assertions.
  zov_bundle_writer::SafetensorsOptions options;
  options.alignment = alignment;
  ok(zov_bundle_writer::write_safetensors(dir.path() / "model.safetensors", tensors, options));
  // The second argument is true exactly when the caller chose a non-default alignment, so ordinary
  // fixtures are opened with it false.
  return ok(RawSafetensors::load_dir_with_unaligned(dir.path(), alignment != zov_bundle_writer::DEFAULT_ALIGNMENT));
}

// Builds an index entry with the dtype and the block size of 32 fixed. Leaving out `scales` and
// `qs` gives an entry that names only `blocks`.
inline TurboQuantWeightBlockIndex entry_of(std::vector<std::uint64_t> shape, std::string format, std::uint64_t block_bytes,
                                           std::string blocks, std::optional<std::string> scales = std::nullopt,
                                           std::optional<std::string> qs = std::nullopt) {
  TurboQuantWeightBlockIndex e;
  e.shape = std::move(shape);
  e.dtype = "BF16";
  e.weight_format = std::move(format);
  e.block_size = 32;
  e.block_bytes = block_bytes;
  e.blocks = std::move(blocks);
  e.scales = std::move(scales);
  e.qs = std::move(qs);
  return e;
}

// Deterministic values in [-0.5, 0.5).
inline std::vector<float> test_values(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence on each platform.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so the quotient cannot round up to 1.
    // For example 8388608 gives 0.0, and the largest value, 16777215, stays just below 0.5.
    f = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

// Encodes row by row and joins the blocks in row order. `cols` must not be zero, and a trailing
// partial row is left out: 70 values with 32 columns give two rows, and the last 6 values are not
// encoded.
inline std::vector<std::uint8_t> quantize(TurboQuantWeightFormat format, const std::vector<float>& values,
                                          std::uint64_t cols) {
  const TurboQuantWeightBlockCodec codec(format);
  std::vector<std::uint8_t> out;
  for (std::size_t r = 0; r < values.size() / cols; ++r) {
    auto row = ok(codec.quantize_row(std::span<const float>(values.data() + r * cols, cols)));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Copies the buffer's whole length into a vector, so the result does not depend on the buffer
// staying alive.
inline std::vector<std::uint8_t> bytes_of(const MetalBufferHandle& b) {
  const auto bytes = b.with_bytes(0, b.length());
  std::vector<std::uint8_t> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Whole blocks from a weight's GPU buffers: the packed buffer, or fp16 scale pairs and codes.
inline std::vector<std::uint8_t> gpu_blocks(const TurboQuantWeightTensor& w) {
  if (w.buffers.packed) return bytes_of(*w.buffers.packed);
  const auto scales = bytes_of(w.buffers.scales), qs = bytes_of(w.buffers.qs);
  // A scale pair is two fp16 values, 4 bytes, so the scales buffer alone sets the block count.
  // `qs` must hold at least `blocks * qb` bytes.
  const std::size_t qb = w.format.code_bytes(), blocks = scales.size() / 4;
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Each block is its scale pair followed by its codes. With 8 bytes of scales and 16 code bytes
    // per block, the output is 4 + 16 + 4 + 16 = 40 bytes.
    out.insert(out.end(), scales.begin() + 4 * b, scales.begin() + 4 * b + 4);
    out.insert(out.end(), qs.begin() + b * qb, qs.begin() + (b + 1) * qb);
  }
  return out;
}

}  // namespace vorel_metal::model::test
