// Sparse audio-KV plans: the worked examples as a table, dynamic exact rows, the can-merge test,
// staging, and the diagnostic records with their process-wide counter and limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorel-metal/src/model/tq1s_metal/sparse_plan.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace f = features;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using Count = SwitchGuard<f::CountSwitch>;
using Flag = SwitchGuard<f::FlagSwitch>;

// The switches of one example; anything not named keeps its default (exact off, dynamic off,
// tail and protect unset, stride 1).
struct Settings {
  // The tests fill these by position, so the member order is part of each brace list: {20,
  // f::ABSENT, 4, 8, false, true} means tail 20, protect unset, stride 4, lattice 8, exact off,
  // dynamic on.
  std::uint64_t dense_tail = f::ABSENT, protect = f::ABSENT, stride = 1, lattice = 16;
  bool exact = false, dynamic = false;
};
// Holds one guard per switch. The planning functions read the switches rather than take them as
// arguments, so a test keeps this as a named local around the calls it should affect.
struct Applied {
  Count tail, protect, stride, lattice;
  Flag exact, dynamic;
  explicit Applied(const Settings& s)
      : tail(f::AUDIO_KV_SPARSE_DENSE_TAIL, s.dense_tail),
        protect(f::AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS, s.protect),
        stride(f::AUDIO_KV_SPARSE_OLD_STRIDE, s.stride),
        lattice(f::AUDIO_KV_SPARSE_DYNAMIC_LATTICE, s.lattice),
        exact(f::AUDIO_KV_SPARSE_EXACT_ENABLED, s.exact),
        dynamic(f::AUDIO_KV_SPARSE_DYNAMIC_ENABLED, s.dynamic) {}
};

