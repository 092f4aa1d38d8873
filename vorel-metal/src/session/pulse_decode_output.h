// What the pulse decoder hands the pulse pipeline for one pulse: the emitted tokens and their text,
// margins, counters, durations, the next pulse's speculation, a deferred tail stop and the pending
// repair suffix. Plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorel_metal::session {

struct PulseDecodeOutput {
  using Duration = std::chrono::steady_clock::duration;

  std::optional<std::uint64_t> language_beam_head;  // head a language-beam rescue followed
  std::vector<std::uint32_t> tokens;                // emitted this pulse, after the kept live tokens
  std::string text;                                 // `tokens` decoded, special tokens skipped
  std::vector<float> margins;                       // one per token (0.0 padded)
  std::uint64_t max_new_tokens = 0;                 // the input limit, echoed
  std::uint64_t speculative_attempted = 0;          // draft tokens put to verify
  std::uint64_t speculative_accepted = 0;           // ... and accepted
  bool bonus_attempted = false;  // a bonus continuation was appended and put to verify
  bool bonus_accepted = false;   // ... and accepted, directly or by a bonus rescue
  std::uint64_t ar_steps = 0;       // one-token decoder steps: all
  std::uint64_t ar_steps_ff = 0;    // below the pre-pulse frontier
  std::uint64_t ar_steps_play = 0;  // at or past it
  Duration verify_elapsed{};
  Duration ar_step_elapsed{};
  Duration ar_ff_elapsed{};
  Duration ar_play_elapsed{};
  Duration verify_mask_elapsed{};
  Duration step_mask_elapsed{};
  std::optional<std::uint32_t> frontier_guess;  // the next pulse's blind draft
  std::vector<std::uint32_t> pickup_candidates;  // the next pulse's blind candidates when non-empty
  bool deferred_tail_stop = false;  // a stop or punctuation token was held back at the audio frontier
  std::optional<std::uint32_t> deferred_token;
  std::string deferred_class;                      // "stop" or "punct"
  std::vector<std::uint32_t> pending_repair_suffix;  // rewound tokens not reached this pulse
  std::optional<std::uint64_t> pending_repair_suffix_start;  // live index of its first token
  std::uint64_t repaired_draft_positions = 0;  // rewound positions covered by this pulse's output
  std::optional<std::int64_t> recycle_offset;  // alignment of the last correction recycling that kept tokens
  std::optional<std::uint32_t> bonus_guess;
  std::optional<std::uint32_t> model_argmax_at_bonus;
  std::optional<std::uint32_t> banned_argmax_at_bonus;
  std::optional<std::string> debug;  // the notes joined by ", " inside "[" and "]"
};

}  // namespace vorel_metal::session
