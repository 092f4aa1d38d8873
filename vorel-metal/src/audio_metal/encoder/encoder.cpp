/*
 * Turns a window of log-mel frames into audio feature rows on the GPU. The window is cut into
 * fixed chunks plus a tail; full chunks go through a conv-stem cache keyed by content and slot,
 * then all rows are joined, given positions that restart per chunk, and run through the encoder
 * stack and output head. reserve_runtime_buffers_for_window must succeed before an encode, because
 * the workspace and cache slots are made there. An encode holds the workspace lock until it
 * returns and takes the cache and configuration locks briefly inside it. Forks share the tables
 * and weights.
 */
#include "vorel-metal/src/audio_metal/encoder/encoder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/layer_trace.h"
#include "vorel-metal/src/bf16_values.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/src/workspace_lock.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::encoder {

using vorel_core::fail;
using Clock = std::chrono::steady_clock;

// Numbers the similarity dumps across all encoders in the process; it advances only when a dump
// path is set.
std::atomic<std::uint64_t> MetalBackedAudioEncoder::CALL_IDX{0};

namespace {

constexpr const char* kTarget = "vorel_metal::audio_metal::encoder";
constexpr const char* kWorkspacePoisoned = "audio metal encode workspace mutex poisoned";
constexpr const char* kConvCachePoisoned = "audio metal conv cache poisoned";
constexpr const char* kPulseStatePoisoned = "audio metal encoder pulse state poisoned";
constexpr const char* kConfigPoisoned = "audio metal encoder runtime config mutex poisoned";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Commits an empty command buffer on the audio-overlap queue and waits for it: every command
// buffer committed earlier on that queue has then completed.
Result<void> wait_for_audio_overlap_queue(const char* label) {
  buffers::AudioMetalRuntime* rt = ZOV_TRY(buffers::runtime());
  std::shared_ptr<platform::metal::CommandBuffer> cb = rt->audio_overlap_queue()->command_buffer();
  if (!cb) return fail("failed to allocate audio cross-pulse CPU barrier command buffer");
  cb->set_label(label);
  cb->commit();
  cb->wait_until_completed();
  return {};
}

// Read anew at each call, so a change of the switch takes effect at the next barrier.
bool overlap_on() { return model::tq1s_metal::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load() != 0; }

// Host reads of an encode's own buffers first wait for its unwaited work.
Result<void> settle_for_host_read() {
  if (!overlap_on()) return {};
  return wait_for_audio_overlap_queue("zov.audio_metal.encode.readback_barrier");
}

std::span<const std::byte> bf16_bytes(std::span<const std::uint16_t> values) { return std::as_bytes(values); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The stage timers of the timing line, in its order.
struct Stages {
  // Every timer starts at zero, so a stage that is skipped, such as the tail stages without a
  // tail, is printed as 0.
  Clock::duration mel{}, full_pack{}, full_conv{}, tail_pack{}, tail_conv{}, conv_cat{}, pe_pack{}, pe_add{},
      mask{}, stack{}, head{}, bridge{}, total{};
};

// Adds the time since `t` to `stage` and restarts `t`.
void lap(Clock::duration& stage, Clock::time_point& t) {
  // One clock reading ends this stage and starts the next, so no time is lost or counted twice
  // between laps.
  const Clock::time_point now = Clock::now();
  stage += now - t;
  t = now;
}

// FNV-1a 64 of bf16 values, each low byte first (the host is little-endian).
std::uint64_t key_of(std::span<const std::uint16_t> values) { return layer_trace::fnv1a64(std::as_bytes(values)); }

// The key of the first `count` bf16 values of `buffer`; 0 when the read fails.
std::uint64_t hash_buffer(const AudioMetalBuffer& buffer, std::uint64_t count) {
  auto values = buffer.read_bf16_at(0, count);
  return values ? key_of(*values) : 0;
}

}  // namespace

// Hashes the part of a row-major mel matrix that starts at column `first`. With a row stride of
// 250 and first = 100, row 2, frame 3 is values[603]. Given first = j * chunk and frames = chunk,
// the result equals the key the encoder computes for full chunk j, because the conversion and the
// value order are the same.
std::uint64_t checksum_mel_chunk_as_bf16(std::span<const float> values, std::uint64_t rows, std::uint64_t row_stride,
                                         std::uint64_t first, std::uint64_t frames) {
  if (frames == 0) return layer_trace::fnv1a64({});
  std::vector<std::uint16_t> bf16;
  bf16.reserve(rows * frames);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t k = 0; k < frames; ++k)
      bf16.push_back(zov_numeric::f32_to_bf16_bits(values[first + r * row_stride + k]));
  return key_of(bf16);
}

