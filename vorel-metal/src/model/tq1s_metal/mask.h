// Attention visibility of one stack pass, as the decoder layers receive it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
}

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

// The KV ranges of one dispatch, in the order given; never more than MAX_KV_RANGES.
class Tq1sKvRangeList {
 public:
  Tq1sKvRangeList() = default;

  static vorel_core::Result<Tq1sKvRangeList> from(std::span<const Tq1sKvRange> ranges) {
    if (ranges.size() > MAX_KV_RANGES) return too_many(ranges.size());
    Tq1sKvRangeList list;
    for (const Tq1sKvRange& range : ranges) list.ranges_[list.size_++] = range;
    return list;
  }

  vorel_core::Result<void> push_back(const Tq1sKvRange& range) {
    if (size_ == MAX_KV_RANGES) return too_many(size_ + 1);
    ranges_[size_++] = range;
    return {};
  }

  std::span<const Tq1sKvRange> view() const { return {ranges_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Tq1sKvRange& operator[](std::size_t i) const { return view()[i]; }
  const Tq1sKvRange* begin() const { return ranges_.data(); }
  const Tq1sKvRange* end() const { return ranges_.data() + size_; }
  bool operator==(const Tq1sKvRangeList& other) const {
    return std::ranges::equal(view(), other.view());
  }

 private:
  static vorel_core::Unexpected<vorel_core::Exception> too_many(std::size_t count) {
    return vorel_core::fail(fmt::format(
        "range-aware roped-cache attention: {} ranges exceeds MAX_KV_RANGES ({})", count,
        MAX_KV_RANGES));
  }

  std::array<Tq1sKvRange, MAX_KV_RANGES> ranges_{};
  std::size_t size_ = 0;
};

// A staged visible-range mask: the host ranges, the dense-mask destination, the parameter
// record and the staged u32 pairs.
//
// Query row r has position p = query_start + r; key slot k is visible to it when some range
// (start, end) has start <= k < min(end, p + 1). The dense mask (query_len x key_len f32, row-major)
// holds 0 for a visible slot and -1.0e9 for a hidden one.
struct Tq1sRangeAttentionMaskPlan {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> visible_ranges;
  MetalBufferHandle mask;
  MetalBufferHandle params;  // Tq1sRangeMaskParams
  MetalBufferHandle visible_range_pairs;
  std::uint64_t mask_elems = 0;
  std::uint32_t query_start = 0;
  std::uint32_t visible_count = 0;

  // The plan of a window of query rows (positions query_start .. query_start + query_len - 1) with
  // its own mask destination of query_len x key_len; the ranges stay in slot coordinates and the
  // staged pairs are shared.
  vorel_core::Result<Tq1sRangeAttentionMaskPlan> with_subrange(const MetalBufferHandle& mask_buffer,
                                                               std::uint64_t query_start, std::uint64_t query_len,
                                                               std::uint64_t key_len) const;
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
    Tq1sKvRangeList kv_ranges;
    Tq1sAudioRingHalf audio_a;
    Tq1sAudioRingHalf audio_b;
    std::optional<MetalBufferHandle> mask;  // keyed by logical position
    std::uint32_t query_logical_start = 0;
    std::uint32_t mask_stride = 0;
  };

  // Every key visible.
  struct None {};

  std::variant<Buffer, RangeMask, Ranges, None> kind;
};

// Stages the visible ranges of one pass (half-open slot ranges, in the order given; empty and
// overlapping ranges allowed) for queries at positions query_start .. query_end - 1 over key_len
// slots, with `mask` as the dense-mask destination. Runs on the host, outside any dispatch.
vorel_core::Result<Tq1sRangeAttentionMaskPlan> prepare_range_attention_mask_buffer(
    const MetalBufferHandle& mask, std::uint64_t query_start, std::uint64_t query_end,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> visible_ranges, std::uint64_t key_len);

// A transient buffer of slot range_mask_visible_ranges holding the pairs (start, end), 8 bytes each.
vorel_core::Result<MetalBufferHandle> stage_u32_pairs(runtime::Tq1sDirectMetalRuntime& runtime,
                                                      std::span<const std::array<std::uint32_t, 2>> pairs);

// Fills the plan's dense mask (tq1s_fill_range_attention_mask); nothing for an empty plan.
vorel_core::Result<void> encode_range_attention_mask_plan(runtime::Tq1sDirectMetalRuntime& runtime,
                                                          platform::metal::ComputeCommandEncoder& encoder,
                                                          const Tq1sRangeAttentionMaskPlan& plan);

}  // namespace vorel_metal::model::tq1s_metal
