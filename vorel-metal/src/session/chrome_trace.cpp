/*
 * Collects timeline events in memory and writes them out as one JSON document on request. A span
 * notes its start when built and pushes a finished event when destroyed, while instants and thread
 * names are pushed at once. All of them go through push, which takes the same lock as flush, so
 * threads can record side by side. Timestamps count from the moment the sink was built.
 */
#include "vorel-metal/src/session/chrome_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "vorel-metal/src/dump_files.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::session {
namespace {

using vorel_core::fail;
using vorel_core::Result;

// Whole microseconds of a duration; 0 for a negative one.
std::uint64_t micros(ChromeTraceSink::Clock::duration d) {
  // The cast drops the fraction, so 1999 ns becomes 1.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Name, category and phase are escaped here, but args goes in unchanged, so whoever builds it must
// supply valid JSON. An event without a duration gets no "dur" key at all.
void append_event(std::string& out, const ChromeTraceEvent& e) {
  out += fmt::format(R"({{"name":"{}","cat":"{}","ph":"{}","ts":{})", json_escape(e.name), json_escape(e.cat),
                     json_escape(std::string_view(&e.ph, 1)), e.ts);
  if (e.dur) out += fmt::format(R"(,"dur":{})", *e.dur);
  out += fmt::format(R"(,"pid":{},"tid":{})", e.pid, e.tid);
  if (e.args) out += fmt::format(R"(,"args":{})", *e.args);
  out += '}';
}

}  // namespace

ChromeTraceSpan::ChromeTraceSpan(std::shared_ptr<ChromeTraceSink> sink, std::string name, std::string cat,
                                 std::uint32_t tid, std::optional<std::string> args)
    : sink_(std::move(sink)),
      name_(std::move(name)),
      cat_(std::move(cat)),
      args_(std::move(args)),
      start_(ChromeTraceSink::Clock::now()),
      tid_(tid) {}

ChromeTraceSpan::~ChromeTraceSpan() {
  // A moved-from span has a null sink and records nothing, so moving a span still yields a single
  // event.
  if (!sink_) return;
  // The end is read before push, so time spent waiting for the event lock does not count towards
  // the span.
  const auto end = ChromeTraceSink::Clock::now();
  sink_->push(ChromeTraceEvent{.name = std::move(name_),
                               .cat = std::move(cat_),
                               .ph = 'X',
                               .ts = micros(start_ - sink_->start_),
                               .dur = micros(end - start_),
                               .pid = 1,
                               .tid = tid_,
                               .args = std::move(args_)});
}

ChromeTraceSink::ChromeTraceSink(std::string path) : path_(std::move(path)), start_(Clock::now()) {}

std::shared_ptr<ChromeTraceSink> ChromeTraceSink::from_config(const std::optional<std::string>& path,
                                                              const std::optional<std::string>& fallback_path) {
  // The choice depends on whether a path is present, not on its content.
  const std::optional<std::string>& chosen = path ? path : fallback_path;
  if (!chosen) return nullptr;
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<ChromeTraceSink> sink(new ChromeTraceSink(*chosen));
  sink->metadata(kSessionTraceThread, "session scheduler");
  sink->metadata(kBlindArTraceThread, "blind AR worker");
  return sink;
}

void ChromeTraceSink::push(ChromeTraceEvent event) {
  WorkspaceLock lock(events_);
  // The flag is read under the lock, as the list itself is.
  if (events_.poisoned) return;
  events_.value.push_back(std::move(event));
}

ChromeTraceSpan ChromeTraceSink::span(std::shared_ptr<ChromeTraceSink> sink, std::string name, std::string cat,
                                      std::uint32_t tid, std::optional<std::string> args) {
  return ChromeTraceSpan(std::move(sink), std::move(name), std::move(cat), tid, std::move(args));
}

// An instant is a complete event whose duration is present and zero, so "dur":0 is written out.
void ChromeTraceSink::instant(std::string name, std::string cat, std::optional<std::string> args) {
  push(ChromeTraceEvent{.name = std::move(name),
                        .cat = std::move(cat),
                        .ph = 'X',
                        .ts = micros(Clock::now() - start_),
                        .dur = 0,
                        .pid = 1,
                        .tid = kSessionTraceThread,
                        .args = std::move(args)});
}

// The name is escaped here because append_event copies args as it stands; a quote in the name
// would otherwise break the JSON.
void ChromeTraceSink::metadata(std::uint32_t tid, std::string_view thread_name) {
  push(ChromeTraceEvent{.name = "thread_name",
                        .cat = "__metadata",
                        .ph = 'M',
                        .ts = 0,
                        .dur = std::nullopt,
                        .pid = 1,
                        .tid = tid,
                        .args = fmt::format(R"({{"name":"{}"}})", json_escape(thread_name))});
}

Result<void> ChromeTraceSink::flush() {
  // The lock is held until the file is closed, so a push from another thread waits for the disk
  // write and the written list is one consistent snapshot.
  WorkspaceLock lock(events_);
  if (events_.poisoned) return fail("chrome trace event lock poisoned");
  std::string text = "{\"traceEvents\":[\n";
  for (std::size_t i = 0; i < events_.value.size(); ++i) {
    // JSON allows no trailing comma, so the separator goes before each event but the first.
    if (i > 0) text += ",\n";
    append_event(text, events_.value[i]);
  }
  text += "\n],\"displayTimeUnit\":\"ms\"}\n";
  const auto write_error = [&](int error) {
    return fail(fmt::format("write Chrome trace to {}: {}", path_, dump_files::os_error_text(error)));
  };
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return write_error(errno);
  // The error is kept in its own variable, so the close that follows cannot overwrite it through
  // errno. Bytes already written stay in the truncated file.
  if (const int error = dump_files::write_all(fd, std::as_bytes(std::span(text))); error != 0) {
    ::close(fd);
    return write_error(error);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return write_error(errno);
  return {};
}

}  // namespace vorel_metal::session
