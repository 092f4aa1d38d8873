// Whole tiny model bundles for tests: config.json, seeded random text-decoder and audio-tower
// weights under the system's tensor names, quantised by the project's TurboQuant codec, the
// TurboQuant index (file or metadata) and tokenizer files. Build the model in memory first,
// adjust its tensors or index when a test needs a particular fault, then write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"

namespace zov_bundle_writer {

enum class BlockLayout { Split, Packed };
enum class IndexPlacement { File, Metadata };
// TokenizerJson / VocabMerges: the small byte-level BPE below; File: a copy of `tokenizer_file`.
enum class TokenizerFiles { TokenizerJson, VocabMerges, File, None };
enum class LmHead {
  Absent,    // no head entry: the embedding serves as the head
  TiedCopy,  // a head entry whose block tensors repeat the embedding's bytes
  Separate,  // a head with its own random weights
};

struct TinyModelOptions {
  std::uint64_t seed = 1;
  // Sizes come from thinker_config.text_config / audio_config of this document.
  nlohmann::ordered_json config = minimal_config();
  std::string text_format = "tq6_1s";
  std::string audio_format = "tq4_1s";
  BlockLayout layout = BlockLayout::Split;
  LmHead lm_head = LmHead::Absent;
  bool audio_tower = true;
  // Dense weights only (no index): every matrix stored as `dense_dtype`.
  bool dense = false;
  IndexPlacement index = IndexPlacement::File;
  // Dense tensors (norms, biases, convolutions; every matrix when `dense`): F32, F16 or BF16.
  Dtype dense_dtype = Dtype::BF16;
  // Norm weights stored as "thinker.model..." (true) or "model..." (false).
  bool thinker_prefixed_norms = true;
  std::uint64_t alignment = DEFAULT_ALIGNMENT;
  TokenizerFiles tokenizer = TokenizerFiles::TokenizerJson;
  // Written as "tokenizer.json" with TokenizerFiles::File.
  std::filesystem::path tokenizer_file;
  // Output channels of each of the three audio conv2d layers; conv_out reads
  // channels x (((num_mel_bins - 1) >> 3) + 1) values per frame, which must be a multiple of 32.
  std::uint64_t conv_channels = 4;
};

// The config of a model that the layer, prompt and audio-tower code can run: text hidden 128,
// 2 query heads and 1 KV head of head_dim 64 (K|V hand-off widths of 64), MRoPE sections
// {16, 8, 8}, intermediate 256, vocabulary 151936 (every prompt and audio token id), tied head;
// audio tower of 32 mel bins, d_model 64 with 2 heads, ffn 128, output 128 (the text width).
nlohmann::ordered_json layer_sized_config();
// Options of that model: its config, tq6_1s text and tq4_1s audio weights, 8 conv channels (conv_out
// of width 32, one TQ4 block) and `tokenizer_json` (the real tokenizer file) as the tokenizer.
TinyModelOptions layer_sized_options(const std::filesystem::path& tokenizer_json);

// The demo model: the small model's shape (text decoder of 28 layers, hidden 1024, 16 query and 8
// KV heads of 128, intermediate 3072, vocabulary 151936, tied head; audio tower of 18 layers,
// d_model 896, 14 heads, ffn 3584, 128 mel bins, 480 conv channels, output 1024) with seeded
// weights, tq6_1s text and tq4_1s audio, and `tokenizer_json` as the tokenizer.
nlohmann::ordered_json demo_config();
TinyModelOptions demo_options(const std::filesystem::path& tokenizer_json);

struct TinyModel {
  nlohmann::ordered_json config;
  // The TurboQuant index; null for a dense model.
  nlohmann::ordered_json index;
  std::vector<TensorSpec> tensors;
  // The f32 source values of every weight matrix (row-major), as quantised or stored, by name.
  std::map<std::string, std::vector<float>> dense_values;

  TensorSpec* tensor(std::string_view name);
  // The index entry of a quantised weight; null when absent.
  nlohmann::ordered_json* entry(std::string_view name);
};

// Text-decoder tensor names of layer `layer` in the order q, k, v, o, gate, up, down.
std::vector<std::string> text_projection_names(std::uint64_t layer);

Result<TinyModel> build_tiny_model(const TinyModelOptions& options);
// Writes config.json, "model.safetensors", the index (unless dense) and the tokenizer files.
Result<void> write_tiny_model(const std::filesystem::path& dir, const TinyModel& model,
                              const TinyModelOptions& options);
Result<TinyModel> write_tiny_model_bundle(const std::filesystem::path& dir, const TinyModelOptions& options = {});

// A byte-level BPE tokenizer: 256 byte symbols and a few merges, with two special added tokens.
nlohmann::ordered_json tiny_tokenizer_json();
Result<void> write_tiny_tokenizer(const std::filesystem::path& dir, TokenizerFiles files);

}  // namespace zov_bundle_writer
