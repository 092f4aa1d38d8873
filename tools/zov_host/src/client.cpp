/*
 * Runs the host's side of an RPC session over a link: the handshake, numbered calls, the wait for
 * each reply and the conversion of results into the host's own layout. The handshake has to
 * succeed before the first call. send_call returns an id that await_response matches against
 * incoming replies, and the matching reply goes through the decoder. Both directions depend on
 * state kept for the session: the schemas already sent, and those received so far with each
 * method's result root. A wait drops replies to other ids, so calls are meant to be awaited one at
 * a time.
 */
#include "tools/zov_host/src/client.h"

#include <fmt/format.h>

#include "zov-rpc/src/handshake.h"
#include "zov-rpc/src/message.h"

namespace zov_host {

namespace {

namespace schema = zov_rpc::schema;
using zov_services::zov_service_descriptor;

// Needs n <= b.size(); the handshake checks for exactly 8 bytes before it takes the first 4.
std::string text_of(const Bytes& b, std::size_t n) { return std::string(b.begin(), b.begin() + static_cast<long>(n)); }

}  // namespace

// Converts a result from the library's layout to the host's. A reply with schemas updates what is
// known of the peer; one without them relies on the root stored by an earlier reply to the same
// method. So a first "feed" reply must bring schemas, and a second may leave them out. `method` is
// an index into the descriptor, and `at` throws if it is out of range.
HostResult<Bytes> ReplyDecoder::own_layout(std::size_t method, zov_rpc::ByteView ret, zov_rpc::ByteView schemas) {
  const auto& d = zov_service_descriptor();
  const auto& m = d.methods.at(method);
  if (!schemas.empty()) {
    auto payload = schema::parse_schema_payload(schemas);
    if (!payload) return host_fail(Failure::Protocol, fmt::format("{}: {}", m.method, payload.error().what()));
    // The table is shared by all methods, and a record whose id is already known keeps its first
    // version.
    for (auto& record : payload->schemas) {
      if (!peer_.contains(record.id)) peer_.insert(std::move(record));
    }
    roots_[method] = std::move(payload->root);
  }
  auto root = roots_.find(method);
  if (root == roots_.end()) {
    return host_fail(Failure::Protocol, fmt::format("{}: the first response carries no result schemas", m.method));
  }
  // The target table holds just the schemas reachable from this method's result type.
  schema::SchemaTable own;
  own.add_closure(d.schemas, m.result);
  auto translated = schema::translate(ret, peer_, root->second, own, m.result);
  if (!translated) {
    return host_fail(Failure::Protocol, fmt::format("{}: the result does not translate: {}", m.method, translated.error().what()));
  }
  return std::move(*translated);
}

// Returns the position in the descriptor, which is what send_call and await_response expect, not
// the method id that goes on the wire. An unknown name gives nullopt.
std::optional<std::size_t> ZovClient::method_index(std::string_view method) {
  const auto& d = zov_service_descriptor();
  for (std::size_t i = 0; i < d.methods.size(); ++i) {
    if (d.methods[i].method == method) return i;
  }
  return std::nullopt;
}

HostResult<void> ZovClient::handshake() {
  const auto prologue = zov_rpc::prologue_hello();
  if (auto sent = link_.send(Bytes(prologue.begin(), prologue.end())); !sent) return sent;
  auto answer = link_.receive(timeout_);
  if (!answer) {
    return host_fail(Failure::Handshake,
                     "no answer to the transport prologue (the library serves one session per process)");
  }
  // The size check comes first because the lines below read the first four bytes and the reason at
  // index 4.
  if (answer->size() != 8) return host_fail(Failure::Handshake, "transport prologue answer of the wrong size");
  if (text_of(*answer, 4) == "QETR") {
    return host_fail(Failure::Handshake, fmt::format("transport prologue rejected (reason {})", (*answer)[4]));
  }
  if (text_of(*answer, 4) != "QETA") return host_fail(Failure::Handshake, "transport prologue answer is not QETA");

  zov_rpc::Hello hello;
  hello.parity = zov_rpc::Parity::Odd;
  hello.connection_settings = {zov_rpc::Parity::Odd, 64, 16};
  hello.message_payload_schema = schema::message_payload_schema();
  hello.metadata = {{"qem-service", std::string("Zov"), 0}};
  if (auto sent = link_.send(zov_rpc::encode_handshake(hello)); !sent) return sent;
  auto reply = link_.receive(timeout_);
  if (!reply) return host_fail(Failure::Handshake, "no answer to the handshake Hello");
  auto decoded = zov_rpc::decode_handshake(*reply);
  if (!decoded) return host_fail(Failure::Handshake, fmt::format("handshake answer: {}", decoded.error().what()));
  if (auto* sorry = std::get_if<zov_rpc::Sorry>(&*decoded)) {
    return host_fail(Failure::Handshake, fmt::format("handshake refused: {}", sorry->reason));
  }
  if (!std::holds_alternative<zov_rpc::HelloYourself>(*decoded)) {
    return host_fail(Failure::Handshake, "handshake answer is not HelloYourself");
  }
  // Marks the link as soon as the library has accepted, so the mark stands even if sending LetsGo
  // fails.
  link_.session_used();
  return link_.send(zov_rpc::encode_handshake(zov_rpc::LetsGo{}));
}

HostResult<std::uint64_t> ZovClient::send_call(std::size_t method, const Bytes& args) {
  const auto& d = zov_service_descriptor();
  const auto& m = d.methods.at(method);
  // The argument schemas go with the method's first call, each schema once per session.
  Bytes schemas;
  // Schemas sent earlier are left out of the closure. If one call sent ids 5 and 6 and the next
  // needs 6 and 7, just 7 goes out; with nothing new, the payload stays empty.
  std::vector<std::uint64_t> skip(sent_schemas_.begin(), sent_schemas_.end());
  auto closure = d.schemas.closure(m.args, skip);
  if (!closure.empty()) {
    schemas = schema::schema_payload(closure, m.args);
    for (const auto* s : closure) sent_schemas_.insert(s->id);
  }
  // Steps of two keep the parity of the ids constant, as the Odd parity declared in the handshake
  // requires.
  const std::uint64_t id = next_id_;
  next_id_ += 2;
  zov_rpc::Message call{0, zov_rpc::RequestMessage{id, zov_rpc::Call{m.id, {}, args, schemas}}};
  if (auto sent = link_.send(zov_rpc::encode_message(call)); !sent) return vorel_core::Unexpected(std::move(sent).error());
  return id;
}

HostResult<Bytes> ZovClient::await_response(std::size_t method, std::uint64_t id) {
  const auto& m = zov_service_descriptor().methods.at(method);
  // The deadline is set once, outside the loop, so pings and late replies use up the same
  // allowance: with a 10 s timeout, a ping after 4 s leaves 6 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // The cast drops fractions, so less than 1 ms left counts as zero and ends the wait without
    // another receive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = left.count() > 0 ? link_.receive(left) : std::nullopt;
    if (!frame) {
      return host_fail(Failure::Timeout, fmt::format("{}: no reply within {} s", m.method,
                                                     std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()));
    }
    auto message = zov_rpc::decode_message(*frame);
    if (!message) return host_fail(Failure::Protocol, fmt::format("malformed library frame: {}", message.error().what()));
    // The Pong must return the Ping's nonce; the wait for the reply then goes on.
    if (auto* ping = std::get_if<zov_rpc::Ping>(&message->payload)) {
      if (auto sent = link_.send(zov_rpc::encode_message({0, zov_rpc::Pong{ping->nonce}})); !sent) {
        return vorel_core::Unexpected(std::move(sent).error());
      }
      continue;
    }
    if (auto* error = std::get_if<zov_rpc::ProtocolError>(&message->payload)) {
      return host_fail(Failure::Protocol, fmt::format("the library ended the session: ProtocolError {:?}", error->description));
    }
    // A reply is a RequestMessage whose body is a Response. Anything else at this point, including
    // a request with another body, ends the wait as a protocol failure.
    auto* request = std::get_if<zov_rpc::RequestMessage>(&message->payload);
    auto* response = request ? std::get_if<zov_rpc::Response>(&request->body) : nullptr;
    if (response == nullptr) {
      return host_fail(Failure::Protocol, fmt::format("unexpected library message (variant {})", message->payload.index()));
    }
    if (request->id != id) continue;  // a late reply to a call the host gave up on
    return decoder_.own_layout(method, response->ret, response->schemas);
  }
}

// Ends the session with a ProtocolError, the same message that await_response treats as the end
// when the library sends it. It waits for no answer and ignores a failed send.
void ZovClient::close(const std::string& reason) {
  static_cast<void>(link_.send(zov_rpc::encode_message({0, zov_rpc::ProtocolError{reason}})));
}

}  // namespace zov_host
