#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/session/session_input.h"

namespace vorel_metal::session {
namespace {

using vorel_core::fail;

constexpr std::uint64_t kPulseMs = 240;
constexpr std::uint64_t kPulseSamples = kPulseMs * 16;

// A stand-in for the session driver over the input half: one pulse per tick (queuing its
// PulseStats), the last partial pulse padded with zeros, then the finalize step once the input is
// closed and every pulse is decoded. `finalize_failures` finalize steps fail before one succeeds.
struct ScriptedSession {
  explicit ScriptedSession(std::uint64_t pulse_samples = kPulseSamples,
                           std::optional<std::uint64_t> feeder_capacity = std::nullopt)
      : input(pulse_samples, feeder_capacity) {}

  SessionInput input;
  int ticks = 0;
  int finalize_failures = 0;

  Result<bool> tick() {
    ++ticks;
    const std::uint64_t ready_before = ZOV_TRY(input.begin_tick());
    switch (input.scheduler_state()) {
      case SchedulerState::Done:
        return false;
      case SchedulerState::Finalizing:
        if (finalize_failures > 0) {
          --finalize_failures;
          return fail("finalize step failed");
        }
        input.queue_finished(summary());
        return true;
      case SchedulerState::Streaming:
        break;
    }
    const std::uint64_t ready = input.ready_pulses();
    input.feeder.observe_ready(ready_before, ready);
    if (ready == 0) {
      if (!input.closed) return false;
      if (input.pulses_available == input.pulses_done) {
        input.enter_finalizing();
        return true;
      }
      input.pad_with_silence((input.pulses_done + 1) * input.pulse_samples);
    }
    input.pulse_counter = ++input.pulses_done;
    PulseStats stats;
    stats.audio_ms = input.pulse_counter * kPulseMs;
    stats.realtime = record_realtime_metrics_for_pulse(input.feeder);
    input.queue_event(Event{Event::PulseStats{std::move(stats)}});
    return true;
  }
  SessionSummary summary() const {
    SessionSummary out;
    out.pulses = input.pulse_counter;
    return out;
  }
  SessionInput::Tick tick_fn() {
    return [this] { return tick(); };
  }
  Result<std::optional<Event>> next_event() { return input.next_event(tick_fn()); }
  Result<SessionSummary> finish() { return input.finish(tick_fn()); }
};

std::vector<float> samples(std::uint64_t n, float first = 0.0f) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

template <class R>
std::string error_of(const R& r) {
  return r.has_value() ? std::string() : r.error().what();
}

// Every event up to and including the first that next_event does not return.
std::vector<Event> drain(ScriptedSession& s) {
  std::vector<Event> out;
  while (true) {
    auto e = s.next_event();
    EXPECT_TRUE(e.has_value()) << error_of(e);
    if (!e || !*e) return out;
    out.push_back(std::move(**e));
  }
}

TEST(SessionInput, MisuseMessages) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSession&)> setup;
    std::function<std::string(ScriptedSession&)> op;
    const char* message;
  };
  const auto push = [](ScriptedSession& s) { return error_of(s.input.push_pcm(samples(3))); };
  const auto close = [](ScriptedSession& s) { return error_of(s.input.close_input()); };
  const auto feeder = [](ScriptedSession& s) { return error_of(s.input.realtime_feeder()); };
  const auto closed = [](ScriptedSession& s) { ASSERT_TRUE(s.input.close_input().has_value()); };
  const auto finished = [](ScriptedSession& s) { ASSERT_TRUE(s.finish().has_value()); };
  const Case cases[] = {
      {"push after close", closed, push, "push_pcm after close_input"},
      {"push after finish", finished, push, "push_pcm after finish"},
      {"close twice", closed, close, "close_input called twice"},
      {"close after finish", finished, close, "close_input after finish"},
      {"tick after finish", finished, [](ScriptedSession& s) { return error_of(s.tick()); }, "tick after finish"},
      {"finish twice", finished, [](ScriptedSession& s) { return error_of(s.finish()); }, "finish called twice"},
      {"feeder after finish", finished, feeder, "realtime_feeder after finish"},
      {"feeder after close", closed, feeder, "realtime_feeder after close_input"},
      {"second feeder", [](ScriptedSession& s) { ASSERT_TRUE(s.input.realtime_feeder().has_value()); }, feeder,
       "realtime feeder already enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s;
    c.setup(s);
    EXPECT_EQ(c.op(s), c.message);
  }
}

