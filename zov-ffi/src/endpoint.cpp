/*
 * Passes RPC frames between the library and its host as pointers, through one callback table on
 * each side. Host threads enter by the table functions at the end, which queue an incoming frame,
 * release a lent one or record the peer; a send or a first attach then wakes the coroutine waiting
 * for it. That coroutine awaits the peer, takes the link once, then receives and sends through it.
 * Each side's memory goes back to its owner: host frames through the peer's `free`, library frames
 * through the loan list. Where locks nest, a waker mutex is taken inside the inbox or peer mutex.
 */
#include "zov-ffi/src/endpoint.h"

#include <asio/post.hpp>

#include <algorithm>
#include <new>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "vorel-core/src/log.h"
#include "zov-rpc/src/signal.h"

namespace zov_ffi {

using vorel_core::fail;

namespace {

auto logger() {
  static spdlog::logger* const l = vorel_core::log::get("zov_ffi::endpoint").get();  // the registry keeps it past exit
  return l;
}

// A waker that resumes a wait on `signal` from any thread.
std::function<void()> make_waker(const std::shared_ptr<zov_rpc::Signal>& signal) {
  // Weak, so a waker left in a slot does not keep the signal alive. The notify is posted, so a
  // host thread never touches the signal itself.
  return [weak = std::weak_ptr<zov_rpc::Signal>(signal), executor = signal->executor()] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->notify();
    });
  };
}

// Clears a waker slot when the waiting coroutine leaves, so no stale waker outlives its executor.
class WakerSlotGuard {
 public:
  WakerSlotGuard(std::mutex& mutex, std::function<void()>& slot) : mutex_(mutex), slot_(slot) {}
  ~WakerSlotGuard() {
    // A host thread may be moving the waker out of the slot at this moment.
    std::lock_guard lock(mutex_);
    slot_ = nullptr;
  }

 private:
  std::mutex& mutex_;
  std::function<void()>& slot_;
};

// A host frame read in place; dropping the last holder gives it back through the peer's `free`.
struct HostFrame {
  HostFrame(const std::uint8_t* f, void (*fr)(const std::uint8_t*)) : frame(f), free(fr) {}
  // A copy would free the same frame twice.
  HostFrame(const HostFrame&) = delete;
  HostFrame& operator=(const HostFrame&) = delete;
  const std::uint8_t* frame;
  void (*free)(const std::uint8_t*);
  ~HostFrame() {
    logger()->trace("ffi recv: freeing host frame ptr={}", fmt::ptr(frame));
    free(frame);
  }
};

}  // namespace

// The callbacks are looked at last, once magic, version and size show that the table has the
// expected layout.
Result<void> validate_table(const LinkTable& table) {
  if (table.magic != kLinkMagic) return fail("ffi vtable magic mismatch");
  if (table.abi_version != kLinkAbiVersion) return fail("ffi vtable abi version mismatch");
  if (table.size != kLinkTableSize) return fail("ffi vtable size mismatch");
  if (table.send == nullptr || table.free == nullptr || table.attach == nullptr) return fail("ffi vtable missing callbacks");
  return {};
}

class LinkEndpoint::EndpointLink final : public zov_rpc::Link {
 public:
  explicit EndpointLink(LinkEndpoint& endpoint) : endpoint_(endpoint) {}
  ~EndpointLink() override {
    std::lock_guard lock(endpoint_.recv_waker_mutex_);
    endpoint_.recv_waker_ = nullptr;
  }

  asio::awaitable<Result<std::optional<zov_rpc::Frame>>> receive() override {
    // The executor is known only inside a coroutine, so the signal is made on the first receive
    // and reused by later ones.
    if (!signal_) signal_ = std::make_shared<zov_rpc::Signal>(co_await asio::this_coro::executor);
    WakerSlotGuard guard(endpoint_.recv_waker_mutex_, endpoint_.recv_waker_);
    for (;;) {
      // The peer is checked before a frame leaves the inbox, so a refused receive loses no frame.
      auto peer = endpoint_.attached_peer();
      if (!peer) co_return vorel_core::Unexpected(std::move(peer).error());
      {
        std::lock_guard inbox(endpoint_.inbox_mutex_);
        if (!endpoint_.inbox_.empty()) {
          const Inbound in = endpoint_.inbox_.front();
          endpoint_.inbox_.pop_front();
          logger()->trace("ffi recv: frame ptr={} len={}", fmt::ptr(in.frame), in.length);
          // An empty frame gets an owner too, so its pointer, even a null one, is also passed to
          // the peer's `free`.
          auto owner = std::make_shared<HostFrame>(in.frame, (*peer)->free);
          co_return std::optional<zov_rpc::Frame>(
              zov_rpc::Frame{compact_view(in), std::shared_ptr<const void>(owner, owner.get())});
        }
        // Registered under the inbox lock: a send that finds the inbox empty finds this waker.
        std::lock_guard waker(endpoint_.recv_waker_mutex_);
        endpoint_.recv_waker_ = make_waker(signal_);
      }
      // Both locks are released before suspending, so host sends are not blocked. The loop checks
      // the inbox again after waking, which makes a spurious wake harmless.
      co_await signal_->wait();
    }
  }

