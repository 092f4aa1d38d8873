// The audio encoder runtime on the tiny tower (conv stem of audio_tower_reference.h, two layers,
// head to 96; chunks of 16 frames, 2 rows per chunk): the full encode of whole windows against an
// f64 tower written from the chunking, position and window rules (frame counts C, C + 2, C + 3,
// several chunks with a tail, a tail alone, fewer than 3 frames), the attention form, conv-cache
// hits and misses, the reserve (sizes, a failed reserve keeping the old state), the token-count
// rule, fork and runtime configuration, the pre-position rows, the overlap queue, the timing line,
// the boundary dumps, identical bytes for 1, 3 and 15 workers, the chunk checksum and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/tests/audio_tower_reference.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace enc = audio_metal::encoder;
namespace features = model::tq1s_metal::features;
using enc::MetalBackedAudioEncoder;
using model::tq1s_metal::test::LineSink;
using model::tq1s_metal::test::SwitchGuard;

constexpr std::uint64_t kNWindow = 8, kC = 16, kP = 2, kLayers = 2, kCapacity = 64;
constexpr std::uint64_t kInfer = 32;  // two chunks: windows of 4 rows
constexpr double kAbs = 0.05, kRel = 0.03;

template <class T>
void expect_error(const vorel_core::Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().what(), message);
}

struct EncoderFixture {
  StemFixture stem;
  LayerFixture layers[kLayers] = {LayerFixture(0), LayerFixture(100)};
  HeadFixture head;

  vorel_core::Result<std::unique_ptr<MetalBackedAudioEncoder>> build(std::uint64_t max_source_positions,
                                                                     std::uint64_t n_window = kNWindow) const {
    auto conv = ok(conv_stem::AudioMetalConvStem::from_checkpoint_with_raw(stem.checkpoint, stem.raw));
    auto shared = std::make_shared<stack::AudioMetalEncoderStackShared>();
    for (const LayerFixture& l : layers) shared->layers.push_back(l.weights);
    shared->config = layers[0].config;
    return MetalBackedAudioEncoder::from_parts(std::move(conv), stack::AudioMetalEncoderStack(shared),
                                               head::AudioMetalOutputHead(head.head_weights()), max_source_positions,
                                               kHeadOut, n_window, kInfer);
  }
  std::unique_ptr<MetalBackedAudioEncoder> encoder(std::uint64_t max_source_positions = 64) const {
    return ok(build(max_source_positions));
  }
  std::unique_ptr<MetalBackedAudioEncoder> reserved(std::uint64_t frames = kCapacity) const {
    auto e = encoder();
    ok(e->reserve_runtime_buffers_for_window(frames));
    return e;
  }

  // The window's conv-stem rows: each full chunk and a tail of at least 3 frames on its own.
  std::vector<double> conv_rows(const std::vector<float>& mel, std::size_t n, std::vector<std::size_t>& tokens) const {
    std::vector<double> rows;
    const auto piece = [&](std::size_t first, std::size_t frames) {
      std::vector<float> in(kMel * frames);
      for (std::size_t m = 0; m < kMel; ++m)
        for (std::size_t t = 0; t < frames; ++t) in[m * frames + t] = mel[m * n + first + t];
      const auto r = stem.reference(in, 1, frames);
      for (double v : r) rows.push_back(bf(v));
      tokens.push_back(r.size() / kD);
    };
    for (std::size_t j = 0; j < n / kC; ++j) piece(j * kC, kC);
    if (n % kC >= 3) piece(n / kC * kC, n % kC);
    return rows;
  }
  // The tower over the window; rows see their window of `window` rows up to `lookahead` ahead.
  std::vector<double> reference(const std::vector<float>& mel, std::size_t n, std::size_t window,
                                std::size_t lookahead) const {
    std::vector<std::size_t> tokens;
    std::vector<double> x = conv_rows(mel, n, tokens);
    std::size_t row = 0;
    const std::size_t h = kD / 2;
    for (std::size_t count : tokens)
      for (std::size_t t = 0; t < count; ++t, ++row)
        for (std::size_t i = 0; i < kD; ++i) {
          const double inv = std::exp(-std::log(10000.0) * double(i % h) / double(h - 1));
          const double pe = bf(i < h ? std::sin(double(t) * inv) : std::cos(double(t) * inv));
          x[row * kD + i] = bf(x[row * kD + i] + pe);
        }
    const auto visible = [&](std::size_t r, std::size_t j) { return j / window == r / window && j <= r + lookahead; };
    const auto same_keys = [](const std::vector<double>& k, const std::vector<double>& v, std::vector<double>& keys,
                              std::vector<double>& values) {
      keys = k;
      values = v;
    };
    for (const LayerFixture& l : layers) x = l.reference(x, visible, same_keys);
    return head.head_reference(x);
  }
};

