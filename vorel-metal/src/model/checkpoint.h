// A model bundle read into memory: configuration, TurboQuant index, memory-mapped safetensors and
// the quantised weights on the GPU; from it the tokenizer and the GPU text model are built.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel-core/src/model/config.h"
#include "vorel-core/src/raw_safetensors.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/model/turboquant_weights.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::model {

using vorel_core::model::config::Config;
using vorel_core::model::config::TurboQuantIndex;

struct CheckpointLoadOptions {
  std::optional<std::string> debug_dump_label = std::nullopt;
  std::optional<TurboQuantLoadTimePolicy> turboquant_loadtime_policy = std::nullopt;
  bool skip_audio_tower = false;
  bool ignore_loadtime_policy = false;
  bool unaligned = false;
  bool log_timing = false;
};

// Loads the index entries as quantised weights, visiting them in `order` (names of `entries`):
// a head entry compatible with and byte-identical to the embedding entry shares its buffers.
Result<TurboQuantWeights> load_quantized_weights(
    const RawSafetensors& raw, const std::unordered_map<std::string, TurboQuantWeightBlockIndex>& entries,
    const std::vector<std::string>& order, const CheckpointLoadOptions& options);

struct Checkpoint {
  Config config;
  std::optional<TurboQuantIndex> turboquant_index;
  std::filesystem::path dir;
  std::optional<TurboQuantWeights> weights;  // none for a dense checkpoint loaded without a policy
  std::shared_ptr<const RawSafetensors> raw_safetensors;  // null once released

  static Result<Checkpoint> load_dir_with_options(const std::filesystem::path& dir, CheckpointLoadOptions options);

  // A new tokenizer from "tokenizer.json", else from "vocab.json" and "merges.txt".
  Result<vorel_core::tokenizer::Tokenizer> build_tokenizer() const;
  // The text model with every weight and norm slot filled; panics after release_raw_safetensors.
  Result<text::TextModel> build_text_model_strict_metal() const;
  // Drops this checkpoint's reference to the mappings; GPU buffers that wrap them keep them alive.
  void release_raw_safetensors() { raw_safetensors.reset(); }
};

}  // namespace vorel_metal::model
