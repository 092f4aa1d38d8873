/*
 * Encodes a prefill pass of decoder layers over a batch of rows on Metal and returns either the
 * last hidden rows or argmax ids with logits. The entry points check and wrap their input, then
 * call one implementation, which settles sizes, plan and buffers first and encodes the GPU work
 * inside a single recording callback. Hidden rows alternate between two scratch buffers from layer
 * to layer. An active R5 plan runs the middle layers on fewer leading audio rows, relying on keys
 * and values an earlier pass left in the cache. Otherwise a per-thread buffer can replay stored
 * layer outputs, steered by marks in the features bookkeeping that are updated after the recording
 * succeeds.
 */
#include "vorel-metal/src/model/tq1s_metal/prefill.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/masked_argmax.h"
#include "vorel-metal/src/model/tq1s_metal/norm_rope.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/sparse_plan.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {


// Looked up on the first call and kept from then on; C++ runs the initialisation of a local static
// once even when threads race to it.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = vorel_core::log::get("vorel_metal::model::tq1s_metal::prefill");
  return log;
}

bool on(const features::FlagSwitch& flag) { return features::is_set(flag); }
// A relaxed load yields the value alone and orders no other memory around it.
std::uint64_t count(const features::CountSwitch& s) { return s.load(std::memory_order_relaxed); }

// rows x width elements as an f32 byte count (or offset): "{overflow}" when the product overflows
// or reaches 2^62 elements.
Result<std::uint64_t> f32_bytes_of(std::uint64_t rows, std::uint64_t width, std::string_view overflow) {
  // Below 2^62 elements the factor 4 stays below 2^64, so this multiplication cannot wrap.
  return 4 * ZOV_TRY(checked_f32_elems(rows, width, overflow));
}

// Element count, then its byte count, each with its own message (the R5 slot sizes).
Result<std::uint64_t> slot_bytes(std::uint64_t rows, std::uint64_t width, std::string_view elem_message,
                                 std::string_view byte_message) {
  const std::uint64_t n = ZOV_TRY(checked_mul(rows, width, elem_message));
  // The limit must be tested before the multiplication by 4, which is itself unchecked.
  if (n >= kF32ElementLimit) return fail(std::string(byte_message));
  return n * 4;
}

std::uint64_t embedding_rows(const Tq1sTokenRows& rows) { return rows.embedding->shape[0]; }
std::uint64_t embedding_width(const Tq1sTokenRows& rows) { return rows.embedding->shape[1]; }

// The checks every token-row entry point makes before anything is encoded: the id count, the
// embedding's width and every id against the vocabulary.
Result<void> check_token_rows(const Tq1sTokenRows& rows, std::uint64_t expected_count, std::uint64_t hidden_dim,
                              std::string_view prefix, bool check_count) {
  // Must come first: the width and vocabulary checks below dereference the embedding.
  if (rows.embedding == nullptr) return fail(fmt::format("{}row decode requires an embedding weight", prefix));
  // The hybrid entry point turns this check off because it has already compared prefix plus suffix
  // with the batch size.
  if (check_count && rows.ids.size() != expected_count)
    return fail(fmt::format("row decode token count {} does not match prefill token_count {}", rows.ids.size(),
                            expected_count));
  if (embedding_width(rows) != hidden_dim)
    return fail(fmt::format("{}row decode output dim {} does not match prefill hidden_dim {}", prefix,
                            embedding_width(rows), hidden_dim));
  const std::uint64_t vocabulary = embedding_rows(rows);
  for (std::size_t i = 0; i < rows.ids.size(); ++i) {
    const std::int32_t id = rows.ids[i];
    // Valid ids run from 0 to vocabulary - 1: with 100 rows, 99 passes while 100 and -1 fail. The
    // gather uses ids as row numbers, so this is what keeps it inside the embedding.
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocabulary)
      return fail(fmt::format("{}row decode token id {} at row {} outside the vocabulary of {} rows", prefix, id, i,
                              vocabulary));
  }
  return {};
}

// The embedding must be non-null, which check_token_rows establishes. Callers give `output_offset`
// in elements, not bytes: 0 for a whole batch, or prefix_rows x hidden_dim for a hybrid's suffix,
// so 40 prefix rows of width 1024 put the suffix at element 40960.
Result<void> gather_rows(Tq1sCommandBufferRecording& recording, const Tq1sTokenRows& rows,
                         const MetalBufferHandle& output, std::uint64_t output_offset) {
  const TurboQuantWeightTensor& e = *rows.embedding;
  return dispatch::encode_decode_rows_i32_to_buffer_offset(recording, e.format, e.buffers, e.shape[0], rows.ids,
                                                           output, output_offset, e.shape[1] / 32);
}

// audio_prefix of the sparse plan test: 0 for one range [0, >= key_len), else the end of the first
// range that starts at 0 (clamped to key_len), 0 when none does.
std::uint64_t sparse_audio_prefix(VisibleRanges ranges, std::uint64_t key_len) {
  if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second >= key_len) return 0;
  // With key_len 100, ranges [0, 40) and [60, 100) give 40, while a lone [10, 50) gives 0 because
  // it does not start at 0.
  for (const auto& [start, end] : ranges)
    if (start == 0) return std::min(key_len, end);
  return 0;
}

// Tells resolve_layer_mask whether to keep the range form for the layers. It needs a stride of at
// least 2 and one of the two row-protection counts set; after that either an exact plan must exist
// or the ranges must be mergeable, depending on the exact switch.
bool sparse_path_may_serve(const Tq1sRangeAttentionMaskPlan& plan, std::uint64_t key_len) {
  if (count(features::AUDIO_KV_SPARSE_OLD_STRIDE) < 2) return false;
  if (!features::count_set(count(features::AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS)) &&
      !features::count_set(count(features::AUDIO_KV_SPARSE_DENSE_TAIL)))
    return false;
  const VisibleRanges ranges(plan.visible_ranges);
  const std::uint64_t prefix = sparse_audio_prefix(ranges, key_len);
  if (on(features::AUDIO_KV_SPARSE_EXACT_ENABLED))
    return exact_sparse_attention_plan_inner(key_len, ranges, prefix).has_value();
  return sparse_attention_plan_can_merge(key_len, ranges, prefix);
}

// ---- Layer-stride cache (per thread) ----

struct LayerStrideState {
  std::optional<MetalBufferHandle> buffer;  // layers x per-layer bytes
};
// Thread-local, so the buffer outlives a pass and the next pass on the same thread can reuse it,
// while other threads have their own.
LayerStrideState& layer_stride_state() {
  thread_local LayerStrideState state;
  return state;
}

// What a pass fixes for the layer-stride cache before recording. `generation` both selects the
// layers to recompute and becomes their mark afterwards, and `per_layer_bytes` is the distance
// between two layers' outputs in `cache`.
struct LayerStrideArm {
  std::uint64_t stride = 0;
  std::uint64_t generation = 0;
  std::uint64_t per_layer_bytes = 0;
  MetalBufferHandle cache;
};

Result<std::uint64_t> layer_cache_offset(std::uint64_t layer, std::uint64_t per_layer_bytes) {
  return checked_mul(layer, per_layer_bytes, "audio_kv layer cache offset overflow");
}

// ---- Masks of a window of the pass's rows (R5) ----

