/*
 * Runs the accepting side of an RPC session on a Link. accept_session checks the transport
 * prologue, performs the handshake, then starts a read loop that decodes one frame at a time and
 * dispatches it. Each accepted call runs as its own coroutine and is tracked in in_flight_ until
 * it is answered, cancelled or ended with the session. close_reason_ is the central switch: once
 * set, nothing more is sent and the loops stop. The session's state has no lock, so its methods
 * and coroutines must run one at a time on the executor.
 */
#include "zov-rpc/src/session.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "vorel-core/src/log.h"
#include "zov-rpc/src/dlog.h"
#include "zov-rpc/src/handshake.h"

namespace zov_rpc {

using vorel_core::Exception;
using vorel_core::fail;
using vorel_core::Result;
using vorel_core::Unexpected;

namespace {

auto logger() {
  static spdlog::logger* const l = vorel_core::log::get("zov_rpc::session").get();  // the registry keeps it past exit
  return l;
}

// Indexed by the active alternative of HandshakeMessage, so the order must match that variant.
constexpr std::array kHandshakeNames{"Hello", "HelloYourself", "LetsGo", "Sorry"};

Result<void> send_bytes(Link& link, ByteView bytes) { return link.send(Bytes(bytes.begin(), bytes.end())); }

// Expects exactly 8 bytes: the magic in bytes 0 to 3, the version in byte 4 and the conduit mode
// in byte 5. Only an unknown mode is answered with a reject; the other mismatches just end the
// attempt with an error.
asio::awaitable<Result<void>> accept_prologue(Link& link) {
  // There are two levels to test: an error means the link failed, an empty optional means the peer
  // closed it in an orderly way.
  auto received = co_await link.receive();
  if (!received) co_return Unexpected(received.error().context("transport recv failed"));
  if (!*received) co_return fail("link closed during transport prologue");
  const ByteView b = (*received)->bytes;
  if (b.size() != 8) co_return fail("transport prologue message size mismatch");
  if (std::memcmp(b.data(), "QETH", 4) != 0) co_return fail("transport hello magic mismatch");
  if (b[4] != kTransportVersion) co_return fail(fmt::format("unsupported transport version {}", b[4]));
  if (b[5] != 0) {
    const std::uint8_t mode = b[5];
    (void)send_bytes(link, prologue_reject(kRejectUnsupportedConduit));
    co_return fail(fmt::format("unknown conduit mode {}", mode));
  }
  if (auto sent = send_bytes(link, prologue_accept()); !sent)
    co_return Unexpected(sent.error().context("transport send failed"));
  co_return Result<void>();
}

// Receives one handshake message; failures carry the handshake's error prefixes.
asio::awaitable<Result<HandshakeMessage>> receive_handshake(Link& link) {
  auto received = co_await link.receive();
  if (!received) co_return Unexpected(received.error().context("handshake io error"));
  if (!*received) co_return fail("peer closed during handshake");
  auto message = decode_handshake((*received)->bytes);
  if (!message) co_return Unexpected(message.error().context("handshake decode error"));
  dlog("handshake: received {}", kHandshakeNames[message->index()]);
  co_return message;
}

// Takes encoded bytes so that the kept answer can be sent without encoding it again; the name is
// only for the log.
Result<void> send_handshake_bytes(Link& link, Bytes bytes, std::string_view name) {
  dlog("handshake: sending {}", name);
  auto sent = link.send(std::move(bytes));
  if (!sent) return Unexpected(sent.error().context("handshake io error"));
  return {};
}

Result<void> send_handshake(Link& link, const HandshakeMessage& message) {
  return send_handshake_bytes(link, encode_handshake(message), kHandshakeNames[message.index()]);
}

// The encoded HelloYourself of `settings`. It carries the whole MessagePayload schema, so the
// encoding of the last settings seen is kept: every handshake with the same settings reuses it.
Bytes encoded_answer(const AcceptorSettings& settings) {
  // Never destroyed: a session may still be established while the host process exits.
  static std::mutex& mutex = *new std::mutex;
  static auto& last = *new std::optional<std::pair<AcceptorSettings, Bytes>>;
  std::lock_guard lock(mutex);
  // Compares the settings that are copied into HelloYourself below. A further setting placed in
  // the answer must be compared here too, or a session would send the bytes of other settings.
  const auto same = [&](const AcceptorSettings& s) {
    return s.connection_settings == settings.connection_settings && s.supports_retry == settings.supports_retry &&
           s.metadata == settings.metadata;
  };
  if (!last || !same(last->first)) {
    HelloYourself answer;
    answer.connection_settings = settings.connection_settings;
    answer.message_payload_schema = schema::message_payload_schema();
    answer.supports_retry = settings.supports_retry;
    answer.metadata = settings.metadata;
    last.emplace(settings, encode_handshake(answer));
  }
  // The copy is made before the lock is released, so another session may replace the kept entry
  // right after.
  return last->second;
}

// The order is fixed: Hello comes in, HelloYourself goes out, then LetsGo or Sorry comes in. Any
// other message at either receive fails the handshake.
asio::awaitable<Result<void>> accept_handshake(Link& link, const AcceptorSettings& settings) {
  auto first = co_await receive_handshake(link);
  if (!first) co_return Unexpected(std::move(first).error());
  const Hello* hello = std::get_if<Hello>(&*first);
  if (hello == nullptr) co_return fail("handshake protocol error: expected Hello");
  // The peer is told the reason with Sorry. Whether that send succeeds is ignored, because the
  // handshake fails either way.
  if (hello->connection_settings.initial_channel_credit == 0) {
    const std::string reason = "initial_channel_credit must be greater than zero";
    (void)send_handshake(link, Sorry{reason});
    co_return fail("handshake protocol error: " + reason);
  }
  // A fresh acceptor expects no resume key, so the key check does not apply.
  if (auto sent = send_handshake_bytes(link, encoded_answer(settings), "HelloYourself"); !sent)
    co_return Unexpected(std::move(sent).error());

  auto second = co_await receive_handshake(link);
  if (!second) co_return Unexpected(std::move(second).error());
  if (std::holds_alternative<LetsGo>(*second)) co_return Result<void>();
  if (auto sorry = std::get_if<Sorry>(&*second)) co_return fail("handshake rejected: " + sorry->reason);
  co_return fail("handshake protocol error: expected LetsGo or Sorry");
}

}  // namespace

// Shared by in_flight_ and the call's coroutine, so the signal outlives its removal from the map.
// Whoever answers or abandons the call sets done first, and run_call then sends nothing.
struct Session::InFlight {
  std::uint64_t method_id = 0;
  bool done = false;
  asio::cancellation_signal cancel;
};

// Both timers are set to never expire and act as wake-up signals: cancelling one resumes the
// coroutines waiting on it. The link is held by reference and must outlive the session's use of
// it.
Session::Session(Link& link, std::shared_ptr<CallHandler> handler, AcceptorSettings settings,
                 asio::any_io_executor executor)
    : link_(link),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      executor_(executor),
      close_timer_(executor, asio::steady_timer::time_point::max()),
      reader_done_timer_(executor, asio::steady_timer::time_point::max()) {}

// The flag is set before the spawn, so a shutdown that comes before the loop's first step still
// waits for it. The captured pointer keeps the session alive while it reads; shared_from_this
// requires that a shared_ptr already owns it.
void Session::start() {
  reader_running_ = true;
  asio::co_spawn(executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->read_loop(); },
                 asio::bind_cancellation_slot(reader_cancel_.slot(), asio::detached));
}

