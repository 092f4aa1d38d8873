/*
 * Records Metal compute dispatches for grouped-query attention, either over a quantised key/value
 * cache or over keys and values already expanded to floats. The entry points over the cache check
 * shapes and buffer lengths, take an output and a parameter record from transient scratch, then
 * pick a route: a sparse plan, expansion followed by a simpler kernel, a chunked pass with a
 * merge, or one kernel per query row and head. Switches in `features`, the pass shape and the
 * library flavour decide the route at encode time. Order within the encoder matters, because
 * expanded keys, filled masks and chunk partials are read by a later dispatch of the same
 * recording. Results exist in the output buffer once the recorded commands have run, not when
 * these functions return.
 */
#include "vorel-metal/src/model/tq1s_metal/attention.h"
#include "vorel-metal/src/model/tq1s_metal/sparse_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sRopedCacheSequenceAttentionParams;
using metal::Tq1sRopedCacheSequenceAttentionRangesParams;
using metal::Tq1sSequenceAttentionParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// Width of the threadgroups used by the dispatches here. Grids are counted in groups, so a pass
// over 2 rows and 8 heads starts 16 groups of 128 threads.
constexpr std::uint64_t kThreads = 128;
// Log target of the one-time fusion lines below.
constexpr std::string_view kLogTarget = "vorel_metal::model::tq1s_metal";
// Tensor name under which the attention outputs are traced.
constexpr std::string_view kAttnOut = "attn_out";

// Returns true when the product does not fit 64 bits, and `*out` then holds the wrapped value.
// Callers test the result first and leave `*out` alone on true.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

// 1 / sqrt(head_dim) in f32.
float attention_scale(std::uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

// The buffer holds `count` f16 values: "{label} byte count overflow",
// "{label} buffer too small: have {} bytes need {}".
Result<void> ensure_f16_buffer_len(const MetalBufferHandle& buffer, std::uint64_t count, std::string_view label) {
  // An overflowing byte count returns here, before the length comparison could pass on a wrapped
  // number. For 1000 values the need is 2000 bytes.
  const std::uint64_t bytes = ZOV_TRY(checked_f16_bytes(count, label));
  // A longer buffer is accepted, since scratch and cache buffers may exceed what one pass uses.
  if (buffer.length() < bytes)
    return fail(fmt::format("{} buffer too small: have {} bytes need {}", label, buffer.length(), bytes));
  return {};
}

// The u32 buffer holds `count` entries, else `message`.
Result<void> ensure_u32_entries(const MetalBufferHandle& buffer, std::uint64_t count, std::string_view message) {
  std::uint64_t bytes;
  // The overflow test comes first in the `||`, so a wrapped `bytes` is not compared. Three entries
  // need 12 bytes, and a count of 0 passes with a buffer of any length.
  if (mul(count, 4, &bytes) || buffer.length() < bytes) return fail(std::string(message));
  return {};
}

// The head_dim tests of the cached-key entry points.
Result<void> check_cache_head_dim(std::uint64_t head_dim, std::string_view label) {
  // Zero needs its own test because 0 % 32 is 0. Together with the upper bound below, the accepted
  // values are 32, 64, 96 and 128.
  if (head_dim == 0 || head_dim % 32 != 0)
    return fail(fmt::format("{} requires head_dim multiple of 32, got {}", label, head_dim));
  if (head_dim > 128) return fail(fmt::format("{} only supports head_dim <= 128, got {}", label, head_dim));
  return {};
}

// Both cache tensors hold lane_count x lane_capacity slots of num_kv_heads heads.
Result<void> check_caches(const Tq1sMetalKvCacheBuffers& keys, const Tq1sMetalKvCacheBuffers& values,
                          std::uint64_t num_kv_heads, std::uint64_t head_dim, const Tq1sDecodeLaneLayout& lane,
                          std::string_view label) {
  // Keys are checked with the K8 size rules and values with the TQ4 rules, because the two tensors
  // are stored in different formats. The whole lane_count x lane_capacity extent is required, not
  // just the key_len positions this pass reads.
  ZOV_TRY(validate_k8_kv_cache_sizes(keys, num_kv_heads, head_dim, lane.lane_count, lane.lane_capacity,
                                     fmt::format("{} K cache", label)));
  return validate_tq4_kv_cache_sizes(values, num_kv_heads, head_dim, lane.lane_count, lane.lane_capacity,
                                     fmt::format("{} V cache", label));
}

// The scales and the codes of a cache tensor are bound separately, each with its own offset.
// Binding a buffer without its offset would read from the wrong place whenever the tensor does not
// start at 0.
MetalBufferBinding scales_of(const Tq1sMetalKvCacheBuffers& c) { return {c.scales, c.scales_offset}; }
MetalBufferBinding codes_of(const Tq1sMetalKvCacheBuffers& c) { return {c.qs, c.qs_offset}; }

// Shape tests of the contiguous cached-key entry points (steps 1-4 and the key window): the
// layouts, head_dim, q, cos and sin (key_len rows), and key_len within the lane.
Result<void> check_cached_pass(std::string_view label, const MetalBufferHandle& q, const MetalBufferHandle& cos,
                               const MetalBufferHandle& sin, const Tq1sSequenceAttentionLayout& layout,
                               const Tq1sDecodeLaneLayout& lane, std::uint64_t table_rows) {
  // The layouts are validated before any product is formed from their fields, so the size checks
  // below work on accepted dimensions.
  ZOV_TRY(layout.validate(label));
  ZOV_TRY(lane.validate(label));
  ZOV_TRY(check_cache_head_dim(layout.head_dim, label));
  // The query tensor is [query_len][num_heads][head_dim] in f32: 2 rows, 8 heads and head_dim 64
  // make 1024 values, or 4096 bytes.
  const std::uint64_t q_elems = ZOV_TRY(checked_product({layout.query_len, layout.num_heads, layout.head_dim},
                                                        fmt::format("{} q elements overflow", label)));
  ZOV_TRY(ensure_f32_buffer_len(q, q_elems, fmt::format("{} q", label)));
  std::uint64_t table;
  // The tables hold one row of head_dim values per key position. `table_rows` is separate from
  // `layout.key_len` because a sparse pass hands in a compact layout while its tables still cover
  // the full key length.
  if (mul(table_rows, layout.head_dim, &table)) return fail(fmt::format("{} table overflow", label));
  ZOV_TRY(ensure_f32_buffer_len(cos, table, fmt::format("{} cos", label)));
  ZOV_TRY(ensure_f32_buffer_len(sin, table, fmt::format("{} sin", label)));
  return {};
}

// The key window of a contiguous pass lies in the lane.
Result<void> check_key_window(std::uint64_t key_len, const Tq1sDecodeLaneLayout& lane, std::string_view label) {
  // A key_len equal to the capacity is accepted: the window covers positions 0 to key_len - 1, so
  // a full lane of 512 takes key_len 512.
  if (key_len > lane.lane_capacity)
    return fail(fmt::format("{} key_len {} exceeds lane capacity {}", label, key_len, lane.lane_capacity));
  return {};
}

// Takes the output from a transient scratch slot, shaped [query_len][num_heads][head_dim] in f32
// like the query. Callers run their checks first, so a refused pass does not take output scratch.
Result<MetalBufferHandle> new_output(Tq1sCommandBufferRecording& recording, const Tq1sSequenceAttentionLayout& layout,
                                     std::string_view label) {
  const std::string out_label = fmt::format("{} out", label);
  const std::uint64_t elems =
      ZOV_TRY(checked_product({layout.query_len, layout.num_heads, layout.head_dim},
                              fmt::format("{} byte count overflow", out_label)));
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(elems, out_label));
  return scratch::transient_scratch_buffer(recording.runtime(), Tq1sScratchSlot::roped_cache_sequence_attention_out,
                                           bytes);
}

