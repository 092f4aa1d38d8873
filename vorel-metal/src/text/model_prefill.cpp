// The text model's four passes: checks, the visibility mask, the pinned write position, the
// decoder forward and the logits view.
#include <fmt/format.h>

#include <algorithm>

#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/text/layer.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::text {

using audio_metal::encoder::MetalBf16;
using Clock = std::chrono::steady_clock;
using vorel_core::fail;
namespace features = model::tq1s_metal::features;

namespace {

// An inverted range counts as 0 instead of wrapping: 10..14 gives 4, 14..10 gives 0. The checks
// below compare counts against this, so a non-zero count with an inverted range is refused.
std::uint64_t range_len(std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pins every layer's append to `position` for one pass and restores the cache's own override after
// it, whatever the pass returned.
class PinnedWritePosition {
 public:
  // The old override is copied in the initializer list, before the body overwrites it. The cache
  // must outlive this object, which keeps a reference to it.
  PinnedWritePosition(StreamingKvCache& cache, std::uint64_t position)
      : cache_(cache), saved_(cache.write_offset_override) {
    cache.write_offset_override = position;
  }
  // Runs on a normal exit, on an early error return and during unwinding, so a failed pass does
  // not leave later appends pinned to its position.
  ~PinnedWritePosition() { cache_.write_offset_override = saved_; }
  // A copy would write the saved override back a second time, possibly over a value set in
  // between.
  PinnedWritePosition(const PinnedWritePosition&) = delete;
  PinnedWritePosition& operator=(const PinnedWritePosition&) = delete;

 private:
  StreamingKvCache& cache_;
  // Empty when the cache had no override, and restored as empty, which differs from an override of
  // position 0.
  std::optional<std::uint64_t> saved_;
};

// The timing lines, at error level while the configuration asks for them.
template <class... Args>
void timing_line(const vorel_config::SessionConfig& config, fmt::format_string<Args...> format, Args&&... args) {
  // Leaves before any formatting or logger lookup; the caller has still evaluated the arguments,
  // clock differences included.
  if (!config.text_prefill_timing) return;
  // The static belongs to one template instantiation, so the logger is looked up once for each
  // distinct list of argument types.
  static const std::shared_ptr<spdlog::logger> logger = vorel_core::log::get("vorel_metal::text::model");
  if (logger->should_log(spdlog::level::err)) logger->error(fmt::format(format, std::forward<Args>(args)...));
}

// This thread's final-norm output, grown to `elems` f32, and on a thread's first growth to the
// model's reservation (which another thread may have made).
Result<MetalBufferHandle> final_norm_output(const TextModel& model, std::uint64_t elems) {
  // The lock covers the growth alone. The returned handle is used after it is released, which
  // works because staging belongs to the calling thread and no other thread is handed this buffer.
  GuardedStagingBuffers& staging = model.staging();
  WorkspaceLock lock(staging);
  if (staging.poisoned) return fail("text Metal staging lock poisoned");
  ReusableTextMetalBuffer& out = staging.value.final_norm_output;
  std::uint64_t reserved;
  // Applies while the thread has no buffer yet. With 512 reserved rows and a width of 1024, a
  // one-row request for 1024 f32 allocates 524288, so later passes within the reservation need no
  // new buffer. If the product overflows, the reservation is ignored and the request stands. The
  // relaxed load is enough because the value is a size hint: a stale one means a smaller buffer
  // that grows later.
  if (!out.buffer &&
      !__builtin_mul_overflow(model.decoder.reservation->query_len.load(std::memory_order_relaxed),
                              model.decoder.config.hidden_size, &reserved))
    elems = std::max(elems, reserved);
  return out.ensure_f32_len(elems);
}

Result<std::uint64_t> final_norm_elems(std::uint64_t width, std::uint64_t rows) {
  std::uint64_t elems;
  // The product is checked here because the buffer's own limit would see an already wrapped, small
  // number. Width 1024 with 3 rows gives 3072 f32.
  if (__builtin_mul_overflow(width, rows, &elems)) return fail("text Metal staging buffer size overflow");
  return elems;
}

// At least one token, one per position of start .. end - 1.
Result<void> check_token_range(std::uint64_t count, std::uint64_t start, std::uint64_t end, const char* no_tokens) {
  // Checked first, since zero tokens would match an empty range such as 7..7 and pass the length
  // comparison.
  if (count == 0) return fail(no_tokens);
  if (count != range_len(start, end))
    return fail(fmt::format("token count {} does not match position range length {}", count, range_len(start, end)));
  return {};
}

// One feature row per refresh position, of the model's width.
Result<void> check_audio_rows(const audio_metal::encoder::EncodedAudioFeatures& features, std::uint64_t refresh_start,
                              std::uint64_t refresh_end, std::uint64_t width) {
  // Zero rows with an empty refresh range pass this check; unlike the token check, it does not
  // refuse an empty input.
  if (features.rows() != range_len(refresh_start, refresh_end))
    return fail(fmt::format("audio feature rows {} do not match refresh range length {}", features.rows(),
                            range_len(refresh_start, refresh_end)));
  if (features.cols() != width)
    return fail(fmt::format("audio hidden dim {} does not match embed hidden dim {}", features.cols(), width));
  return {};
}

// What audio rows see: the prompt prefix, then the caller's ranges in order.
std::vector<VisibleRange> audio_visible_ranges(std::uint64_t prefix_len, std::span<const VisibleRange> extra) {
  std::vector<VisibleRange> ranges{{0, prefix_len}};
  ranges.insert(ranges.end(), extra.begin(), extra.end());
  return ranges;
}

// Logits stay in the pass's buffer unless the host argmax is forced, when every row is read. A pass
// that took the fused one-row LM-head argmax wrote no logits: its rows have no buffer to read (the
// scratch buffer holds another pass's values).
Result<HostLogits> host_logits(const vorel_config::SessionConfig& config, MetalStrictLogitsOutput out) {
  // Starts without a buffer or host values, which is what the caller gets when the pass wrote no
  // logits. Moving the argmax out leaves the other fields of `out` readable below.
  HostLogits logits{{}, std::move(out.argmax), out.rows, out.row_len, std::nullopt, 0};
  if (out.logits_written) logits.buffer = out.logits;
  // Both conditions are needed: a forced host argmax cannot read rows the pass never wrote. The
  // copied values come in addition to the buffer handle, and a failed read fails the whole call
  // although the cache has been written by then.
  if (host_logits_forced(config) && out.logits_written) {
    std::uint64_t count;
    if (__builtin_mul_overflow(out.rows, out.row_len, &count)) return fail("host logits element count overflow");
    logits.values = ZOV_TRY(out.logits.read_f32_vec(0, count));
  }
  return logits;
}

// The mask's key count, as the pass will check it.
std::uint64_t mask_key_len(const StrictMetalMask& mask) {
  // The mask is a variant whose alternatives name the key count differently: V4Ranges has it as
  // its stride, the others as key_len. A new alternative without key_len fails to compile here
  // until it gets a branch.
  return std::visit(
      [](const auto& m) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, StrictMetalMask::V4Ranges>) return m.mask_stride;
        else return m.key_len;
      },
      mask.kind);
}

