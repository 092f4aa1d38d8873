// A scripted engine session for the backend's tests and benchmark: events queued by the test or
// by its push hook, failures on demand, and a probe the test reads from its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel-metal/src/session/session.h"

namespace zov_ffi::test {

using vorel_core::Exception;
using vorel_core::Result;
using vorel_metal::session::Event;
using vorel_metal::session::SessionSummary;

// Closed until opened once; then every wait passes.
class Gate {
 public:
  std::atomic<int> waiters{0};  // waits begun so far

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    ++waiters;
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What a test observes of its sessions, from any thread.
struct SessionProbe {
  std::atomic<int> pushes{0};
  std::atomic<std::uint64_t> samples{0};
  std::atomic<int> finishes{0};
  std::atomic<int> alive{0};
};

inline Event pulse_event(std::string transcript) {
  Event::PulseStats stats;
  stats.stats.transcript = std::move(transcript);
  return Event{std::move(stats)};
}
inline Event commit_event(std::string text, std::uint64_t tokens = 1) { return Event{Event::CommitAppend{std::move(text), tokens}}; }
inline Event finished_event(std::string text) {
  SessionSummary summary;
  summary.text = std::move(text);
  return Event{Event::Finished{std::move(summary)}};
}

class FakeSession final : public vorel_metal::session::Session {
 public:
  explicit FakeSession(std::shared_ptr<SessionProbe> probe = std::make_shared<SessionProbe>()) : probe_(std::move(probe)) {
    ++probe_->alive;
  }
  ~FakeSession() override { --probe_->alive; }

  // Runs first in every push; it may queue events, wait or throw.
  std::function<void(FakeSession&, std::span<const float>)> on_push;
  std::deque<Event> events;
  std::optional<Exception> push_error;
  std::optional<Exception> next_event_error;  // returned once the queue is empty
  std::optional<Exception> finish_error;
  std::string final_text;

  std::uint32_t sample_rate() const override { return vorel_metal::session::kSampleRate; }
  Result<void> push_pcm(std::span<const float> samples) override {
    if (on_push) on_push(*this, samples);
    if (push_error) return vorel_core::Unexpected(*push_error);
    ++probe_->pushes;
    probe_->samples += samples.size();
    return {};
  }
  Result<void> close_input() override { return {}; }
  void abort_input() override {}
  Result<bool> tick() override { return false; }
  Result<std::optional<Event>> next_event() override {
    if (events.empty()) {
      if (next_event_error) return vorel_core::Unexpected(*next_event_error);
      return std::optional<Event>();
    }
    Event e = std::move(events.front());
    events.pop_front();
    return std::optional<Event>(std::move(e));
  }
  Result<SessionSummary> finish() override {
    ++probe_->finishes;
    if (finish_error) return vorel_core::Unexpected(*finish_error);
    SessionSummary summary;
    summary.text = final_text;
    return summary;
  }
  std::string current_transcript() const override { return {}; }
  Result<std::unique_ptr<vorel_metal::session::PcmFeeder>> realtime_feeder() override {
    return vorel_core::fail("realtime_feeder: not scripted");
  }
  Result<void> load_shed_audio_kv() override { return {}; }

  // Shared: the probe outlives the session.
  std::shared_ptr<SessionProbe> probe() const { return probe_; }

 private:
  std::shared_ptr<SessionProbe> probe_;
};

}  // namespace zov_ffi::test
