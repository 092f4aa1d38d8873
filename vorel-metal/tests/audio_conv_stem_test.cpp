// The audio conv stem on the tiny tower's geometry (32 mel bins, 8 conv channels, d_model 64, a
// one-block conv_out) against the f64 forward pass of audio_tower_reference.h; the
// weights come from a fixture read through RawSafetensors (the audio tower's own load path, never
// the engine's checkpoint weight load). Also: token counts, workspace reuse for smaller calls, the
// checks before anything is encoded, and identical bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/tests/audio_tower_reference.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace cs = audio_metal::conv_stem;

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
