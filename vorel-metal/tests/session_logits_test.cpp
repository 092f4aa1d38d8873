// The session's token choice and row decisions: ban sets, the softmax top-2 margin, the
// margin-tolerant verify and the host scan as tables over host rows; the GPU paths over hand-made
// buffers; and the three paths against a plain scan of real rows of the layer-sized bundle, with
// the two logits mends (rows of the fused LM-head argmax carry no buffer; a GPU 0 is confirmed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/masked_argmax.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::buffer_of;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using vorel_config::SessionConfig;
namespace features = model::tq1s_metal::features;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row held on the host (as a pass whose configuration forced host logits leaves it).
StreamingLogits host_row(std::vector<float> values) {
  const std::uint64_t n = values.size();
  return StreamingLogits{text::HostLogits{std::move(values), std::nullopt, 1, n, std::nullopt, 0}};
}

// One row left on the GPU with the pass's argmax, as a logits pass leaves it.
StreamingLogits gpu_row(const std::vector<float>& values, std::optional<std::int32_t> argmax) {
  std::optional<std::vector<std::int32_t>> ids;
  if (argmax) ids = std::vector<std::int32_t>{*argmax};
  return StreamingLogits{text::HostLogits{{}, std::move(ids), 1, values.size(), buffer_of(values), 0}};
}

