/*
 * Measures how much attention each query head gives to the audio slots of the K8 key cache, by
 * encoding capture kernels into a command recording and later averaging their output over the
 * heads on the CPU. An encoder checks the geometry and buffers, fills a parameter record,
 * dispatches, and returns a pending value that holds the output buffer; read_summary turns that
 * value into masses, centre, peak and top entries. The buffers hold results only once the recorded
 * commands have run, so reading comes after the recording has completed. The frontier digest takes
 * a side path: it waits in a thread-local slot, not in the returned value, until it is taken.
 */
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sAttentionAudioRowMassRangesParams;
using metal::Tq1sAttentionFrontierSummaryParams;
using recording::Tq1sCommandBufferRecording;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;
using vorel_core::Result;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxHeadDim = 128;  // the kernels' threadgroup key array

// The frontier digest left by this thread's last capture.
struct FrontierPending {
  MetalBufferHandle summary;  // num_heads x 5 f32
  AudioAttentionCaptureRequest request;
  // Kept as the switch gave it (or its default), whereas the kernel's copy is clamped to u32.
  std::uint64_t right_edge_tokens = 0;
  std::uint64_t num_heads = 0;
};
// One slot per thread: the digest must be taken on the thread that encoded it, and a newer capture
// on that thread replaces one that was not taken.
thread_local std::optional<FrontierPending> AUDIO_FRONTIER_TAIL_STOP_PENDING;

// The geometry shared by the three kernels, checked against every buffer they read.
struct CaptureGeometry {
  std::uint32_t num_heads, num_kv_heads, head_dim, key_len, lane_idx, lane_count, lane_capacity, skip_k_rope;
  float scale;
};

// Gathers the checks that must pass before a kernel is dispatched, then narrows the layout to the
// u32 fields of the parameter records. The label starts each message, so the callers' failures can
// be told apart.
Result<CaptureGeometry> check_capture_inputs(std::string_view label, const MetalBufferHandle& q,
                                             const Tq1sMetalKvCacheBuffers& key_cache, const MetalBufferHandle& cos,
                                             const MetalBufferHandle& sin,
                                             const runtime::Tq1sSequenceAttentionLayout& s,
                                             const runtime::Tq1sDecodeLaneLayout& lane) {
  // Tested first because it also bounds the products below: with head_dim at most 128 and the
  // counts within u32, num_heads * head_dim and key_len * head_dim stay far inside u64.
  if (s.head_dim > kMaxHeadDim)
    return fail(fmt::format("{} requires head_dim <= {}, got {}", label, kMaxHeadDim, s.head_dim));
  ZOV_TRY(s.validate(label));
  if (lane.lane_idx >= lane.lane_count)
    return fail(fmt::format("{} lane_idx {} out of range for lane_count {}", label, lane.lane_idx, lane.lane_count));
  if (s.key_len > lane.lane_capacity)
    return fail(fmt::format("{} key_len {} exceeds lane capacity {}", label, s.key_len, lane.lane_capacity));
  // Must precede the casts in the return, which would silently drop high bits. head_dim and
  // lane_idx are not in the list because they are already bounded, by 128 and by lane_count.
  for (const std::uint64_t v : {s.num_heads, s.num_kv_heads, s.key_len, lane.lane_count, lane.lane_capacity})
    if (v > kU32Max) return fail(fmt::format("{} geometry exceeds u32", label));
  // Sized for a single query row; the layout's query length plays no part, since the captures
  // yield one output row per head.
  ZOV_TRY(ensure_f32_buffer_len(q, s.num_heads * s.head_dim, fmt::format("{} q", label)));
  ZOV_TRY(ensure_f32_buffer_len(cos, s.key_len * s.head_dim, fmt::format("{} cos", label)));
  ZOV_TRY(ensure_f32_buffer_len(sin, s.key_len * s.head_dim, fmt::format("{} sin", label)));
  ZOV_TRY(validate_k8_kv_cache_sizes(key_cache, s.num_kv_heads, s.head_dim, lane.lane_count, lane.lane_capacity,
                                     fmt::format("{} key cache", label)));
  // The switch is sampled here, at encode time, and travels in the parameter record. The cos and
  // sin tables are still checked and bound when it is set.
  const bool skip = features::experiment_active(features::STRICT_METAL_SKIP_ATTENTION_K_ROPE,
                                                features::STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE);
  // The scale is the usual 1 / sqrt(head_dim) of dot-product attention: 0.125 for a head_dim of
  // 64.
  return CaptureGeometry{static_cast<std::uint32_t>(s.num_heads),  static_cast<std::uint32_t>(s.num_kv_heads),
                         static_cast<std::uint32_t>(s.head_dim),   static_cast<std::uint32_t>(s.key_len),
                         static_cast<std::uint32_t>(lane.lane_idx), static_cast<std::uint32_t>(lane.lane_count),
                         static_cast<std::uint32_t>(lane.lane_capacity), skip ? 1u : 0u,
                         1.0f / std::sqrt(static_cast<float>(s.head_dim))};
}

