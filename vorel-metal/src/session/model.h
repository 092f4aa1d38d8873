// `Model`: the read-only pieces every session of a loaded bundle shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "vorel-config/src/session_types.h"
#include "vorel-core/src/mel.h"
#include "vorel-core/src/prompt.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::session {

struct Model {
  vorel_core::tokenizer::Tokenizer tokenizer;
  vorel_core::PromptBuilder prompt_builder;
  vorel_core::mel::MelExtractor mel;
  text::TextModel text_model;
  std::unique_ptr<audio_metal::encoder::AudioTowerEncoder> audio_encoder;
  std::uint64_t audio_window_mel_frames = 0;

  // Reads the bundle at `weights_dir` with the rest of `options` (its `weights_dir` is ignored).
  static vorel_core::Result<std::shared_ptr<const Model>> load(const std::filesystem::path& weights_dir,
                                                               const vorel_config::ModelLoadOptions& options);
};

// One "mem-stage" line of the process's memory at a named load stage; never fails.
void print_mem_stage(std::string_view stage);

}  // namespace vorel_metal::session
