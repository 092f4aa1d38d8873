// Thirty minutes of espeak-ng speech with pauses through one session of the layer-sized model with
// the engine service's settings, pushed pulse by pulse at full speed: memory stays where it was a
// minute after the window filled (resident size, held samples, the audio cache), every decoded
// pulse of the full window moves it on, and the events keep their invariants to the end. The host
// time per pulse of minute 2 and of the last minute is reported, not judged (bench_session
// measures speed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "vorel-metal/tests/session_driver_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;

constexpr std::uint64_t kPulse = 7680;  // 480 ms
constexpr std::uint64_t kPulsesPerMinute = 125;

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages_total = 0, pages_resident = 0;
  in >> pages_total >> pages_resident;
  return pages_resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

double mean_ms(const std::vector<double>& v, std::size_t from, std::size_t to) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to),
                         0.0) /
         static_cast<double>(to - from);
}

// The invariants of the event stream, checked as the events arrive: keeping thirty minutes of
// events (each with the transcript so far) would itself grow the resident size.
struct StreamCheck {
  std::string appended;
  std::uint64_t appended_tokens = 0, revision = 0, pulses = 0;
  bool finished = false;

  // Whether `e` is a decoded pulse's statistics.
  bool take(const Event& e, const MetalSession& s) {
    EXPECT_FALSE(finished) << "an event after Finished";
    if (const auto* a = std::get_if<Event::CommitAppend>(&e.value)) {
      appended += a->text;
      appended_tokens += a->token_count;
    } else if (const auto* r = std::get_if<Event::TranscriptRevision>(&e.value)) {
      EXPECT_EQ(r->revision, ++revision);
      EXPECT_TRUE(r->text.starts_with(appended)) << r->revision;
    } else if (const auto* p = std::get_if<Event::PulseStats>(&e.value)) {
      EXPECT_TRUE(p->stats.transcript.starts_with(appended)) << pulses;
      ++pulses;
      return !p->stats.voice_gated && !p->stats.mel_skipped;
    } else if (const auto* f = std::get_if<Event::Finished>(&e.value)) {
      EXPECT_EQ(f->summary.text, appended);
      EXPECT_EQ(f->summary.text, s.current_transcript());
      EXPECT_EQ(f->summary.pulses, pulses);
      EXPECT_EQ(f->summary.committed_token_count, appended_tokens);
      finished = true;
    } else {
      ADD_FAILURE() << "CommitReplace";
    }
    return false;
  }
};

TEST(SessionStream, ThirtyMinutesInBoundedMemory) {
  const std::vector<float>& block = test::speech_with_pauses();  // 20 s
  const std::uint64_t total = 30 * 60 * 16000;
  auto s = test::new_session();
  StreamCheck check;
  std::vector<double> pulse_ms;
  std::vector<float> chunk(kPulse);
  // The resident size a minute after the window filled: the first pulses' transient allocations
  // are gone by then.
  std::uint64_t rss_steady = 0, full_pulses = 0, most_held = 0, full_decoded = 0;
  for (std::uint64_t at = 0; at < total; at += kPulse) {
    for (std::uint64_t i = 0; i < kPulse; ++i) chunk[i] = block[(at + i) % block.size()];
    const bool full_before = s->audio_pulses_present == s->audio_capacity_pulses;
    const std::uint64_t first_token = s->audio_first_token;
    const auto started = std::chrono::steady_clock::now();
    ok(s->push_pcm(chunk));
    bool decoded = false;
    while (std::optional<Event> e = ok(s->next_event())) decoded = check.take(*e, *s) || decoded;
    pulse_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    most_held = std::max(most_held, s->input.sample_count() - s->input.first_held_sample());
    if (decoded && full_before) {
      EXPECT_GT(s->audio_first_token, first_token) << "the window stood still at pulse " << at / kPulse;
      ++full_decoded;
    }
    if (full_before && ++full_pulses == kPulsesPerMinute) rss_steady = resident_bytes();
  }
  ok(s->close_input());
  while (std::optional<Event> e = ok(s->next_event())) check.take(*e, *s);
  const std::uint64_t rss_at_end = resident_bytes();
  EXPECT_TRUE(check.finished);

  ASSERT_GT(rss_steady, 0u);
  EXPECT_GT(full_decoded, total / kPulse / 2);
  EXPECT_LE(rss_at_end, rss_steady + (16u << 20)) << "resident " << rss_steady << " then " << rss_at_end;
  // A window's mel frames and rows, not the stream's (30 minutes of mel alone are 23 MB).
  EXPECT_LE(s->audio_cache.held_bytes(), 1u << 20);
  // A pulse's own samples and a pause's gated pulses, whose samples wait for the next decoded one.
  EXPECT_LE(most_held, 8 * kPulse);
  const double minute2 = mean_ms(pulse_ms, kPulsesPerMinute, 2 * kPulsesPerMinute);
  const double last = mean_ms(pulse_ms, pulse_ms.size() - kPulsesPerMinute, pulse_ms.size());
  RecordProperty("minute2_ms_per_pulse", std::to_string(minute2));
  RecordProperty("last_minute_ms_per_pulse", std::to_string(last));
  std::printf("host ms per pulse: minute 2 %.2f, last minute %.2f (ratio %.3f); resident %.1f -> %.1f MiB\n", minute2,
              last, last / minute2, static_cast<double>(rss_steady) / (1 << 20),
              static_cast<double>(rss_at_end) / (1 << 20));
}

}  // namespace
}  // namespace vorel_metal::session