TEST(SessionInput, PulsesAvailableFollowTheInput) {
  ScriptedSession s;
  ASSERT_TRUE(s.input.push_pcm({}).has_value());
  EXPECT_FALSE(s.input.first_pcm_at.has_value());  // the wall clock starts with the first sample
  ASSERT_TRUE(s.input.push_pcm(samples(kPulseSamples * 5 / 2)).has_value());
  EXPECT_TRUE(s.input.first_pcm_at.has_value());
  EXPECT_EQ(s.input.pulses_available, 2u);
  EXPECT_EQ(s.input.ready_pulses(), 2u);
  ASSERT_TRUE(s.input.close_input().has_value());
  EXPECT_EQ(s.input.pulses_available, 3u);  // the partial pulse counts once closed
}

// An idle tick (no input yet) stops only the call that made it: once samples arrive, the next
// call ticks again and returns the pulse's event.
TEST(SessionInput, NoProgressThenInputThenEvent) {
  ScriptedSession s;
  auto none = s.next_event();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(s.ticks, 1);
  ASSERT_TRUE(s.input.push_pcm(samples(kPulseSamples)).has_value());
  auto event = s.next_event();
  ASSERT_TRUE(event.has_value()) << error_of(event);
  ASSERT_TRUE(event->has_value());
  const auto* stats = std::get_if<Event::PulseStats>(&(*event)->value);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->stats.audio_ms, kPulseMs);
  EXPECT_EQ(s.ticks, 2);
  auto after = s.next_event();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// Aborting with 2.5 pulses buffered and one decoded keeps one pulse of samples and decodes
// nothing more.
TEST(SessionInput, AbortAtTwoAndAHalfPulses) {
  ScriptedSession s;
  ASSERT_TRUE(s.input.push_pcm(samples(kPulseSamples * 5 / 2)).has_value());
  auto first = s.next_event();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(s.input.pulses_done, 1u);
  s.input.abort_input();
  EXPECT_TRUE(s.input.closed);
  EXPECT_EQ(s.input.sample_count(), kPulseSamples);
  EXPECT_EQ(s.input.pulses_available, 1u);
  const std::vector<Event> rest = drain(s);
  ASSERT_EQ(rest.size(), 1u);  // Finished alone
  const auto* done = std::get_if<Event::Finished>(&rest[0].value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->summary.pulses, 1u);
  EXPECT_EQ(s.input.pulses_done, 1u);
  EXPECT_EQ(s.input.sample_count(), kPulseSamples);
}

// A failing finish leaves the session unfinished with its events; the retry returns the summary,
// and Finished is the last event a session ever queues.
TEST(SessionInput, FinishFailsThenRetried) {
  ScriptedSession s;
  ASSERT_TRUE(s.input.push_pcm(samples(kPulseSamples * 3 / 2)).has_value());
  s.finalize_failures = 1;
  EXPECT_EQ(error_of(s.finish()), "finalize step failed");
  EXPECT_FALSE(s.input.finished);
  EXPECT_TRUE(s.input.closed);
  EXPECT_EQ(s.input.scheduler_state(), SchedulerState::Finalizing);
  EXPECT_EQ(s.input.events().size(), 2u);  // both pulses, the second padded
  EXPECT_EQ(s.input.sample_count(), 2 * kPulseSamples);
  auto summary = s.finish();
  ASSERT_TRUE(summary.has_value()) << error_of(summary);
  EXPECT_EQ(summary->pulses, 2u);
  EXPECT_TRUE(s.input.finished);
  EXPECT_TRUE(s.input.events().empty());
  const int ticks = s.ticks;
  auto none = s.next_event();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(s.ticks, ticks);  // a finished session is not ticked
  EXPECT_THROW(s.input.queue_event(Event{Event::CommitAppend{"late", 1}}), vorel_core::Panic);
}

TEST(SessionInput, FinishedIsTheLastEvent) {
  ScriptedSession s;
  ASSERT_TRUE(s.input.push_pcm(samples(kPulseSamples * 3 / 2)).has_value());
  ASSERT_TRUE(s.input.close_input().has_value());
  const std::vector<Event> events = drain(s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Event::PulseStats>(events[0].value));
  EXPECT_TRUE(std::holds_alternative<Event::PulseStats>(events[1].value));
  EXPECT_TRUE(std::holds_alternative<Event::Finished>(events[2].value));
  EXPECT_EQ(s.input.scheduler_state(), SchedulerState::Done);
  // Finished was taken by next_event, so finish finds none; the session stays unfinished.
  EXPECT_EQ(error_of(s.finish()), "Session::finish: scheduler reached Done without emitting Finished");
  EXPECT_FALSE(s.input.finished);
}

