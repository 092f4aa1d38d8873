// The pulse decoder: the text side of one pulse on the session's fixed-capacity cache. The rewound
// draft and a speculative bonus are verified in one batched pass with a logit margin; the text is
// repaired at the first mismatch (language-beam rescue, repair head with correction recycling,
// candidate-forest and trailing-punctuation rescues of the bonus) and extended by budgeted
// one-token steps that hold end tokens and trailing punctuation back at the audio frontier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/trace.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/pulse_decode_output.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::session {

// The resume replay folded into the verify pass: the kept live tokens as they stand at the call,
// of which the last min(resume_replay_tokens, count) are written again in front of the draft.
struct FusedResume {
  std::span<const std::uint32_t> live_tokens;
  std::uint64_t resume_replay_tokens = 1;
};

// What the pulse pipeline hands the decoder. The token lists are borrowed for the call; the
// settings are read from `config`.
struct PulseDecodeInput {
  using Duration = std::chrono::steady_clock::duration;

  // model
  const text::TextModel& text_model;
  const Model& model;  // its tokenizer: output text, token classes, the force-ban set
  const vorel_config::SessionConfig& config;  // handed to every pass
  // cache
  text::StreamingKvCache& cache;
  FixcapLayout layout;  // text_len = kept live tokens; capacity = first slot past the reservation
  // text
  std::span<const std::uint32_t> live_tokens;     // the prior of every no-repeat check
  std::span<const std::uint32_t> rewound_tokens;  // the draft to confirm, in text order
  std::uint64_t max_new_tokens = 1;
  StreamingLogits resume_logits;  // the row after the kept live text; consumed
  // speculation
  std::optional<std::uint32_t> blind_draft;
  std::span<const std::uint32_t> blind_candidates;  // best first
  std::span<const std::vector<std::uint32_t>> language_beam_heads;
  std::optional<Duration> last_blind_ar_elapsed;  // diagnostics only
  bool skip_speculative_verify = false;
  std::optional<FusedResume> fused_resume;
  bool blind_ar_active = false;  // the session speculates for the next pulse
  // budgets
  std::uint64_t ar_step_budget = 0;
  std::uint64_t repair_step_budget = 0;  // fast-forward steps (below the pre-pulse frontier)
  // diagnostics
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::shared_ptr<ChromeTraceSink> chrome_trace;
  vorel_core::trace::TraceSink* tensor_trace = nullptr;  // records under `pulse_idx`
};

// One pulse on the session cache: every pass through `CacheTokenPasses` over input.cache.
Result<PulseDecodeOutput> decode_pulse(PulseDecodeInput input);
// The same with every pass through `passes` (input.text_model and input.cache are not touched).
// Errors are returned and nothing of the output survives; the cache may hold rewritten text slots.
Result<PulseDecodeOutput> decode_pulse(PulseDecodeInput input, MaskedTokenPasses& passes);

}  // namespace vorel_metal::session
