/*
 * Works out which cache slots a pass may see and runs the passes over a cache whose regions stay
 * at fixed places. Prefilling audio and header is either one fused model call or an audio pass
 * followed by a masked header pass. The replay of live tokens uses the same masked pass with the
 * text range added. Both masked uses take their ranges from a temporary FixcapLayout, so one rule
 * decides visibility. The tail rewind edits only the token lists and leaves the cache alone.
 */
#include "vorel-metal/src/session/fixcap.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::session {

using Clock = std::chrono::steady_clock;
using model::tq1s_metal::runtime::StrictStreamingScope;
using text::StrictMetalMask;
using vorel_core::fail;

namespace {

// An inverted range counts as empty instead of wrapping around: (10, 7) gives 0, not a huge
// unsigned length.
std::uint64_t range_len(VisibleRange r) { return r.second > r.first ? r.second - r.first : 0; }

// The text model's ids; an id past the i32 range becomes negative, which the model refuses.
std::vector<std::int32_t> model_ids(std::span<const std::uint32_t> ids) {
  return std::vector<std::int32_t>(ids.begin(), ids.end());
}

}  // namespace

std::vector<VisibleRange> FixcapLayout::visible_ranges(std::uint64_t live_len) const {
  std::vector<VisibleRange> ranges;
  // Room for the segments plus the prefix, the header and the optional text range.
  ranges.reserve(audio_segments.size() + 3);
  ranges.emplace_back(0, prefix_len);
  ranges.insert(ranges.end(), audio_segments.begin(), audio_segments.end());
  ranges.push_back(header);
  if (live_len > 0) ranges.emplace_back(text_start, text_start + live_len);
  return ranges;
}

Result<StreamingLogits> masked_token_pass(const vorel_config::SessionConfig& config, const text::TextModel& model,
                                          text::StreamingKvCache& cache, std::span<const std::uint32_t> ids,
                                          std::uint64_t start, std::span<const VisibleRange> ranges,
                                          std::uint64_t first_row) {
  const std::uint64_t end = start + ids.size();
  const std::vector<std::int32_t> model_token_ids = model_ids(ids);
  // Earlier slots can be rewritten while later ones are still stored, so the key count may exceed
  // `end`. Ten ids from slot 90 end at 100, but with 140 slots in the longest layer the mask spans
  // 140 keys.
  const StrictMetalMask mask{
      StrictMetalMask::VisibleRanges{ranges, start, end, std::max(end, cache.longest_valid_len())}};
  const StrictStreamingScope streaming;
  return StreamingLogits{ZOV_TRY(model.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
      config, model_token_ids, start, end, cache, mask, first_row, true))};
}

Result<AudioHeaderPrefill> prefill_audio_and_header_fixcap(
    const vorel_config::SessionConfig& config, const text::TextModel& model, text::StreamingKvCache& cache,
    const audio_metal::encoder::EncodedAudioFeatures& audio, std::span<const std::uint32_t> header_ids,
    std::uint64_t prefix_len, std::vector<VisibleRange> audio_segments, VisibleRange refresh, VisibleRange header,
    bool fused, bool via_f32) {
  if (header_ids.empty()) return fail("fixed-cap prompt header must not be empty");
  if (header_ids.size() != range_len(header))
    return fail(fmt::format("header token count {} does not match header range length {}", header_ids.size(),
                            range_len(header)));

  if (fused && !via_f32) {
    const std::vector<std::int32_t> ids = model_ids(header_ids);
    const StrictStreamingScope streaming;
    return model
        .prefill_audio_features_and_header_fixcap_host_logits_metal_only(
            config, audio, ids, cache, prefix_len, std::move(audio_segments), refresh.first, refresh.second,
            header.first, header.second, true)
        .transform([](text::HostLogits logits) {
          return AudioHeaderPrefill{StreamingLogits{std::move(logits)}, Clock::duration::zero()};
        });
  }

  Clock::duration audio_pass;
  {
    // This scope closes before the header pass, which opens its own in masked_token_pass.
    const StrictStreamingScope streaming;
    const Clock::time_point begin = Clock::now();
    // The segments are not moved here, because the layout for the header pass still needs them.
    ZOV_TRY(model.prefill_audio_features_fixcap_cache_metal_only(config, audio, cache, prefix_len, audio_segments,
                                                                 refresh.first, refresh.second, via_f32));
    audio_pass = Clock::now() - begin;
  }
  // No text exists yet, so text start and capacity both sit at the header's end. Asking for ranges
  // with a live length of 0 leaves the text range out.
  const FixcapLayout layout{std::move(audio_segments), prefix_len, header, header.second, 0, header.second};
  const std::vector<VisibleRange> ranges = layout.visible_ranges(0);
  // Only the last header row is asked for, the one that predicts the first text token. The
  // empty-header check above keeps this subtraction from wrapping.
  return masked_token_pass(config, model, cache, header_ids, header.first, ranges, header_ids.size() - 1)
      .transform([&](StreamingLogits logits) { return AudioHeaderPrefill{std::move(logits), audio_pass}; });
}

Result<StreamingLogits> resume_logits_fixcap(const vorel_config::SessionConfig& config, const text::TextModel& model,
                                             text::StreamingKvCache& cache, std::span<const std::uint32_t> live_tokens,
                                             std::uint64_t replay_count, std::uint64_t prefix_len,
                                             std::span<const VisibleRange> audio_segments, VisibleRange header,
                                             std::uint64_t text_start) {
  const std::uint64_t live = live_tokens.size();
  const std::uint64_t k = std::min(replay_count, live);
  if (k == 0) return fail("resume_logits_fixcap requires at least one live token");
  // Capacity can stay 0 because visible_ranges does not read it.
  const FixcapLayout layout{{audio_segments.begin(), audio_segments.end()}, prefix_len, header, text_start, live, 0};
  const std::vector<VisibleRange> ranges = layout.visible_ranges(live);
  // With 10 live tokens, a replay of 3 and text_start 200, tokens 7 to 9 go to slots 207 to 209,
  // and row 2 predicts the token for slot 210. `k` is at least 1 here, so `k - 1` cannot wrap.
  return masked_token_pass(config, model, cache, live_tokens.subspan(live - k), text_start + live - k, ranges, k - 1);
}

std::vector<std::uint32_t> rewind_tail_fixcap(std::vector<std::uint32_t>& live_tokens,
                                              std::vector<std::uint64_t>& append_counts, std::uint64_t n) {
  const std::uint64_t k = std::min<std::uint64_t>(n, live_tokens.size());
  if (k == 0) return {};
  const auto first = live_tokens.end() - static_cast<std::ptrdiff_t>(k);
  // Copied out before the erase, which invalidates `first`.
  std::vector<std::uint32_t> removed(first, live_tokens.end());
  live_tokens.erase(first, live_tokens.end());
  std::uint64_t remaining = k;
  // Taking 5 from counts {4, 2, 1} removes 1, then 2, then 2 of the 4, leaving {2, 0, 0}. Emptied
  // entries stay in the list, so the remaining entries keep their positions. If the counts add up
  // to less than `k`, the tokens are still removed and the counts end at zero.
  for (auto count = append_counts.rbegin(); count != append_counts.rend() && remaining > 0; ++count) {
    const std::uint64_t take = std::min(*count, remaining);
    *count -= take;
    remaining -= take;
  }
  return removed;
}

}  // namespace vorel_metal::session
