/*
 * Turns the visible slot ranges of a pass into a shorter list of key slots with log-length biases,
 * and copies such lists into scratch buffers for the GPU. Two planners share one split of a range
 * into anchor, middle and dense tail: the merged one records a length per bucket and can keep
 * marked slots single, the exact one keeps only the first slot of a group. Both return none when
 * the switches, the 32-bit slot limit or the savings rule a plan out. Diagnostics draw on one
 * process-wide counter and never change a plan.
 */
#include "vorel-metal/src/model/tq1s_metal/sparse_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using scratch::Tq1sScratchSlot;

namespace {

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

std::uint64_t load(const features::CountSwitch& s) { return s.load(std::memory_order_relaxed); }
// The floor of 1 keeps the middle loops advancing, since a step of 0 would never leave its slot.
// The planners test the raw switch against 2 themselves.
std::uint64_t stride_of() { return std::max<std::uint64_t>(load(features::AUDIO_KV_SPARSE_OLD_STRIDE), 1); }

// The three regions of one visible range (both ends cut to key_len).
struct Regions {
  // Half-open bounds. The middle bounds may cross when a range misses the middle, so test start <
  // end before subtracting them.
  std::uint64_t s, e, anchor_end, middle_start, middle_end, tail_start;
};
// Needs range.first <= range.second. With range [2,20), key_len 20, anchor 4 and dense_start 16
// the parts are [2,4), [4,16) and [16,20). A range [17,20) gives an empty anchor part, a middle
// running from 17 to 16, which is also empty, and the tail [17,20).
Regions regions(std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t key_len, std::uint64_t anchor,
                std::uint64_t dense_start) {
  const std::uint64_t s = std::min(range.first, key_len), e = std::min(range.second, key_len);
  const std::uint64_t a_end = std::max(s, std::min(anchor, e));
  // The tail also starts no earlier than the anchor part ends; without that term an anchor
  // reaching past dense_start would emit the shared slots twice. With anchor 18 and dense_start
  // 16, a range [0,20) yields [0,18) and [18,20) and no middle.
  return {s, e, a_end, std::max(s, anchor), std::min(dense_start, e), std::max({s, std::min(anchor, e), dense_start})};
}

// Length of the middle bucket at j of a region ending at `end` (A.3.2).
std::uint64_t bucket_length(std::uint64_t j, std::uint64_t end, std::uint64_t stride,
                            const std::optional<std::vector<std::uint8_t>>& dynamic) {
  // The last slot of a region stands alone, and so does a j already at or past the end, which
  // keeps end - j below from wrapping.
  if (j + 1 >= end) return 1;
  if (!dynamic) return std::min(end - j, stride);
  const auto marked = [&](std::uint64_t slot) { return slot < dynamic->size() && (*dynamic)[slot] != 0; };
  // The bucket grows until it meets a marked slot, the region end or the stride. With j 4, end 16,
  // stride 4 and a mark at 6 it stops at x = 2, leaving slot 6 to be taken next as a single. Slot
  // j itself is not tested here; callers ask dynamic_marks first.
  std::uint64_t x = 1;
  while (!marked(j + x) && j + x < end && x < stride) ++x;
  return x;
}
bool dynamic_marks(const std::optional<std::vector<std::uint8_t>>& dynamic, std::uint64_t j) {
  return dynamic && j < dynamic->size() && (*dynamic)[j] != 0;
}

// Preconditions of the merged plan (A.1): its anchor, dense start and stride.
struct MergedSetup {
  std::uint64_t anchor, dense_start, stride;
  std::optional<std::vector<std::uint8_t>> dynamic;
};
std::optional<MergedSetup> merged_setup(std::uint64_t key_len, std::uint64_t anchor_end) {
  const std::uint64_t tail = load(features::AUDIO_KV_SPARSE_DENSE_TAIL);
  // Rejecting key_len <= tail is what lets key_len - tail be computed without wrapping. A stride
  // below 2 can only give buckets of one slot, so nothing could merge.
  if (!features::count_set(tail) || anchor_end == 0 || key_len <= tail || load(features::AUDIO_KV_SPARSE_OLD_STRIDE) < 2)
    return std::nullopt;
  MergedSetup m{std::min(key_len, anchor_end), key_len - tail, stride_of(), std::nullopt};
  m.dynamic = dynamic_sparse_exact_rows(key_len, m.anchor, m.dense_start);
  return m;
}

// ---- Diagnostic records ----

std::string join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ","));
}
std::string visible_json(VisibleRanges visible) { return fmt::format("[{}]", join(format_range_pairs(visible))); }
std::string opt_json(std::optional<std::uint64_t> v) { return v ? fmt::format("{}", *v) : "null"; }
std::string bias_json(float b) { return fmt::format("{:.6f}", b); }

