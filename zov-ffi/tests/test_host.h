// An in-process host for the link tests, written as a host application would be: it reaches the
// library only through the table that zov_ffi_v1_vtable returns. It counts every frame it lends
// and every frame the library lends to it, and checks that each is freed exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "zov-ffi/src/link_table.h"

namespace zov_ffi::test {

using Bytes = std::vector<std::uint8_t>;

struct FrameCounts {
  std::size_t host_sent = 0;
  std::size_t host_freed = 0;
  std::size_t host_bad_frees = 0;  // unknown pointer or second free
  std::size_t library_received = 0;
  std::size_t library_freed = 0;
  std::size_t library_null_frames = 0;
};

// When the host frees a library frame: inside its `send` callback, later on the receiving thread,
// or alternately.
enum class FreeMode { Alternate, InsideSend, Later };

class TestHost {
 public:
  // The process's host: its table is attached once for the life of the process.
  static TestHost& instance();

  const LinkTable& table() const { return table_; }
  const LinkTable* library() const { return zov_ffi_v1_vtable(); }
  std::int32_t attach() const { return library()->attach(&table_); }

  // Lends a copy of `bytes` to the library.
  void send(const Bytes& bytes);
  // The next library frame (a copy); the frame itself is freed through the library's `free`,
  // inside the host's `send` callback or here, as the free mode says.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when no library frame arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(50));

  void set_free_mode(FreeMode mode);
  FrameCounts counts() const;
  // Host frames the library still holds.
  std::size_t host_frames_live() const;

 private:
  TestHost();
  static void on_send(const std::uint8_t* frame, std::uint64_t length);
  static void on_free(const std::uint8_t* frame);
  static std::int32_t on_attach(const LinkTable* peer);

  struct Received {
    const std::uint8_t* frame;  // not yet freed when non-null
    Bytes bytes;
  };

  LinkTable table_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Received> received_;
  std::set<const std::uint8_t*> live_;
  FrameCounts counts_;
  FreeMode free_mode_ = FreeMode::Alternate;
  bool free_inside_send_ = false;
};

}  // namespace zov_ffi::test
