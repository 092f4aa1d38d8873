// Sparse audio-KV plans for the range-mask attention: from the visible slot ranges of a pass, a
// compact list of cache slots that keeps the anchor region, the dense tail (the newest slots) and
// chosen rows exact and thins out the old middle of each range, with optional JSON-lines
// diagnostics (AUDIO_KV_SPARSE_PLAN_OUT). Host lists, rebuilt at every layer call; off unless the
// AUDIO_KV_SPARSE_* switches ask for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
}

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;

// Index source of every diagnostic record of the process (taken whether or not the record is
// written, only while an output path is set); never reset.
inline std::atomic<std::uint64_t> AUDIO_KV_SPARSE_PLAN_TRACE_COUNT{0};
using VisibleRanges = std::span<const std::pair<std::uint64_t, std::uint64_t>>;

// One entry per exact slot; each middle bucket of source_lengths[i] consecutive slots from
// source_indices[i] is averaged on the GPU and weighted by key_bias[i] = ln(length).
struct SparseAttentionPlan {
  std::vector<std::uint32_t> source_indices;
  std::vector<std::uint32_t> source_lengths;
  std::vector<float> key_bias;
};

// Each middle group is represented by its first slot alone, weighted by ln(group length).
struct ExactSparseAttentionPlan {
  std::vector<std::uint32_t> source_indices;
  std::vector<float> key_bias;
};

// The merged plan, or none when the switches, the ranges or the savings do not allow one.
std::optional<SparseAttentionPlan> sparse_attention_plan(std::uint64_t key_len, VisibleRanges visible,
                                                         std::uint64_t anchor_end);

// The exact plan (a miss record when none results).
std::optional<ExactSparseAttentionPlan> exact_sparse_attention_plan_inner(std::uint64_t key_len,
                                                                          VisibleRanges visible,
                                                                          std::uint64_t anchor_end);

// One byte per slot 0 .. key_len - 1, 1 for a middle slot of [anchor, dense_start) that stays its
// own entry; none when no slot is marked.
std::optional<std::vector<std::uint8_t>> dynamic_sparse_exact_rows(std::uint64_t key_len, std::uint64_t anchor,
                                                                   std::uint64_t dense_start);

// Whether sparse_attention_plan would produce an entry of two or more slots.
bool sparse_attention_plan_can_merge(std::uint64_t key_len, VisibleRanges visible, std::uint64_t anchor_end);

// Transient buffers of max(n, 1) x 4 bytes of the slots audio_kv_sparse_source_indices /
// _source_lengths / _key_bias holding the n values.
vorel_core::Result<MetalBufferHandle> stage_sparse_source_indices(runtime::Tq1sDirectMetalRuntime& runtime,
                                                                  std::span<const std::uint32_t> values);
vorel_core::Result<MetalBufferHandle> stage_sparse_source_lengths(runtime::Tq1sDirectMetalRuntime& runtime,
                                                                  std::span<const std::uint32_t> values);
vorel_core::Result<MetalBufferHandle> stage_sparse_key_bias(runtime::Tq1sDirectMetalRuntime& runtime,
                                                            std::span<const float> values);

// The "exact_path" record of a range-mask attention call (dense_tail null unless tail_set).
void maybe_dump_exact_sparse_attention_path(std::uint64_t key_len, std::uint64_t query_len, VisibleRanges visible,
                                            std::uint64_t anchor_end, bool exact_enabled, bool tail_set,
                                            std::uint64_t tail_value, std::uint64_t stride);

// "[start,end]" per range.
std::vector<std::string> format_range_pairs(VisibleRanges visible);

}  // namespace vorel_metal::model::tq1s_metal