void append_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes an index and appends the record body(idx) and a newline when the index is below the limit.
template <class Body>
void write_record(Body&& body) {
  const std::optional<std::string> path = features::audio_kv_sparse_plan_out_runtime();
  if (!path) return;
  // The index is taken before the limit is checked, so the counter also counts the records that
  // are dropped, and body, with its formatting cost, runs only below the limit. A limit switch of
  // 0 means 256 records.
  const std::uint64_t idx = AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.fetch_add(1);
  const std::uint64_t limit_switch = load(features::AUDIO_KV_SPARSE_PLAN_LIMIT);
  if (idx >= (limit_switch == 0 ? 256 : limit_switch)) return;
  const std::string record = body(idx);
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  append_all(fd, record);
  append_all(fd, "\n");
  ::close(fd);
}

void dump_merged_plan(const SparseAttentionPlan& plan, std::uint64_t key_len, VisibleRanges visible,
                      const MergedSetup& m) {
  write_record([&](std::uint64_t idx) {
    std::uint64_t represented = 0, singletons = 0, merged = 0, max_bucket = 0, dynamic_exact = 0;
    for (const std::uint32_t len : plan.source_lengths) {
      represented += len;
      (len > 1 ? merged : singletons) += 1;
      max_bucket = std::max<std::uint64_t>(max_bucket, len);
    }
    if (m.dynamic)
      for (std::uint64_t j = m.anchor; j < m.dense_start; ++j) dynamic_exact += (*m.dynamic)[j] != 0;
    // A window of 24 slots on either side of dense_start, cut to [0, key_len). With dense_start
    // 100 and key_len 110 it is [76,110), and a bucket at 74 of length 4 is listed because its
    // end, 78, passes 76.
    const std::uint64_t lo = m.dense_start >= 24 ? m.dense_start - 24 : 0, hi = std::min(key_len, m.dense_start + 24);
    std::vector<std::string> boundary;
    for (std::size_t i = 0; i < plan.source_indices.size(); ++i) {
      const std::uint64_t start = plan.source_indices[i], len = plan.source_lengths[i];
      if (start < hi && start + len > lo)
        boundary.push_back(fmt::format(R"({{"start":{},"len":{},"end":{},"bias":{}}})", start, len, start + len,
                                       bias_json(plan.key_bias[i])));
    }
    return fmt::format(
        R"({{"idx":{},"key_len":{},"anchor_end":{},"dense_start":{},"dense_tail":{},"stride":{},"visible":{},)"
        R"("compact_len":{},"represented":{},"singletons":{},"merged":{},"max_bucket":{},"dynamic_exact":{},)"
        R"("boundary_lo":{},"boundary_hi":{},"boundary_buckets":[{}]}})",
        idx, key_len, m.anchor, m.dense_start, key_len - m.dense_start, m.stride, visible_json(visible),
        plan.source_indices.size(), represented, singletons, merged, max_bucket, dynamic_exact, lo, hi,
        join(boundary));
  });
}

// The exact plan's miss record; the geometry fields are present for the last two reasons only.
struct MissGeometry {
  std::uint64_t tail, dense_start;
};
struct MissCounts {
  std::uint64_t represented, compact_len;
};
void maybe_dump_exact_sparse_attention_miss(std::string_view reason, std::uint64_t key_len, VisibleRanges visible,
                                            std::uint64_t anchor_end, std::optional<std::uint64_t> stride,
                                            std::optional<MissGeometry> geometry, std::optional<MissCounts> counts) {
  write_record([&](std::uint64_t idx) {
    return fmt::format(
        R"({{"idx":{},"mode":"exact_miss","reason":"{}","key_len":{},"anchor_end":{},"dense_tail":{},)"
        R"("dense_start":{},"stride":{},"visible":{},"represented":{},"compact_len":{},"dynamic_exact":{}}})",
        idx, reason, key_len, anchor_end, opt_json(geometry ? std::optional(geometry->tail) : std::nullopt),
        opt_json(geometry ? std::optional(geometry->dense_start) : std::nullopt), opt_json(stride),
        visible_json(visible), opt_json(counts ? std::optional(counts->represented) : std::nullopt),
        opt_json(counts ? std::optional(counts->compact_len) : std::nullopt),
        counts ? "0" : "null");
  });
}

