/*
 * Loads a checkpoint directory into one immutable `Model` that sessions share, logging process
 * memory between stages. `Model::load` reads the checkpoint through `load_checkpoint`, builds the
 * encoder, tokenizer, text model and prompt builder from it, and drops it once they stand alone. A
 * failing step returns before the `Model` is put together, so a caller gets either a complete
 * model or an error. The checkpoint has to outlive the last builder, and the raw files have to
 * stay loaded until the audio encoder has read them.
 */
#include "vorel-metal/src/session/model.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "vorel-core/src/log.h"
#include "vorel-core/src/utf8.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"

namespace vorel_metal::session {

using vorel_core::fail;
using vorel_core::Result;
namespace tq = model::tq1s_metal;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// "tq-weight no-copy" while any upload aliased the mapped files; the counts are cumulative.
void report_no_copy_uploads() {
  // With no aliased upload the line is left out. `load` calls this twice, and the second line
  // includes the uploads already counted in the first.
  const std::uint64_t uploads = tq::buffers::NO_COPY_UPLOADS.load();
  if (uploads == 0) return;
  vorel_core::log::get("zov_asr_session::tq")
      ->info("tq-weight no-copy: {} uploads ({:.1} MiB aliased)", uploads,
             static_cast<double>(tq::buffers::NO_COPY_BYTES.load()) / kMiB);
}

Result<model::Checkpoint> load_checkpoint(const std::filesystem::path& dir, const vorel_config::ModelLoadOptions& o) {
  model::CheckpointLoadOptions options;
  options.debug_dump_label = o.label;
  // The audio tower reads its own weights from the raw files.
  options.skip_audio_tower = true;
  options.unaligned = o.unaligned;
  return model::Checkpoint::load_dir_with_options(dir, std::move(options));
}

// The range is checked before the cast because the configuration holds signed 64-bit ids: -1 would
// otherwise become 4294967295, a value that looks like an id. 4294967295 itself passes and
// 4294967296 fails.
Result<std::uint32_t> token_id(std::int64_t id, std::string_view name) {
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("{} {} is not a token id", name, id));
  }
  return static_cast<std::uint32_t>(id);
}

// Builds a tokenizer of its own, because the prompt builder takes it by move and `Model` keeps a
// separate one.
Result<vorel_core::PromptBuilder> build_prompt_builder(const model::Checkpoint& checkpoint) {
  vorel_core::tokenizer::Tokenizer tokenizer = ZOV_TRY(checkpoint.build_tokenizer());
  const auto& thinker = checkpoint.config.thinker_config;
  const std::uint32_t start = ZOV_TRY(token_id(thinker.audio_start_token_id, "audio_start_token_id"));
  const std::uint32_t end = ZOV_TRY(token_id(thinker.audio_end_token_id, "audio_end_token_id"));
  const std::uint32_t placeholder = ZOV_TRY(token_id(thinker.audio_token_id, "audio_token_id"));
  return vorel_core::PromptBuilder(std::move(tokenizer), start, end, placeholder);
}

// A "Vm...:   N kB" value of /proc/self/status in KiB, absent when missing or unreadable.
std::optional<std::uint64_t> status_kib(const std::string& status, std::string_view key) {
  // The newline ties the key to the start of a line and the colon ends it, so a longer key that
  // merely contains this one does not match. The text gets a leading newline too, so that its
  // first line can match.
  const std::string prefix = fmt::format("\n{}:", key);
  const std::string text = "\n" + status;
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::size_t p = at + prefix.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  // `from_chars` accepts no leading blanks, hence the skip above, and it stops at the first
  // non-digit: "VmRSS:\t 20480 kB" gives 20480. No digits or an overflowing number gives no value.
  std::uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), kib);
  if (ec != std::errc() || end == text.data() + p) return std::nullopt;
  return kib;
}

}  // namespace

void print_mem_stage(std::string_view stage) {
  std::string status;
  if (std::ifstream in("/proc/self/status"); in) {
    std::ostringstream text;
    text << in.rdbuf();
    status = text.str();
  }
  // Without a readable /proc, as on macOS, the text stays empty and both figures print as 0. KiB
  // over 1024 is MiB, so 20480 prints as 20.
  const double rss_mib = static_cast<double>(status_kib(status, "VmRSS").value_or(0)) / 1024.0;
  const double vsz_mib = static_cast<double>(status_kib(status, "VmSize").value_or(0)) / 1024.0;
  const tq::scratch::ArenaStats arena = tq::scratch::arena_stats();
  vorel_core::log::get("zov_asr_session::mem")
      ->info("mem-stage stage={} rss_mib={} vsz_mib={} cmdbufs={} scratch_entries={} scratch_mib={}", stage, rss_mib,
             vsz_mib, tq::runtime::TQ1S_COMMAND_BUFFER_COUNT.load(), arena.buffers,
             static_cast<double>(arena.bytes) / kMiB);
}

Result<std::shared_ptr<const Model>> Model::load(const std::filesystem::path& weights_dir,
                                                 const vorel_config::ModelLoadOptions& options) {
  const std::string dir_text = weights_dir.native();
  // Checked first because the path is formatted into later messages. `valid` is the length of the
  // good prefix, so the byte at that index is the first bad one, and only the prefix before it is
  // quoted.
  if (const std::size_t valid = vorel_core::utf8_valid_up_to(dir_text); valid < dir_text.size()) {
    return fail(fmt::format("weights_dir is not valid UTF-8: invalid byte 0x{:02x} after {}",
                            static_cast<unsigned char>(dir_text[valid]),
                            vorel_core::debug_quote(std::string_view(dir_text).substr(0, valid))));
  }
  print_mem_stage("startup");
  std::optional<model::Checkpoint> main =
      ZOV_TRY_CTX(fmt::format("load checkpoint from {}", dir_text), load_checkpoint(weights_dir, options));
  print_mem_stage("after checkpoint load");
  report_no_copy_uploads();

  std::optional<model::Checkpoint> audio;
  // The two paths are compared as written. When they match, or no audio directory is given, the
  // encoder is built from the main checkpoint and nothing is read twice.
  if (options.audio_weights_dir && options.audio_weights_dir->native() != dir_text) {
    audio = ZOV_TRY_CTX(fmt::format("load audio checkpoint from {}", options.audio_weights_dir->native()),
                        load_checkpoint(*options.audio_weights_dir, options));
  }
  vorel_core::log::get("zov_asr_session::load")->info("audio backend: metal (MetalBackedAudioEncoder)");
  std::unique_ptr<audio_metal::encoder::MetalBackedAudioEncoder> encoder =
      ZOV_TRY_CTX("build Metal audio encoder from checkpoint",
                  audio_metal::encoder::MetalBackedAudioEncoder::from_checkpoint(audio ? *audio : *main));
  // Read now, because `encoder` is moved into the `Model` below.
  const std::uint64_t window = encoder->n_window_infer();
  print_mem_stage("after audio encoder build");
  report_no_copy_uploads();

  // The bin count comes from the main checkpoint even when the encoder was built from the audio
  // one.
  vorel_core::mel::MelExtractor mel(400, 160, main->config.thinker_config.audio_config.num_mel_bins, 16000);
  vorel_core::tokenizer::Tokenizer tokenizer =
      ZOV_TRY_CTX("build tokenizer from checkpoint", main->build_tokenizer());
  text::TextModel text_model =
      ZOV_TRY_CTX("build strict Metal text model from checkpoint", main->build_text_model_strict_metal());
  print_mem_stage("after text model build");
  vorel_core::PromptBuilder prompt = ZOV_TRY_CTX("build prompt builder", build_prompt_builder(*main));

  // Released only after the last builder has run. The checkpoints are then destroyed before the
  // final memory line, so that line shows what the finished model keeps.
  main->release_raw_safetensors();
  if (audio) audio->release_raw_safetensors();
  main.reset();
  audio.reset();
  // The values follow the field order of `Model`, so reordering the struct means reordering them
  // here.
  auto model = std::make_shared<const Model>(Model{std::move(tokenizer), std::move(prompt), std::move(mel),
                                                   std::move(text_model), std::move(encoder), window});
  print_mem_stage("after checkpoint drop");
  return model;
}

}  // namespace vorel_metal::session
