// In-process recorder of signpost intervals, read by tests. Off until enabled; holds at most
// RECORDER_CAPACITY events and counts the ones it had to drop. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zov_platform::signpost {

enum class Phase : std::uint8_t { Begin, End };

struct Event {
  Phase phase;
  std::string name;     // signpost name
  std::string message;  // formatted message text
  std::uint64_t id;
  bool operator==(const Event&) const = default;
};

inline constexpr std::size_t RECORDER_CAPACITY = 4096;

void enable_recorder();
void disable_recorder();
bool recorder_enabled();

// Appends one event (dropped when the recorder is off or full).
void record(Phase phase, const char* name, const char* message, std::uint64_t id);

// Returns the recorded events in order and empties the recorder.
std::vector<Event> take_events();
// Events dropped because the recorder was full, since the process started.
std::uint64_t dropped_events();

}  // namespace zov_platform::signpost