// Shared form of the two-dimensional dispatches: x is usually the query rows and y the heads. The
// position of an entry in `bindings` is its buffer index in the kernel, so the arrays built by the
// callers must keep their order.
Result<void> dispatch(Tq1sCommandBufferRecording& recording, std::string_view kernel,
                      std::span<const MetalBufferBinding> bindings, std::uint64_t x, std::uint64_t y) {
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {x, y, 1},
                                                          {kThreads, 1, 1});
}

// Traces the output as query_len rows of num_heads * head_dim values. The trace is added to the
// same encoder and reads `out`, so callers place it after the dispatch that writes `out`.
Result<void> trace_output(Tq1sCommandBufferRecording& recording, std::string_view kernel, const MetalBufferHandle& out,
                          const Tq1sSequenceAttentionLayout& layout) {
  return dispatch_trace::maybe_emit_f32_output_trace(recording.runtime(), recording.encoder(), kernel, kAttnOut, out,
                                                     layout.query_len, layout.num_heads * layout.head_dim);
}

// A u32 (the full key length) as a parameter buffer.
Result<MetalBufferHandle> u32_param(Tq1sCommandBufferRecording& recording, std::uint32_t value) {
  // The slot is the one that also serves the main parameter record, and some dispatches bind both
  // at once. The code therefore relies on each `transient_params` call yielding storage of its own
  // within a recording.
  return recording.transient_params(Tq1sScratchSlot::roped_cache_sequence_attention_params, value);
}

// What is expanded ahead of the attention kernel. KvF16 and Kv expand both keys and values, to f16
// and f32, and drop the quantised cache from the attention dispatch. KRope expands the keys alone,
// with the rotary tables applied, and leaves the values quantised.
enum class Precompute { None, KvF16, Kv, KRope };

// Picks the first active switch in a fixed order, so overlapping switches do not conflict: with
// both the f16 and the K-rope switch active, the result is KvF16. The switches are read anew for
// each pass.
Precompute precompute_route() {
  using namespace features;
  // Each route can be turned on by its main switch or by the paired pulse switch, which
  // `experiment_active` evaluates together.
  if (experiment_active(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16, STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16_PULSE))
    return Precompute::KvF16;
  if (experiment_active(STRICT_METAL_PRECOMPUTE_ATTENTION_KV, STRICT_METAL_PRECOMPUTE_ATTENTION_KV_PULSE))
    return Precompute::Kv;
  if (experiment_active(STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE, STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE_PULSE))
    return Precompute::KRope;
  return Precompute::None;
}

// The precompute routes that end in a plain kernel: keys and values expanded, then operation 1 or 2.
Result<void> precomputed_plain(Tq1sCommandBufferRecording& recording, Precompute route, const MetalBufferHandle& q,
                               const Tq1sMetalKvCacheBuffers& key_cache, const Tq1sMetalKvCacheBuffers& value_cache,
                               const MetalBufferHandle& cos, const MetalBufferHandle& sin,
                               const std::optional<MetalBufferHandle>& mask, const Tq1sSequenceAttentionLayout& layout,
                               const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& params,
                               const MetalBufferHandle& out, const Tq1sRangeAttentionMaskPlan* plan) {
  // One flag steers the key expansion, the value expansion and the final kernel. They have to
  // agree, because the f16 kernel reads 2 bytes per value and the f32 kernel reads 4.
  const bool f16 = route == Precompute::KvF16;
  // The expanded keys already carry the rotary tables, so the plain kernel is given neither cos
  // nor sin. `params` supplies the lane and shape fields for the expansion; the plain pass later
  // builds a smaller record of its own.
  const MetalBufferHandle k =
      f16 ? ZOV_TRY(encode_precompute_roped_k8_cache_keys_f16(recording, key_cache, cos, sin, layout, lane.lane_count,
                                                              lane.lane_capacity, params))
          : ZOV_TRY(encode_precompute_roped_k8_cache_keys(recording, key_cache, cos, sin, layout, lane.lane_count,
                                                          lane.lane_capacity, params));
  // Values are expanded without the tables, since the rotary phase applies to keys and queries and
  // not to values.
  const MetalBufferHandle v =
      f16 ? ZOV_TRY(encode_precompute_tq4_cache_values_f16(recording, value_cache, layout, lane.lane_count,
                                                           lane.lane_capacity, params))
          : ZOV_TRY(encode_precompute_tq4_cache_values(recording, value_cache, layout, lane.lane_count,
                                                       lane.lane_capacity, params));
  std::optional<MetalBufferHandle> dense = mask;
  // The plain kernels have a binding for a dense mask and none for range pairs. On the range-mask
  // entry point the plan's dense mask is therefore filled first, and this dispatch must precede
  // the attention that reads it.
  if (plan) {
    ZOV_TRY(encode_range_attention_mask_plan(recording.runtime(), recording.encoder(), *plan));
    dense = plan->mask;
  }
  // Both calls repeat the size checks on the expanded buffers before encoding, so an expansion of
  // the wrong size fails here and not inside the kernel.
  return f16 ? encode_plain_sequence_attention_gqa_f16_kv(recording, q, k, v, dense, out, layout)
             : encode_plain_sequence_attention_gqa(recording, q, k, v, dense, out, layout);
}

// The dense route's chunked form, tq1s_attention_sequence_gqa_roped_cache_k8_v4_chunks over
// (ceil(query_len / 16), num_kv_heads, chunks) threadgroups, each running every query head of its
// KV head for up to 16 rows, so that each key and value is decoded once per KV head and block of
// rows whatever the pool's grain. It serves one row in both builds and up to 16 rows in the fast
// build (the deterministic build's 16-row pass keeps the dense kernel, whose (row, head) grid
// spreads over every worker). The deterministic build takes one chunk, which writes the output
// with the dense kernel's arithmetic. The fast build splits the keys into chunks of at least
// kChunkKeys keys, at most kMaxChunks for one row and kMaxRowsChunks for more: a function of the
// shape alone, so the bytes do not depend on the worker count; the chunks leave their softmax
// states for tq1s_attention_sequence_merge_chunks, which combines them in chunk order.
constexpr std::uint64_t kRowBlock = 16;
// Keys per chunk before a further chunk is opened. The division by this value rounds down, so a
// shape with 300 keys gives 2 chunks and not 3.
constexpr std::uint64_t kChunkKeys = 128;
// Reached by one row at 32 * 128 = 4096 keys. Beyond that the count stays at 32 and the chunks
// grow: 8192 keys average 256 per chunk.
constexpr std::uint64_t kMaxChunks = 32;
// Reached by 2 to 16 rows at 8 * 128 = 1024 keys. The partials grow with rows times chunks, so
// this cap also bounds their size for blocks of rows.
constexpr std::uint64_t kMaxRowsChunks = 8;

// Chunks of the chunked form for this pass, 0 when the pass takes the dense kernel.
std::uint64_t dense_route_chunks(const Tq1sSequenceAttentionLayout& layout) {
  const bool fast = runtime::text_flavour() == runtime::MetalLibraryFlavour::Fast;
  // The lower clamp keeps short windows on the chunked form: 100 keys divide to 0 and are raised
  // to 1, while 5000 keys divide to 39 and are cut to 32. In the deterministic build a single row
  // gets one chunk at any key length.
  if (layout.query_len == 1) return fast ? std::clamp<std::uint64_t>(layout.key_len / kChunkKeys, 1, kMaxChunks) : 1;
  // Zero works as "no" for the caller, which tests the count directly in an `if`. The row limit
  // matches the block size, so a chunked pass here covers all its rows in one row block.
  if (!fast || layout.query_len > kRowBlock) return 0;
  // With 16 rows, 600 keys give 4 chunks and 2000 keys divide to 15 and are cut to 8.
  return std::clamp<std::uint64_t>(layout.key_len / kChunkKeys, 1, kMaxRowsChunks);
}

