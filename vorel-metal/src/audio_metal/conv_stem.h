// The audio tower's conv stem: three 3x3 stride-2 convolutions (mel axis = height, time axis =
// width, channels last), each with GELU, the repack to one row per (chunk, output frame) of
// channels x mel rows, and the conv_out TQ4 projection to d_model. One command buffer per forward.
#pragma once

#include <array>
#include <cstdint>

#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/conv2d.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/tq4.h"
#include "vorel-metal/src/model/checkpoint.h"

namespace vorel_metal::audio_metal::conv_stem {

using buffers::AudioMetalBuffer;
using conv2d::AudioMetalConv2dWeights;
using kernels::AudioConv2dShape;
using tq4::AudioMetalTq4Weight;
using vorel_core::Result;

struct AudioMetalConvStemWorkspace;

struct AudioMetalConvStem {
  AudioMetalConv2dWeights conv1, conv2, conv3;
  AudioMetalTq4Weight conv_out;   // [d_model] x [conv_channels * freq_after_conv]
  AudioMetalBuffer conv_out_bias;  // d_model zeros, "conv_out_bias_zero"
  std::uint64_t num_mel_bins = 0;
  std::uint64_t conv_channels = 0;
  std::uint64_t freq_after_conv = 0;
  std::uint64_t d_model = 0;

  // The audio configuration is checked first (checkpoint::validate_audio_tower_config).
  static Result<AudioMetalConvStem> from_checkpoint_with_raw(const model::Checkpoint& checkpoint,
                                                             const vorel_core::raw_safetensors::RawSafetensors& raw);

  // The three convolutions' geometry for `batch` chunks of `frames` frames.
  Result<std::array<AudioConv2dShape, 3>> derived_specs(std::uint64_t batch, std::uint64_t frames) const;
  // Tokens per chunk of `frames` (>= 1) frames: ceil(frames / 8) with the loaded geometry.
  std::uint64_t forward_output_shape(std::uint64_t frames) const;
  // Encodes and submits the stem over `batch` mel-major chunks of `frames` frames; the result is a
  // handle to the workspace's `proj`, whose first batch x tokens rows it fills.
  Result<AudioMetalBuffer> forward_with_workspace(const AudioMetalBuffer& input, std::uint64_t batch,
                                                  std::uint64_t frames, const AudioMetalConvStemWorkspace& ws) const;
};

struct AudioMetalConvStemWorkspace {
  AudioMetalBuffer conv1_out, conv1_act, conv2_out, conv2_act, conv3_out, conv3_act;
  AudioMetalBuffer repacked, proj, proj_mm_f32;
  std::uint64_t batch_capacity = 0;
  std::uint64_t input_capacity = 0;

  static Result<AudioMetalConvStemWorkspace> create(const AudioMetalConvStem& stem, std::uint64_t batch_capacity,
                                                    std::uint64_t frame_capacity);
};

}  // namespace vorel_metal::audio_metal::conv_stem