// The capture request of a masked token prefill: nothing (the third word carries the first position)
// unless this thread's tail-stop context is active with an audio span inside the pass's keys.
AudioAttentionCaptureRequest capture_request(std::uint64_t start, std::uint64_t key_len) {
  // The exchange clears the context before it is judged, so one that is rejected below cannot be
  // picked up by a later prefill.
  const AudioFrontierTailStopContext context = std::exchange(audio_frontier_tail_stop_context(), {});
  // An audio span 4..20 is used with 20 or more keys and dropped with 16, because it would reach
  // past the keys of the pass. Dropping it is not an error; the pass runs without a capture.
  if (!context.active || context.audio_start >= context.audio_end || context.audio_end > key_len ||
      context.visible_audio_tokens == 0)
    return {0, 0, start, 0, 0, 0};
  return {context.pulse_idx,  context.audio_ms, context.position, context.audio_start,
          context.audio_end, context.visible_audio_tokens};
}

}  // namespace

AudioFrontierTailStopContext& audio_frontier_tail_stop_context() {
  // Each thread starts with an inactive context, and the returned reference lets the installer
  // write it in place without a lock. It must be installed on the thread that will run the
  // prefill.
  thread_local AudioFrontierTailStopContext context;
  return context;
}

Result<Clock::duration> TextModel::prefill_audio_features_fixcap_cache_metal_only(
    const SessionConfig& config, const EncodedAudioFeatures& live_audio_features, StreamingKvCache& cache,
    std::uint64_t prefix_len, std::span<const VisibleRange> extra_visible_ranges, std::uint64_t refresh_start,
    std::uint64_t refresh_end, bool via_f32) const {
  const Clock::time_point entry = Clock::now();
  // Must come before the width is read from the weight's shape below, which would dereference
  // null.
  if (!turboquant_weight_embed_tokens) return fail("strict-Metal audio prefill requires TurboQuant weight embed_tokens");
  const std::uint64_t rows = live_audio_features.rows();
  const std::uint64_t cols = live_audio_features.cols();
  const std::uint64_t width = turboquant_weight_embed_tokens->shape[1];
  ZOV_TRY(check_audio_rows(live_audio_features, refresh_start, refresh_end, width));
  // Rows may be rewritten in the middle of a longer cache, so the mask covers whichever reaches
  // further. Refreshing 100..150 in a cache valid up to 400 gives 400 keys; refreshing 400..450
  // there gives 450.
  const std::uint64_t key_len = std::max(refresh_end, cache.longest_valid_len());

  const Clock::time_point mask_start = Clock::now();
  std::vector<VisibleRange> ranges = audio_visible_ranges(prefix_len, extra_visible_ranges);
  StrictMetalMask mask{StrictMetalMask::VisibleRanges{ranges, refresh_start, refresh_end, key_len}};
  const Clock::duration mask_build = Clock::now() - mask_start;

  // A label for the timing line; the route itself is chosen by `via_f32` below.
  const char* storage = via_f32 ? "metal_bf16_via_f32" : "metal_bf16";
  const MetalBf16* features = live_audio_features.metal_bf16();
  // Null means the features are not held as Metal bf16. Returning here, before the write position
  // is pinned, keeps the cache as it was.
  if (!features)
    return fail(
        "audio prefill: live_audio_features must be Metal-bf16; non-bf16 host fallback removed with the rest of the "
        "MLX text path");

  const Clock::time_point write_start = Clock::now();
  {
    // Appends start at refresh_start rather than at the cache's current end, which is what
    // overwrites the old audio rows. The enclosing block ends the pin before the timing is taken,
    // and an error return from either branch ends it too.
    PinnedWritePosition pinned(cache, refresh_start);
    if (via_f32)
      ZOV_TRY(decoder.forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_via_f32_metal_only(
          config, features->buffer, features->offset, rows, cols, refresh_start, refresh_end, std::move(mask), cache));
    else
      ZOV_TRY(decoder.forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_metal_only(
          config, features->buffer, features->offset, rows, cols, refresh_start, refresh_end, std::move(mask), cache));
  }
  const Clock::time_point done = Clock::now();
  // `visible_ranges` counts the caller's extra ranges without the prefix range added here, and
  // `stage_hidden` is a fixed 0 because the features go to the decoder straight from their GPU
  // buffer.
  timing_line(config,
              "[text-prefill timing] kind=audio_cache_strict_metal_only storage={} rows={} hidden_dim={} "
              "refresh={}..{} visible_ranges={} prefix_len={} mask_total_len={} mask_build={:.3f} stage_hidden={:.3f} "
              "decoder_cache_write={:.3f} total={:.3f} ms",
              storage, rows, cols, refresh_start, refresh_end, extra_visible_ranges.size(), prefix_len, key_len,
              ms(mask_build), 0.0, ms(done - write_start), ms(done - entry));
  // The mask time alone, measured whether or not timing lines are enabled; the decoder's time is
  // not part of it.
  return mask_build;
}