// Runs one dispatch when there is a single chunk and two otherwise. With several chunks the first
// dispatch leaves its results in `partials`, and the merge writes `out`. `chunks` must be at least
// 1, as it is also the depth of the grid.
Result<void> chunked_cached_attention(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
                                      const Tq1sMetalKvCacheBuffers& key_cache,
                                      const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos,
                                      const MetalBufferHandle& sin, const Tq1sSequenceAttentionLayout& layout,
                                      const MetalBufferHandle& params, const MetalBufferHandle& out,
                                      const std::optional<MetalBufferHandle>& mask, std::uint64_t chunks) {
  // Stays empty for a single chunk. The empty optional still occupies its place in the binding
  // array, so the kernel's buffer indices are the same in both cases.
  std::optional<MetalBufferHandle> partials;
  if (chunks > 1) {
    constexpr std::string_view label = "K8V4 roped-cache sequence attention partials";
    // The kernel's record: max, sum, domain, 5 unused, head_dim accumulators.
    const std::uint64_t floats =
        ZOV_TRY(checked_product({layout.query_len, layout.num_heads, chunks, layout.head_dim + 8},
                                fmt::format("{} byte count overflow", label)));
    // One record is stored per row, query head and chunk. With 16 rows, 8 heads, 4 chunks and
    // head_dim 64 that is 16 * 8 * 4 * (64 + 8) = 36864 floats, or 147456 bytes. The layout has to
    // match what both the chunk kernel and the merge kernel expect.
    partials = ZOV_TRY(scratch::transient_scratch_buffer(
        recording.runtime(), Tq1sScratchSlot::roped_cache_sequence_attention_partials,
        ZOV_TRY(checked_f32_bytes(floats, label))));
  }
  const MetalBufferBinding bindings[] = {{q},      scales_of(key_cache), codes_of(key_cache), scales_of(value_cache),
                                         codes_of(value_cache), {params}, {cos}, {sin}, {mask}, {out}, {partials}};
  // This bypasses `dispatch` because the grid has a third dimension, the chunk index. Rows are
  // rounded up to blocks, so both 1 row and 16 rows give one block. The second dimension counts KV
  // heads, not query heads: 1 row, 2 KV heads and 4 chunks start 8 groups.
  ZOV_TRY(recording.runtime().encode_dispatch_with_offsets(
      recording.encoder(), "tq1s_attention_sequence_gqa_roped_cache_k8_v4_chunks", bindings,
      {(layout.query_len + kRowBlock - 1) / kRowBlock, layout.num_kv_heads, chunks}, {kThreads, 1, 1}));
  // With one chunk the kernel has written `out` itself, so there is nothing to merge and
  // `partials` must not be dereferenced below.
  if (chunks == 1) return {};
  // The cast cannot lose bits, since the chunk counts passed in are at most 32.
  const MetalBufferHandle count = ZOV_TRY(u32_param(recording, static_cast<std::uint32_t>(chunks)));
  const MetalBufferBinding merge[] = {{*partials}, {params}, {out}, {count}};
  // The merge runs per row and query head, as each such pair has its own set of partial records.
  // It has to follow the chunk dispatch, whose output it consumes.
  return dispatch(recording, "tq1s_attention_sequence_merge_chunks", merge, layout.query_len, layout.num_heads);
}

// The routes of the dense and range-mask entry points after their checks: `visibility` is the
// dense mask or the plan's staged pairs (the kernels' binding after the tables), `plan` set on the
// range-mask entry point (whose precompute routes fill the plan's dense mask), `suffix` "" or
// "_range_mask" of the kernel names.
Result<void> routed_cached_attention(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
                                     const Tq1sMetalKvCacheBuffers& key_cache,
                                     const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos,
                                     const MetalBufferHandle& sin, const Tq1sSequenceAttentionLayout& layout,
                                     const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& params,
                                     const MetalBufferHandle& out, const std::optional<MetalBufferHandle>& visibility,
                                     const Tq1sRangeAttentionMaskPlan* plan, std::string_view suffix) {
  // Read once and tested in turn, so a switch that changes during encoding cannot mix two routes
  // in one pass. An active precompute route wins over the chunked form.
  const Precompute route = precompute_route();
  // On the range-mask entry point `visibility` holds staged pairs, which a plain kernel would
  // misread as a dense f32 mask. It is replaced by an empty mask there, and `precomputed_plain`
  // puts the plan's dense mask in its place.
  if (route == Precompute::KvF16 || route == Precompute::Kv)
    return precomputed_plain(recording, route, q, key_cache, value_cache, cos, sin, plan ? std::nullopt : visibility,
                             layout, lane, params, out, plan);
  if (route == Precompute::KRope) {
    const MetalBufferHandle k = ZOV_TRY(encode_precompute_roped_k8_cache_keys(
        recording, key_cache, cos, sin, layout, lane.lane_count, lane.lane_capacity, params));
    // The keys come in with their phase applied, so this kernel binds neither the key cache nor
    // the tables. The visibility binding keeps its meaning, dense mask or pairs, and the suffix
    // selects the kernel that reads that form.
    const MetalBufferBinding bindings[] = {{q}, {k}, scales_of(value_cache), codes_of(value_cache), {params},
                                           {visibility}, {out}};
    return dispatch(recording, fmt::format("tq1s_attention_sequence_gqa_roped_cache_k8_v4_precomputed_k{}", suffix),
                    bindings, layout.query_len, layout.num_heads);
  }
  // The chunked kernel is used with a dense mask or none. The range-mask entry point passes a
  // suffix and so goes on to its own kernel below, whatever its shape.
  if (suffix.empty()) {
    if (const std::uint64_t chunks = dense_route_chunks(layout))
      return chunked_cached_attention(recording, q, key_cache, value_cache, cos, sin, layout, params, out, visibility,
                                      chunks);
  }
  // The general route decodes keys and values inside the kernel, for each row and query head. An
  // empty `visibility` leaves its slot unbound without shifting `out`, which follows it.
  const MetalBufferBinding bindings[] = {{q},   scales_of(key_cache), codes_of(key_cache), scales_of(value_cache),
                                         codes_of(value_cache), {params}, {cos}, {sin}, {visibility}, {out}};
  return dispatch(recording, fmt::format("tq1s_attention_sequence_gqa_roped_cache_k8_v4{}", suffix), bindings,
                  layout.query_len, layout.num_heads);
}

// ---- The one-time lines of the fused grouped-query kernels ----

void log_gqa_fused_once(std::once_flag& once, std::string_view tag, bool will_fire,
                        const Tq1sSequenceAttentionLayout& layout, std::uint64_t groups) {
  // The flag covers the life of the process and is shared by threads, so a line describes the
  // first call that reached it. A later call with another shape, and perhaps another `will_fire`,
  // is not logged.
  std::call_once(once, [&] {
    // Error level is used for a status line here: the pass continues normally, with or without the
    // fused kernel.
    vorel_core::log::get(kLogTarget)
        ->error("[{}] gate_on=true will_fire={} num_heads={} num_kv_heads={} group_size={} query_len={} key_len={}",
                tag, will_fire, layout.num_heads, layout.num_kv_heads, groups, layout.query_len, layout.key_len);
  });
}

// Each switch has its own flag, so the line of one switch does not suppress the line of the other.
std::once_flag gqa_group_fused_once;
std::once_flag gqa_group2_fused_once;

