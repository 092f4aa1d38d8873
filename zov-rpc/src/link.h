// The frame link under an RPC session: a receiver of borrowed frames and a sender of owned ones,
// driven from one single-threaded Asio executor.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "zov-rpc/src/compact.h"

namespace zov_rpc {

// One received frame: its bytes stay valid while `owner` (or a copy of it) is held; dropping the
// last holder gives the frame back to its sender.
struct Frame {
  compact::ByteView bytes;
  std::shared_ptr<const void> owner;
};

class Link {
 public:
  virtual ~Link() = default;
  // The next frame in order; none when the link has ended; an error when it broke. Cancelling the
  // awaiting coroutine ends a pending receive (it throws) without losing a frame.
  virtual asio::awaitable<vorel_core::Result<std::optional<Frame>>> receive() = 0;
  // Lends one encoded frame to the peer.
  virtual vorel_core::Result<void> send(compact::Bytes frame) = 0;
};

}  // namespace zov_rpc
