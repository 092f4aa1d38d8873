/*
 * Encodes session messages as a connection id, a variant index and then the fields of that
 * alternative, and decodes them with switches on the same indexes. Nothing in the bytes names a
 * field, so the order of writes, the order of reads and the order of the variant alternatives must
 * change together. Decoded arguments, results, channel items and schemas stay views into the
 * frame, while metadata and error text are copied out of it. The encoders at the end build the
 * success or error envelope of a call result, which travels as opaque bytes.
 */
#include "zov-rpc/src/message.h"

#include <fmt/format.h>

#include <limits>

namespace zov_rpc {

using compact::Reader;
using compact::Writer;
using vorel_core::fail;

namespace {

// Passed to varint_max so that values are range-checked before they are narrowed to 32 bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Smallest encoding of one metadata entry: key count, value index and its count, flags.
constexpr std::size_t kMinMetadataEntryBytes = 4;

// Merges several lambdas into one object whose call operator is chosen by argument type.
// std::visit needs a match for every alternative, so adding one without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void write_settings(Writer& w, const ConnectionSettings& s) {
  w.variant(static_cast<std::uint64_t>(s.parity));
  w.varint(s.max_concurrent_requests);
  w.varint(s.initial_channel_credit);
}

Result<ConnectionSettings> read_settings(Reader& r) {
  ConnectionSettings s;
  // The bound of 2 keeps the cast within the declared Parity values, 0 and 1.
  s.parity = static_cast<Parity>(ZOV_TRY(r.variant(2)));
  s.max_concurrent_requests = static_cast<std::uint32_t>(ZOV_TRY(r.varint_max(kU32Max)));
  s.initial_channel_credit = static_cast<std::uint32_t>(ZOV_TRY(r.varint_max(kU32Max)));
  return s;
}

void write_request_body(Writer& w, const RequestBody& body) {
  // The index must match the case labels in read_request_body: 0 for Call, 1 for Response, 2 for
  // Cancel.
  w.variant(body.index());
  std::visit(Overload{
                 [&](const Call& c) {
                   w.varint(c.method_id);
                   write_metadata(w, c.metadata);
                   // The two byte fields are framed differently: payload() writes a fixed
                   // four-byte length and bytes() a varint. The reader has to use the matching
                   // call for each.
                   w.payload(c.args);
                   w.bytes(c.schemas);
                 },
                 [&](const Response& resp) {
                   write_metadata(w, resp.metadata);
                   w.payload(resp.ret);
                   w.bytes(resp.schemas);
                 },
                 [&](const Cancel& c) { write_metadata(w, c.metadata); },
             },
             body);
}

Result<RequestBody> read_request_body(Reader& r) {
  // The bound is written by hand, so default can only mean index 2. A new RequestBody alternative
  // needs a higher bound and a case of its own.
  switch (ZOV_TRY(r.variant(3))) {
    case 0: {
      Call c;
      c.method_id = ZOV_TRY(r.varint());
      c.metadata = ZOV_TRY(read_metadata(r));
      // args and schemas are views into the frame being decoded and must not outlive it.
      c.args = ZOV_TRY(r.payload());
      c.schemas = ZOV_TRY(r.bytes());
      return RequestBody(std::move(c));
    }
    case 1: {
      Response resp;
      resp.metadata = ZOV_TRY(read_metadata(r));
      resp.ret = ZOV_TRY(r.payload());
      resp.schemas = ZOV_TRY(r.bytes());
      return RequestBody(std::move(resp));
    }
    default:
      return RequestBody(Cancel{ZOV_TRY(read_metadata(r))});
  }
}

void write_channel_body(Writer& w, const ChannelBody& body) {
  w.variant(body.index());
  std::visit(Overload{
                 [&](const ChannelItem& i) { w.payload(i.item); },
                 [&](const ChannelClose& c) { write_metadata(w, c.metadata); },
                 [&](const ChannelReset& c) { write_metadata(w, c.metadata); },
                 [&](const ChannelGrantCredit& g) { w.varint(g.additional); },
             },
             body);
}

Result<ChannelBody> read_channel_body(Reader& r) {
  // As with request bodies, the bound is a literal: 4 leaves index 3, the credit grant, to
  // default.
  switch (ZOV_TRY(r.variant(4))) {
    case 0:
      return ChannelBody(ChannelItem{ZOV_TRY(r.payload())});
    case 1:
      return ChannelBody(ChannelClose{ZOV_TRY(read_metadata(r))});
    case 2:
      return ChannelBody(ChannelReset{ZOV_TRY(read_metadata(r))});
    default:
      return ChannelBody(ChannelGrantCredit{static_cast<std::uint32_t>(ZOV_TRY(r.varint_max(kU32Max)))});
  }
}

Result<MessagePayload> read_payload(Reader& r) {
  // Here the bound follows the variant's size, so at present default receives index 9, Pong. An
  // alternative appended to MessagePayload would also land in default until it gets a case.
  switch (ZOV_TRY(r.variant(std::variant_size_v<MessagePayload>))) {
    case 0:
      return MessagePayload(ProtocolError{ZOV_TRY(r.string())});
    case 1: {
      ConnectionOpen o;
      o.connection_settings = ZOV_TRY(read_settings(r));
      o.metadata = ZOV_TRY(read_metadata(r));
      return MessagePayload(std::move(o));
    }
    case 2: {
      ConnectionAccept a;
      a.connection_settings = ZOV_TRY(read_settings(r));
      a.metadata = ZOV_TRY(read_metadata(r));
      return MessagePayload(std::move(a));
    }
    case 3:
      return MessagePayload(ConnectionReject{ZOV_TRY(read_metadata(r))});
    case 4:
      return MessagePayload(ConnectionClose{ZOV_TRY(read_metadata(r))});
    case 5: {
      RequestMessage m;
      m.id = ZOV_TRY(r.varint());
      m.body = ZOV_TRY(read_request_body(r));
      return MessagePayload(std::move(m));
    }
    case 6: {
      SchemaMessage m;
      m.method_id = ZOV_TRY(r.varint());
      m.direction = static_cast<BindingDirection>(ZOV_TRY(r.variant(2)));
      m.schemas = ZOV_TRY(r.bytes());
      return MessagePayload(m);
    }
    case 7: {
      ChannelMessage m;
      m.id = ZOV_TRY(r.varint());
      m.body = ZOV_TRY(read_channel_body(r));
      return MessagePayload(std::move(m));
    }
    case 8:
      return MessagePayload(Ping{ZOV_TRY(r.varint())});
    default:
      return MessagePayload(Pong{ZOV_TRY(r.varint())});
  }
}

}  // namespace