// Values per query row of the pass's mask: the key length, or a Ranges mask's stride.
std::uint64_t mask_row_width(const std::optional<Tq1sStrictMetalMask>& mask, std::uint64_t key_len) {
  if (mask)
    if (const auto* r = std::get_if<Tq1sStrictMetalMask::Ranges>(&mask->kind)) return r->mask_stride;
  return key_len;
}

// What a layer over rows skip .. skip + rows - 1 of the pass receives: the RangeMask's sub-plan
// (filled into `window` unless inline), the dense mask's rows copied into `window`, a Ranges mask
// with its logical start and mask rows moved by `skip`, or none.
Result<Tq1sStrictMetalMask> window_mask(Tq1sCommandBufferRecording& recording,
                                        const std::optional<Tq1sStrictMetalMask>& mask, std::uint64_t skip,
                                        std::uint64_t rows, std::uint64_t key_len, const MetalBufferHandle& window) {
  if (!mask) return Tq1sStrictMetalMask{Tq1sStrictMetalMask::None{}};
  if (const auto* rm = std::get_if<Tq1sStrictMetalMask::RangeMask>(&mask->kind)) {
    // The sub-plan's query start moves by `skip`, so row 0 of the window is masked like row `skip`
    // of the pass. The sum is taken in 64 bits.
    Tq1sRangeAttentionMaskPlan sub =
        ZOV_TRY(rm->plan.with_subrange(window, std::uint64_t{rm->plan.query_start} + skip, rows, key_len));
    // Inline, the layer gets the plan itself and no fill is encoded. Unlike resolve_layer_mask,
    // this choice does not consult the sparse test: with the switch off, a window is given a dense
    // mask.
    if (on(features::STRICT_METAL_INLINE_RANGE_MASK))
      return Tq1sStrictMetalMask{Tq1sStrictMetalMask::RangeMask{std::move(sub)}};
    // The fill goes into the same recording, ahead of the layers that read the window as a dense
    // mask.
    ZOV_TRY(encode_range_attention_mask_plan(recording.runtime(), recording.encoder(), sub));
    return Tq1sStrictMetalMask{Tq1sStrictMetalMask::Buffer{window}};
  }
  if (const auto* b = std::get_if<Tq1sStrictMetalMask::Buffer>(&mask->kind)) {
    // Rows are key_len values wide, so with skip 60 and key_len 200 the copy starts at element
    // 12000, byte 48000.
    const std::uint64_t offset = ZOV_TRY(f32_bytes_of(skip, key_len, "R5 mask row offset overflow"));
    ZOV_TRY(encode_buffer_copy_f32(recording, window, 0, b->mask, offset,
                                   ZOV_TRY(checked_mul(rows, key_len, "R5 mask row count overflow"))));
    return Tq1sStrictMetalMask{Tq1sStrictMetalMask::Buffer{window}};
  }
  if (const auto* r = std::get_if<Tq1sStrictMetalMask::Ranges>(&mask->kind)) {
    Tq1sStrictMetalMask::Ranges moved = *r;
    // Added in 64 bits so that a start beyond the 32-bit field is caught before the narrowing
    // below instead of wrapping.
    const std::uint64_t start = std::uint64_t{r->query_logical_start} + skip;
    if (start > std::numeric_limits<std::uint32_t>::max()) return fail("R5 ranges query logical start exceeds u32");
    moved.query_logical_start = static_cast<std::uint32_t>(start);
    // The dense part is optional. When present its rows are mask_stride wide rather than key_len,
    // and it must be replaced by the window copy so that its row 0 matches the moved logical
    // start.
    if (r->mask) {
      const std::uint64_t offset = ZOV_TRY(f32_bytes_of(skip, r->mask_stride, "R5 mask row offset overflow"));
      ZOV_TRY(encode_buffer_copy_f32(recording, window, 0, *r->mask, offset,
                                     ZOV_TRY(checked_mul(rows, r->mask_stride, "R5 mask row count overflow"))));
      moved.mask = window;
    }
    return Tq1sStrictMetalMask{std::move(moved)};
  }
  return Tq1sStrictMetalMask{Tq1sStrictMetalMask::None{}};
}

// Five transient buffers and a layer scratch for a window of `rows` rows (compact or slope mode).
struct R5Window {
  MetalBufferHandle hidden_a, hidden_b, query_cos, query_sin, mask;
  Tq1sPrefillLayerScratch scratch;
  // The pass's dims with `rows` replaced by the window's row count; layers on the window must get
  // these and not the full dims.
  Tq1sPrefillLayerDims dims;
};

// The overflow texts for a window's three element counts and byte counts, so that one allocator
// can report in the wording of either mode.
struct R5Messages {
  std::string_view hidden_elem, hidden_bytes, qcs_elem, qcs_bytes, mask_elem, mask_bytes;
};
constexpr R5Messages kCompactMessages{"R5 compact hidden elem overflow",    "R5 compact hidden byte count overflow",
                                      "R5 compact query_cos elem overflow", "R5 compact query_cos byte count overflow",
                                      "R5 compact mask elem overflow",      "R5 compact mask byte count overflow"};
constexpr R5Messages kSlopeMessages{"R5 slope hidden elem overflow", "R5 slope hidden byte count overflow",
                                    "R5 slope qcs elem overflow",    "R5 slope qcs byte count overflow",
                                    "R5 slope mask elem overflow",   "R5 slope mask byte count overflow"};

// Works out and checks all three sizes before it takes a buffer. Compact mode calls this once for
// the pass; slope mode calls it for each middle layer, because its row count can shrink from layer
// to layer.
Result<R5Window> take_r5_window(runtime::Tq1sDirectMetalRuntime& rt, const Tq1sPrefillLayerDims& dims,
                                std::uint64_t rows, std::uint64_t mask_width, const R5Messages& m) {
  const std::uint64_t hidden = ZOV_TRY(slot_bytes(rows, dims.hidden_dim, m.hidden_elem, m.hidden_bytes));
  const std::uint64_t qcs = ZOV_TRY(slot_bytes(rows, dims.head_dim, m.qcs_elem, m.qcs_bytes));
  const std::uint64_t mask = ZOV_TRY(slot_bytes(rows, mask_width, m.mask_elem, m.mask_bytes));
  auto take = [&](Tq1sScratchSlot slot, std::uint64_t bytes) {
    // Asks for at least 4 bytes, so a zero-sized product still requests a non-empty buffer.
    return scratch::transient_scratch_buffer(rt, slot, std::max<std::uint64_t>(bytes, 4));
  };
  Tq1sPrefillLayerDims window_dims = dims;
  window_dims.rows = rows;
  MetalBufferHandle a = ZOV_TRY(take(Tq1sScratchSlot::audio_kv_compact_hidden_a, hidden));
  MetalBufferHandle b = ZOV_TRY(take(Tq1sScratchSlot::audio_kv_compact_hidden_b, hidden));
  MetalBufferHandle cos = ZOV_TRY(take(Tq1sScratchSlot::audio_kv_compact_query_cos, qcs));
  MetalBufferHandle sin = ZOV_TRY(take(Tq1sScratchSlot::audio_kv_compact_query_sin, qcs));
  MetalBufferHandle m_buf = ZOV_TRY(take(Tq1sScratchSlot::audio_kv_compact_mask, mask));
  Tq1sPrefillLayerScratch s = ZOV_TRY(Tq1sPrefillLayerScratch::allocate(rt, window_dims));
  return R5Window{std::move(a), std::move(b), std::move(cos), std::move(sin), std::move(m_buf), std::move(s), window_dims};
}

