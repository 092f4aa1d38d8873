/*
 * Turns one row of decoder logits into decisions: a confidence margin, whether a draft token may
 * replace the model's, and the next token under bans and an optional allowlist. The token choice
 * gathers its bans in one set, then tries the argmax the pass already holds, a masked argmax over
 * the buffer, and last a scan of the row on the host. A stage without a usable answer falls
 * through to the next, so the host scan decides when no token is admissible. The margin and the
 * draft check read their values through the same single-row accessor.
 */
#include "vorel-metal/src/session/streaming_logits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/masked_argmax.h"

namespace vorel_metal::session {

using vorel_core::fail;
namespace features = model::tq1s_metal::features;

BanSet no_repeat_banned(std::span<const std::uint32_t> tokens, std::uint64_t n) {
  BanSet banned;
  const std::uint64_t len = tokens.size();
  // With n of 1 the key would be empty and match everywhere, banning every token seen; with too
  // few tokens the unsigned start of the key below could wrap.
  if (n < 2 || len < n) return banned;
  // For tokens 5 7 5 7 5 and n = 3 the key is 7 5. It recurs at i = 1, so the token after it,
  // tokens[3] = 7, is banned.
  const std::span<const std::uint32_t> key = tokens.subspan(len - n + 1);
  // The bound keeps i + n - 1 inside the tokens, so the key's own place at the end, which has no
  // follower yet, is not compared.
  for (std::uint64_t i = 0; i + n <= len; ++i)
    if (std::equal(key.begin(), key.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i)))
      banned.insert(tokens[i + n - 1]);
  return banned;
}

Result<StreamingLogits> StreamingLogits::select_position(std::uint64_t index) const {
  return StreamingLogits{ZOV_TRY(logits.select_row(index))};
}

Result<std::vector<float>> StreamingLogits::single_row_values() const { return logits.single_row_values(); }

Result<float> StreamingLogits::softmax_top2_margin() const {
  const std::vector<float> row = ZOV_TRY(single_row_values());
  if (row.empty()) return 0.0f;
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  float m1 = kNegInf, m2 = kNegInf;
  // A repeat of the maximum fails the first test and lands in m2, so two equal leaders give a
  // margin of 0. NaN fails both tests and shows up only in the sum.
  for (const float v : row) {
    if (v > m1) {
      m2 = m1;
      m1 = v;
    } else if (v > m2) {
      m2 = v;
    }
  }
  if (!std::isfinite(m1)) return 0.0f;
  double sum = 0.0;
  // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow, and the
  // maximum itself contributes exactly 1, which makes p1 simply 1 / sum. For the row 2, 1, 0 the
  // sum is about 1.503, p1 0.665, p2 0.245 and the margin 0.42.
  for (const float v : row) sum += std::exp(static_cast<double>(v - m1));
  if (!std::isfinite(sum) || sum <= 0.0) return 0.0f;
  const double p1 = 1.0 / sum;
  // m2 is still negative infinity when the row has just one finite value; the runner-up then has
  // probability 0.
  const double p2 = std::isfinite(m2) ? std::exp(static_cast<double>(m2 - m1)) / sum : 0.0;
  return std::min(static_cast<float>(std::max(p1 - p2, 0.0)), 1.0f);
}

namespace {

// The ids of `ids` that index a row of `row_len` values, ascending.
std::vector<std::uint32_t> row_ids(const BanSet& ids, std::uint64_t row_len) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const std::uint32_t id : ids)
    if (id < row_len) out.push_back(id);
  // The set iterates in no fixed order. Ascending ids make ties go to the lowest id and let the
  // ban walk in host_best step from gap to gap.
  std::sort(out.begin(), out.end());
  return out;
}

// The same as the GPU takes them (rows of at most i32-max values).
std::vector<std::int32_t> gpu_row_ids(const BanSet& ids, std::uint64_t row_len) {
  const std::vector<std::uint32_t> sorted = row_ids(ids, row_len);
  // The narrowing keeps each id's value because ids are below row_len, which the caller has
  // checked against the i32 maximum.
  return std::vector<std::int32_t>(sorted.begin(), sorted.end());
}

// The lowest id of the largest finite value among the admitted ids of `row`, visited in ascending
// order: the allowed ids when an allowlist is given, else every id but the banned ones.
std::optional<std::uint32_t> host_best(const std::vector<float>& row, const BanSet& banned, const BanSet* allowlist) {
  std::optional<std::uint32_t> best_id;
  float best = 0.0f;
  auto visit = [&](std::uint64_t i) {
    const float v = row[i];
    // The strict comparison keeps the first of equal values. Whether best_id is set, not the
    // starting 0 in best, tells if a value was seen, so a row of negative values still yields its
    // maximum.
    if (std::isfinite(v) && (!best_id || v > best)) {
      best = v;
      best_id = static_cast<std::uint32_t>(i);
    }
  };
  if (allowlist) {
    for (const std::uint32_t id : row_ids(*allowlist, row.size()))
      if (!banned.contains(id)) visit(id);
    return best_id;
  }
  std::uint64_t from = 0;
  // Visits the gaps between bans instead of testing each id against the set. With 6 values and
  // bans 2 and 4 it visits 0 and 1, then 3, and the loop after it visits 5.
  for (const std::uint32_t id : row_ids(banned, row.size())) {
    for (std::uint64_t i = from; i < id; ++i) visit(i);
    from = std::uint64_t{id} + 1;
  }
  for (std::uint64_t i = from; i < row.size(); ++i) visit(i);
  return best_id;
}

}  // namespace