std::vector<float> mel_values(std::size_t frames, std::uint32_t seed) { return bf16_values(kMel * frames, seed); }

// FNV-1a 64 of bf16 values, low byte first.
std::uint64_t fnv_of(const std::vector<std::uint16_t>& bits) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint16_t b : bits)
    for (std::uint8_t byte : {std::uint8_t(b & 0xff), std::uint8_t(b >> 8)}) h = (h ^ byte) * 0x100000001b3ull;
  return h;
}

std::vector<float> rows_of(const enc::EncodedAudioFeatures& f) { return ok(f.as_host_f32_vec()); }

std::optional<std::vector<std::uint32_t>> cu_seqlens_of(MetalBackedAudioEncoder& e) {
  const auto& slot = e.encode_workspace().value->encode_cu_seqlens;
  if (!slot) return std::nullopt;
  const auto bytes = ok(slot->read_bytes(0, slot->len()));
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The "conv_cache={hits}/{chunks}" field of the timing lines logged while `run` runs.
std::vector<std::string> conv_cache_fields(const std::function<void()>& run) {
  SwitchGuard timing(features::AUDIO_TIMING_ENABLED, 1);
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  run();
  vorel_core::log::remove_sink(sink);
  std::vector<std::string> fields;
  for (const std::string& line : sink->lines()) {
    const auto at = line.find("conv_cache=");
    if (line.find("[audio-metal timing]") != std::string::npos && at != std::string::npos)
      fields.push_back(line.substr(at + 11, line.find(' ', at) - at - 11));
  }
  buffers::take_audio_encoder_trace_lines();
  return fields;
}

TEST(AudioEncoder, WholeWindowsMatchTheF64TowerWithTheirAttentionForm) {
  EncoderFixture f;
  const std::vector<float> mel = mel_values(kCapacity, 7);
  // Frames of the window (its first frames), lookahead in mel frames, rows, f64 window and lookahead
  // in rows, and the boundaries the workspace holds afterwards (none: never a sliced encode).
  struct Case {
    std::size_t frames;
    std::optional<std::uint64_t> lookahead;
    std::size_t rows, window, lookahead_rows;
    std::optional<std::vector<std::uint32_t>> cu;
  };
  const Case cases[] = {
      {kC, std::nullopt, 2, 4, 4, std::nullopt},          // one full chunk, one window: plain
      {kC + 3, std::nullopt, 3, 4, 4, std::nullopt},      // a tail of 3 frames gives one row
      {10, std::nullopt, 2, 4, 4, std::nullopt},          // a tail alone: window ceil(32 * 2 / 16) rows
      {3 * kC + 5, std::nullopt, 7, 4, 7, {{0, 4, 7}}},   // three windows, each seen whole
      {kC + 2, std::nullopt, 2, 4, 4, {{0, 4, 7}}},       // the 2-frame remainder dropped; plain keeps the slot
      {3 * kC + 5, 8, 7, 4, 1, {{0, 4, 7}}},              // lookahead of 8 frames: 1 row
      {kC, 8, 2, 4, 1, {{0, 2}}},                         // lookahead makes one window sliced too
  };
  for (Flavour fl : kFlavours) {
    FlavourScope scope(fl);
    auto e = f.reserved();
    for (const Case& c : cases) {
      std::vector<float> window(kMel * c.frames);
      for (std::size_t m = 0; m < kMel; ++m)
        for (std::size_t t = 0; t < c.frames; ++t) window[m * c.frames + t] = mel[m * kCapacity + t];
      enc::AudioEncoderRuntimeConfig config;
      config.lookahead_mel_frames = c.lookahead;
      e->set_runtime_config(config);
      const std::string what = std::string(fl.name()) + " frames " + std::to_string(c.frames);
      const auto features = ok(e->encode_log_mel_features(window, kMel, c.frames));
      EXPECT_EQ(features.rows(), c.rows) << what;
      EXPECT_EQ(e->encoded_tokens_for_mel_frames(c.frames), c.rows) << what;
      expect_near_all(rows_of(features), f.reference(window, c.frames, c.window, c.lookahead_rows), kAbs, kRel, what);
      EXPECT_EQ(cu_seqlens_of(*e), c.cu) << what;
    }
  }
  // Plain attention is refused while the sliced requirement is on.
  {
    auto e = f.reserved();
    enc::AudioEncoderRuntimeConfig config;
    config.sliced_require = true;
    e->set_runtime_config(config);
    EXPECT_FALSE(e->encode_log_mel_features(mel_values(kC, 1), kMel, kC).has_value());
    e->set_runtime_config({});
    EXPECT_EQ(features::AUDIO_ENCODER_SLICED_REQUIRE.load(), 0);
    ok(e->encode_log_mel_features(mel_values(kC, 1), kMel, kC));
  }
}

TEST(AudioEncoder, TokenCountsFollowTheEncodesCuttingRule) {
  EncoderFixture f;
  auto e = f.encoder();
  EXPECT_EQ(e->n_window(), kNWindow);
  EXPECT_EQ(e->n_window_infer(), kInfer);
  // A remainder of 1 or 2 frames is below the first kernel and encodes to nothing.
  for (const auto& [frames, rows] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 0}, {2, 0}, {3, 1}, {9, 2},
                                     {kC, kP}, {kC + 1, kP}, {kC + 2, kP}, {kC + 3, kP + 1}, {3 * kC + 9, 3 * kP + 2}}) {
    EXPECT_EQ(e->encoded_tokens_for_mel_frames(frames), rows) << frames;
    EXPECT_EQ(e->audio_tokens_for_mel_frames(frames), rows) << frames;
  }
  // The remainder's rows are the ones the encode returns: C + 2 frames give the rows of C frames.
  FlavourScope det(kFlavours[0]);
  auto r = f.reserved();
  const std::vector<float> mel = mel_values(kC + 2, 3);
  std::vector<float> first(kMel * kC);
  for (std::size_t m = 0; m < kMel; ++m)
    for (std::size_t t = 0; t < kC; ++t) first[m * kC + t] = mel[m * (kC + 2) + t];
  EXPECT_EQ(rows_of(ok(r->encode_log_mel_features(mel, kMel, kC + 2))),
            rows_of(ok(r->encode_log_mel_features(first, kMel, kC))));
}