Result<void> dump_bf16_encoder_boundary(std::string_view name, std::uint64_t rows, std::uint64_t cols,
                                        const AudioMetalBuffer& buffer) {
  // Returns before any barrier, so encodes without a dump label pay no wait.
  if (!debug_dump::label()) return {};
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) return fail("audio encoder dump shape overflow");
  // Without this the host could read rows that queued GPU work has not written yet.
  ZOV_TRY(settle_for_host_read());
  std::vector<float> values = bf16_values_to_f32(ZOV_TRY(buffer.read_bf16_at(0, count)));
  const std::uint32_t shape[2] = {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols)};
  debug_dump::dump_array(name, shape, values);
  return {};
}

// ---- Construction ----

MetalBackedAudioEncoder::MetalBackedAudioEncoder(std::shared_ptr<const MetalBackedAudioEncoderShared> shared,
                                                 stack::AudioMetalEncoderStack stack, head::AudioMetalOutputHead head,
                                                 std::uint64_t n_window_infer)
    : shared_(std::move(shared)), stack_(std::move(stack)), head_(std::move(head)), n_window_infer_(n_window_infer) {}

Result<std::unique_ptr<MetalBackedAudioEncoder>> MetalBackedAudioEncoder::from_checkpoint(
    const model::Checkpoint& checkpoint) {
  // The three loaders below read tensors from it, so a call after its release is treated as a
  // programming error and panics instead of returning a failure.
  if (!checkpoint.raw_safetensors) vorel_core::panic("raw_safetensors already released");
  const auto& raw = *checkpoint.raw_safetensors;
  conv_stem::AudioMetalConvStem conv = ZOV_TRY(conv_stem::AudioMetalConvStem::from_checkpoint_with_raw(checkpoint, raw));
  stack::AudioMetalEncoderStack stack = ZOV_TRY(stack::AudioMetalEncoderStack::from_checkpoint_with_raw(checkpoint, raw));
  head::AudioMetalOutputHead head = ZOV_TRY(head::AudioMetalOutputHead::from_checkpoint_with_raw(checkpoint, raw));
  const auto& audio = checkpoint.config.thinker_config.audio_config;
  return from_parts(std::move(conv), std::move(stack), std::move(head), audio.max_source_positions, audio.output_dim,
                    audio.n_window, audio.n_window_infer);
}

Result<std::unique_ptr<MetalBackedAudioEncoder>> MetalBackedAudioEncoder::from_parts(
    conv_stem::AudioMetalConvStem conv_stem, stack::AudioMetalEncoderStack stack, head::AudioMetalOutputHead head,
    std::uint64_t max_source_positions, std::uint64_t output_dim, std::uint64_t n_window, std::uint64_t n_window_infer) {
  // A zero chunk would divide every token count by zero; an odd width has no position table.
  if (n_window == 0 || n_window > kMax / 2)
    return fail(fmt::format("audio metal encoder: n_window {} gives no usable chunk length", n_window));
  // Copied before conv_stem is moved into the shared state below.
  const std::uint64_t d_model = conv_stem.d_model;
  if (d_model % 2 != 0)
    return fail(fmt::format("audio metal encoder: d_model {} has no sinusoidal position table", d_model));
  // Positions restart in every chunk, so no encode reads past the rows of one chunk: only those are
  // built. Chunks are still checked against the configured max_source_positions.
  const std::uint64_t table_rows = std::min(max_source_positions, conv_stem.forward_output_shape(2 * n_window));
  std::vector<std::uint16_t> position_table;
  const auto unbuildable = [&] {
    return fail(fmt::format("audio metal encoder: position table of {} x {} values cannot be allocated", table_rows,
                            d_model));
  };
  const std::optional<std::uint64_t> table_values = product_of({table_rows, d_model});
  // A size beyond max_size would make the vector throw std::length_error, which the bad_alloc
  // handler below does not catch.
  if (!table_values || *table_values > position_table.max_size()) return unbuildable();
  try {
    position_table = checkpoint::build_sinusoidal_pe_bf16_values(table_rows, d_model);
  } catch (const std::bad_alloc&) {
    return unbuildable();
  }
  // num_mel_bins is passed as 0 and filled in from the stem once that has reached its final place.
  // The chunk length is stored in mel frames, 2 * n_window, and the check at the top keeps that
  // doubling from overflowing.
  auto shared = std::make_shared<MetalBackedAudioEncoderShared>(MetalBackedAudioEncoderShared{
      std::move(position_table), std::move(conv_stem), max_source_positions, d_model, output_dim, 0, 2 * n_window});
  shared->num_mel_bins = shared->conv_stem.num_mel_bins;
  return std::unique_ptr<MetalBackedAudioEncoder>(
      new MetalBackedAudioEncoder(std::move(shared), std::move(stack), std::move(head), n_window_infer));
}