// Half-open: iota(10, 79, 4) runs 10, 14, ..., 78, which is 18 values. The step must not be 0, or
// the loop never ends.
std::vector<std::uint32_t> iota(std::uint32_t first, std::uint32_t end, std::uint32_t step = 1) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = first; i < end; i += step) v.push_back(i);
  return v;
}
template <class T>
std::vector<T> cat(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two half-open ranges that together show all 100 slots; the cut at 10 is where the anchor ends in
// the examples.
const Ranges kSplit = {{0, 10}, {10, 100}};
// The second worked example: anchor 0 .. 9, middle buckets of 4 from 10 with a last one of 2 at 78,
// the dense tail 80 .. 99.
const std::vector<std::uint32_t> kSplitSlots = cat<std::uint32_t>({iota(0, 10), iota(10, 79, 4), iota(80, 100)});
// Parentheses repeat a value and {2} is a list of one: ten lengths of 1, seventeen of 4, one of 2
// and twenty of 1. That makes 48 entries covering 10 + 68 + 2 + 20 = 100 slots.
const std::vector<std::uint32_t> kSplitLengths =
    cat<std::uint32_t>({std::vector<std::uint32_t>(10, 1), std::vector<std::uint32_t>(17, 4), {2},
                        std::vector<std::uint32_t>(20, 1)});
// Adding ln(n) to an attention score multiplies its softmax weight by n, so one key standing for 4
// slots weighs as much as 4 equal keys. The logarithm is taken in float because the tests compare
// the biases exactly.
std::vector<float> biases_of(const std::vector<std::uint32_t>& lengths) {
  std::vector<float> b;
  for (auto l : lengths) b.push_back(l > 1 ? std::log(float(l)) : 0.0f);
  return b;
}

TEST(SparsePlan, WorkedExamples) {
  struct Case {
    const char* name;
    Settings s;
    std::uint64_t key_len;
    Ranges ranges;
    std::uint64_t anchor_end;
    int merged;  // 0 none, 1 the split example's plan, 2 another plan
    bool exact;  // an exact plan equal to the split example
  };
  // With 100 keys and a tail of 20 the dense part starts at 80, leaving slots 10 to 79 to merge. A
  // stride of 1 merges nothing, and an anchor that ends at 90 leaves no middle at all. In the
  // protected case the exact plan uses 20 instead of the tail of 50, which brings its dense start
  // back to 80 and so gives the split example again. Turning exact off affects the exact plan
  // alone.
  const Case cases[] = {
      {"one full range", {20, f::ABSENT, 4, 16, true}, 100, {{0, 100}}, 0, 0, false},
      {"split, tail 20, stride 4", {20, f::ABSENT, 4, 16, true}, 100, kSplit, 10, 1, true},
      {"stride 1", {20, f::ABSENT, 1, 16, true}, 100, kSplit, 10, 0, false},
      {"tail unset", {f::ABSENT, f::ABSENT, 4, 16, true}, 100, kSplit, 10, 0, false},
      {"protected rows replace the tail in the exact plan", {50, 20, 4, 16, true}, 100, kSplit, 10, 2, true},
      {"anchor reaching the dense start", {20, f::ABSENT, 4, 16, true}, 100, {{0, 90}, {90, 100}}, 90, 0, false},
      {"exact disabled", {20, f::ABSENT, 4, 16, false}, 100, kSplit, 10, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied applied(c.s);
    const auto merged = sparse_attention_plan(c.key_len, c.ranges, c.anchor_end);
    ASSERT_EQ(merged.has_value(), c.merged != 0);
    // For code 2 just the presence of a plan is checked, not its content.
    if (c.merged == 1) {
      EXPECT_EQ(merged->source_indices, kSplitSlots);
      EXPECT_EQ(merged->source_lengths, kSplitLengths);
      EXPECT_EQ(merged->key_bias, biases_of(kSplitLengths));
      EXPECT_EQ(merged->source_indices.size(), 48u);
    }
    // The quick test must agree with the planner on each case, since it answers the same question
    // without handing back a plan.
    EXPECT_EQ(sparse_attention_plan_can_merge(c.key_len, c.ranges, c.anchor_end), c.merged != 0);
    const auto exact = exact_sparse_attention_plan_inner(c.key_len, c.ranges, c.anchor_end);
    ASSERT_EQ(exact.has_value(), c.exact);
    if (c.exact) {
      EXPECT_EQ(exact->source_indices, kSplitSlots);
      EXPECT_EQ(exact->key_bias, biases_of(kSplitLengths));
    }
  }
}

// Dynamic rows on a lattice of 8: slots 10, 18, ..., 74 stay single entries and no bucket crosses
// them; a lattice of 1 marks every middle slot, which leaves nothing to merge.
TEST(SparsePlan, DynamicRowsSplitTheBuckets) {
  // Exact is off and dynamic on; the tail of 20 puts the dense start at 80, the value passed to
  // dynamic_sparse_exact_rows below.
  const Applied applied({20, f::ABSENT, 4, 8, false, true});
  const auto map = dynamic_sparse_exact_rows(100, 10, 80);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 100u);
  for (std::uint32_t j = 0; j < 100; ++j) EXPECT_EQ((*map)[j], j >= 10 && j < 80 && (j - 10) % 8 == 0) << j;
  const auto plan = sparse_attention_plan(100, kSplit, 10);
  ASSERT_TRUE(plan.has_value());
  // Slot 10 is marked and stands alone, then 11 to 14 fill a bucket of 4, and 15 to 17 make a
  // short one because 18 is marked. The same pattern repeats from 18. The offset of 10 below skips
  // the anchor's single entries.
  const std::vector<std::uint32_t> first_middle = {10, 11, 15, 18, 19, 23, 26};
  const std::vector<std::uint32_t> first_lengths = {1, 4, 3, 1, 4, 3, 1};
  EXPECT_EQ(std::vector(plan->source_indices.begin() + 10, plan->source_indices.begin() + 17), first_middle);
  EXPECT_EQ(std::vector(plan->source_lengths.begin() + 10, plan->source_lengths.begin() + 17), first_lengths);
  // Running end of the slots covered so far. Each entry must start exactly there, which rules out
  // gaps and overlaps.
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < plan->source_indices.size(); ++i) {
    const std::uint32_t s = plan->source_indices[i], len = plan->source_lengths[i];
    EXPECT_EQ(s, covered) << "entries cover the slots in order";
    covered += len;
    // Starts at s + 1 because a marked slot may open an entry; the check after this loop then
    // requires that entry to have length 1.
    for (std::uint32_t k = s + 1; k < s + len; ++k) EXPECT_EQ((*map)[k], 0) << "bucket at " << s << " crosses " << k;
    if ((*map)[s]) {
      EXPECT_EQ(len, 1u);
    }
  }
  EXPECT_EQ(covered, 100u);

  // Replaces the lattice alone; the other switches stay as applied above.
  const Count every(f::AUDIO_KV_SPARSE_DYNAMIC_LATTICE, 1);
  EXPECT_FALSE(sparse_attention_plan(100, kSplit, 10).has_value());
  EXPECT_FALSE(sparse_attention_plan_can_merge(100, kSplit, 10));
  // ABSENT serves here as a huge step, not as "unset": from slot 10 the next mark would fall far
  // beyond 80.
  const Count huge(f::AUDIO_KV_SPARSE_DYNAMIC_LATTICE, f::ABSENT);
  const auto anchor_only = dynamic_sparse_exact_rows(100, 10, 80);
  ASSERT_TRUE(anchor_only.has_value()) << "a lattice past the dense start marks the anchor slot alone";
  EXPECT_EQ(std::count(anchor_only->begin(), anchor_only->end(), 1), 1);
  EXPECT_EQ((*anchor_only)[10], 1);
  const Count none(f::AUDIO_KV_SPARSE_DYNAMIC_LATTICE, 0);
  EXPECT_FALSE(dynamic_sparse_exact_rows(100, 10, 80).has_value()) << "no marked slot, no map";
}