// Needs fewer entries than represented slots, which the planner has checked, as "dropped" is their
// unsigned difference.
void maybe_dump_exact_sparse_attention_plan(const ExactSparseAttentionPlan& plan, std::uint64_t key_len,
                                            VisibleRanges visible, std::uint64_t anchor, std::uint64_t dense_start,
                                            std::uint64_t stride, std::uint64_t represented) {
  write_record([&](std::uint64_t idx) {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < std::min<std::size_t>(plan.source_indices.size(), 64); ++i)
      sample.push_back(
          fmt::format(R"({{"source":{},"bias":{}}})", plan.source_indices[i], bias_json(plan.key_bias[i])));
    const std::uint64_t compact = plan.source_indices.size();
    return fmt::format(
        R"({{"idx":{},"mode":"exact","key_len":{},"anchor_end":{},"dense_start":{},"dense_tail":{},)"
        R"("middle_start":{},"middle_tail":0,"middle_stride":1,"stride":{},"visible":{},"compact_len":{},)"
        R"("represented":{},"dropped":{},"dynamic_exact":0,"sample":[{}]}})",
        idx, key_len, anchor, dense_start, key_len - dense_start, dense_start, stride, visible_json(visible), compact,
        represented, represented - compact, join(sample));
  });
}

// Passes a list of 4-byte words as int32 without changing a bit: stage_i32_ids only copies the
// bytes, so slots above the int32 range and float patterns arrive intact.
Result<MetalBufferHandle> stage_words(runtime::Tq1sDirectMetalRuntime& rt, Tq1sScratchSlot slot, const void* data,
                                      std::size_t count) {
  return stage_i32_ids(rt, slot, std::span(static_cast<const std::int32_t*>(data), count));
}

}  // namespace

std::vector<std::string> format_range_pairs(VisibleRanges visible) {
  std::vector<std::string> out;
  out.reserve(visible.size());
  for (const auto& [s, e] : visible) out.push_back(fmt::format("[{},{}]", s, e));
  return out;
}

// Returning none rather than an all-zero map matters to the callers: without a map, bucket_length
// and sparse_attention_plan_can_merge use closed formulas instead of walking the slots.
std::optional<std::vector<std::uint8_t>> dynamic_sparse_exact_rows(std::uint64_t key_len, std::uint64_t anchor,
                                                                   std::uint64_t dense_start) {
  if (!features::is_set(features::AUDIO_KV_SPARSE_DYNAMIC_ENABLED) || key_len == 0 || anchor >= dense_start)
    return std::nullopt;
  std::vector<std::uint8_t> map(key_len, 0);
  bool any = false;
  // A lattice of n marks every n-th slot counted from the anchor: anchor 4, dense_start 16 and
  // lattice 5 mark 4, 9 and 14, then stop because only 2 slots remain. A lattice of 0 marks
  // nothing.
  const std::uint64_t lattice = load(features::AUDIO_KV_SPARSE_DYNAMIC_LATTICE);
  if (lattice != 0)
    for (std::uint64_t j = anchor; j < std::min(dense_start, key_len);) {
      map[j] = 1;
      any = true;
      if (dense_start - j <= lattice) break;  // the next step reaches the dense start (or overflows)
      j += lattice;
    }
  // The priority selection (AUDIO_KV_SPARSE_DYNAMIC_KEEP, AUDIO_KV_SPARSE_DYNAMIC_MIN_SCORE) reads
  // per-slot priority scores, which nothing provides: it marks no slot.
  if (!any) return std::nullopt;
  return map;
}