// An entry is its key, value index, value and flags. Key "a" with the integer 5 and flags 0 is
// written as 01 61 02 05 00; an empty key and an empty string value give the four-byte minimum
// used by read_metadata.
void write_metadata(Writer& w, const Metadata& metadata) {
  w.count(metadata.size());
  for (const auto& e : metadata) {
    w.string(e.key);
    w.variant(e.value.index());
    std::visit(Overload{
                   [&](const std::string& s) { w.string(s); },
                   [&](const Bytes& b) { w.bytes(b); },
                   [&](std::uint64_t v) { w.varint(v); },
               },
               e.value);
    w.varint(e.flags);
  }
}

Result<void> check_metadata_count(std::size_t count) {
  if (count > kMaxMetadataEntries)
    return fail(fmt::format("metadata list of {} entries exceeds {}", count, kMaxMetadataEntries));
  return {};
}

Result<Metadata> read_metadata(Reader& r) {
  // Two limits apply before anything is reserved: the count must fit the bytes left at four per
  // entry, then stay within kMaxMetadataEntries. With 40 bytes left, a count of 11 already fails
  // here.
  const std::size_t n = ZOV_TRY(r.count(kMinMetadataEntryBytes));
  ZOV_TRY(check_metadata_count(n));
  Metadata out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    MetadataEntry e;
    e.key = ZOV_TRY(r.string());
    switch (ZOV_TRY(r.variant(3))) {
      case 0:
        e.value = ZOV_TRY(r.string());
        break;
      case 1: {
        auto b = ZOV_TRY(r.bytes());
        // Copied, unlike the byte fields of Call and Response, so metadata can be kept after the
        // frame is gone.
        e.value = Bytes(b.begin(), b.end());
        break;
      }
      default:
        e.value = ZOV_TRY(r.varint());
        break;
    }
    e.flags = ZOV_TRY(r.varint());
    out.push_back(std::move(e));
  }
  return out;
}

