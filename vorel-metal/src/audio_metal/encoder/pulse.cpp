// The streaming pulse encode: `MetalBackedAudioEncoder::encode_pulse` plans the window against the
// pulse state and runs one of the two cached paths (the per-layer K/V path when the attention window
// spans more than one chunk, the output-cache path when it is one chunk), falling back to the full
// encode of the window when the chosen path declines it.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/audio_metal/encoder/pulse_plan.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/layer.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/workspace_lock.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::encoder {

using vorel_core::fail;

namespace {

// Encodes a sliding window of log-mel frames while reusing rows that earlier pulses left in GPU
// buffers. encode_pulse plans the window as spans of chunks, then hands the spans, the workspace
// and the pulse state to one path while holding both locks. Both paths pack mel frames as bf16
// into staging, upload them, run the conv stem, the layer stack and the head, and move rows
// between buffers with copy plans collected in plan_words. The entries in the pulse state describe
// cache rows starting at slot * tokens_per_chunk, so they are updated after the copy that writes
// those rows was dispatched without error. An empty Outcome leads to the full encode.
constexpr const char* kTarget = "vorel_metal::audio_metal::encoder";
constexpr const char* kWorkspacePoisoned = "audio metal encode workspace mutex poisoned";
constexpr const char* kWorkspaceMissing = "audio metal encode workspace was not reserved before pulse encode";
constexpr const char* kStatePoisoned = "audio metal encoder pulse state poisoned";

// No value: the path declines the window and the full encode runs.
using Outcome = std::optional<EncodedAudioFeatures>;

bool require_cache() { return layer::AUDIO_ENCODER_KV_CACHE_REQUIRE.load() != 0; }

// A fallback, or the error `message` while the require flag is on.
Result<Outcome> decline(std::string message) {
  // While the flag is on, the reason for a fallback reaches the caller as an error; otherwise the
  // message is dropped and encode_pulse sees an empty Outcome.
  if (require_cache()) return fail(std::move(message));
  return Outcome{};
}

// The per-layer path's diagnostic lines: logged at error level and kept for the session.
void trace(std::string line) {
  if (buffers::AUDIO_TIMING_ENABLED.load() == 0) return;
  // Logging comes first because the next call moves the string away.
  vorel_core::log::get(kTarget)->error("{}", line);
  buffers::push_audio_encoder_trace_line(std::move(line));
}

// The lambdas hold a plain pointer to `shared`, so the result must not outlive it. Fewer frames
// than the first kernel count as 0 tokens without asking audio_tokens_for_mel_frames.
PulseCounting counting_of(const MetalBackedAudioEncoderShared& shared) {
  const MetalBackedAudioEncoderShared* s = &shared;
  return PulseCounting{shared.chunk, shared.first_kernel(),
                       [s](std::uint64_t f) { return f < s->first_kernel() ? 0 : s->audio_tokens_for_mel_frames(f); },
                       [s](std::uint64_t f) { return s->conv_len(f); }};
}

ConvGeometry geometry_of(const conv_stem::AudioMetalConvStem& stem) {
  return ConvGeometry{{stem.conv1.kernel_size, stem.conv2.kernel_size, stem.conv3.kernel_size},
                      {stem.conv1.stride, stem.conv2.stride, stem.conv3.stride}};
}

// bf16 of frames [first, first + frames) of every bin into dst, bin-major.
void pack_bins(std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames, std::uint64_t first,
               std::uint64_t frames, std::uint16_t* dst) {
  // The source advances n_frames values per bin and the destination only `frames`, so the packed
  // block has no gaps. With n_frames = 100, first = 20 and frames = 30, bin 2 is read from
  // values[220] and written from dst[60]. The caller checks beforehand that dst has room for
  // n_mels * frames values.
  for (std::uint64_t m = 0; m < n_mels; ++m) {
    const float* src = values.data() + m * n_frames + first;
    for (std::uint64_t t = 0; t < frames; ++t) dst[m * frames + t] = zov_numeric::f32_to_bf16_bits(src[t]);
  }
}

// Whether frames [0, frames) of chunk `index`, at `rel_start` in the window, are as bf16 the frames
// kept for its partially cached conv rows.
bool tail_frames_unchanged(const EncoderPulseState& st, std::uint64_t index, std::uint64_t chunk,
                           std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames,
                           std::uint64_t rel_start, std::uint64_t frames) {
  // Rows that depend on no frames cannot have gone stale.
  if (frames == 0) return true;
  // The kept frames answer for one chunk and for at most conv_tail_frames frames of it. A question
  // about another chunk or about more frames counts as changed, which costs a recompute rather
  // than reusing wrong rows.
  if (st.conv_tail_chunk != index || frames > st.conv_tail_frames || st.conv_tail_mel.size() < n_mels * chunk)
    return false;
  for (std::uint64_t m = 0; m < n_mels; ++m) {
    const float* src = values.data() + m * n_frames + rel_start;
    const std::uint16_t* kept = st.conv_tail_mel.data() + m * chunk;
    // Comparing bf16 bits matches what is uploaded for the conv stem: an f32 difference that
    // rounds to the same bf16 value does not drop cached rows, while 0 and -0 count as different.
    for (std::uint64_t t = 0; t < frames; ++t)
      if (zov_numeric::f32_to_bf16_bits(src[t]) != kept[t]) return false;
  }
  return true;
}

void keep_tail_frames(EncoderPulseState& st, std::uint64_t index, std::uint64_t chunk, std::span<const float> values,
                      std::uint64_t n_mels, std::uint64_t n_frames, std::uint64_t rel_start, std::uint64_t frames) {
  // Each bin gets a fixed stride of `chunk` slots even when fewer frames are kept, so bin m starts
  // at m * chunk however long the tail is. Slots from `frames` on may hold older values;
  // conv_tail_frames keeps tail_frames_unchanged from reading them. `frames` must not exceed
  // `chunk`, or one bin would run into the next.
  st.conv_tail_mel.resize(n_mels * chunk);
  for (std::uint64_t m = 0; m < n_mels; ++m) {
    const float* src = values.data() + m * n_frames + rel_start;
    std::uint16_t* kept = st.conv_tail_mel.data() + m * chunk;
    for (std::uint64_t t = 0; t < frames; ++t) kept[t] = zov_numeric::f32_to_bf16_bits(src[t]);
  }
  st.conv_tail_chunk = index;
  st.conv_tail_frames = frames;
}

// `count` is in elements of T, not bytes, and must not exceed staging.size(). The write starts at
// byte 0 of dst, so it replaces the previous content from the front.
template <class T>
Result<void> upload(const AudioMetalBuffer& dst, const std::vector<T>& staging, std::uint64_t count) {
  return dst.write_bytes(0, std::as_bytes(std::span(staging.data(), count)));
}

// Writes the plan vector into the plan buffer, empties it and dispatches the span copy.
Result<void> dispatch_plan(AudioMetalEncodeWorkspace& ws, std::string_view label, const AudioMetalBuffer& cache_src,
                           const AudioMetalBuffer& fresh_src, const AudioMetalBuffer& dst,
                           std::uint64_t max_rows_per_span, std::uint64_t cols, bool signal) {
  // The word count is taken before the vector is cleared, because the dispatch still needs it. A
  // span takes 8 words of 4 bytes: 3 spans are 24 words, or 96 bytes in the plan buffer. A span's
  // source selector picks cache_src for 0 and fresh_src for 1. Both paths pass `signal` as true
  // only for the copy that produces the rows they return.
  const std::uint64_t words = ws.plan_words.size();
  if (words * 4 > ws.pulse_plan.len())
    return fail(fmt::format("audio pulse plan of {} words exceeds the plan buffer of {} bytes", words,
                            ws.pulse_plan.len()));
  if (words > 0) ZOV_TRY(upload(ws.pulse_plan, ws.plan_words, words));
  // Clearing here lets the next plan start empty, but an error above returns with the words still
  // in place, so plan builders also clear before they push.
  ws.plan_words.clear();
  return kernels::pulse_copy_spans_bf16(label, cache_src, fresh_src, dst, ws.pulse_plan, words / 8, max_rows_per_span,
                                        cols, signal);
}

// Position-table rows [first, first + rows) into pe_staging from row `at` on.
Result<void> stage_positions(const MetalBackedAudioEncoderShared& shared, AudioMetalEncodeWorkspace& ws,
                             std::uint64_t first, std::uint64_t rows, std::uint64_t at, const char* out_of_bounds) {
  const std::uint64_t d = shared.d_model;
  // The bound is tested by subtraction so that first + rows cannot wrap before it is checked. With
  // 1500 positions, first = 1490 and rows = 20 fail because 20 > 10. Room in pe_staging for rows
  // from `at` on is checked by the callers, against the total of all their spans.
  if (first > shared.max_source_positions || rows > shared.max_source_positions - first ||
      (first + rows) * d > shared.position_table.size())
    return fail(out_of_bounds);
  std::copy_n(shared.position_table.begin() + static_cast<std::ptrdiff_t>(first * d), rows * d,
              ws.pe_staging.begin() + static_cast<std::ptrdiff_t>(at * d));
  return {};
}

// The pulse's rows in `buffer`, written by this thread's last pending work (with overlap on, every
// step of the pulse is committed without a wait; the queue runs them in commit order).
Result<EncodedAudioFeatures> features_of(const AudioMetalBuffer& buffer, std::uint64_t rows, std::uint64_t cols,
                                         std::string_view site) {
  // The handle refers to the workspace buffer itself, so a later pulse that writes this buffer
  // changes what the returned features show.
  EncodedAudioFeatures features =
      ZOV_TRY(EncodedAudioFeatures::from_metal_bf16(rows, cols, buffer.to_tq1s_handle(site), 0));
  // The writer is looked up at this moment, so the call has to follow the pulse's last dispatch;
  // called earlier, it would attach a command buffer that finishes before the rows are complete.
  return std::move(features).written_by(buffers::last_pending_async_audio_command_buffer());
}

// ---- Output-cache path ----

Result<Outcome> try_encode_pulse_cached(MetalBackedAudioEncoder& enc, AudioMetalEncodeWorkspace& ws,
                                        EncoderPulseState& st, std::span<const float> values, std::uint64_t n_frames,
                                        std::uint64_t tokens_per_window) {
  // Computes the chunks missing from the output cache, stores the complete ones there, and gathers
  // the window from cache and fresh rows. Reuse works because the attention window is one chunk
  // here: a chunk's output does not depend on its neighbours, so it stays valid wherever the chunk
  // sits in the window.
  const MetalBackedAudioEncoderShared& sh = enc.shared();
  const std::uint64_t chunk = sh.chunk, n_mels = sh.num_mel_bins, d = sh.d_model, out_dim = sh.output_dim;
  const std::uint64_t P = ws.tokens_per_chunk;

  // Checksums of full chunks; a cached chunk whose slot no longer matches is recomputed.
  std::uint64_t trailing = 0;
  // An empty plan starts as unusable; the loop below can only turn the flag off.
  bool usable = !st.spans.empty();
  for (PulseSpan& s : st.spans) {
    // The checksum covers a whole chunk, so a Cached span whose first frames have left the window
    // cannot be checked and keeps its kind.
    if (s.frame_offset == 0 && s.frames == chunk) {
      s.checksum = checksum_mel_chunk_as_bf16(values, n_mels, n_frames, s.rel_start_frame, chunk);
      if (s.kind == PulseSpanKind::Cached) {
        // Chunk number, checksum and token count must all match: the slot may meanwhile belong to
        // another chunk, and the same chunk may have arrived with different mel values.
        const bool hit = s.slot < st.output_entries.size() && st.output_entries[s.slot].valid == 1 &&
                         st.output_entries[s.slot].chunk == s.chunk &&
                         st.output_entries[s.slot].checksum == s.checksum && st.output_entries[s.slot].tokens == s.tokens;
        if (!hit) s.kind = PulseSpanKind::FreshFull;
      }
    }
    if (s.kind == PulseSpanKind::UncachedLeading) usable = false;
    if (s.kind == PulseSpanKind::TrailingPartial) {
      ++trailing;
      if (s.frame_offset != 0) usable = false;
    }
  }
  if (!usable || trailing >= 2)
    return decline(fmt::format(
        "debug_audio_encoder_kv_cache_require: pulse output cache fell back because plan is empty or leading cache is "
        "missing (frames={})",
        n_frames));

  // Fresh rows: full chunks packed in span order, then the trailing partial chunk.
  std::uint64_t fresh = 0, packed = 0;
  // fresh_row numbers the rows that go through the stack, in span order. Two full chunks of 50
  // tokens and a tail of 20 get fresh rows 0, 50 and 100, and fresh ends at 120. Because full
  // chunks are packed in the same order, a full chunk's fresh_row is also its row in the batched
  // conv output.
  for (PulseSpan& s : st.spans) {
    if (s.kind == PulseSpanKind::FreshFull) {
      if ((packed + 1) * n_mels * chunk > ws.full_staging.size())
        return fail("audio pulse output-cache full-pack workspace too small");
      pack_bins(values, n_mels, n_frames, s.rel_start_frame, chunk, ws.full_staging.data() + packed * n_mels * chunk);
      ++packed;
    }
    if (s.kind == PulseSpanKind::FreshFull || s.kind == PulseSpanKind::TrailingPartial) {
      s.fresh_row = fresh;
      fresh += s.tokens;
    }
  }
  std::optional<AudioMetalBuffer> full_conv, tail_conv;
  // Full chunks share one length and run as a single batch.
  if (packed > 0) {
    ZOV_TRY(upload(ws.full_chunks_input, ws.full_staging, packed * n_mels * chunk));
    full_conv = ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.full_chunks_input, packed, chunk, ws.full_conv_workspace));
  }
  const auto tail = std::find_if(st.spans.begin(), st.spans.end(),
                                 [](const PulseSpan& s) { return s.kind == PulseSpanKind::TrailingPartial; });
  // The tail has its own length and therefore its own conv run with batch size 1. The check above
  // allows at most one such span, so the first match is the only one.
  if (tail != st.spans.end()) {
    if (n_mels * tail->frames > ws.tail_staging.size())
      return fail("audio pulse output-cache tail-pack workspace too small");
    pack_bins(values, n_mels, n_frames, tail->rel_start_frame, tail->frames, ws.tail_staging.data());
    ZOV_TRY(upload(ws.tail_input, ws.tail_staging, n_mels * tail->frames));
    tail_conv = ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.tail_input, 1, tail->frames, ws.tail_conv_workspace));
  }

  // Stays null when every span is cached; the window gather then reads from the output cache
  // alone.
  std::shared_ptr<AudioMetalBuffer> head_out;
  if (fresh > 0) {
    if (!full_conv && !tail_conv) return fail("audio pulse fresh conv source missing");
    const AudioMetalBuffer& cache_src = full_conv ? *full_conv : *tail_conv;
    const AudioMetalBuffer& fresh_src = tail_conv ? *tail_conv : *full_conv;
    ws.plan_words.clear();
    for (const PulseSpan& s : st.spans) {
      if (s.kind == PulseSpanKind::FreshFull)
        ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, s.fresh_row, s.fresh_row, s.tokens, d, d));
      else if (s.kind == PulseSpanKind::TrailingPartial)
        ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, 0, s.fresh_row, s.tokens, d, d));
    }
    ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.conv_cat", cache_src, fresh_src, ws.conv_cat, P, d, false));

    std::uint64_t pe_count = 0;
    if (__builtin_mul_overflow(fresh, d, &pe_count)) return fail("audio pulse fresh PE size overflow");
    if (pe_count > ws.pe_staging.size()) return fail("audio pulse PE workspace too small for fresh tokens");
    // Running row totals with a leading 0 mark the chunk borders for attention: spans of 50, 50
    // and 20 tokens give 0, 50, 100, 120, and therefore 3 windows.
    std::vector<std::uint32_t> cu{0};
    for (const PulseSpan& s : st.spans) {
      if (s.kind != PulseSpanKind::FreshFull && s.kind != PulseSpanKind::TrailingPartial) continue;
      // Position rows are counted from the start of the chunk, while fresh_row says where they go,
      // so two full chunks both receive the positions from 0 on.
      ZOV_TRY(stage_positions(sh, ws, s.token_offset, s.tokens, s.fresh_row,
                              "audio pulse positional embedding slice out of bounds"));
      cu.push_back(static_cast<std::uint32_t>(cu.back() + s.tokens));
    }
    ZOV_TRY(upload(ws.pe_full, ws.pe_staging, pe_count));
    ZOV_TRY(kernels::add_positional_embedding_into(ws.conv_cat, ws.pe_full, ws.pe_added, fresh, d));

    if (cu.size() * 4 > ws.pulse_cu_seqlens.len()) return fail("audio pulse cu_seqlens workspace too small");
    ZOV_TRY(upload(ws.pulse_cu_seqlens, cu, cu.size()));
    const std::uint64_t n_windows = cu.size() - 1;
    const AudioEncoderRuntimeConfig config = ZOV_TRY(enc.runtime_config());
    layer::AudioLayerAttention attention;
    // A configured lookahead uses the sliced form even for a single chunk, since the limit applies
    // inside the chunk too. Without one, slicing is needed only to keep two or more chunks apart,
    // and `fresh` is passed in the lookahead's place: no two rows of the batch are that far apart.
    // A lone chunk without lookahead keeps the default form.
    if (config.lookahead_mel_frames)
      attention.form = layer::AudioLayerAttention::Sliced{
          n_windows, lookahead_tokens_for(*config.lookahead_mel_frames, P, chunk), ws.pulse_cu_seqlens};
    else if (n_windows >= 2)
      attention.form = layer::AudioLayerAttention::Sliced{n_windows, fresh, ws.pulse_cu_seqlens};
    const std::shared_ptr<AudioMetalBuffer> hidden = ZOV_TRY(enc.stack().forward(ws.pe_added, fresh, attention));
    head_out = ZOV_TRY(enc.head().forward(*hidden, fresh, false));

    // Complete chunks go to their slots in the output cache; with 50 tokens per chunk, slot 3
    // starts at row 150. The trailing partial chunk is left out because its rows can still change
    // as more frames arrive.
    ws.plan_words.clear();
    for (const PulseSpan& s : st.spans)
      if (s.kind == PulseSpanKind::FreshFull)
        ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, s.fresh_row, s.slot * P, s.tokens, out_dim, out_dim));
    if (!ws.plan_words.empty()) {
      ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.cache_scatter", *head_out, *head_out, ws.pulse_output_cache, P,
                            out_dim, false));
      // An entry is marked valid only once its copy was dispatched. Marking it earlier would let a
      // failed dispatch leave an entry that vouches for rows never written.
      for (const PulseSpan& s : st.spans)
        if (s.kind == PulseSpanKind::FreshFull) st.output_entries[s.slot] = {1, s.chunk, s.checksum, s.tokens};
    }
  }

  ws.plan_words.clear();
  for (const PulseSpan& s : st.spans) {
    // token_offset skips the rows of a cached chunk that lie before the window. With 50 tokens per
    // chunk, slot 2 and token_offset 10, reading starts at cache row 110 and lands at the span's
    // token_start.
    if (s.kind == PulseSpanKind::Cached)
      ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, s.slot * P + s.token_offset, s.token_start, s.tokens, out_dim,
                                   out_dim));
    else
      ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, s.fresh_row + s.token_offset, s.token_start, s.tokens, out_dim,
                                   out_dim));
  }
  // Two window buffers take turns, so the features returned by one pulse keep their rows through
  // the next gather and are overwritten by the one after it.
  const AudioMetalBuffer& window = ws.pulse_output_windows[ws.output_window_toggle];
  ws.output_window_toggle ^= 1;
  ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.window_gather", ws.pulse_output_cache,
                        head_out ? *head_out : ws.pulse_output_cache, window, P, out_dim, true));
  EncodedAudioFeatures features =
      ZOV_TRY(features_of(window, st.total_tokens, out_dim, "audio_metal.pulse.features_bf16.shared"));
  AudioEncoderPulseStats stats;
  stats.window_chunks = ceil_div(ws.capacity_frames, chunk);
  stats.total_tokens = st.total_tokens;
  stats.tokens_per_window = tokens_per_window;
  // Counts the whole window, cached rows included, so it does not show how many rows ran through
  // the stack.
  stats.n_queries = st.total_tokens;
  enc.set_last_pulse_stats(stats);
  return Outcome{std::move(features)};
}

