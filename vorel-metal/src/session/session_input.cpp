/*
 * Buffers incoming samples, counts them in pulses, and drives a caller-supplied tick until events
 * or the final summary come out. Samples arrive directly through push_pcm or as feeder messages
 * that drain_feeder applies in order, both ending in the same buffer. Released samples live on
 * only in a running hash, so positions and digests still refer to the whole stream. The tick is
 * expected to queue events here; queue_finished ends the scheduler, and finish then hands out the
 * summary and marks the session finished.
 */
#include "vorel-metal/src/session/session_input.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "vorel-core/src/panic.h"

namespace vorel_metal::session {

using vorel_core::fail;

void SessionInput::FreeDigest::operator()(XXH64_state_s* state) const { XXH64_freeState(state); }

// The feeder capacity is only stored here; the channel is built when realtime_feeder asks for it.
// The hash state must be reset before its first update.
SessionInput::SessionInput(std::uint64_t pulse_samples_, std::optional<std::uint64_t> feeder_capacity)
    : pulse_samples(pulse_samples_), released_digest_(XXH64_createState()), feeder_capacity_(feeder_capacity) {
  if (!released_digest_) vorel_core::panic("XXH64 state allocation failed");
  XXH64_reset(released_digest_.get(), 0);
}

void SessionInput::append_pcm(std::span<const float> samples) {
  // An empty push does not start the clock, so the time marks the first real sample.
  if (!samples.empty() && !first_pcm_at) first_pcm_at = std::chrono::steady_clock::now();
  held_.insert(held_.end(), samples.begin(), samples.end());
  pulses_available = sample_count() / std::max<std::uint64_t>(1, pulse_samples);
}

std::span<const float> SessionInput::samples(std::uint64_t from, std::uint64_t to) const {
  // Once these checks pass, neither subtraction below can wrap. An empty range at either end of
  // the held samples is allowed.
  if (from < first_held_ || to < from || to > sample_count()) {
    vorel_core::panic(fmt::format("samples [{}, {}) outside the held samples [{}, {})", from, to, first_held_,
                                  sample_count()));
  }
  return std::span<const float>(held_).subspan(from - first_held_, to - from);
}

void SessionInput::pad_with_silence(std::uint64_t count) {
  // `count` is a stream position, so the released part is subtracted: with 300 released and 200
  // held, padding to 600 resizes the buffer to 300. pulses_available is not recomputed.
  if (count > sample_count()) held_.resize(count - first_held_, 0.0f);
}

void SessionInput::release_samples_before(std::uint64_t keep_from) {
  if (!release_samples || keep_from <= first_held_) return;
  const std::uint64_t dropped = std::min<std::uint64_t>(keep_from - first_held_, held_.size());
  // With 1000 samples held, 400 releasable ones wait because 600 would have to move; at 500 they
  // go.
  if (dropped < held_.size() - dropped) return;
  const std::span<const float> gone = std::span<const float>(held_).first(dropped);
  // Hash before erasing: `gone` is a view into `held_`, and the digest must take the samples in
  // stream order.
  XXH64_update(released_digest_.get(), gone.data(), gone.size_bytes());
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(dropped));
  // A large push leaves a large buffer behind: give it back once it is mostly empty.
  if (held_.capacity() > 4 * held_.size() + 4 * pulse_samples) held_.shrink_to_fit();
  // Grows by exactly what `held_` lost, which leaves sample_count() unchanged.
  first_held_ += dropped;
}

std::uint64_t SessionInput::samples_digest(std::uint64_t end) const {
  const std::span<const float> tail = samples(first_held_, end);
  std::unique_ptr<XXH64_state_s, FreeDigest> state(XXH64_createState());
  if (!state) vorel_core::panic("XXH64 state allocation failed");
  // Continues on a copy, so the running digest still covers only the released samples and this can
  // be called repeatedly.
  XXH64_copyState(state.get(), released_digest_.get());
  XXH64_update(state.get(), tail.data(), tail.size_bytes());
  return XXH64_digest(state.get());
}

Result<void> SessionInput::push_pcm(std::span<const float> samples) {
  if (finished) return fail("push_pcm after finish");
  if (closed) return fail("push_pcm after close_input");
  append_pcm(samples);
  return {};
}

void SessionInput::close() {
  const std::uint64_t per_pulse = std::max<std::uint64_t>(1, pulse_samples);
  closed = true;
  // A partial last pulse now counts: 2500 samples at 1000 per pulse were 2 available pulses while
  // open and become 3.
  pulses_available = sample_count() / per_pulse + (sample_count() % per_pulse != 0 ? 1 : 0);
}

Result<void> SessionInput::close_input() {
  if (finished) return fail("close_input after finish");
  if (closed) return fail("close_input called twice");
  close();
  return {};
}

