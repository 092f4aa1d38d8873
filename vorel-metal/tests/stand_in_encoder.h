// An audio encoder stand-in for the audio cache's tests and benchmark: rows of a chosen width at
// 13 rows per 100 mel frames, returned as GPU bf16 rows in two slots it reuses alternately (as the
// real encoder's head does). Row j of an encode from frame f holds bf16(f + j + first value / 64) in
// every column, so rows tell which frames they came from and a reused slot shows the later encode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::session::test {

class StandInEncoder final : public audio_metal::encoder::AudioTowerEncoder {
 public:
  using Features = audio_metal::encoder::EncodedAudioFeatures;

  explicit StandInEncoder(std::uint64_t width) : width_(width) {}

  std::unique_ptr<AudioTowerEncoder> fork_runtime() const override { return std::make_unique<StandInEncoder>(width_); }
  vorel_core::Result<Features> encode_log_mel_features(std::span<const float> values, std::uint64_t,
                                                       std::uint64_t n_frames) override {
    return rows_for(values, n_frames, 0);
  }
  vorel_core::Result<Features> encode_pulse(std::span<const float> values, std::uint64_t, std::uint64_t n_frames,
                                            std::uint64_t start_frame) override {
    return rows_for(values, n_frames, start_frame);
  }
  std::uint64_t n_window() const override { return 50; }
  std::uint64_t n_window_infer() const override { return window_; }
  std::uint64_t encoded_tokens_for_mel_frames(std::uint64_t frames) const override { return frames * 13 / 100; }
  void set_n_window_infer(std::uint64_t frames) override { window_ = frames; }
  vorel_core::Result<void> reserve_runtime_buffers_for_window(std::uint64_t) override { return {}; }
  void set_runtime_config(audio_metal::encoder::AudioEncoderRuntimeConfig) override {}
  std::optional<audio_metal::encoder::AudioEncoderPulseStats> take_last_pulse_stats() override { return {}; }
  void load_shed_audio_kv() override {}

  std::uint64_t encodes = 0;

 private:
  vorel_core::Result<Features> rows_for(std::span<const float> values, std::uint64_t n_frames, std::uint64_t start) {
    const std::uint64_t rows = encoded_tokens_for_mel_frames(n_frames);
    const std::uint64_t bytes = std::max<std::uint64_t>(rows * width_ * 2, 4);
    auto& slot = slots_[encodes++ % 2];
    if (!slot || slot->length() < bytes) {
      slot = ZOV_TRY(model::tq1s_metal::runtime::new_shared_f32_buffer_labeled(bytes, "test.stand_in.rows"));
    }
    const float first = values.empty() ? 0.0f : values.front();
    std::vector<std::uint16_t> bits(rows * width_);
    for (std::uint64_t j = 0; j < rows; ++j) {
      const std::uint16_t v = zov_numeric::f32_to_bf16_bits(static_cast<float>(start + j) + first / 64.0f);
      std::fill_n(bits.begin() + static_cast<std::ptrdiff_t>(j * width_), width_, v);
    }
    ZOV_TRY(slot->write_bytes(0, std::as_bytes(std::span<const std::uint16_t>(bits))));
    return Features::from_metal_bf16(rows, width_, *slot, 0);
  }

  std::uint64_t width_;
  std::uint64_t window_ = 0;
  std::optional<model::tq1s_metal::buffers::MetalBufferHandle> slots_[2];
};

}  // namespace vorel_metal::session::test
