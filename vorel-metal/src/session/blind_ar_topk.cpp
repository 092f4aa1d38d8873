/*
 * Ranks one row of logits and returns the ids of its best tokens, passing over a set of banned
 * ones. The ban list is gathered from fixed ids, encoded texts and the tokenizer's added tokens,
 * then spread into one flag per id of the row, so the scan tests a ban by index. The scan keeps a
 * sorted list of at most k entries instead of sorting the whole row.
 */
#include "vorel-metal/src/session/blind_ar_topk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace vorel_metal::session {

namespace {

constexpr std::array<std::string_view, 32> kForceBanTexts = {
    ".",   ",",   "?",   "!",     ";",    ":",      "\u2014", "\u2026", " .",   " ,",   " ?",
    " !",  " ;",  " :",  ".d",    ".e",   ".g",     ".I",     ".O",     ".,",   ".\n",  ".\n\n",
    " .\n", " .\n\n", "?\n", "?\n\n", " ?\n", " ?\n\n", "!\n", "!\n\n", " !\n", " !\n\n"};

}  // namespace

std::vector<std::uint32_t> build_blind_ar_force_ban_set(const Model& model) {
  std::vector<std::uint32_t> ids = {kEndOfTextToken, kImEndToken};
  const auto add = [&](std::uint32_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const std::string_view text : kForceBanTexts)
    if (const auto encoded = model.tokenizer.encode(text, false))
      for (const std::uint32_t id : *encoded) add(id);
  for (const auto& added : model.tokenizer.added_tokens()) {
    const std::string_view content = added.content;
    if (content.starts_with("<|") && content.ends_with("|>") && content != "<|im_start|>") add(added.id);
  }
  return ids;
}

std::vector<std::uint32_t> extract_topk_with_bans(const text::HostLogits& logits, std::uint64_t k, const Model& model) {
  if (k == 0 || logits.rows == 0) return {};
  const auto row_logits = logits.select_row(0);
  if (!row_logits) return {};
  const auto values = row_logits->single_row_values();
  if (!values || values->empty()) return {};
  const std::vector<float>& row = *values;
  std::vector<bool> banned(row.size(), false);
  // An id past the end of the row has no logit to exclude, and the check keeps it from indexing
  // outside the flags.
  for (const std::uint32_t id : build_blind_ar_force_ban_set(model))
    if (id < row.size()) banned[id] = true;

  // Best first; a value goes before the first strictly smaller one, so equal values keep id order.
  std::vector<std::pair<float, std::uint32_t>> best;
  // The extra slot holds the entry that is briefly one too many between the insert and the
  // pop_back. Bounding by the row size keeps a huge k from reserving memory for it.
  best.reserve(std::min<std::uint64_t>(k, row.size()) + 1);
  for (std::uint64_t id = 0; id < row.size(); ++id) {
    const float v = row[id];
    // A NaN compares false with everything and would break the descending order that the search
    // below relies on.
    if (banned[id] || !std::isfinite(v)) continue;
    const auto at = std::find_if(best.begin(), best.end(), [v](const auto& e) { return e.first < v; });
    // With k = 2 and the values 1.0, 3.0, 2.0, 3.0 the list goes 0, then 1 0, then 1 2, and ends
    // as 1 3: the second 3.0 lands behind the first and pushes id 2 out.
    if (static_cast<std::uint64_t>(at - best.begin()) >= k) continue;
    best.insert(at, {v, static_cast<std::uint32_t>(id)});
    if (best.size() > k) best.pop_back();
  }
  std::vector<std::uint32_t> out;
  out.reserve(best.size());
  for (const auto& e : best) out.push_back(e.second);
  return out;
}

}  // namespace vorel_metal::session