  Result<void> send(zov_rpc::compact::Bytes frame) override { return endpoint_.lend(std::move(frame)); }

 private:
  static zov_rpc::compact::ByteView compact_view(const Inbound& in) {
    return in.length == 0 ? zov_rpc::compact::ByteView() : zov_rpc::compact::ByteView(in.frame, static_cast<std::size_t>(in.length));
  }

  LinkEndpoint& endpoint_;
  std::shared_ptr<zov_rpc::Signal> signal_;
};

LinkEndpoint& LinkEndpoint::process() {
  static LinkEndpoint* endpoint = new LinkEndpoint();  // never destroyed: host callbacks may come at exit
  return *endpoint;
}

// The table is kept by pointer, not copied, so it must stay alive after this call. Validation
// comes first, so even a repeated attach of the same table fails if its contents no longer pass.
std::int32_t LinkEndpoint::attach(const LinkTable* peer) {
  if (peer == nullptr) {
    logger()->trace("ffi attach: null table -> {}", kAttachNull);
    return kAttachNull;
  }
  if (auto valid = validate_table(*peer); !valid) {
    logger()->trace("ffi attach: {} -> {}", valid.error().what(), kAttachInvalidTable);
    return kAttachInvalidTable;
  }
  {
    std::lock_guard lock(peer_mutex_);
    if (peer_ == peer) {
      logger()->trace("ffi attach: table {} already attached -> 0", fmt::ptr(peer));
      return kAttachOk;
    }
    if (peer_ != nullptr) {
      logger()->trace("ffi attach: ffi endpoint already attached -> {}", kAttachOtherPeer);
      return kAttachOtherPeer;
    }
    peer_ = peer;
  }
  std::function<void()> waker;
  {
    std::lock_guard lock(accept_waker_mutex_);
    waker = std::move(accept_waker_);
    accept_waker_ = nullptr;
  }
  // Called with no lock held. `peer_` was set before the slot was emptied, so the woken waiter
  // finds the peer.
  if (waker) waker();
  logger()->trace("ffi attach: table {} attached -> 0", fmt::ptr(peer));
  return kAttachOk;
}

// Frames are accepted before a peer is attached and wait in the inbox. Null with length 0 is a
// valid empty frame.
void LinkEndpoint::host_send(const std::uint8_t* frame, std::uint64_t length) {
  if (frame == nullptr && length != 0) {
    logger()->warn("ffi send: null frame with length {} refused", length);
    return;
  }
  try {
    std::lock_guard lock(inbox_mutex_);
    inbox_.push_back({frame, length});
  } catch (const std::bad_alloc&) {
    // Not queued: the frame goes back to the host at once, so it is still freed exactly once.
    logger()->error("ffi send: inbox full, frame ptr={} returned", fmt::ptr(frame));
    // The inbox lock ended with the try block, so the host's `free` may call back into this
    // endpoint.
    if (auto peer = attached_peer()) (*peer)->free(frame);
    return;
  }
  std::function<void()> waker;
  {
    std::lock_guard lock(recv_waker_mutex_);
    waker = std::move(recv_waker_);
    recv_waker_ = nullptr;
  }
  // One wake can stand for several frames: if three arrive during a wait, the first takes the
  // waker and the others find the slot empty. The later receives take them from the inbox without
  // waiting.
  if (waker) waker();
  logger()->trace("ffi send: queued frame ptr={} len={}", fmt::ptr(frame), length);
}

void LinkEndpoint::host_free(const std::uint8_t* frame) {
  // Declared outside the lock, so the buffer's memory is released after the mutex.
  std::vector<std::uint8_t> released;
  {
    std::lock_guard lock(outbound_mutex_);
    auto it = std::find_if(outbound_.begin(), outbound_.end(), [&](const Loan& l) { return l.frame == frame; });
    if (it == outbound_.end()) {
      logger()->trace("ffi __endpoint_free: loan not found for ptr={}", fmt::ptr(frame));
      return;
    }
    logger()->trace("ffi __endpoint_free: freed loan len={}", it->length);
    released = std::move(it->buffer);
    // Fills the gap with the last loan, so order is not kept: freeing A from A, B, C leaves C, B.
    // The test avoids moving the last loan onto itself.
    if (it != outbound_.end() - 1) *it = std::move(outbound_.back());
    outbound_.pop_back();
  }
}