// The plain f32 kernel of a call, with the one-time lines of the active fusion switches.
std::string_view plain_kernel(const Tq1sSequenceAttentionLayout& layout, bool* per_kv_head) {
  using namespace features;
  // Query heads per KV head, rounded up: 8 heads over 4 KV heads give (8 + 3) / 4 = 2, and 9 over
  // 4 give 3. num_kv_heads is the divisor and has to be non-zero.
  const std::uint64_t groups = std::max<std::uint64_t>((layout.num_heads + layout.num_kv_heads - 1) / layout.num_kv_heads, 1);
  const bool group2_on =
      experiment_active(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2_PULSE);
  const bool group_on =
      experiment_active(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP_PULSE);
  // The switch alone is not enough, the shape has to fit too. This kernel takes exactly two query
  // heads per KV head.
  const bool group2 = group2_on && groups == 2;
  // The general fused kernel is chosen for up to 8 query heads per KV head. A larger group falls
  // back to the unfused kernel even with the switch on.
  const bool group = group_on && groups <= 8;
  if (group2_on) log_gqa_fused_once(gqa_group2_fused_once, "gqa_group2_fused", group2, layout, groups);
  // `!group2` makes the line report what is really chosen: with both switches on and groups of 2,
  // the pair kernel runs and this line says will_fire=false.
  if (group_on) log_gqa_fused_once(gqa_group_fused_once, "gqa_group_fused", !group2 && group, layout, groups);
  *per_kv_head = group2 || group;
  // The pair kernel is tested first and so wins when both fit. `*per_kv_head` is already true for
  // either fused kernel, which tells the caller to size the grid by KV heads.
  if (group2) return "tq1s_attention_sequence_gqa_group2_fused";
  if (group) return "tq1s_attention_sequence_gqa_group_fused";
  return "tq1s_attention_sequence_gqa";
}

// Operations 1 and 2 of the plain kernels.
Result<void> plain_attention(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
                             const MetalBufferHandle& k, const MetalBufferHandle& v,
                             const std::optional<MetalBufferHandle>& mask, const MetalBufferHandle& out,
                             const Tq1sSequenceAttentionLayout& layout, bool f16) {
  // The label goes into the error texts, so a failed check names the precision of the pass that
  // refused it.
  const std::string_view label = f16 ? "plain f16-KV sequence attention" : "plain sequence attention";
  const std::uint64_t q_elems = ZOV_TRY(checked_product({layout.query_len, layout.num_heads, layout.head_dim},
                                                        fmt::format("{} q elements overflow", label)));
  ZOV_TRY(ensure_f32_buffer_len(q, q_elems, fmt::format("{} q", label)));
  // Keys and values share one shape, [key_len][num_kv_heads][head_dim]. For 100 keys, 4 KV heads
  // and head_dim 64 that is 25600 values each: 51200 bytes in f16, 102400 in f32.
  const std::uint64_t kv_elems = ZOV_TRY(checked_product({layout.key_len, layout.num_kv_heads, layout.head_dim},
                                                         fmt::format("{} kv elements overflow", label)));
  if (f16) {
    ZOV_TRY(ensure_f16_buffer_len(k, kv_elems, fmt::format("{} k", label)));
    ZOV_TRY(ensure_f16_buffer_len(v, kv_elems, fmt::format("{} v", label)));
  } else {
    ZOV_TRY(ensure_f32_buffer_len(k, kv_elems, fmt::format("{} k", label)));
    ZOV_TRY(ensure_f32_buffer_len(v, kv_elems, fmt::format("{} v", label)));
  }
  // Without a mask nothing is checked and the record's mask flag is 0, so the flag and the binding
  // agree.
  if (mask) ZOV_TRY(ensure_f32_buffer_len(*mask, ZOV_TRY(layout.mask_elems()), fmt::format("{} mask", label)));
  ZOV_TRY(ensure_f32_buffer_len(out, q_elems, fmt::format("{} out", label)));
  // The initialisers are positional, so their order must follow the fields of the record.
  // mask_stride is key_len, meaning that the rows of a dense mask lie directly one after the
  // other. Any dimension that does not fit 32 bits ends the call before it is narrowed.
  const Tq1sSequenceAttentionParams p{
      ZOV_TRY(checked_u32(layout.num_heads, label, "num_heads")),
      ZOV_TRY(checked_u32(layout.num_kv_heads, label, "num_kv_heads")),
      ZOV_TRY(checked_u32(layout.head_dim, label, "head_dim")),
      ZOV_TRY(checked_u32(layout.query_len, label, "query_len")),
      ZOV_TRY(checked_u32(layout.key_len, label, "key_len")),
      ZOV_TRY(checked_u32(layout.key_len, label, "mask_stride")),
      mask ? 1u : 0u,
      attention_scale(layout.head_dim)};
  // Stays false for f16, because the fusion switches are consulted for f32 alone. The f16 kernel
  // therefore runs with one group per query head.
  bool per_kv_head = false;
  const std::string_view kernel = f16 ? "tq1s_attention_sequence_gqa_f16_kv" : plain_kernel(layout, &per_kv_head);
  const MetalBufferHandle params =
      ZOV_TRY(recording.transient_params(Tq1sScratchSlot::roped_cache_sequence_attention_params, p));
  const MetalBufferBinding bindings[] = {{q}, {k}, {v}, {params}, {mask}, {out}};
  // A fused kernel handles all query heads of a KV head in one group, so the grid shrinks with it:
  // 10 rows, 8 heads and 2 KV heads start 80 groups unfused and 20 fused. A grid that did not
  // match the kernel would repeat or skip heads.
  return dispatch(recording, kernel, bindings, layout.query_len, per_kv_head ? layout.num_kv_heads : layout.num_heads);
}

}  // namespace

// ---- Parameter records ----

Result<MetalBufferHandle> new_roped_cache_sequence_attention_params_buffer(Tq1sCommandBufferRecording& recording,
                                                                           const Tq1sSequenceAttentionLayout& layout,
                                                                           const Tq1sDecodeLaneLayout& lane,
                                                                           bool has_mask,
                                                                           std::uint32_t range_query_start,
                                                                           std::uint32_t range_visible_count) {
  constexpr std::string_view stage = "roped-cache sequence attention params";
  using namespace features;
  // Builds the record shared by the contiguous, precompute and sparse passes. Fields are given by
  // position and must keep the order of the struct. A sparse pass hands in its compact layout, so
  // key_len and mask_stride are then the number of kept keys, and the full length travels in a
  // separate buffer.
  const Tq1sRopedCacheSequenceAttentionParams p{
      ZOV_TRY(checked_u32(layout.num_heads, stage, "num_heads")),
      ZOV_TRY(checked_u32(layout.num_kv_heads, stage, "num_kv_heads")),
      ZOV_TRY(checked_u32(layout.head_dim, stage, "head_dim")),
      ZOV_TRY(checked_u32(layout.query_len, stage, "query_len")),
      ZOV_TRY(checked_u32(layout.key_len, stage, "key_len")),
      ZOV_TRY(checked_u32(layout.key_len, stage, "mask_stride")),
      has_mask ? 1u : 0u,
      ZOV_TRY(checked_u32(lane.lane_idx, stage, "lane_idx")),
      ZOV_TRY(checked_u32(lane.lane_count, stage, "lane_count")),
      ZOV_TRY(checked_u32(lane.lane_capacity, stage, "lane_capacity")),
      range_query_start,
      range_visible_count,
      experiment_active(STRICT_METAL_SKIP_ATTENTION_K_ROPE, STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE) ? 1u : 0u,
      attention_scale(layout.head_dim)};
  return recording.transient_params(Tq1sScratchSlot::roped_cache_sequence_attention_params, p);
}