Result<void> TextModel::prefill_token_ids_virtual_rope_cache_metal_only(const SessionConfig& config,
                                                                        std::span<const std::int32_t> token_ids,
                                                                        std::uint64_t start, std::uint64_t end,
                                                                        StreamingKvCache& cache) const {
  const Clock::time_point entry = Clock::now();
  const std::uint64_t count = token_ids.size();
  // Runs before the weight check, so a call with no tokens reports that even when the embedding is
  // missing too.
  ZOV_TRY(check_token_range(count, start, end, "strict-Metal token prefill requires at least one token"));
  if (!turboquant_weight_embed_tokens) return fail("strict-Metal token prefill requires TurboQuant weight embed_tokens");
  const Clock::time_point decoder_start = Clock::now();
  const Clock::duration mask_time = decoder_start - entry;

  // One token sees every key the cache holds after the append; more see every position up to their own.
  const std::vector<VisibleRange> ranges{{0, end}};
  std::optional<StrictMetalMask> mask;
  // The key count is `end`, not the cache's longest valid length as in the audio passes, so cached
  // positions from `end` on stay outside the mask. Tokens at 10..14 give four rows over 14 keys.
  if (count > 1) mask = StrictMetalMask{StrictMetalMask::VisibleRanges{ranges, start, end, end}};
  {
    // Writes the tokens at their given positions even when the cache already holds something
    // longer.
    PinnedWritePosition pinned(cache, start);
    ZOV_TRY(decoder.forward_pre_final_norm_with_mask_virtual_rope_token_ids_metal_only(
        config, *turboquant_weight_embed_tokens, token_ids, start, end, std::move(mask), cache));
  }
  const Clock::time_point done = Clock::now();
  timing_line(config,
              "[text-prefill timing] kind=token_cache_strict_metal_only tokens={} hidden_dim={} start={} end={} "
              "mask={:.3f} decoder_with_embed={:.3f} total={:.3f} ms",
              count, turboquant_weight_embed_tokens->shape[1], start, end, ms(mask_time), ms(done - decoder_start),
              ms(done - entry));
  return {};
}

