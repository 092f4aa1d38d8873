/*
 * Checks how recorded durations become the summary numbers of a session: totals, spread, quantiles
 * and a latency histogram. Durations go in as nanoseconds, are kept as milliseconds, and are
 * summarised when a series is turned into a TimingStat, either singly or for the stages of a
 * SessionTimings in one call that also empties them.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {
namespace {

using std::chrono::nanoseconds;

// Rounds to the nearest nanosecond, so 42.5 ms is recorded as 42500000 ns and comes back as 42.5.
TimingStats series_of(const std::vector<double>& ms) {
  TimingStats s;
  for (const double v : ms) s.record(nanoseconds(std::llround(v * 1e6)));
  return s;
}

// Expected summaries worked out by hand (quantile index round(q (n - 1)), halves away from zero).
TEST(TimingStats, SummaryTable) {
  struct Case {
    std::vector<double> samples;
    double total, mean, min, max, std, p50, p90, p100;
  };
  // std divides by n, not n - 1: for 20 and 10 the mean is 15, both deviations are 5, and the
  // result is 5. For 1 to 10 the squared deviations sum to 82.5, and the root of 82.5 / 10 is
  // about 2.8723.
  const Case cases[] = {
      {{42.5}, 42.5, 42.5, 42.5, 42.5, 0.0, 42.5, 42.5, 42.5},
      // p50 of two samples is the second: round(0.5) = 1.
      {{20, 10}, 30, 15, 10, 20, 5, 20, 20, 20},
      // Ten samples out of order: p50 at index round(4.5) = 5, p90 at index round(8.1) = 8.
      {{7, 1, 10, 3, 5, 2, 9, 4, 8, 6}, 55, 5.5, 1, 10, 2.8722813232690143, 6, 9, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    const TimingStat stat = series_of(c.samples).into_stat("pulse");
    EXPECT_EQ(stat.name, "pulse");
    EXPECT_EQ(stat.count, c.samples.size());
    EXPECT_DOUBLE_EQ(stat.total_ms, c.total);
    EXPECT_DOUBLE_EQ(*stat.mean_ms, c.mean);
    EXPECT_DOUBLE_EQ(*stat.min_ms, c.min);
    EXPECT_DOUBLE_EQ(*stat.max_ms, c.max);
    EXPECT_DOUBLE_EQ(*stat.std_ms, c.std);
    EXPECT_DOUBLE_EQ(*stat.p50_ms, c.p50);
    EXPECT_DOUBLE_EQ(*stat.p90_ms, c.p90);
    EXPECT_DOUBLE_EQ(*stat.p100_ms, c.p100);
    ASSERT_TRUE(stat.histogram.has_value());
    std::uint64_t counted = 0;
    // Each sample must land in some bin, so the counts add up to the series length.
    for (const auto n : stat.histogram->counts) counted += n;
    EXPECT_EQ(counted, c.samples.size());
  }
}

TEST(TimingStats, EmptySeriesHasOnlyNameCountAndTotal) {
  TimingStats empty;
  EXPECT_EQ(empty.quantile_ms(0.5), 0.0);
  TimingStat expected;
  expected.name = "decode.ar_blind";
  // Comparing the whole struct shows that the optional fields stay unset, rather than holding
  // zeros.
  EXPECT_EQ(std::move(empty).into_stat("decode.ar_blind"), expected);
}

TEST(TimingStats, RecordConvertsSecondsAndNanoseconds) {
  TimingStats s;
  s.record(nanoseconds(1'500'000'250));  // 1 s + 500000250 ns
  s.record(nanoseconds(0));
  s.record(std::chrono::milliseconds(80));
  ASSERT_EQ(s.samples_ms().size(), 3u);
  EXPECT_DOUBLE_EQ(s.samples_ms()[0], 1500.00025);
  EXPECT_EQ(s.samples_ms()[1], 0.0);
  EXPECT_EQ(s.samples_ms()[2], 80.0);
}

TEST(TimingStats, QuantileRounding) {
  const TimingStats s = series_of({40, 10, 30, 20});  // sorted 10 20 30 40, n - 1 = 3
  struct Case {
    double q, expected;
  };
  const Case cases[] = {
      {0.0, 10},       {1.0 / 6, 20},  // 0.5 rounds away from zero to index 1
      {0.49, 20},      {0.5, 30},      // 1.47 -> 1, 1.5 -> 2
      {5.0 / 6, 40},   {1.0, 40},      // 2.5 -> 3
      {-3.0, 10},      {7.0, 40},      // clamped
      {std::numeric_limits<double>::quiet_NaN(), 10},
  };
  // Results compare exactly because a quantile is one of the samples, with no interpolation: q =
  // 0.49 gives 20, where interpolation would give 24.7.
  for (const Case& c : cases) EXPECT_EQ(s.quantile_ms(c.q), c.expected) << "q=" << c.q;
}

TEST(TimingStats, HistogramBinEdges) {
  const LatencyHistogram empty = TimingStats{}.histogram_with_latency_edges();
  // The last edge, 3200 = 80 * 40, makes 41 edges around 40 bins.
  for (std::size_t i = 0; i < empty.edges_ms.size(); ++i) EXPECT_EQ(empty.edges_ms[i], 80.0 * i);
  EXPECT_EQ(empty.edges_ms.back(), 3200.0);

  struct Case {
    double ms;
    std::size_t bin;
  };
  // A bin includes its lower edge but not its upper one: 79.999 falls in bin 0 and 80 in bin 1.
  // Values below 0 go to the first bin, and those from 3200 up to the last, 39.
  const Case cases[] = {{0, 0},       {79.999, 0},  {80, 1},     {80.001, 1}, {159.999, 1}, {160, 2},
                        {3119.9, 38}, {3120, 39},   {3199.9, 39}, {3200, 39},  {5000, 39},   {1e9, 39},
                        {-5, 0}};
  for (const Case& c : cases) {
    TimingStats s;
    s.record(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(c.ms)));
    // The sample itself, so that the bin is judged on the recorded value.
    const double v = s.samples_ms()[0];
    const LatencyHistogram h = s.histogram_with_latency_edges();
    std::array<std::uint64_t, kLatencyBins> expected{};
    expected[c.bin] = 1;
    EXPECT_EQ(h.counts, expected) << c.ms << " ms (recorded " << v << ")";
  }
}

TEST(TimingStats, StageSeriesTakenInSummaryOrder) {
  // Fills the first and the last stage plus one series outside the stages, so a swapped order or a
  // wrongly included series would show.
  SessionTimings t;
  t.pulse.record(std::chrono::milliseconds(1));
  t.resume_kv_replay.record(std::chrono::milliseconds(2));
  t.resume_kv_replay.record(std::chrono::milliseconds(4));
  t.commit_latency_ms.record(std::chrono::milliseconds(9));
  const std::vector<TimingStat> stats = t.take_stage_stats();
  ASSERT_EQ(stats.size(), 10u);
  const char* names[] = {"pulse",          "audio frontend", "text decode/verify", "decode.verify",
                         "decode.ar_step", "decode.ar_ff",   "decode.ar_play",     "decode.ar_blind",
                         "audio KV prefill", "resume KV replay"};
  for (std::size_t i = 0; i < stats.size(); ++i) EXPECT_EQ(stats[i].name, names[i]);
  EXPECT_EQ(stats[0].count, 1u);
  EXPECT_EQ(stats[9].count, 2u);
  EXPECT_DOUBLE_EQ(stats[9].total_ms, 6.0);
  // Stages with no samples still get an entry, which keeps the positions fixed.
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(stats[i].count, 0u);
  EXPECT_TRUE(t.pulse.samples_ms().empty());
  EXPECT_TRUE(t.resume_kv_replay.samples_ms().empty());
  EXPECT_EQ(t.commit_latency_ms.samples_ms().size(), 1u);  // not a stage series
}

}  // namespace
}  // namespace vorel_metal::session
