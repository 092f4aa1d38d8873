// The transport prologue (8-byte hello, accept and reject frames) and the CBOR handshake messages.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "zov-rpc/src/cbor.h"
#include "zov-rpc/src/message.h"

namespace zov_rpc {

// Byte 4 of accept and reject frames, and of a hello unless the caller passes another version.
inline constexpr std::uint8_t kTransportVersion = 9;
// A reason for prologue_reject, which puts it in byte 5.
inline constexpr std::uint8_t kRejectUnsupportedConduit = 1;

using PrologueFrame = std::array<std::uint8_t, 8>;
PrologueFrame prologue_hello(std::uint8_t version = kTransportVersion, std::uint8_t conduit = 0);
PrologueFrame prologue_accept();
PrologueFrame prologue_reject(std::uint8_t reason);

struct Hello {
  // Defaults to Odd, while the parity inside connection_settings defaults to Even. Both are
  // encoded, so set each one on purpose.
  Parity parity = Parity::Odd;
  ConnectionSettings connection_settings;
  cbor::Json message_payload_schema = cbor::Json::array();
  bool supports_retry = false;
  // No value is encoded as null, which differs from a key of zero length.
  std::optional<Bytes> resume_key;
  Metadata metadata;
};
struct HelloYourself {
  ConnectionSettings connection_settings;
  cbor::Json message_payload_schema = cbor::Json::array();
  bool supports_retry = false;
  std::optional<Bytes> resume_key;
  Metadata metadata;
};
struct LetsGo {};
struct Sorry {
  std::string reason;
};
using HandshakeMessage = std::variant<Hello, HelloYourself, LetsGo, Sorry>;

Bytes encode_handshake(const HandshakeMessage& message);
// The decoded message owns its data, so the frame may be released afterwards.
Result<HandshakeMessage> decode_handshake(ByteView frame);

}  // namespace zov_rpc
