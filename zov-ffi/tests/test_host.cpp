/*
 * Plays the host's side of the link: it hands its own frames to the library, queues the frames the
 * library sends, and counts allocations and frees in both directions so that tests can find leaks
 * and bad frees. Library threads may enter through the static callbacks, so one mutex guards the
 * shared state, and it is released before each call into the library.
 */
#include "zov-ffi/tests/test_host.h"

#include <cstring>

namespace zov_ffi::test {

TestHost& TestHost::instance() {
  static TestHost* host = new TestHost();  // lives as long as the library may call it
  return *host;
}

TestHost::TestHost() : table_{kLinkMagic, kLinkAbiVersion, kLinkTableSize, &on_send, &on_free, &on_attach} {}

void TestHost::send(const Bytes& bytes) {
  // An empty frame still gets a byte of its own, while the length passed on stays 0.
  auto* frame = new std::uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(frame, bytes.data(), bytes.size());
  {
    std::lock_guard lock(mutex_);
    // Recorded before the library sees the frame, since it may free it during the send and on_free
    // would then count a bad free.
    live_.insert(frame);
    ++counts_.host_sent;
  }
  library()->send(frame, bytes.size());
}

std::optional<Bytes> TestHost::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  Received r = std::move(received_.front());
  received_.pop_front();
  lock.unlock();
  // Null if on_send has already given the frame back.
  if (r.frame != nullptr) {
    library()->free(r.frame);
    std::lock_guard again(mutex_);
    ++counts_.library_freed;
  }
  return std::move(r.bytes);
}

bool TestHost::quiet(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return !arrived_.wait_for(lock, wait, [&] { return !received_.empty(); });
}

void TestHost::set_free_mode(FreeMode mode) {
  std::lock_guard lock(mutex_);
  free_mode_ = mode;
}

FrameCounts TestHost::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t TestHost::host_frames_live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void TestHost::on_send(const std::uint8_t* frame, std::uint64_t length) {
  TestHost& host = instance();
  // The bytes are copied first, because the frame may be freed before the callback returns.
  Received r{frame, Bytes(frame, frame + length)};
  bool free_now;
  {
    std::lock_guard lock(host.mutex_);
    ++host.counts_.library_received;
    if (frame == nullptr) ++host.counts_.library_null_frames;
    free_now = host.free_mode_ == FreeMode::InsideSend ||
               (host.free_mode_ == FreeMode::Alternate && host.free_inside_send_);
    host.free_inside_send_ = !host.free_inside_send_;
  }
  if (free_now) {
    // Freed during the callback, as a host may do.
    host.library()->free(frame);
    // Marks the frame as returned, so that receive does not free it a second time.
    r.frame = nullptr;
    std::lock_guard lock(host.mutex_);
    ++host.counts_.library_freed;
  }
  {
    std::lock_guard lock(host.mutex_);
    host.received_.push_back(std::move(r));
  }
  host.arrived_.notify_all();
}

void TestHost::on_free(const std::uint8_t* frame) {
  TestHost& host = instance();
  std::lock_guard lock(host.mutex_);
  // An unknown or already freed pointer is counted but not deleted, so the test can report it
  // instead of crashing.
  if (host.live_.erase(frame) == 0) {
    ++host.counts_.host_bad_frees;
    return;
  }
  ++host.counts_.host_freed;
  delete[] frame;
}

std::int32_t TestHost::on_attach(const LinkTable*) { return 0; }

}  // namespace zov_ffi::test