// Stages the two buffers of a range pass: the parameter record, and the ranges as a raw array. The
// record carries the number of ranges where the contiguous record carries key_len.
Result<Tq1sRangesAttentionBuffers> new_roped_cache_sequence_attention_ranges_buffers(
    Tq1sCommandBufferRecording& recording, std::uint64_t num_heads, std::uint64_t num_kv_heads, std::uint64_t head_dim,
    std::uint64_t query_len, const Tq1sDecodeLaneLayout& lane, bool has_mask, std::uint32_t mask_stride,
    std::uint32_t query_logical_start, std::span<const Tq1sKvRange> ranges) {
  // `none_of` is true for an empty span as well, so no ranges and ranges that are all of length 0
  // are refused by the same test. One non-empty range is enough to go on.
  if (std::none_of(ranges.begin(), ranges.end(), [](const Tq1sKvRange& r) { return r.length != 0; }))
    return fail("range-aware roped-cache attention requires at least one non-empty visible range");
  const Tq1sKvRangeList list = ZOV_TRY(Tq1sKvRangeList::from(ranges));
  constexpr std::string_view stage = "range-aware roped-cache attention params";
  using namespace features;
  // Here mask_stride comes from the caller, since the ranges have no single key_len to derive it
  // from. The range count is taken from `list`, the same object whose entries are copied below, so
  // count and contents agree.
  const Tq1sRopedCacheSequenceAttentionRangesParams p{
      ZOV_TRY(checked_u32(num_heads, stage, "num_heads")),
      ZOV_TRY(checked_u32(num_kv_heads, stage, "num_kv_heads")),
      ZOV_TRY(checked_u32(head_dim, stage, "head_dim")),
      ZOV_TRY(checked_u32(query_len, stage, "query_len")),
      static_cast<std::uint32_t>(list.size()),
      mask_stride,
      has_mask ? 1u : 0u,
      ZOV_TRY(checked_u32(lane.lane_idx, stage, "lane_idx")),
      ZOV_TRY(checked_u32(lane.lane_count, stage, "lane_count")),
      ZOV_TRY(checked_u32(lane.lane_capacity, stage, "lane_capacity")),
      query_logical_start,
      experiment_active(STRICT_METAL_SKIP_ATTENTION_K_ROPE, STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE) ? 1u : 0u,
      attention_scale(head_dim)};
  MetalBufferHandle params =
      ZOV_TRY(recording.transient_params(Tq1sScratchSlot::roped_cache_sequence_attention_params, p));
  // The entries are copied as they lie in memory, so the struct's size and field order are part of
  // the contract with the kernel. A change to Tq1sKvRange needs the matching change on the shader
  // side.
  const std::uint64_t bytes = list.size() * sizeof(Tq1sKvRange);
  MetalBufferHandle staged = ZOV_TRY(scratch::transient_scratch_buffer(
      recording.runtime(), Tq1sScratchSlot::roped_cache_sequence_attention_ranges, bytes));
  std::vector<std::byte> raw(bytes);
  std::memcpy(raw.data(), list.begin(), bytes);
  // A failed write ends the call, so the caller does not get a pair whose range buffer was left
  // unfilled.
  ZOV_TRY(staged.write_bytes(0, raw));
  return Tq1sRangesAttentionBuffers{std::move(params), std::move(staged)};
}

// ---- Over the quantised cache ----