TEST(SessionInput, FinishWithoutFinishedFails) {
  SessionInput input(kPulseSamples, std::nullopt);
  int ticks = 0;
  const auto idle = [&]() -> Result<bool> {
    ++ticks;
    return false;
  };
  EXPECT_EQ(error_of(input.finish(idle)), "Session::finish: scheduler reached Done without emitting Finished");
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(input.finished);
  EXPECT_TRUE(input.closed);
}

// A feeder's Pcm, Close, Close: the tick fails on the second Close after the samples were appended
// and the input closed.
TEST(SessionInput, FeederMessagesAppliedInOrder) {
  ScriptedSession s;
  auto feeder = s.input.realtime_feeder();
  ASSERT_TRUE(feeder.has_value());
  ASSERT_TRUE((*feeder)->push_pcm(samples(kPulseSamples / 2)).has_value());
  ASSERT_TRUE((*feeder)->close_input().has_value());
  ASSERT_TRUE((*feeder)->close_input().has_value());
  ASSERT_TRUE((*feeder)->push_stats(5, 1.0).has_value());  // discarded with the failing drain
  EXPECT_EQ(error_of(s.tick()), "close_input called twice");
  EXPECT_EQ(s.input.sample_count(), kPulseSamples / 2);
  EXPECT_TRUE(s.input.closed);
  EXPECT_EQ(s.input.pulses_available, 1u);
  EXPECT_EQ(s.input.feeder.pulse, RealtimePulseFigures{});  // a failed drain counts nothing
  EXPECT_EQ(s.input.feeder_receiver()->len(), 0u);
}

TEST(SessionInput, FeederFiguresFromTheDrain) {
  ScriptedSession s;
  auto feeder = std::move(s.input.realtime_feeder().value());
  ASSERT_TRUE(feeder->push_stats(7, 2.5).has_value());
  ASSERT_TRUE(feeder->push_pcm(samples(kPulseSamples * 2)).has_value());
  ASSERT_TRUE(feeder->push_stats(9, std::nan("")).has_value());
  ASSERT_TRUE(feeder->push_pcm(samples(kPulseSamples)).has_value());
  ASSERT_TRUE(feeder->push_stats(3, 1.0).has_value());
  auto event = s.next_event();  // drains, then decodes one of the three waiting pulses
  ASSERT_TRUE(event.has_value() && event->has_value());
  const RealtimePulseFigures& figures = std::get<Event::PulseStats>((*event)->value).stats.realtime;
  // messages, drained, ready, lag, host value, host counter
  EXPECT_EQ(figures, (RealtimePulseFigures{2, 2, 3, 2, 2.5, 3}));
  EXPECT_EQ(s.input.feeder.pulse, (RealtimePulseFigures{0, 0, 0, 0, 0.0, 3}));
}