// Rows first .. first + rows - 1 of the query tables into the window's tables.
Result<void> copy_query_rows(Tq1sCommandBufferRecording& recording, const Tq1sPrefillRopeTables& rope,
                             const R5Window& w, std::uint64_t first, std::uint64_t head_dim,
                             std::string_view offset_message) {
  // Window rows keep the positions they had in the full batch, so their cos and sin come from row
  // `first` on. Taking them from row 0 would rotate the queries by the wrong positions.
  const std::uint64_t offset = ZOV_TRY(f32_bytes_of(first, head_dim, offset_message));
  // Not checked again: take_r5_window sized the tables from this same product and failed if it
  // overflowed.
  const std::uint64_t n = w.dims.rows * head_dim;
  ZOV_TRY(encode_buffer_copy_f32(recording, w.query_cos, 0, rope.query_cos, offset, n));
  return encode_buffer_copy_f32(recording, w.query_sin, 0, rope.query_sin, offset, n);
}

// Gives Some(40) or None for the log and error texts.
std::string optional_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// ---- Input and result records ----

std::string_view Tq1sPrefillStackInput::kind_text() const {
  // The cases are positions in the variant, so reordering its alternatives would change these
  // texts without a compile error.
  switch (kind.index()) {
    case 0: return "bf16_audio";
    case 1: return "bf16_via_f32";
    case 2: return "rows";
    default: return "bf16_prefix_rows_suffix";
  }
}

// A Bf16 batch counts entirely as audio and a hybrid counts its prefix. Rows and Bf16ViaF32 count
// 0, so they can activate neither the R5 plan nor the layer-stride cache.
std::uint64_t Tq1sPrefillStackInput::audio_rows(std::uint64_t token_count) const {
  if (std::holds_alternative<Bf16>(kind)) return token_count;
  if (const auto* h = std::get_if<Bf16PrefixRowsSuffix>(&kind)) return h->prefix_rows;
  return 0;
}

bool Tq1sPrefillStackInput::carries_audio() const {
  return std::holds_alternative<Bf16>(kind) || std::holds_alternative<Bf16PrefixRowsSuffix>(kind);
}

// Callable on an rvalue only, since it moves the handle out and leaves the result spent.
Result<Tq1sPrefillStackResult::Hidden> Tq1sPrefillStackResult::into_hidden() && {
  if (auto* h = std::get_if<Hidden>(&kind)) return std::move(*h);
  return fail("strict-Metal prefill stack expected hidden output, got logits");
}

Result<Tq1sPrefillStackLogits> Tq1sPrefillStackResult::into_logits() && {
  auto* l = std::get_if<Logits>(&kind);
  if (l == nullptr) return fail("strict-Metal prefill stack expected logits output, got hidden");
  auto* values = std::get_if<std::vector<std::int32_t>>(&l->argmax.value);
  // The argmax starts as a GPU buffer and becomes a vector once the implementation has read it
  // back; a buffer found here means that step did not happen.
  if (values == nullptr) return fail("strict-Metal prefill stack returned unread argmax buffer");
  AudioAttentionRowMassSummary summary = ZOV_TRY(l->capture.read_summary());
  return Tq1sPrefillStackLogits{std::move(*values), std::move(l->logits), std::move(summary), l->logits_written};
}

// Derives what the final norm and projection read. Of 110 rows with first_row 109 and hidden_dim
// 1024, one row remains, at byte 109 x 4096 = 446464. Compact mode passes rows and first_row
// already moved to the window.
Result<Tq1sPrefillStackProjectionLayouts> prefill_stack_projection_layouts(const Tq1sPrefillLayerDims& dims,
                                                                           const Tq1sFinalProjection& p) {
  // Also keeps the subtraction below from wrapping and leaves at least one row to project.
  if (p.first_row >= dims.rows)
    return fail(fmt::format("strict-Metal stack final projection first_row {} out of bounds for token_count {}",
                            p.first_row, dims.rows));
  const std::uint64_t rows = dims.rows - p.first_row;
  const runtime::Tq1sProjectionLayout layout{rows, dims.hidden_dim, 0, p.out_rows, p.blocks_per_row, p.qbytes};
  ZOV_TRY(layout.validate("strict-Metal stack final projection layout"));
  const std::uint64_t offset =
      ZOV_TRY(f32_bytes_of(p.first_row, dims.hidden_dim, "strict-Metal stack final projection byte offset overflow"));
  const std::uint64_t norm_elems =
      ZOV_TRY(checked_mul(rows, dims.hidden_dim, "strict-Metal stack final norm output element count overflow"));
  ZOV_TRY(ensure_f32_buffer_len(p.final_norm_out, norm_elems, "strict-Metal stack final norm output"));
  return Tq1sPrefillStackProjectionLayouts{rows, dims.hidden_dim, layout, offset};
}

std::optional<MetalBufferHandle> strict_metal_mask_buffer(const Tq1sStrictMetalMask& mask) {
  if (const auto* b = std::get_if<Tq1sStrictMetalMask::Buffer>(&mask.kind)) return b->mask;
  // This buffer holds the mask's values only once a fill of the plan has been encoded and run.
  if (const auto* r = std::get_if<Tq1sStrictMetalMask::RangeMask>(&mask.kind)) return r->plan.mask;
  // Stops rather than returning nullopt, because nullopt is the answer for None and a caller would
  // take a range mask for no mask at all.
  if (std::holds_alternative<Tq1sStrictMetalMask::Ranges>(mask.kind))
    vorel_core::panic(
        "Tq1sStrictMetalMask::buffer() called on Ranges variant; legacy paths do not support v4 range-aware masks. "
        "Dispatch via layer_mask() and route through the Ranges attention arm");
  return std::nullopt;
}

// Chooses the form the full-batch layers receive. When `fill_range_mask` comes back true, the
// caller must encode the plan's fill before the first layer, because the returned dense buffer is
// the plan's own, still unfilled.
Tq1sStrictMetalMask resolve_layer_mask(const std::optional<Tq1sStrictMetalMask>& mask, std::uint64_t key_len,
                                       bool& fill_range_mask) {
  fill_range_mask = false;
  if (!mask) return Tq1sStrictMetalMask{Tq1sStrictMetalMask::None{}};
  if (const auto* rm = std::get_if<Tq1sStrictMetalMask::RangeMask>(&mask->kind)) {
    if (on(features::STRICT_METAL_INLINE_RANGE_MASK) || sparse_path_may_serve(rm->plan, key_len)) return *mask;
    fill_range_mask = true;
    return Tq1sStrictMetalMask{Tq1sStrictMetalMask::Buffer{rm->plan.mask}};
  }
  return *mask;
}