asio::awaitable<void> LinkEndpoint::wait_for_peer() {
  auto signal = std::make_shared<zov_rpc::Signal>(co_await asio::this_coro::executor);
  WakerSlotGuard guard(accept_waker_mutex_, accept_waker_);
  for (;;) {
    {
      std::lock_guard lock(peer_mutex_);
      if (peer_ != nullptr) {
        logger()->trace("ffi wait_for_peer: peer {} attached", fmt::ptr(peer_));
        co_return;
      }
      // Registered while the peer lock is held: an attach either came earlier and was seen above,
      // or comes later and finds this waker.
      std::lock_guard waker(accept_waker_mutex_);
      accept_waker_ = make_waker(signal);
    }
    co_await signal->wait();
  }
}

// The flag is never reset, so a second take fails even after the first link is destroyed. The link
// refers to this endpoint and must not outlive it.
Result<std::unique_ptr<zov_rpc::Link>> LinkEndpoint::take_link() {
  std::lock_guard lock(connected_mutex_);
  if (connected_) return fail("ffi endpoint already connected");
  connected_ = true;
  logger()->trace("ffi take_link: connected");
  return std::unique_ptr<zov_rpc::Link>(std::make_unique<EndpointLink>(*this));
}

std::size_t LinkEndpoint::outstanding_loans() const {
  std::lock_guard lock(outbound_mutex_);
  return outbound_.size();
}

Result<const LinkTable*> LinkEndpoint::attached_peer() const {
  std::lock_guard lock(peer_mutex_);
  if (peer_ == nullptr) return fail("ffi endpoint has no attached peer");
  // Checked again on each use, because the table is the host's memory and may have changed since
  // the attach.
  if (auto valid = validate_table(*peer_); !valid) return vorel_core::Unexpected(std::move(valid).error());
  return peer_;
}

Result<void> LinkEndpoint::lend(std::vector<std::uint8_t> bytes) {
  const LinkTable* peer = ZOV_TRY(attached_peer());
  // Taken before the padding below, so an empty frame is lent as one byte of storage with length
  // 0.
  const std::uint64_t length = bytes.size();
  // An empty frame still gets its own non-null pointer.
  if (bytes.empty()) {
    bytes.assign(1, 0);
  } else {
    bytes.shrink_to_fit();
  }
  // Read after the shrink, which may reallocate. Moving the vector into the loan keeps its heap
  // buffer, so this pointer stays valid and identifies the loan in `host_free`.
  const std::uint8_t* frame = bytes.data();
  // Held across the host's `send`, so calls to it never overlap. `host_free` does not take this
  // mutex, so the host can free inside that call, but a nested `lend` on the same thread would
  // deadlock.
  std::lock_guard send_lock(send_mutex_);
  {
    // Recorded before the call: a host that frees inside its `send` finds the loan.
    std::lock_guard lock(outbound_mutex_);
    outbound_.push_back({std::move(bytes), frame, length});
  }
  logger()->trace("ffi send: lending frame ptr={} len={}", fmt::ptr(frame), length);
  peer->send(frame, length);
  return {};
}

}  // namespace zov_ffi

namespace {

using zov_ffi::LinkEndpoint;

// The library's callbacks: no exception leaves them.
void table_send(const std::uint8_t* frame, std::uint64_t length) noexcept {
  try {
    LinkEndpoint::process().host_send(frame, length);
  } catch (...) {
  }
}

void table_free(const std::uint8_t* frame) noexcept {
  try {
    LinkEndpoint::process().host_free(frame);
  } catch (...) {
  }
}

std::int32_t table_attach(const zov_ffi::LinkTable* peer) noexcept {
  try {
    return LinkEndpoint::process().attach(peer);
  } catch (...) {
    // An exception is reported to the host with the same code as a refused table.
    return zov_ffi::kAttachInvalidTable;
  }
}

// Initialised at compile time, so the table is usable before any dynamic initialiser runs. The
// endpoint is created by the first call that reaches `process()`.
constinit const zov_ffi::LinkTable kLibraryTable{
    zov_ffi::kLinkMagic, zov_ffi::kLinkAbiVersion, zov_ffi::kLinkTableSize, &table_send, &table_free, &table_attach,
};

}  // namespace

extern "C" const zov_ffi::LinkTable* zov_ffi_v1_vtable(void) { return &kLibraryTable; }
