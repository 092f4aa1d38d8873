/*
 * Runs a beam search over the tokens a text model offers after a prompt and records what each head
 * was offered. The search asks a HeadPass for the logits of prompt plus head tokens, takes
 * candidates from top_k under the ban bitmap, then sorts and cuts the new heads. The HeadPass
 * built from a model computes the whole sequence in a new cache each time, so heads share no
 * cache. The prompt builder variants only render the prompt and append the anchor before the same
 * search, and the JSON helpers print its results.
 */
#include "vorel-metal/src/language_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::language_probe {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The three English words must match the whole trimmed text, ignoring ASCII case: " English" is
// banned, "Englishman" is not. The "<|" marker and the last word are banned anywhere in the text,
// and so is text that trims to nothing.
bool banned_text(std::string_view text) {
  const std::string t = session::trim_unicode_whitespace(text);
  return t.empty() || text.find("<|") != std::string_view::npos || ascii_iequals(t, "english") ||
         ascii_iequals(t, "language") || ascii_iequals(t, "translate") ||
         t.find("\u7ffb\u8bd1") != std::string::npos;
}

// Total order of f32 as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float v) {
  // For negative values the lower 31 bits are flipped, which reverses their order so that -2.0
  // sorts below -1.0. For example, -0 (0x80000000) becomes 0xFFFFFFFF, which is -1 and sits just
  // below the key 0 of +0.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// A failed decode becomes a placeholder here, so one candidate's label does not end the search;
// decoding a whole head in the beam loop does return its error.
std::string text_or_error(const Tokenizer& tokenizer, u32 id) {
  auto text = decode_tokens(tokenizer, std::span<const u32>(&id, 1));
  return text ? std::move(*text) : std::string("<decode-error>");
}

// The cache of one head's pass with the seam over it.
struct FreshCachePasses {
  // Members are constructed in declaration order, and passes is built from config and cache, so
  // both must stay above it.
  vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();
  text::StreamingKvCache cache;
  session::CacheTokenPasses passes;
  FreshCachePasses(const text::TextModel& model, std::size_t layers)
      : cache(layers), passes(config, model, cache) {}
};

}  // namespace

std::string language_beam_head_json(const Tokenizer& tokenizer, u64 idx, const LanguageBeamHead& head) {
  return fmt::format(R"({{"idx":{},"score":{},"tokens":[{}],"token_texts":[{}],"text":"{}"}})", idx,
                     session::fixed(head.score, 4), session::join_ids(head.tokens),
                     session::join_debug_texts(tokenizer, head.tokens), session::json_escape(head.text));
}

std::string language_beam_expansion_json(const Tokenizer& tokenizer, const LanguageBeamExpansion& e) {
  std::string candidates;
  for (const LanguageBeamCandidate& c : e.candidates) {
    if (!candidates.empty()) candidates += ',';
    candidates += fmt::format(R"({{"token":{},"text":"{}","logit":{},"score":{}}})", c.token,
                              session::json_escape(c.text), session::fixed(c.logit, 6), session::fixed(c.score, 6));
  }
  return fmt::format(
      R"({{"depth":{},"parent_rank":{},"parent_tokens":[{}],"parent_token_texts":[{}],"parent_text":"{}",)"
      R"("parent_score":{},"candidates":[{}]}})",
      e.depth, e.parent_rank, session::join_ids(e.parent_tokens), session::join_debug_texts(tokenizer, e.parent_tokens),
      session::json_escape(e.parent_text), session::fixed(e.parent_score, 6), candidates);
}

Result<std::string> decode_tokens(const Tokenizer& tokenizer, std::span<const u32> ids) {
  return ZOV_TRY_CTX("decode tokens", tokenizer.decode(std::vector<u32>(ids.begin(), ids.end()), true));
}

std::vector<u32> language_forest_ban_set(const Tokenizer& tokenizer) {
  std::vector<u32> ids = {session::kEndOfTextToken, session::kImEndToken};
  // kImEndToken + 1 is the minimum size, so marking that id stays in range even with a smaller
  // vocabulary.
  std::vector<bool> seen(std::max<std::size_t>(tokenizer.vocab_size(true), session::kImEndToken + 1), false);
  seen[session::kEndOfTextToken] = seen[session::kImEndToken] = true;
  const auto add = [&](u32 id) {
    // An added token may have an id beyond the counted vocabulary, so the table grows on demand.
    if (id >= seen.size()) seen.resize(std::size_t{id} + 1, false);
    if (!seen[id]) {
      seen[id] = true;
      ids.push_back(id);
    }
  };
  // Base ids are judged by the text each decodes to on its own; an id that fails to decode is not
  // banned by this loop.
  const u64 base = tokenizer.vocab_size(false);
  for (u64 id = 0; id < base; ++id) {
    const u32 one = static_cast<u32>(id);
    const auto text = decode_tokens(tokenizer, std::span<const u32>(&one, 1));
    if (text && banned_text(*text)) add(one);
  }
  // Added tokens are judged by their stored content, not by decoding. This rule leaves
  // "<|im_start|>" out.
  for (const auto& added : tokenizer.added_tokens()) {
    const std::string_view c = added.content;
    if (c.size() >= 2 && c.starts_with("<|") && c.ends_with("|>") && c != "<|im_start|>") add(added.id);
  }
  return ids;
}

