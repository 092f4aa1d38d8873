// The host's RPC session as initiator over the link: the transport prologue and handshake, calls
// of the `Zov` methods with their arguments in the service's layout (and its schemas on each
// method's first call), and results decoded by the schemas the library sends with each method's
// first response, translated into the host's own layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tools/zov_host/src/host_link.h"
#include "zov-rpc/src/compact.h"
#include "zov-rpc/src/message.h"
#include "zov-rpc/src/translate.h"
#include "zov-services/src/service.h"
#include "zov-services/src/wire.h"

namespace zov_host {

// What the host keeps of the library's result schemas.
class ReplyDecoder {
 public:
  // The encoded result of a reply to `method` (an index in the service descriptor) in the host's
  // layout: its schemas are recorded, then the value is translated.
  HostResult<Bytes> own_layout(std::size_t method, zov_rpc::ByteView ret, zov_rpc::ByteView schemas);

 private:
  zov_rpc::schema::SchemaTable peer_;
  std::map<std::size_t, zov_rpc::schema::Ref> roots_;
};

// A decoded result: the success value, or the call's error as a host failure.
template <class T>
HostResult<T> decode_result(std::string_view method, const Bytes& own) {
  zov_rpc::compact::Reader r(own);
  auto tag = r.varint();
  if (!tag) return host_fail(Failure::Protocol, fmt::format("{}: result without a tag", method));
  if (*tag == 0) {
    T value{};
    if (!zov_services::wire::get(r, value) || !r.finish()) {
      return host_fail(Failure::Protocol, fmt::format("{}: malformed success value", method));
    }
    return value;
  }
  auto kind = r.varint();
  if (*tag != 1 || !kind) return host_fail(Failure::Protocol, fmt::format("{}: malformed result", method));
  if (*kind == static_cast<std::uint64_t>(zov_rpc::QemErrorKind::User)) {
    zov_types::ZovError e(zov_types::ZovError::Kind::NotImplemented, {});
    if (!zov_services::wire::get(r, e) || !r.finish()) {
      return host_fail(Failure::Protocol, fmt::format("{}: malformed ZovError", method));
    }
    return host_fail(Failure::Service, fmt::format("{} failed: ZovError::{}", method, e.debug()));
  }
  std::string description;
  if (*kind == static_cast<std::uint64_t>(zov_rpc::QemErrorKind::InvalidPayload)) {
    if (auto text = r.string()) description = fmt::format(" ({})", *text);
  }
  return host_fail(Failure::Rpc, fmt::format("{} failed: QemError kind {}{}", method, *kind, description));
}

class ZovClient {
 public:
  ZovClient(HostLink& link, std::chrono::milliseconds reply_timeout) : link_(link), timeout_(reply_timeout) {}

  // Transport prologue, Hello, the library's answer, LetsGo.
  HostResult<void> handshake();

  template <class T, class... A>
  HostResult<T> call(std::string_view method, const A&... args) {
    auto index = method_index(method);
    if (!index) return host_fail(Failure::Usage, fmt::format("unknown method {}", method));
    auto id = send_call(*index, zov_services::wire::put_tuple(args...));
    if (!id) return vorel_core::Unexpected(std::move(id).error());
    return reply<T>(method, *id);
  }

  // The call alone, its reply left for `reply`: the request id.
  template <class... A>
  HostResult<std::uint64_t> send(std::string_view method, const A&... args) {
    auto index = method_index(method);
    if (!index) return host_fail(Failure::Usage, fmt::format("unknown method {}", method));
    return send_call(*index, zov_services::wire::put_tuple(args...));
  }

  // The decoded reply to call `id` of `method`; replies to other calls are dropped.
  template <class T>
  HostResult<T> reply(std::string_view method, std::uint64_t id) {
    auto index = method_index(method);
    if (!index) return host_fail(Failure::Usage, fmt::format("unknown method {}", method));
    auto own = await_response(*index, id);
    if (!own) return vorel_core::Unexpected(std::move(own).error());
    return decode_result<T>(method, *own);
  }

  void set_reply_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Ends the session with a protocol error carrying `reason`.
  void close(const std::string& reason = "host closing");

 private:
  static std::optional<std::size_t> method_index(std::string_view method);
  // Sends one call: its request id.
  HostResult<std::uint64_t> send_call(std::size_t method, const Bytes& args);
  // Waits for the response to `id`: the result in the host's layout.
  HostResult<Bytes> await_response(std::size_t method, std::uint64_t id);

  HostLink& link_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_id_ = 1;  // the initiator's ids are odd
  std::set<std::uint64_t> sent_schemas_;
  ReplyDecoder decoder_;
};

}  // namespace zov_host
