// The records of an RPC session after the handshake: `Message` with its `MessagePayload`, and the
// `Result` / `QemError` envelope of call results, in the compact encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zov-rpc/src/compact.h"

namespace zov_rpc {

using compact::ByteView;
using compact::Bytes;
using vorel_core::Result;

enum class Parity : std::uint8_t { Odd = 0, Even = 1 };

struct ConnectionSettings {
  Parity parity = Parity::Even;
  std::uint32_t max_concurrent_requests = 64;
  std::uint32_t initial_channel_credit = 16;
  bool operator==(const ConnectionSettings&) const = default;
};

// `MetadataValue`: String (0), Bytes (1), U64 (2).
using MetadataValue = std::variant<std::string, Bytes, std::uint64_t>;

struct MetadataEntry {
  std::string key;
  MetadataValue value;
  std::uint64_t flags = 0;
  bool operator==(const MetadataEntry&) const = default;
};
using Metadata = std::vector<MetadataEntry>;
// Longer metadata lists from a peer are refused (a protocol error).
inline constexpr std::size_t kMaxMetadataEntries = 256;
// Refuses a list of `count` entries above kMaxMetadataEntries.
Result<void> check_metadata_count(std::size_t count);

// Received payloads and schema bytes borrow from the frame they were decoded from.
struct Call {
  std::uint64_t method_id = 0;
  Metadata metadata;
  ByteView args;
  ByteView schemas;
};
struct Response {
  Metadata metadata;
  ByteView ret;
  ByteView schemas;
};
struct Cancel {
  Metadata metadata;
};
using RequestBody = std::variant<Call, Response, Cancel>;

enum class BindingDirection : std::uint8_t { Args = 0, Response = 1 };

struct ChannelItem {
  ByteView item;
};
struct ChannelClose {
  Metadata metadata;
};
struct ChannelReset {
  Metadata metadata;
};
struct ChannelGrantCredit {
  std::uint32_t additional = 0;
};
using ChannelBody = std::variant<ChannelItem, ChannelClose, ChannelReset, ChannelGrantCredit>;

struct ProtocolError {
  std::string description;
};
struct ConnectionOpen {
  ConnectionSettings connection_settings;
  Metadata metadata;
};
struct ConnectionAccept {
  ConnectionSettings connection_settings;
  Metadata metadata;
};
struct ConnectionReject {
  Metadata metadata;
};
struct ConnectionClose {
  Metadata metadata;
};
struct RequestMessage {
  std::uint64_t id = 0;
  RequestBody body;
};
struct SchemaMessage {
  std::uint64_t method_id = 0;
  BindingDirection direction = BindingDirection::Args;
  ByteView schemas;
};
struct ChannelMessage {
  std::uint64_t id = 0;
  ChannelBody body;
};
struct Ping {
  std::uint64_t nonce = 0;
};
struct Pong {
  std::uint64_t nonce = 0;
};

// Variant order is the wire index.
using MessagePayload = std::variant<ProtocolError, ConnectionOpen, ConnectionAccept, ConnectionReject,
                                    ConnectionClose, RequestMessage, SchemaMessage, ChannelMessage, Ping,
                                    Pong>;

struct Message {
  std::uint64_t connection_id = 0;
  MessagePayload payload;
};

Bytes encode_message(const Message& message);
// Decodes one whole frame; trailing bytes are refused. Views in the result point into `frame`.
Result<Message> decode_message(ByteView frame);

// Compact metadata, shared by messages and handshake-free callers.
void write_metadata(compact::Writer& w, const Metadata& metadata);
Result<Metadata> read_metadata(compact::Reader& r);

// `QemError` variant indexes.
enum class QemErrorKind : std::uint8_t {
  User = 0,
  UnknownMethod = 1,
  InvalidPayload = 2,
  Cancelled = 3,
  ConnectionClosed = 4,
  SessionShutdown = 5,
  SendFailed = 6,
  Indeterminate = 7,
};

// The encoded `Result` of a call: `Ok` (0) with the encoded success value.
Bytes encode_ok(ByteView value);
// `Err` (1) with `QemError::User` carrying the encoded user error.
Bytes encode_user_error(ByteView user_error);
// `Err` (1) with one of the RPC layer's own errors; `description` goes with InvalidPayload only.
Bytes encode_rpc_error(QemErrorKind kind, std::string_view description = {});

}  // namespace zov_rpc