// A num_heads x `per_head` f32 output of `slot`.
Result<MetalBufferHandle> capture_output(Tq1sCommandBufferRecording& recording, Tq1sScratchSlot slot,
                                         std::uint64_t num_heads, std::uint64_t per_head, const char* count_overflow,
                                         std::string_view label) {
  std::uint64_t elems;
  // The element count is checked for wrap-around before it becomes a byte count, so an oversized
  // request fails instead of yielding a small buffer. For 8 heads and 5 values per head this gives
  // 40 floats, 160 bytes.
  if (__builtin_mul_overflow(num_heads, per_head, &elems)) return fail(count_overflow);
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(elems, label));
  return scratch::transient_scratch_buffer(recording.runtime(), slot, bytes);
}

Result<void> dispatch_capture(Tq1sCommandBufferRecording& recording, std::string_view kernel,
                              const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
                              const MetalBufferHandle& params, const MetalBufferHandle& cos,
                              const MetalBufferHandle& sin, const MetalBufferHandle& out, std::uint32_t num_heads) {
  // The capture kernels share this binding list, so its order has to match all of them; changing
  // one position means changing every kernel. Only keys are bound, as scales and quantised data
  // with their own offsets: the masses need no cache values.
  const MetalBufferBinding bindings[] = {{q},      {key_cache.scales, key_cache.scales_offset},
                                         {key_cache.qs, key_cache.qs_offset},
                                         {params}, {cos}, {sin}, {out}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {num_heads, 1, 1},
                                                          {128, 1, 1});
}

// Orders f32 values totally (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  // A negative float grows in magnitude as its bits grow, so flipping the lower 31 bits reverses
  // that order while the sign bit keeps it below the positives. For example -0 (0x80000000)
  // becomes -1, just under +0, which stays 0.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// The head average over the complete rows of `len` values: only 0 < v <= the largest finite f32
// counts. Nothing when no row is complete.
std::optional<std::pair<std::vector<float>, std::uint64_t>> head_average(const std::vector<float>& values,
                                                                         std::uint64_t len) {
  // A trailing partial row is dropped by the integer division. `len` must not be zero;
  // read_summary rejects that case before it gets here.
  const std::uint64_t rows = values.size() / len;
  if (rows == 0) return std::nullopt;
  std::vector<float> acc(len, 0.0f);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t i = 0; i < len; ++i) {
      const float v = values[r * len + i];
      // NaN fails the first comparison and infinity the second, so one bad head cannot spoil the
      // sum for a position.
      if (v > 0.0f && v <= std::numeric_limits<float>::max()) acc[i] += v;
    }
  // Divides by all complete rows, including those whose value was passed over: 0.4 and NaN from
  // two heads average to 0.2, not 0.4.
  const float inv = 1.0f / static_cast<float>(rows);
  for (float& a : acc) a *= inv;
  return std::pair{std::move(acc), rows};
}

Result<AudioAttentionRowMassSummary> read_rows(const MetalBufferHandle& buffer, std::uint64_t num_heads,
                                               std::uint64_t len, const AudioAttentionCaptureRequest& request,
                                               const char* size_overflow, const char* read_prefix,
                                               const char* no_rows) {
  std::uint64_t count;
  // The same product sized the buffer at encode time; it is recomputed here from the pending
  // value's own fields, so it is checked again.
  if (__builtin_mul_overflow(num_heads, len, &count)) return fail(size_overflow);
  auto values = buffer.read_f32_vec(0, count);
  if (!values) return fail(fmt::format("{}: {}", read_prefix, values.error().what()));
  auto average = head_average(*values, len);
  if (!average) return fail(no_rows);
  // Reports the heads that were really averaged, which is fewer than num_heads if the read
  // returned fewer complete rows.
  return summarize_audio_attention_masses(std::move(average->first), request,
                                          std::min(num_heads, average->second));
}

}  // namespace

