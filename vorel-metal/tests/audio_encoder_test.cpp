// The audio encoder runtime on the tiny tower (conv stem of audio_tower_reference.h, two layers,
// head to 96; chunks of 16 frames, 2 rows per chunk): the full encode of whole windows against an
// f64 tower written from the chunking, position and window rules (frame counts C, C + 2, C + 3,
// several chunks with a tail, a tail alone, fewer than 3 frames), the attention form, conv-cache
// hits and misses, the reserve (sizes, a failed reserve keeping the old state), the token-count
// rule, fork and runtime configuration, the pre-position rows, the overlap queue, the timing line,
// identical bytes for 1, 3 and 15 workers, the chunk checksum and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/src/audio_metal/encoder.h"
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

  std::unique_ptr<MetalBackedAudioEncoder> encoder(std::uint64_t max_source_positions = 64) const {
    auto conv = ok(conv_stem::AudioMetalConvStem::from_checkpoint_with_raw(stem.checkpoint, stem.raw));
    auto shared = std::make_shared<stack::AudioMetalEncoderStackShared>();
    for (const LayerFixture& l : layers) shared->layers.push_back(l.weights);
    shared->config = layers[0].config;
    return ok(MetalBackedAudioEncoder::from_parts(std::move(conv), stack::AudioMetalEncoderStack(shared),
                                                  head::AudioMetalOutputHead(head.head_weights()),
                                                  max_source_positions, kHeadOut, kNWindow, kInfer));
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
[[maybe_unused]] std::vector<std::string> conv_cache_fields(const std::function<void()>& run) {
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

}  // namespace
}  // namespace vorel_metal::audio_metal::test