TEST(AudioEncoder, ConvCacheHitsUnchangedChunksAndRecomputesOnlyChangedOnes) {
  EncoderFixture f;
  FlavourScope det(kFlavours[0]);
  auto e = f.reserved(5 * kC);
  auto fresh = f.reserved(5 * kC);
  const std::size_t n = 5 * kC;
  std::vector<float> mel = mel_values(n, 11);
  const auto cache = [&]() -> auto& { return e->conv_cache().value.entries; };
  std::vector<float> first, again;
  EXPECT_EQ(conv_cache_fields([&] { first = rows_of(ok(e->encode_log_mel_features(mel, kMel, n))); }),
            std::vector<std::string>{"0/5"});
  EXPECT_EQ(conv_cache_fields([&] { again = rows_of(ok(e->encode_log_mel_features(mel, kMel, n))); }),
            std::vector<std::string>{"5/5"});
  EXPECT_EQ(again, first);
  for (std::uint64_t j = 0; j < 5; ++j) {
    ASSERT_TRUE(cache()[j] && cache()[j]->valid) << j;
    EXPECT_EQ(cache()[j]->checksum, enc::checksum_mel_chunk_as_bf16(mel, kMel, n, j * kC, kC)) << j;
  }

  // One value of chunk 3 changed: one miss; that slot's key and rows follow the new values.
  mel[7 * n + 3 * kC + 5] += 0.5f;
  const std::uint64_t old_key = cache()[3]->checksum;
  std::vector<float> changed;
  EXPECT_EQ(conv_cache_fields([&] { changed = rows_of(ok(e->encode_log_mel_features(mel, kMel, n))); }),
            std::vector<std::string>{"4/5"});
  EXPECT_NE(cache()[3]->checksum, old_key);
  EXPECT_EQ(cache()[3]->checksum, enc::checksum_mel_chunk_as_bf16(mel, kMel, n, 3 * kC, kC));
  EXPECT_EQ(changed, rows_of(ok(fresh->encode_log_mel_features(mel, kMel, n))));

  // Two chunks after five: without a miss slots 2..4 keep their rows and hit again later...
  std::vector<float> two(kMel * 2 * kC);
  for (std::size_t m = 0; m < kMel; ++m)
    for (std::size_t t = 0; t < 2 * kC; ++t) two[m * 2 * kC + t] = mel[m * n + t];
  EXPECT_EQ(conv_cache_fields([&] { ok(e->encode_log_mel_features(two, kMel, 2 * kC)); }),
            std::vector<std::string>{"2/2"});
  EXPECT_TRUE(cache()[4]->valid);
  EXPECT_EQ(conv_cache_fields([&] { ok(e->encode_log_mel_features(mel, kMel, n)); }), std::vector<std::string>{"5/5"});
  // ...with a miss they are invalidated.
  two[0] += 1.0f;
  EXPECT_EQ(conv_cache_fields([&] { ok(e->encode_log_mel_features(two, kMel, 2 * kC)); }),
            std::vector<std::string>{"1/2"});
  for (std::uint64_t j = 2; j < 5; ++j) EXPECT_FALSE(cache()[j]->valid) << j;
  EXPECT_EQ(conv_cache_fields([&] { ok(e->encode_log_mel_features(mel, kMel, n)); }), std::vector<std::string>{"1/5"});

  // A window shorter than one chunk discards every cached chunk, also when it then fails.
  ok(e->encode_log_mel_features(mel_values(10, 2), kMel, 10));
  for (const auto& entry : cache()) EXPECT_FALSE(entry->valid);
  ok(e->encode_log_mel_features(mel, kMel, n));
  expect_error(e->encode_log_mel_features(mel_values(2, 2), kMel, 2), "audio metal encoder: no audio frames");
  for (const auto& entry : cache()) EXPECT_FALSE(entry->valid);
}