// A feeder stops at Done and when finish returns: nothing would drain it any more, so producers
// are told instead of blocking on a full channel.
TEST(SessionInput, FeederClosedAtDoneAndAfterFinish) {
  {
    ScriptedSession s;
    auto feeder = std::move(s.input.realtime_feeder().value());
    ASSERT_TRUE(feeder->push_pcm(samples(10)).has_value());
    ASSERT_TRUE(feeder->close_input().has_value());
    const std::vector<Event> events = drain(s);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<Event::Finished>(events.back().value));
    EXPECT_EQ(error_of(feeder->push_pcm(samples(1))), "realtime session is closed");
  }
  {
    ScriptedSession s;
    auto feeder = std::move(s.input.realtime_feeder().value());
    ASSERT_TRUE(feeder->push_pcm(samples(10)).has_value());
    ASSERT_TRUE(s.next_event().has_value());  // drained before finish closes the input
    ASSERT_TRUE(s.finish().has_value());
    EXPECT_EQ(error_of(feeder->push_pcm(samples(1))), "realtime session is closed");
    EXPECT_EQ(error_of(feeder->push_stats(1, 1.0)), "realtime session is closed");
    EXPECT_EQ(error_of(feeder->close_input()), "realtime session is closed");
    EXPECT_EQ(error_of(feeder->abort_input()), "realtime session is closed");
  }
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The channel holds its capacity of messages and no more: the next push waits until a tick drains.
TEST(SessionFeederConcurrent, CapacityBlocksUntilDrained) {
  struct Case {
    std::uint64_t pulse_ms;
    std::optional<std::uint64_t> configured;
    std::uint64_t capacity;
  };
  const Case cases[] = {{240, std::nullopt, 960}, {480, std::nullopt, 1920}, {240, 0, 960}, {240, 7, 7},
                        {10, std::nullopt, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    ScriptedSession s(c.pulse_ms * 16, c.configured);
    auto feeder = std::move(s.input.realtime_feeder().value());
    ASSERT_EQ(s.input.feeder_receiver()->capacity(), c.capacity);
    std::atomic<std::uint64_t> sent{0};
    std::thread producer([&] {
      const float one = 1.0f;
      for (std::uint64_t i = 0; i <= c.capacity; ++i) {
        if (!feeder->push_pcm({&one, 1}).has_value()) return;
        sent.fetch_add(1);
      }
    });
    ASSERT_TRUE(eventually([&] { return s.input.feeder_receiver()->len() == c.capacity; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent.load(), c.capacity);  // the last push waits
    ASSERT_TRUE(s.input.begin_tick().has_value());
    EXPECT_EQ(s.input.sample_count(), c.capacity);
    producer.join();  // released by the drain
    EXPECT_EQ(sent.load(), c.capacity + 1);
    ASSERT_TRUE(s.input.begin_tick().has_value());
    EXPECT_EQ(s.input.sample_count(), c.capacity + 1);
  }
}

// Dropping the session releases a producer waiting on a full channel; every later operation fails.
TEST(SessionFeederConcurrent, ClosedAfterDrop) {
  auto s = std::make_unique<ScriptedSession>(kPulseSamples, 1);
  auto feeder = std::move(s->input.realtime_feeder().value());
  ASSERT_TRUE(feeder->push_pcm(samples(4)).has_value());
  std::string blocked_result = "(not returned)";
  std::thread producer([&] { blocked_result = error_of(feeder->push_pcm(samples(4))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.reset();
  producer.join();
  EXPECT_EQ(blocked_result, "realtime session is closed");
  EXPECT_EQ(error_of(feeder->push_stats(1, 2.0)), "realtime session is closed");
  EXPECT_EQ(error_of(feeder->close_input()), "realtime session is closed");
  EXPECT_EQ(error_of(feeder->abort_input()), "realtime session is closed");
}

// A producer thread streams through a small channel while the session thread keeps draining it
// with next_event; every sample arrives once, in order, and the figures add up.
TEST(SessionFeederConcurrent, ProducerAgainstDrainingTicks) {
  constexpr std::uint64_t kPulse = 64;
  constexpr int kMessages = 400;
  ScriptedSession s(kPulse, 4);
  auto feeder = std::move(s.input.realtime_feeder().value());
  std::uint64_t total = 0;
  std::thread producer([&] {
    float next = 0.0f;
    for (int i = 0; i < kMessages; ++i) {
      const std::uint64_t n = static_cast<std::uint64_t>(i % 37 + 1);
      ASSERT_TRUE(feeder->push_pcm(samples(n, next)).has_value());
      next += static_cast<float>(n);
      total += n;
      if (i % 50 == 0) {
        ASSERT_TRUE(feeder->push_stats(static_cast<std::uint64_t>(i), i).has_value());
      }
    }
    ASSERT_TRUE(feeder->close_input().has_value());
  });
  std::uint64_t drained = 0;
  bool finished = false;
  while (!finished) {
    auto event = s.next_event();
    ASSERT_TRUE(event.has_value()) << error_of(event);
    if (!event->has_value()) {
      std::this_thread::yield();
      continue;
    }
    if (const auto* stats = std::get_if<Event::PulseStats>(&(*event)->value)) {
      drained += stats->stats.realtime.feeder_messages_drained;
    }
    finished = std::holds_alternative<Event::Finished>((*event)->value);
  }
  producer.join();
  EXPECT_EQ(drained + s.input.feeder.pulse.feeder_messages_drained, static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(s.input.feeder.pulse.host_counter, 350u);
  ASSERT_GE(s.input.sample_count(), total);
  const std::span<const float> got = s.input.samples(0, total);
  for (std::uint64_t i = 0; i < total; ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
  EXPECT_EQ(error_of(feeder->push_pcm(samples(1))), "realtime session is closed");
}

}  // namespace
}  // namespace vorel_metal::session