// Passes on the shared state, the stack's shared part, a forked head and the current attention
// window. The workspace, conv cache, pulse state and runtime configuration are not handed over.
std::unique_ptr<AudioTowerEncoder> MetalBackedAudioEncoder::fork_runtime() const {
  return std::unique_ptr<AudioTowerEncoder>(new MetalBackedAudioEncoder(
      shared_, stack::AudioMetalEncoderStack(stack_.shared()), head_.fork(), n_window_infer()));
}

// ---- Small operations ----

std::uint64_t MetalBackedAudioEncoder::encoded_tokens_for_mel_frames(std::uint64_t frames) const {
  return audio_tokens_for_mel_frames(frames);
}

void MetalBackedAudioEncoder::set_runtime_config(AudioEncoderRuntimeConfig config) {
  namespace features = model::tq1s_metal::features;
  // These three switches are global, so the last call on any encoder decides them for all. The
  // rest of the configuration belongs to this encoder. The switches are set before the lock is
  // taken and therefore change even when the stored configuration cannot be.
  features::AUDIO_ENCODER_SLICED_REQUIRE.store(config.sliced_require ? 1 : 0);
  features::AUDIO_ENCODER_KV_CACHE_REQUIRE.store(config.kv_cache_require ? 1 : 0);
  features::AUDIO_TIMING_ENABLED.store(config.timing_enabled ? 1 : 0);
  WorkspaceLock lock(*runtime_config_);
  if (runtime_config_->poisoned) return;
  runtime_config_->value = std::move(config);
}

Result<AudioEncoderRuntimeConfig> MetalBackedAudioEncoder::runtime_config() const {
  WorkspaceLock lock(*runtime_config_);
  if (runtime_config_->poisoned) return fail(kConfigPoisoned);
  // Returns a copy made under the lock, so the caller keeps one consistent set of values.
  return runtime_config_->value;
}

void MetalBackedAudioEncoder::set_last_pulse_stats(AudioEncoderPulseStats stats) {
  WorkspaceLock lock(*last_pulse_stats_);
  if (!last_pulse_stats_->poisoned) last_pulse_stats_->value = stats;
}

std::optional<AudioEncoderPulseStats> MetalBackedAudioEncoder::take_last_pulse_stats() {
  WorkspaceLock lock(*last_pulse_stats_);
  if (last_pulse_stats_->poisoned) return std::nullopt;
  // Empties the slot while reading it, so one set of statistics is handed out at most once.
  return std::exchange(last_pulse_stats_->value, std::nullopt);
}

void MetalBackedAudioEncoder::load_shed_audio_kv() {
  WorkspaceLock lock(*pulse_state_);
  if (pulse_state_->poisoned || !pulse_state_->value) return;
  // Takes the configuration lock while the pulse lock is held; code that needs both must keep this
  // order to avoid a deadlock.
  const auto config = runtime_config();
  if (!config) return;
  EncoderPulseState& state = *pulse_state_->value;
  // Gives up cached tokens at the end of the window so that they are computed again. With 40
  // tokens in total and a tail of 13, keep is 27: a valid count of 35 drops to 27, and one of 20
  // stays. A tail longer than the total gives 0 instead of wrapping around.
  const std::uint64_t keep = state.total_tokens - std::min(state.total_tokens, config->recompute_tail_tokens);
  state.valid_tokens = std::min(state.valid_tokens, keep);
}

// ---- Reserve ----