std::vector<std::uint32_t> sorted(const BanSet& set) {
  std::vector<std::uint32_t> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::string error_of(const vorel_core::Result<std::uint32_t>& r) { return r ? "no error" : r.error().what(); }

TEST(SessionLogitsTables, NoRepeatBanSets) {
  struct Case {
    std::vector<std::uint32_t> tokens;
    std::uint64_t n;
    std::vector<std::uint32_t> banned;
  };
  const Case cases[] = {
      {{5, 7, 5}, 0, {}},
      {{5, 7, 5}, 1, {}},
      {{5, 7}, 3, {}},           // fewer tokens than n
      {{5, 7, 5}, 2, {7}},       // key [5]: the occurrence at 0 bans 7
      {{9, 9, 9}, 3, {9}},       // key [9, 9] against itself shifted by one
      {{4}, 2, {}},              // one token: no earlier start
      {{4, 4}, 2, {4}},          // a run of one token bans it
      {{1, 2, 3, 1, 2}, 3, {3}}, // key [1, 2] at 0
      {{1, 2, 3, 1, 2, 4, 1, 2}, 3, {3, 4}},
      {{1, 2, 3}, 3, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sorted(no_repeat_banned(c.tokens, c.n)), c.banned) << ::testing::PrintToString(c.tokens) << " n=" << c.n;
}

// The choice bans over prior then tail, plus the extra ids; with n below 2 only the extras apply.
TEST(SessionLogitsTables, ChoiceBansPriorThenTailAndExtras) {
  std::vector<float> row(10, 0.0f);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i);  // 9 best, then 8, 7, ...
  const StreamingLogits l = host_row(row);
  // [4, 9] then [4]: with n = 2 the key [4] occurs at 0 and bans 9 (tail then prior would ban nothing).
  const std::vector<std::uint32_t> prior = {4, 9}, tail = {4};
  struct Case {
    std::uint64_t n;
    std::vector<std::uint32_t> extra;
    std::uint32_t want;
  };
  const Case cases[] = {
      {2, {}, 8}, {1, {}, 9}, {3, {}, 9}, {0, {9}, 8}, {2, {8}, 7}, {2, {8, 9, 9}, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok(l.argmax_with_no_repeat_and_extra_banned(prior, tail, c.n, nullptr, c.extra)), c.want) << "n=" << c.n;
}

TEST(SessionLogitsTables, SoftmaxTop2Margin) {
  struct Case {
    std::vector<float> row;
    float want;
  };
  const Case cases[] = {
      {{2.0f, 2.0f}, 0.0f},               // equal maxima
      {{1.5f}, 1.0f},                     // one value
      {{kInf, 0.0f}, 0.0f},               // infinite maximum
      {{0.0f, kNaN, 1.0f}, 0.0f},         // a NaN never wins, but poisons the sum
      {{-kInf, -kInf}, 0.0f},             // no finite maximum
      {{0.0f, std::log(3.0f)}, 0.5f},     // p1 = 3/4, p2 = 1/4
      {{0.0f, -kInf, std::log(3.0f)}, 0.5f},
      {{5.0f, -kInf}, 1.0f},              // second largest -inf: p2 = 0
  };
  for (const Case& c : cases)
    EXPECT_NEAR(ok(host_row(c.row).softmax_top2_margin()), c.want, 1e-6) << ::testing::PrintToString(c.row);

  // A random row against the f64 softmax.
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> row(1000);
  for (float& v : row) v = dist(rng);
  std::vector<double> sorted_row(row.begin(), row.end());
  std::sort(sorted_row.rbegin(), sorted_row.rend());
  double sum = 0;
  for (const float v : row) sum += std::exp(static_cast<double>(v) - sorted_row[0]);
  const double want = (1.0 - std::exp(sorted_row[1] - sorted_row[0])) / sum;
  EXPECT_NEAR(ok(host_row(row).softmax_top2_margin()), want, 1e-6);

  // An empty row read from its buffer gives 0; a row with nothing to read is an error.
  const StreamingLogits empty{text::HostLogits{{}, std::nullopt, 1, 0, buffer_of(std::vector<float>{}), 0}};
  EXPECT_EQ(ok(empty.softmax_top2_margin()), 0.0f);
  const StreamingLogits unreadable{text::HostLogits{{}, std::vector<std::int32_t>{0}, 1, 4, std::nullopt, 0}};
  EXPECT_EQ(unreadable.softmax_top2_margin().error().what(), "lazy host logits row has no backing buffer");
  EXPECT_EQ(verified_confidence_margin(unreadable, true), 0.0f);
  EXPECT_EQ(verified_confidence_margin(host_row({0.0f, std::log(3.0f)}), false), 0.0f);
  EXPECT_NEAR(verified_confidence_margin(host_row({0.0f, std::log(3.0f)}), true), 0.5f, 1e-6);
}

TEST(SessionLogitsTables, VerifyWithMargin) {
  // value[a] = 3.0 at id 1; the draft at id 2.
  auto row = [](float draft) { return host_row({0.0f, 3.0f, draft, kNaN}); };
  struct Case {
    float draft_value;
    float margin;
    std::uint32_t a, d, want;
  };
  const Case cases[] = {
      {2.6f, 0.5f, 1, 2, 2},   // 0.4 below: accepted
      {2.5f, 0.5f, 1, 2, 1},   // exactly 0.5: refused
      {2.6f, 0.0f, 1, 2, 1},   // no margin
      {2.6f, -1.0f, 1, 2, 1},  // negative margin
      {2.6f, kNaN, 1, 2, 1},   // NaN margin: read, the comparison is false
      {2.6f, 0.5f, 1, 3, 1},   // NaN draft value
      {2.6f, 0.5f, 3, 1, 3},   // NaN model value
      {2.6f, 0.5f, 1, 4, 1},   // draft id outside the row
      {2.6f, 0.5f, 2, 2, 2},   // the same token
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok(verify_with_margin(row(c.draft_value), c.a, c.d, c.margin)), c.want)
        << "draft " << c.draft_value << " margin " << c.margin << " a " << c.a << " d " << c.d;

  // Equal tokens or no margin answer without reading the row; otherwise a read error passes up.
  const StreamingLogits unreadable{text::HostLogits{{}, std::nullopt, 1, 4, std::nullopt, 0}};
  EXPECT_EQ(ok(verify_with_margin(unreadable, 1, 1, 0.5f)), 1u);
  EXPECT_EQ(ok(verify_with_margin(unreadable, 1, 2, 0.0f)), 1u);
  EXPECT_FALSE(verify_with_margin(unreadable, 1, 2, kNaN));
  EXPECT_FALSE(verify_with_margin(unreadable, 1, 2, 0.5f));
}

TEST(SessionLogitsTables, HostScanTiesNaNAndFilters) {
  std::vector<float> ties(64, 0.0f);
  ties[12] = ties[40] = 7.0f;
  ties[50] = kInf;  // never chosen
  const BanSet allow_40 = {40}, empty_allow, allow_far = {100};
  struct Case {
    std::vector<float> row;
    std::vector<std::uint32_t> extra;
    const BanSet* allow;
    std::optional<std::uint32_t> want;
    std::string error;
  };
  const std::vector<float> nan_row(8, kNaN);
  const Case cases[] = {
      {ties, {}, nullptr, 12, ""},      // equal maxima: the lowest id
      {ties, {12}, nullptr, 40, ""},
      {ties, {}, &allow_40, 40, ""},
      {{kNaN, -kInf, 1.0f, kNaN}, {}, nullptr, 2, ""},
      {nan_row, {}, nullptr, std::nullopt,
       "no allowed token after no-repeat/allowlist filter: vocab=8 finite=0 banned=0 allowlist_misses=0 prior_len=2 "
       "tail_len=1 n=0 allowlist=false"},
      {{1.0f, 2.0f, kNaN}, {0, 1}, nullptr, std::nullopt,
       "no allowed token after no-repeat/allowlist filter: vocab=3 finite=0 banned=2 allowlist_misses=0 prior_len=2 "
       "tail_len=1 n=0 allowlist=false"},
      {{1.0f, 2.0f, 3.0f}, {2}, &empty_allow, std::nullopt,  // an empty allowlist admits nothing
       "no allowed token after no-repeat/allowlist filter: vocab=3 finite=0 banned=1 allowlist_misses=2 prior_len=2 "
       "tail_len=1 n=0 allowlist=true"},
      {{1.0f, 2.0f, 3.0f}, {}, &allow_far, std::nullopt,
       "no allowed token after no-repeat/allowlist filter: vocab=3 finite=0 banned=0 allowlist_misses=3 prior_len=2 "
       "tail_len=1 n=0 allowlist=true"},
  };
  const std::vector<std::uint32_t> prior = {1, 2}, tail = {3};
  for (const Case& c : cases) {
    const auto got = host_row(c.row).argmax_with_no_repeat_and_extra_banned(prior, tail, 0, c.allow, c.extra);
    if (c.want) EXPECT_EQ(ok(got), *c.want) << ::testing::PrintToString(c.row);
    else EXPECT_EQ(error_of(got), c.error);
  }
  const StreamingLogits two{text::HostLogits{std::vector<float>(6, 0.0f), std::nullopt, 2, 3, std::nullopt, 0}};
  EXPECT_EQ(error_of(two.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})),
            "expected single-row logits for argmax, got 2 rows");
  EXPECT_EQ(error_of(two.select_position(2).transform([](const StreamingLogits&) { return 0u; })),
            "logits row 2 out of bounds for 2 rows");
  EXPECT_EQ(ok(ok(two.select_position(1)).single_row_values()), std::vector<float>(3, 0.0f));
}