TEST(AudioEncoder, ReserveSizesTheWorkspaceAndAFailedReserveKeepsTheOldState) {
  EncoderFixture f;
  auto e = f.encoder();
  expect_error(e->encode_log_mel_features(mel_values(kC, 1), kMel, kC),
               "audio metal encode workspace was not reserved before encode");
  expect_error(e->reserve_runtime_buffers_for_window(0),
               "audio metal runtime buffer reservation needs a non-empty window");
  expect_error(e->reserve_runtime_buffers_for_window(2),
               "audio metal runtime buffer reservation got zero tokens for 2 mel frames");
  EXPECT_FALSE(e->encode_workspace().value.has_value());
  // Window, conv cache entries, slots, rows.
  for (const auto& [w, entries, slots, rows] :
       {std::tuple<std::uint64_t, std::size_t, std::uint64_t, std::uint64_t>{10, 0, 2, 2}, {3 * kC, 3, 4, 3 * kP},
        {3 * kC + 1, 3, 5, 3 * kP}, {3 * kC + 3, 3, 5, 3 * kP + 1}}) {
    ok(e->reserve_runtime_buffers_for_window(w));
    const enc::AudioMetalEncodeWorkspace& ws = *e->encode_workspace().value;
    EXPECT_EQ(e->conv_cache().value.entries.size(), entries) << w;
    EXPECT_EQ(ws.capacity_frames, w);
    EXPECT_EQ(ws.slots, slots) << w;
    EXPECT_EQ(ws.window_tokens, rows) << w;
    EXPECT_EQ(ws.tokens_per_chunk, kP);
    EXPECT_EQ(ws.full_staging.size(), std::max<std::uint64_t>(w / kC, 1) * kMel * kC);
    EXPECT_EQ(ws.pulse_plan.len(), slots * 64);
    EXPECT_EQ(ws.plan_words.size(), slots * 16);
    ok(ws.ensure_pulse_cache_capacity(kD, kHeadOut));
    ok(ws.ensure_tokens(rows));
    expect_error(ws.ensure_tokens(rows + 1),
                 fmt::format("audio metal encode workspace capacity {} tokens is smaller than requested {}", rows,
                             rows + 1));
  }
  EXPECT_EQ(e->conv_cache().value.entries[2]->buffer.buffer()->label(), "audio_metal.conv_cache.chunk_2");
  EXPECT_EQ(e->encode_workspace().value->pulse_output_windows[1].buffer()->label(),
            "audio_metal.pulse.output_window.slot1");
  expect_error(e->encode_log_mel_features(mel_values(3 * kC + 4, 1), kMel, 3 * kC + 4),
               "audio metal encode workspace capacity 51 mel frames is smaller than requested 52");

  // A reserve that cannot build its workspace replaces nothing: the conv cache still hits.
  FlavourScope det(kFlavours[0]);
  const std::vector<float> mel = mel_values(3 * kC, 5);
  const auto before = rows_of(ok(e->encode_log_mel_features(mel, kMel, 3 * kC)));
  e->pulse_state().value = enc::EncoderPulseState{};
  expect_error(e->reserve_runtime_buffers_for_window(std::uint64_t{1} << 63), "audio metal full input capacity overflow");
  EXPECT_EQ(e->encode_workspace().value->capacity_frames, 3 * kC + 3);
  EXPECT_TRUE(e->pulse_state().value.has_value());
  std::vector<float> after;
  EXPECT_EQ(conv_cache_fields([&] { after = rows_of(ok(e->encode_log_mel_features(mel, kMel, 3 * kC))); }),
            std::vector<std::string>{"3/3"});
  EXPECT_EQ(after, before);
  // A new reserve, even of the same window, starts afresh.
  ok(e->reserve_runtime_buffers_for_window(3 * kC + 3));
  EXPECT_FALSE(e->pulse_state().value.has_value());
  EXPECT_FALSE(e->encode_workspace().value->encode_cu_seqlens.has_value());
  EXPECT_EQ(conv_cache_fields([&] { ok(e->encode_log_mel_features(mel, kMel, 3 * kC)); }),
            std::vector<std::string>{"0/3"});
}