// The condition is tested before each wait, so a session that has already closed returns its
// reason at once. The error code only absorbs the timer's cancellation, which is the expected
// wake-up.
asio::awaitable<std::string> Session::closed() {
  while (!close_reason_) {
    std::error_code ec;
    co_await close_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return *close_reason_;
}

// Answers the running calls while sending is still possible, then closes, then waits for the
// reader to leave the link.
asio::awaitable<void> Session::shutdown() {
  // The calls are moved out first: reply can end in close when a send fails, and close works on
  // in_flight_ while this loop is still iterating.
  auto calls = std::move(in_flight_);
  in_flight_.clear();
  for (auto& [id, state] : calls) {
    state->done = true;
    // If a reply fails and closes the session, the remaining calls are only cancelled.
    if (!close_reason_) reply(id, state->method_id, encode_rpc_error(QemErrorKind::SessionShutdown));
    state->cancel.emit(asio::cancellation_type::terminal);
  }
  if (!close_reason_) close("session shut down");
  while (reader_running_) {
    std::error_code ec;
    co_await reader_done_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Handles frames strictly in order. Every way out passes the end of the function, where
// reader_running_ is cleared and a waiting shutdown is woken.
asio::awaitable<void> Session::read_loop() {
  while (!close_reason_) {
    Result<std::optional<Frame>> received = std::optional<Frame>();
    try {
      received = co_await link_.receive();
    } catch (const std::exception&) {
      break;  // cancelled by close or shut-down
    }
    if (!received) {
      close(received.error().context("transport recv failed").what());
      break;
    }
    if (!*received) {
      close("link ended");
      break;
    }
    // Kept for the whole of on_message because decoded arguments may refer to its bytes; a call
    // that runs longer holds on to frame.owner.
    const Frame frame = std::move(**received);
    auto message = decode_message(frame.bytes);
    if (!message) {
      protocol_error(message.error().what());
      break;
    }
    // on_message returns false only once the session has been closed, so there is nothing left to
    // report here.
    if (!on_message(std::move(*message), frame)) break;
    // A receive with frames waiting does not suspend: yield, so that what this frame set going
    // (a cancelled call's unwinding, a reply) runs before the next frame, however fast the peer sends.
    try {
      co_await asio::post(executor_, asio::use_awaitable);
    } catch (const std::exception&) {
      break;  // cancelled by close or shut-down
    }
  }
  // Cleared before the wake-up, so that shutdown finds its condition met when it resumes.
  reader_running_ = false;
  reader_done_timer_.cancel();
}

// Returns whether reading should go on. The order of the tests matters: opens, protocol errors,
// pings and pongs are handled before the connection check and so are accepted with any connection
// id, while all later kinds must be on connection 0.
bool Session::on_message(Message message, const Frame& frame) {
  const std::uint64_t conn = message.connection_id;
  if (auto* open = std::get_if<ConnectionOpen>(&message.payload)) {
    (void)open;
    // Only the root connection is served: further virtual connections are refused.
    if (conn == 0) {
      protocol_error("connection 0 is already open");
      return false;
    }
    return send(Message{conn, ConnectionReject{}});
  }
  if (auto* e = std::get_if<ProtocolError>(&message.payload)) {
    close("peer protocol error: " + e->description);
    return false;
  }
  if (auto* ping = std::get_if<Ping>(&message.payload)) return send(Message{0, Pong{ping->nonce}});
  if (std::holds_alternative<Pong>(message.payload)) return true;
  if (conn != 0) {
    protocol_error(fmt::format("message on unknown connection {}", conn));
    return false;
  }
  if (std::holds_alternative<ConnectionClose>(message.payload)) {
    protocol_error("connection 0 cannot be closed");
    return false;
  }
  if (auto* req = std::get_if<RequestMessage>(&message.payload)) {
    if (auto* call = std::get_if<Call>(&req->body)) {
      on_call(req->id, std::move(*call), frame);
      // on_call returns nothing, but a protocol error or a failed reply inside it may have closed
      // the session.
      return !close_reason_;
    }
    if (std::holds_alternative<Cancel>(req->body)) {
      on_cancel(req->id);
      return !close_reason_;
    }
    protocol_error(fmt::format("response to request {}, which this side never sent", req->id));
    return false;
  }
  // Schemas of both directions join the same registry, but only those for arguments name a method
  // whose root is remembered.
  if (auto* s = std::get_if<SchemaMessage>(&message.payload))
    return receive_schemas(s->schemas, s->direction == BindingDirection::Args ? std::optional(s->method_id) : std::nullopt);
  if (std::holds_alternative<ChannelMessage>(message.payload)) {
    protocol_error("channel message on a session without channels");
    return false;
  }
  protocol_error(fmt::format("unexpected message (variant {}) on connection 0", message.payload.index()));
  return false;
}

// Adds the peer's records to its registry. An empty payload means there is nothing new. Records
// inserted before a failure stay, which does not matter since the failure closes the session.
bool Session::receive_schemas(ByteView payload, std::optional<std::uint64_t> args_method) {
  if (payload.empty()) return true;
  auto parsed = schema::parse_schema_payload(payload);
  if (!parsed) {
    protocol_error(parsed.error().what());
    return false;
  }
  for (auto& record : parsed->schemas) {
    // Each record is inserted before the next one is tested, so a repeat within one payload is
    // caught as well as one across messages.
    if (peer_schemas_.contains(record.id)) {
      protocol_error(fmt::format("schema {:016x} sent twice on connection 0", record.id));
      return false;
    }
    // Tested before the insert, so the registry holds at most kMaxReceivedSchemas records.
    if (peer_schemas_.size() >= kMaxReceivedSchemas) {
      protocol_error(fmt::format("more than {} schemas on connection 0", kMaxReceivedSchemas));
      return false;
    }
    peer_schemas_.insert(std::move(record));
  }
  // Only methods the handler translates keep a root, so the map stays as small as the service.
  if (args_method && handler_->args_type(*args_method)) peer_args_roots_[*args_method] = std::move(parsed->root);
  return true;
}

// An empty optional means the received bytes can be used as they are, a value holds the translated
// bytes, and an error means the two types do not fit together.
Result<std::optional<Bytes>> Session::own_layout_args(const Call& call) {
  const auto own = handler_->args_type(call.method_id);
  const auto peer = peer_args_roots_.find(call.method_id);
  // Without an own type or a root from the peer there is nothing to translate between, so the
  // bytes pass through unchanged.
  if (!own || peer == peer_args_roots_.end()) return std::optional<Bytes>();
  // Equal ids are equal structures: the bytes are already in the own layout.
  const schema::Ref& root = peer->second;
  if (!root.is_var && root.args.empty() && root.type_id == own->type_id) return std::optional<Bytes>();
  // Filled on the first call that needs translation and kept for later calls with the same
  // argument type.
  if (!own_schemas_.contains(own->type_id)) own_schemas_.add_closure(handler_->schemas(), *own);
  return std::optional<Bytes>(ZOV_TRY(schema::translate(call.args, peer_schemas_, root, own_schemas_, *own)));
}

// The duplicate and limit tests come first and close the session. The call's schemas are
// registered before translation, which looks up the root they bring.
void Session::on_call(std::uint64_t id, Call call, const Frame& frame) {
  if (in_flight_.contains(id)) {
    protocol_error(fmt::format("request id {} is already in flight", id));
    return;
  }
  // With a limit of 64, the 64th running call is accepted and a further one closes the session.
  // The limit is the one this side announced in HelloYourself.
  if (in_flight_.size() >= settings_.connection_settings.max_concurrent_requests) {
    protocol_error(fmt::format("more than {} requests in flight", settings_.connection_settings.max_concurrent_requests));
    return;
  }
  if (!receive_schemas(call.schemas, call.method_id)) return;
  dlog("request {}: call method {:016x}, {} argument bytes", id, call.method_id, call.args.size());
  auto translated = own_layout_args(call);
  if (!translated) {
    dlog("request {}: arguments do not translate: {}", id, translated.error().what());
    // Arguments that do not fit fail this request only. Its id has not been entered in in_flight_,
    // so there is nothing to clean up.
    reply(id, call.method_id, encode_rpc_error(QemErrorKind::InvalidPayload, translated.error().what()));
    return;
  }
  auto state = std::make_shared<InFlight>();
  state->method_id = call.method_id;
  // Entered before the spawn, so that run_call finds its entry to erase however soon it runs.
  in_flight_.emplace(id, state);
  IncomingCall incoming{id, call.method_id, std::move(call.metadata), call.args, frame.owner};
  // The arguments now live in a new buffer, so the call must own that one in place of the received
  // frame. The bytes are assigned before the pointer is moved away.
  if (*translated) {
    auto args = std::make_shared<const Bytes>(std::move(**translated));
    incoming.args = *args;
    incoming.frame = std::move(args);
  }
  asio::co_spawn(executor_, run_call(state, std::move(incoming)),
                 asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
}

// The state is copied out before the erase, since the map may hold the last other reference to it.
// Setting done before the signal keeps the unwinding coroutine from sending a second reply, and
// the peer gets its answer without waiting for the handler.
void Session::on_cancel(std::uint64_t id) {
  auto it = in_flight_.find(id);
  // A cancel that crosses the reply finds nothing to do.
  if (it == in_flight_.end()) return;
  auto state = it->second;
  in_flight_.erase(it);
  state->done = true;
  dlog("request {}: cancelled", id);
  reply(id, state->method_id, encode_rpc_error(QemErrorKind::Cancelled));
  state->cancel.emit(asio::cancellation_type::terminal);
}

// Runs the handler and sends its result unless the call was settled meanwhile. The id is copied
// out because the call is moved into the handler.
asio::awaitable<void> Session::run_call(std::shared_ptr<InFlight> state, IncomingCall call) {
  auto self = shared_from_this();
  const std::uint64_t id = call.request_id;
  Bytes ret;
  try {
    ret = co_await handler_->handle(std::move(call));
  } catch (const std::exception& e) {
    // An exception after the call was settled is normally the cancellation itself, so it is
    // neither logged nor answered.
    if (state->done) co_return;
    logger()->error("request {}: handler failed: {}", id, e.what());
    ret = encode_rpc_error(QemErrorKind::Cancelled);
  } catch (...) {
    if (state->done) co_return;
    logger()->error("request {}: handler failed", id);
    ret = encode_rpc_error(QemErrorKind::Cancelled);
  }
  // A handler may finish normally despite the signal. Its result must be dropped before the erase
  // below: after a cancel the peer may have reused the id, and erasing it would remove the newer
  // call.
  if (state->done) co_return;
  state->done = true;
  in_flight_.erase(id);
  dlog("request {}: replying, {} result bytes", id, ret.size());
  reply(id, state->method_id, ret);
}

// Attaches schemas only to the first reply for a method that has a response type, and then only
// those not sent before. If an earlier method already brought them all, the list is empty but the
// root is still named.
void Session::reply(std::uint64_t request_id, std::uint64_t method_id, const Bytes& ret) {
  if (close_reason_) return;
  Bytes schemas;
  if (!answered_methods_.contains(method_id)) {
    if (auto root = handler_->response_type(method_id)) {
      const auto fresh = handler_->schemas().closure(*root, sent_schemas_);
      // Recorded before the send; should that fail, the session closes and the list is not used
      // again.
      for (const auto* s : fresh) sent_schemas_.push_back(s->id);
      schemas = schema::schema_payload(fresh, *root);
      answered_methods_.insert(method_id);
    }
  }
  send(Message{0, RequestMessage{request_id, Response{{}, ret, schemas}}});
}

// The single way out for session messages. It returns false when the session is closed, including
// when this very send failed and closed it.
bool Session::send(const Message& message) {
  if (close_reason_) return false;
  auto sent = link_.send(encode_message(message));
  if (!sent) {
    close(sent.error().context("transport send failed").what());
    return false;
  }
  return true;
}

// The peer must be told before close, because send refuses once a reason is set. If this send
// fails, the transport failure stays as the reason and the close below does nothing.
void Session::protocol_error(const std::string& description) {
  logger()->warn("protocol error: {}", description);
  send(Message{0, ProtocolError{description}});
  close("protocol error: " + description);
}

// Only the first call has an effect, so the first reason is the one that closed reports.
void Session::close(std::string reason) {
  if (close_reason_) return;
  // Set before anything is woken: the resumed coroutines test it, and no reply goes out from here
  // on.
  close_reason_ = std::move(reason);
  close_timer_.cancel();
  reader_cancel_.emit(asio::cancellation_type::terminal);
  // Calls still running end with the connection; their handlers are cancelled.
  auto calls = std::move(in_flight_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  in_flight_.clear();
  for (auto& [id, state] : calls) {
    state->done = true;
    state->cancel.emit(asio::cancellation_type::terminal);
  }
}

AcceptorSettings default_acceptor_settings() { return {}; }

// Each stage needs the one before it, and a failure returns before a session exists. The settings
// are moved only after the handshake has read them, and the session runs on the executor of the
// awaiting coroutine.
asio::awaitable<Result<std::shared_ptr<Session>>> accept_session(Link& link, std::shared_ptr<CallHandler> handler,
                                                                AcceptorSettings settings) {
  if (auto p = co_await accept_prologue(link); !p) co_return Unexpected(std::move(p).error());
  if (auto h = co_await accept_handshake(link, settings); !h) co_return Unexpected(std::move(h).error());
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(link, std::move(handler), std::move(settings), executor);
  session->start();
  co_return session;
}

}  // namespace zov_rpc
