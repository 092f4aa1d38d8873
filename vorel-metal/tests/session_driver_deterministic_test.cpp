// One stream through the deterministic kernel build gives the same events whatever feeds it: pushed
// whole, in 333-sample chunks, from a feeder thread, with the audio encode on its own queue, and on
// 1, 3 and 8 workers. One decoder step per pulse keeps the step budget off the clock.
#include <gtest/gtest.h>

#include <thread>

#include "platform/metal/src/worker_pool.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/tests/session_driver_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using test::check_events;
using test::drain_events;
using test::EventDigest;
using test::new_session;
using test::service_config;
using test::speech_with_pauses;

// whole and chunks_333 push on the thread that also ticks the session; feeder_thread pushes
// through a PcmFeeder from a second thread while the first one polls for events.
enum class Feed { whole, chunks_333, feeder_thread };

// 160000 samples, 10 s at 16 kHz. The span views the static vector inside speech_with_pauses, so
// it stays valid after the return.
std::span<const float> stream() { return std::span<const float>(speech_with_pauses()).first(16000 * 10); }

EventDigest run(Feed feed, bool overlap, unsigned workers) {
  const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  platform::metal::set_worker_count(workers);
  vorel_config::SessionConfig c = service_config();
  c.fast_metal = vorel_config::TriState::of(false);
  c.scheduler_ar_step_cap = 1;
  c.audio_text_queue_overlap_enabled = overlap;
  auto s = new_session(c);
  std::vector<Event> events;
  if (feed == Feed::feeder_thread) {
    std::unique_ptr<PcmFeeder> feeder = ok(s->realtime_feeder());
    std::thread producer([&] {
      const std::span<const float> all = stream();
      for (std::size_t at = 0; at < all.size(); at += 4000) {
        ok(feeder->push_pcm(all.subspan(at, std::min<std::size_t>(4000, all.size() - at))));
      }
      ok(feeder->close_input());
    });
    // An empty next_event only means that the producer hasn't delivered enough yet, so the loop
    // ends on Finished alone; drain_events would stop at the first empty result.
    while (events.empty() || !std::holds_alternative<Event::Finished>(events.back().value)) {
      std::optional<Event> e = ok(s->next_event());
      if (e) {
        events.push_back(std::move(*e));
      } else {
        std::this_thread::yield();
      }
    }
    // The thread uses feeder by reference, so it must be joined before this block destroys feeder.
    producer.join();
  } else {
    const std::span<const float> all = stream();
    const std::size_t chunk = feed == Feed::whole ? all.size() : 333;
    // At 333 the stream takes 481 pushes, the last of 160 samples.
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      ok(s->push_pcm(all.subspan(at, std::min(chunk, all.size() - at))));
      // Runs pulses while the input is still open: with 7680-sample pulses the first is complete
      // at the 24th chunk (7992 samples). The whole feed leaves all its pulses to drain_events.
      if (feed == Feed::chunks_333) ok(s->tick());
    }
    ok(s->close_input());
    events = drain_events(*s);
  }
  EventDigest d = check_events(events, s->current_transcript());
  // Destroyed before the process-wide worker count and feature flags change back, so no live
  // session sees them switch.
  s.reset();
  platform::metal::set_worker_count(saved);
  model::tq1s_metal::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(0);
  model::tq1s_metal::features::set_fast_metal_flavours(true, true);
  return d;
}

TEST(SessionDriverDeterministic, SameEventsForAnyFeedAndWorkers) {
  const EventDigest want = run(Feed::whole, false, 8);
  // Without this check, runs that produced no pulses at all would compare equal and pass.
  ASSERT_FALSE(want.pulse_transcripts.empty());
  EXPECT_TRUE(run(Feed::chunks_333, false, 8) == want) << "333-sample chunks";
  EXPECT_TRUE(run(Feed::feeder_thread, false, 8) == want) << "feeder thread";
  EXPECT_TRUE(run(Feed::whole, true, 8) == want) << "audio/text queue overlap";
  EXPECT_TRUE(run(Feed::feeder_thread, true, 3) == want) << "feeder thread with overlap, 3 workers";
  EXPECT_TRUE(run(Feed::whole, false, 1) == want) << "1 worker";
  EXPECT_TRUE(run(Feed::chunks_333, false, 3) == want) << "3 workers";
}

}  // namespace
}  // namespace vorel_metal::session