TEST(AudioEncoder, RefusesBadWindowsBeforeAnyWork) {
  EncoderFixture f;
  auto e = f.reserved();
  const std::vector<float> mel = mel_values(kC, 1);
  expect_error(e->encode_log_mel_features(mel, kMel - 1, kC), "audio metal encoder: mel has 31 mel bins, encoder expects 32");
  expect_error(e->encode_log_mel_features({}, kMel, 0), "audio metal encoder: mel has zero time frames");
  expect_error(e->encode_log_mel_features(mel, kMel, std::uint64_t{1} << 60),
               "audio metal encoder: mel shape overflows: 32x1152921504606846976");
  expect_error(e->encode_log_mel_features(mel, kMel, kC + 1),
               "audio metal encoder: mel values length 512 does not match shape 32x17");
  // Two rows per chunk: a table of one position refuses them, one of two passes.
  auto small = f.encoder(1);
  ok(small->reserve_runtime_buffers_for_window(kC));
  expect_error(small->encode_log_mel_features(mel, kMel, kC),
               "audio metal encoder: chunk of 2 tokens exceeds max_source_positions 1");
  auto exact = f.encoder(2);
  ok(exact->reserve_runtime_buffers_for_window(kC));
  ok(exact->encode_log_mel_features(mel, kMel, kC));
}

