// Values encoded by a peer's layout, re-encoded in the library's: fields by name, variants by name,
// generic parameters, and refusals of mismatched or hostile schemas.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "zov-rpc/src/translate.h"

namespace zov_rpc::schema {
namespace {

using compact::Writer;
using P = PrimitiveType;

// One argument value, written by hand in each layout.
struct Value {
  std::string text = "hi";
  std::uint32_t count = 300;
  int mode = 2;  // Fast, Slow (slow), Custom (level, name)
  // Written when mode is 1, as level and name are when mode is 2; own_bytes leaves out the fields
  // of the other variants.
  std::uint16_t slow = 9;
  std::int32_t level = -5;
  std::string name = "x";
  std::optional<std::uint64_t> extra = 7;
  bool a = true;
  std::vector<float> b{1.5f, -2.0f};
};

void write_floats(Writer& w, const std::vector<float>& b) {
  w.count(b.size());
  for (float f : b) w.f32(f);
}

// The library's layout: (Args) with Args {text, count, mode, extra, inner}, Inner {a, b},
// Mode {Fast, Slow(U16), Custom {level, name}}.
struct Own {
  SchemaSet set;
  TypeRef root;
  SchemaTable table;
  // Types are built from the inside out, because a composite needs the TypeRef of its parts. The
  // table then receives everything reachable from root, and translate is given table and root, not
  // the set.
  Own() {
    const TypeRef str = set.primitive(P::String);
    const TypeRef mode = set.enumeration(
        "Mode", {Variant::unit("Fast"), Variant::newtype("Slow", set.primitive(P::U16)),
                 Variant::record("Custom", {{"level", set.primitive(P::I32)}, {"name", str}})});
    const TypeRef inner =
        set.structure("Inner", {{"a", set.primitive(P::Bool)}, {"b", set.list(set.primitive(P::F32))}});
    const TypeRef args = set.structure("Args", {{"text", str},
                                                {"count", set.primitive(P::U32)},
                                                {"mode", mode},
                                                {"extra", set.option(set.primitive(P::U64))},
                                                {"inner", inner}});
    // Arguments travel as a tuple, here of length one. A peer root with another length is refused
    // before any field is looked at.
    root = set.tuple({args});
    table.add_closure(set, root);
  }
};

// Builds the output translate is expected to give. Values follow one another in declaration order
// without names, so the bytes mean nothing without the schema. A variant is its index and then its
// payload: the default value writes 2, level -5, name "x".
Bytes own_bytes(const Value& v) {
  Writer w;
  w.string(v.text);
  w.varint(v.count);
  w.variant(v.mode);
  if (v.mode == 1) w.varint(v.slow);
  if (v.mode == 2) {
    w.signed_varint(v.level);
    w.string(v.name);
  }
  // The tag is written even when no value follows, and this is how an optional field the peer
  // lacks appears in the output.
  w.option_tag(v.extra.has_value());
  if (v.extra) w.varint(*v.extra);
  w.boolean(v.a);
  write_floats(w, v.b);
  return std::move(w).take();
}

// Peer Mode with other indexes, a variant of its own, and Custom's fields the other way round.
TypeRef peer_mode(SchemaSet& s) {
  // Indexes follow position: Custom 0, Turbo 1, Fast 2, Slow 3, against Fast 0, Slow 1, Custom 2
  // in Own. The numbers passed to variant() in the peer cases depend on this order.
  return s.enumeration("Mode", {Variant::record("Custom", {{"name", s.primitive(P::String)}, {"level", s.primitive(P::I32)}}),
                                Variant::unit("Turbo"), Variant::unit("Fast"),
                                Variant::newtype("Slow", s.primitive(P::U16))});
}

// The schema and value functions of a case must agree on field order and types, since the bytes
// carry no names that would expose a difference.
struct PeerCase {
  const char* name;
  std::function<TypeRef(SchemaSet&)> schema;  // the peer's argument tuple
  std::function<void(Writer&)> value;
  std::optional<Value> expected;  // none: refused
  const char* error = "";
};

TEST(Translate, PeerLayoutsToOwn) {
  Own own;
  const Value v;
  Value no_extra;
  no_extra.extra.reset();
  Value slow;
  slow.mode = 1;
  // Repeats Own's layout in the peer's set. It is the baseline where output equals input, and it
  // also carries the two cases that damage only the bytes.
  const auto same = [](SchemaSet& s) {
    const TypeRef str = s.primitive(P::String);
    const TypeRef mode = s.enumeration(
        "Mode", {Variant::unit("Fast"), Variant::newtype("Slow", s.primitive(P::U16)),
                 Variant::record("Custom", {{"level", s.primitive(P::I32)}, {"name", str}})});
    const TypeRef inner = s.structure("Inner", {{"a", s.primitive(P::Bool)}, {"b", s.list(s.primitive(P::F32))}});
    return s.tuple({s.structure("Args", {{"text", str},
                                         {"count", s.primitive(P::U32)},
                                         {"mode", mode},
                                         {"extra", s.option(s.primitive(P::U64))},
                                         {"inner", inner}})});
  };
  // Args with the given fields, in the given order.
  const auto args = [](SchemaSet& s, std::vector<Field> fields) { return s.tuple({s.structure("Args", fields)}); };
  const auto inner = [](SchemaSet& s) {
    return s.structure("Inner", {{"b", s.list(s.primitive(P::F32))}, {"a", s.primitive(P::Bool)}});
  };
  // Must keep the order of the inner schema above, b before a, which is the reverse of Own.
  const auto write_inner = [](Writer& w, const Value& x) {
    write_floats(w, x.b);
    w.boolean(x.a);
  };
  // Writes Custom as peer_mode lays it out: index 0, name, level. The translated form is index 2,
  // level, name, so both the number and the order change.
  const auto custom = [](Writer& w, const Value& x) {
    w.variant(0);
    w.string(x.name);
    w.signed_varint(x.level);
  };

  // Several refusal cases declare a single field and so lack required ones such as count too. The
  // expected text still names the declared field, so a mismatch in a field that is present must be
  // reported ahead of a missing one.
  const std::vector<PeerCase> cases = {
      {"same layout", same, [&](Writer& w) { w.raw(own_bytes(v)); }, v},
      {"fields reordered, nested too",
       [&](SchemaSet& s) {
         return args(s, {{"inner", inner(s)}, {"extra", s.option(s.primitive(P::U64))}, {"mode", peer_mode(s)},
                         {"count", s.primitive(P::U32)}, {"text", s.primitive(P::String)}});
       },
       [&](Writer& w) {
         write_inner(w, v);
         w.option_tag(true);
         w.varint(*v.extra);
         custom(w, v);
         w.varint(v.count);
         w.string(v.text);
       },
       v},
      {"unknown fields skipped, optional field missing",
       [&](SchemaSet& s) {
         // The library has no field for this type, and it nests a Mode, so skipping it means
         // decoding by the peer's schema down to the variant payloads.
         const TypeRef tag = s.structure("Tag", {{"k", s.primitive(P::U8)}, {"v", peer_mode(s)}});
         return args(s, {{"note", s.primitive(P::String)}, {"text", s.primitive(P::String)},
                         {"count", s.primitive(P::U32)}, {"tags", s.list(tag)}, {"mode", peer_mode(s)},
                         {"inner", inner(s)}});
       },
       [&](Writer& w) {
         w.string("ignored");
         w.string(v.text);
         w.varint(v.count);
         // Two tags follow, (1, Turbo) and (2, Fast). No byte length precedes the list, so the
         // skip must walk both elements exactly; one byte off and mode would be read from the
         // wrong place.
         w.count(2);
         w.u8(1);
         w.variant(1);  // Turbo: unknown to the library, but skipped with its field
         w.u8(2);
         w.variant(2);
         custom(w, v);
         write_inner(w, v);
       },
       no_extra},
      {"variant matched by name",
       [&](SchemaSet& s) {
         return args(s, {{"text", s.primitive(P::String)}, {"count", s.primitive(P::U32)}, {"mode", peer_mode(s)},
                         {"extra", s.option(s.primitive(P::U64))}, {"inner", inner(s)}});
       },
       [&](Writer& w) {
         w.string(v.text);
         w.varint(v.count);
         // Index 3 is Slow for the peer and becomes index 1 in the output, followed by the U16
         // value 9.
         w.variant(3);
         w.varint(slow.slow);
         w.option_tag(true);
         w.varint(*v.extra);
         write_inner(w, v);
       },
       slow},
      {"required field missing",
       [&](SchemaSet& s) {
         // count is a plain U32 in Own, so unlike extra it has no empty form to fall back on. The
         // bytes themselves are valid for this schema.
         return args(s, {{"text", s.primitive(P::String)}, {"mode", peer_mode(s)}, {"inner", inner(s)}});
       },
       [&](Writer& w) {
         w.string(v.text);
         w.variant(2);
         write_inner(w, v);
       },
       std::nullopt, "Args: missing field count"},
      {"unknown variant in the value",
       [&](SchemaSet& s) { return args(s, {{"mode", peer_mode(s)}}); }, [&](Writer& w) { w.variant(1); },
       std::nullopt, "Args: field mode: Mode: unknown variant Turbo"},
      {"variant payload differs",
       [&](SchemaSet& s) { return args(s, {{"mode", s.enumeration("Mode", {Variant::unit("Slow")})}}); },
       [&](Writer& w) { w.variant(0); }, std::nullopt, "variant Slow has another payload"},
      {"field type differs",
       [&](SchemaSet& s) { return args(s, {{"count", s.primitive(P::U64)}}); },
       [&](Writer& w) { w.varint(1); }, std::nullopt, "field count: U64 does not match U32"},
      {"kind differs",
       [&](SchemaSet& s) { return args(s, {{"inner", s.list(s.primitive(P::Bool))}}); },
       [&](Writer& w) { w.count(0); }, std::nullopt, "field inner: List does not match Struct Inner"},
      {"tuple length differs", [&](SchemaSet& s) { return s.tuple({}); }, [](Writer&) {}, std::nullopt,
       "tuple of 0 does not match tuple of 1"},
      {"trailing bytes", same,
       [&](Writer& w) {
         w.raw(own_bytes(v));
         w.u8(0);
       },
       std::nullopt, "1 trailing bytes"},
      {"truncated value", same,
       [&](Writer& w) {
         // The value ends with the float list, so removing one byte leaves the last f32 with three
         // of its four bytes.
         Bytes b = own_bytes(v);
         b.pop_back();
         w.raw(b);
       },
       std::nullopt, "truncated input"},
  };
  // Each case gets its own set and table, so no schema leaks from one peer to the next. Output is
  // compared byte for byte with own_bytes, while errors need only contain the given text, which
  // leaves room for a path in front.
  for (const auto& c : cases) {
    SchemaSet peer_set;
    const TypeRef peer_root = c.schema(peer_set);
    SchemaTable peer;
    peer.add_closure(peer_set, peer_root);
    Writer w;
    c.value(w);
    auto out = translate(w.data(), peer, Ref::concrete(peer_root), own.table, own.root);
    if (c.expected) {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().what();
      EXPECT_EQ(*out, own_bytes(*c.expected)) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_NE(std::string(out.error().what()).find(c.error), std::string::npos) << c.name << ": " << out.error().what();
    }
  }
}

// Hand-written peer records, for what a well-behaved peer's set cannot express.
Json concrete(std::uint64_t id, Json args = Json::array()) {
  // Gives {"Concrete": {"type_id": id, "args": [...]}}. The id is not checked here, so a case can
  // point at a record that does not exist or at the record it is part of.
  Json c = Json::object();
  c["type_id"] = id;
  c["args"] = std::move(args);
  return cbor::enum_json("Concrete", std::move(c));
}
Json var(std::string name) {
  Json c = Json::object();
  c["name"] = std::move(name);
  return cbor::enum_json("Var", std::move(c));
}
// Wraps content as the kind of a schema record. The caller picks the id, where SchemaSet derives
// it from the structure; this is what makes cycles and dangling references possible to write down.
Json record(std::uint64_t id, std::string_view kind, Json content, Json params = Json::array()) {
  Json r = Json::object();
  r["id"] = id;
  r["type_params"] = std::move(params);
  r["kind"] = cbor::enum_json(kind, std::move(content));
  return r;
}
Json primitive(std::uint64_t id, P p) {
  Json c = Json::object();
  c["primitive_type"] = cbor::enum_json(primitive_name(p));
  return record(id, "Primitive", std::move(c));
}
Json fields(std::vector<std::pair<std::string, Json>> fs) {
  Json out = Json::array();
  for (auto& [name, type] : fs) {
    Json f = Json::object();
    f["name"] = name;
    f["type_ref"] = std::move(type);
    f["required"] = true;
    out.push_back(std::move(f));
  }
  return out;
}
Json structure(std::uint64_t id, std::string name, std::vector<std::pair<std::string, Json>> fs,
               Json params = Json::array()) {
  Json c = Json::object();
  c["name"] = std::move(name);
  c["fields"] = fields(std::move(fs));
  return record(id, "Struct", std::move(c), std::move(params));
}
// The index is given by the caller and not taken from the position, which allows both sparse and
// repeated indexes.
Json variant(std::string name, std::uint32_t index, Json payload) {
  Json v = Json::object();
  v["name"] = std::move(name);
  v["index"] = index;
  v["payload"] = std::move(payload);
  return v;
}
Json newtype(Json type) {
  Json c = Json::object();
  c["type_ref"] = std::move(type);
  return cbor::enum_json("Newtype", std::move(c));
}
Json element_kind(std::uint64_t id, std::string_view kind, Json element, std::optional<std::uint64_t> length = {}) {
  Json c = Json::object();
  c["element"] = std::move(element);
  // Left out entirely when not given: List and Channel records carry no length, and an Array
  // record without one is a malformed case below.
  if (length) c["length"] = *length;
  return record(id, kind, std::move(c));
}

// Ids of the primitives added to each hand-written peer table. Records in HandCase use ids from 10
// up so that they do not collide with these.
enum : std::uint64_t { kStr = 1, kU32 = 2, kUnit = 3 };

struct HandCase {
  const char* name;
  std::vector<Json> records;  // besides kStr, kU32 and kUnit
  Json root;
  bool own_enum = false;  // own root E {A, B(U32)}, else Pair {x: U32, y: String}
  std::function<void(Writer&)> value;
  const char* error = "";  // empty: translates to the own value x = 5, y = "ok" (E: B(5))
};

TEST(Translate, HandWrittenAndHostileSchemas) {
  SchemaSet own_set;
  const TypeRef u32 = own_set.primitive(P::U32);
  const TypeRef pair = own_set.structure("Pair", {{"x", u32}, {"y", own_set.primitive(P::String)}});
  const TypeRef e = own_set.enumeration("E", {Variant::unit("A"), Variant::newtype("B", u32)});
  SchemaTable own;
  // Both closures go into one table, so each case can choose pair or e as its target without a
  // table of its own.
  own.add_closure(own_set, pair);
  own.add_closure(own_set, e);
  const auto y_then_x = [](Writer& w) {
    w.string("ok");
    w.varint(5);
  };
  Json t = Json::array({"T"});
  // Three structs of 64 fields each, chained 51 to 52 to 53 to Unit. fan2 points at 52, fan at 53
  // and fan3 at the unit, so skipping one value of 51 visits 64 * 64 * 64 = 262,144 units. That
  // takes no input bytes and little nesting, so neither of those can stop it and a work limit
  // must.
  std::vector<std::pair<std::string, Json>> fan;
  for (int i = 0; i < 64; ++i) fan.push_back({fmt::format("f{}", i), concrete(53)});
  std::vector<std::pair<std::string, Json>> fan2 = fan, fan3 = fan;
  for (auto& f : fan2) f.second = concrete(52);
  for (auto& f : fan3) f.second = concrete(kUnit);
  // B has index 7 and A has index 3, neither matching its position nor Own's numbering. A peer
  // value of 7 then 5 must come out as 1 then 5.
  Json sparse = Json::object();
  sparse["name"] = "E";
  sparse["variants"] = Json::array({variant("B", 7, newtype(concrete(kU32))), variant("A", 3, cbor::enum_json("Unit"))});

  // The hostile cases each aim at one bound. The self-referencing struct consumes no bytes and is
  // stopped by depth, the array of units by the work limit, and the list by its claimed count of
  // 2^60 with nothing behind it. The unknown schema 99 appears in the error as hexadecimal 63.
  const std::vector<HandCase> cases = {
      {"generic parameter bound by the root",
       {structure(10, "Pair", {{"y", concrete(kStr)}, {"x", var("T")}}, t)}, concrete(10, Json::array({concrete(kU32)})),
       false, y_then_x},
      {"generic argument passed through a parameter",
       {structure(10, "Pair", {{"y", concrete(kStr)}, {"x", var("T")}}, t),
        structure(11, "Wrap", {{"w", concrete(10, Json::array({var("U")}))}}, Json::array({"U"})),
        structure(12, "Pair", {{"y", concrete(kStr)}, {"x", concrete(kU32)}, {"z", concrete(11, Json::array({concrete(kUnit)}))}})},
       concrete(12), false,
       [&](Writer& w) {
         // Field z binds U to Unit in Wrap, which passes it on as T to record 10. There x is
         // therefore a unit and takes no bytes, so one string is all that must be skipped after
         // the outer y and x.
         y_then_x(w);
         w.string("skipped");  // z.w.y; z.w.x is a unit
       }},
      {"variants matched by name, sparse indexes", {record(30, "Enum", sparse)}, concrete(30), true,
       [](Writer& w) {
         w.variant(7);
         w.varint(5);
       }},
      {"unknown variant index", {record(30, "Enum", sparse)}, concrete(30), true, [](Writer& w) { w.variant(1); },
       "E: no variant with index 1"},
      {"unbound parameter", {structure(10, "Pair", {{"x", var("T")}}, t)}, concrete(10, Json::array({var("T")})), false,
       [](Writer&) {}, "unbound type parameter \"T\""},
      {"type argument count", {structure(10, "Pair", {{"x", var("T")}}, t)}, concrete(10), false, [](Writer&) {},
       "takes 1 type arguments, given 0"},
      {"unknown schema", {structure(10, "Pair", {{"x", concrete(99)}})}, concrete(10), false, [](Writer&) {},
       "unknown schema 0000000000000063"},
      {"cycle without bytes",
       {structure(40, "Pair", {{"x", concrete(kU32)}, {"loop", concrete(41)}}), structure(41, "Loop", {{"z", concrete(41)}})},
       concrete(40), false, [](Writer& w) { w.varint(5); }, "nesting deeper than 32"},
      {"fan-out without bytes",
       {structure(50, "Pair", {{"f", concrete(51)}}), structure(51, "F1", fan2), structure(52, "F2", fan),
        structure(53, "F3", fan3)},
       concrete(50), false, [](Writer&) {}, "work limit"},
      {"array of 2^64-1 units",
       {element_kind(60, "Array", concrete(kUnit), ~std::uint64_t{0}), structure(61, "Pair", {{"a", concrete(60)}})},
       concrete(61), false, [](Writer&) {}, "work limit"},
      {"list count beyond the input",
       {element_kind(62, "List", concrete(kUnit)), structure(63, "Pair", {{"a", concrete(62)}})}, concrete(63), false,
       [](Writer& w) { w.varint(std::uint64_t{1} << 60); }, "exceeds"},
      {"channel", {element_kind(64, "Channel", concrete(kU32)), structure(65, "Pair", {{"c", concrete(64)}})},
       concrete(65), false, [](Writer&) {}, "channels are not allowed"},
      {"Never", {primitive(66, P::Never), structure(67, "Pair", {{"n", concrete(66)}})}, concrete(67), false,
       [](Writer&) {}, "a value of type Never"},
  };
  for (const auto& c : cases) {
    SchemaTable peer;
    // Copied because the cases are const. The primitives come last although earlier records refer
    // to them, so references must be resolved during translate, not on insertion; the unknown
    // schema case relies on the same thing.
    std::vector<Json> records = c.records;
    records.push_back(primitive(kStr, P::String));
    records.push_back(primitive(kU32, P::U32));
    records.push_back(primitive(kUnit, P::Unit));
    for (const auto& r : records) {
      auto parsed = parse_schema(r);
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().what();
      peer.insert(std::move(*parsed));
    }
    auto root = parse_ref(c.root);
    ASSERT_TRUE(root.has_value()) << c.name;
    Writer w;
    c.value(w);
    auto out = translate(w.data(), peer, *root, own, c.own_enum ? e : pair);
    // Own-side order differs from y_then_x: the expected bytes hold x before y. For E they hold
    // B's own index 1 and then 5.
    if (*c.error == '\0') {
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().what();
      Writer expected;
      if (c.own_enum) {
        expected.variant(1);
        expected.varint(5);
      } else {
        expected.varint(5);
        expected.string("ok");
      }
      EXPECT_EQ(*out, expected.data()) << c.name;
    } else {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_NE(std::string(out.error().what()).find(c.error), std::string::npos) << c.name << ": " << out.error().what();
    }
  }
}

TEST(Translate, MalformedSchemaRecordsAreRefused) {
  Json dup_index = Json::object();
  dup_index["name"] = "E";
  dup_index["variants"] = Json::array({variant("A", 0, cbor::enum_json("Unit")), variant("B", 0, cbor::enum_json("Unit"))});
  // Starts from the repeated index and moves the clash to the name: both variants become A, with
  // indexes 0 and 1, so the index check cannot be what refuses it.
  Json dup_name = dup_index;
  dup_name["variants"][1]["name"] = "A";
  dup_name["variants"][1]["index"] = 1;
  Json bad_payload = dup_index;
  bad_payload["variants"] = Json::array({variant("A", 0, cbor::enum_json("Wide"))});
  Json no_params = primitive(1, P::U8);
  no_params.erase("type_params");
  Json bad_param = primitive(1, P::U8);
  bad_param["type_params"] = Json::array({7});
  // parse_schema is given one record and no table, so ids 2 and 3 need not exist here. Each record
  // must fail for the defect its text names.
  const std::vector<std::pair<Json, const char*>> cases = {
      {structure(1, "", {}), "empty name"},
      {structure(1, "S", {{"a", concrete(2)}, {"a", concrete(3)}}), "field \"a\" listed twice"},
      {structure(1, "S", {{"", concrete(2)}}), "empty name"},
      {record(1, "Enum", dup_index), "variant index 0 listed twice"},
      {record(1, "Enum", dup_name), "variant \"A\" listed twice"},
      {record(1, "Enum", bad_payload), "unknown variant payload \"Wide\""},
      {record(1, "Union", Json::object()), "unknown schema kind \"Union\""},
      {record(1, "Primitive", Json::object({{"primitive_type", "U256"}})), "unknown primitive type \"U256\""},
      {structure(1, "S", {{"a", cbor::enum_json("Pointer", Json::object())}}), "unknown type reference \"Pointer\""},
      {structure(1, "S", {{"a", var("")}}), "empty name"},
      {bad_param, "type parameter is not a name"},
      {no_params, "missing field \"type_params\""},
      {element_kind(1, "Array", concrete(2)), "missing field \"length\""},
  };
  for (const auto& [r, error] : cases) {
    auto parsed = parse_schema(r);
    ASSERT_FALSE(parsed.has_value()) << error;
    EXPECT_NE(std::string(parsed.error().what()).find(error), std::string::npos) << error << ": " << parsed.error().what();
  }
}

}  // namespace
}  // namespace zov_rpc::schema