// Decides whether the middle layers may skip leading audio rows. With 100 audio rows, 40 middle
// tokens and 110 rows in all, 60 rows are skipped and 50 remain. Ten layers with 2 leading and 2
// trailing make layers 2 to 7 the middle. An inactive plan still carries the counts that the log
// and the refusal message print.
R5Plan audio_kv_r5_plan(const Tq1sPrefillStackInput& input, std::uint64_t token_count,
                        std::span<const Tq1sPrefillStackLayer> layers) {
  R5Plan plan;
  plan.audio_rows = input.audio_rows(token_count);
  const std::uint64_t m = count(features::AUDIO_KV_REFRESH_MIDDLE_TOKENS);
  if (features::count_set(m)) plan.middle_tokens = m;
  // At least one layer runs on the full batch first. A Bf16 input reaches layer 0 straight from
  // its own buffer, so hidden_a holds no f32 rows that a window could be copied from before that
  // layer.
  plan.deep_leading = std::max<std::uint64_t>(1, count(features::AUDIO_KV_REFRESH_DEEP_LEADING));
  plan.deep_trailing = count(features::AUDIO_KV_REFRESH_DEEP_TRAILING);
  plan.compact_rows = token_count;
  plan.trailing_start = layers.size();
  std::uint64_t deep = 0;
  // The strict comparison leaves at least one middle layer, and the overflow test keeps two huge
  // counts from wrapping into a small sum.
  const bool fits = !__builtin_add_overflow(plan.deep_leading, plan.deep_trailing, &deep) && deep < layers.size();
  if (!input.carries_audio() || plan.audio_rows == 0 || !plan.middle_tokens || plan.audio_rows <= m || !fits)
    return plan;
  const std::uint64_t skip = plan.audio_rows - m;
  // The middle layers keep the keys and values an earlier pass stored for the dropped rows; only
  // slots that such a pass wrote may stand in for them.
  for (std::uint64_t i = plan.deep_leading; i < layers.size() - plan.deep_trailing; ++i) {
    const Tq1sPrefillStackLayer& l = layers[i];
    std::uint64_t end = 0;
    // Slots cache_write_offset up to cache_write_offset + skip - 1 will not be rewritten in this
    // layer, so all of them must lie below prior_valid_len. One layer that falls short disables
    // the plan for the whole pass. Slope mode drops at most `skip` rows, so the same test covers
    // it.
    if (__builtin_add_overflow(l.refs.cache_write_offset, skip, &end) || end > l.prior_valid_len) return plan;
  }
  plan.active = true;
  plan.skip_rows = skip;
  plan.compact_rows = token_count - skip;
  plan.trailing_start = layers.size() - plan.deep_trailing;
  // Slope mode also needs trailing layers: they follow a stitch that restores the full batch from
  // a window whose size varied on the way.
  plan.slope = plan.deep_trailing != 0 && count(features::AUDIO_KV_REFRESH_SLOPE_STEP) != 0;
  return plan;
}

// ---- The pass ----

