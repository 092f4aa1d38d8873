// What every encoder runtime of one loaded model shares, read-only after loading: the position
// table, the conv stem, the widths and the chunk length, with the one rule that counts the rows a
// window of mel frames encodes to.
#pragma once

#include <cstdint>
#include <vector>

#include "vorel-metal/src/audio_metal/conv_stem.h"

namespace vorel_metal::audio_metal::encoder {

struct MetalBackedAudioEncoderShared {
  // bf16 rows of d_model values: min(max_source_positions, conv_len(chunk)), the most any chunk reads.
  std::vector<std::uint16_t> position_table;
  conv_stem::AudioMetalConvStem conv_stem;
  std::uint64_t max_source_positions = 0;
  std::uint64_t d_model = 0;
  std::uint64_t output_dim = 0;
  std::uint64_t num_mel_bins = 0;
  std::uint64_t chunk = 0;  // mel frames per chunk: 2 * n_window

  // Kernel length of the first convolution: a stretch of fewer frames encodes to nothing.
  std::uint64_t first_kernel() const { return conv_stem.conv1.kernel_size; }
  // Conv-stem rows of `frames` (>= first_kernel()) frames: the three strided convolutions.
  std::uint64_t conv_len(std::uint64_t frames) const { return conv_stem.forward_output_shape(frames); }
  // Rows a window of `frames` mel frames encodes to, counted the way the encode cuts it: every full
  // chunk gives conv_len(chunk) rows and the remainder r gives conv_len(r) rows when it is at least
  // first_kernel() frames long, else none (the encode drops such a remainder). The token-count
  // operations, the workspace sizes, the full encode and the pulse plan all count with this rule.
  std::uint64_t audio_tokens_for_mel_frames(std::uint64_t frames) const {
    if (chunk == 0) return 0;
    const std::uint64_t q = frames / chunk, r = frames % chunk;
    std::uint64_t rows = q == 0 ? 0 : q * conv_len(chunk);
    if (r >= first_kernel() && r > 0) rows += conv_len(r);
    return rows;
  }
  // Rows a pulse window of up to `frames` frames can have: the pulse plan counts on the absolute
  // chunk grid, where a window that starts inside a chunk splits into a leading and a trailing part
  // chunk. For the stem's 3x3 stride-2 convolutions (rows ceil(f / 8) per stretch of f >= 3 frames)
  // that is at most one row more than audio_tokens_for_mel_frames(frames), and none when `frames`
  // is a whole number of chunks.
  std::uint64_t pulse_tokens_for_mel_frames(std::uint64_t frames) const {
    const std::uint64_t rows = audio_tokens_for_mel_frames(frames);
    return chunk != 0 && frames % chunk != 0 && rows != UINT64_MAX ? rows + 1 : rows;
  }
};

}  // namespace vorel_metal::audio_metal::encoder
