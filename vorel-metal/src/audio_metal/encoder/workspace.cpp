/*
 * Turns a window length in mel frames and the model's widths into buffer sizes, allocates the
 * encode workspace from them, and later checks the pulse buffers against the same shapes. Creation
 * counts rows first, then forms the element products with overflow checks, then allocates the GPU
 * buffers and builds the host vectors last, so a window that cannot be sized costs no allocation.
 * The two ensure methods only read: one bounds a requested row count, the other recomputes byte
 * needs from the stored slots, rows per chunk and pulse rows.
 */
#include "vorel-metal/src/audio_metal/encoder/workspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "vorel-metal/src/checked.h"

namespace vorel_metal::audio_metal::encoder {

using vorel_core::fail;

namespace {

// Marks a saturated chunk count in the slot arithmetic and bounds the size test of the boundary
// table.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 2 x the product as a byte need (the product below 2^63), or `overflow`; then the buffer's length.
Result<void> check_bf16_buffer(const AudioMetalBuffer& buffer, std::initializer_list<std::uint64_t> factors,
                               const char* overflow, const char* too_small) {
  const std::uint64_t count = ZOV_TRY(checked_product(factors, overflow));
  // A bf16 value takes two bytes, so a count below 2^63 keeps count * 2 within 64 bits; a wrapped
  // need could otherwise pass the length test. A buffer longer than the need is accepted.
  if (count >= (std::uint64_t{1} << 63)) return fail(overflow);
  if (buffer.len() < count * 2) return fail(too_small);
  return {};
}

}  // namespace

Result<AudioMetalEncodeWorkspace> AudioMetalEncodeWorkspace::create(const MetalBackedAudioEncoderShared& shared,
                                                                    std::uint64_t frames) {
  const std::uint64_t w = frames, c = shared.chunk, n_mels = shared.num_mel_bins;
  const std::uint64_t d = shared.d_model, o = shared.output_dim;
  if (w == 0) return fail("audio metal encode workspace needs a non-empty window");
  // Zero rows result from a window too short for the first kernel, but also from a chunk length of
  // 0, so failing on them also keeps the divisions by c below from dividing by zero.
  const std::uint64_t t = shared.audio_tokens_for_mel_frames(w);
  if (t == 0) return fail(fmt::format("audio metal encode workspace got zero tokens for {} mel frames", w));
  // With 100-frame chunks and ceil(f / 8) rows per stretch, 250 frames count 13 + 13 + 7 = 33 rows
  // from a chunk boundary, but split as 9 + 100 + 100 + 41 they count 2 + 13 + 13 + 6 = 34.
  const std::uint64_t t_pulse = shared.pulse_tokens_for_mel_frames(w);
  // A window shorter than one chunk would give 0 here, so the batch is held at one or more.
  const std::uint64_t f_max = std::max<std::uint64_t>(w / c, 1);
  const std::uint64_t ceil_chunks = ceil_div(w, c);
  // The extra slot covers a window that starts inside a chunk: 250 frames from frame 99 touch
  // chunks 0 to 3 of 100 frames, which is ceil(250 / 100) + 1 = 4. At the maximum the increment is
  // skipped, as it would wrap to 0.
  const std::uint64_t s = ceil_chunks == kMax ? kMax : ceil_chunks + 1;
  const std::uint64_t p = shared.conv_len(c);

  const std::uint64_t full_elems =
      ZOV_TRY(checked_product({f_max, n_mels, c}, "audio metal full input capacity overflow"));
  const std::uint64_t tail_elems = ZOV_TRY(checked_product({n_mels, c}, "audio metal tail input capacity overflow"));
  const std::uint64_t token_elems =
      ZOV_TRY(checked_product({t_pulse, d}, "audio metal token workspace capacity overflow"));
  const std::uint64_t out_cache_elems =
      ZOV_TRY(checked_product({s, p, o}, "audio metal pulse cache output capacity overflow"));
  const std::uint64_t conv_cache_elems =
      ZOV_TRY(checked_product({s, p, d}, "audio metal pulse conv cache capacity overflow"));
  const std::uint64_t window_elems =
      ZOV_TRY(checked_product({t_pulse, o}, "audio metal pulse window output capacity overflow"));
  if (s >= (std::uint64_t{1} << 63)) return fail("audio metal pulse plan span capacity overflow");
  if (s >= (std::uint64_t{1} << 60)) return fail("audio metal pulse plan capacity overflow");
  // Once this product fits in 64 bits, s is below 2^58, so the unchecked s * 4 + 4 and s * 16
  // further down cannot wrap.
  const std::uint64_t plan_bytes = ZOV_TRY(checked_product({s, 64}, "audio metal pulse plan capacity overflow"));

  using buffers::allocate_bf16_buffer;
  // Allocated in the order of the fields; the first failure releases everything allocated so far.
  AudioMetalBuffer full_chunks_input = ZOV_TRY(allocate_bf16_buffer(full_elems, "audio_metal.encode.full_chunks_input"));
  AudioMetalBuffer tail_input = ZOV_TRY(allocate_bf16_buffer(tail_elems, "audio_metal.encode.tail_input"));
  AudioMetalBuffer pulse_conv_cache = ZOV_TRY(allocate_bf16_buffer(conv_cache_elems, "audio_metal.pulse.conv_cache"));
  AudioMetalBuffer pulse_output_cache =
      ZOV_TRY(allocate_bf16_buffer(out_cache_elems, "audio_metal.pulse.output_cache"));
  AudioMetalBuffer window0 = ZOV_TRY(allocate_bf16_buffer(window_elems, "audio_metal.pulse.output_window.slot0"));
  AudioMetalBuffer window1 = ZOV_TRY(allocate_bf16_buffer(window_elems, "audio_metal.pulse.output_window.slot1"));
  buffers::AudioMetalRuntime* rt = ZOV_TRY(buffers::runtime());
  AudioMetalBuffer pulse_plan = ZOV_TRY(rt->new_buffer(plan_bytes, "audio_metal.pulse.plan"));
  // Holds s + 1 u32 boundaries: s consecutive spans have one more edge than there are spans.
  AudioMetalBuffer pulse_cu_seqlens = ZOV_TRY(rt->new_buffer(s * 4 + 4, "audio_metal.pulse.cu_seqlens"));
  // Both conv workspaces take the whole chunk length, so a shorter tail fits too; they differ only
  // in batch size.
  AudioMetalConvStemWorkspace full_conv = ZOV_TRY(AudioMetalConvStemWorkspace::create(shared.conv_stem, f_max, c));
  AudioMetalConvStemWorkspace tail_conv = ZOV_TRY(AudioMetalConvStemWorkspace::create(shared.conv_stem, 1, c));
  AudioMetalBuffer conv_cat = ZOV_TRY(allocate_bf16_buffer(token_elems, "audio_metal.encode.conv_cat"));
  AudioMetalBuffer pe_full = ZOV_TRY(allocate_bf16_buffer(token_elems, "audio_metal.encode.pe_full"));
  AudioMetalBuffer pe_added = ZOV_TRY(allocate_bf16_buffer(token_elems, "audio_metal.encode.pe_added"));

  // The host vectors have the sizes of GPU buffers that were just allocated.
  try {
    // The initializers are positional and must follow the field order of the struct. The run of
    // u64 values near the end is the risky part, since swapping two of them would still compile.
    return AudioMetalEncodeWorkspace{std::vector<std::uint16_t>(full_elems),
                                     std::vector<std::uint16_t>(tail_elems),
                                     std::vector<std::uint16_t>(token_elems),
                                     std::vector<std::uint32_t>(s * 16),
                                     std::move(full_chunks_input),
                                     std::move(tail_input),
                                     std::move(pulse_conv_cache),
                                     std::move(pulse_output_cache),
                                     {std::move(window0), std::move(window1)},
                                     std::move(pulse_plan),
                                     std::move(pulse_cu_seqlens),
                                     std::move(full_conv),
                                     std::move(tail_conv),
                                     std::move(conv_cat),
                                     std::move(pe_full),
                                     std::move(pe_added),
                                     w,
                                     t,
                                     t_pulse,
                                     s,
                                     p,
                                     0,
                                     std::nullopt};
  } catch (const std::bad_alloc&) {
    return fail("audio metal encode workspace host staging allocation failed");
  }
}

// The limit is the full encode's row count, not pulse_tokens, so the one extra row that a pulse
// window may have is refused here.
Result<void> AudioMetalEncodeWorkspace::ensure_tokens(std::uint64_t tokens) const {
  if (window_tokens < tokens)
    return fail(fmt::format("audio metal encode workspace capacity {} tokens is smaller than requested {}",
                            window_tokens, tokens));
  return {};
}

// The caller passes the widths because the workspace does not store them; they must be the ones it
// was created with for the shapes to match. The first buffer found too short ends the check.
Result<void> AudioMetalEncodeWorkspace::ensure_pulse_cache_capacity(std::uint64_t d_model,
                                                                    std::uint64_t output_dim) const {
  ZOV_TRY(check_bf16_buffer(pulse_output_cache, {slots, tokens_per_chunk, output_dim},
                            "audio metal pulse cache byte capacity overflow",
                            "audio metal pulse output cache buffer is smaller than its reserved shape"));
  ZOV_TRY(check_bf16_buffer(pulse_conv_cache, {slots, tokens_per_chunk, d_model},
                            "audio metal pulse conv cache byte overflow",
                            "audio metal pulse conv cache buffer is smaller than its reserved shape"));
  for (const AudioMetalBuffer& window : pulse_output_windows)
    ZOV_TRY(check_bf16_buffer(window, {pulse_tokens, output_dim}, "audio metal pulse output byte capacity overflow",
                              "audio metal pulse output window buffer is smaller than its reserved shape"));
  // Below 2^59 slots, slots * 32 stays under 2^64, so the length comparison that follows never
  // sees a wrapped product.
  if (slots >= (std::uint64_t{1} << 59)) return fail("audio metal pulse plan byte capacity overflow");
  if (pulse_plan.len() < slots * 32) return fail("audio metal pulse plan buffer is smaller than its reserved shape");
  // The bound is tested first, so the multiplication runs only when it cannot wrap. Four slots
  // need 4 * 4 + 4 = 20 bytes.
  if (slots > (kMax - 4) / 4 || pulse_cu_seqlens.len() < slots * 4 + 4)
    return fail("audio metal pulse cu_seqlens buffer is smaller than its reserved shape");
  return {};
}

}  // namespace vorel_metal::audio_metal::encoder