// Runs audio and header as one sequence, so a single decoder pass yields the logits after the last
// header token. With audio at 10..14 and a header at 14..17 there are 7 rows, the query row is 6
// and the final-norm output needs one row. An empty header is accepted, and then the last audio
// row is the one projected.
Result<HostLogits> TextModel::prefill_audio_features_and_header_fixcap_host_logits_metal_only(
    const SessionConfig& config, const EncodedAudioFeatures& live_audio_features,
    std::span<const std::int32_t> header_token_ids, StreamingKvCache& cache, std::uint64_t prefix_len,
    std::vector<VisibleRange> extra_visible_ranges, std::uint64_t refresh_start, std::uint64_t refresh_end,
    std::uint64_t header_start, std::uint64_t header_end, bool logits_wanted) const {
  const Clock::time_point entry = Clock::now();
  if (!turboquant_weight_embed_tokens)
    return fail("strict-Metal host audio prefill requires TurboQuant weight embed_tokens");
  const std::uint64_t rows = live_audio_features.rows();
  const std::uint64_t width = turboquant_weight_embed_tokens->shape[1];
  ZOV_TRY(check_audio_rows(live_audio_features, refresh_start, refresh_end, width));
  // Ids are checked up front so that a bad one is refused before the pass writes any audio rows.
  for (const std::int32_t id : header_token_ids)
    if (id < 0) return fail(fmt::format("negative header token id {} in audio prefill", id));
  // The pass's rows are the consecutive positions refresh_start .. header_end - 1.
  if (header_start != refresh_end)
    return fail(fmt::format("header range {}..{} does not start where the refresh range {}..{} ends", header_start,
                            header_end, refresh_start, refresh_end));
  if (header_token_ids.size() != range_len(header_start, header_end))
    return fail(fmt::format("header token count {} does not match header range length {}", header_token_ids.size(),
                            range_len(header_start, header_end)));

  const std::uint64_t row_count = rows + header_token_ids.size();
  const std::uint64_t key_len = std::max(header_end, cache.longest_valid_len());
  const Clock::time_point mask_start = Clock::now();
  std::vector<VisibleRange> ranges = audio_visible_ranges(prefix_len, extra_visible_ranges);
  // The prefix and the caller's ranges need not include the header, so its positions are added.
  // This goes into a local list, which leaves `extra_visible_ranges` with the caller's count for
  // the timing line.
  ranges.emplace_back(header_start, header_end);
  StrictMetalMask mask{StrictMetalMask::VisibleRanges{ranges, refresh_start, header_end, key_len}};
  const Clock::duration mask_build = Clock::now() - mask_start;

  // With no rows at all, row_count - 1 would wrap to a huge index. Row 0 is used instead, and the
  // final-norm request below becomes 0 elements.
  const std::uint64_t first_query_row = row_count == 0 ? 0 : row_count - 1;
  // A missing LM head panics, while a missing embedding returns an error. It has to be tested
  // before the weight is dereferenced in the pass.
  if (!turboquant_weight_lm_head)
    vorel_core::panic(
        "strict-Metal fused audio+header logits projection: no TurboQuant weight lm_head; Metal-only path requires "
        "turboquant_weight_lm_head");
  // Sized for the rows that are projected, not for the whole pass. The buffer is this thread's and
  // is handed out again by its next logits pass.
  const MetalBufferHandle norm_out =
      ZOV_TRY(final_norm_output(*this, ZOV_TRY(final_norm_elems(width, row_count - first_query_row))));

  const Clock::time_point write_start = Clock::now();
  const MetalBf16* features = live_audio_features.metal_bf16();
  if (!features)
    return fail(
        "fused audio+header prefill: live_audio_features must be Metal-bf16; non-bf16 host fallback removed with the "
        "rest of the MLX text path");
  // The lambda bounds the pin's lifetime: the cache's own override is back before the result is
  // examined, on success and on error alike.
  Result<MetalStrictLogitsOutput> pass = [&] {
    PinnedWritePosition pinned(cache, refresh_start);
    // The capture request is the empty form, with just the first position filled in. This pass
    // does not take the thread's tail-stop context, so an installed one stays for the next masked
    // token prefill.
    return decoder.forward_bf16_prefix_token_rows_with_mask_virtual_rope_host_logits_metal_only(
        config, features->buffer, features->offset, rows, *turboquant_weight_embed_tokens, header_token_ids, width,
        refresh_start, header_end, std::move(mask), cache, norm_out, *turboquant_weight_lm_head, first_query_row,
        AudioAttentionCaptureRequest{0, 0, refresh_start, 0, 0, 0}, logits_wanted);
  }();
  MetalStrictLogitsOutput out = ZOV_TRY(std::move(pass));
  const Clock::time_point read_start = Clock::now();
  // Without a forced host argmax this copies no rows, and the caller gets a handle to the GPU
  // buffer when logits were written.
  HostLogits logits = ZOV_TRY(host_logits(config, std::move(out)));
  const Clock::time_point done = Clock::now();
  timing_line(config,
              "[text-prefill timing] kind=fused_audio_header_strict_metal rows={} audio_rows={} header_tokens={} "
              "hidden_dim={} audio_refresh={}..{} header={}..{} visible_ranges={} prefix_len={} mask_total_len={} "
              "stage_hidden={:.3f} mask_build={:.3f} decoder_cache_write={:.3f} logits={:.3f} total={:.3f} ms",
              row_count, rows, header_token_ids.size(), width, refresh_start, refresh_end, header_start, header_end,
              extra_visible_ranges.size(), prefix_len, key_len, 0.0, ms(mask_build), ms(read_start - write_start),
              ms(done - read_start), ms(done - entry));
  return logits;
}