Result<std::uint32_t> StreamingLogits::argmax_with_no_repeat_and_extra_banned(
    std::span<const std::uint32_t> prior, std::span<const std::uint32_t> tail, std::uint64_t n,
    const BanSet* allowlist, std::span<const std::uint32_t> extra_banned) const {
  BanSet banned;
  // Prior and tail are joined before the search so that a repeat running across their border is
  // found too. Below 2 the rule is off and the copy is spared.
  if (n >= 2) {
    std::vector<std::uint32_t> tokens(prior.begin(), prior.end());
    tokens.insert(tokens.end(), tail.begin(), tail.end());
    banned = no_repeat_banned(tokens, n);
  }
  banned.insert(extra_banned.begin(), extra_banned.end());
  // The held argmax is read by its front entry, which stands for the wanted row only when there is
  // just one.
  if (logits.rows != 1) return fail(fmt::format("expected single-row logits for argmax, got {} rows", logits.rows));

  // Rows already on the host were read because the pass's configuration forced host logits.
  const bool host_forced = features::is_set(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX) || !logits.values.empty();
  // A ban wins over the allowlist: an id in both is refused.
  const auto admitted = [&](std::uint32_t id) {
    return !banned.contains(id) && (allowlist == nullptr || allowlist->contains(id));
  };
  if (!host_forced) {
    // The GPU argmax answers 0 for a row without a finite value: a 0 is confirmed by the masked
    // argmax when the row can be read.
    if (logits.argmax && !logits.argmax->empty()) {
      const std::int32_t id = logits.argmax->front();
      // A row's overall maximum that passes the filter is also the maximum of the filtered ids, so
      // no masked pass is needed. If it is refused, the runner-up is unknown and the row must be
      // searched.
      if (id >= 0 && admitted(static_cast<std::uint32_t>(id)) && (id != 0 || !logits.buffer))
        return static_cast<std::uint32_t>(id);
    }
    // The kernel takes ids as signed 32-bit values, so a longer row goes to the host scan.
    if (logits.buffer && logits.row_len <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      const std::vector<std::int32_t> banned_ids = gpu_row_ids(banned, logits.row_len);
      std::optional<std::vector<std::int32_t>> allowed_ids;
      if (allowlist) allowed_ids = gpu_row_ids(*allowlist, logits.row_len);
      // An empty list means no restriction to the kernel; the host scan below admits nothing.
      if (!allowed_ids || !allowed_ids->empty()) {
        std::optional<std::span<const std::int32_t>> allowed;
        if (allowed_ids) allowed = std::span<const std::int32_t>(*allowed_ids);
        const std::int32_t id = ZOV_TRY(model::tq1s_metal::masked_argmax_row_from_buffer(
            *logits.buffer, logits.row_offset, logits.row_len, banned_ids, allowed));
        // A negative id is no answer; control goes on to the host scan, which either finds a token
        // or builds the error.
        if (id >= 0) return static_cast<std::uint32_t>(id);
      }
    }
  }

  const std::vector<float> row = ZOV_TRY(single_row_values());
  if (const std::optional<std::uint32_t> best = host_best(row, banned, allowlist)) return *best;
  std::uint64_t finite = 0, banned_count = 0, allowlist_misses = 0;
  for (std::uint64_t i = 0; i < row.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    // The tests are chained, so an id that is both banned and outside the allowlist counts as
    // banned only.
    if (banned.contains(id)) ++banned_count;
    else if (allowlist && !allowlist->contains(id)) ++allowlist_misses;
    else if (std::isfinite(row[i])) ++finite;
  }
  return fail(fmt::format(
      "no allowed token after no-repeat/allowlist filter: vocab={} finite={} banned={} allowlist_misses={} "
      "prior_len={} tail_len={} n={} allowlist={}",
      logits.row_len, finite, banned_count, allowlist_misses, prior.size(), tail.size(), n,
      allowlist ? "true" : "false"));
}

Result<std::uint32_t> verify_with_margin(const StreamingLogits& logits, std::uint32_t model_token,
                                         std::uint32_t draft_token, float margin) {
  if (model_token == draft_token || margin <= 0.0f) return model_token;
  const std::vector<float> row = ZOV_TRY(logits.single_row_values());
  if (model_token >= row.size() || draft_token >= row.size()) return model_token;
  // With model 5.0, draft 4.8 and margin 0.5 the lead of about 0.2 is below the margin and the
  // draft stands. A draft scoring above the model's token gives a negative lead and stands too.
  return row[model_token] - row[draft_token] < margin ? draft_token : model_token;
}

float verified_confidence_margin(const StreamingLogits& logits, bool enabled) {
  if (!enabled) return 0.0f;
  const Result<float> margin = logits.softmax_top2_margin();
  return margin ? *margin : 0.0f;
}

}  // namespace vorel_metal::session