class SessionTokenChoice : public model::tq1s_metal::test::DeterministicFlavourTest {};

// Rows left on the GPU: the pass's argmax when it is admitted, the masked argmax when it is not,
// the host scan when neither answers; the forced switch skips both GPU paths.
TEST_F(SessionTokenChoice, GpuPathsOnHandMadeRows) {
  std::vector<float> row(300, 0.0f);
  row[7] = 5.0f, row[200] = 4.0f, row[3] = 3.0f;
  const BanSet allow = {3, 200}, empty_allow;
  // The argmax field decides on the first path: a stale 3 is returned as it stands.
  EXPECT_EQ(ok(gpu_row(row, 3).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), 3u);
  EXPECT_EQ(ok(gpu_row(row, 7).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), 7u);
  // A banned GPU id goes to the masked argmax, which returns the best admitted id.
  const std::vector<std::uint32_t> ban7 = {7};
  EXPECT_EQ(ok(gpu_row(row, 7).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, ban7)), 200u);
  EXPECT_EQ(ok(gpu_row(row, 7).argmax_with_no_repeat_and_extra_banned({}, {}, 0, &allow, {})), 200u);
  EXPECT_EQ(ok(gpu_row(row, 3).argmax_with_no_repeat_and_extra_banned({}, {}, 0, &allow, {})), 3u);
  // No-repeat: [3, 7] then [3] with n = 2 bans 7 (the key [3] occurs at 0).
  const std::vector<std::uint32_t> prior = {3, 7}, tail = {3};
  EXPECT_EQ(ok(gpu_row(row, 7).argmax_with_no_repeat_and_extra_banned(prior, tail, 2, nullptr, {})), 200u);
  // An empty allowlist admits nothing on the GPU paths too.
  EXPECT_EQ(error_of(gpu_row(row, 7).argmax_with_no_repeat_and_extra_banned({}, {}, 0, &empty_allow, {})),
            "no allowed token after no-repeat/allowlist filter: vocab=300 finite=0 banned=0 allowlist_misses=300 "
            "prior_len=0 tail_len=0 n=0 allowlist=true");
  // Forced host logits: the stale argmax is not consulted.
  {
    SwitchGuard forced(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1);
    EXPECT_EQ(ok(gpu_row(row, 3).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), 7u);
    EXPECT_EQ(ok(gpu_row(row, 3).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, ban7)), 200u);
  }

  // A row without a finite value: the GPU argmax kernel answers 0, the masked argmax confirms nothing
  // and the host scan reports it. A real 0 is confirmed.
  const std::vector<float> nan_row(300, kNaN);
  const model::tq1s_metal::buffers::MetalBufferHandle nan_buffer = buffer_of(nan_row);
  const model::tq1s_metal::buffers::MetalBufferHandle argmax = buffer_of(std::vector<std::int32_t>{-5});
  model::tq1s_metal::test::record([&](auto& rec) {
    return model::tq1s_metal::encode_argmax_rows_to_buffer(rec, nan_buffer, argmax, 1, nan_row.size());
  });
  const std::int32_t gpu_answer = ok(argmax.read_i32_vec(0, 1))[0];
  ASSERT_EQ(gpu_answer, 0);
  EXPECT_EQ(error_of(gpu_row(nan_row, gpu_answer).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})),
            "no allowed token after no-repeat/allowlist filter: vocab=300 finite=0 banned=0 allowlist_misses=0 "
            "prior_len=0 tail_len=0 n=0 allowlist=false");
  std::vector<float> zero_best = row;
  zero_best[0] = 9.0f;
  EXPECT_EQ(ok(gpu_row(zero_best, 0).argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), 0u);
  // Without a buffer a 0 stands (nothing can confirm it); a banned id then needs the row.
  const StreamingLogits no_buffer{text::HostLogits{{}, std::vector<std::int32_t>{0}, 1, 300, std::nullopt, 0}};
  EXPECT_EQ(ok(no_buffer.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), 0u);
  const std::vector<std::uint32_t> ban0 = {0};
  EXPECT_EQ(error_of(no_buffer.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, ban0)),
            "lazy host logits row has no backing buffer");
}