// Entry i of `masses` stands for position request.audio_start + i. An empty vector is valid and
// gives a summary with no top entries, a centre of -1 and the peak position at audio_start.
AudioAttentionRowMassSummary summarize_audio_attention_masses(std::vector<float> masses,
                                                              const AudioAttentionCaptureRequest& request,
                                                              std::uint64_t heads) {
  AudioAttentionRowMassSummary s;
  s.tag0 = request.tag0;
  s.tag1 = request.tag1;
  s.tag2 = request.tag2;
  s.audio_start = request.audio_start;
  s.audio_end = request.audio_end;
  s.capture = request.capture;
  s.heads = heads;
  s.peak_position = request.audio_start;
  // Negative zero is the exact identity of float addition (-0 + x is x even for x = -0), so the
  // start value leaves no trace in the sums.
  float total = -0.0f, weighted = -0.0f;
  std::size_t peak = 0;
  for (std::size_t i = 0; i < masses.size(); ++i) {
    total += masses[i];
    weighted += masses[i] * static_cast<float>(request.audio_start + i);
    // With >= the last of several equal masses becomes the peak, and the total order keeps the
    // comparison defined even for NaN.
    if (total_order_key(masses[i]) >= total_order_key(masses[peak])) peak = i;
  }
  s.total_mass = total;
  // Mass-weighted mean position, or -1 when there is no positive mass to divide by. With
  // audio_start 10 and masses 0.1 and 0.3 it is (1.0 + 3.3) / 0.4 = 10.75.
  s.center = total > 0.0f ? weighted / total : -1.0f;
  if (!masses.empty()) {
    s.peak_position = request.audio_start + peak;
    s.peak_mass = masses[peak];
  }
  s.top.reserve(masses.size());
  for (std::size_t i = 0; i < masses.size(); ++i) s.top.push_back({request.audio_start + i, i, masses[i]});
  // Descending by mass; stability keeps equal masses in position order. A tie therefore lists the
  // earliest position first, while the peak above names the latest: for masses 0.3, 0.3 the peak
  // is index 1 and the first top entry index 0.
  std::stable_sort(s.top.begin(), s.top.end(), [](const AudioAttentionTopEntry& a, const AudioAttentionTopEntry& b) {
    return total_order_key(a.mass) > total_order_key(b.mass);
  });
  if (s.top.size() > AUDIO_ATTENTION_TOP_ENTRIES) s.top.resize(AUDIO_ATTENTION_TOP_ENTRIES);
  // Moved last, because the loops above still read the parameter.
  s.masses = std::move(masses);
  return s;
}

// Chooses the row length by the kind of capture: the request's half-open audio range for a
// contiguous one, the stored total for ring halves. Both then share the same read and average.
Result<AudioAttentionRowMassSummary> AudioAttentionRowMassPending::read_summary() const {
  if (const auto* none = std::get_if<None>(&kind)) {
    // No capture is not an error: the caller gets an empty summary with its request echoed back,
    // the capture field cleared and zero heads.
    AudioAttentionCaptureRequest request = none->request;
    request.capture = 0;
    return summarize_audio_attention_masses({}, request, 0);
  }
  if (const auto* c = std::get_if<Contiguous>(&kind)) {
    // Tested before the subtraction, which would otherwise wrap to a huge unsigned length.
    if (c->request.audio_end < c->request.audio_start) return fail("audio attention capture range underflow");
    const std::uint64_t len = c->request.audio_end - c->request.audio_start;
    if (c->num_heads == 0 || len == 0) return fail("audio attention capture summary has no audio tokens or heads");
    return read_rows(c->row_mass, c->num_heads, len, c->request, "audio attention capture size overflow",
                     "read audio attention capture", "audio attention capture summary has no readable heads");
  }
  const auto& r = std::get<Ranges>(kind);
  if (r.num_heads == 0 || r.total_audio_len == 0) return fail("v4 audio row-mass ranges pending has no audio tokens or heads");
  // The total sets the row stride of the buffer, so halves that disagree with it would mean the
  // rows are cut at the wrong places. Widening first keeps the sum of two u32 lengths from
  // wrapping.
  const std::uint64_t halves = std::uint64_t{r.audio_a.length} + r.audio_b.length;
  if (halves != r.total_audio_len)
    return fail(fmt::format("v4 audio attention range length {} != captured audio length {}", halves,
                            r.total_audio_len));
  return read_rows(r.row_mass, r.num_heads, r.total_audio_len, r.request, "v4 audio row-mass ranges size overflow",
                   "read v4 audio row-mass ranges buffer", "v4 audio row-mass ranges pending has no readable heads");
}

