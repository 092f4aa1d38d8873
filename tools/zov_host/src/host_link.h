// The host's end of the link: it loads the library with dlopen, attaches its own table and lends
// and receives frames through the two tables. Library frames are copied and given back at once;
// host frames live until the library frees them. One per process, as the library allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/zov_host/src/host_error.h"
#include "zov-ffi/src/link_table.h"

namespace zov_host {

using Bytes = std::vector<std::uint8_t>;

struct LinkCounts {
  std::size_t host_lent = 0;
  std::size_t host_freed = 0;
  std::size_t bad_frees = 0;  // unknown pointer or second free
  std::size_t library_received = 0;
};

class HostLink {
 public:
  // The process's link; never destroyed (the library's threads may call it while the host exits).
  static HostLink& process();

  // Loads the library and attaches the host's table. A library image that already served this
  // host's session is refused: it serves one session per process.
  HostResult<void> open(const std::string& library_path);
  // Lends a copy of `bytes` to the library.
  HostResult<void> send(const Bytes& bytes);
  // The next library frame, or none after `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout);
  // Marks the library's one session as used.
  void session_used() { used_ = true; }

  LinkCounts counts() const;
  std::size_t host_frames_live() const;

 private:
  HostLink();
  static void on_send(const std::uint8_t* frame, std::uint64_t length);
  static void on_free(const std::uint8_t* frame);
  static std::int32_t on_attach(const zov_ffi::LinkTable* peer);

  zov_ffi::LinkTable table_;
  const zov_ffi::LinkTable* library_ = nullptr;
  void* handle_ = nullptr;
  bool used_ = false;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Bytes> received_;
  std::set<const std::uint8_t*> live_;
  LinkCounts counts_;
};

}  // namespace zov_host