// ---- Per-layer K/V path ----

// Moves rows [shift, valid) of the pulse output cache to row 0 through output window 0.
Result<void> shift_pulse_output_cache_left(AudioMetalEncodeWorkspace& ws, std::uint64_t output_dim,
                                           std::uint64_t valid, std::uint64_t shift) {
  // When the shift reaches or passes the last valid row, nothing is left to keep.
  if (shift >= valid) return {};
  if (output_dim > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2)
    return fail("audio pulse output shift row size overflow");
  // A bf16 value takes 2 bytes. With output_dim = 1024, valid = 100 and shift = 20, a row is 2048
  // bytes, and 163840 bytes move from offset 40960 to 0.
  const std::uint64_t row = output_dim * 2;
  std::uint64_t length = 0, source = 0;
  if (__builtin_mul_overflow(valid - shift, row, &length)) return fail("audio pulse output shift byte length overflow");
  if (__builtin_mul_overflow(shift, row, &source)) return fail("audio pulse output shift source offset overflow");
  // Source and destination are ranges of the same buffer and overlap whenever shift is less than
  // half of valid, which is why the move goes through a scratch buffer.
  const buffers::AudioBlitRegion region{ws.pulse_output_cache, ws.pulse_output_cache, source, 0, length};
  return buffers::blit_move_regions_via_scratch("zov.audio_metal.pulse.layer_kv.shift_output_cache",
                                                std::span(&region, 1), ws.pulse_output_windows[0]);
}