// Only the rows one chunk can read are built: a configured max_source_positions of 2^33 loads
// (it used to allocate a table of 2^33 rows) and still bounds the chunks.
TEST(AudioEncoder, PositionTableHoldsTheRowsOfOneChunk) {
  TempDir dir;
  zov_bundle_writer::TinyModelOptions options;
  options.config["thinker_config"]["audio_config"]["max_source_positions"] = std::uint64_t{1} << 33;
  ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), options));
  model::CheckpointLoadOptions load;
  load.skip_audio_tower = true;
  const model::Checkpoint ckpt = ok(model::Checkpoint::load_dir_with_options(dir.path(), load));
  const auto e = ok(MetalBackedAudioEncoder::from_checkpoint(ckpt));
  EXPECT_EQ(e->shared().max_source_positions, std::uint64_t{1} << 33);
  // Chunks of 100 frames give 13 rows of d_model 64.
  EXPECT_EQ(e->shared().position_table, audio_metal::checkpoint::build_sinusoidal_pe_bf16_values(13, 64));
  // A table that cannot be held is the load's error, not an exception: chunks of 2^59 frames have
  // 2^56 rows, 2^62 values of d_model 64.
  EncoderFixture f;
  expect_error(f.build(std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 58),
               "audio metal encoder: position table of 72057594037927936 x 64 values cannot be allocated");
}

TEST(AudioEncoder, ForkSharesWeightsAndStartsFresh) {
  EncoderFixture f;
  auto model = f.encoder();
  model->set_n_window_infer(48);
  auto forked = model->fork_runtime();
  auto& fork = static_cast<MetalBackedAudioEncoder&>(*forked);
  EXPECT_EQ(fork.n_window_infer(), 48u);
  EXPECT_EQ(&fork.shared(), &model->shared());
  EXPECT_EQ(fork.stack().shared(), model->stack().shared());
  EXPECT_EQ(fork.head().weights(), model->head().weights());
  EXPECT_EQ(ok(fork.runtime_config()), enc::AudioEncoderRuntimeConfig{});
  EXPECT_FALSE(fork.take_last_pulse_stats().has_value());
  expect_error(fork.encode_log_mel_features(mel_values(kC, 1), kMel, kC),
               "audio metal encode workspace was not reserved before encode");
  ok(fork.reserve_runtime_buffers_for_window(kC));
  EXPECT_FALSE(model->encode_workspace().value.has_value());
  EXPECT_EQ(ok(fork.encode_log_mel_features(mel_values(kC, 1), kMel, kC)).rows(), kP);
}

TEST(AudioEncoder, RuntimeConfigurationStatisticsAndLoadShed) {
  EncoderFixture f;
  auto e = f.encoder();
  auto other = f.encoder();
  SwitchGuard sliced(features::AUDIO_ENCODER_SLICED_REQUIRE, 0), kv(features::AUDIO_ENCODER_KV_CACHE_REQUIRE, 0),
      timing(features::AUDIO_TIMING_ENABLED, 0);
  enc::AudioEncoderRuntimeConfig config;
  config.lookahead_mel_frames = 8;
  config.sim_dump_path = "/tmp/x.tsv";
  config.recompute_tail_tokens = 6;
  config.kv_cache_require = true;
  config.timing_enabled = true;
  e->set_runtime_config(config);
  EXPECT_EQ(ok(e->runtime_config()), config);
  EXPECT_EQ(features::AUDIO_ENCODER_SLICED_REQUIRE.load(), 0);
  EXPECT_EQ(features::AUDIO_ENCODER_KV_CACHE_REQUIRE.load(), 1);
  EXPECT_EQ(features::AUDIO_TIMING_ENABLED.load(), 1);
  // The switches are process-wide: the last configured runtime decides them.
  enc::AudioEncoderRuntimeConfig sliced_only;
  sliced_only.sliced_require = true;
  other->set_runtime_config(sliced_only);
  EXPECT_EQ(features::AUDIO_ENCODER_SLICED_REQUIRE.load(), 1);
  EXPECT_EQ(features::AUDIO_ENCODER_KV_CACHE_REQUIRE.load(), 0);
  EXPECT_EQ(ok(e->runtime_config()), config);

  enc::AudioEncoderPulseStats stats;
  stats.window_chunks = 4;
  stats.flux_skip = true;
  e->set_last_pulse_stats(stats);
  EXPECT_EQ(e->take_last_pulse_stats(), stats);
  EXPECT_FALSE(e->take_last_pulse_stats().has_value());

  e->load_shed_audio_kv();  // no pulse state yet: nothing happens
  EXPECT_FALSE(e->pulse_state().value.has_value());
  enc::EncoderPulseState state;
  state.total_tokens = 100;
  state.valid_tokens = 97;
  e->pulse_state().value = state;
  e->load_shed_audio_kv();
  EXPECT_EQ(e->pulse_state().value->valid_tokens, 94u);
  e->pulse_state().value->valid_tokens = 120;
  config.recompute_tail_tokens = 0;
  e->set_runtime_config(config);
  e->load_shed_audio_kv();
  EXPECT_EQ(e->pulse_state().value->valid_tokens, 100u);
}