Result<Tq1sPrefillStackResult> strict_metal_virtual_rope_prefill_stack_impl(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sPrefillStackInput& input,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const std::optional<Tq1sFinalProjection>& final_projection,
    bool skip_kv_store) {
  runtime::Tq1sDirectMetalRuntime& rt = *ZOV_TRY(runtime::runtime());
  if (layers.empty()) return fail("strict-Metal virtual-rope prefill stack requires at least one layer");
  const std::uint64_t token_count = dims.rows;
  if (token_count == 0) return fail("strict-Metal virtual-rope prefill stack requires token_count > 0");
  // Every layer is validated before anything is allocated or encoded, so a bad last layer costs no
  // GPU work.
  for (const Tq1sPrefillStackLayer& l : layers) ZOV_TRY(validate_prefill_layer_refs(l.refs, dims));
  const std::uint64_t hidden_elems =
      ZOV_TRY(checked_mul(token_count, dims.hidden_dim, "strict-Metal virtual-rope prefill hidden element count overflow"));
  if (hidden_elems >= kF32ElementLimit) return fail("prefill stack hidden byte count overflow");
  const std::uint64_t hidden_bytes = hidden_elems * 4;

  std::uint64_t prefix_elems = 0;
  // Each bf16 form must hold the rows that will be read from it. Token rows are not covered here,
  // as their entry points check them beforehand.
  if (const auto* b = std::get_if<Tq1sPrefillStackInput::Bf16>(&input.kind)) {
    ZOV_TRY(ensure_bf16_buffer_slice_len(b->buffer, b->offset, hidden_elems, "prefill stack bf16 hidden input"));
  } else if (const auto* v = std::get_if<Tq1sPrefillStackInput::Bf16ViaF32>(&input.kind)) {
    ZOV_TRY(ensure_bf16_buffer_slice_len(v->buffer, v->offset, hidden_elems, "prefill stack bf16 hidden input"));
  } else if (const auto* h = std::get_if<Tq1sPrefillStackInput::Bf16PrefixRowsSuffix>(&input.kind)) {
    prefix_elems = ZOV_TRY(checked_mul(h->prefix_rows, dims.hidden_dim, "hybrid prefill bf16 element count overflow"));
    ZOV_TRY(ensure_bf16_buffer_slice_len(h->buffer, h->offset, prefix_elems, "hybrid prefill bf16 hidden input"));
  }

  // Taken from the first layer, yet the one mask resolved with it serves the whole stack, so the
  // layers have to agree on this length.
  const std::uint64_t key_len = layers[0].refs.lane.valid_len;
  // A dense mask is read as token_count rows of key_len values.
  if (mask)
    if (const auto* b = std::get_if<Tq1sStrictMetalMask::Buffer>(&mask->kind))
      ZOV_TRY(ensure_f32_buffer_len(
          b->mask, ZOV_TRY(checked_mul(token_count, key_len, "strict-Metal prefill mask element count overflow")),
          "strict-Metal prefill mask"));

  // With either timing switch on, the pass goes ahead only for a single row and with the steps
  // switch off; anything else fails before scratch buffers are taken.
  if ((on(features::TEXT_DECODER_SUBSTEP_TIMING) || on(features::TEXT_DECODER_LAYER_TIMING)) &&
      !(token_count == 1 && !on(features::TEXT_DECODER_LAYER_TIMING_STEPS)))
    return fail("audio attention capture is not supported by the per-layer timing prefill path");

  const MetalBufferHandle hidden_a = ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::prefill_layer_hidden_a, hidden_bytes));
  const MetalBufferHandle hidden_b = ZOV_TRY(scratch::scratch_buffer(rt, Tq1sScratchSlot::prefill_layer_hidden_b, hidden_bytes));

  const std::uint64_t layer_count = layers.size();
  const R5Plan r5 = audio_kv_r5_plan(input, token_count, layers);
  // Turns a quiet fallback into an error: the input has more audio rows than the plan would keep,
  // yet the plan stayed inactive, for example because an earlier pass had not filled the slots.
  if (on(features::AUDIO_KV_REFRESH_REQUIRE) && input.carries_audio() && r5.middle_tokens &&
      r5.audio_rows > *r5.middle_tokens && !r5.active)
    return fail(fmt::format(
        "audio_kv_refresh_require: R5 did not fire for an audio-bearing prefill: input_kind={} final_projection={} "
        "token_count={} audio_rows={} middle={} deep_leading={} layers={}",
        input.kind_text(), final_projection.has_value(), token_count, r5.audio_rows, optional_text(r5.middle_tokens),
        r5.deep_leading, layer_count));
  if (r5.active && r5.deep_leading == 0) return fail("R5: deep_leading must be >= 1");
  // The rows the LM head reads: the compact rows r5_skip_rows .. when no trailing layer restores the
  // rest. Checked here as well, so that a bad request costs no GPU work.
  const bool compact_final = r5.active && !r5.slope && r5.deep_trailing == 0;
  if (compact_final && final_projection && final_projection->first_row < r5.skip_rows)
    return fail("R5 final projection first_row underflow");
  // Takes the caller's projection and, in compact mode, moves it to the window's rows: with 60
  // rows skipped, first_row 109 of 110 becomes row 49 of 50. The comma joins both adjustments
  // under the one condition.
  auto final_layouts = [&](const Tq1sPrefillLayerDims& d) -> Result<Tq1sPrefillStackProjectionLayouts> {
    Tq1sFinalProjection fp = *final_projection;
    Tq1sPrefillLayerDims fd = d;
    if (compact_final) fd.rows = r5.compact_rows, fp.first_row -= r5.skip_rows;
    return prefill_stack_projection_layouts(fd, fp);
  };
  // Run for its checks alone; the layouts are derived again when the projection is encoded.
  if (final_projection) ZOV_TRY(final_layouts(dims));

  if (on(features::DEBUG_PREFILL_LEDGER)) {
    const std::uint64_t prefix_rows = input.audio_rows(token_count);
    const bool hybrid = std::holds_alternative<Tq1sPrefillStackInput::Bf16PrefixRowsSuffix>(input.kind);
    const std::uint64_t suffix = hybrid ? token_count - std::min(prefix_rows, token_count) : 0;
    const std::uint64_t projection_rows =
        final_projection && final_projection->first_row <= token_count ? token_count - final_projection->first_row : 0;
    logger()->info(
        "[prefill-ledger rows] pulse={} input_kind={} layers={} token_count={} audio_rows={} suffix_rows={} "
        "static_or_text_rows={} hidden_dim={} q_hidden={} kv_hidden={} intermediate_dim={} valid_len={} "
        "input_token_offset={} cache_write_offset={} final_projection={} final_projection_rows={} r5_active={} "
        "r5_skip_rows={} r5_middle_tokens={} r5_deep_leading={} r5_deep_trailing={}",
        count(features::CURRENT_CAPTURE_PULSE), input.kind_text(), layer_count, token_count, r5.audio_rows, suffix,
        suffix, dims.hidden_dim, dims.q_hidden, dims.kv_hidden, dims.intermediate_dim, key_len,
        dims.input_token_offset, layers[0].refs.cache_write_offset, final_projection.has_value(), projection_rows,
        r5.active, r5.skip_rows, optional_text(r5.middle_tokens), r5.deep_leading, r5.deep_trailing);
  }

  // Layer-stride cache.
  std::optional<LayerStrideArm> arm;
  const std::uint64_t stride = count(features::AUDIO_KV_LAYER_STRIDE);
  const std::uint64_t per_layer_elems =
      ZOV_TRY(checked_mul(token_count, dims.hidden_dim, "audio_kv layer cache hidden_elems_per_layer overflow"));
  // A stride of 1 would recompute each layer anyway, and with two layers there is no inner layer
  // to replay. An active R5 plan is excluded because its middle layers do not produce the full
  // batch that the cache stores.
  if (stride > 1 && !r5.active && input.carries_audio() && layer_count > 2) {
    // Must precede the reads of the bookkeeping below, so that counter and marks belong to this
    // shape and cache identity.
    features::audio_kv_cache_reconfigure(layer_count, token_count, dims.hidden_dim, layers[0].cache_identity);
    features::AudioKvLayerBookkeeping& book = features::audio_kv_layer_bookkeeping();
    std::uint64_t g = book.pulse_counter;
    // Generation 0 is kept out of use because a mark of 0 means nothing stored. The counter
    // therefore starts at 1 and returns to 1 after the largest value.
    g = (g == 0 || g == std::numeric_limits<std::uint64_t>::max()) ? 1 : g + 1;
    book.pulse_counter = g;
    const std::uint64_t per_layer = ZOV_TRY(checked_mul(per_layer_elems, 4, "audio_kv layer cache per-layer bytes overflow"));
    const std::uint64_t total = ZOV_TRY(checked_mul(per_layer, layer_count, "audio_kv layer cache total bytes overflow"));
    LayerStrideState& state = layer_stride_state();
    if (!state.buffer || state.buffer->length() != total) {
      // The old handle is let go before the new buffer is requested, so this state does not hold
      // both. If the allocation fails, the state stays empty and the next pass tries again.
      state.buffer.reset();
      // A new buffer holds nothing valid: no layer of it may be reused.
      std::fill(book.last_pulse.begin(), book.last_pulse.end(), 0);
      state.buffer = ZOV_TRY(runtime::new_shared_f32_buffer_labeled(
          std::max<std::uint64_t>(total, 4), scratch::label(Tq1sScratchSlot::audio_kv_layer_hidden_cache)));
    }
    arm = LayerStrideArm{stride, g, per_layer, *state.buffer};
  }

  // Stand-alone casts run before the pass's recording begins.
  if (const auto* v = std::get_if<Tq1sPrefillStackInput::Bf16ViaF32>(&input.kind))
    ZOV_TRY(cast_bf16_buffer_to_f32_buffer(hidden_a, 0, v->buffer, v->offset, hidden_elems));
  // Covers the prefix alone; the suffix rows are gathered behind it inside the recording.
  if (const auto* h = std::get_if<Tq1sPrefillStackInput::Bf16PrefixRowsSuffix>(&input.kind))
    if (prefix_elems != 0) ZOV_TRY(cast_bf16_buffer_to_f32_buffer(hidden_a, 0, h->buffer, h->offset, prefix_elems));

  // Marks of the layer-stride cache, applied once the recording completed.
  std::vector<std::uint64_t> stored_layers;
  // Set inside the recording callback and used after it to size the argmax read-back.
  std::uint64_t logits_rows = 0;

  // Encodes the pass in dependency order: mask fill, row gathers, layers, final norm, projection,
  // argmax. The resulting values are for the CPU to read only after with_command_recording has
  // returned.
  auto step = [&](Tq1sCommandBufferRecording& rec) -> Result<Tq1sPrefillStackResult> {
    bool fill = false;
    const Tq1sStrictMetalMask layer_mask = resolve_layer_mask(mask, key_len, fill);
    if (fill) ZOV_TRY(encode_range_attention_mask_plan(rt, rec.encoder(), std::get<Tq1sStrictMetalMask::RangeMask>(mask->kind).plan));

    if (const auto* r = std::get_if<Tq1sPrefillStackInput::Rows>(&input.kind))
      ZOV_TRY(gather_rows(rec, r->rows, hidden_a, 0));
    if (const auto* h = std::get_if<Tq1sPrefillStackInput::Bf16PrefixRowsSuffix>(&input.kind))
      ZOV_TRY(gather_rows(rec, h->suffix, hidden_a, prefix_elems));

    const Tq1sPrefillLayerScratch layer_scratch = ZOV_TRY(Tq1sPrefillLayerScratch::allocate(rt, dims));

    const std::uint64_t A = r5.audio_rows;
    const std::uint64_t L = r5.deep_leading;
    const std::uint64_t width = mask_row_width(mask, key_len);
    std::optional<R5Window> compact;
    std::optional<Tq1sStrictMetalMask> compact_mask;
    if (r5.active && !r5.slope) {
      // The results are dropped on purpose: these two calls prove that the skip offsets fit, and
      // the compact branch below then multiplies without checks.
      ZOV_TRY(f32_bytes_of(r5.skip_rows, dims.hidden_dim, "R5 hidden skip byte offset overflow"));
      ZOV_TRY(f32_bytes_of(r5.skip_rows, dims.head_dim, "R5 query_cos skip byte offset overflow"));
      // One window and one mask serve all compact middle layers, since they skip the same rows.
      compact = ZOV_TRY(take_r5_window(rt, dims, r5.compact_rows, width, kCompactMessages));
      compact_mask = ZOV_TRY(window_mask(rec, mask, r5.skip_rows, r5.compact_rows, key_len, compact->mask));
    }
    const std::uint64_t slope_step = count(features::AUDIO_KV_REFRESH_SLOPE_STEP);
    // Slope mode carries the last output and the number of audio rows still in it from one middle
    // layer to the next, as each new window is cut from the previous one.
    MetalBufferHandle prev_out = hidden_a;
    std::uint64_t prev_kept = A;

    // The stream keeps intermediate hidden rows as bf16. The layer cache and the R5 windows copy
    // those rows as f32 elements, so either of them rules it out.
    const bool bf16_stream = on(features::STRICT_METAL_ENABLE_BF16_HIDDEN_STREAM) && !arm && !r5.active;
    // Overwritten by each layer that runs, so the last one's value is what the result carries.
    std::optional<AudioAttentionRowMassPending> captured;
    const MetalBufferHandle* final_hidden = nullptr;
    std::uint64_t final_rows = token_count;
    // Even layers read hidden_a and write hidden_b, odd layers the reverse. Layer 0 thus finds the
    // gathered or cast rows in hidden_a.
    auto plain_in = [&](std::uint64_t i) -> const MetalBufferHandle& { return i % 2 == 0 ? hidden_a : hidden_b; };
    auto plain_out = [&](std::uint64_t i) -> const MetalBufferHandle& { return i % 2 == 0 ? hidden_b : hidden_a; };
    // Shared call for all paths. Query tables, dims and mask vary with the window, while the key
    // tables are passed whole because keys cover the full cache.
    auto run = [&](std::uint64_t i, const Tq1sPrefillLayerRefs& refs, const Tq1sPrefillLayerDims& d,
                   const Tq1sPrefillLayerScratch& s, const Tq1sStrictMetalMask& m, const MetalBufferHandle& qcos,
                   const MetalBufferHandle& qsin, const Tq1sPrefillLayerInput& in, const MetalBufferHandle& out,
                   bool bf16_out) -> Result<void> {
      captured = ZOV_TRY(encode_virtual_rope_prefill_layer_into_recording(i, rec, refs, d, s, m, qcos, qsin,
                                                                         rope.cache_cos, rope.cache_sin, in, out,
                                                                         bf16_out, capture, skip_kv_store));
      return {};
    };

    for (std::uint64_t i = 0; i < layer_count; ++i) {
      const Tq1sPrefillLayerRefs& refs = layers[i].refs;
      const bool middle = r5.active && i >= L && i < r5.trailing_start;
      if (middle && !r5.slope) {
        if (i == L) {
          const std::uint64_t offset = r5.skip_rows * dims.hidden_dim * 4;
          // Plain layers 0 to L - 1 have left the full f32 batch here; the window takes its rows
          // from skip_rows on. The source stays untouched through the middle layers, and a later
          // stitch reads the dropped rows from it.
          ZOV_TRY(encode_buffer_copy_f32(rec, compact->hidden_a, 0, plain_in(L), offset, r5.compact_rows * dims.hidden_dim));
          ZOV_TRY(copy_query_rows(rec, rope, *compact, r5.skip_rows, dims.head_dim, "R5 query_cos skip byte offset overflow"));
        }
        // Alternation restarts at layer L, whatever its parity: with L = 3, layer 3 reads the
        // window's hidden_a, which was just filled, and layer 4 reads hidden_b.
        const bool even = (L + i) % 2 == 0;
        const MetalBufferHandle& in = even ? compact->hidden_a : compact->hidden_b;
        const MetalBufferHandle& out = even ? compact->hidden_b : compact->hidden_a;
        Tq1sPrefillLayerRefs moved = refs;
        // Row 0 of the window is row skip_rows of the batch, so its keys and values must go that
        // many slots further. Without the shift they would overwrite the older entries that stand
        // in for the skipped rows.
        moved.cache_write_offset += r5.skip_rows;
        ZOV_TRY(run(i, moved, compact->dims, compact->scratch, *compact_mask, compact->query_cos, compact->query_sin,
                    Tq1sPrefillLayerInput{nullptr, in}, out, false));
        final_hidden = &out;
        final_rows = r5.compact_rows;
        continue;
      }
      if (middle) {  // slope
        if (i == L) {
          prev_out = plain_in(L);
          prev_kept = A;
        }
        std::uint64_t dropped = 0;
        // Each middle layer drops slope_step more audio rows until middle_tokens remain. With 100
        // audio rows, 40 middle tokens and step 25, the layers keep 75, 50, 40 and then 40. An
        // overflowing product counts as having reached the floor.
        const std::uint64_t kept = __builtin_mul_overflow(slope_step, i - L + 1, &dropped) || dropped >= A - *r5.middle_tokens
                                       ? *r5.middle_tokens
                                       : std::max(*r5.middle_tokens, A - dropped);
        // Rows after the audio are never dropped: with 110 rows in all, the 10 that follow stay in
        // each window, giving 85, 60 and 50 rows.
        const std::uint64_t rows = kept + (token_count - A);
        R5Window w = ZOV_TRY(take_r5_window(rt, dims, rows, width, kSlopeMessages));
        // Relative to the previous window, not to the batch: going from 50 to 40 kept rows skips
        // 10 rows of the last output, whereas the rope tables, mask and cache slots below move by
        // the absolute 60.
        const std::uint64_t drop_offset =
            ZOV_TRY(f32_bytes_of(prev_kept - kept, dims.hidden_dim, "R5 slope drop offset overflow"));
        // Copied before this layer writes its own hidden_b, so the previous output has been
        // consumed even if the scratch slot hands the same buffer out again.
        ZOV_TRY(encode_buffer_copy_f32(rec, w.hidden_a, 0, prev_out, drop_offset, rows * dims.hidden_dim));
        ZOV_TRY(copy_query_rows(rec, rope, w, A - kept, dims.head_dim, "R5 slope qcs offset overflow"));
        const Tq1sStrictMetalMask m = ZOV_TRY(window_mask(rec, mask, A - kept, rows, key_len, w.mask));
        Tq1sPrefillLayerRefs moved = refs;
        moved.cache_write_offset += A - kept;
        ZOV_TRY(run(i, moved, w.dims, w.scratch, m, w.query_cos, w.query_sin, Tq1sPrefillLayerInput{nullptr, w.hidden_a},
                    w.hidden_b, false));
        prev_out = w.hidden_b;
        prev_kept = kept;
        // Points at prev_out, which outlives the loop body; the window `w` is destroyed at the end
        // of this iteration.
        final_hidden = &prev_out;
        final_rows = rows;
        continue;
      }
      if (r5.active && i >= r5.trailing_start) {
        if (i == r5.trailing_start) {  // stitch
          // Audio rows present in the last middle output. The A - k rows before them exist only in
          // the output of the leading layers.
          const std::uint64_t k = r5.slope ? prev_kept : *r5.middle_tokens;
          // The full-size buffer that plain_in(L) is not, so the leading layers' rows can be read
          // while the batch is put together.
          const MetalBufferHandle& target = L % 2 == 0 ? hidden_b : hidden_a;
          const MetalBufferHandle& middle_out = r5.slope ? prev_out : *final_hidden;
          // Rebuilds a full batch: rows 0 to A - k - 1 as the leading layers left them, then the
          // middle output. With A = 100 and k = 40, 60 older rows come first and the 50 window
          // rows follow from row 60.
          ZOV_TRY(encode_buffer_copy_f32(rec, target, 0, plain_in(L), 0, (A - k) * dims.hidden_dim));
          const std::uint64_t offset = ZOV_TRY(f32_bytes_of(A - k, dims.hidden_dim, "R5 stitch suffix offset overflow"));
          ZOV_TRY(encode_buffer_copy_f32(rec, target, offset, middle_out, 0, (token_count - (A - k)) * dims.hidden_dim));
        }
        // The first trailing layer must read the stitched buffer, and the roles swap from there.
        // With L = 3 the stitch fills hidden_a, so that layer reads hidden_a and writes hidden_b.
        // Full dims, mask and tables apply again, and the cache offset is not shifted.
        const bool reads_b = ((i - r5.trailing_start) % 2 == 0) == (L % 2 == 0);
        const MetalBufferHandle& in = reads_b ? hidden_b : hidden_a;
        const MetalBufferHandle& out = reads_b ? hidden_a : hidden_b;
        ZOV_TRY(run(i, refs, dims, layer_scratch, layer_mask, rope.query_cos, rope.query_sin,
                    Tq1sPrefillLayerInput{nullptr, in}, out, false));
        final_hidden = &out;
        final_rows = token_count;
        continue;
      }

      // The plain path (also the leading layers of an active plan).
      const MetalBufferHandle& in = plain_in(i);
      const MetalBufferHandle& out = plain_out(i);
      final_hidden = &out;
      final_rows = token_count;
      // The first and last layers run in each pass, so the input is taken in afresh and a capture
      // is made even when all inner layers are replayed.
      if (arm && i > 0 && i + 1 < layer_count) {
        const std::uint64_t offset = ZOV_TRY(layer_cache_offset(i, arm->per_layer_bytes));
        const auto& marks = features::audio_kv_layer_bookkeeping().last_pulse;
        const bool stored = i < marks.size() && marks[i] != 0;
        std::uint64_t end = 0;
        // A replayed layer stores no keys or values in this pass, so the slots for all token_count
        // rows must already have been written by an earlier one.
        const bool slots_written = !__builtin_add_overflow(refs.cache_write_offset, token_count, &end) &&
                                   end <= layers[i].prior_valid_len;
        // A layer is recomputed when its index and the generation leave the same remainder. With
        // stride 3 and generation 4 those are layers 1, 4, 7 and so on; the others are replayed if
        // stored. Over three passes each inner layer gets its turn.
        if (arm->generation % arm->stride != i % arm->stride && stored && slots_written) {
          // The stored rows go to the buffer the layer would have written, so the alternation
          // holds for the next layer.
          ZOV_TRY(encode_buffer_copy_f32(rec, out, 0, arm->cache, offset, per_layer_elems));
          continue;
        }
        ZOV_TRY(run(i, refs, dims, layer_scratch, layer_mask, rope.query_cos, rope.query_sin,
                    Tq1sPrefillLayerInput{nullptr, in}, out, false));
        // Encoded after the layer, so it saves the finished output. The layer is noted here, and
        // its mark is set only once the recording has succeeded.
        ZOV_TRY(encode_buffer_copy_f32(rec, arm->cache, offset, out, 0, per_layer_elems));
        stored_layers.push_back(i);
        continue;
      }
      auto layer_input = [&]() -> Tq1sPrefillLayerInput {
        // Layer 0 can read bf16 directly. A pure bf16 batch leaves hidden_a unfilled and covers
        // all rows, while a hybrid gives the prefix as bf16 and finds the suffix rows in hidden_a.
        if (i == 0) {
          if (const auto* b = std::get_if<Tq1sPrefillStackInput::Bf16>(&input.kind))
            return {&b->buffer, hidden_a, b->offset, token_count};
          if (const auto* h = std::get_if<Tq1sPrefillStackInput::Bf16PrefixRowsSuffix>(&input.kind))
            return {&h->buffer, hidden_a, h->offset, h->prefix_rows};
        } else if (bf16_stream) {
          return {&in, in, 0, token_count};
        }
        return {nullptr, in};
      };
      // The last layer writes f32 even when the stream is on, because the final norm and the
      // callers read f32 rows.
      ZOV_TRY(run(i, refs, dims, layer_scratch, layer_mask, rope.query_cos, rope.query_sin, layer_input(), out,
                  bf16_stream && i + 1 < layer_count));
      // Execution starts after the first layer; a second commit after the fourth keeps it ahead of
      // the encoding of the rest. (A commit after the short gather alone leaves the executor idle
      // until the first layer is encoded: it falls asleep and pays a wake-up.)
      if ((i == 0 || i == 3) && i + 1 < layer_count) ZOV_TRY(rec.commit_encoded());
    }
    const MetalBufferHandle last = *final_hidden;

    // With a compact plan and no trailing layers, these are just the compact rows, so callers must
    // use the row count returned with the buffer.
    if (!final_projection) return Tq1sPrefillStackResult{Tq1sPrefillStackResult::Hidden{last, final_rows}};

    if (!captured) return fail("required audio attention capture did not run");
    Tq1sFinalProjection fp = *final_projection;
    if (final_rows != token_count) fp.first_row -= r5.skip_rows;
    const Tq1sPrefillStackProjectionLayouts pl = ZOV_TRY(final_layouts(dims));
    logits_rows = pl.rows;
    const std::uint64_t logits_bytes = ZOV_TRY(
        checked_f32_bytes(ZOV_TRY(checked_mul(pl.rows, fp.out_rows, "projection output byte count overflow")),
                          "projection output"));
    const std::uint64_t rotated_bytes = ZOV_TRY(checked_f32_bytes(
        ZOV_TRY(checked_mul(pl.rows, dims.hidden_dim, "projection+argmax rows rotated hidden byte count overflow")),
        "projection+argmax rows rotated hidden"));
    if (pl.rows >= kF32ElementLimit) return fail("projection argmax byte count overflow");
    const MetalBufferHandle logits = ZOV_TRY(scratch::transient_scratch_buffer(rt, Tq1sScratchSlot::projection_out, logits_bytes));
    const MetalBufferHandle rotated =
        ZOV_TRY(scratch::transient_scratch_buffer(rt, Tq1sScratchSlot::projection_rotated_hidden, rotated_bytes));
    // One 32-bit id per projected row.
    const MetalBufferHandle argmax = ZOV_TRY(scratch::transient_scratch_buffer(rt, Tq1sScratchSlot::projection_argmax, pl.rows * 4));

    // Reads from the first projected row on and writes from byte 0, so the projection sees a
    // buffer that starts at its own row 0. Equal row and head widths normalise whole rows.
    ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight_slice(rec, last, pl.hidden_byte_offset, fp.final_norm_out,
                                                                     0, fp.final_norm_weight, pl.rows, fp.eps,
                                                                     dims.hidden_dim, dims.hidden_dim));
    const bool tq6 = fp.format == TurboQuantWeightFormat::Tq6_1s;
    bool fused = false;
    // Chooses among three projections: quantized activations for two or more Tq6_1s rows, a fused
    // argmax for a single row, and the general rotated path for the rest.
    if (tq6 && pl.rows >= 2 && !on(features::TQ6_QA_DISABLE)) {
      if (!fp.lm_head.scale_halves)
        return fail("TQ6 QA lm_head: scale_halves missing — checkpoint loader did not populate fp16 scales for TQ6_1s weight");
      const Tq1sQuantizedActivationBuffers act =
          ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(rec, pl.rows, dims.hidden_dim));
      ZOV_TRY(encode_quantize_activations_to_buffers(rec, fp.final_norm_out, act, pl.rows, dims.hidden_dim));
      ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(rec, Tq1sQaWeight{*fp.lm_head.scale_halves, fp.lm_head.qs},
                                                              act, pl.layout, logits));
    } else if (tq6 && pl.rows == 1 && fp.out_rows % 8 == 0 && on(features::TQ6_FUSED_LM_HEAD_ARGMAX) &&
               !fp.logits_wanted) {
      // The fused kernel yields the argmax without filling `logits`, so it is barred when the
      // caller wants them, and logits_written comes out false.
      ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(rec, fp.final_norm_out, rotated, 1, dims.hidden_dim));
      ZOV_TRY(dispatch::encode_tq6_fused_tile_wide_argmax_dispatch(rec, rotated, pl.layout, fp.format, fp.lm_head, argmax));
      fused = true;
    } else {
      ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(rec, fp.final_norm_out, rotated, pl.rows, dims.hidden_dim));
      ZOV_TRY(dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(rec, fp.format, fp.lm_head,
                                                                                        rotated, pl.layout, logits));
    }
    if (!fused) {
      // Truncation precedes the argmax, so the chosen ids agree with the logits the caller
      // receives.
      if (on(features::BF16_TRUNCATE_LOGITS_ENABLED))
        ZOV_TRY(encode_truncate_bf16_inplace(
            rec, logits, 0,
            ZOV_TRY(checked_mul(pl.rows, fp.out_rows, "bf16-truncate-logits prefill element count overflow"))));
      ZOV_TRY(encode_argmax_rows_to_buffer(rec, logits, argmax, pl.rows, fp.out_rows));
    }
    return Tq1sPrefillStackResult{
        Tq1sPrefillStackResult::Logits{std::move(*captured), Tq1sPrefillStackArgmax{argmax}, logits, !fused}};
  };

  Tq1sPrefillStackResult result = ZOV_TRY(rt.with_command_recording(
      "zov.tq1s.virtual_rope_text_stack.command_buffer", "zov.tq1s.virtual_rope_text_stack", step));

  if (arm) {
    features::AudioKvLayerBookkeeping& book = features::audio_kv_layer_bookkeeping();
    // A mark is a nonzero generation, which later passes take as proof that the layer's output is
    // stored. Replayed layers keep their older mark.
    for (const std::uint64_t i : stored_layers)
      if (i < book.last_pulse.size()) book.last_pulse[i] = arm->generation;
  }
  // The keys and values are in the cache by now: a dump that cannot be written costs the dump only.
  if (auto flushed = dump_inputs::flush_pending(); !flushed)
    logger()->warn("prefill stack: layer-input dumps not written: {}", flushed.error().what());

  // Read back after the recording has finished, turning the argmax from a buffer into the vector
  // that into_logits requires.
  if (auto* l = std::get_if<Tq1sPrefillStackResult::Logits>(&result.kind)) {
    const MetalBufferHandle buffer = std::get<MetalBufferHandle>(l->argmax.value);
    l->argmax.value = ZOV_TRY(buffer.read_i32_vec(0, logits_rows));
  }
  return result;
}

