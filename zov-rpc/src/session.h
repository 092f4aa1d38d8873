// The acceptor side of an RPC session over a frame link: transport prologue, handshake, then one
// `Message` per frame on the root connection. The acceptor makes no calls and opens no channels: it
// answers calls through a `CallHandler`, tracks them by request id (cancel, in-flight limit), sends
// result schemas once per connection, and reports why the root connection closed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "zov-rpc/src/link.h"
#include "zov-rpc/src/message.h"
#include "zov-rpc/src/schema.h"
#include "zov-rpc/src/translate.h"

namespace zov_rpc {

struct AcceptorSettings {
  ConnectionSettings connection_settings{Parity::Even, 64, 16};
  bool supports_retry = false;
  Metadata metadata{{"qem-service", std::string("Noop"), 0}};
};

struct IncomingCall {
  std::uint64_t request_id = 0;
  std::uint64_t method_id = 0;
  Metadata metadata;
  // The encoded argument tuple, borrowed from the frame that `frame` keeps alive.
  ByteView args;
  std::shared_ptr<const void> frame;
};

// Serves the calls of the root connection. Runs on the session's executor.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // The encoded `Result` that goes into the reply's `ret`. A cancelled call or a session shut-down
  // cancels the awaited operations of this coroutine; its result is then dropped.
  virtual asio::awaitable<Bytes> handle(IncomingCall call) = 0;
  // Root of the method's result type in schemas(); none for an unknown method.
  virtual std::optional<schema::TypeRef> response_type(std::uint64_t method_id) const = 0;
  // Root of the method's argument tuple in schemas(). With it, arguments that the peer encoded by a
  // layout of its own (its schemas say so) reach handle() re-encoded in this layout; without it
  // they reach handle() as they came.
  virtual std::optional<schema::TypeRef> args_type(std::uint64_t /*method_id*/) const { return std::nullopt; }
  virtual const schema::SchemaSet& schemas() const = 0;
};

// Limits on what a peer may make the session hold.
inline constexpr std::size_t kMaxReceivedSchemas = 4096;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Link& link, std::shared_ptr<CallHandler> handler, AcceptorSettings settings, asio::any_io_executor executor);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Completes with the close reason once the root connection has one.
  asio::awaitable<std::string> closed();
  const std::optional<std::string>& close_reason() const { return close_reason_; }
  // Stops reading, answers calls still in flight with `SessionShutdown` while the transport lives,
  // cancels their handlers and waits for the reader to end.
  asio::awaitable<void> shutdown();
  std::size_t in_flight() const { return in_flight_.size(); }

  // Starts the reader task (done by accept_session).
  void start();

 private:
  struct InFlight;

  asio::awaitable<void> read_loop();
  // Handles one message; false ends the reader.
  bool on_message(Message message, const Frame& frame);
  void on_call(std::uint64_t id, Call call, const Frame& frame);
  void on_cancel(std::uint64_t id);
  // Records the schemas of a payload; the root of a call's arguments is kept for `args_method`.
  bool receive_schemas(ByteView payload, std::optional<std::uint64_t> args_method);
  // The call's arguments in the handler's layout, or the reason they cannot be.
  Result<std::optional<Bytes>> own_layout_args(const Call& call);
  asio::awaitable<void> run_call(std::shared_ptr<InFlight> state, IncomingCall call);
  void reply(std::uint64_t request_id, std::uint64_t method_id, const Bytes& ret);
  bool send(const Message& message);
  void protocol_error(const std::string& description);
  void close(std::string reason);

  Link& link_;
  std::shared_ptr<CallHandler> handler_;
  AcceptorSettings settings_;
  asio::any_io_executor executor_;
  std::map<std::uint64_t, std::shared_ptr<InFlight>> in_flight_;
  std::set<std::uint64_t> answered_methods_;
  std::vector<std::uint64_t> sent_schemas_;
  schema::SchemaTable peer_schemas_;
  schema::SchemaTable own_schemas_;
  std::map<std::uint64_t, schema::Ref> peer_args_roots_;
  std::optional<std::string> close_reason_;
  asio::steady_timer close_timer_;
  asio::steady_timer reader_done_timer_;
  asio::cancellation_signal reader_cancel_;
  bool reader_running_ = false;
};

// The library's acceptor settings (Even, 64, 16; metadata "qem-service" = "Noop"). Coroutines take
// them from here: g++ 12 miscompiles the braced defaults of `AcceptorSettings{}` inside a coroutine.
AcceptorSettings default_acceptor_settings();

// Establishes a session as acceptor on the current executor: prologue, handshake, then the reader
// task. Errors carry the prologue and handshake messages.
asio::awaitable<vorel_core::Result<std::shared_ptr<Session>>> accept_session(
    Link& link, std::shared_ptr<CallHandler> handler, AcceptorSettings settings);

}  // namespace zov_rpc