std::vector<std::uint8_t> language_forest_ban_bitmap(const Tokenizer& tokenizer) {
  std::vector<std::uint8_t> bitmap(tokenizer.vocab_size(true), 0);
  // Ids past the end of the vocabulary have no slot and are dropped.
  for (const u32 id : language_forest_ban_set(tokenizer))
    if (id < bitmap.size()) bitmap[id] = 1;
  return bitmap;
}

std::vector<TopKEntry> top_k(const text::HostLogits& logits, const Tokenizer& tokenizer, u64 k,
                             std::optional<std::span<const std::uint8_t>> ban_bitmap) {
  // A zero k, missing rows or an unreadable row gives an empty list, not an error, so the beam
  // loop sees a head without candidates.
  if (k == 0 || logits.rows == 0) return {};
  // The last row belongs to the last position, whose logits rank the token that comes next.
  const auto row = logits.select_row(logits.rows - 1);
  if (!row) return {};
  const auto values = row->single_row_values();
  if (!values) return {};
  std::vector<float> row_values = *std::move(values);
  if (ban_bitmap) {
    // Bitmap and row may differ in length; ids past the end of the bitmap stay unbanned. NaN marks
    // a banned id as not finite for top_finite_ids.
    const std::size_t n = std::min(row_values.size(), ban_bitmap->size());
    for (std::size_t id = 0; id < n; ++id)
      if ((*ban_bitmap)[id] == 1) row_values[id] = std::numeric_limits<float>::quiet_NaN();
  }
  const std::vector<u32> kept = session::top_finite_ids(row_values, static_cast<std::size_t>(std::min<u64>(k, row_values.size())));
  std::vector<TopKEntry> out;
  out.reserve(kept.size());
  for (const u32 token : kept) out.push_back({text_or_error(tokenizer, token), token, row_values[token]});
  return out;
}

Result<text::HostLogits> prefill_with_logits(session::MaskedTokenPasses& passes, std::span<const u32> ids,
                                             u64 start) {
  const u64 n = ids.size();
  // The range starts at 0, so it also covers positions before `start`: start 10 with 3 ids gives
  // {0, 13}. The last field of the pass is then 2, an index within ids, and the test for n == 0
  // keeps n - 1 from wrapping.
  const text::VisibleRange range{0, start + n};
  const session::MaskedTokenPass pass{ids, start, std::span<const text::VisibleRange>(&range, 1), n == 0 ? 0 : n - 1};
  Result<session::StreamingLogits> logits = passes.run(pass);
  if (!logits) return vorel_core::fail(fmt::format("prefill token ids with logits: {}", logits.error().what()));
  return std::move(logits->logits);
}

Result<text::HostLogits> prefill_with_logits(const text::TextModel& model, text::StreamingKvCache& cache,
                                             std::span<const u32> ids, u64 start) {
  const vorel_config::SessionConfig config = vorel_config::SessionConfig::defaults();
  session::CacheTokenPasses passes(config, model, cache);
  return prefill_with_logits(passes, ids, start);
}

HeadPass fresh_cache_head_pass(const text::TextModel& model) {
  // The model is captured by reference and must outlive the returned function.
  return [&model](std::span<const u32> ids, u64 capacity) -> Result<text::HostLogits> {
    const auto& shape = model.decoder.config;
    ZOV_TRY_CTX("reserve runtime buffers", model.reserve_strict_metal_runtime_buffers(capacity, capacity));
    // Each call gets its own cache and starts at position 0, so nothing from another head is
    // visible; the cost is that the prompt is computed again for every head.
    const auto fresh = std::make_unique<FreshCachePasses>(model, model.decoder.layers.size());
    ZOV_TRY_CTX("reserve KV cache",
                fresh->cache.reserve_metal_decode(shape.num_key_value_heads, shape.head_dim, capacity));
    return prefill_with_logits(fresh->passes, ids, 0);
  };
}