// ---- Entry points ----

Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_bf16(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& input, std::uint64_t input_offset,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask) {
  // Called for its error alone, as the implementation fetches the runtime itself.
  ZOV_TRY(runtime::runtime());
  Tq1sPrefillStackResult r = ZOV_TRY(strict_metal_virtual_rope_prefill_stack_impl(
      layers, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16{input, input_offset}}, dims, rope, std::move(mask),
      AudioAttentionCaptureRequest{}, std::nullopt, false));
  return std::move(r).into_hidden();
}

// The input is cast to f32 up front and does not count as audio, so this route uses neither the R5
// plan nor the layer-stride cache.
Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_bf16_via_f32(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& input, std::uint64_t input_offset,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask) {
  ZOV_TRY(runtime::runtime());
  Tq1sPrefillStackResult r = ZOV_TRY(strict_metal_virtual_rope_prefill_stack_impl(
      layers, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16ViaF32{input, input_offset}}, dims, rope,
      std::move(mask), AudioAttentionCaptureRequest{}, std::nullopt, false));
  return std::move(r).into_hidden();
}

Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_rows(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sTokenRows& rows, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask) {
  ZOV_TRY(runtime::runtime());
  // Needed before the pass: the implementation does not check the ids or the embedding's shape
  // again.
  ZOV_TRY(check_token_rows(rows, dims.rows, dims.hidden_dim, "", true));
  Tq1sPrefillStackResult r = ZOV_TRY(strict_metal_virtual_rope_prefill_stack_impl(
      layers, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Rows{rows}}, dims, rope, std::move(mask),
      AudioAttentionCaptureRequest{}, std::nullopt, false));
  return std::move(r).into_hidden();
}

