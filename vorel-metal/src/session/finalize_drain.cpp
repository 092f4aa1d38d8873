/*
 * Extends the live text greedily after the last pulse. One pass re-runs the last live token; each
 * loop turn then picks a token from the current row, gives it the next text slot and runs it to
 * get the following row. The session's live token list is only read: the new ids go back to the
 * caller, while the cache gains their rows. The session entry point gathers the input, and the
 * overload taking a cache wraps it in the real passes.
 */
#include "vorel-metal/src/session/finalize_drain.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;

constexpr const char* kTarget = "vorel_metal::session";
constexpr std::size_t kDumpTopEntries = 12;

// An id keeps the place of its first occurrence, so the list order follows the order of the ban
// groups.
void push_unique(std::vector<std::uint32_t>& out, std::uint32_t id) {
  if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
}

// One dump line: label, step, below-minimum flag, ban flag, the choice, then the row's top entries.
void write_dump_line(const FinalizeDrainInput& in, u64 step, bool below_min, bool banned, std::uint32_t chosen,
                     const StreamingLogits& row) {
  if (!in.dump_path) return;
  // An unreadable row costs only its dump line; the drain itself goes on.
  const Result<std::vector<float>> values = row.single_row_values();
  if (!values) return;
  std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\t{}", in.dump_label, step, below_min ? 1 : 0, banned ? 1 : 0,
                                 chosen, silence_cuff_candidate_text(in.tokenizer, chosen));
  for (const std::uint32_t id : top_ids_by_value(*values, kDumpTopEntries)) {
    line += fmt::format("\t{}\t{}\t{:.4f}", id, silence_cuff_candidate_text(in.tokenizer, id), (*values)[id]);
  }
  append_record_line(*in.dump_path, line);
}

}  // namespace

std::vector<std::uint32_t> finalize_drain_ban_list(const vorel_config::SessionConfig& config,
                                                   const vorel_core::tokenizer::Tokenizer& tokenizer) {
  std::vector<std::uint32_t> out;
  if (config.finalize_drain_ban_end_tokens) {
    push_unique(out, static_cast<std::uint32_t>(kEndOfTextToken));
    push_unique(out, static_cast<std::uint32_t>(kImEndToken));
  }
  if (config.finalize_drain_ban_punct_texts) {
    for (const std::string_view text : kDrainPunctTexts) {
      // A text may encode to several ids, and then each of them is banned on its own, not just the
      // sequence.
      const auto ids = tokenizer.encode(text, false);
      if (!ids) continue;
      for (const std::uint32_t id : *ids) push_unique(out, id);
    }
  }
  if (config.finalize_drain_ban_special_tokens) {
    for (const auto& token : tokenizer.added_tokens()) {
      const std::string_view c = token.content;
      // Prefix and suffix may overlap, so a token "<|>" is banned as well.
      if (c.size() >= 2 && c.starts_with("<|") && c.ends_with("|>") && c != "<|im_start|>") push_unique(out, token.id);
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> finalize_drain(const FinalizeDrainInput& in, MaskedTokenPasses& passes) {
  const u64 live_len = in.live_tokens.size();
  std::vector<std::uint32_t> drained;
  if (live_len == 0) return drained;
  const vorel_config::SessionConfig& c = in.config;
  const FixcapLayout& layout = in.layout;

  // The last live token again: its row predicts the first drained token.
  const std::uint32_t last = in.live_tokens.back();
  std::vector<VisibleRange> ranges = layout.visible_ranges(live_len);
  // The token is written again at its own slot, the last one in use, so the live length does not
  // change. With a single id, row 0 is the row wanted.
  StreamingLogits current = ZOV_TRY(passes.run({{&last, 1}, layout.text_start + live_len - 1, ranges, 0}));

  const std::vector<std::uint32_t> ban_list = finalize_drain_ban_list(c, in.tokenizer);
  // A copy that grows with the drain, so the no-repeat rule looks at the live text and the drained
  // tokens together.
  std::vector<std::uint32_t> prior(in.live_tokens.begin(), in.live_tokens.end());
  while (drained.size() < kFinalizeDrainMaxTokens) {
    const u64 step = drained.size();
    const bool below_min = step < c.finalize_drain_min_steps;
    // With a minimum of 3, steps 0, 1 and 2 carry the ban and step 3 is the first without it. The
    // span only views `ban_list`, which has to outlive the loop.
    const std::span<const std::uint32_t> banned = below_min ? std::span<const std::uint32_t>(ban_list)
                                                            : std::span<const std::uint32_t>();
    const std::uint32_t token =
        ZOV_TRY(current.argmax_with_no_repeat_and_extra_banned(prior, {}, c.no_repeat_ngram, nullptr, banned));
    write_dump_line(in, step, below_min, !banned.empty(), token, current);
    // Below the minimum an end token does not stop the drain. If the end-token ban is off and one
    // is chosen there, it is drained like any other token.
    if (!below_min && is_end_token(token)) break;
    const u64 position = layout.text_start + live_len + step;
    // Tested before the token is stored, so a token without a slot is not returned. With
    // text_start 100, 10 live tokens and capacity 112, steps 0 and 1 fill slots 110 and 111, and
    // step 2 stops.
    if (position >= layout.capacity) {
      vorel_core::log::get(kTarget)->warn("fixed text reservation exhausted at {} during finalize drain (capacity {})",
                                          position, layout.capacity);
      break;
    }
    drained.push_back(token);
    prior.push_back(token);
    // The count includes the token just drained, because its pass must also see its own slot.
    ranges = layout.visible_ranges(live_len + step + 1);
    current = ZOV_TRY(passes.run({{&drained.back(), 1}, position, ranges, 0}));
  }
  return drained;
}

Result<std::vector<std::uint32_t>> finalize_drain(const FinalizeDrainInput& input, const text::TextModel& model,
                                                  text::StreamingKvCache& cache) {
  CacheTokenPasses passes(input.config, model, cache);
  return finalize_drain(input, passes);
}

Result<std::vector<std::uint32_t>> session_finalize_drain(MetalSession& s) {
  if (!s.fixcap_layout) return std::vector<std::uint32_t>{};
  const FinalizeDrainInput input{s.config, s.model->tokenizer, s.text.live_tokens, *s.fixcap_layout,
                                 s.config.silence_cuff_dump_path, s.config.silence_cuff_dump_label.value_or("")};
  return finalize_drain(input, s.model->text_model, s.kv_cache);
}

}  // namespace vorel_metal::session
