/*
 * Checks how debug_duration picks a unit and rounds a nanosecond count.
 */
#include <gtest/gtest.h>

#include "vorel-core/src/log.h"

namespace vorel_core::log {
namespace {

TEST(Log, DebugDurationForms) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    // -1 prints as many digits as needed, other values a fixed number.
    int decimals;
    const char* text;
  };
  // The unit is chosen before rounding: 999960 ns is 999.96 µs and prints as 1000.0µs, not 1.0ms.
  // The negative duration prints as zero.
  const Case cases[] = {
      {1500000000, -1, "1.5s"},   {2000000000, -1, "2s"},      {12250000, -1, "12.25ms"},
      {800000, -1, "800µs"},      {1001, -1, "1.001µs"},       {30, -1, "30ns"},
      {1500000000, 1, "1.5s"},    {2000000000, 1, "2.0s"},     {532060000, 1, "532.1ms"},
      {532040000, 1, "532.0ms"},  {999960, 1, "1000.0µs"},     {1250, 1, "1.3µs"},
      {30, 1, "30.0ns"},          {0, 1, "0.0ns"},             {-5, 1, "0.0ns"},
      {12345678, 3, "12.346ms"},  {12345678, 0, "12ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(nanoseconds(c.ns), c.decimals), c.text) << c.ns;
}

}  // namespace
}  // namespace vorel_core::log
