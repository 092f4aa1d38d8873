// The finalize drain: after the last pulse the decoder runs on, one token at a time after the live
// text, until an end token, 64 drained tokens or the end of the text reservation. Every pass goes
// through the session's masked-token-pass seam.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::session {

class MetalSession;

inline constexpr std::uint64_t kFinalizeDrainMaxTokens = 64;
// The texts whose ids the punctuation ban holds, in ban-list order.
inline constexpr std::array<std::string_view, 20> kDrainPunctTexts = {
    ".", ",", "?", "!", ";", ":", "—", "…", " .", " ,", " ?", " !", " ;", " :", ".d", ".e", ".g", ".I", ".O", ".,"};

// The ids the drain bans below `finalize_drain_min_steps`, without duplicates: the end tokens
// (finalize_drain_ban_end_tokens), the ids of each punctuation text's encoding (ban_punct_texts; a
// text that fails to encode is skipped), then every added token "<|...|>" of two characters or more
// except "<|im_start|>" (ban_special_tokens).
std::vector<std::uint32_t> finalize_drain_ban_list(const vorel_config::SessionConfig& config,
                                                   const vorel_core::tokenizer::Tokenizer& tokenizer);

struct FinalizeDrainInput {
  const vorel_config::SessionConfig& config;  // no_repeat_ngram and the drain options
  const vorel_core::tokenizer::Tokenizer& tokenizer;
  std::span<const std::uint32_t> live_tokens;  // stored from layout.text_start
  const FixcapLayout& layout;
  std::optional<std::string> dump_path;  // one TSV line per choice when set
  std::string dump_label;
};

// Re-runs the last live token, then chooses and runs one token at a time; returns the drained ids
// without the end token. Nothing (and no pass) for an empty live text. Reaching the reservation's
// capacity ends the drain with what it drained and logs a warning. A failing pass or choice fails
// the drain; the cache then holds whatever the passes wrote.
Result<std::vector<std::uint32_t>> finalize_drain(const FinalizeDrainInput& input, MaskedTokenPasses& passes);
// The same with the real passes on `cache`.
Result<std::vector<std::uint32_t>> finalize_drain(const FinalizeDrainInput& input, const text::TextModel& model,
                                                  text::StreamingKvCache& cache);

// The session's finalize drain: its live text over the last pulse's layout on its cache, dumped to
// silence_cuff_dump_path under silence_cuff_dump_label. Nothing without a layout.
Result<std::vector<std::uint32_t>> session_finalize_drain(MetalSession& session);

}  // namespace vorel_metal::session
