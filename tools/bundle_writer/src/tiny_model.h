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
enum class TokenizerFiles { TokenizerJson, VocabMerges, None };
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
};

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