Result<Outcome> try_encode_pulse_layer_kv_cached(MetalBackedAudioEncoder& enc, std::span<const float> values,
                                                 std::uint64_t n_frames, AudioMetalEncodeWorkspace& ws,
                                                 EncoderPulseState& st, std::uint64_t tokens_per_window,
                                                 std::uint64_t tokens_per_chunk) {
  // Recomputes only the rows from recompute_start on and reads the earlier ones from the per-layer
  // K/V rings. The conv rows come from pulse_conv_cache, refreshed first where chunks changed or
  // grew, then packed into query order, given positions and run through the stack. The new output
  // rows replace their old versions in pulse_output_cache, which holds the window from row 0.
  const MetalBackedAudioEncoderShared& sh = enc.shared();
  const std::uint64_t chunk = sh.chunk, n_mels = sh.num_mel_bins, d = sh.d_model, out_dim = sh.output_dim;
  const std::uint64_t P = tokens_per_chunk;
  const PulseCounting counting = counting_of(sh);

  const AudioEncoderRuntimeConfig config = ZOV_TRY(enc.runtime_config());
  // With an unbounded lookahead, any later frame could still change an earlier row, so no row
  // could be frozen.
  if (!config.lookahead_mel_frames)
    return decline(
        "debug_audio_encoder_kv_cache_require: per-layer K/V cache needs a finite frozen prefix (lookahead mode), but "
        "no lookahead_mel_frames is configured");
  const std::uint64_t la_mel = *config.lookahead_mel_frames;
  const std::uint64_t lookahead_tokens = lookahead_tokens_for(la_mel, P, chunk);
  const std::uint64_t total = st.total_tokens;
  if (total > tokens_per_window)
    return decline(fmt::format(
        "debug_audio_encoder_kv_cache_require: per-layer K/V cache fell back because total_tokens={} exceeds "
        "tokens_per_window={}",
        total, tokens_per_window));

  // Shift: the rings' head and the output rows follow the window start. Until both moved nothing
  // counts as frozen, so a failure in between leaves a state that recomputes everything.
  const PulseShift shift = plan_pulse_shift(st, counting);
  if (shift.ring_advance > 0) {
    st.valid_tokens = 0;
    ZOV_TRY(enc.stack().advance_kv_head(shift.ring_advance, shift.valid_before));
    ZOV_TRY(shift_pulse_output_cache_left(ws, out_dim, shift.valid_before, shift.ring_advance));
    // With 100 valid rows and an advance of 20, rows 20 to 99 now sit at 0 to 79 and 80 remain
    // valid.
    st.valid_tokens = shift.valid_before - shift.ring_advance;
  }

  AudioEncoderPulseStats stats;
  stats.window_chunks = ceil_div(ws.capacity_frames, chunk);
  stats.total_tokens = total;
  stats.tokens_per_window = tokens_per_window;
  stats.valid_before = shift.valid_before;
  stats.shifted_tokens = shift.shifted_tokens;
  stats.valid_after_shift = st.valid_tokens;
  stats.lookahead_tokens = lookahead_tokens;
  stats.recompute_tail = config.recompute_tail_tokens;
  stats.layer_kv_path = true;

  // The empty Outcome is returned without decline, so the full encode takes over; encode_pulse
  // checks the require flag itself and turns this case into an error while it is on.
  if (total == 0) {
    enc.set_last_pulse_stats(stats);
    trace(fmt::format("[audio-metal pulse-layer-kv] skip=zero_tokens frames={} lookahead_mel={} lookahead_tokens={}",
                      n_frames, la_mel, lookahead_tokens));
    return Outcome{};
  }

  // Flux skip: the newest frames barely changed. Only rows computed for this very window (same
  // start, same rows, none released for recompute) are handed on unchanged.
  const std::uint64_t look = std::min(n_frames, la_mel);
  // Holds the newest `look` frames of each bin, bin after bin. With n_frames = 100 and a lookahead
  // of 16, these are frames 84 to 99.
  std::vector<float> region(n_mels * look);
  for (std::uint64_t m = 0; m < n_mels; ++m)
    std::copy_n(values.data() + m * n_frames + (n_frames - look), look, region.begin() + static_cast<std::ptrdiff_t>(m * look));
  bool skip = false;
  // A snapshot of another size cannot be compared value by value, as on a first pulse or while a
  // short window is still growing. The comparison is strict, and an all-zero region has similarity
  // 0, so silence does not skip under a threshold of 0 or more.
  if (config.flux_skip_threshold && st.lookahead_snapshot.size() == region.size())
    skip = cosine_similarity_f32(region, st.lookahead_snapshot) > *config.flux_skip_threshold;
  // The snapshot is replaced whether or not this pulse skips, so the next comparison is with this
  // pulse and not with the last one computed. The move has to follow the comparison, which still
  // reads region.
  st.lookahead_snapshot = std::move(region);
  if (skip && flux_skip_allowed(st, config.recompute_tail_tokens)) {
    stats.flux_skip = true;
    enc.set_last_pulse_stats(stats);
    trace(fmt::format("[audio-metal pulse-layer-kv] skip=flux frames={} lookahead_mel={} lookahead_tokens={}",
                      n_frames, la_mel, lookahead_tokens));
    return Outcome{ZOV_TRY(features_of(ws.pulse_output_cache, total, out_dim,
                                       "audio_metal.pulse.layer_kv.features_bf16.shared"))};
  }

  if (total > ws.pulse_tokens)
    return fail(fmt::format("audio metal encode workspace capacity {} tokens is smaller than requested {}",
                            ws.pulse_tokens, total));
  const PulseRecomputeRange range = plan_recompute_range(st, config.recompute_tail_tokens, lookahead_tokens);
  trace(fmt::format(
      "[audio-metal pulse-layer-kv] frames={} total_tokens={} valid_before={} shifted_tokens={} valid_after_shift={} "
      "recompute_start={} n_queries={} stable_end={} recompute_tail={} lookahead_mel={} lookahead_tokens={} "
      "tokens_per_window={} n_window_infer={}",
      n_frames, total, shift.valid_before, shift.shifted_tokens, st.valid_tokens, range.recompute_start,
      range.n_queries, range.stable_end, range.recompute_tail, la_mel, lookahead_tokens, tokens_per_window,
      enc.n_window_infer()));
  stats.valid_after_shift = st.valid_tokens;
  stats.stable_end = range.stable_end;
  stats.recompute_start = range.recompute_start;
  stats.n_queries = range.n_queries;
  stats.recompute_tail = range.recompute_tail;
  const auto output_features = [&]() {
    return features_of(ws.pulse_output_cache, total, out_dim, "audio_metal.pulse.layer_kv.features_bf16.shared");
  };
  // The output cache already holds every row of the window, so it is handed on without a conv or
  // stack run.
  if (range.n_queries == 0) {
    enc.set_last_pulse_stats(stats);
    return Outcome{ZOV_TRY(output_features())};
  }

  std::uint64_t planned = 0;
  for (const PulseSpan& s : st.spans) planned += s.tokens;
  // The spans must cover the window's tokens exactly; a gap or overlap would put query rows at
  // wrong window rows.
  if (planned != total)
    return decline(fmt::format(
        "debug_audio_encoder_kv_cache_require: per-layer K/V plan token mismatch planned={} packed={} frames={}", total,
        planned, n_frames));

  const ConvGeometry geometry = geometry_of(sh.conv_stem);
  // S converts conv rows to mel frames. `lead` is how many extra rows a slice must compute in
  // front of the first one wanted, since rows at the start of a slice lack the frames before it.
  const std::uint64_t S = conv_total_stride(geometry), lead = conv_slice_lead_rows(geometry);

  // Selection of the spans the recompute range reaches.
  std::vector<PulseQueryChunk> records;
  for (const PulseSpan& s : st.spans) {
    // Cuts the span to the rows being recomputed. A span at token_start 50 with 50 tokens and
    // recompute_start 70 gives q0 = 70 and q1 = 100, so select_offset is 20 and select_count is
    // 30. Spans entirely before recompute_start give an empty range and are skipped.
    const std::uint64_t q0 = std::max(s.token_start, range.recompute_start);
    const std::uint64_t q1 = std::min(s.token_start + s.tokens, total);
    if (q1 <= q0) continue;
    PulseQueryChunk r;
    r.chunk = s.chunk;
    r.slot = s.slot;
    r.rel_start_frame = s.rel_start_frame;
    r.frames = s.frames;
    r.token_offset = s.token_offset;
    r.select_offset = q0 - s.token_start;
    r.select_count = q1 - q0;
    const PulseCacheEntry* entry = s.slot < st.conv_entries.size() ? &st.conv_entries[s.slot] : nullptr;
    // Slots are reused as the window moves, so a valid entry counts only if it still names this
    // chunk.
    const bool holds = entry != nullptr && entry->valid == 1 && entry->chunk == s.chunk;
    // The first frames of this chunk have left the window, so its conv rows cannot be recomputed.
    // Only a cache entry with all P rows will do.
    if (s.frame_offset != 0) {
      if (!holds || entry->tokens != P)
        return decline(fmt::format(
            "debug_audio_encoder_kv_cache_require: per-layer K/V recompute reached uncached leading partial chunk {} "
            "(frame_offset={}, frame_count={}, recompute_start={}, total_tokens={})",
            s.chunk, s.frame_offset, s.frames, range.recompute_start, total));
    } else if (s.frames == chunk) {
      ++stats.full_chunks;
      r.checksum = checksum_mel_chunk_as_bf16(values, n_mels, n_frames, s.rel_start_frame, chunk);
      if (holds && entry->checksum == r.checksum && entry->tokens == P) {
        ++stats.full_cache_hits;
      } else {
        r.fresh = 1;
        // Checksum 0 with fewer than P tokens is how the tail code below records a partial chunk.
        // If the chunk has completed since and the frames behind those rows are unchanged, the
        // rows can be kept and only the rest computed.
        if (holds && entry->checksum == 0 && entry->tokens < P &&
            tail_frames_unchanged(st, s.chunk, chunk, values, n_mels, n_frames, s.rel_start_frame,
                                  conv_rows_frames(entry->tokens, geometry)))
          r.kept_rows = entry->tokens;
      }
    } else {
      r.is_tail = 1;
    }
    records.push_back(r);
  }

  // A chunk that completes alone computes only the rows its tail had not cached, from a slice that
  // starts `lead` rows before them; otherwise every full chunk to refresh is recomputed in one batch.
  std::uint64_t fresh_count = 0;
  for (const PulseQueryChunk& r : records) fresh_count += r.fresh;
  PulseQueryChunk* completing = nullptr;
  for (PulseQueryChunk& r : records) {
    if (r.fresh != 1) continue;
    // Reuse of a former tail's rows is limited to the case of one fresh chunk, because its
    // shortened slice would not fit a batch of equal-length chunks. Resetting kept_rows sends the
    // others through the batch, which selects on kept_rows == 0.
    if (fresh_count == 1 && r.kept_rows > 0) completing = &r;
    else r.kept_rows = 0;
  }
  if (completing != nullptr) {
    PulseQueryChunk& r = *completing;
    // With P = 50, chunk = 400, S = 8, lead = 4 and 30 kept rows, first is 26 and the slice has
    // 400 - 208 = 192 frames.
    const std::uint64_t first = r.kept_rows > lead ? r.kept_rows - lead : 0;
    const std::uint64_t frames = chunk - first * S;  // kept_rows < P, so first * S < chunk
    if (n_mels * frames > ws.full_staging.size()) return fail("audio layer-kv pulse full-pack workspace too small");
    pack_bins(values, n_mels, n_frames, r.rel_start_frame + first * S, frames, ws.full_staging.data());
    ZOV_TRY(upload(ws.full_chunks_input, ws.full_staging, n_mels * frames));
    const AudioMetalBuffer conv =
        ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.full_chunks_input, 1, frames, ws.full_conv_workspace));
    ws.plan_words.clear();
    // The slice's first rows only provided context and are not copied. In the same example the
    // copy starts at slice row 30 - 26 = 4 and writes 20 rows from slot row 30 on, leaving the
    // kept rows untouched.
    ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, r.kept_rows - first, r.slot * P + r.kept_rows, P - r.kept_rows, d,
                                 d));
    ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.conv_cache_scatter", conv, conv, ws.pulse_conv_cache,
                          P - r.kept_rows, d, false));
    // The entry now carries a real checksum and P tokens, so the next pulse finds it as a full
    // cache hit.
    st.conv_entries[r.slot] = {1, r.chunk, r.checksum, P};
    // The record keeps fresh = 1, so the zero count is what stops the batch below from computing
    // the chunk again.
    fresh_count = 0;
  }
  std::uint64_t fresh_index = 0;
  for (PulseQueryChunk& r : records)
    if (r.fresh == 1 && r.kept_rows == 0) r.fresh_index = fresh_index++;

  // Full chunks whose conv rows changed: one conv-stem run, scattered into their ring slots.
  if (fresh_count > 0) {
    // The size is checked for the whole batch before any chunk is packed.
    if (fresh_count * n_mels * chunk > ws.full_staging.size())
      return fail("audio layer-kv pulse full-pack workspace too small");
    for (const PulseQueryChunk& r : records)
      if (r.fresh == 1)
        pack_bins(values, n_mels, n_frames, r.rel_start_frame, chunk,
                  ws.full_staging.data() + r.fresh_index * n_mels * chunk);
    ZOV_TRY(upload(ws.full_chunks_input, ws.full_staging, fresh_count * n_mels * chunk));
    const AudioMetalBuffer conv =
        ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.full_chunks_input, fresh_count, chunk, ws.full_conv_workspace));
    ws.plan_words.clear();
    // The batch output holds P rows per chunk: fresh_index 2 with P = 50 reads from row 100,
    // wherever its slot lies.
    for (const PulseQueryChunk& r : records)
      if (r.fresh == 1) ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, r.fresh_index * P, r.slot * P, P, d, d));
    ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.conv_cache_scatter", conv, conv, ws.pulse_conv_cache, P,
                          d, false));
    for (const PulseQueryChunk& r : records)
      if (r.fresh == 1) st.conv_entries[r.slot] = {1, r.chunk, r.checksum, P};
  }

  std::uint64_t selected = 0;
  for (const PulseQueryChunk& r : records) selected += r.select_count;
  // The compact buffer is handed to the stack as exactly n_queries rows, so the selection has to
  // add up to that number.
  if (selected != range.n_queries)
    return decline(fmt::format(
        "debug_audio_encoder_kv_cache_require: per-layer K/V query conv selection produced {} rows for n_queries={}",
        selected, range.n_queries));

  // The growing last chunk: conv rows from `lead` rows before the first one needed, the stable ones cached.
  const auto tail_it = std::find_if(records.begin(), records.end(), [](const PulseQueryChunk& r) { return r.is_tail; });
  std::optional<AudioMetalBuffer> tail_conv;
  std::uint64_t tail_first = 0, tail_stable = 0;
  if (tail_it != records.end()) {
    const PulseQueryChunk& r = *tail_it;
    const std::uint64_t rows = sh.conv_len(r.frames);
    // Rows near the end of a growing chunk still change when frames arrive. Only the stable ones
    // before them may be cached.
    tail_stable = tail_stable_rows(r.frames, rows, geometry);
    // A reference, because the steps below invalidate or replace the entry in the pulse state
    // itself.
    PulseCacheEntry& entry = st.conv_entries[r.slot];
    // The minimum keeps the count within the rows that are stable at the tail's present length, in
    // case the entry holds more.
    std::uint64_t cached = entry.valid == 1 && entry.chunk == r.chunk ? std::min(tail_stable, entry.tokens) : 0;
    // Cached rows of frames that changed since are dropped.
    if (entry.valid == 1 && entry.chunk == r.chunk &&
        !tail_frames_unchanged(st, r.chunk, chunk, values, n_mels, n_frames, r.rel_start_frame,
                               conv_rows_frames(cached, geometry))) {
      entry.valid = 0;
      cached = 0;
    }
    stats.tail_stable_rows = tail_stable;
    stats.tail_cached_rows = cached;
    // The first row that has to be computed, or empty when the cache covers the whole selection.
    // Newly stable rows take precedence and start at `cached`, even if the selection begins later,
    // so that the cache grows without a hole. Otherwise only unstable rows are missing, and the
    // run can start at the first selected one.
    std::optional<std::uint64_t> need;
    if (tail_stable > cached)
      need = cached;
    else if (tail_stable < r.select_offset + r.select_count)
      need = std::max(tail_stable, r.select_offset);
    if (need) {
      // With need = 12, lead = 4 and S = 8, tail_first is 8 and 64 frames are skipped; a tail of
      // 160 frames then packs 96. Near the chunk's start the slice simply begins at frame 0.
      tail_first = *need >= lead ? *need - lead : 0;
      std::uint64_t skipped = 0;
      if (__builtin_mul_overflow(tail_first, S, &skipped)) return fail("audio tail conv slice offset overflow");
      if (skipped >= r.frames) return fail("audio tail conv slice starts past tail chunk");
      const std::uint64_t frames = r.frames - skipped;
      stats.tail_fresh_rows = sh.conv_len(frames);
      if (n_mels * frames > ws.tail_staging.size()) return fail("audio layer-kv pulse tail-pack workspace too small");
      pack_bins(values, n_mels, n_frames, r.rel_start_frame + skipped, frames, ws.tail_staging.data());
      ZOV_TRY(upload(ws.tail_input, ws.tail_staging, n_mels * frames));
      tail_conv = ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.tail_input, 1, frames, ws.tail_conv_workspace));
      if (tail_stable > cached) {
        ws.plan_words.clear();
        // Rows before `cached` in the slice are context only. With cached = 12, tail_stable = 18
        // and tail_first = 8, slice rows 4 to 9 go to slot rows 12 to 17.
        ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, cached - tail_first, r.slot * P + cached, tail_stable - cached,
                                     d, d));
        ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.tail_conv_cache_scatter", *tail_conv, *tail_conv,
                              ws.pulse_conv_cache, tail_stable - cached, d, false));
        // The 0 stands where a full chunk has its checksum and marks the entry as partial. Once
        // the chunk is complete, the selection code looks for that mark to reuse these rows.
        entry = {1, r.chunk, 0, tail_stable};
        // Frames and entry are renewed together, so the kept frames are the ones the cached rows
        // were computed from. All current tail frames are kept, including those behind unstable
        // rows.
        keep_tail_frames(st, r.chunk, chunk, values, n_mels, n_frames, r.rel_start_frame, r.frames);
      }
    }
  }

  // The query rows' conv rows, in selection order.
  ws.plan_words.clear();
  std::uint64_t dst = 0;
  for (const PulseQueryChunk& r : records) {
    const std::uint64_t base = r.slot * P + r.token_offset;
    if (!r.is_tail) {
      // Full chunks were refreshed above and leading partial ones were required to be cached, so
      // every non-tail row can come from the conv cache.
      ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, base + r.select_offset, dst, r.select_count, d, d));
      dst += r.select_count;
      continue;
    }
    const PulseCacheEntry& entry = st.conv_entries[r.slot];
    // After a tail run the cache holds tail_stable rows: either they were just scattered, or the
    // run was made only for rows beyond them. Without a run, the entry tells how many there are.
    const std::uint64_t w = tail_conv ? tail_stable : (entry.valid == 1 && entry.chunk == r.chunk ? entry.tokens : 0);
    const std::uint64_t e = r.select_offset + r.select_count;
    // Splits the selection at the end of the cached rows. With select_offset = 10, select_count =
    // 15 and w = 18, e is 25 and m is 18, so 8 rows come from the cache and 7 from the fresh tail.
    const std::uint64_t m = std::min(w, e);
    if (m > r.select_offset) {
      ZOV_TRY(push_pulse_copy_span(ws.plan_words, 0, base + r.select_offset, dst, m - r.select_offset, d, d));
      dst += m - r.select_offset;
    }
    if (w < e) {
      if (!tail_conv) return fail("audio layer-kv tail fresh rows missing");
      // Fresh rows start at the first selected row not taken from the cache.
      const std::uint64_t from = std::max(m, r.select_offset);
      // tail_conv starts at chunk row tail_first, so that is subtracted: chunk row 18 with
      // tail_first = 8 is its row 10.
      ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, r.token_offset + from - tail_first, dst, e - from, d, d));
      dst += e - from;
    }
  }
  ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.compact_conv", ws.pulse_conv_cache,
                        tail_conv ? *tail_conv : ws.pulse_conv_cache, ws.conv_cat, range.n_queries, d, false));
  const bool has_tail = tail_it != records.end();
  trace(fmt::format(
      "[audio-metal pulse-layer-kv-conv] selected_chunks={} full_chunks={} full_cache={}/{} tail={} tail_cache={}/{} "
      "tail_fresh_rows={} query_rows={}",
      records.size(), stats.full_chunks, stats.full_cache_hits, stats.full_chunks, has_tail ? 1 : 0,
      stats.tail_cached_rows, stats.tail_stable_rows, stats.tail_fresh_rows, range.n_queries));

  // Positions restart at 0 in every chunk.
  std::uint64_t pe_count = 0;
  if (__builtin_mul_overflow(range.n_queries, d, &pe_count)) return fail("audio layer-kv compact PE size overflow");
  if (pe_count > ws.pe_staging.size()) return fail("audio layer-kv PE workspace too small for query tokens");
  std::uint64_t at = 0;
  for (const PulseQueryChunk& r : records) {
    // A chunk cut at the window's start keeps its own numbering: token_offset 20 and select_offset
    // 5 read position row 25, not 5.
    ZOV_TRY(stage_positions(sh, ws, r.token_offset + r.select_offset, r.select_count, at,
                            "audio layer-kv positional embedding slice out of bounds"));
    at += r.select_count;
  }
  ZOV_TRY(upload(ws.pe_full, ws.pe_staging, pe_count));
  ZOV_TRY(kernels::add_positional_embedding_into(ws.conv_cat, ws.pe_full, ws.pe_added, range.n_queries, d));

  // The query rows at their window rows of the stack input.
  ws.plan_words.clear();
  // pe_full held the positions until the addition above and now becomes the stack input, so this
  // copy must come after it. Only rows recompute_start to recompute_start + n_queries - 1 are
  // written; the others keep whatever the buffer held.
  ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, 0, range.recompute_start, range.n_queries, d, d));
  ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.query_input", ws.pe_added, ws.pe_added, ws.pe_full,
                        range.n_queries, d, false));
  const std::shared_ptr<AudioMetalBuffer> hidden = ZOV_TRY(enc.stack().forward_incremental_kv(
      ws.pe_full, total, range.recompute_start, range.n_queries, lookahead_tokens, tokens_per_window));
  const std::shared_ptr<AudioMetalBuffer> head_out = ZOV_TRY(enc.head().forward(*hidden, range.n_queries, false));
  ws.plan_words.clear();
  // The head returns the query rows from row 0, while the output cache is indexed by window row.
  // With recompute_start = 70, head row 0 goes to cache row 70 and rows 0 to 69 stay as they were.
  ZOV_TRY(push_pulse_copy_span(ws.plan_words, 1, 0, range.recompute_start, range.n_queries, out_dim, out_dim));
  ZOV_TRY(dispatch_plan(ws, "zov.audio_metal.pulse.layer_kv.head_cache", *head_out, *head_out, ws.pulse_output_cache,
                        range.n_queries, out_dim, true));

  // Only rows before stable_end count as frozen. The later ones are returned now but computed
  // again next time, when more of their lookahead has arrived. Both fields are set after the final
  // dispatch, so a failed step does not advance them.
  st.valid_tokens = range.stable_end;
  st.output_rows = total;
  enc.set_last_pulse_stats(stats);
  return Outcome{ZOV_TRY(output_features())};
}

}  // namespace