Result<AudioAttentionRowMassPending> maybe_encode_audio_frontier_tail_stop_summary_k8_v4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const MetalBufferHandle& cache_cos, const MetalBufferHandle& cache_sin,
    const runtime::Tq1sSequenceAttentionLayout& sequence_layout, const runtime::Tq1sDecodeLaneLayout& lane_layout,
    const AudioAttentionCaptureRequest& request) {
  // A zero capture encodes nothing and leaves a digest already pending on this thread untouched.
  if (request.capture == 0) return AudioAttentionRowMassPending{AudioAttentionRowMassPending::None{request}};
  // The range is half-open and must be non-empty and inside the keys. This also keeps the length
  // subtraction further down from wrapping.
  if (request.audio_end <= request.audio_start || request.audio_end > sequence_layout.key_len)
    return fail(fmt::format("audio attention capture range {}..{} is invalid for key_len {}", request.audio_start,
                            request.audio_end, sequence_layout.key_len));
  const CaptureGeometry g = ZOV_TRY(check_capture_inputs("audio attention capture", q, key_cache, cache_cos,
                                                         cache_sin, sequence_layout, lane_layout));
  const std::uint64_t edge_switch = features::AUDIO_FRONTIER_RIGHT_EDGE_TOKENS.load(std::memory_order_relaxed);
  // Zero means the switch is unset and selects 2 tokens.
  const std::uint64_t right_edge_tokens = edge_switch == 0 ? 2 : edge_switch;
  // The casts of audio_start and audio_end lose nothing: audio_end is at most key_len, which the
  // geometry check has already held to u32.
  const Tq1sAttentionFrontierSummaryParams p{g.num_heads,
                                             g.num_kv_heads,
                                             g.head_dim,
                                             g.key_len,
                                             g.lane_idx,
                                             g.lane_count,
                                             g.lane_capacity,
                                             static_cast<std::uint32_t>(request.audio_start),
                                             static_cast<std::uint32_t>(request.audio_end),
                                             static_cast<std::uint32_t>(std::min(right_edge_tokens, kU32Max)),
                                             g.skip_k_rope,
                                             g.scale};
  // One record serves both kernels below, so its fields have to suit the digest and the row-mass
  // kernel alike.
  MetalBufferHandle params =
      ZOV_TRY(recording.transient_params(Tq1sScratchSlot::attention_frontier_summary_params, p));
  if (features::is_set(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED)) {
    MetalBufferHandle out =
        ZOV_TRY(capture_output(recording, Tq1sScratchSlot::attention_frontier_summary_out, g.num_heads, 5,
                               "attention frontier summary output overflow", "attention frontier summary out"));
    ZOV_TRY(dispatch_capture(recording, "tq1s_attention_frontier_summary_k8", q, key_cache, params, cache_cos,
                             cache_sin, out, g.num_heads));
    // Holds a handle to the output, not the values: nothing has been read back yet, and the CPU
    // read happens when the digest is taken.
    AUDIO_FRONTIER_TAIL_STOP_PENDING = FrontierPending{std::move(out), request, right_edge_tokens, g.num_heads};
  }
  const std::uint64_t len = request.audio_end - request.audio_start;
  MetalBufferHandle out = ZOV_TRY(capture_output(recording, Tq1sScratchSlot::attention_row_mass_out, g.num_heads,
                                                 len, "attention row mass output overflow",
                                                 "attention row mass out"));
  ZOV_TRY(dispatch_capture(recording, "tq1s_attention_audio_row_mass_k8", q, key_cache, params, cache_cos, cache_sin,
                           out, g.num_heads));
  return AudioAttentionRowMassPending{AudioAttentionRowMassPending::Contiguous{request, g.num_heads, std::move(out)}};
}

