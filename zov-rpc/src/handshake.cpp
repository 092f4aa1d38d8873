/*
 * Builds the eight-byte prologue frames and converts handshake messages to and from CBOR through a
 * Json tree. Encoding gathers the fields of the held alternative in an object and passes it to
 * cbor::enum_json with the alternative's name; decoding takes the name first and then reads the
 * fields one by one. The writing and reading helpers come in pairs that share field and variant
 * names as plain strings, so a name changed in one must be changed in the other. The first failing
 * step ends decoding, and no partly filled message is returned.
 */
#include "zov-rpc/src/handshake.h"

#include <fmt/format.h>

#include <limits>

namespace zov_rpc {

using cbor::Json;
using vorel_core::fail;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Uses the first four characters of magic, which must have at least that many, then the two given
// bytes and two zeros. Byte 4 is a version in all three frame kinds; byte 5 is the conduit in a
// hello, zero in an accept and the reason in a reject.
PrologueFrame prologue(const char* magic, std::uint8_t b4, std::uint8_t b5) {
  return {static_cast<std::uint8_t>(magic[0]), static_cast<std::uint8_t>(magic[1]),
          static_cast<std::uint8_t>(magic[2]), static_cast<std::uint8_t>(magic[3]), b4, b5, 0, 0};
}

Json parity_json(Parity p) { return cbor::enum_json(p == Parity::Odd ? "Odd" : "Even"); }

Result<Parity> read_parity(const Json& v) {
  auto [name, content] = ZOV_TRY(cbor::enum_value(v));
  // Checked before the name, so an Odd or Even that carries data is refused too.
  if (!content->is_null()) return fail("Parity variants have no content");
  if (name == "Odd") return Parity::Odd;
  if (name == "Even") return Parity::Even;
  return fail(fmt::format("unknown Parity variant {:?}", name));
}

Json settings_json(const ConnectionSettings& s) {
  Json out = Json::object();
  out["parity"] = parity_json(s.parity);
  out["max_concurrent_requests"] = s.max_concurrent_requests;
  out["initial_channel_credit"] = s.initial_channel_credit;
  return out;
}

Result<ConnectionSettings> read_settings(const Json& v) {
  ConnectionSettings s;
  // The inner ZOV_TRY unwraps the pointer to the field and the outer one the parsed value, so a
  // failure in either returns from this function.
  s.parity = ZOV_TRY(read_parity(*ZOV_TRY(cbor::field(v, "parity"))));
  s.max_concurrent_requests = static_cast<std::uint32_t>(ZOV_TRY(cbor::unsigned_field(v, "max_concurrent_requests", kU32Max)));
  s.initial_channel_credit = static_cast<std::uint32_t>(ZOV_TRY(cbor::unsigned_field(v, "initial_channel_credit", kU32Max)));
  return s;
}

// Makes a Json binary value, not an array of numbers, because read_binary refuses anything else.
Json binary(const Bytes& b) { return Json::binary(Json::binary_t::container_type(b.begin(), b.end())); }

// The result is a copy that doesn't depend on v; `what` serves only to name the value in the
// error.
Result<Bytes> read_binary(const Json& v, std::string_view what) {
  if (!v.is_binary()) return fail(fmt::format("{} is not a byte string", what));
  const auto& b = v.get_binary();
  return Bytes(b.begin(), b.end());
}

Json resume_key_json(const std::optional<Bytes>& key) {
  // A missing key is written as null and not left out. A key that is present but empty still
  // becomes an object, so the two cases stay distinct after decoding.
  if (!key) return nullptr;
  Json out = Json::object();
  out["bytes"] = binary(*key);
  return out;
}

Result<std::optional<Bytes>> read_resume_key(const Json& v) {
  // An empty optional inside a successful Result: having no key is a valid answer, not an error.
  if (v.is_null()) return std::optional<Bytes>();
  return std::optional<Bytes>(ZOV_TRY(read_binary(*ZOV_TRY(cbor::field(v, "bytes")), "resume key")));
}

// Here the value's type is written by name (String, Bytes, U64), whereas write_metadata in
// message.cpp writes it as a variant index. A new MetadataValue alternative has to be added to
// both forms and to both readers.
Json metadata_json(const Metadata& metadata) {
  Json out = Json::array();
  for (const auto& e : metadata) {
    Json entry = Json::object();
    entry["key"] = e.key;
    if (auto s = std::get_if<std::string>(&e.value)) {
      entry["value"] = cbor::enum_json("String", *s);
    } else if (auto b = std::get_if<Bytes>(&e.value)) {
      entry["value"] = cbor::enum_json("Bytes", binary(*b));
    } else {
      entry["value"] = cbor::enum_json("U64", std::get<std::uint64_t>(e.value));
    }
    entry["flags"] = e.flags;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Metadata> read_metadata_json(const Json& v) {
  if (!v.is_array()) return fail("metadata is not an array");
  // Runs before any entry is converted and shares its limit with the compact form: 256 entries
  // pass and 257 fail.
  ZOV_TRY(check_metadata_count(v.size()));
  Metadata out;
  for (const auto& item : v) {
    MetadataEntry e;
    e.key = ZOV_TRY(cbor::string_field(item, "key"));
    auto [name, content] = ZOV_TRY(cbor::enum_value(*ZOV_TRY(cbor::field(item, "value"))));
    // Name and content type are tested together, so a String holding a number ends in the same
    // error as an unknown name. Bytes is matched by name alone because read_binary checks the
    // content itself.
    if (name == "String" && content->is_string()) {
      e.value = content->get<std::string>();
    } else if (name == "Bytes") {
      e.value = ZOV_TRY(read_binary(*content, "metadata bytes"));
    } else if (name == "U64" && content->is_number_unsigned()) {
      e.value = content->get<std::uint64_t>();
    } else {
      return fail(fmt::format("bad MetadataValue {:?}", name));
    }
    e.flags = ZOV_TRY(cbor::unsigned_field(item, "flags", std::numeric_limits<std::uint64_t>::max()));
    out.push_back(std::move(e));
  }
  return out;
}

// Checks only that the value is an array; its elements aren't looked at here. The array is copied,
// so the result doesn't depend on record.
Result<Json> read_schema_list(const Json& record) {
  const Json* v = ZOV_TRY(cbor::field(record, "message_payload_schema"));
  if (!v->is_array()) return fail("message_payload_schema is not an array");
  return *v;
}

// The fields that Hello and HelloYourself share, in their order.
template <class T>
Result<void> read_common(const Json& c, T& out) {
  // Fills out step by step, so an error leaves it partly set. decode_handshake drops its local
  // message in that case.
  out.connection_settings = ZOV_TRY(read_settings(*ZOV_TRY(cbor::field(c, "connection_settings"))));
  out.message_payload_schema = ZOV_TRY(read_schema_list(c));
  out.supports_retry = ZOV_TRY(cbor::bool_field(c, "supports_retry"));
  out.resume_key = ZOV_TRY(read_resume_key(*ZOV_TRY(cbor::field(c, "resume_key"))));
  out.metadata = ZOV_TRY(read_metadata_json(*ZOV_TRY(cbor::field(c, "metadata"))));
  return {};
}

template <class T>
void write_common(const T& in, Json& c) {
  // Adds keys to an object the caller has already created, which keeps the parity that a Hello
  // puts in first.
  c["connection_settings"] = settings_json(in.connection_settings);
  c["message_payload_schema"] = in.message_payload_schema;
  c["supports_retry"] = in.supports_retry;
  c["resume_key"] = resume_key_json(in.resume_key);
  c["metadata"] = metadata_json(in.metadata);
}

}  // namespace

// The version comes from the caller here, while accept and reject frames carry kTransportVersion.
PrologueFrame prologue_hello(std::uint8_t version, std::uint8_t conduit) { return prologue("QETH", version, conduit); }
PrologueFrame prologue_accept() { return prologue("QETA", kTransportVersion, 0); }
PrologueFrame prologue_reject(std::uint8_t reason) { return prologue("QETR", kTransportVersion, reason); }

Bytes encode_handshake(const HandshakeMessage& message) {
  Json out;
  if (auto h = std::get_if<Hello>(&message)) {
    Json c = Json::object();
    // This is the message's own parity, written beside the one inside connection_settings; the two
    // are independent fields.
    c["parity"] = parity_json(h->parity);
    write_common(*h, c);
    out = cbor::enum_json("Hello", std::move(c));
  } else if (auto y = std::get_if<HelloYourself>(&message)) {
    Json c = Json::object();
    write_common(*y, c);
    out = cbor::enum_json("HelloYourself", std::move(c));
  } else if (std::holds_alternative<LetsGo>(message)) {
    out = cbor::enum_json("LetsGo");
  } else {
    Json c = Json::object();
    // Reached for whatever the branches above don't handle, which is Sorry alone among the four
    // alternatives. A fifth alternative without its own branch would make std::get throw here.
    c["reason"] = std::get<Sorry>(message).reason;
    out = cbor::enum_json("Sorry", std::move(c));
  }
  return cbor::encode(out);
}

Result<HandshakeMessage> decode_handshake(ByteView frame) {
  const Json item = ZOV_TRY(cbor::decode(frame));
  auto [name, content] = ZOV_TRY(cbor::enum_value(item));
  if (name == "Hello") {
    Hello h;
    h.parity = ZOV_TRY(read_parity(*ZOV_TRY(cbor::field(*content, "parity"))));
    ZOV_TRY(read_common(*content, h));
    return HandshakeMessage(std::move(h));
  }
  if (name == "HelloYourself") {
    HelloYourself h;
    ZOV_TRY(read_common(*content, h));
    return HandshakeMessage(std::move(h));
  }
  if (name == "LetsGo") {
    // Both null and an empty object count as "no fields"; encode_handshake passes no content for
    // this variant.
    if (!content->is_null() && !(content->is_object() && content->empty()))
      return fail("LetsGo carries no fields");
    return HandshakeMessage(LetsGo{});
  }
  if (name == "Sorry") return HandshakeMessage(Sorry{ZOV_TRY(cbor::string_field(*content, "reason"))});
  return fail(fmt::format("unknown HandshakeMessage variant {:?}", name));
}

}  // namespace zov_rpc