// With key_len 20, anchor_end 4, a dense tail of 4, stride 4, no marks and one range [0,20), slots
// 0 to 3 and 16 to 19 stay single and buckets of 4 start at 4, 8 and 12, each with bias ln 4,
// about 1.386: 11 entries for 20 slots. Entries follow the order of the ranges, and a slot covered
// by two ranges is entered twice.
std::optional<SparseAttentionPlan> sparse_attention_plan(std::uint64_t key_len, VisibleRanges visible,
                                                         std::uint64_t anchor_end) {
  const std::optional<MergedSetup> m = merged_setup(key_len, anchor_end);
  if (!m) return std::nullopt;
  SparseAttentionPlan plan;
  bool any_merged = false;
  const auto push = [&](std::uint64_t slot, std::uint64_t len) {
    // A value that does not fit 32 bits abandons the whole plan, since a truncated slot would
    // point at a different key.
    if (slot >= kU32Limit || len >= kU32Limit) return false;
    plan.source_indices.push_back(static_cast<std::uint32_t>(slot));
    plan.source_lengths.push_back(static_cast<std::uint32_t>(len));
    plan.key_bias.push_back(len > 1 ? std::log(static_cast<float>(len)) : 0.0f);
    any_merged |= len > 1;
    return true;
  };
  for (const auto& range : visible) {
    const Regions r = regions(range, key_len, m->anchor, m->dense_start);
    for (std::uint64_t j = r.s; j < r.anchor_end; ++j)
      if (!push(j, 1)) return std::nullopt;
    for (std::uint64_t j = r.middle_start; j < r.middle_end;) {
      const std::uint64_t x = dynamic_marks(m->dynamic, j) ? 1 : bucket_length(j, r.middle_end, m->stride, m->dynamic);
      if (!push(j, x)) return std::nullopt;
      j += x;
    }
    for (std::uint64_t j = r.tail_start; j < r.e; ++j)
      if (!push(j, 1)) return std::nullopt;
  }
  // A plan of singles alone, or one no shorter than the full key list, saves nothing. The
  // comparison is with key_len, not with the number of visible slots.
  if (!any_merged || plan.source_indices.empty() || plan.source_indices.size() >= key_len) return std::nullopt;
  dump_merged_plan(plan, key_len, visible, *m);
  return plan;
}

// Shares its setup and bucket walk with sparse_attention_plan, so a change to the walk must be
// made in both. It writes no record and leaves out the 32-bit and size tests, so true does not
// promise a plan.
bool sparse_attention_plan_can_merge(std::uint64_t key_len, VisibleRanges visible, std::uint64_t anchor_end) {
  const std::optional<MergedSetup> m = merged_setup(key_len, anchor_end);
  if (!m) return false;
  for (const auto& range : visible) {
    const Regions r = regions(range, key_len, m->anchor, m->dense_start);
    if (!m->dynamic) {
      // Without marks the first bucket holds min(length, stride) slots and the stride is at least
      // 2, so a middle of two or more slots always merges. The first comparison guards the
      // unsigned subtraction.
      if (r.middle_end > r.middle_start && r.middle_end - r.middle_start >= 2) return true;
      continue;
    }
    for (std::uint64_t j = r.middle_start; j < r.middle_end;) {
      const std::uint64_t x = dynamic_marks(m->dynamic, j) ? 1 : bucket_length(j, r.middle_end, m->stride, m->dynamic);
      if (x > 1) return true;
      j += x;
    }
  }
  return false;
}