// Feeds tokens under a mask the caller built and projects a suffix of the rows. Five tokens at
// 20..25 with first_query_row 3 give logits for the rows at positions 23 and 24, so the final-norm
// output holds two rows. The mask is taken over by the call and moved into the decoder.
Result<HostLogits> TextModel::prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
    const SessionConfig& config, std::span<const std::int32_t> token_ids, std::uint64_t start, std::uint64_t end,
    StreamingKvCache& cache, StrictMetalMask mask, std::uint64_t first_query_row, bool logits_wanted) const {
  const Clock::time_point entry = Clock::now();
  const std::uint64_t count = token_ids.size();
  ZOV_TRY(check_token_range(count, start, end, "strict-Metal masked token prefill requires at least one token"));
  if (!turboquant_weight_embed_tokens)
    return fail("strict-Metal masked token prefill requires TurboQuant weight embed_tokens");
  if (!turboquant_weight_lm_head)
    vorel_core::panic(
        "strict-Metal fused token logits projection: no TurboQuant weight lm_head; Metal-only path requires "
        "turboquant_weight_lm_head");
  // Keeps count - first_query_row below at one or more; a larger index would wrap the unsigned
  // difference.
  if (first_query_row >= count)
    return fail(fmt::format("first query row {} out of bounds for token_count {}", first_query_row, count));
  const std::uint64_t width = turboquant_weight_embed_tokens->shape[1];
  const MetalBufferHandle norm_out =
      ZOV_TRY(final_norm_output(*this, ZOV_TRY(final_norm_elems(width, count - first_query_row))));

  // The key count must be read before the mask is moved into the pass. Because this follows the
  // checks and the buffer growth, a call refused earlier leaves the thread's tail-stop context
  // installed.
  const AudioAttentionCaptureRequest capture = capture_request(start, mask_key_len(mask));
  Result<MetalStrictLogitsOutput> pass = [&] {
    // Pins the first token to `start`; the lambda returns the result by value, so the pin is gone
    // before an error is passed on.
    PinnedWritePosition pinned(cache, start);
    return decoder.forward_token_ids_with_mask_virtual_rope_host_logits_metal_only(
        config, *turboquant_weight_embed_tokens, token_ids, start, end, std::move(mask), cache, norm_out,
        *turboquant_weight_lm_head, first_query_row, capture, false, logits_wanted);
  }();
  MetalStrictLogitsOutput out = ZOV_TRY(std::move(pass));
  const Clock::time_point read_start = Clock::now();
  HostLogits logits = ZOV_TRY(host_logits(config, std::move(out)));
  const Clock::time_point done = Clock::now();
  // `fused_stack_logits` runs from entry to the end of the pass, so it includes the checks and any
  // buffer growth; `read` covers just the building of the host view.
  timing_line(config,
              "[text-prefill timing] kind=masked_token_cache_strict_metal_only tokens={} hidden_dim={} start={} "
              "end={} first_query_row={} fused_stack_logits={:.3f} read={:.3f} total={:.3f} ms",
              count, width, start, end, first_query_row, ms(read_start - entry), ms(done - read_start),
              ms(done - entry));
  return logits;
}

}  // namespace vorel_metal::text