Result<EncodedAudioFeatures> MetalBackedAudioEncoder::encode_pulse(std::span<const float> values, std::uint64_t n_mels,
                                                                   std::uint64_t n_frames, std::uint64_t start_frame) {
  // Readies the workspace and the plan under separate short locks, then takes both locks for the
  // chosen path. A state that fails a check on the way is reported as an error, not as a fallback.
  const MetalBackedAudioEncoderShared& sh = shared();
  // The chunk length is the divisor for window chunks and slots below, so 0 has to be rejected
  // first.
  if (sh.chunk == 0) return fail("audio metal pulse encode needs a chunk length above 0 (n_window is 0)");
  // The pulse rewrites staging buffers that the previous pulse's unwaited work may still read.
  ZOV_TRY(wait_for_earlier_audio_work());
  auto& workspace = encode_workspace();
  auto& pulse = pulse_state();
  // Read once: the rows are keyed to the window the path choice below uses.
  const std::uint64_t window = n_window_infer();
  std::uint64_t capacity_frames = 0;
  {
    WorkspaceLock lock(workspace);
    if (workspace.poisoned) return fail(kWorkspacePoisoned);
    if (!workspace.value) return fail(kWorkspaceMissing);
    const AudioMetalEncodeWorkspace& ws = *workspace.value;
    if (n_frames > ws.capacity_frames)
      return fail(fmt::format("audio metal encode workspace capacity {} mel frames is smaller than requested {}",
                              ws.capacity_frames, n_frames));
    ZOV_TRY(ws.ensure_pulse_cache_capacity(sh.d_model, sh.output_dim));
    capacity_frames = ws.capacity_frames;
  }
  const std::uint64_t window_chunks = ceil_div(capacity_frames, sh.chunk);
  // Clearing the figures up front means that a failure from here on does not leave those of an
  // earlier pulse behind.
  AudioEncoderPulseStats reset;
  reset.window_chunks = window_chunks;
  set_last_pulse_stats(reset);
  {
    WorkspaceLock lock(pulse);
    if (pulse.poisoned) return fail(kStatePoisoned);
    // Runs before the empty-window check, so even a call with 0 frames leaves a prepared state
    // keyed to the current window.
    prepare_pulse_state(pulse.value, start_frame, pulse_slots(capacity_frames, sh.chunk));
    key_pulse_rows_to_window(*pulse.value, window);
    if (n_frames == 0) return fail("audio metal pulse plan needs a non-empty window");
    ZOV_TRY(rebuild_pulse_plan(*pulse.value, start_frame, n_frames, counting_of(sh)));
  }
  ZOV_TRY(check_log_mel_shape(values, n_mels, n_frames, sh.num_mel_bins));  // n_frames > 0 here

  Outcome outcome;
  {
    // Both locks are held while a path runs, the workspace first and the pulse state second. Any
    // code that takes both has to keep this order, or two threads could block each other. The
    // earlier locks were released in between, so the poisoned flags and values are checked again.
    WorkspaceLock ws_lock(workspace);
    if (workspace.poisoned) return fail(kWorkspacePoisoned);
    if (!workspace.value) return fail(kWorkspaceMissing);
    WorkspaceLock state_lock(pulse);
    if (pulse.poisoned || !pulse.value) return fail(kStatePoisoned);
    AudioMetalEncodeWorkspace& ws = *workspace.value;
    EncoderPulseState& st = *pulse.value;
    const std::uint64_t P = ws.tokens_per_chunk;
    const std::uint64_t tokens_per_window = tokens_per_window_for(window, P, sh.chunk);
    // Equal counts mean that attention spans a single chunk, so finished outputs can be cached per
    // chunk. Otherwise rows depend on neighbouring chunks, and the K/V of each layer has to be
    // kept instead.
    if (tokens_per_window != P) {
      outcome = ZOV_TRY(try_encode_pulse_layer_kv_cached(*this, values, n_frames, ws, st, tokens_per_window, P));
      if (!outcome) {
        // The declined path may have stored partial figures. They are replaced by those of a full
        // encode, where every token is a query.
        AudioEncoderPulseStats fallback;
        fallback.window_chunks = window_chunks;
        fallback.total_tokens = st.total_tokens;
        fallback.tokens_per_window = tokens_per_window;
        fallback.n_queries = st.total_tokens;
        set_last_pulse_stats(fallback);
        // Covers an empty Outcome that did not go through decline, namely the window with zero
        // tokens.
        if (require_cache())
          return fail(fmt::format(
              "debug_audio_encoder_kv_cache_require: pulse cache fell back before per-layer K/V path (frames={}, "
              "tokens_per_window={}, tokens_per_chunk={}, n_window_infer={}, chunk_size={})",
              n_frames, tokens_per_window, P, window, sh.chunk));
      }
    } else {
      outcome = ZOV_TRY(try_encode_pulse_cached(*this, ws, st, values, n_frames, tokens_per_window));
    }
  }
  // Both locks have been released by the end of the block above, so the full encode starts without
  // holding either.
  if (outcome) return std::move(*outcome);
  return encode_log_mel_features(values, n_mels, n_frames);
}

}  // namespace vorel_metal::audio_metal::encoder
