// The process-wide link endpoint behind the library's table: the peer slot, the inbox of host
// frames with the receive waker, the accept waker, the outbound loans, and the link halves that
// the RPC session reads and writes once the link is taken.
#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-ffi/src/link_table.h"
#include "zov-rpc/src/link.h"

namespace zov_ffi {

using vorel_core::Result;

// Checks a peer table: magic, ABI version, size, then the three callbacks. The error names the
// first failed check.
Result<void> validate_table(const LinkTable& table);

class LinkEndpoint {
 public:
  // The one endpoint of the process, behind zov_ffi_v1_vtable; never destroyed.
  static LinkEndpoint& process();

  LinkEndpoint() = default;
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  // The library's callbacks, as the host calls them.
  std::int32_t attach(const LinkTable* peer);
  void host_send(const std::uint8_t* frame, std::uint64_t length);
  void host_free(const std::uint8_t* frame);

  // Completes once a peer table is attached.
  asio::awaitable<void> wait_for_peer();
  // The link halves; succeeds once, later with "ffi endpoint already connected".
  Result<std::unique_ptr<zov_rpc::Link>> take_link();

  // Library frames lent to the host and not yet given back.
  std::size_t outstanding_loans() const;

 private:
  class EndpointLink;
  struct Inbound {
    const std::uint8_t* frame;
    std::uint64_t length;
  };
  struct Loan {
    std::vector<std::uint8_t> buffer;
    const std::uint8_t* frame;
    std::uint64_t length;
  };

  Result<const LinkTable*> attached_peer() const;
  Result<void> lend(std::vector<std::uint8_t> bytes);

  mutable std::mutex peer_mutex_;
  const LinkTable* peer_ = nullptr;
  std::mutex inbox_mutex_;
  std::deque<Inbound> inbox_;
  std::mutex recv_waker_mutex_;
  std::function<void()> recv_waker_;
  std::mutex accept_waker_mutex_;
  std::function<void()> accept_waker_;
  mutable std::mutex outbound_mutex_;
  std::vector<Loan> outbound_;
  std::mutex send_mutex_;
  std::mutex connected_mutex_;
  bool connected_ = false;
};

}  // namespace zov_ffi