// Row masses for audio that lies in up to two separate pieces of the key slots, as after a ring
// buffer wraps. With key_len 100, halves at 90 (length 10) and 0 (length 6) give 16 values per
// head.
Result<AudioAttentionRowMassPending> encode_audio_attention_row_mass_ranges_k8_v4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const MetalBufferHandle& cache_cos, const MetalBufferHandle& cache_sin,
    const runtime::Tq1sSequenceAttentionLayout& sequence_layout, const runtime::Tq1sDecodeLaneLayout& lane_layout,
    const Tq1sAudioRingHalf& audio_a, const Tq1sAudioRingHalf& audio_b) {
  if (audio_a.length == 0 && audio_b.length == 0)
    return fail("v4 audio row-mass ranges writer requires at least one non-empty audio ring half");
  const std::uint64_t key_len = sequence_layout.key_len;
  if (key_len > kU32Max) return fail("v4 audio row-mass ranges writer: key_len exceeds u32");
  const std::pair<const char*, const Tq1sAudioRingHalf*> halves[] = {{"audio_a", &audio_a}, {"audio_b", &audio_b}};
  for (const auto& [name, half] : halves) {
    // An empty half is skipped whatever its start is; it still goes into the record, with length
    // zero.
    if (half->length == 0) continue;
    // Widened before adding, so an end past u32 is seen instead of wrapping to a small number that
    // would pass the key_len test.
    const std::uint64_t end = std::uint64_t{half->physical_start} + half->length;
    if (end > kU32Max)
      return fail(fmt::format("v4 audio row-mass {} overflows u32 (start={} length={})", name, half->physical_start,
                              half->length));
    if (end > key_len) return fail(fmt::format("v4 audio row-mass {} end {} exceeds key_len {}", name, end, key_len));
  }
  const std::uint64_t total = std::uint64_t{audio_a.length} + audio_b.length;
  // Each half can fit u32 on its own while their sum does not, and the record stores the sum as
  // u32.
  if (total > kU32Max) return fail("v4 audio row-mass total_audio_len overflow");
  const CaptureGeometry g = ZOV_TRY(check_capture_inputs("v4 audio row-mass ranges writer", q, key_cache, cache_cos,
                                                         cache_sin, sequence_layout, lane_layout));
  const Tq1sAttentionAudioRowMassRangesParams p{g.num_heads,     g.num_kv_heads,  g.head_dim,
                                                g.key_len,       g.lane_idx,      g.lane_count,
                                                g.lane_capacity, audio_a.physical_start, audio_a.length,
                                                audio_b.physical_start, audio_b.length, static_cast<std::uint32_t>(total),
                                                g.skip_k_rope,   g.scale};
  MetalBufferHandle params =
      ZOV_TRY(recording.transient_params(Tq1sScratchSlot::attention_audio_row_mass_ranges_params, p));
  MetalBufferHandle out = ZOV_TRY(capture_output(recording, Tq1sScratchSlot::attention_audio_row_mass_ranges_out,
                                                 g.num_heads, total, "v4 audio row-mass output element count overflow",
                                                 "v4 audio row-mass output"));
  ZOV_TRY(dispatch_capture(recording, "tq1s_attention_audio_row_mass_k8_v4_ranges", q, key_cache, params, cache_cos,
                           cache_sin, out, g.num_heads));
  // The request is left default-constructed. read_summary numbers positions from that request's
  // audio_start, not from the physical starts of the halves.
  return AudioAttentionRowMassPending{
      AudioAttentionRowMassPending::Ranges{{}, std::move(out), g.num_heads, total, audio_a, audio_b}};
}

std::optional<AudioFrontierTailStopSummary> take_audio_frontier_tail_stop_summary() {
  // The slot is emptied before anything can fail, so each digest is handed out at most once and a
  // failed read is not retried by a later call.
  std::optional<FrontierPending> pending = std::exchange(AUDIO_FRONTIER_TAIL_STOP_PENDING, std::nullopt);
  if (!pending) return std::nullopt;
  std::uint64_t count;
  if (__builtin_mul_overflow(pending->num_heads, std::uint64_t{5}, &count)) return std::nullopt;
  auto values = pending->summary.read_f32_vec(0, count);
  if (!values) return std::nullopt;
  float sums[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::uint64_t heads = 0;
  for (std::size_t at = 0; at + 5 <= values->size(); at += 5) {
    // A negative second value marks a head to leave out entirely; none of its five values enters
    // the sums.
    if ((*values)[at + 1] < 0.0f) continue;  // no attention on audio
    for (int i = 0; i < 5; ++i) sums[i] += (*values)[at + i];
    ++heads;
  }
  if (heads == 0) return std::nullopt;
  // Unlike the row-mass average, the divisor counts only the heads that were kept: with 8 heads of
  // which 2 are left out, the sums are divided by 6. The check above rules out a division by zero.
  const float inv = 1.0f / static_cast<float>(heads);
  return AudioFrontierTailStopSummary{pending->request, pending->right_edge_tokens, heads,   sums[0] * inv,
                                      sums[1] * inv,    sums[2] * inv,              sums[3] * inv, sums[4] * inv};
}

}  // namespace vorel_metal::model::tq1s_metal