Result<void> MetalBackedAudioEncoder::reserve_runtime_buffers_for_window(std::uint64_t frames) {
  const MetalBackedAudioEncoderShared& sh = *shared_;
  const std::uint64_t w = frames, c = sh.chunk;
  if (w == 0) return fail("audio metal runtime buffer reservation needs a non-empty window");
  // Checked separately from the frame count, since a non-empty window can still yield no tokens.
  const std::uint64_t t = audio_tokens_for_mel_frames(w);
  if (t == 0) return fail(fmt::format("audio metal runtime buffer reservation got zero tokens for {} mel frames", w));
  const std::uint64_t p = sh.conv_len(c);
  std::uint64_t entry_elems = 0;
  // Staying below 2^63 elements keeps the later doubling to bytes within 64 bits.
  if (__builtin_mul_overflow(p, sh.d_model, &entry_elems) || entry_elems >= (std::uint64_t{1} << 63))
    return fail("audio metal conv cache chunk size overflow");
  // The new workspace is built before anything is replaced: when it cannot be built, the old
  // workspace, conv cache and pulse state stay as they were and keep agreeing with each other.
  AudioMetalEncodeWorkspace ws = ZOV_TRY(AudioMetalEncodeWorkspace::create(sh, w));
  // The stack and the head run the rows of a pulse window too.
  const std::uint64_t stack_rows = ws.pulse_tokens;
  {
    WorkspaceLock lock(*conv_cache_);
    if (conv_cache_->poisoned) return fail(kConvCachePoisoned);
    auto& entries = conv_cache_->value.entries;
    entries.clear();
    // One slot per full chunk: a window of 250 frames with chunks of 100 gets 2. Slots start out
    // invalid, so the first encode misses in each of them.
    for (std::uint64_t j = 0; j < w / c; ++j) {
      buffers::AudioMetalRuntime* rt = ZOV_TRY(buffers::runtime());
      AudioMetalBuffer buffer = ZOV_TRY(rt->new_buffer(entry_elems * 2, fmt::format("audio_metal.conv_cache.chunk_{}", j)));
      entries.emplace_back(AudioMetalConvCacheEntry{std::move(buffer), 0, p, false});
    }
  }
  {
    WorkspaceLock lock(*pulse_state_);
    if (pulse_state_->poisoned) return fail(kPulseStatePoisoned);
    // Pulse progress refers to the window reserved before, so the next pulse has to start without
    // it.
    pulse_state_->value.reset();
  }
  {
    WorkspaceLock lock(*encode_workspace_);
    if (encode_workspace_->poisoned) return fail(kWorkspacePoisoned);
    encode_workspace_->value = std::move(ws);
  }
  // Sized by the workspace's pulse token count, read before ws was moved away.
  ZOV_TRY(stack_.reserve_workspace(stack_rows));
  return head_.reserve_workspace(stack_rows);
}

// ---- Full encode ----

Result<void> wait_for_earlier_audio_work() {
  if (!overlap_on()) return {};
  // The barrier comes first, so the pending command buffers are released only after the overlap
  // queue has drained.
  ZOV_TRY(wait_for_audio_overlap_queue("zov.audio_metal.cross_pulse_cpu_barrier"));
  buffers::release_pending_async_audio_command_buffers();
  return {};
}

Result<void> check_log_mel_shape(std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames,
                                 std::uint64_t num_mel_bins) {
  if (n_mels != num_mel_bins)
    return fail(fmt::format("audio metal encoder: mel has {} mel bins, encoder expects {}", n_mels, num_mel_bins));
  if (n_frames == 0) return fail("audio metal encoder: mel has zero time frames");
  std::uint64_t count = 0;
  // The product is checked before it is compared, since a wrapped product could equal the length
  // of the values by chance. A mel of 128 x 250 needs exactly 32000 values.
  if (__builtin_mul_overflow(n_mels, n_frames, &count))
    return fail(fmt::format("audio metal encoder: mel shape overflows: {}x{}", n_mels, n_frames));
  if (values.size() != count)
    return fail(fmt::format("audio metal encoder: mel values length {} does not match shape {}x{}", values.size(),
                            n_mels, n_frames));
  return {};
}

