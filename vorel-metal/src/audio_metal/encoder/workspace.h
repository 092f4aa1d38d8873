// The encode workspace of one encoder runtime: every host staging vector and GPU buffer that the
// full encode and the two cached pulse paths use, sized once for the longest window by the
// runtime's reserve. Encodes only check their sizes against it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/conv_stem.h"
#include "vorel-metal/src/audio_metal/encoder/shared.h"

namespace vorel_metal::audio_metal::encoder {

using buffers::AudioMetalBuffer;
using conv_stem::AudioMetalConvStemWorkspace;
using vorel_core::Result;

// Sizes for a window of W mel frames, with C the chunk, P = conv_len(C), T the window's rows,
// Tp the rows of a pulse window of up to W frames on the chunk grid (T, or T + 1 when W is not a
// whole number of chunks), Fmax = max(floor(W / C), 1) and S = ceil(W / C) + 1 (saturating). The
// buffers that hold a window's rows are sized for Tp, the larger of what either encode needs.
struct AudioMetalEncodeWorkspace {
  std::vector<std::uint16_t> full_staging;  // bf16, Fmax x n_mels x C: packed full chunks, each bin-major
  std::vector<std::uint16_t> tail_staging;  // bf16, n_mels x C: one packed tail or partial chunk
  std::vector<std::uint16_t> pe_staging;    // bf16, Tp x d_model: position rows before upload
  std::vector<std::uint32_t> plan_words;    // S x 16: copy-span plan words of the pulse paths
  AudioMetalBuffer full_chunks_input;       // bf16, Fmax x n_mels x C
  AudioMetalBuffer tail_input;              // bf16, n_mels x C
  AudioMetalBuffer pulse_conv_cache;        // bf16, S x P x d_model
  AudioMetalBuffer pulse_output_cache;      // bf16, S x P x output_dim
  AudioMetalBuffer pulse_output_windows[2];  // bf16, Tp x output_dim each
  AudioMetalBuffer pulse_plan;              // S x 64 bytes
  AudioMetalBuffer pulse_cu_seqlens;        // S x 4 + 4 bytes
  AudioMetalConvStemWorkspace full_conv_workspace;  // batch Fmax, frames C
  AudioMetalConvStemWorkspace tail_conv_workspace;  // batch 1, frames C
  AudioMetalBuffer conv_cat;  // bf16, Tp x d_model: the window's conv-stem rows
  AudioMetalBuffer pe_full;   // bf16, Tp x d_model: uploaded position rows
  AudioMetalBuffer pe_added;  // bf16, Tp x d_model: conv rows plus positions (the stack input)
  std::uint64_t capacity_frames = 0;  // W
  std::uint64_t window_tokens = 0;    // T: the full encode's limit
  std::uint64_t pulse_tokens = 0;     // Tp: the pulse paths' limit (also the stack's and head's rows)
  std::uint64_t slots = 0;            // S
  std::uint64_t tokens_per_chunk = 0;  // P
  std::uint64_t output_window_toggle = 0;  // which pulse output window the next cached pulse writes
  std::optional<AudioMetalBuffer> encode_cu_seqlens;  // the full encode's last Sliced boundaries

  // A complete workspace for windows of up to `frames` mel frames; allocates everything or nothing.
  static Result<AudioMetalEncodeWorkspace> create(const MetalBackedAudioEncoderShared& shared, std::uint64_t frames);

  // "audio metal encode workspace capacity {window_tokens} tokens is smaller than requested {tokens}".
  Result<void> ensure_tokens(std::uint64_t tokens) const;
  // The pulse buffers still hold the shapes that slots, tokens_per_chunk and pulse_tokens imply.
  Result<void> ensure_pulse_cache_capacity(std::uint64_t d_model, std::uint64_t output_dim) const;
};

}  // namespace vorel_metal::audio_metal::encoder