// At each step every head runs once and forms up to `width` new heads. With width 3 and steps 3
// that is at most 1 + 3 + 3 = 7 passes when heads are cut to 3, but 1 + 3 + 9 = 13 with keep_all,
// which leaves up to 27 heads. A failing pass or head decode ends the search and returns the error
// without the partial trace.
Result<LanguageBeamTrace> generate_language_only_beam_trace_from_prompt(const HeadPass& pass,
                                                                        const Tokenizer& tokenizer,
                                                                        std::span<const u32> prompt, u64 width,
                                                                        u64 steps, bool keep_all) {
  LanguageBeamTrace trace;
  if (prompt.empty() || width == 0 || steps == 0) return trace;
  const std::vector<std::uint8_t> bitmap = language_forest_ban_bitmap(tokenizer);
  const u64 p = prompt.size();
  // A single head without tokens seeds the search, so step 1 expands the bare prompt.
  std::vector<LanguageBeamHead> heads(1);
  for (u64 step = 1; step <= steps; ++step) {
    std::vector<LanguageBeamHead> next;
    for (u64 rank = 0; rank < heads.size(); ++rank) {
      const LanguageBeamHead& head = heads[rank];
      std::vector<u32> ids(prompt.begin(), prompt.end());
      ids.insert(ids.end(), head.tokens.begin(), head.tokens.end());
      const u64 capacity = ids.size() + p + steps + 1;
      const text::HostLogits logits = ZOV_TRY(pass(ids, capacity));
      // rank is the head's place in the order left by the previous step, so an expansion can be
      // matched to its parent.
      LanguageBeamExpansion expansion{step, rank, head.tokens, head.text, head.score, {}};
      for (TopKEntry& e : top_k(logits, tokenizer, width, std::span<const std::uint8_t>(bitmap))) {
        // Scores are plain sums of logits with no normalisation here: a head at 20.5 with a
        // candidate at 18.25 gets 38.75.
        const float score = head.score + e.logit;
        LanguageBeamHead& formed = next.emplace_back();
        formed.tokens = head.tokens;
        formed.tokens.push_back(e.token);
        // The whole token list is decoded again because one character may be split across tokens,
        // so joining single-token texts could give a different result.
        formed.text = ZOV_TRY(decode_tokens(tokenizer, formed.tokens));
        formed.score = score;
        expansion.candidates.push_back({std::move(e.text), e.token, e.logit, score});
      }
      // Recorded even when the head had no candidates.
      trace.expansions.push_back(std::move(expansion));
    }
    // When no head finds a candidate, heads still holds the previous step's result, and that
    // becomes the answer.
    if (next.empty()) break;
    // Comparing integer keys gives a consistent order even for NaN scores, which a plain float
    // comparison would not. Stability keeps equal scores in order of parent rank, then candidate
    // order.
    std::stable_sort(next.begin(), next.end(), [](const LanguageBeamHead& a, const LanguageBeamHead& b) {
      return total_order_key(a.score) > total_order_key(b.score);
    });
    if (!keep_all && next.size() > width) next.resize(width);
    heads = std::move(next);
  }
  // Drops the seed, which is still here when the first step formed nothing; the trace then has an
  // expansion but no heads.
  for (LanguageBeamHead& head : heads)
    if (!head.tokens.empty()) trace.heads.push_back(std::move(head));
  return trace;
}

Result<LanguageBeamTrace> generate_language_only_beam_trace_from_prompt(const text::TextModel& model,
                                                                        const Tokenizer& tokenizer,
                                                                        std::span<const u32> prompt, u64 width,
                                                                        u64 steps, bool keep_all) {
  return generate_language_only_beam_trace_from_prompt(fresh_cache_head_pass(model), tokenizer, prompt, width, steps,
                                                       keep_all);
}

Result<LanguageBeamTrace> generate_language_only_beam_trace(const HeadPass& pass, const Tokenizer& tokenizer,
                                                            const vorel_core::PromptBuilder& prompt_builder,
                                                            std::string_view language, std::span<const u32> anchor,
                                                            u64 width, u64 steps, bool keep_all) {
  // Tested before rendering, so an empty anchor gives an empty trace even though the rendered
  // prompt alone could be searched.
  if (anchor.empty() || width == 0 || steps == 0) return LanguageBeamTrace{};
  vorel_core::RenderedPrompt prompt = ZOV_TRY(prompt_builder.render(language, "", 0));
  // The anchor becomes part of the prompt, so the heads list only the tokens that follow it.
  prompt.ids.insert(prompt.ids.end(), anchor.begin(), anchor.end());
  return generate_language_only_beam_trace_from_prompt(pass, tokenizer, prompt.ids, width, steps, keep_all);
}

Result<LanguageBeamTrace> generate_language_only_beam_trace(const text::TextModel& model, const Tokenizer& tokenizer,
                                                            const vorel_core::PromptBuilder& prompt_builder,
                                                            std::string_view language, std::span<const u32> anchor,
                                                            u64 width, u64 steps, bool keep_all) {
  return generate_language_only_beam_trace(fresh_cache_head_pass(model), tokenizer, prompt_builder, language, anchor,
                                           width, steps, keep_all);
}

}  // namespace vorel_metal::language_probe