// With key_len 20, anchor_end 4, a tail of 4, stride 5 and a range [0,20), the middle keeps slots
// 4, 9 and 14 with biases ln 5, ln 5 and ln 2, giving 11 entries for 20 slots. Dynamic marks are
// not consulted here.
std::optional<ExactSparseAttentionPlan> exact_sparse_attention_plan_inner(std::uint64_t key_len,
                                                                          VisibleRanges visible,
                                                                          std::uint64_t anchor_end) {
  if (!features::is_set(features::AUDIO_KV_SPARSE_EXACT_ENABLED)) {
    maybe_dump_exact_sparse_attention_miss("exact_disabled", key_len, visible, anchor_end, std::nullopt, std::nullopt,
                                           std::nullopt);
    return std::nullopt;
  }
  const std::uint64_t stride = stride_of();
  const std::uint64_t protect = load(features::AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS);
  const std::uint64_t dense_tail = load(features::AUDIO_KV_SPARSE_DENSE_TAIL);
  if (!features::count_set(protect) && !features::count_set(dense_tail)) {
    maybe_dump_exact_sparse_attention_miss("no_protect_recent_audio_rows", key_len, visible, anchor_end, stride,
                                           std::nullopt, std::nullopt);
    return std::nullopt;
  }
  // The protected-rows count wins when both switches are set; the dense tail is only the fallback.
  const std::uint64_t tail = features::count_set(protect) ? protect : dense_tail;
  const std::uint64_t anchor = std::min(key_len, anchor_end);
  const std::uint64_t dense_start = tail > key_len ? 0 : key_len - tail;
  const MissGeometry geometry{tail, dense_start};
  // Past this test anchor_end < dense_start <= key_len holds, so anchor equals anchor_end and the
  // three regions cannot overlap within a range. A tail longer than key_len made dense_start 0 and
  // always ends here.
  if (anchor == 0 || anchor_end >= dense_start || load(features::AUDIO_KV_SPARSE_OLD_STRIDE) < 2) {
    maybe_dump_exact_sparse_attention_miss("stride_or_protected_recent_or_anchor", key_len, visible, anchor, stride,
                                           geometry, std::nullopt);
    return std::nullopt;
  }
  ExactSparseAttentionPlan plan;
  std::uint64_t represented = 0;
  const auto push = [&](std::uint64_t slot, float bias) {
    if (slot >= kU32Limit) return false;
    plan.source_indices.push_back(static_cast<std::uint32_t>(slot));
    plan.key_bias.push_back(bias);
    return true;
  };
  for (const auto& range : visible) {
    const Regions r = regions(range, key_len, anchor, dense_start);
    for (std::uint64_t j = r.s; j < r.anchor_end; ++j)
      if (!push(j, 0.0f)) return std::nullopt;
    for (std::uint64_t t = r.middle_start; t < r.middle_end;) {
      // The last group may be short and is weighted by its real length; a lone slot gets ln 1 = 0,
      // the same as an exact one.
      const std::uint64_t step = std::min(r.middle_end - t, stride);
      if (!push(t, std::log(static_cast<float>(step)))) return std::nullopt;
      t += step;
    }
    for (std::uint64_t j = r.tail_start; j < r.e; ++j)
      if (!push(j, 0.0f)) return std::nullopt;
    represented += r.e - r.s;
  }
  const std::uint64_t compact = plan.source_indices.size();
  // Here the savings are measured against the visible slots, where the merged plan compares with
  // key_len.
  if (compact == 0 || compact >= represented) {
    maybe_dump_exact_sparse_attention_miss("no_savings", key_len, visible, anchor, stride, geometry,
                                           MissCounts{represented, compact});
    return std::nullopt;
  }
  maybe_dump_exact_sparse_attention_plan(plan, key_len, visible, anchor, dense_start, stride, represented);
  return plan;
}

// Draws on the same counter and limit as the plan records, so path records use up indices that
// plan records could have had.
void maybe_dump_exact_sparse_attention_path(std::uint64_t key_len, std::uint64_t query_len, VisibleRanges visible,
                                            std::uint64_t anchor_end, bool exact_enabled, bool tail_set,
                                            std::uint64_t tail_value, std::uint64_t stride) {
  write_record([&](std::uint64_t idx) {
    return fmt::format(
        R"({{"idx":{},"mode":"exact_path","event":"range_mask_enter","key_len":{},"query_len":{},"anchor_end":{},)"
        R"("dense_tail":{},"stride":{},"exact_enabled":{},"visible":{}}})",
        idx, key_len, query_len, anchor_end, opt_json(tail_set ? std::optional(tail_value) : std::nullopt), stride,
        exact_enabled, visible_json(visible));
  });
}

// Each stage call takes the next transient buffer of its slot, so lists staged earlier in the same
// recording keep their contents.
Result<MetalBufferHandle> stage_sparse_source_indices(runtime::Tq1sDirectMetalRuntime& runtime,
                                                      std::span<const std::uint32_t> values) {
  return stage_words(runtime, Tq1sScratchSlot::audio_kv_sparse_source_indices, values.data(), values.size());
}
Result<MetalBufferHandle> stage_sparse_source_lengths(runtime::Tq1sDirectMetalRuntime& runtime,
                                                      std::span<const std::uint32_t> values) {
  return stage_words(runtime, Tq1sScratchSlot::audio_kv_sparse_source_lengths, values.data(), values.size());
}
Result<MetalBufferHandle> stage_sparse_key_bias(runtime::Tq1sDirectMetalRuntime& runtime, std::span<const float> values) {
  static_assert(sizeof(float) == sizeof(std::int32_t));
  return stage_words(runtime, Tq1sScratchSlot::audio_kv_sparse_key_bias, values.data(), values.size());
}

}  // namespace vorel_metal::model::tq1s_metal