TEST(AudioEncoder, PrePositionRowsAndTheirSimilarityDump) {
  EncoderFixture f;
  auto e = f.reserved();
  TempDir dir;
  const std::size_t n = 3 * kC + 5;
  const std::vector<float> mel = mel_values(n, 21);
  enc::AudioEncoderRuntimeConfig config;
  config.sim_dump_path = (dir.path() / "sim.tsv").string();
  config.temporal_merge_active = true;
  e->set_runtime_config(config);
  const std::uint64_t index = MetalBackedAudioEncoder::CALL_IDX.load();
  const auto features = ok(e->encode_log_mel_features(mel, kMel, n));
  EXPECT_GT(MetalBackedAudioEncoder::CALL_IDX.load(), index);
  ASSERT_NE(features.pre_pe(), nullptr);
  const enc::PrePeCompanion& pre = *features.pre_pe();
  EXPECT_EQ(pre.rows, 7u);
  EXPECT_EQ(pre.cols, kD);
  std::vector<std::size_t> tokens;
  expect_near_all(*pre.data, f.conv_rows(mel, n, tokens), 0.02, 0.01, "pre-position rows");
  std::ifstream tsv(dir.path() / "sim.tsv");
  std::size_t lines = 0;
  for (std::string line; std::getline(tsv, line);) ++lines;
  EXPECT_EQ(lines, 6u);  // one per adjacent row pair
  // A dump path in a missing directory warns; the encode goes on. No flag, no companion.
  config.sim_dump_path = (dir.path() / "missing" / "sim.tsv").string();
  config.temporal_merge_active = false;
  e->set_runtime_config(config);
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  const auto plain = ok(e->encode_log_mel_features(mel, kMel, n));
  vorel_core::log::remove_sink(sink);
  EXPECT_EQ(plain.pre_pe(), nullptr);
  EXPECT_TRUE(sink->contains("vorel_metal::audio_metal::encoder|warning|pre-PE sim dump write failed"));
  EXPECT_EQ(rows_of(plain), rows_of(features));
}

TEST(AudioEncoder, TimingLineHashesTheReturnedRowsAndChangesNothing) {
  EncoderFixture f;
  auto e = f.reserved();
  const std::size_t n = 2 * kC + 4;
  const std::vector<float> mel = mel_values(n, 31);
  buffers::take_audio_encoder_trace_lines();
  const auto quiet = rows_of(ok(e->encode_log_mel_features(mel, kMel, n)));
  EXPECT_TRUE(buffers::take_audio_encoder_trace_lines().empty());
  SwitchGuard timing(features::AUDIO_TIMING_ENABLED, 1);
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  const auto features = ok(e->encode_log_mel_features(mel, kMel, n));
  vorel_core::log::remove_sink(sink);
  EXPECT_EQ(rows_of(features), quiet);
  const std::vector<std::uint16_t> bits =
      ok(features.metal_bf16()->buffer.read_bf16_vec(0, features.rows() * features.cols()));
  const std::uint64_t h = fnv_of(bits);
  const auto lines = buffers::take_audio_encoder_trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[audio-enc-hashes] conv=h", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format("head=h{:016x}", h)), std::string::npos) << lines[0];
  EXPECT_TRUE(sink->contains(
      "[audio-metal timing] frames=36 chunks=2 tail_frames=4 tokens=5 chunk_tokens=[2,2,1] conv_cache=2/2 hashes conv=h"));
}

