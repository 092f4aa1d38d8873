/*
 * Fills a KV range list to its capacity of eight, checks that order is kept and that a ninth range
 * is refused by both push_back and from, and pins the variant index of the no-mask kind.
 */
#include "vorel-metal/src/model/tq1s_metal/mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorel_metal::model::tq1s_metal {
namespace {

// The three fields differ for each index, so a reordered list cannot compare equal: range_at(2) is
// {200, 3, 20}.
Tq1sKvRange range_at(std::uint32_t i) { return {i * 100, i + 1, i * 10}; }

TEST(KvRangeList, HoldsAtMostEightRangesInOrder) {
  std::vector<Tq1sKvRange> ranges;
  for (std::uint32_t i = 0; i < MAX_KV_RANGES; ++i) ranges.push_back(range_at(i));

  auto list = Tq1sKvRangeList::from(ranges);
  ASSERT_TRUE(list.has_value()) << list.error().what();
  ASSERT_EQ(list->size(), MAX_KV_RANGES);
  for (std::size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ((*list)[i], ranges[i]);

  auto pushed = list->push_back(range_at(8));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().what(),
               "range-aware roped-cache attention: 9 ranges exceeds MAX_KV_RANGES (8)");
  // A refused push leaves the size as it was.
  EXPECT_EQ(list->size(), MAX_KV_RANGES);

  ranges.push_back(range_at(8));
  auto too_many = Tq1sKvRangeList::from(ranges);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().what(),
               "range-aware roped-cache attention: 9 ranges exceeds MAX_KV_RANGES (8)");
}

TEST(StrictMetalMask, NoMaskIsTheFourthKind) {
  Tq1sStrictMetalMask mask{Tq1sStrictMetalMask::None{}};
  // Variant indices start at 0, so 3 is the fourth.
  EXPECT_EQ(mask.kind.index(), 3u);
  EXPECT_TRUE(std::holds_alternative<Tq1sStrictMetalMask::None>(mask.kind));
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal
