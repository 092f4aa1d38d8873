// TurboQuant block formats and the CPU block encoder. A block is 32 values rotated by a fixed
// randomized Hadamard transform, two fp16 scales (values 0-15 and 16-31) and packed codes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant_tables.h"

namespace vorel_core::text::turboquant {

// One byte; the codes of the variants are fixed.
class TurboQuantWeightFormat {
 public:
  enum Value : uint8_t { Tq3_1s = 0, Tq4_1s = 1, Tq6_1s = 2, Tq8_1s = 3 };

  constexpr TurboQuantWeightFormat(Value value) : value_(value) {}

  // Exactly "tq3_1s", "tq4_1s", "tq6_1s" or "tq8_1s".
  static Result<TurboQuantWeightFormat> parse(std::string_view text);

  constexpr Value value() const { return value_; }
  constexpr uint8_t code() const { return value_; }
  constexpr uint32_t bits_per_value() const { return BITS[value_]; }
  // Code bytes of one block (`qbytes` of the kernel parameter records).
  constexpr size_t code_bytes() const { return CODE_BYTES[value_]; }
  // Two fp16 scales and the code bytes.
  constexpr size_t block_bytes() const { return BLOCK_BYTES[value_]; }
  // Variant name: "Tq3_1s", "Tq4_1s", "Tq6_1s", "Tq8_1s".
  std::string_view debug() const;

  friend constexpr bool operator==(TurboQuantWeightFormat, TurboQuantWeightFormat) = default;

 private:
  static constexpr uint32_t BITS[4] = {3, 4, 6, 8};
  static constexpr size_t CODE_BYTES[4] = {12, 16, 24, 32};
  static constexpr size_t BLOCK_BYTES[4] = {16, 20, 28, 36};
  Value value_;
};

static_assert(sizeof(TurboQuantWeightFormat) == 1);

// Forward rotation of one block of 32 values, in place.
void tq_rht_forward(float* v);
// Inverse rotation of one block of 32 values, in place.
void tq_rht_inverse(float* v);

// Encodes f32 rows into packed blocks of one format.
class TurboQuantWeightBlockCodec {
 public:
  explicit TurboQuantWeightBlockCodec(TurboQuantWeightFormat format) : format_(format) {}

  TurboQuantWeightFormat format() const { return format_; }

  // W/32 blocks laid end to end; fails unless the width is a multiple of 32.
  Result<std::vector<uint8_t>> quantize_row(std::span<const float> row) const;

 private:
  TurboQuantWeightFormat format_;
};

namespace detail {
// Code of a normalised value: the number of decision boundaries at or below u.
uint8_t tq3_bin(float u);
uint8_t tq4_bin(float u);
// Partition-point search on tq6_boundaries.
uint8_t tq6_bin(float u);
// Encodes one block already in the rotated domain into format.block_bytes() bytes at out.
void encode_rotated_block(TurboQuantWeightFormat format, const float* v, uint8_t* out);
}  // namespace detail

}  // namespace vorel_core::text::turboquant

template <>
struct fmt::formatter<vorel_core::text::turboquant::TurboQuantWeightFormat> : fmt::formatter<std::string_view> {
  auto format(vorel_core::text::turboquant::TurboQuantWeightFormat f, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(f.debug(), ctx);
  }
};
