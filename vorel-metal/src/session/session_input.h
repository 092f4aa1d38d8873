// The input half of a session: the sample buffer and pulse counts, the open / closed / finished
// lifecycle, the realtime feeder's channel, the scheduler state and the event queue, with
// `next_event` and `finish` as loops over the session's tick. Sample positions are positions in the
// stream; samples that nothing reads any more are released, and a running digest keeps their hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vorel-metal/src/session/feeder.h"
#include "vorel-metal/src/session/pulse_stats.h"
#include "vorel-metal/src/session/session.h"

struct XXH64_state_s;

namespace vorel_metal::session {

// `Streaming` while pulses are decoded; `Finalizing` once the input is closed and every pulse is
// decoded; `Done` once `Finished` is queued. There is no way back.
enum class SchedulerState { Streaming, Finalizing, Done };

class SessionInput {
 public:
  // The session's tick: one unit of work, whether it made progress.
  using Tick = std::function<Result<bool>()>;

  SessionInput(std::uint64_t pulse_samples, std::optional<std::uint64_t> feeder_capacity);

  std::optional<std::chrono::steady_clock::time_point> first_pcm_at;
  std::uint64_t pulse_samples;
  std::uint64_t pulses_done = 0;
  std::uint64_t pulses_available = 0;
  std::uint64_t pulse_counter = 0;
  bool closed = false;
  bool finished = false;
  RealtimeFeederMetrics feeder;
  // Off, release_samples_before keeps every sample (a reference run).
  bool release_samples = true;

  // Appends the samples; pulses available = floor(buffered / pulse samples).
  Result<void> push_pcm(std::span<const float> samples);
  // Closes the input; pulses available = ceil(buffered / pulse samples).
  Result<void> close_input();
  // Closes the input and drops every sample past the decoded pulses, so that none is decoded.
  void abort_input();
  // Opens the feeder channel; the session keeps its receiving half.
  Result<std::unique_ptr<PcmFeeder>> realtime_feeder();

  // The first steps of every tick: refuses a finished session, notes the pulses waiting, then
  // applies every queued feeder message in order (the first failing one ends the drain with its
  // error and discards the rest). Returns the pulses that were waiting before the drain.
  Result<std::uint64_t> begin_tick();
  // Applies every queued feeder message in order; the first failing one ends the drain with its
  // error and discards the rest.
  Result<void> drain_feeder();
  // Whole pulses buffered and not yet decoded.
  std::uint64_t ready_pulses() const;

  // Samples received so far (and silence padded), released ones included.
  std::uint64_t sample_count() const { return first_held_ + held_.size(); }
  // The first sample still held; those before it are released.
  std::uint64_t first_held_sample() const { return first_held_; }
  // Samples [first_held_sample(), sample_count()).
  std::span<const float> held_samples() const { return held_; }
  // Samples [from, to) of the stream; a range not held is a programming error.
  std::span<const float> samples(std::uint64_t from, std::uint64_t to) const;
  // Extends the stream with zeros to `count` samples.
  void pad_with_silence(std::uint64_t count);
  // Releases the samples before `keep_from`, once they are at least as many as the samples kept
  // (so each sample is moved a bounded number of times); their bytes go into the running digest.
  void release_samples_before(std::uint64_t keep_from);
  // XXH64 (seed 0) of samples [0, end) as little-endian f32 bytes; `end` is a held position (or the
  // end of the stream).
  std::uint64_t samples_digest(std::uint64_t end) const;

  SchedulerState scheduler_state() const { return state_; }
  // Streaming -> Finalizing.
  void enter_finalizing();
  // Queues an event; none may follow `Finished`.
  void queue_event(Event event);
  // Queues `Finished` and moves to `Done`; the feeder channel closes, so producers fail instead of
  // waiting on a channel that nothing drains any more.
  void queue_finished(SessionSummary summary);
  const std::deque<Event>& events() const { return events_; }

  // While no event is queued, the scheduler is not `Done` and the previous tick of this call (if
  // any) made progress: tick. Then the oldest event, or none.
  Result<std::optional<Event>> next_event(const Tick& tick);
  // Closes the input, ticks until `Done` or a tick without progress, and returns the summary of the
  // first `Finished` event (discarding the events before it). A failure leaves the session
  // unfinished, so finish can be called again.
  Result<SessionSummary> finish(const Tick& tick);

  // The feeder channel's receiving half, while it is open.
  const RealtimePcmReceiver* feeder_receiver() const { return feeder_rx_ ? &*feeder_rx_ : nullptr; }

 private:
  void append_pcm(std::span<const float> samples);
  void close();
  Result<void> apply(RealtimePcmCommand& command, std::uint64_t& pcm_messages);

  struct FreeDigest {
    void operator()(XXH64_state_s* state) const;
  };
  // Samples [first_held_, first_held_ + held_.size()); released_digest_ covers [0, first_held_).
  std::vector<float> held_;
  std::uint64_t first_held_ = 0;
  std::unique_ptr<XXH64_state_s, FreeDigest> released_digest_;
  std::optional<std::uint64_t> feeder_capacity_;
  SchedulerState state_ = SchedulerState::Streaming;
  std::optional<RealtimePcmReceiver> feeder_rx_;
  std::deque<Event> events_;
};

}  // namespace vorel_metal::session
