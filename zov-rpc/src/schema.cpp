/*
 * Turns type descriptions into CBOR-ready records whose ids are hashes of their own content. A
 * caller builds bottom up: each SchemaSet builder takes the ids of its children, wraps them in a
 * kind record and hands it to add, which hashes, stores and returns the new id. Since a parent
 * embeds its children's ids, a change deep in a type changes every id above it. closure then walks
 * the stored refs to gather what a peer needs, and schema_payload encodes the result. Method ids
 * come from the same hash, taken over normalised names.
 */
#include "zov-rpc/src/schema.h"

#include <blake3.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "vorel-core/src/panic.h"

namespace zov_rpc::schema {

namespace {

// Indexed by the numeric value of PrimitiveType, so both lists must keep the same order: U64 has
// value 4 and picks the fifth name. The names are hashed as part of the kind, so changing one
// changes the id of that primitive and of every type built on it.
constexpr std::string_view kPrimitiveNames[] = {
    "Bool", "U8",  "U16", "U32", "U64",  "U128",   "I8",   "I16",   "I32",   "I64",
    "I128", "F32", "F64", "Char", "String", "Unit", "Never", "Bytes", "Payload",
};

Json refs_json(const std::vector<TypeRef>& ts) {
  Json out = Json::array();
  for (auto t : ts) out.push_back(type_ref_json(t));
  return out;
}

Json fields_json(const std::vector<Field>& fields) {
  Json out = Json::array();
  for (const auto& f : fields) {
    Json field = Json::object();
    field["name"] = f.name;
    field["type_ref"] = type_ref_json(f.type);
    // Constant, yet part of the hashed record: leaving it out would change the id of every type
    // that has fields.
    field["required"] = true;
    out.push_back(std::move(field));
  }
  return out;
}

// structure and enumeration call this before they add anything, so an empty name ends in a panic
// and not in a stored record.
void check_name(std::string_view name) {
  if (name.empty()) vorel_core::panic("schema: type names are never empty");
}

}  // namespace

std::string_view primitive_name(PrimitiveType p) { return kPrimitiveNames[static_cast<std::size_t>(p)]; }

Json type_ref_json(TypeRef t) {
  Json concrete = Json::object();
  concrete["type_id"] = t.type_id;
  concrete["args"] = Json::array();
  return cbor::enum_json("Concrete", std::move(concrete));
}

// refs must hold the ids that kind embeds. They are not hashed and serve only closure, so an id
// left out here would give the same type id but an incomplete closure.
TypeRef SchemaSet::add(Json kind, std::vector<std::uint64_t> refs) {
  // The id hashes the whole record but the id: type parameters and kind, children by their ids.
  Json hashed = Json::object();
  hashed["type_params"] = Json::array();
  // Copied, because kind is still needed for the stored record below.
  hashed["kind"] = kind;
  const auto bytes = cbor::encode(hashed);
  const std::uint64_t id =
      blake3_u64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // An id that is already present keeps its first record. Map nodes do not move, so Schema
  // pointers handed out by find and closure stay valid while more types are added.
  schemas_.try_emplace(id, Schema{id, std::move(kind), std::move(refs)});
  return TypeRef{id};
}

TypeRef SchemaSet::primitive(PrimitiveType p) {
  Json content = Json::object();
  content["primitive_type"] = cbor::enum_json(primitive_name(p));
  return add(cbor::enum_json("Primitive", std::move(content)), {});
}

TypeRef SchemaSet::list(TypeRef element) {
  Json content = Json::object();
  content["element"] = type_ref_json(element);
  return add(cbor::enum_json("List", std::move(content)), {element.type_id});
}

TypeRef SchemaSet::option(TypeRef element) {
  Json content = Json::object();
  content["element"] = type_ref_json(element);
  return add(cbor::enum_json("Option", std::move(content)), {element.type_id});
}

TypeRef SchemaSet::map(TypeRef key, TypeRef value) {
  Json content = Json::object();
  content["key"] = type_ref_json(key);
  content["value"] = type_ref_json(value);
  return add(cbor::enum_json("Map", std::move(content)), {key.type_id, value.type_id});
}

// The length is hashed with the element, so arrays of 3 and of 4 U8 get different ids, while both
// refer to the one U8 schema.
TypeRef SchemaSet::array(TypeRef element, std::uint64_t length) {
  Json content = Json::object();
  content["element"] = type_ref_json(element);
  content["length"] = length;
  return add(cbor::enum_json("Array", std::move(content)), {element.type_id});
}

// Order and repeats are kept: a tuple of two U8 lists the same id twice in its refs, and closure
// drops the repeat.
TypeRef SchemaSet::tuple(const std::vector<TypeRef>& elements) {
  Json content = Json::object();
  content["elements"] = refs_json(elements);
  std::vector<std::uint64_t> refs;
  for (auto t : elements) refs.push_back(t.type_id);
  return add(cbor::enum_json("Tuple", std::move(content)), std::move(refs));
}

TypeRef SchemaSet::structure(std::string_view name, const std::vector<Field>& fields) {
  check_name(name);
  Json content = Json::object();
  content["name"] = name;
  content["fields"] = fields_json(fields);
  std::vector<std::uint64_t> refs;
  for (const auto& f : fields) refs.push_back(f.type.type_id);
  return add(cbor::enum_json("Struct", std::move(content)), std::move(refs));
}

TypeRef SchemaSet::enumeration(std::string_view name, const std::vector<Variant>& variants) {
  check_name(name);
  Json list = Json::array();
  std::vector<std::uint64_t> refs;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    Json payload;
    switch (v.payload) {
      case Variant::Payload::Unit:
        payload = cbor::enum_json("Unit");
        break;
      case Variant::Payload::Newtype: {
        Json content = Json::object();
        // at throws std::out_of_range when a Newtype variant was built by hand without a type;
        // Variant::newtype always supplies one.
        content["type_ref"] = type_ref_json(v.types.at(0));
        payload = cbor::enum_json("Newtype", std::move(content));
        break;
      }
      case Variant::Payload::Tuple: {
        Json content = Json::object();
        content["types"] = refs_json(v.types);
        payload = cbor::enum_json("Tuple", std::move(content));
        break;
      }
      case Variant::Payload::Struct: {
        Json content = Json::object();
        content["fields"] = fields_json(v.fields);
        payload = cbor::enum_json("Struct", std::move(content));
        break;
      }
    }
    // Both lists are read whatever the payload kind. The Variant factories leave the unused one
    // empty, so only ids embedded in the payload are collected.
    for (auto t : v.types) refs.push_back(t.type_id);
    for (const auto& f : v.fields) refs.push_back(f.type.type_id);
    Json variant = Json::object();
    variant["name"] = v.name;
    // The index is the position in the list and is hashed, so reordering variants changes the id
    // of the enum.
    variant["index"] = static_cast<std::uint32_t>(i);
    variant["payload"] = std::move(payload);
    list.push_back(std::move(variant));
  }
  Json content = Json::object();
  content["name"] = name;
  content["variants"] = std::move(list);
  return add(cbor::enum_json("Enum", std::move(content)), std::move(refs));
}

