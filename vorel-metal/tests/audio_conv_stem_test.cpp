// The audio conv stem on the tiny tower's geometry (32 mel bins, 8 conv channels, d_model 64, a
// one-block conv_out) against an f64 forward pass written here from the stem's arithmetic; the
// weights come from a fixture read through RawSafetensors (the audio tower's own load path, never
// the engine's checkpoint weight load). Also: token counts, workspace reuse for smaller calls, the
// checks before anything is encoded, and identical bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/tests/audio_kernel_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace cs = audio_metal::conv_stem;
namespace tq = vorel_core::text::turboquant;
using vorel_core::model::config::TurboQuantIndex;
using vorel_core::raw_safetensors::RawSafetensors;
using zov_bundle_writer::TempDir;
using zov_bundle_writer::TensorSpec;
using zov_safetensors::Dtype;

constexpr std::size_t kMel = 32, kCh = 8, kFreq = 4, kDModel = 64;

double bf(double v) { return zov_numeric::round_to_bf16(static_cast<float>(v)); }
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// One convolution's weights as the f64 reference reads them: w[o][c][kh][kw] and the bias.
struct RefConv {
  std::size_t out, in;
  std::vector<float> w, bias;
};

struct StemFixture {
  TempDir dir;
  RefConv convs[3];
  model::tq_reference::HostWeight conv_out;
  std::vector<double> conv_out_dense;  // [d_model][32], out of the rotated domain
  RawSafetensors raw;
  model::Checkpoint checkpoint;

  static RefConv conv(std::size_t out, std::size_t in, bool bias, std::uint32_t seed) {
    RefConv c{out, in, bf16_values(out * in * 9, seed, 0.3f), bias ? bf16_values(out, seed + 50, 0.2f)
                                                                    : std::vector<float>(out, 0.0f)};
    return c;
  }
  static model::tq_reference::HostWeight weight() {
    std::vector<float> values(kDModel * 32);
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    for (float& v : values) v = normal(rng);
    return model::tq_reference::quantize_weight(tq::TurboQuantWeightFormat::Tq4_1s, values, kDModel, 1);
  }
  std::vector<TensorSpec> tensors() const {
    // conv2d1 and conv2d2 stored [out][in][k][k]; conv2d3 stored [out][k][k][in]; conv2d2 has no bias.
    std::vector<float> w3(convs[2].w.size());
    for (std::size_t o = 0; o < kCh; ++o)
      for (std::size_t c = 0; c < kCh; ++c)
        for (std::size_t k = 0; k < 9; ++k) w3[(o * 9 + k) * kCh + c] = convs[2].w[(o * kCh + c) * 9 + k];
    return {{"thinker.audio_tower.conv2d1.weight", Dtype::F32, {kCh, 1, 3, 3}, f32_bytes(convs[0].w)},
            {"thinker.audio_tower.conv2d1.bias", Dtype::F32, {kCh}, f32_bytes(convs[0].bias)},
            {"audio_tower.conv2d2.weight", Dtype::F32, {kCh, kCh, 3, 3}, f32_bytes(convs[1].w)},
            {"thinker.audio_tower.conv2d3.weight", Dtype::F32, {kCh, 3, 3, kCh}, f32_bytes(w3)},
            {"thinker.audio_tower.conv2d3.bias", Dtype::F32, {kCh}, f32_bytes(convs[2].bias)},
            {"conv_out.blocks", Dtype::U8, {kDModel, 20}, conv_out.packed}};
  }
  StemFixture()
      : convs{conv(kCh, 1, true, 1), conv(kCh, kCh, false, 2), conv(kCh, kCh, true, 3)},
        conv_out(weight()),
        raw(model::test::raw_of(dir, tensors())) {
    for (std::size_t r = 0; r < kDModel; ++r) {
      double y[32];
      for (int i = 0; i < 32; ++i) y[i] = conv_out.at(r, i);
      const std::vector<double> x = model::tq_reference::rotate_f64(y, true);
      conv_out_dense.insert(conv_out_dense.end(), x.begin(), x.end());
    }
    TurboQuantIndex index;
    index.quantized_weight_tensors.emplace();
    (*index.quantized_weight_tensors)["thinker.audio_tower.conv_out.weight"] =
        model::test::entry_of({kDModel, 32}, "tq4_1s", 20, "conv_out.blocks");
    checkpoint.turboquant_index = std::move(index);
    auto& audio = checkpoint.config.thinker_config.audio_config;
    audio.num_mel_bins = kMel;
    audio.d_model = kDModel;
    audio.encoder_attention_heads = 2;
    audio.n_window = 50;
    audio.n_window_infer = 800;
    audio.max_source_positions = 1500;
  }