// The id a plain scan of the row picks: the lowest id of the largest finite admitted value.
std::optional<std::uint32_t> plain_choice(const std::vector<float>& row, const BanSet& banned) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t i = 0; i < row.size(); ++i)
    if (std::isfinite(row[i]) && !banned.contains(i) && (!best || row[i] > row[*best])) best = i;
  return best;
}

// Real rows: every path gives the plain scan's id for random ban sets that often hold the pass's
// own argmax and the ids next to it in value; a banned GPU id is never returned.
TEST_F(SessionTokenChoice, RealRowsAgreeOnEveryPath) {
  using test::kVocab;
  const text::TextModel& m = test::layer_sized_model();
  const std::vector<std::uint32_t> ids = test::random_ids(5, 41);
  const std::vector<VisibleRange> all = {{0, ids.size()}};
  for (const bool forced_config : {false, true}) {
    SCOPED_TRACE(forced_config ? "host logits forced by the configuration" : "logits on the GPU");
    SessionConfig config;
    config.debug_force_host_logits_argmax = forced_config ? 1 : 0;
    text::StreamingKvCache cache = test::new_cache(m);
    const StreamingLogits pass = ok(masked_token_pass(config, m, cache, ids, 0, all, 0));
    ASSERT_EQ(pass.rows(), ids.size());
    EXPECT_EQ(pass.logits.values.empty(), !forced_config);
    std::mt19937 rng(7);
    for (std::uint64_t r = 0; r < pass.rows(); ++r) {
      const StreamingLogits row_logits = ok(pass.select_position(r));
      const std::vector<float> row = ok(row_logits.single_row_values());
      ASSERT_EQ(row.size(), kVocab);
      std::vector<std::uint32_t> order(kVocab);
      for (std::uint32_t i = 0; i < kVocab; ++i) order[i] = i;
      std::partial_sort(order.begin(), order.begin() + 64, order.end(),
                        [&](std::uint32_t a, std::uint32_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); });
      ASSERT_EQ(static_cast<std::uint32_t>(pass.logits.argmax->at(r)), order[0]);
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<std::uint32_t> extra;
        const std::size_t top = rng() % 40;  // the best `top` ids, then some random ones
        extra.insert(extra.end(), order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
        for (int i = 0; i < 5; ++i) extra.push_back(static_cast<std::uint32_t>(rng() % kVocab));
        const BanSet banned(extra.begin(), extra.end());
        const std::optional<std::uint32_t> want = plain_choice(row, banned);
        ASSERT_TRUE(want.has_value());
        const std::uint32_t got = ok(row_logits.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, extra));
        EXPECT_EQ(got, *want) << "row " << r << " with " << banned.size() << " banned";
        EXPECT_FALSE(banned.contains(got));
        SwitchGuard forced(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1);
        EXPECT_EQ(ok(row_logits.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, extra)), *want);
      }
    }
  }
}

