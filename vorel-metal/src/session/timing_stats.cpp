/*
 * Collects durations as millisecond samples and condenses them into summaries with mean, spread,
 * quantiles and a latency histogram. Samples stay in recording order until a series is consumed by
 * its summary, which empties it. The session's stage series are summarised together, each replaced
 * by a fresh one.
 */
#include "vorel-metal/src/session/timing_stats.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <utility>

namespace vorel_metal::session {

double duration_ms(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Whole seconds and the remainder are converted apart: 1,500,000,000 ns gives 1 and 0.5, hence
  // 1500 ms.
  const auto seconds = static_cast<double>(n / 1'000'000'000);
  const auto subsec_nanos = static_cast<double>(n % 1'000'000'000);
  return (subsec_nanos / 1e9 + seconds) * 1000.0;
}

void TimingStats::record(std::chrono::nanoseconds d) {
  const double ms = duration_ms(d);
  samples_.push_back(ms);
  sum_ms_ += ms;
}

double TimingStats::quantile_ms(double q) const {
  const std::size_t n = samples_.size();
  if (n == 0) return 0.0;
  // Sorting a copy leaves the recorded order intact for samples_ms.
  std::vector<double> sorted = samples_;
  // A total order, so that no sample value can break the sort.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const double clamped = std::clamp(q, 0.0, 1.0);
  // With 4 samples and q = 0.5 the position 1.5 rounds to 2, the third smallest; nothing is
  // interpolated.
  const double pos = std::round(clamped * static_cast<double>(n - 1));
  // A NaN fraction picks the first sample.
  const std::size_t i = std::isnan(pos) ? 0 : std::min(static_cast<std::size_t>(pos), n - 1);
  return sorted[i];
}

LatencyHistogram TimingStats::histogram_with_latency_edges() const {
  LatencyHistogram h;
  for (std::size_t i = 0; i < h.edges_ms.size(); ++i) h.edges_ms[i] = static_cast<double>(i) * kLatencyBinMs;
  for (const double v : samples_) {
    // A sample on an edge opens that edge's bin: 80 goes to bin 1. The final edge, 3200, has index
    // 40 and is capped to bin 39.
    const auto equal = std::find(h.edges_ms.begin(), h.edges_ms.end(), v);
    std::size_t bin = 0;
    if (equal != h.edges_ms.end()) {
      bin = std::min<std::size_t>(static_cast<std::size_t>(equal - h.edges_ms.begin()), kLatencyBins - 1);
    } else {
      // For 100 the edges 0 and 80 lie below, so the count 2 gives bin 1. For 5000 all 41 do,
      // capped to 40, giving bin 39.
      const auto below = static_cast<std::size_t>(std::count_if(h.edges_ms.begin(), h.edges_ms.end(),
                                                                [v](double e) { return e < v; }));
      bin = below == 0 ? 0 : std::min(below, kLatencyBins) - 1;
    }
    ++h.counts[bin];
  }
  return h;
}

TimingStat TimingStats::into_stat(std::string name) && {
  TimingStat stat;
  stat.name = std::move(name);
  stat.count = samples_.size();
  for (const double v : samples_) stat.total_ms += v;
  // Returning here leaves the optional fields absent and avoids dividing by zero.
  if (samples_.empty()) return stat;
  const double n = static_cast<double>(samples_.size());
  const double mean = stat.total_ms / n;
  double squares = 0.0;
  for (const double v : samples_) squares += (v - mean) * (v - mean);
  stat.mean_ms = mean;
  stat.min_ms = *std::min_element(samples_.begin(), samples_.end());
  stat.max_ms = *std::max_element(samples_.begin(), samples_.end());
  stat.std_ms = std::sqrt(squares / n);
  stat.p50_ms = quantile_ms(0.5);
  stat.p90_ms = quantile_ms(0.9);
  stat.p100_ms = quantile_ms(1.0);
  stat.histogram = histogram_with_latency_edges();
  // Clearing must come last, since the quantiles and the histogram read the samples again.
  samples_.clear();
  sum_ms_ = 0.0;
  return stat;
}

std::vector<TimingStat> SessionTimings::take_stage_stats() {
  // Paired with kStageSeriesNames by position alone: the order and length here must match that
  // array, or stages get wrong names or the loop reads past the end.
  TimingStats* series[] = {&pulse,          &audio_frontend, &text_decode_verify, &decode_verify,
                           &decode_ar_step, &decode_ar_ff,   &decode_ar_play,     &decode_ar_blind,
                           &audio_kv_prefill, &resume_kv_replay};
  std::vector<TimingStat> out;
  out.reserve(kStageSeriesNames.size());
  for (std::size_t i = 0; i < kStageSeriesNames.size(); ++i) {
    out.push_back(std::exchange(*series[i], TimingStats{}).into_stat(std::string(kStageSeriesNames[i])));
  }
  return out;
}

}  // namespace vorel_metal::session