namespace {

// The sparse diversions of the range-mask pass: the exact-sparse plan when enabled, else the merged
// plan when a stride and a tail ask for it, into `out`. Whether one ran.
Result<bool> sparse_range_mask_attention(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const Tq1sRangeAttentionMaskPlan& plan, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& out, const AudioAttentionCaptureRequest& capture) {
  using namespace features;
  // The full key length is kept apart from the layout, because `compact.key_len` is later replaced
  // by the number of kept entries while the tables still need the full one.
  const std::uint64_t key_len = layout.key_len;
  const VisibleRanges visible = plan.visible_ranges;
  std::uint64_t anchor_end = 0;
  // Finds the end of the visible prefix, 0 when there is none. One range covering the whole window
  // counts as no prefix. With key_len 100, the ranges {0, 20} and {60, 100} give 20, while {0,
  // 100} alone gives 0.
  if (!(visible.size() == 1 && visible[0].first == 0 && visible[0].second >= key_len)) {
    for (const auto& [start, end] : visible)
      if (start == 0) {
        // The clamp keeps the prefix within the window when a range runs past key_len. The first
        // range that starts at 0 decides.
        anchor_end = std::min(key_len, end);
        break;
      }
  }
  const std::uint64_t protect = AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS.load();
  const std::uint64_t dense_tail = AUDIO_KV_SPARSE_DENSE_TAIL.load();
  // Either setting makes the tail count as given. The recent-rows setting takes precedence when
  // both are set, and the other one then has no effect on `tail_value`.
  const bool tail_set = features::count_set(protect) || features::count_set(dense_tail);
  const std::uint64_t tail_value = features::count_set(protect) ? protect : dense_tail;
  const std::uint64_t old_stride = AUDIO_KV_SPARSE_OLD_STRIDE.load();
  const bool exact_enabled = AUDIO_KV_SPARSE_EXACT_ENABLED.load() != 0;
  // Called before a plan is chosen, so it receives the inputs of the decision even when neither
  // plan runs. The stride is raised to at least 1 for this call alone; the test further down uses
  // the loaded value.
  maybe_dump_exact_sparse_attention_path(key_len, layout.query_len, visible, anchor_end, exact_enabled, tail_set,
                                         tail_value, std::max<std::uint64_t>(old_stride, 1));
  // Query rows, head counts and head_dim stay as they are, and a plan replaces key_len. The output
  // therefore has the same shape as for the full pass and can share its buffer.
  Tq1sSequenceAttentionLayout compact = layout;
  if (exact_enabled) {
    // The planner may return nothing for this window. Control then falls through to the merged
    // plan, and failing that to the ordinary range-mask pass.
    if (const auto exact = exact_sparse_attention_plan_inner(key_len, visible, anchor_end)) {
      const MetalBufferHandle indices = ZOV_TRY(stage_sparse_source_indices(recording.runtime(), exact->source_indices));
      const MetalBufferHandle bias = ZOV_TRY(stage_sparse_key_bias(recording.runtime(), exact->key_bias));
      // The number of kept source positions becomes the key length of the pass. Indices and biases
      // are parallel arrays, with one entry for each of these compact keys.
      compact.key_len = exact->source_indices.size();
      // The plan goes along because this kernel still tests the visible ranges and the query start
      // itself.
      ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse(recording, q, key_cache, value_cache, cos,
                                                                           sin, indices, bias, key_len, plan, compact,
                                                                           lane, out));
      ZOV_TRY(trace_output(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse", out, layout));
      // Capture is refused after the encode, so on this error the dispatch and its trace are
      // already in the recording. A caller that wants capture has to avoid the sparse settings.
      if (capture.capture != 0) return fail("audio attention capture is not supported by exact-sparse attention");
      return true;
    }
  }
  // Both conditions are needed: a stride of at least 2 and a configured tail. Otherwise the result
  // is false and the full-length pass runs.
  if (old_stride >= 2 && tail_set) {
    if (const auto merged = sparse_attention_plan(key_len, visible, anchor_end)) {
      const MetalBufferHandle indices =
          ZOV_TRY(stage_sparse_source_indices(recording.runtime(), merged->source_indices));
      // A merged entry can stand for several source positions, so it has a length besides its
      // start index. Both arrays and the bias have one entry per compact key.
      const MetalBufferHandle lengths =
          ZOV_TRY(stage_sparse_source_lengths(recording.runtime(), merged->source_lengths));
      const MetalBufferHandle bias = ZOV_TRY(stage_sparse_key_bias(recording.runtime(), merged->key_bias));
      compact.key_len = merged->source_indices.size();
      // The query start alone is passed on, not the visible ranges. The final kernel tests
      // causality from it together with the source lengths.
      ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_sparse(recording, q, key_cache, value_cache, cos, sin,
                                                                     indices, lengths, bias, key_len,
                                                                     plan.query_start, compact, lane, out));
      ZOV_TRY(trace_output(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4_sparse", out, layout));
      if (capture.capture != 0) return fail("audio attention capture is not supported by sparse attention");
      return true;
    }
  }
  // False means that this function encoded no attention, so `out` is still unwritten and the
  // caller has to run the ordinary route.
  return false;
}

}  // namespace

// Attention over a contiguous window of the cache with an optional dense mask. The checks come
// first, then the scratch, then the routed dispatch, its trace and the optional audio summary. The
// output handle is returned together with the pending state of that summary.
Result<Tq1sCachedAttentionOutput> encode_attention_sequence_gqa_roped_cache_k8_v4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const std::optional<MetalBufferHandle>& mask, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, const AudioAttentionCaptureRequest& capture) {
  constexpr std::string_view label = "K8V4 roped-cache sequence attention";
  ZOV_TRY(check_cached_pass(label, q, cos, sin, layout, lane, layout.key_len));
  // A mask has to cover every query row against every key, as its element count comes from the
  // whole layout.
  if (mask) ZOV_TRY(ensure_f32_buffer_len(*mask, ZOV_TRY(layout.mask_elems()), fmt::format("{} mask", label)));
  ZOV_TRY(check_caches(key_cache, value_cache, layout.num_kv_heads, layout.head_dim, lane, label));
  ZOV_TRY(check_key_window(layout.key_len, lane, label));
  const MetalBufferHandle out = ZOV_TRY(new_output(recording, layout, label));
  // The two zeros are the range fields, which have no use here because visibility comes from the
  // dense mask.
  const MetalBufferHandle params =
      ZOV_TRY(new_roped_cache_sequence_attention_params_buffer(recording, layout, lane, mask.has_value(), 0, 0));
  // The null plan and the empty suffix go together: they mark `visibility` as a dense mask and
  // allow the chunked form.
  ZOV_TRY(routed_cached_attention(recording, q, key_cache, value_cache, cos, sin, layout, lane, params, out, mask,
                                  nullptr, ""));
  // The trace carries this name for whichever route ran, so outputs of the precompute and chunked
  // routes appear under the base kernel's name too.
  ZOV_TRY(trace_output(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4", out, layout));
  // The summary works from the query and the key cache, not from `out`, so it does not depend on
  // the route taken above. What it returns has to travel with the output to whoever reads the
  // capture.
  AudioAttentionRowMassPending pending = ZOV_TRY(
      maybe_encode_audio_frontier_tail_stop_summary_k8_v4(recording, q, key_cache, cos, sin, layout, lane, capture));
  return Tq1sCachedAttentionOutput{out, std::move(pending)};
}

// Same pass with visibility given as ranges of key positions instead of a dense mask. The sparse
// plans get the first chance to produce `out`, and the ordinary routes run when neither applies.
Result<Tq1sCachedAttentionOutput> encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const Tq1sRangeAttentionMaskPlan& plan, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, const AudioAttentionCaptureRequest& capture) {
  constexpr std::string_view label = "K8V4 roped-cache sequence attention range-mask";
  ZOV_TRY(check_cached_pass(label, q, cos, sin, layout, lane, layout.key_len));
  ZOV_TRY(check_caches(key_cache, value_cache, layout.num_kv_heads, layout.head_dim, lane, label));
  ZOV_TRY(check_key_window(layout.key_len, lane, label));
  // The kernel reads visible_count staged pairs.
  const std::uint64_t pair_bytes = 8 * std::uint64_t{plan.visible_count};
  if (plan.visible_count != 0)
    ZOV_TRY(ensure_byte_buffer_len(plan.visible_range_pairs, 0, pair_bytes, fmt::format("{} visible ranges", label)));
  const MetalBufferHandle out = ZOV_TRY(new_output(recording, layout, label));
  // The mask flag is false although visibility is limited, because the limit is described by the
  // query start and the pair count. This record serves the ordinary routes; a sparse pass builds
  // its own from the compact layout.
  const MetalBufferHandle params = ZOV_TRY(new_roped_cache_sequence_attention_params_buffer(
      recording, layout, lane, false, plan.query_start, plan.visible_count));
  // When a sparse pass ran, `out` is complete and no summary is encoded. The pending state is then
  // the None form, as a request with capture set has already failed inside the helper.
  if (ZOV_TRY(sparse_range_mask_attention(recording, q, key_cache, value_cache, cos, sin, plan, layout, lane, out,
                                          capture)))
    return Tq1sCachedAttentionOutput{out, AudioAttentionRowMassPending{AudioAttentionRowMassPending::None{capture}}};
  // With no pairs the slot is left unbound, and the count of 0 in the record tells the kernel so.
  const std::optional<MetalBufferHandle> pairs =
      plan.visible_count ? std::optional<MetalBufferHandle>(plan.visible_range_pairs) : std::nullopt;
  // Passing the plan lets a precompute route build the dense mask it needs, while the other routes
  // read the pairs.
  ZOV_TRY(routed_cached_attention(recording, q, key_cache, value_cache, cos, sin, layout, lane, params, out, pairs,
                                  &plan, "_range_mask"));
  ZOV_TRY(trace_output(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4_range_mask", out, layout));
  AudioAttentionRowMassPending pending = ZOV_TRY(
      maybe_encode_audio_frontier_tail_stop_summary_k8_v4(recording, q, key_cache, cos, sin, layout, lane, capture));
  return Tq1sCachedAttentionOutput{out, std::move(pending)};
}

// Attention over several pieces of the lane, each mapping a run of physical slots to logical
// positions. The ranges are checked first, and from them the furthest position read is derived,
// which sets how long the tables and the mask must be.
Result<MetalBufferHandle> encode_attention_sequence_gqa_roped_cache_k8_v4_ranges(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const std::optional<MetalBufferHandle>& mask, std::uint64_t num_heads, std::uint64_t num_kv_heads,
    std::uint64_t head_dim, std::uint64_t query_len, const Tq1sDecodeLaneLayout& lane,
    std::span<const Tq1sKvRange> ranges, std::uint32_t query_logical_start, std::uint32_t mask_stride) {
  constexpr std::string_view label = "K8V4 range-aware roped-cache sequence attention";
  ZOV_TRY(lane.validate(label));
  ZOV_TRY(check_cache_head_dim(head_dim, label));
  if (num_heads == 0 || num_kv_heads == 0) return fail(fmt::format("{}: zero heads", label));
  if (query_len == 0) return fail(fmt::format("{}: zero query_len", label));
  // The last logical position any query reads (keys past a row's own position are skipped).
  std::optional<std::uint64_t> last_read;
  // Inclusive position of the last query row: a start of 10 with 4 rows gives 13. Query length 0
  // was refused above, so the subtraction does not wrap, and the sum is formed in 64 bits.
  const std::uint64_t last_query = std::uint64_t{query_logical_start} + query_len - 1;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Tq1sKvRange& r = ranges[i];
    // Empty ranges may hold any start values, since they are skipped before their ends are
    // computed.
    if (r.length == 0) continue;
    std::uint32_t end;
    // The ends are exclusive and kept in 32 bits like the fields themselves. A wrapped end would
    // look small and slip past the capacity test that follows.
    if (__builtin_add_overflow(r.physical_start, r.length, &end))
      return fail(fmt::format("K8V4 range-aware: range[{}] physical_start + length overflow", i));
    // An end equal to the capacity is accepted, as the last slot read is end - 1.
    if (end > lane.lane_capacity)
      return fail(fmt::format("K8V4 range-aware: range[{}] physical end {} > lane_capacity {}", i, end,
                              lane.lane_capacity));
    // `end` is reused and from here on means the logical end, which need not equal the physical
    // one.
    if (__builtin_add_overflow(r.logical_start, r.length, &end))
      return fail(fmt::format("K8V4 range-aware: range[{}] logical_start + length overflow", i));
    // A range that starts after the last query is seen by no row and adds nothing. Otherwise its
    // last position counts, cut to the last query: logical start 8 and length 10 end at 17, and
    // with last_query 13 the value is 13.
    if (r.logical_start <= last_query)
      last_read = std::max(last_read.value_or(0), std::min<std::uint64_t>(end - 1, last_query));
  }
  const std::uint64_t q_elems =
      ZOV_TRY(checked_product({query_len, num_heads, head_dim}, "K8V4 range-aware: q elements overflow"));
  ZOV_TRY(ensure_f32_buffer_len(q, q_elems, "K8V4 range-aware q"));
  // The tables and the mask hold what the kernel reads: rows 0 .. last_read, and element
  // row * mask_stride + position of every row (the last row reads furthest).
  if (last_read) {
    // Rows 0 to last_read are needed, hence the + 1: last_read 13 and head_dim 64 need 14 * 64 =
    // 896 values in each table. Without any position to read, tables and mask are left unchecked.
    std::uint64_t table;
    if (mul(*last_read + 1, head_dim, &table)) return fail("K8V4 range-aware: table overflow");
    ZOV_TRY(ensure_f32_buffer_len(cos, table, "K8V4 range-aware cos"));
    ZOV_TRY(ensure_f32_buffer_len(sin, table, "K8V4 range-aware sin"));
    if (mask) {
      std::uint64_t rows;
      const std::uint64_t last_row_pos = std::min<std::uint64_t>(*last_read, last_query);
      // The last row begins at (query_len - 1) * mask_stride. With 4 rows, a stride of 20 and last
      // position 13 the mask needs 3 * 20 + 13 + 1 = 74 values, not a full 80. The second
      // comparison catches a sum that wraps past 64 bits.
      if (mul(query_len - 1, mask_stride, &rows) || rows + last_row_pos + 1 < rows)
        return fail("K8V4 range-aware: mask overflow");
      ZOV_TRY(ensure_f32_buffer_len(*mask, rows + last_row_pos + 1, "K8V4 range-aware mask"));
    }
  }
  ZOV_TRY(check_caches(key_cache, value_cache, num_kv_heads, head_dim, lane, "K8V4 range-aware"));
  // The key length of 1 is a filler. This layout is used to size the output, which depends on the
  // query rows, the heads and head_dim alone.
  const Tq1sSequenceAttentionLayout layout{query_len, 1, num_heads, num_kv_heads, head_dim};
  const MetalBufferHandle out = ZOV_TRY(new_output(recording, layout, "K8V4 range-aware"));
  // This call also refuses a list without a non-empty range, which the loop above lets through.
  const Tq1sRangesAttentionBuffers staged = ZOV_TRY(new_roped_cache_sequence_attention_ranges_buffers(
      recording, num_heads, num_kv_heads, head_dim, query_len, lane, mask.has_value(), mask_stride,
      query_logical_start, ranges));
  // The mask slot comes before the ranges and stays empty without a mask, so the ranges and the
  // output keep their indices.
  const MetalBufferBinding bindings[] = {{q},
                                         scales_of(key_cache),
                                         codes_of(key_cache),
                                         scales_of(value_cache),
                                         codes_of(value_cache),
                                         {staged.params},
                                         {cos},
                                         {sin},
                                         {mask},
                                         {staged.ranges},
                                         {out}};
  ZOV_TRY(dispatch(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4_ranges", bindings, query_len, num_heads));
  return out;
}

// ---- Over keys and values already phased ----

Result<void> encode_plain_sequence_attention_gqa(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
                                                 const MetalBufferHandle& k, const MetalBufferHandle& v,
                                                 const std::optional<MetalBufferHandle>& mask,
                                                 const MetalBufferHandle& out,
                                                 const Tq1sSequenceAttentionLayout& layout) {
  // The f32 form can be served by one of the fused kernels, depending on the switches and the head
  // ratio.
  return plain_attention(recording, q, k, v, mask, out, layout, false);
}

Result<void> encode_plain_sequence_attention_gqa_f16_kv(Tq1sCommandBufferRecording& recording,
                                                        const MetalBufferHandle& q, const MetalBufferHandle& k,
                                                        const MetalBufferHandle& v,
                                                        const std::optional<MetalBufferHandle>& mask,
                                                        const MetalBufferHandle& out,
                                                        const Tq1sSequenceAttentionLayout& layout) {
  // The f16 form has a single kernel, so the fusion switches do not affect it.
  return plain_attention(recording, q, k, v, mask, out, layout, true);
}

// ---- Sparse plans ----

namespace {

// The shared checks of the two sparse entry points: layouts, head_dim, q, the tables of
// full_key_len rows, the source index buffer, (the source lengths), the key biases and the caches.
Result<void> check_sparse_pass(std::string_view label, const MetalBufferHandle& q,
                               const Tq1sMetalKvCacheBuffers& key_cache, const Tq1sMetalKvCacheBuffers& value_cache,
                               const MetalBufferHandle& cos, const MetalBufferHandle& sin,
                               const MetalBufferHandle& source_indices, const MetalBufferHandle* source_lengths,
                               const MetalBufferHandle& key_bias, std::uint64_t full_key_len,
                               const Tq1sSequenceAttentionLayout& compact, const Tq1sDecodeLaneLayout& lane) {
  // The compact layout sizes the query and the heads, while the tables are checked for
  // full_key_len rows: kept entries refer to positions of the full window, not to their place in
  // the compact list.
  ZOV_TRY(check_cached_pass(label, q, cos, sin, compact, lane, full_key_len));
  // Each compact key needs its own entry in the index, length and bias arrays, so the three are
  // held to the same count. A null `source_lengths` marks the exact plan, which has none.
  ZOV_TRY(ensure_u32_entries(source_indices, compact.key_len, fmt::format("{} source index buffer too small", label)));
  if (source_lengths)
    ZOV_TRY(ensure_u32_entries(*source_lengths, compact.key_len,
                               fmt::format("{} source length buffer too small", label)));
  ZOV_TRY(ensure_f32_buffer_len(key_bias, compact.key_len, fmt::format("{} key bias", label)));
  ZOV_TRY(check_caches(key_cache, value_cache, compact.num_kv_heads, compact.head_dim, lane, label));
  // Both callers narrow this length to a u32 parameter after the checks, and the test here
  // guarantees that the cast keeps its value.
  if (full_key_len > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("{} key_len {} exceeds u32", label, full_key_len));
  return {};
}

}  // namespace

// Attends to a chosen subset of cached keys in one dispatch. The kernel decodes the listed
// positions straight from the quantised cache, adds the bias per key and applies the visible
// ranges.
Result<void> encode_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const MetalBufferHandle& source_indices, const MetalBufferHandle& key_bias, std::uint64_t full_key_len,
    const Tq1sRangeAttentionMaskPlan& plan, const Tq1sSequenceAttentionLayout& compact,
    const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& out) {
  constexpr std::string_view label = "K8V4 exact sparse roped-cache sequence attention";
  ZOV_TRY(check_sparse_pass(label, q, key_cache, value_cache, cos, sin, source_indices, nullptr, key_bias,
                            full_key_len, compact, lane));
  if (plan.visible_count != 0)
    ZOV_TRY(ensure_byte_buffer_len(plan.visible_range_pairs, 0, 8 * std::uint64_t{plan.visible_count},
                                   fmt::format("{} visible ranges", label)));
  // The product is formed without an overflow test because `check_sparse_pass` has already formed
  // the same one, checked, for the query buffer.
  ZOV_TRY(ensure_f32_buffer_len(out, compact.query_len * compact.num_heads * compact.head_dim,
                                fmt::format("{} out", label)));
  // The record is built from the compact layout, so its key_len counts the listed keys. The query
  // start and pair count still refer to positions of the full window.
  const MetalBufferHandle params = ZOV_TRY(new_roped_cache_sequence_attention_params_buffer(
      recording, compact, lane, false, plan.query_start, plan.visible_count));
  // Gives the kernel the length of the original window, which the compact record no longer holds.
  const MetalBufferHandle full = ZOV_TRY(u32_param(recording, static_cast<std::uint32_t>(full_key_len)));
  const std::optional<MetalBufferHandle> pairs =
      plan.visible_count ? std::optional<MetalBufferHandle>(plan.visible_range_pairs) : std::nullopt;
  const MetalBufferBinding bindings[] = {{q},
                                         scales_of(key_cache),
                                         codes_of(key_cache),
                                         scales_of(value_cache),
                                         codes_of(value_cache),
                                         {params},
                                         {cos},
                                         {sin},
                                         {source_indices},
                                         {key_bias},
                                         {pairs},
                                         {out},
                                         {full}};
  return dispatch(recording, "tq1s_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse", bindings,
                  compact.query_len, compact.num_heads);
}

// Works in two dispatches: the first decodes the cache and merges runs of source positions into
// compact f16 keys and values, the second runs attention over them. The merged tensors live in
// transient scratch between the two.
Result<void> encode_attention_sequence_gqa_roped_cache_k8_v4_sparse(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const MetalBufferHandle& source_indices, const MetalBufferHandle& source_lengths,
    const MetalBufferHandle& key_bias, std::uint64_t full_key_len, std::uint32_t query_start,
    const Tq1sSequenceAttentionLayout& compact, const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& out) {
  constexpr std::string_view label = "K8V4 sparse roped-cache sequence attention";
  ZOV_TRY(check_sparse_pass(label, q, key_cache, value_cache, cos, sin, source_indices, &source_lengths, key_bias,
                            full_key_len, compact, lane));
  const std::uint64_t elems = ZOV_TRY(checked_product({compact.key_len, compact.num_kv_heads, compact.head_dim},
                                                      "sparse compact K/V element count overflow"));
  // Keys and values take the same space: 40 compact keys, 4 KV heads and head_dim 64 make 10240
  // values, so 20480 bytes each.
  const std::uint64_t k_bytes = ZOV_TRY(checked_f16_bytes(elems, "K8V4 sparse merged K scratch"));
  const std::uint64_t v_bytes = ZOV_TRY(checked_f16_bytes(elems, "K8V4 sparse merged V scratch"));
  const MetalBufferHandle keys = ZOV_TRY(
      scratch::transient_scratch_buffer(recording.runtime(), Tq1sScratchSlot::audio_kv_sparse_merged_keys, k_bytes));
  const MetalBufferHandle values = ZOV_TRY(
      scratch::transient_scratch_buffer(recording.runtime(), Tq1sScratchSlot::audio_kv_sparse_merged_values, v_bytes));
  // The build step has no query rows to place, so its range fields are 0. The query start is given
  // to the second dispatch, which makes a record of its own.
  const MetalBufferHandle params =
      ZOV_TRY(new_roped_cache_sequence_attention_params_buffer(recording, compact, lane, false, 0, 0));
  const MetalBufferHandle full = ZOV_TRY(u32_param(recording, static_cast<std::uint32_t>(full_key_len)));
  const MetalBufferBinding bindings[] = {scales_of(key_cache),
                                         codes_of(key_cache),
                                         scales_of(value_cache),
                                         codes_of(value_cache),
                                         {params},
                                         {cos},
                                         {sin},
                                         {source_indices},
                                         {source_lengths},
                                         {keys},
                                         {values},
                                         {full}};
  // One group builds one compact key for one KV head, so this grid follows the keys and not the
  // query rows. It must be encoded before the attention below, which reads both scratch buffers.
  ZOV_TRY(dispatch(recording, "tq1s_build_sparse_merged_kv_f16", bindings, compact.key_len, compact.num_kv_heads));
  // The source indices are passed on as the positions of the compact keys. The lengths and the
  // query start form the causality argument, with which the kernel can tell where each merged run
  // lies relative to a query row.
  return encode_attention_sequence_gqa_roped_f16_kv_key_bias(recording, q, keys, values, source_indices, key_bias, cos,
                                                             sin, out, full_key_len, compact, lane,
                                                             Tq1sSparseCausality{source_lengths, query_start});
}

// Attention over compact f16 keys and values with a bias per key. It checks every buffer itself,
// as it can be called without the merge step. Causality is optional, and without it no source
// lengths are bound.
Result<void> encode_attention_sequence_gqa_roped_f16_kv_key_bias(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const MetalBufferHandle& k,
    const MetalBufferHandle& v, const MetalBufferHandle& source_positions, const MetalBufferHandle& key_bias,
    const MetalBufferHandle& cos, const MetalBufferHandle& sin, const MetalBufferHandle& out,
    std::uint64_t full_key_len, const Tq1sSequenceAttentionLayout& compact, const Tq1sDecodeLaneLayout& lane,
    const std::optional<Tq1sSparseCausality>& causal) {
  constexpr std::string_view label = "roped f16-KV key-bias sequence attention";
  ZOV_TRY(compact.validate(label));
  ZOV_TRY(lane.validate(label));
  const std::uint64_t q_elems = ZOV_TRY(checked_product({compact.query_len, compact.num_heads, compact.head_dim},
                                                        fmt::format("{} q elements overflow", label)));
  ZOV_TRY(ensure_f32_buffer_len(q, q_elems, fmt::format("{} q", label)));
  // These are counts of compact entries, while the tables below are checked against the full key
  // length, because source positions index the full window.
  const std::uint64_t kv_elems = ZOV_TRY(checked_product({compact.key_len, compact.num_kv_heads, compact.head_dim},
                                                         "sparse compact K/V element count overflow"));
  ZOV_TRY(ensure_f16_buffer_len(k, kv_elems, fmt::format("{} k", label)));
  ZOV_TRY(ensure_f16_buffer_len(v, kv_elems, fmt::format("{} v", label)));
  ZOV_TRY(ensure_u32_entries(source_positions, compact.key_len,
                             fmt::format("{} source position buffer too small", label)));
  ZOV_TRY(ensure_f32_buffer_len(key_bias, compact.key_len, fmt::format("{} bias", label)));
  std::uint64_t table;
  if (mul(full_key_len, compact.head_dim, &table)) return fail(fmt::format("{} table overflow", label));
  ZOV_TRY(ensure_f32_buffer_len(cos, table, fmt::format("{} cos", label)));
  ZOV_TRY(ensure_f32_buffer_len(sin, table, fmt::format("{} sin", label)));
  if (causal)
    ZOV_TRY(ensure_u32_entries(causal->source_lengths, compact.key_len,
                               fmt::format("{} source length buffer too small", label)));
  ZOV_TRY(ensure_f32_buffer_len(out, q_elems, fmt::format("{} out", label)));
  // Without causality the query start is 0. The pair count is 0 in both cases, as this kernel has
  // no binding for visible ranges.
  const MetalBufferHandle params = ZOV_TRY(new_roped_cache_sequence_attention_params_buffer(
      recording, compact, lane, false, causal ? causal->query_start : 0, 0));
  // Bound last, so that leaving it empty does not move any other buffer index.
  std::optional<MetalBufferHandle> lengths;
  if (causal) lengths = causal->source_lengths;
  // The kernel reads table rows below the bound length of cos (full_key_len rows bound exactly).
  const MetalBufferBinding bindings[] = {{q}, {k}, {v}, {params}, {cos}, {sin}, {source_positions}, {key_bias}, {out},
                                         {lengths}};
  return dispatch(recording, "tq1s_attention_sequence_gqa_roped_f16_kv_key_bias", bindings, compact.query_len,
                  compact.num_heads);
}

}  // namespace vorel_metal::model::tq1s_metal