// As the hidden variant, but ends in logits and lets the caller choose the capture and whether
// keys and values are stored.
Result<Tq1sPrefillStackLogits> strict_metal_virtual_rope_prefill_stack_from_rows_with_final_projection(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sTokenRows& rows, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const Tq1sFinalProjection& final_projection, bool skip_kv_store) {
  ZOV_TRY(runtime::runtime());
  ZOV_TRY(check_token_rows(rows, dims.rows, dims.hidden_dim, "", true));
  Tq1sPrefillStackResult r = ZOV_TRY(strict_metal_virtual_rope_prefill_stack_impl(
      layers, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Rows{rows}}, dims, rope, std::move(mask), capture,
      final_projection, skip_kv_store));
  return std::move(r).into_logits();
}

Result<Tq1sPrefillStackLogits> strict_metal_virtual_rope_prefill_stack_from_bf16_prefix_rows_suffix_with_final_projection(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& prefix, std::uint64_t prefix_offset,
    std::uint64_t prefix_rows, const Tq1sTokenRows& suffix, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const Tq1sFinalProjection& final_projection) {
  ZOV_TRY(runtime::runtime());
  std::uint64_t total = 0;
  // Checked so that a huge prefix count cannot wrap around and happen to equal dims.rows: 40
  // prefix rows with 10 suffix ids need a batch of 50.
  if (__builtin_add_overflow(prefix_rows, suffix.ids.size(), &total)) return fail("hybrid prefill token count overflow");
  if (total != dims.rows)
    return fail(fmt::format("hybrid prefill token count {} does not match prefill token_count {}", total, dims.rows));
  ZOV_TRY(check_token_rows(suffix, suffix.ids.size(), dims.hidden_dim, "hybrid ", false));
  Tq1sPrefillStackResult r = ZOV_TRY(strict_metal_virtual_rope_prefill_stack_impl(
      layers, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16PrefixRowsSuffix{prefix, prefix_offset, prefix_rows, suffix}},
      dims, rope, std::move(mask), capture, final_projection, false));
  return std::move(r).into_logits();
}

}  // namespace vorel_metal::model::tq1s_metal
