/*
 * Loads the library, exchanges function tables with it and moves frames both ways. Outgoing frames
 * are heap copies recorded in live_ until the library calls on_free; incoming ones are queued by
 * on_send, and receive waits for them. The callbacks get no context argument, so they reach the
 * object through process(). open has to succeed before frames can flow. mutex_ guards the queue,
 * the live set and the counts, and is not held during calls into the library, which may call back.
 */
#include "tools/zov_host/src/host_link.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace zov_host {

HostLink& HostLink::process() {
  static HostLink* link = new HostLink();
  return *link;
}

HostLink::HostLink() : table_{zov_ffi::kLinkMagic, zov_ffi::kLinkAbiVersion, zov_ffi::kLinkTableSize, on_send, on_free, on_attach} {}

HostResult<void> HostLink::open(const std::string& library_path) {
  if (used_) {
    return host_fail(Failure::Library,
                     "the library already served this process's session; it serves one session per process");
  }
  // RTLD_NOW resolves the library's undefined functions here, so a missing one is reported as a
  // load failure and not in the middle of a session.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return host_fail(Failure::Library, fmt::format("cannot load the library {}: {}", library_path, why ? why : "?"));
  }
  using VtableFn = const zov_ffi::LinkTable* (*)();
  auto vtable = reinterpret_cast<VtableFn>(dlsym(handle, "zov_ffi_v1_vtable"));
  if (vtable == nullptr) {
    dlclose(handle);
    return host_fail(Failure::Library, fmt::format("{} does not export zov_ffi_v1_vtable", library_path));
  }
  const zov_ffi::LinkTable* library = vtable();
  if (library == nullptr || library->magic != zov_ffi::kLinkMagic || library->abi_version != zov_ffi::kLinkAbiVersion ||
      library->size != zov_ffi::kLinkTableSize || library->send == nullptr || library->free == nullptr ||
      library->attach == nullptr) {
    return host_fail(Failure::Library, fmt::format("{}: the link table is not a version 1 table", library_path));
  }
  {
    // Stored before attach, because the library may call on_send as soon as it has the host's
    // table, and on_send needs library_ to give the frame back.
    std::lock_guard lock(mutex_);
    library_ = library;
    handle_ = handle;  // never closed: the library's threads run for the life of the process
  }
  const std::int32_t attached = library->attach(&table_);
  if (attached != zov_ffi::kAttachOk) {
    return host_fail(Failure::Library, fmt::format("the library refused the host's table (attach returned {}{})", attached,
                                                   attached == zov_ffi::kAttachOtherPeer ? ": another host is attached" : ""));
  }
  return {};
}

HostResult<void> HostLink::send(const Bytes& bytes) {
  const zov_ffi::LinkTable* library = nullptr;
  auto* copy = new std::uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), copy);
  {
    std::lock_guard lock(mutex_);
    library = library_;
    if (library == nullptr) {
      delete[] copy;
      return host_fail(Failure::Library, "the library is not loaded");
    }
    // Recorded before the frame is lent: the library may free it during send or from another
    // thread, and on_free would count an unrecorded pointer as a bad free. The lock ends before
    // the call, since on_free takes the same non-recursive mutex.
    live_.insert(copy);
    ++counts_.host_lent;
  }
  library->send(copy, bytes.size());
  return {};
}

std::optional<Bytes> HostLink::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested under the lock, so a frame already queued returns at once and a
  // spurious wake-up does not end the wait.
  if (!arrived_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  Bytes b = std::move(received_.front());
  received_.pop_front();
  return b;
}

LinkCounts HostLink::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t HostLink::host_frames_live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void HostLink::on_send(const std::uint8_t* frame, std::uint64_t length) {
  HostLink& self = process();
  const zov_ffi::LinkTable* library = nullptr;
  {
    std::lock_guard lock(self.mutex_);
    library = self.library_;
    self.received_.emplace_back(frame, frame + length);
    ++self.counts_.library_received;
  }
  self.arrived_.notify_one();
  // Copied: the frame goes back to the library at once.
  if (library != nullptr && frame != nullptr) library->free(frame);
}

void HostLink::on_free(const std::uint8_t* frame) {
  HostLink& self = process();
  std::lock_guard lock(self.mutex_);
  // The pointer is only looked up, so an unknown one is neither read nor deleted. On a double free
  // the first call erases the entry and deletes the frame; the second erases nothing and raises
  // bad_frees.
  if (self.live_.erase(frame) == 0) {
    ++self.counts_.bad_frees;
    return;
  }
  ++self.counts_.host_freed;
  delete[] frame;
}

std::int32_t HostLink::on_attach(const zov_ffi::LinkTable* /*peer*/) {
  // The library never attaches to the host; the host's table is attached by the host.
  return zov_ffi::kAttachOk;
}

}  // namespace zov_host
