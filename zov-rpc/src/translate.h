// Schemas received from a peer, parsed and bounded, and the translation of values compactly encoded
// by a peer's layout into the library's own: struct fields matched by name (any order, unknown
// fields skipped, missing optional fields absent), enum variants matched by name, generic type
// parameters bound. Work and nesting are bounded, so hostile schemas give an error, never a hang.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zov-rpc/src/schema.h"

namespace zov_rpc::schema {

using compact::ByteView;
using compact::Bytes;
using vorel_core::Result;

// Bounds on a peer's schemas and on the work of one translation.
inline constexpr std::size_t kMaxTranslateSteps = 4096;  // plus 16 per input byte

enum class Kind : std::uint8_t { Struct, Enum, Tuple, List, Map, Array, Option, Channel, Primitive };

// `TypeRef`: Concrete {type_id, args} or Var {name}.
struct Ref {
  bool is_var = false;
  std::string var;
  std::uint64_t type_id = 0;
  std::vector<Ref> args;
  static Ref concrete(TypeRef t) { return Ref{false, {}, t.type_id, {}}; }
};

struct FieldRecord {
  std::string name;
  Ref type;
  bool required = true;
};

struct VariantRecord {
  std::string name;
  std::uint32_t index = 0;
  Variant::Payload payload = Variant::Payload::Unit;
  std::vector<Ref> types;           // Newtype: one; Tuple: the elements
  std::vector<FieldRecord> fields;  // Struct
};

struct SchemaRecord {
  std::uint64_t id = 0;
  std::vector<std::string> type_params;
  Kind kind = Kind::Primitive;
  std::string name;                     // Struct, Enum
  std::vector<FieldRecord> fields;      // Struct
  std::vector<VariantRecord> variants;  // Enum, sorted by index
  // Tuple: the elements; List, Option, Array, Channel: the element; Map: key, value.
  std::vector<Ref> elements;
  std::uint64_t length = 0;  // Array
  PrimitiveType primitive = PrimitiveType::Unit;
};

// A `TypeRef` in its CBOR form.
Result<Ref> parse_ref(const Json& value);
// A `Schema` record {id, type_params, kind}; duplicate field or variant names are refused.
Result<SchemaRecord> parse_schema(const Json& record);

class SchemaTable {
 public:
  bool contains(std::uint64_t id) const { return records_.contains(id); }
  const SchemaRecord* find(std::uint64_t id) const;
  std::size_t size() const { return records_.size(); }
  void insert(SchemaRecord record);
  // The schemas of `set` reachable from `root` that are not in the table yet.
  void add_closure(const SchemaSet& set, TypeRef root);

 private:
  std::map<std::uint64_t, SchemaRecord> records_;
};

// A `SchemaPayload` {schemas, root} as a peer sends it with a call or a response.
struct SchemaPayload {
  std::vector<SchemaRecord> schemas;
  Ref root;
};
// Errors name the part that failed ("schema payload", "schema payload root", "schema record").
Result<SchemaPayload> parse_schema_payload(ByteView payload);

// Re-encodes `value`, compactly encoded as `peer_root` under the peer's schemas, as `own_root` under
// the library's. The whole value must be used; errors name the failure and where it occurred.
Result<Bytes> translate(ByteView value, const SchemaTable& peer, const Ref& peer_root, const SchemaTable& own,
                        TypeRef own_root);

}  // namespace zov_rpc::schema
