// The session's timeline in the Chrome trace-event format: events collected in memory by the
// session thread and the blind-AR worker, written as one file by the finalize step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_metal::session {

inline constexpr std::uint32_t kSessionTraceThread = 1;   // "session scheduler"
inline constexpr std::uint32_t kBlindArTraceThread = 2;   // "blind AR worker"

struct ChromeTraceEvent {
  std::string name;
  std::string cat;
  char ph = 'X';  // 'X' complete, 'M' metadata
  std::uint64_t ts = 0;  // microseconds since the sink's start
  std::optional<std::uint64_t> dur;
  std::uint32_t pid = 1;
  std::uint32_t tid = kSessionTraceThread;
  std::optional<std::string> args;  // a complete JSON object, written as is
  bool operator==(const ChromeTraceEvent&) const = default;
};

class ChromeTraceSink;

// Records one complete event, from its creation to its destruction.
class ChromeTraceSpan {
 public:
  ChromeTraceSpan(std::shared_ptr<ChromeTraceSink> sink, std::string name, std::string cat, std::uint32_t tid,
                  std::optional<std::string> args);
  ChromeTraceSpan(ChromeTraceSpan&&) noexcept = default;
  ChromeTraceSpan& operator=(ChromeTraceSpan&&) = delete;
  ChromeTraceSpan(const ChromeTraceSpan&) = delete;
  ChromeTraceSpan& operator=(const ChromeTraceSpan&) = delete;
  ~ChromeTraceSpan();

 private:
  std::shared_ptr<ChromeTraceSink> sink_;
  std::string name_;
  std::string cat_;
  std::optional<std::string> args_;
  std::chrono::steady_clock::time_point start_;
  std::uint32_t tid_;
};

// Shared by the session and its blind-AR worker; recording never fails.
class ChromeTraceSink {
 public:
  using Clock = std::chrono::steady_clock;

  // No sink when both paths are absent; otherwise a sink on the first present path holding the
  // metadata of threads 1 and 2. Touches no file.
  static std::shared_ptr<ChromeTraceSink> from_config(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& fallback_path);

  // Appends `event`; dropped when the event list is poisoned.
  void push(ChromeTraceEvent event);
  static ChromeTraceSpan span(std::shared_ptr<ChromeTraceSink> sink, std::string name, std::string cat,
                              std::uint32_t tid, std::optional<std::string> args = std::nullopt);
  // A complete event of duration 0 on thread 1, now.
  void instant(std::string name, std::string cat, std::optional<std::string> args = std::nullopt);
  // The "thread_name" metadata event of `tid`.
  void metadata(std::uint32_t tid, std::string_view thread_name);
  // Writes every event (they stay recorded) to the file, created or truncated.
  vorel_core::Result<void> flush();

  const std::string& path() const { return path_; }

 private:
  friend class ChromeTraceSpan;
  explicit ChromeTraceSink(std::string path);

  struct Events {
    std::mutex mutex;
    bool poisoned = false;
    std::vector<ChromeTraceEvent> value;
  };
  std::string path_;
  Clock::time_point start_;
  Events events_;
};

}  // namespace vorel_metal::session