  // [batch * tokens][d_model] from mel-major input [batch][mel][frames].
  std::vector<double> reference(const std::vector<float>& input, std::size_t batch, std::size_t frames) const {
    std::vector<double> x(input.begin(), input.end());
    std::size_t h = kMel, w = frames, c_in = 1;
    for (const RefConv& c : convs) {
      const std::size_t oh = (h - 1) / 2 + 1, ow = (w - 1) / 2 + 1;
      std::vector<double> y(batch * oh * ow * c.out);
      for (std::size_t n = 0; n < batch; ++n)
        for (std::size_t i = 0; i < oh; ++i)
          for (std::size_t j = 0; j < ow; ++j)
            for (std::size_t o = 0; o < c.out; ++o) {
              double acc = c.bias[o];
              for (std::size_t kh = 0; kh < 3; ++kh)
                for (std::size_t kw = 0; kw < 3; ++kw) {
                  const long ih = long(i * 2 + kh) - 1, iw = long(j * 2 + kw) - 1;
                  if (ih < 0 || iw < 0 || ih >= long(h) || iw >= long(w)) continue;
                  for (std::size_t ci = 0; ci < c_in; ++ci)
                    acc += double(c.w[((o * c.in + ci) * 3 + kh) * 3 + kw]) *
                           x[((n * h + std::size_t(ih)) * w + std::size_t(iw)) * c_in + ci];
                }
              y[((n * oh + i) * ow + j) * c.out + o] = bf(gelu(bf(acc)));
            }
      x = std::move(y);
      h = oh;
      w = ow;
      c_in = c.out;
    }
    std::vector<double> out(batch * w * kDModel);
    for (std::size_t n = 0; n < batch; ++n)
      for (std::size_t t = 0; t < w; ++t)
        for (std::size_t d = 0; d < kDModel; ++d) {
          double acc = 0;
          for (std::size_t c = 0; c < kCh; ++c)
            for (std::size_t f = 0; f < kFreq; ++f)
              acc += conv_out_dense[d * 32 + c * kFreq + f] * x[((n * kFreq + f) * w + t) * kCh + c];
          out[(n * w + t) * kDModel + d] = acc;
        }
    return out;
  }
};

TEST(AudioConvStem, LoadsAndMatchesTheF64Forward) {
  StemFixture f;
  const auto stem = ok(cs::AudioMetalConvStem::from_checkpoint_with_raw(f.checkpoint, f.raw));
  EXPECT_EQ(stem.freq_after_conv, kFreq);
  EXPECT_EQ(stem.conv_channels, kCh);
  EXPECT_EQ(stem.conv_out_bias.buffer()->label(), "conv_out_bias_zero");
  EXPECT_EQ(stem.conv2.bias.buffer()->label(), "conv2d2.bias_zero");
  for (const auto& [frames, tokens] : {std::pair{1, 1}, {2, 1}, {3, 1}, {8, 1}, {9, 2}, {17, 3}, {100, 13}})
    EXPECT_EQ(stem.forward_output_shape(frames), std::uint64_t(tokens)) << frames;

  // One workspace (2 chunks of 24 frames) serves a full call and a smaller one.
  const auto ws = ok(cs::AudioMetalConvStemWorkspace::create(stem, 2, 24));
  for (Flavour fl : kFlavours) {
    FlavourScope scope(fl);
    for (const auto& [batch, frames] : {std::pair<std::size_t, std::size_t>{2, 24}, {1, 9}}) {
      const std::vector<float> input = bf16_values(batch * kMel * frames, std::uint32_t(batch * 100 + frames));
      const AudioMetalBuffer in = bf16_buffer(input);
      const AudioMetalBuffer out = ok(stem.forward_with_workspace(in, batch, frames, ws));
      EXPECT_TRUE(out.same_buffer(ws.proj));
      const std::size_t rows = batch * ((frames + 7) / 8);
      expect_near_all(read_bf16(out, rows * kDModel), f.reference(input, batch, frames), 0.02, 0.01,
                      std::string("stem ") + fl.name() + " batch " + std::to_string(batch));
    }
  }
}