// Adds the error enum first, because Result embeds its id. The user error's id flows into QemError
// and from there into Result, so two methods share a Result schema only if both their ok and their
// error types are equal.
TypeRef SchemaSet::call_result(TypeRef ok, std::optional<TypeRef> user_error) {
  const TypeRef user = user_error ? *user_error : primitive(PrimitiveType::Never);
  const TypeRef qem = enumeration(
      "QemError", {Variant::newtype("User", user), Variant::unit("UnknownMethod"),
                   Variant::newtype("InvalidPayload", primitive(PrimitiveType::String)), Variant::unit("Cancelled"),
                   Variant::unit("ConnectionClosed"), Variant::unit("SessionShutdown"), Variant::unit("SendFailed"),
                   Variant::unit("Indeterminate")});
  return enumeration("Result", {Variant::newtype("Ok", ok), Variant::newtype("Err", qem)});
}

const Schema* SchemaSet::find(std::uint64_t id) const {
  auto it = schemas_.find(id);
  return it == schemas_.end() ? nullptr : &it->second;
}

// Depth-first walk with an explicit stack, so deep nesting costs no call stack. An id in skip is
// neither returned nor descended into: its children are taken as known too, and a skipped root
// gives an empty result.
std::vector<const Schema*> SchemaSet::closure(TypeRef root, const std::vector<std::uint64_t>& skip) const {
  std::set<std::uint64_t> seen(skip.begin(), skip.end());
  std::vector<const Schema*> out;
  std::vector<std::uint64_t> stack{root.type_id};
  while (!stack.empty()) {
    const std::uint64_t id = stack.back();
    stack.pop_back();
    // Fails both for skipped ids and for ids reached a second time through another parent.
    if (!seen.insert(id).second) continue;
    const Schema* s = find(id);
    if (s == nullptr) vorel_core::panic("schema: reference to a schema outside its set");
    out.push_back(s);
    // Pushed in reverse so that the first ref is popped first. A map from String to U64 pushes
    // U64, then String, and comes out as map, String, U64.
    for (auto it = s->refs.rbegin(); it != s->refs.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

Json schema_json(const Schema& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["type_params"] = Json::array();
  out["kind"] = s.kind;
  return out;
}

compact::Bytes schema_payload(const std::vector<const Schema*>& schemas, TypeRef root) {
  Json payload = Json::object();
  Json list = Json::array();
  for (const Schema* s : schemas) list.push_back(schema_json(*s));
  payload["schemas"] = std::move(list);
  payload["root"] = type_ref_json(root);
  return cbor::encode(payload);
}

// Children are declared before their parents, since a parent needs their ids. The returned array
// holds copies of the kinds, so it does not depend on the local set. Names, field order and
// variant order are all hashed, so an edit here changes the ids that are sent.
static Json build_message_payload_schema() {
  SchemaSet set;
  using P = PrimitiveType;
  const TypeRef u32 = set.primitive(P::U32), u64 = set.primitive(P::U64), str = set.primitive(P::String);
  const TypeRef bytes = set.primitive(P::Bytes), payload = set.primitive(P::Payload);
  const TypeRef parity = set.enumeration("Parity", {Variant::unit("Odd"), Variant::unit("Even")});
  const TypeRef settings = set.structure(
      "ConnectionSettings", {{"parity", parity}, {"max_concurrent_requests", u32}, {"initial_channel_credit", u32}});
  const TypeRef value = set.enumeration(
      "MetadataValue", {Variant::newtype("String", str), Variant::newtype("Bytes", bytes), Variant::newtype("U64", u64)});
  const TypeRef entry = set.structure("MetadataEntry", {{"key", str}, {"value", value}, {"flags", u64}});
  const TypeRef metadata = set.list(entry);
  const TypeRef request = set.enumeration(
      "RequestBody",
      {Variant::record("Call", {{"method_id", u64}, {"metadata", metadata}, {"args", payload}, {"schemas", bytes}}),
       Variant::record("Response", {{"metadata", metadata}, {"ret", payload}, {"schemas", bytes}}),
       Variant::record("Cancel", {{"metadata", metadata}})});
  const TypeRef direction = set.enumeration("BindingDirection", {Variant::unit("Args"), Variant::unit("Response")});
  const TypeRef channel = set.enumeration(
      "ChannelBody", {Variant::record("Item", {{"item", payload}}), Variant::record("Close", {{"metadata", metadata}}),
                      Variant::record("Reset", {{"metadata", metadata}}),
                      Variant::record("GrantCredit", {{"additional", u32}})});
  const TypeRef root = set.enumeration(
      "MessagePayload",
      {Variant::record("ProtocolError", {{"description", str}}),
       Variant::record("ConnectionOpen", {{"connection_settings", settings}, {"metadata", metadata}}),
       Variant::record("ConnectionAccept", {{"connection_settings", settings}, {"metadata", metadata}}),
       Variant::record("ConnectionReject", {{"metadata", metadata}}),
       Variant::record("ConnectionClose", {{"metadata", metadata}}),
       Variant::record("RequestMessage", {{"id", u64}, {"body", request}}),
       Variant::record("SchemaMessage", {{"method_id", u64}, {"direction", direction}, {"schemas", bytes}}),
       Variant::record("ChannelMessage", {{"id", u64}, {"body", channel}}),
       Variant::record("Ping", {{"nonce", u64}}), Variant::record("Pong", {{"nonce", u64}})});
  Json out = Json::array();
  for (const Schema* s : set.closure(root)) out.push_back(schema_json(*s));
  return out;
}

const Json& message_payload_schema() {
  static const Json& schema = *new Json(build_message_payload_schema());  // never destroyed: used past exit
  return schema;
}

std::uint64_t blake3_u64(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t digest[8];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  std::uint64_t v = 0;
  // Goes from the last byte down, which leaves digest[0] in the lowest bits on any host: a digest
  // starting 01 02 followed by six zero bytes gives 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
  return v;
}

// Each capital starts a new word, so a run of them is split: "HTTPServer" becomes
// "h-t-t-p-server".
std::string kebab_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_') {
      out.push_back('-');
    } else if (std::isupper(static_cast<unsigned char>(c))) {
      // No hyphen at the start or after an underscore, which has already produced one:
      // "Load_Engine" gives "load-engine" and not "load--engine".
      if (i > 0 && name[i - 1] != '_') out.push_back('-');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Both parts are normalised before hashing, so "LoadEngine" and "load_engine" name the same
// method. The dot keeps the border between service and method in the hashed text.
std::uint64_t method_id(std::string_view service, std::string_view method) {
  return blake3_u64(kebab_case(service) + "." + kebab_case(method));
}

}  // namespace zov_rpc::schema
