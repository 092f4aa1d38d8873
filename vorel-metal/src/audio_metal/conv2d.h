// Weights of one 2-D convolution of the audio conv stem, read from the checkpoint in either stored
// layout and held as bf16 [out_channels][kernel][kernel][in_channels].
#pragma once

#include <cstdint>
#include <string_view>

#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"

namespace vorel_metal::audio_metal::conv2d {

using buffers::AudioMetalBuffer;
using vorel_core::Result;

struct AudioMetalConv2dWeights {
  AudioMetalBuffer weight;  // bf16 [out][k][k][in]
  AudioMetalBuffer bias;    // out_channels bf16 values; zeros when the checkpoint has none
  std::uint64_t out_channels = 0;
  std::uint64_t in_channels = 0;
  std::uint64_t kernel_size = 0;
  std::uint64_t stride = 0;
  std::uint64_t padding = 0;

  // A 4-D weight [out][k][k][in] (middle extents equal, tested first) is uploaded as stored;
  // [out][in][k][k] (last two equal) is transposed. A missing bias becomes zeros ("{label}.bias_zero").
  static Result<AudioMetalConv2dWeights> from_checkpoint(const vorel_core::raw_safetensors::RawSafetensors& raw,
                                                         std::string_view weight_name, std::string_view bias_name,
                                                         std::string_view label, std::uint64_t stride,
                                                         std::uint64_t padding);
};

}  // namespace vorel_metal::audio_metal::conv2d
