// Attention visibility of one stack pass, as the decoder layers receive it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;

// Cache slots physical_start .. physical_start + length - 1 hold logical positions
// logical_start .. logical_start + length - 1 (12 bytes in GPU buffers).
struct Tq1sKvRange {
  std::uint32_t physical_start = 0;
  std::uint32_t length = 0;
  std::uint32_t logical_start = 0;
  bool operator==(const Tq1sKvRange&) const = default;
};
static_assert(sizeof(Tq1sKvRange) == 12);

inline constexpr std::size_t MAX_KV_RANGES = 8;

// A staged visible-range mask: the host ranges, the dense-mask destination, the parameter
// record and the staged u32 pairs.
struct Tq1sRangeAttentionMaskPlan {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> visible_ranges;
  MetalBufferHandle mask;
  MetalBufferHandle params;
  MetalBufferHandle visible_range_pairs;
  std::uint64_t mask_elems = 0;
  std::uint32_t query_start = 0;
  std::uint32_t visible_count = 0;
};

// One half of the audio ring; empty when `length` is 0.
struct Tq1sAudioRingHalf {
  std::uint32_t physical_start = 0;
  std::uint32_t length = 0;
  bool operator==(const Tq1sAudioRingHalf&) const = default;
};

struct Tq1sStrictMetalMask {
  // f32, query_len x key_len, 0 for a visible key and -1.0e9 for a hidden one.
  struct Buffer {
    MetalBufferHandle mask;
  };
  struct RangeMask {
    Tq1sRangeAttentionMaskPlan plan;
  };
  struct Ranges {
    std::vector<Tq1sKvRange> kv_ranges;  // at most MAX_KV_RANGES
    Tq1sAudioRingHalf audio_a;
    Tq1sAudioRingHalf audio_b;
    std::optional<MetalBufferHandle> mask;  // keyed by logical position
    std::uint32_t query_logical_start = 0;
    std::uint32_t mask_stride = 0;
  };

  std::variant<Buffer, RangeMask, Ranges> kind;
};

}  // namespace vorel_metal::model::tq1s_metal