TEST(SparsePlan, StagedListsHoldTheValues) {
  // The largest 32-bit value shows that indexes are staged at full width.
  const std::vector<std::uint32_t> slots = {3, 4, 0xFFFFFFFFu};
  const std::vector<float> bias = {0.0f, std::log(4.0f), -1.5f};
  auto& rt = the_runtime();
  const auto a = ok(stage_sparse_source_indices(rt, slots));
  const auto b = ok(stage_sparse_source_lengths(rt, slots));
  const auto c = ok(stage_sparse_key_bias(rt, bias));
  // Indexes and lengths share one layout, plain 32-bit words in list order, so equal input gives
  // equal bytes: 3 values, 12 bytes.
  EXPECT_EQ(a.with_bytes(0, 12), b.with_bytes(0, 12));
  const auto raw = a.with_bytes(0, 12);
  EXPECT_EQ(std::memcmp(raw.data(), slots.data(), 12), 0);
  EXPECT_EQ(ok(c.read_f32_vec(0, 3)), bias);
  // An empty list still gets a buffer with room for one float.
  EXPECT_GE(ok(stage_sparse_key_bias(rt, {})).length(), 4u);
}

// ---- diagnostics ----

class SparsePlanRecords : public ::testing::Test {
 protected:
  // The file is named after the running test, and any leftover is removed before the path is set,
  // so old lines can't enter the counts.
  void SetUp() override {
    path_ = std::filesystem::path(::testing::TempDir()) /
            (std::string("sparse_plan_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
    std::filesystem::remove(path_);
    f::set_audio_kv_sparse_plan_out(path_.string());
  }
  // Recording is switched off before the file is deleted, so that no later plan writes to this
  // path.
  void TearDown() override {
    f::set_audio_kv_sparse_plan_out(std::nullopt);
    std::filesystem::remove(path_);
  }
  // Reads the file afresh on each call, one record per line; a file that was never created gives
  // an empty list.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::filesystem::path path_;
};

// ordered_json keeps the keys in document order, where plain nlohmann::json would sort them and
// hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(SparsePlanRecords, RecordsOfEachKind) {
  // A limit of 0 means 256, so this test must run while the counter is still low enough for five
  // more records. CounterAndLimit pushes the counter to 260, so it has to come later in the same
  // process.
  const Count limit(f::AUDIO_KV_SPARSE_PLAN_LIMIT, 0);
  // Earlier records may already have moved the counter, so the expected indexes are counted from
  // here.
  const std::uint64_t first = AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load();
  {
    const Applied applied({20, f::ABSENT, 4, 16, true});
    ASSERT_TRUE(sparse_attention_plan(100, kSplit, 10).has_value());
    ASSERT_TRUE(exact_sparse_attention_plan_inner(100, kSplit, 10).has_value());
    ASSERT_FALSE(exact_sparse_attention_plan_inner(100, Ranges{{0, 90}, {90, 100}}, 90).has_value());
    // The false after the exact flag marks the tail of 0 as unset, so the record shows dense_tail
    // null although the switch holds 20: this record prints its arguments, not the switches.
    maybe_dump_exact_sparse_attention_path(100, 3, kSplit, 10, true, false, 0, 4);
  }
  {
    const Applied applied({f::ABSENT, f::ABSENT, 4, 16, false});
    ASSERT_FALSE(exact_sparse_attention_plan_inner(100, kSplit, 10).has_value());
  }
  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  const auto idx = [&](int i) { return std::to_string(first + i); };

  const auto merged = nlohmann::ordered_json::parse(l[0]);
  EXPECT_EQ(keys_of(merged),
            (std::vector<std::string>{"idx", "key_len", "anchor_end", "dense_start", "dense_tail", "stride", "visible",
                                      "compact_len", "represented", "singletons", "merged", "max_bucket",
                                      "dynamic_exact", "boundary_lo", "boundary_hi", "boundary_buckets"}));
  EXPECT_EQ(merged["idx"], first);
  EXPECT_EQ(merged["compact_len"], 48);
  EXPECT_EQ(merged["represented"], 100);
  // Ten anchor slots and twenty tail slots stay single; the 17 buckets of 4 and the one of 2 are
  // the 18 merged entries, and 30 + 18 = 48.
  EXPECT_EQ(merged["singletons"], 30);
  EXPECT_EQ(merged["merged"], 18);
  EXPECT_EQ(merged["max_bucket"], 4);
  EXPECT_EQ(merged["boundary_lo"], 56);
  EXPECT_EQ(merged["boundary_hi"], 100);
  // The boundary window starts at 56, inside the bucket 54 to 57, and that bucket is listed whole.
  ASSERT_EQ(merged["boundary_buckets"].size(), 7u + 20u);  // 54, 58, ..., 74, 78, then 80 .. 99
  EXPECT_THAT(l[0], ::testing::HasSubstr(R"("visible":[[0,10],[10,100]],)"));
  // Compared as text to pin the six decimals: ln 4 is written as 1.386294 and ln 2 as 0.693147.
  EXPECT_THAT(l[0], ::testing::HasSubstr(R"({"start":54,"len":4,"end":58,"bias":1.386294})"));
  EXPECT_THAT(l[0], ::testing::HasSubstr(R"({"start":78,"len":2,"end":80,"bias":0.693147})"));

  const auto exact = nlohmann::ordered_json::parse(l[1]);
  EXPECT_EQ(keys_of(exact), (std::vector<std::string>{"idx", "mode", "key_len", "anchor_end", "dense_start",
                                                      "dense_tail", "middle_start", "middle_tail", "middle_stride",
                                                      "stride", "visible", "compact_len", "represented", "dropped",
                                                      "dynamic_exact", "sample"}));
  EXPECT_EQ(exact["represented"], 100);
  // The 100 visible slots less the 48 entries kept.
  EXPECT_EQ(exact["dropped"], 52);
  EXPECT_EQ(exact["sample"].size(), 48u);
  EXPECT_THAT(l[1], ::testing::StartsWith("{\"idx\":" + idx(1) +
                                          R"(,"mode":"exact","key_len":100,"anchor_end":10,"dense_start":80,)"
                                          R"("dense_tail":20,"middle_start":80,"middle_tail":0,"middle_stride":1,)"
                                          R"("stride":4,"visible":[[0,10],[10,100]],"compact_len":48,)"));
  EXPECT_THAT(l[1], ::testing::HasSubstr(R"({"source":10,"bias":1.386294})"));

  // The anchor end of 90 lies past the dense start of 80. The record still gives the dense start,
  // but the fields that describe a finished plan are null.
  EXPECT_EQ(l[2], "{\"idx\":" + idx(2) +
                      R"(,"mode":"exact_miss","reason":"stride_or_protected_recent_or_anchor","key_len":100,)"
                      R"("anchor_end":90,"dense_tail":20,"dense_start":80,"stride":4,"visible":[[0,90],[90,100]],)"
                      R"("represented":null,"compact_len":null,"dynamic_exact":null})");
  EXPECT_EQ(l[3], "{\"idx\":" + idx(3) +
                      R"(,"mode":"exact_path","event":"range_mask_enter","key_len":100,"query_len":3,"anchor_end":10,)"
                      R"("dense_tail":null,"stride":4,"exact_enabled":true,"visible":[[0,10],[10,100]]})");
  // With exact off, dense_start and stride are null too, although the stride switch is 4.
  EXPECT_EQ(l[4], "{\"idx\":" + idx(4) +
                      R"(,"mode":"exact_miss","reason":"exact_disabled","key_len":100,"anchor_end":10,)"
                      R"("dense_tail":null,"dense_start":null,"stride":null,"visible":[[0,10],[10,100]],)"
                      R"("represented":null,"compact_len":null,"dynamic_exact":null})");
}

// Every record takes an index whether or not it is written; only indexes below the limit (256 for
// 0) are written, and without a path nothing is counted.
TEST_F(SparsePlanRecords, CounterAndLimit) {
  const auto dump = [] { maybe_dump_exact_sparse_attention_path(10, 1, {}, 0, false, true, 5, 1); };
  const std::uint64_t start = AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load();
  {
    // Indexes start and start + 1 lie below the limit and are written; the third call takes start
    // + 2, which is counted but not written.
    const Count limit(f::AUDIO_KV_SPARSE_PLAN_LIMIT, start + 2);
    for (int i = 0; i < 3; ++i) dump();
  }
  EXPECT_EQ(AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load(), start + 3);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "{\"idx\":" + std::to_string(start) +
                            R"(,"mode":"exact_path","event":"range_mask_enter","key_len":10,"query_len":1,)"
                            R"("anchor_end":0,"dense_tail":5,"stride":1,"exact_enabled":false,"visible":[]})");

  const Count limit(f::AUDIO_KV_SPARSE_PLAN_LIMIT, 0);
  // The subtraction below is unsigned and would wrap if the counter had already passed 256.
  ASSERT_LT(AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load(), 256u);
  const std::size_t before = lines().size();
  // For example, a counter at 9 leaves 247 records to write, indexes 9 to 255; the loop then takes
  // 256 to 259 without writing them.
  const std::uint64_t below = 256 - AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load();
  while (AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load() < 260) dump();
  EXPECT_EQ(lines().size(), before + below) << "records from index 256 on are dropped";

  f::set_audio_kv_sparse_plan_out(std::nullopt);
  dump();
  EXPECT_EQ(AUDIO_KV_SPARSE_PLAN_TRACE_COUNT.load(), 260u);
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