// A Ping with nonce 300 on connection 1 becomes 01 08 AC 02: the connection id, the variant index
// and the two-byte varint.
Bytes encode_message(const Message& message) {
  Writer w;
  w.varint(message.connection_id);
  w.variant(message.payload.index());
  std::visit(Overload{
                 [&](const ProtocolError& e) { w.string(e.description); },
                 [&](const ConnectionOpen& o) {
                   write_settings(w, o.connection_settings);
                   write_metadata(w, o.metadata);
                 },
                 [&](const ConnectionAccept& a) {
                   write_settings(w, a.connection_settings);
                   write_metadata(w, a.metadata);
                 },
                 [&](const ConnectionReject& c) { write_metadata(w, c.metadata); },
                 [&](const ConnectionClose& c) { write_metadata(w, c.metadata); },
                 [&](const RequestMessage& m) {
                   w.varint(m.id);
                   write_request_body(w, m.body);
                 },
                 [&](const SchemaMessage& m) {
                   w.varint(m.method_id);
                   w.variant(static_cast<std::uint64_t>(m.direction));
                   w.bytes(m.schemas);
                 },
                 [&](const ChannelMessage& m) {
                   w.varint(m.id);
                   write_channel_body(w, m.body);
                 },
                 [&](const Ping& p) { w.varint(p.nonce); },
                 [&](const Pong& p) { w.varint(p.nonce); },
             },
             message.payload);
  // take() can be called only on an rvalue, hence the std::move; the buffer is handed over without
  // a copy.
  return std::move(w).take();
}

Result<Message> decode_message(ByteView frame) {
  Reader r(frame);
  Message m;
  m.connection_id = ZOV_TRY(r.varint());
  m.payload = ZOV_TRY(read_payload(r));
  // Has to come after the payload is read: a frame with bytes beyond its last field is refused
  // even though every field decoded.
  ZOV_TRY(r.finish());
  return m;
}

Bytes encode_ok(ByteView value) {
  Writer w;
  w.variant(0);
  // The value is already encoded and gets no length here, so it runs to the end of the returned
  // bytes. Whatever carries the envelope must keep its length, as Response does by writing ret as
  // a payload.
  w.raw(value);
  return std::move(w).take();
}

Bytes encode_user_error(ByteView user_error) {
  Writer w;
  // Two indexes precede the error: 1 for the failed result, then 0 for the user kind.
  w.variant(1);
  w.variant(static_cast<std::uint64_t>(QemErrorKind::User));
  w.raw(user_error);
  return std::move(w).take();
}

Bytes encode_rpc_error(QemErrorKind kind, std::string_view description) {
  // With the user kind this function would write the two indexes but no error value after them, so
  // the call is stopped as a programming error.
  if (kind == QemErrorKind::User) vorel_core::panic("encode_rpc_error: the user error has its own encoder");
  Writer w;
  w.variant(1);
  w.variant(static_cast<std::uint64_t>(kind));
  // For the other kinds the description is dropped and the result is two bytes, such as 01 03 for
  // Cancelled. InvalidPayload with "bad" gives 01 02 03 62 61 64.
  if (kind == QemErrorKind::InvalidPayload) w.string(description);
  return std::move(w).take();
}

}  // namespace zov_rpc