TEST(AudioEncoder, OverlapQueueGivesTheSameRowsAndTheNextEncodeWaitsForThePrevious) {
  EncoderFixture f;
  FlavourScope det(kFlavours[0]);
  auto e = f.reserved();
  const std::size_t n = 3 * kC + 5;
  const std::vector<float> mel = mel_values(n, 41);
  const auto waited = rows_of(ok(e->encode_log_mel_features(mel, kMel, n)));
  ok(e->reserve_runtime_buffers_for_window(kCapacity));
  SwitchGuard overlap(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
  buffers::release_pending_async_audio_command_buffers();
  ok(e->encode_log_mel_features(mel, kMel, n));
  // The list keeps at least the last command buffer queued (appends release only completed ones).
  const auto earlier = model::tq1s_metal::buffers::take_pending_async_audio_command_buffers();
  EXPECT_FALSE(earlier.empty());
  // The next encode's barrier waits for the earlier work before its host reads.
  SwitchGuard timing(features::AUDIO_TIMING_ENABLED, 1);
  const auto second = ok(e->encode_log_mel_features(mel, kMel, n));
  for (const auto& cb : earlier) EXPECT_EQ(cb->status(), platform::metal::CommandBufferStatus::kCompleted);
  buffers::take_audio_encoder_trace_lines();
  for (auto& cb : model::tq1s_metal::buffers::take_pending_async_audio_command_buffers()) cb->wait_until_completed();
  EXPECT_EQ(rows_of(second), waited);
}

TEST(AudioEncoder, SameBytesForAnyWorkerCount) {
  EncoderFixture f;
  FlavourScope det(kFlavours[0]);
  auto e = f.encoder();
  const std::size_t n = 3 * kC + 5;
  const std::vector<float> mel = mel_values(n, 51);
  expect_same_bytes_for_worker_counts([&] {
    ok(e->reserve_runtime_buffers_for_window(kCapacity));
    const auto features = ok(e->encode_log_mel_features(mel, kMel, n));
    const auto bits = ok(features.metal_bf16()->buffer.read_bf16_vec(0, features.rows() * features.cols()));
    const auto bytes = std::as_bytes(std::span(bits));
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  });
}

TEST(AudioEncoder, ChunkChecksum) {
  EXPECT_EQ(enc::checksum_mel_chunk_as_bf16({}, 5, 0, 0, 0), 0xcbf29ce484222325ull);
  const auto one = [](float v) { return enc::checksum_mel_chunk_as_bf16(std::vector<float>{v}, 1, 1, 0, 1); };
  const auto bf16_key = [](std::uint16_t b) { return fnv_of({b}); };
  EXPECT_EQ(one(1.0f), one(1.00390625f));  // half-way, to the even bf16 of 1.0
  EXPECT_EQ(one(1.01171875f), bf16_key(0x3f82));  // half-way, up to the bf16 of 1.015625
  EXPECT_EQ(one(std::numeric_limits<float>::quiet_NaN()), bf16_key(0x7fc0));
  // rows runs of `frames` values from `first`, `row_stride` apart, in run order.
  const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(enc::checksum_mel_chunk_as_bf16(v, 2, 4, 1, 2),
            enc::checksum_mel_chunk_as_bf16(std::vector<float>{2, 3, 6, 7}, 1, 4, 0, 4));
}

// Sets the process-wide dump label: run on its own (as ctest runs every test).
TEST(AudioEncoderDump, BoundaryDumpsHoldTheConvRowsAndTheReturnedRows) {
  const std::string label = fmt::format("audio-encoder-test-{}", ::getpid());
  debug_dump::set_label(label);
  ASSERT_EQ(debug_dump::label(), label);
  const std::filesystem::path dir = std::filesystem::path(debug_dump::DUMP_ROOT) / label;
  EncoderFixture f;
  auto e = f.reserved();
  const std::size_t n = 2 * kC + 4;
  const auto features = ok(e->encode_log_mel_features(mel_values(n, 61), kMel, n));
  buffers::take_audio_encoder_trace_lines();
  std::map<std::string, std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".bin") dumps[file.substr(0, file.size() - std::string(".0000.bin").size())] = entry.path();
  }
  const auto read_f32 = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  };
  ASSERT_TRUE(dumps.count("audio_encoder.post_conv_stem"));
  ASSERT_TRUE(dumps.count("audio_encoder.post_output_head"));
  EXPECT_EQ(read_f32(dumps["audio_encoder.post_conv_stem"]).size(), 5 * kD);
  EXPECT_EQ(read_f32(dumps["audio_encoder.post_output_head"]), rows_of(features));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
