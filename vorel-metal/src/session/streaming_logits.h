// The logits of one masked decoder pass as the session holds them, and the decisions taken from a
// row: the softmax top-2 confidence margin, the margin-tolerant acceptance of a draft token and the
// next-token choice under the no-repeat rule, extra bans and an optional allowlist.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/text/host_logits.h"

namespace vorel_metal::session {

using vorel_core::Result;

// Token ids a choice may not return; iteration order never affects a result.
using BanSet = std::unordered_set<std::uint32_t>;

// The ids t[i + n - 1] of every earlier occurrence t[i .. i + n - 1) of the last n - 1 tokens
// (the last start compares the key with itself shifted by one, so a run of one token bans it).
// Empty when n < 2 or there are fewer than n tokens.
BanSet no_repeat_banned(std::span<const std::uint32_t> tokens, std::uint64_t n);

// Owns one pass's `HostLogits` and adds nothing to it. Holding it keeps the pass's buffer from being
// handed to a later pass, so its rows stay readable.
struct StreamingLogits {
  text::HostLogits logits;

  std::uint64_t rows() const { return logits.rows; }
  // Row `index` as one-row logits sharing the buffer; "logits row {} out of bounds for {} rows".
  Result<StreamingLogits> select_position(std::uint64_t index) const;
  // The one row's values: the host copy, else read from the buffer ("lazy host logits row has no
  // backing buffer" when there is neither).
  Result<std::vector<float>> single_row_values() const;
  // p1 - p2 of the row's softmax, in [0, 1]; 0 for an empty row, a non-finite maximum or a NaN.
  Result<float> softmax_top2_margin() const;
  // The largest finite value's id of the one row that no-repeat (n over prior then tail) and
  // `extra_banned` leave, restricted to `allowlist` when given (an empty allowlist admits nothing).
  // Tries the pass's GPU argmax, then the masked argmax on the GPU, then a scan of the row on the
  // host; with host logits forced (DEBUG_FORCE_HOST_LOGITS_ARGMAX, or rows the pass read to the host
  // because the configuration forced it) only the host scan.
  Result<std::uint32_t> argmax_with_no_repeat_and_extra_banned(std::span<const std::uint32_t> prior,
                                                               std::span<const std::uint32_t> tail, std::uint64_t n,
                                                               const BanSet* allowlist,
                                                               std::span<const std::uint32_t> extra_banned) const;
};

// The draft token when the model's token leads it by less than `margin` in the row (strictly, in
// f32), else the model's token; the row is read only when they differ and the margin is positive
// (or NaN). Ids outside the row, and NaN values, give the model's token.
Result<std::uint32_t> verify_with_margin(const StreamingLogits& logits, std::uint32_t model_token,
                                         std::uint32_t draft_token, float margin);

// softmax_top2_margin when enabled, with any error read as 0; 0 when not enabled.
float verified_confidence_margin(const StreamingLogits& logits, bool enabled);

}  // namespace vorel_metal::session