// A one-row pass that took the fused LM-head argmax wrote no logits: they carry no buffer, so
// nothing reads the row another pass left in the scratch buffer; the session's passes ask for
// logits and keep a readable row with the switch on.
TEST_F(SessionTokenChoice, FusedHeadArgmaxRowsCarryNoBuffer) {
  const text::TextModel& m = test::layer_sized_model();
  const SessionConfig config;
  const std::vector<std::uint32_t> ids = test::random_ids(4, 43);
  const std::vector<std::int32_t> model_ids(ids.begin(), ids.end());
  const std::vector<VisibleRange> all = {{0, ids.size()}};
  const text::StrictMetalMask mask{text::StrictMetalMask::VisibleRanges{all, 0, ids.size(), ids.size()}};

  text::StreamingKvCache plain_cache = test::new_cache(m);
  const StreamingLogits plain = ok(masked_token_pass(config, m, plain_cache, ids, 0, all, ids.size() - 1));
  const std::vector<float> plain_row = ok(plain.single_row_values());

  SwitchGuard fused(features::TQ6_FUSED_LM_HEAD_ARGMAX, 1);
  text::StreamingKvCache cache = test::new_cache(m);
  const StreamingLogits head{ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
      config, model_ids, 0, ids.size(), cache, mask, ids.size() - 1))};
  ASSERT_EQ(head.rows(), 1u);
  EXPECT_FALSE(head.logits.buffer.has_value());
  EXPECT_EQ(head.logits.argmax->at(0), plain.logits.argmax->at(0)) << "the fused head picks the same id";
  EXPECT_EQ(head.single_row_values().error().what(), "lazy host logits row has no backing buffer");
  const auto gpu_id = static_cast<std::uint32_t>(head.logits.argmax->at(0));
  EXPECT_EQ(ok(head.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})), gpu_id);
  const std::vector<std::uint32_t> ban = {gpu_id};
  EXPECT_EQ(error_of(head.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, ban)),
            "lazy host logits row has no backing buffer");
  EXPECT_FALSE(verify_with_margin(head, gpu_id, gpu_id + 1, 0.5f));

  // The session's pass asks for logits: the same row as with the switch off.
  text::StreamingKvCache asked_cache = test::new_cache(m);
  const StreamingLogits asked = ok(masked_token_pass(config, m, asked_cache, ids, 0, all, ids.size() - 1));
  ASSERT_TRUE(asked.logits.buffer.has_value());
  EXPECT_EQ(ok(asked.single_row_values()), plain_row);
  const std::vector<float> masked_want = [&] {
    std::vector<float> r = plain_row;
    r[gpu_id] = -kInf;
    return r;
  }();
  EXPECT_EQ(ok(asked.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, ban)),
            *plain_choice(masked_want, {}));
}

// The GPU answer 0 of a real row whose values are all NaN is not taken: the masked argmax finds
// nothing and the host scan reports it.
TEST_F(SessionTokenChoice, GpuZeroOnARowWithoutFiniteValuesIsRefused) {
  const text::TextModel& m = test::layer_sized_model();
  const std::vector<std::uint32_t> ids = test::random_ids(2, 47);
  const std::vector<VisibleRange> all = {{0, ids.size()}};
  text::StreamingKvCache cache = test::new_cache(m);
  StreamingLogits logits = ok(masked_token_pass(SessionConfig{}, m, cache, ids, 0, all, 1));
  ASSERT_TRUE(logits.logits.buffer.has_value());
  const model::tq1s_metal::buffers::MetalBufferHandle& buffer = *logits.logits.buffer;
  const std::vector<float> nan_row(test::kVocab, kNaN);
  ok(buffer.write_bytes(0, std::as_bytes(std::span(nan_row))));
  const model::tq1s_metal::buffers::MetalBufferHandle argmax = buffer_of(std::vector<std::int32_t>{-5});
  model::tq1s_metal::test::record([&](auto& rec) {
    return model::tq1s_metal::encode_argmax_rows_to_buffer(rec, buffer, argmax, 1, test::kVocab);
  });
  logits.logits.argmax = ok(argmax.read_i32_vec(0, 1));
  ASSERT_EQ(logits.logits.argmax->at(0), 0);
  EXPECT_EQ(error_of(logits.argmax_with_no_repeat_and_extra_banned({}, {}, 0, nullptr, {})),
            "no allowed token after no-repeat/allowlist filter: vocab=151936 finite=0 banned=0 allowlist_misses=0 "
            "prior_len=0 tail_len=0 n=0 allowlist=false");
}

}  // namespace
}  // namespace vorel_metal::session
