// Schema records of the types that cross a session, with their 64-bit BLAKE3 ids, and the method
// identifiers of services.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov-rpc/src/cbor.h"

namespace zov_rpc::schema {

using Json = cbor::Json;

// Index order is the wire order.
enum class PrimitiveType : std::uint8_t {
  Bool, U8, U16, U32, U64, U128, I8, I16, I32, I64, I128, F32, F64, Char, String, Unit, Never, Bytes, Payload,
};
std::string_view primitive_name(PrimitiveType p);

// `TypeRef::Concrete` without type arguments: every type here is described fully (no generics).
struct TypeRef {
  std::uint64_t type_id = 0;
  bool operator==(const TypeRef&) const = default;
};

struct Field {
  std::string name;
  TypeRef type;
};

struct Variant {
  enum class Payload { Unit, Newtype, Tuple, Struct };
  std::string name;
  Payload payload = Payload::Unit;
  std::vector<TypeRef> types;      // Newtype: one; Tuple: the elements
  std::vector<Field> fields;       // Struct
  static Variant unit(std::string name) { return {std::move(name), Payload::Unit, {}, {}}; }
  static Variant newtype(std::string name, TypeRef t) { return {std::move(name), Payload::Newtype, {t}, {}}; }
  static Variant tuple(std::string name, std::vector<TypeRef> ts) { return {std::move(name), Payload::Tuple, std::move(ts), {}}; }
  static Variant record(std::string name, std::vector<Field> fs) { return {std::move(name), Payload::Struct, {}, std::move(fs)}; }
};

struct Schema {
  std::uint64_t id = 0;
  Json kind;                        // `SchemaKind` in its CBOR form
  std::vector<std::uint64_t> refs;  // ids of the schemas it refers to
};

// A set of schemas; adding an equal structure twice yields the same id and one record.
class SchemaSet {
 public:
  TypeRef primitive(PrimitiveType p);
  TypeRef list(TypeRef element);
  TypeRef option(TypeRef element);
  TypeRef map(TypeRef key, TypeRef value);
  TypeRef array(TypeRef element, std::uint64_t length);
  TypeRef tuple(const std::vector<TypeRef>& elements);
  TypeRef structure(std::string_view name, const std::vector<Field>& fields);
  TypeRef enumeration(std::string_view name, const std::vector<Variant>& variants);

  // The `Result` of a call: `Ok` (T) or `Err` (`QemError` whose `User` carries `user_error`;
  // without a user error it carries `Never`).
  TypeRef call_result(TypeRef ok, std::optional<TypeRef> user_error);

  const Schema* find(std::uint64_t id) const;
  // Schemas reachable from `root` that are not in `skip`, each once, root first.
  std::vector<const Schema*> closure(TypeRef root, const std::vector<std::uint64_t>& skip = {}) const;

 private:
  TypeRef add(Json kind, std::vector<std::uint64_t> refs);
  std::map<std::uint64_t, Schema> schemas_;
};

Json type_ref_json(TypeRef t);
// `Schema` record in its CBOR form.
Json schema_json(const Schema& s);
// `SchemaPayload` {schemas, root} as CBOR bytes.
compact::Bytes schema_payload(const std::vector<const Schema*>& schemas, TypeRef root);

// The library's own schema of `MessagePayload`, as sent in the handshake (root first); built once.
const Json& message_payload_schema();

// First 8 bytes, little-endian, of the BLAKE3 digest of `text`.
std::uint64_t blake3_u64(std::string_view text);
// "LoadEngine" or "load_engine" -> "load-engine".
std::string kebab_case(std::string_view name);
// Method identifier of `service`.`method`: blake3_u64 of "{kebab service}.{kebab method}".
std::uint64_t method_id(std::string_view service, std::string_view method);

}  // namespace zov_rpc::schema
