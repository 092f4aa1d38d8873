/*
 * Keeps signpost events in one process-wide list guarded by a mutex, with an atomic flag that is
 * tested before the lock so that a disabled recorder costs little. Events are appended until the
 * capacity is reached and counted as dropped after that; taking the events empties the list and
 * makes room again, but leaves the drop count as it is.
 */
#include "platform/signpost/src/recorder.h"

#include <atomic>
#include <mutex>

namespace zov_platform::signpost {
namespace {

struct Recorder {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::vector<Event> events;
  std::uint64_t dropped = 0;
};

Recorder& recorder() {
  static Recorder* r = new Recorder();  // never destroyed: intervals may close during static teardown
  return *r;
}

}  // namespace

void enable_recorder() { recorder().enabled.store(true, std::memory_order_release); }
void disable_recorder() { recorder().enabled.store(false, std::memory_order_release); }
bool recorder_enabled() { return recorder().enabled.load(std::memory_order_acquire); }

void record(Phase phase, const char* name, const char* message, std::uint64_t id) {
  Recorder& r = recorder();
  // The flag is read outside the lock, so a call that has already passed this test can still
  // append just after disable_recorder() returns.
  if (!r.enabled.load(std::memory_order_acquire)) return;
  std::lock_guard lock(r.mutex);
  if (r.events.size() >= RECORDER_CAPACITY) {
    ++r.dropped;
    return;
  }
  r.events.push_back(Event{phase, name, message, id});
}

std::vector<Event> take_events() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  std::vector<Event> out;
  // Swapping hands over the whole list without copying events while the lock is held.
  out.swap(r.events);
  return out;
}

std::uint64_t dropped_events() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  return r.dropped;
}

}  // namespace zov_platform::signpost