void SessionInput::abort_input() {
  closed = true;
  // Samples before first_held_ are already gone, so the cut never falls below it and the
  // subtraction cannot wrap.
  const std::uint64_t keep = std::max(pulses_done * pulse_samples, first_held_);
  if (sample_count() > keep) held_.resize(keep - first_held_);
  pulses_available = pulses_done;
}

Result<std::unique_ptr<PcmFeeder>> SessionInput::realtime_feeder() {
  if (finished) return fail("realtime_feeder after finish");
  if (closed) return fail("realtime_feeder after close_input");
  // One feeder at a time: a second channel would replace the receiver the first producer sends to.
  if (feeder_rx_) return fail("realtime feeder already enabled");
  auto [sender, receiver] =
      bounded_channel<RealtimePcmCommand>(realtime_feeder_capacity(pulse_samples, feeder_capacity_));
  feeder_rx_.emplace(std::move(receiver));
  return std::unique_ptr<PcmFeeder>(std::make_unique<RealtimePcmFeeder>(std::move(sender)));
}

std::uint64_t SessionInput::ready_pulses() const {
  const std::uint64_t whole = sample_count() / std::max<std::uint64_t>(1, pulse_samples);
  // After close the partial last pulse may be decoded too: with 2500 samples at 1000 per pulse, 3
  // done against 2 whole gives 0 rather than a wrapped count.
  return whole > pulses_done ? whole - pulses_done : 0;
}

Result<void> SessionInput::apply(RealtimePcmCommand& command, std::uint64_t& pcm_messages) {
  if (auto* pcm_message = std::get_if<RealtimePcmCommand::Pcm>(&command.value)) {
    // Counted before the push, so a refused message is included.
    ++pcm_messages;
    return push_pcm(pcm_message->samples);
  }
  if (const auto* stats = std::get_if<RealtimePcmCommand::PushStats>(&command.value)) {
    feeder.observe_host_stats(stats->counter, stats->value);
    return {};
  }
  if (std::holds_alternative<RealtimePcmCommand::Close>(command.value)) return close_input();
  abort_input();
  return {};
}

Result<void> SessionInput::drain_feeder() {
  if (!feeder_rx_) return {};
  // The whole batch leaves the channel before any message is applied, which is why an error loses
  // the rest.
  std::deque<RealtimePcmCommand> messages = feeder_rx_->try_receive_all();
  std::uint64_t pcm_messages = 0;
  for (RealtimePcmCommand& command : messages) ZOV_TRY(apply(command, pcm_messages));
  feeder.observe_drained(pcm_messages);
  return {};
}

Result<std::uint64_t> SessionInput::begin_tick() {
  if (finished) return fail("tick after finish");
  // Measured before the drain, so pulses completed by messages taken in now are not reported as
  // already waiting.
  const std::uint64_t ready_before = ready_pulses();
  ZOV_TRY(drain_feeder());
  return ready_before;
}

void SessionInput::enter_finalizing() {
  if (state_ != SchedulerState::Streaming) vorel_core::panic("enter_finalizing outside Streaming");
  state_ = SchedulerState::Finalizing;
}

void SessionInput::queue_event(Event event) {
  if (state_ == SchedulerState::Done) vorel_core::panic("event queued after Finished");
  events_.push_back(std::move(event));
}

void SessionInput::queue_finished(SessionSummary summary) {
  // Must be queued before the state changes, since queue_event panics once the state is Done.
  queue_event(Event{Event::Finished{std::move(summary)}});
  state_ = SchedulerState::Done;
  feeder_rx_.reset();
}

Result<std::optional<Event>> SessionInput::next_event(const Tick& tick) {
  // Progress is judged within this call only: an earlier call's idle tick (no input yet) must not
  // stop later calls from ticking.
  bool progressed = true;
  while (events_.empty() && state_ != SchedulerState::Done && progressed) progressed = ZOV_TRY(tick());
  // Reached when the scheduler is Done or the last tick made no progress; neither is an error.
  if (events_.empty()) return std::optional<Event>();
  std::optional<Event> event(std::move(events_.front()));
  events_.pop_front();
  return event;
}

Result<SessionSummary> SessionInput::finish(const Tick& tick) {
  if (finished) return fail("finish called twice");
  // Samples the feeder sent before the close are the session's: take them in first.
  ZOV_TRY(drain_feeder());
  // The drain may already have applied a close message, and close_input would fail on a second
  // one.
  if (!closed) close();
  while (state_ != SchedulerState::Done) {
    if (!ZOV_TRY(tick())) break;
  }
  while (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    if (auto* done = std::get_if<Event::Finished>(&event.value)) {
      // Set only once a summary is found, so earlier failures leave the session open to another
      // finish.
      finished = true;
      feeder_rx_.reset();
      return std::move(done->summary);
    }
  }
  return fail("Session::finish: scheduler reached Done without emitting Finished");
}

}  // namespace vorel_metal::session