Result<EncodedAudioFeatures> MetalBackedAudioEncoder::encode_log_mel_features(std::span<const float> values,
                                                                              std::uint64_t n_mels,
                                                                              std::uint64_t n_frames) {
  // Taken before validation and conversion and passed on, so the printed total covers them as
  // well.
  const Clock::time_point start = Clock::now();
  const bool timing = buffers::AUDIO_TIMING_ENABLED.load() != 0;
  ZOV_TRY(check_log_mel_shape(values, n_mels, n_frames, shared_->num_mel_bins));
  std::vector<std::uint16_t> bf16(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bf16[i] = zov_numeric::f32_to_bf16_bits(values[i]);
  return encode_bf16_log_mel_features(bf16, n_frames, Clock::now() - start, start, timing);
}

// Lettered steps follow the data from mel values to feature rows. Values are row-major with one
// row per mel bin, and a failure at any step returns at once and releases the locks.
Result<EncodedAudioFeatures> MetalBackedAudioEncoder::encode_bf16_log_mel_features(
    std::span<const std::uint16_t> values, std::uint64_t n_frames, Clock::duration conversion, Clock::time_point start,
    bool timing) {
  const MetalBackedAudioEncoderShared& sh = *shared_;
  Stages st;
  st.mel = conversion;

  // A. Everything queued by earlier encodes on this thread completes first.
  ZOV_TRY(wait_for_earlier_audio_work());

  // B. Workspace, held until the encode returns.
  const std::uint64_t c = sh.chunk, n_mels = sh.num_mel_bins, d = sh.d_model;
  // Rounds down: 250 frames with chunks of 100 give 2 full chunks and leave 50 frames for the
  // tail. The chunk length cannot be 0, because from_parts rejects that.
  const std::uint64_t f = n_frames / c;
  // Staging memory and GPU buffers are reused by every encode, so a second encode on this encoder
  // has to wait here.
  WorkspaceLock ws_lock(*encode_workspace_);
  if (encode_workspace_->poisoned) return fail(kWorkspacePoisoned);
  if (!encode_workspace_->value) return fail("audio metal encode workspace was not reserved before encode");
  AudioMetalEncodeWorkspace& ws = *encode_workspace_->value;
  if (ws.capacity_frames < n_frames)
    return fail(fmt::format("audio metal encode workspace capacity {} mel frames is smaller than requested {}",
                            ws.capacity_frames, n_frames));
  // Dividing avoids the overflow that n_mels * n_frames could have, and testing for zero first
  // keeps the division valid.
  if (n_frames == 0 || values.size() / n_frames < n_mels)
    return fail(fmt::format("audio metal encoder: mel values length {} does not match shape {}x{}", values.size(),
                            n_mels, n_frames));

  Clock::time_point t = Clock::now();
  const std::uint64_t p = sh.conv_len(c);
  // Mel input is counted in elements, the stem's output rows in bytes.
  const std::uint64_t chunk_elems = n_mels * c, chunk_bytes = p * d * 2;
  std::vector<std::optional<AudioMetalBuffer>> chunk_rows;  // full chunk j's conv-stem rows
  std::uint64_t hits = 0, misses = 0;

  // C. Full chunks through the conv-stem cache.
  if (f >= 1) {
    if (ws.full_staging.size() < f * chunk_elems)
      return fail(fmt::format("audio metal full pack workspace has {} elements, expected >= {}", ws.full_staging.size(),
                              f * chunk_elems));
    // Cuts the window into chunks that are each mel-major. With 128 mel bins, 250 frames and
    // chunks of 100, row 2 of chunk 1 is copied from values[600] to full_staging[13000].
    for (std::uint64_t j = 0; j < f; ++j)
      for (std::uint64_t m = 0; m < n_mels; ++m)
        std::memcpy(&ws.full_staging[(j * n_mels + m) * c], &values[m * n_frames + j * c], c * 2);
    struct Miss {
      std::uint64_t j, key;
    };
    std::vector<Miss> miss_list;
    chunk_rows.reserve(f);
    {
      // Held for the lookup only. It is released while the conv stem runs and taken again to store
      // the results, which is why the slots are checked a second time there.
      WorkspaceLock lock(*conv_cache_);
      if (conv_cache_->poisoned) return fail(kConvCachePoisoned);
      const auto& entries = conv_cache_->value.entries;
      for (std::uint64_t j = 0; j < f; ++j) {
        // Slot j is compared only with chunk j, so audio that has moved to another chunk position
        // misses even if its content is cached elsewhere.
        const std::uint64_t key = key_of(std::span<const std::uint16_t>(&ws.full_staging[j * chunk_elems], chunk_elems));
        const auto* entry = j < entries.size() && entries[j] ? &*entries[j] : nullptr;
        if (entry && entry->valid && entry->checksum == key && entry->tokens == p) {
          chunk_rows.push_back(entry->buffer);
          ++hits;
        } else {
          // The empty entry keeps chunk_rows indexed by chunk; it is filled once the missed chunks
          // have been computed.
          chunk_rows.emplace_back();
          miss_list.push_back({j, key});
        }
      }
    }
    lap(st.full_pack, t);
    misses = miss_list.size();
    if (!miss_list.empty()) {
      const std::uint64_t m_count = miss_list.size();
      // Packs the missed chunks at the front so that the stem runs on them alone: misses 1 and 3
      // move to places 0 and 1. The list is ascending and a target never lies beyond its source,
      // so no chunk is overwritten before it has been moved. The keys must be computed earlier,
      // because this destroys the staged order.
      for (std::uint64_t i = 0; i < m_count; ++i)
        if (miss_list[i].j != i)
          std::memmove(&ws.full_staging[i * chunk_elems], &ws.full_staging[miss_list[i].j * chunk_elems],
                       chunk_elems * 2);
      ZOV_TRY(ws.full_chunks_input.write_bytes(
          0, bf16_bytes(std::span<const std::uint16_t>(ws.full_staging.data(), m_count * chunk_elems))));
      const AudioMetalBuffer conv_out =
          ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.full_chunks_input, m_count, c, ws.full_conv_workspace));
      WorkspaceLock lock(*conv_cache_);
      if (conv_cache_->poisoned) return fail(kConvCachePoisoned);
      auto& entries = conv_cache_->value.entries;
      if (entries.size() < f)
        return fail(fmt::format("audio metal conv cache reserved {} chunks, requested {}", entries.size(), f));
      std::vector<buffers::AudioBlitRegion> regions;
      regions.reserve(m_count);
      // conv_out belongs to the conv workspace, and the next batch of misses overwrites it. Each
      // chunk's rows are therefore copied from place i of the batch to the start of the slot's own
      // buffer.
      for (std::uint64_t i = 0; i < m_count; ++i) {
        const std::uint64_t j = miss_list[i].j;
        if (!entries[j]) return fail(fmt::format("audio metal conv cache missing reserved chunk {}", j));
        regions.push_back({conv_out, entries[j]->buffer, i * chunk_bytes, 0, chunk_bytes});
      }
      ZOV_TRY(buffers::blit_copy_regions("zov.audio_metal.conv_cache.populate", regions));
      // Slots take their new key only after the copy call has succeeded; marking them earlier
      // could let a later encode hit rows that were not stored.
      for (const Miss& miss : miss_list) {
        AudioMetalConvCacheEntry& entry = *entries[miss.j];
        entry.valid = true;
        entry.checksum = miss.key;
        entry.tokens = p;
        chunk_rows[miss.j] = entry.buffer;
      }
      // Reached only after misses: slots beyond this window's chunks are invalidated and have to
      // be computed again before they can hit.
      for (std::uint64_t j = f; j < entries.size(); ++j)
        if (entries[j]) entries[j]->valid = false;
    }
    lap(st.full_conv, t);
  } else {
    // C'. A window shorter than one chunk discards every cached chunk.
    WorkspaceLock lock(*conv_cache_);
    if (conv_cache_->poisoned) return fail(kConvCachePoisoned);
    for (auto& entry : conv_cache_->value.entries)
      if (entry) entry->valid = false;
  }

  // D. Tail: the remainder, when the first convolution fits it.
  std::uint64_t tail_frames = n_frames - f * c;
  // With a kernel of 3, a window of 202 frames leaves 2, which are dropped and produce no tokens.
  if (tail_frames < sh.first_kernel()) tail_frames = 0;
  std::optional<AudioMetalBuffer> tail_rows;
  std::uint64_t tail_tokens = 0;
  if (tail_frames > 0) {
    if (ws.tail_staging.size() < n_mels * tail_frames)
      return fail(fmt::format("audio metal tail pack workspace has {} elements, expected >= {}", ws.tail_staging.size(),
                              n_mels * tail_frames));
    // Rows are packed at a stride of tail_frames, not of a full chunk, because the stem is told
    // that this is the input width.
    for (std::uint64_t m = 0; m < n_mels; ++m)
      std::memcpy(&ws.tail_staging[m * tail_frames], &values[m * n_frames + f * c], tail_frames * 2);
    ZOV_TRY(ws.tail_input.write_bytes(
        0, bf16_bytes(std::span<const std::uint16_t>(ws.tail_staging.data(), n_mels * tail_frames))));
    lap(st.tail_pack, t);
    // The tail is not cached. It runs as a batch of one in a conv workspace of its own whenever
    // there is one.
    tail_rows = ZOV_TRY(sh.conv_stem.forward_with_workspace(ws.tail_input, 1, tail_frames, ws.tail_conv_workspace));
    // Depends on the tail's own length: 50 frames go to 25, 13 and then 7 tokens.
    tail_tokens = sh.conv_stem.forward_output_shape(tail_frames);
    lap(st.tail_conv, t);
  }

  // E. Token list.
  std::vector<std::uint64_t> chunk_tokens(f, p);
  // For 250 frames in chunks of 100 the list is 13, 13, 7 and the total is 33.
  if (tail_rows) chunk_tokens.push_back(tail_tokens);
  // Happens when the window is shorter than one chunk and also shorter than the first kernel.
  if (chunk_tokens.empty()) return fail("audio metal encoder: no audio frames");
  std::uint64_t total = 0;
  for (std::uint64_t n : chunk_tokens) {
    // Together with a tail never having more tokens than a full chunk, this limit keeps every
    // chunk within the rows of the position table that is copied from below.
    if (n > sh.max_source_positions)
      return fail(fmt::format("audio metal encoder: chunk of {} tokens exceeds max_source_positions {}", n,
                              sh.max_source_positions));
    total += n;
  }
  // Tokens of a full chunk if there is one, otherwise those of the tail. It serves as the rate for
  // converting mel frames to tokens in step I.
  const std::uint64_t first = chunk_tokens.front();
  ZOV_TRY(ws.ensure_tokens(total));

  // F. The window's conv-stem rows in time order.
  {
    std::vector<buffers::AudioBlitRegion> regions;
    regions.reserve(chunk_tokens.size());
    // Cached and newly computed chunks are treated alike here. All full chunks have the same size,
    // so chunk j starts at j * chunk_bytes and the tail follows the last of them.
    for (std::uint64_t j = 0; j < f; ++j) regions.push_back({*chunk_rows[j], ws.conv_cat, 0, j * chunk_bytes, chunk_bytes});
    if (tail_rows) regions.push_back({*tail_rows, ws.conv_cat, 0, f * chunk_bytes, tail_tokens * d * 2});
    ZOV_TRY(buffers::blit_copy_regions("zov.audio_metal.encode.conv_cat", regions));
  }
  chunk_rows.clear();
  lap(st.conv_cat, t);
  ZOV_TRY(dump_bf16_encoder_boundary("audio_encoder.post_conv_stem", total, d, ws.conv_cat));

  // G. Rows before the position embedding, for the similarity dump and the companion.
  std::optional<std::string> sim_dump_path;
  bool keep_pre_pe = false;
  {
    WorkspaceLock lock(*runtime_config_);
    if (!runtime_config_->poisoned) {
      sim_dump_path = runtime_config_->value.sim_dump_path;
      keep_pre_pe = runtime_config_->value.temporal_merge_active;
    }
  }
  std::optional<PrePeCompanion> companion;
  if (sim_dump_path || keep_pre_pe) {
    // The rows were joined by GPU work that may still be queued, so it must finish before the host
    // reads them.
    ZOV_TRY(settle_for_host_read());
    std::vector<float> rows = bf16_values_to_f32(ZOV_TRY(ws.conv_cat.read_bf16_at(0, total * d)));
    if (sim_dump_path) {
      const std::uint64_t index = CALL_IDX.fetch_add(1);
      auto features = EncodedAudioFeatures::from_host_f32(total, d, rows);
      if (features) {
        auto dumped = dump_pairwise_similarities_to_tsv(*features, index, *sim_dump_path);
        // A dump is only diagnostic, so a failed write is logged and the encode goes on.
        if (!dumped) vorel_core::log::get(kTarget)->warn("pre-PE sim dump write failed error={}", dumped.error().what());
      }
    }
    // Moves the rows out, so this has to stay after the dump that reads them.
    if (keep_pre_pe)
      companion = PrePeCompanion{std::make_shared<const std::vector<float>>(std::move(rows)), 0, total, d};
  }

  // H. Positions restart at 0 in every chunk.
  if (ws.pe_staging.size() < total * d)
    return fail(fmt::format("audio metal PE pack workspace has {} elements, expected >= {}", ws.pe_staging.size(),
                            total * d));
  {
    std::uint64_t at = 0;
    // For chunks of 13, 13 and 7 tokens, the table is copied from row 0 to rows 0, 13 and 26. Only
    // the first 7 table rows are used for the last chunk.
    for (std::uint64_t n : chunk_tokens) {
      std::memcpy(&ws.pe_staging[at], sh.position_table.data(), n * d * 2);
      at += n * d;
    }
  }
  ZOV_TRY(ws.pe_full.write_bytes(0, bf16_bytes(std::span<const std::uint16_t>(ws.pe_staging.data(), total * d))));
  lap(st.pe_pack, t);
  // Writes to a separate buffer, which leaves conv_cat unchanged for the hash in step K.
  ZOV_TRY(kernels::add_positional_embedding_into(ws.conv_cat, ws.pe_full, ws.pe_added, total, d));
  lap(st.pe_add, t);

  // I. Attention windows of whole chunks.
  const std::uint64_t window = std::max<std::uint64_t>(
      1, ceil_div(saturating_mul(n_window_infer(), std::max<std::uint64_t>(first, 1)), c));
  // Boundaries run from 0 to the total. With n_window_infer 200, 13 tokens per chunk and chunks of
  // 100 frames, a window is 200 * 13 / 100 = 26 tokens, so 33 tokens give 0, 26, 33. The minimum
  // of 1 guarantees that the loop advances, and the last window may be shorter.
  std::vector<std::uint64_t> cu{0};
  while (cu.back() < total) cu.push_back(cu.back() + std::min(window, total - cu.back()));
  const std::uint64_t num_windows = cu.size() - 1;
  // Fails on a poisoned lock, unlike step G, since the attention form cannot be chosen without the
  // configuration.
  const AudioEncoderRuntimeConfig config = ZOV_TRY(runtime_config());
  std::vector<std::uint32_t> cu32;
  cu32.reserve(cu.size());
  for (std::uint64_t b : cu) {
    if (b > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("audio metal encoder: window boundary {} exceeds u32", b));
    cu32.push_back(static_cast<std::uint32_t>(b));
  }
  // A configured lookahead is converted to tokens and rounded up: 60 mel frames at 13 tokens per
  // 100 give 7.8, so 8. Without one, several windows get a lookahead of the whole length, and a
  // single window leaves this empty and uses plain attention.
  std::optional<std::uint64_t> lookahead;
  if (config.lookahead_mel_frames)
    lookahead = ceil_div(saturating_mul(*config.lookahead_mel_frames, first), c);
  else if (cu.size() > 2)
    lookahead = total;
  layer::AudioLayerAttention attention{layer::AudioLayerAttention::Plain{}};
  if (lookahead) {
    buffers::AudioMetalRuntime* rt = ZOV_TRY(buffers::runtime());
    // Holds num_windows + 1 boundaries and is kept in the workspace, replacing the one from the
    // previous encode.
    ws.encode_cu_seqlens =
        ZOV_TRY(rt->new_buffer_with_data(std::as_bytes(std::span(cu32)), "audio_metal.encode.cu_seqlens"));
    attention.form = layer::AudioLayerAttention::Sliced{num_windows, *lookahead, *ws.encode_cu_seqlens};
  } else {
    // Reached with exactly one window, so the boundaries passed are 0 and the total.
    ZOV_TRY(layer::build_windowed_mask_into_workspace(total, cu32));
  }
  lap(st.mask, t);

  // J. Stack and head.
  const std::shared_ptr<AudioMetalBuffer> hidden = ZOV_TRY(stack_.forward(ws.pe_added, total, attention));
  lap(st.stack, t);
  const std::shared_ptr<AudioMetalBuffer> out = ZOV_TRY(head_.forward(*hidden, total, true));
  lap(st.head, t);
  ZOV_TRY(dump_bf16_encoder_boundary("audio_encoder.post_output_head", total, sh.output_dim, *out));
  std::uint64_t out_count = 0;
  if (__builtin_mul_overflow(total, sh.output_dim, &out_count)) return fail("audio feature element count overflow");
  // Guarantees that the doubling to bytes in the next check cannot overflow.
  if (out_count >= (std::uint64_t{1} << 63)) return fail("audio feature bf16 byte length overflow");
  // The features below are a view of this buffer, so it must hold every row before a handle is
  // given out.
  if (out->len() < out_count * 2) return fail("audio feature bf16 output buffer too short");
  lap(st.bridge, t);

  // K. Timing line and hash trace line.
  if (timing) {
    // The hashes stay 0 when the barrier fails; the encode itself still succeeds.
    std::uint64_t h_conv = 0, h_pe = 0, h_stack = 0, h_head = 0;
    if (settle_for_host_read()) {
      h_conv = hash_buffer(ws.conv_cat, total * d);
      h_pe = hash_buffer(ws.pe_added, total * d);
      h_stack = hash_buffer(*hidden, total * d);
      h_head = hash_buffer(*out, out_count);
    }
    // Read after the hashes, so the total includes the barrier and the read-back and can exceed
    // the sum of the stages.
    st.total = Clock::now() - start;
    const auto logger = vorel_core::log::get(kTarget);
    // The cache figure is hits over full chunks: 1/2 means that one of two chunks was reused.
    if (logger->should_log(spdlog::level::err))
      logger->error(
          "[audio-metal timing] frames={} chunks={} tail_frames={} tokens={} chunk_tokens=[{}] conv_cache={}/{} "
          "hashes conv=h{:016x} pe=h{:016x} stack=h{:016x} head=h{:016x} mel={:.3f} full_pack={:.3f} "
          "full_conv={:.3f} tail_pack={:.3f} tail_conv={:.3f} conv_cat={:.3f} pe_pack={:.3f} pe_add={:.3f} "
          "mask={:.3f} stack={:.3f} head={:.3f} bridge={:.3f} total={:.3f} ms",
          n_frames, f, tail_frames, total, fmt::join(chunk_tokens, ","), hits, hits + misses, h_conv, h_pe, h_stack,
          h_head, ms(st.mel), ms(st.full_pack), ms(st.full_conv), ms(st.tail_pack), ms(st.tail_conv),
          ms(st.conv_cat), ms(st.pe_pack), ms(st.pe_add), ms(st.mask), ms(st.stack), ms(st.head), ms(st.bridge),
          ms(st.total));
    // Pushed whenever timing is on, even if the logger filters out the line above.
    buffers::push_audio_encoder_trace_line(fmt::format("[audio-enc-hashes] conv=h{:016x} pe=h{:016x} stack=h{:016x} head=h{:016x}",
                                                       h_conv, h_pe, h_stack, h_head));
  }

  // L. The rows stay in the head's output buffer, written by this thread's last pending work.
  EncodedAudioFeatures features =
      ZOV_TRY(EncodedAudioFeatures::from_metal_bf16(total, sh.output_dim,
                                                    out->to_tq1s_handle("audio_metal.encode.features_bf16.shared"), 0))
          .written_by(buffers::last_pending_async_audio_command_buffer());
  // The companion holds host copies of the rows before positions were added, so it does not depend
  // on the workspace after the lock is released.
  if (companion) return std::move(features).with_pre_pe(std::move(*companion));
  return features;
}

}  // namespace vorel_metal::audio_metal::encoder