TEST(AudioConvStem, SameBytesForAnyWorkerCount) {
  StemFixture f;
  const auto stem = ok(cs::AudioMetalConvStem::from_checkpoint_with_raw(f.checkpoint, f.raw));
  const auto ws = ok(cs::AudioMetalConvStemWorkspace::create(stem, 2, 20));
  const AudioMetalBuffer in = bf16_buffer(bf16_values(2 * kMel * 20, 5));
  FlavourScope det(kFlavours[0]);
  expect_same_bytes_for_worker_counts([&] {
    ok(stem.forward_with_workspace(in, 2, 20, ws));
    std::vector<std::byte> all;
    for (const AudioMetalBuffer* b : {&ws.conv1_act, &ws.conv2_act, &ws.conv3_act, &ws.repacked, &ws.proj}) {
      const auto bytes = bytes_of(*b);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  });
}

TEST(AudioConvStem, RefusalsBeforeAnyGpuWork) {
  StemFixture f;
  const auto stem = ok(cs::AudioMetalConvStem::from_checkpoint_with_raw(f.checkpoint, f.raw));
  const auto ws = ok(cs::AudioMetalConvStemWorkspace::create(stem, 1, 16));
  const AudioMetalBuffer in = bf16_buffer(std::vector<float>(kMel * 16, 0.0f));
  const struct {
    std::uint64_t batch, frames;
    const char* message;
  } forwards[] = {
      {0, 8, "audio metal conv stem: batch must be > 0"},
      {1, 2, "audio metal conv stem: input_time_len 2 shorter than conv kernel 3"},
      {2, 8, "audio metal conv stem workspace batch capacity 1 is smaller than requested 2"},
      {1, 17, "audio metal conv stem workspace input capacity 16 is smaller than requested 17"},
  };
  for (const auto& c : forwards) {
    auto r = stem.forward_with_workspace(in, c.batch, c.frames, ws);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
  const AudioMetalBuffer small = bf16_buffer(std::vector<float>(kMel * 8, 0.0f));
  auto r = stem.forward_with_workspace(small, 1, 9, ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "audio metal conv stem: input buffer has 512 bytes, expected >= 576");

  for (const auto& [batch, frames, message] :
       {std::tuple{0, 8, "audio metal conv stem workspace batch capacity must be > 0"},
        std::tuple{1, 2, "audio metal conv stem workspace input capacity 2 shorter than conv kernel 3"}}) {
    auto w = cs::AudioMetalConvStemWorkspace::create(stem, batch, frames);
    ASSERT_FALSE(w.has_value()) << message;
    EXPECT_EQ(w.error().what(), message);
  }

  // Loading: an unusable configuration is refused first; zero mel bins after the convolutions.
  model::Checkpoint bad = f.checkpoint;
  bad.config.thinker_config.audio_config.n_window = 0;
  auto s = cs::AudioMetalConvStem::from_checkpoint_with_raw(bad, f.raw);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "audio tower config: n_window must be > 0 (the chunk length is 2 * n_window)");
  bad = f.checkpoint;
  bad.config.thinker_config.audio_config.num_mel_bins = 0;
  s = cs::AudioMetalConvStem::from_checkpoint_with_raw(bad, f.raw);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "num_mel_bins must be > 0");
}

// The layer-sized tiny bundle: the engine's checkpoint load skips the audio tower (nothing of it is
// uploaded there), and the stem loads its own weights from the same raw safetensors and index.
TEST(AudioConvStem, TinyBundleStemThroughTheSkippedCheckpointLoad) {
  TempDir dir;
  ok(zov_bundle_writer::write_tiny_model_bundle(
      dir.path(), zov_bundle_writer::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json")));
  model::CheckpointLoadOptions options;
  options.skip_audio_tower = true;
  const model::Checkpoint checkpoint = ok(model::Checkpoint::load_dir_with_options(dir.path(), options));
  EXPECT_FALSE(checkpoint.weights->contains("thinker.audio_tower.conv_out.weight"));
  const auto stem = ok(cs::AudioMetalConvStem::from_checkpoint_with_raw(checkpoint, *checkpoint.raw_safetensors));
  EXPECT_EQ(stem.conv_channels, kCh);
  EXPECT_EQ(stem.freq_after_conv, kFreq);
  EXPECT_EQ(stem.conv1.in_channels, 1u);
  EXPECT_EQ(stem.conv_out.in_features, kCh * kFreq);
  EXPECT_EQ(stem.conv_out.out_features, kDModel);
  const auto ws = ok(cs::AudioMetalConvStemWorkspace::create(stem, 1, 100));
  const AudioMetalBuffer out = ok(stem.forward_with_workspace(bf16_buffer(bf16_values(kMel * 100, 3)), 1, 100, ws));
  std::size_t finite = 0;
  for (float v : read_bf16(out, 13 * kDModel)) finite += std::isfinite(v);
  EXPECT_EQ(finite, 13 * kDModel);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
