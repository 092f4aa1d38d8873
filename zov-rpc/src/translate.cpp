/*
 * Turns schema records that arrive as CBOR into `SchemaRecord`s, keeps them in tables by id, and
 * re-encodes a value from the peer's layout to the library's own by walking both schemas side by
 * side. Parsing checks each record alone and leaves references as ids. They are looked up only
 * when a value is walked, so records may arrive in any order but must be in the tables before
 * `translate` needs them. One reader and one step budget are shared by the whole walk. Bad peer
 * input comes back as an error `Result`, while an own schema that does not parse panics.
 */
#include "zov-rpc/src/translate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "vorel-core/src/panic.h"

namespace zov_rpc::schema {

using vorel_core::fail;
using vorel_core::Unexpected;

namespace {

// Indexed by the numeric value of `Kind` in `describe`, so the order here must follow the
// enumerators in translate.h.
constexpr std::string_view kKindNames[] = {"Struct", "Enum",   "Tuple",   "List",     "Map",
                                           "Array",  "Option", "Channel", "Primitive"};

// "Struct Inner", "List".
std::string describe(const SchemaRecord& s) {
  const std::string_view kind = kKindNames[static_cast<std::size_t>(s.kind)];
  return s.name.empty() ? std::string(kind) : fmt::format("{} {}", kind, s.name);
}

Result<const Json*> array_field(const Json& record, std::string_view name) {
  const Json* v = ZOV_TRY(cbor::field(record, name));
  if (!v->is_array()) return fail(fmt::format("field {:?} is not an array", name));
  return v;
}

// Mutually recursive with `parse_ref`, which calls back here for the type arguments of a concrete
// reference. The first item that fails ends the list.
Result<std::vector<Ref>> parse_refs(const Json& list) {
  std::vector<Ref> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(ZOV_TRY(parse_ref(item)));
  return out;
}

Result<Ref> ref_field(const Json& record, std::string_view name) {
  return parse_ref(*ZOV_TRY(cbor::field(record, name)));
}

Result<std::string> name_field(const Json& record) {
  auto name = ZOV_TRY(cbor::string_field(record, "name"));
  if (name.empty()) return fail("empty name");
  return name;
}

Result<std::vector<FieldRecord>> parse_fields(const Json& list) {
  std::vector<FieldRecord> out;
  std::set<std::string_view> names;
  out.reserve(list.size());
  for (const auto& f : list) {
    FieldRecord field{ZOV_TRY(name_field(f)), ZOV_TRY(ref_field(f, "type_ref")), ZOV_TRY(cbor::bool_field(f, "required"))};
    out.push_back(std::move(field));
  }
  // The set holds views into the names stored in `out`, so the check waits until the vector is
  // complete. A view of the local `field` taken before the move could be left dangling.
  for (const auto& f : out)
    if (!names.insert(f.name).second) return fail(fmt::format("field {:?} listed twice", f.name));
  return out;
}

Result<VariantRecord> parse_variant(const Json& v) {
  VariantRecord out;
  out.name = ZOV_TRY(name_field(v));
  // The limit passed is the largest 32-bit value, so the cast cannot drop bits.
  out.index = static_cast<std::uint32_t>(ZOV_TRY(cbor::unsigned_field(v, "index", 0xFFFFFFFFu)));
  auto [payload, content] = ZOV_TRY(cbor::enum_value(*ZOV_TRY(cbor::field(v, "payload"))));
  if (payload == "Unit") {
    out.payload = Variant::Payload::Unit;
  } else if (payload == "Newtype") {
    // A newtype is stored as a list of one type, which lets `Walker::variant` read it by the same
    // path as a tuple payload.
    out.payload = Variant::Payload::Newtype;
    out.types.push_back(ZOV_TRY(ref_field(*content, "type_ref")));
  } else if (payload == "Tuple") {
    out.payload = Variant::Payload::Tuple;
    out.types = ZOV_TRY(parse_refs(*ZOV_TRY(array_field(*content, "types"))));
  } else if (payload == "Struct") {
    out.payload = Variant::Payload::Struct;
    out.fields = ZOV_TRY(parse_fields(*ZOV_TRY(array_field(*content, "fields"))));
  } else {
    return fail(fmt::format("unknown variant payload {:?}", payload));
  }
  return out;
}

Result<PrimitiveType> parse_primitive(const Json& value) {
  auto [name, content] = ZOV_TRY(cbor::enum_value(value));
  // Compares the name with that of each enumerator from 0 up to `Payload`. An enumerator added
  // after `Payload` would be reported as unknown until this bound moves.
  for (int p = 0; p <= static_cast<int>(PrimitiveType::Payload); ++p)
    if (primitive_name(static_cast<PrimitiveType>(p)) == name) return static_cast<PrimitiveType>(p);
  return fail(fmt::format("unknown primitive type {:?}", name));
}

// Fills only the members that belong to the kind found; the others keep their defaults. The walker
// picks members by `kind`, so it does not read the unused ones.
Result<void> parse_kind(const Json& value, SchemaRecord& out) {
  auto [kind, content_ptr] = ZOV_TRY(cbor::enum_value(value));
  const Json& c = *content_ptr;
  if (kind == "Struct") {
    out.kind = Kind::Struct;
    out.name = ZOV_TRY(name_field(c));
    out.fields = ZOV_TRY(parse_fields(*ZOV_TRY(array_field(c, "fields"))));
  } else if (kind == "Enum") {
    out.kind = Kind::Enum;
    out.name = ZOV_TRY(name_field(c));
    const Json* list = ZOV_TRY(array_field(c, "variants"));
    std::set<std::string_view> names;
    std::set<std::uint32_t> indexes;
    // All variants are stored before the checks below take views of their names, because growth of
    // the vector would move the strings.
    for (const auto& v : *list) out.variants.push_back(ZOV_TRY(parse_variant(v)));
    for (const auto& v : out.variants) {
      if (!names.insert(v.name).second) return fail(fmt::format("variant {:?} listed twice", v.name));
      if (!indexes.insert(v.index).second) return fail(fmt::format("variant index {} listed twice", v.index));
    }
    // `Walker::variant` finds a variant by binary search and depends on this order: indexes sent
    // as 5, 0, 2 are kept as 0, 2, 5. The sort moves the names, so the views in `names` must not
    // be used after it.
    std::sort(out.variants.begin(), out.variants.end(),
              [](const VariantRecord& a, const VariantRecord& b) { return a.index < b.index; });
  } else if (kind == "Tuple") {
    out.kind = Kind::Tuple;
    out.elements = ZOV_TRY(parse_refs(*ZOV_TRY(array_field(c, "elements"))));
  } else if (kind == "List" || kind == "Option" || kind == "Array" || kind == "Channel") {
    // These four kinds hold exactly one element reference, so `sequence` can read one element of
    // each. An array's length may be any 64-bit number here; the walker's step budget bounds the
    // loop over it.
    out.kind = kind == "List" ? Kind::List : kind == "Option" ? Kind::Option : kind == "Array" ? Kind::Array : Kind::Channel;
    out.elements.push_back(ZOV_TRY(ref_field(c, "element")));
    if (out.kind == Kind::Array) out.length = ZOV_TRY(cbor::unsigned_field(c, "length", ~std::uint64_t{0}));
  } else if (kind == "Map") {
    out.kind = Kind::Map;
    // Key before value is the order in which `sequence` reads each map entry.
    out.elements.push_back(ZOV_TRY(ref_field(c, "key")));
    out.elements.push_back(ZOV_TRY(ref_field(c, "value")));
  } else if (kind == "Primitive") {
    out.kind = Kind::Primitive;
    out.primitive = ZOV_TRY(parse_primitive(*ZOV_TRY(cbor::field(c, "primitive_type"))));
  } else {
    return fail(fmt::format("unknown schema kind {:?}", kind));
  }
  return {};
}

// Type parameters bound by a generic schema's use: names[i] is args[i], resolved in `outer`.
struct Env {
  // The pointers borrow from table records, references and the stack frames of enclosing
  // `value_inner` calls. An `Env` is therefore usable only during the walk that made it.
  const std::vector<std::string>* names = nullptr;
  const std::vector<Ref>* args = nullptr;
  // The environment in which `args` were written. If Box<U> holds a Pair<T> with T given as U,
  // looking up T yields U, which has a meaning only in the scope of Box.
  const Env* outer = nullptr;
};

// A peer schema with the environment of its type parameters.
struct Resolved {
  const SchemaRecord* schema;
  Env env;
};

// Reads one value in a single forward pass. `own` and `out` are either both set, to translate, or
// both null, to skip; the methods rely on that pairing and pass it down.
class Walker {
 public:
  // The budget grows with the input: a 100-byte value may take 4096 + 1600 = 5696 steps. Input
  // size alone would be no bound, since units and empty tuples use no bytes however often an array
  // repeats them.
  Walker(ByteView in, const SchemaTable& peer, const SchemaTable& own)
      : in_(in), peer_(peer), own_(own), steps_(kMaxTranslateSteps + 16 * in.size()) {}

  // Reads a value of `ref` (peer side); with `own`, writes it in the own layout to `out`, else skips it.
  Result<void> value(const Ref& ref, const Env* env, const SchemaRecord* own, compact::Writer* out) {
    if (steps_ == 0) return fail("value exceeds the translation work limit");
    --steps_;
    // Bounds the recursion, for example when a struct contains itself and no byte is ever read.
    // The result below is held in `done` instead of returned at once, so that `leave` also runs
    // after an error.
    ZOV_TRY(in_.enter());
    auto done = value_inner(ref, env, own, out);
    in_.leave();
    return done;
  }

  Result<void> finish() const { return in_.finish(); }

  // The own side has no `Env`: the lookup uses the type id alone, and type arguments are not
  // consulted.
  Result<const SchemaRecord*> own_schema(const Ref& ref) const {
    const SchemaRecord* s = own_.find(ref.type_id);
    if (s == nullptr) return fail(fmt::format("own schema {:016x} is missing", ref.type_id));
    return s;
  }

 private:
  Result<Resolved> resolve(const Ref* ref, const Env* env) const {
    // A parameter names one of the enclosing schema's own; its argument is resolved where it was given.
    while (ref->is_var) {
      // At the root `env` is null, so a root reference that is itself a parameter is refused as
      // unbound.
      const std::vector<std::string>* names = env ? env->names : nullptr;
      std::size_t at = 0;
      while (names != nullptr && at < names->size() && (*names)[at] != ref->var) ++at;
      if (names == nullptr || at == names->size()) return fail(fmt::format("unbound type parameter {:?}", ref->var));
      // The index is valid because an `Env` is built only after the count check below has matched
      // names to arguments. Each turn also moves one scope outward, so the loop ends.
      ref = &(*env->args)[at];
      env = env->outer;
    }
    const SchemaRecord* s = peer_.find(ref->type_id);
    if (s == nullptr) return fail(fmt::format("unknown schema {:016x}", ref->type_id));
    if (s->type_params.size() != ref->args.size())
      return fail(fmt::format("schema {:016x} takes {} type arguments, given {}", s->id, s->type_params.size(),
                              ref->args.size()));
    return Resolved{s, Env{&s->type_params, &ref->args, env}};
  }

  Result<void> value_inner(const Ref& ref, const Env* env, const SchemaRecord* own, compact::Writer* out) {
    // `scope` lives in this frame and is handed down by address. The nested calls finish before
    // the frame does, so their `outer` pointers stay valid.
    const auto [peer, scope] = ZOV_TRY(resolve(&ref, env));
    // Nothing is converted between kinds, nor between primitives below: a U32 from the peer does
    // not fit an own U64.
    if (own != nullptr && own->kind != peer->kind)
      return fail(fmt::format("{} does not match {}", describe(*peer), describe(*own)));
    switch (peer->kind) {
      case Kind::Primitive:
        if (own != nullptr && own->primitive != peer->primitive)
          return fail(fmt::format("{} does not match {}", primitive_name(peer->primitive), primitive_name(own->primitive)));
        return primitive(peer->primitive, out);
      case Kind::Struct:
        return ctx(fields(peer->fields, &scope, own ? &own->fields : nullptr, out), peer->name);
      case Kind::Enum:
        return ctx(variant(*peer, &scope, own, out), peer->name);
      case Kind::Tuple:
        if (own != nullptr && own->elements.size() != peer->elements.size())
          return fail(fmt::format("tuple of {} does not match tuple of {}", peer->elements.size(), own->elements.size()));
        return sequence(peer->elements, &scope, own ? &own->elements : nullptr, out);
      case Kind::List:
      case Kind::Map: {
        const std::size_t n = ZOV_TRY(in_.count(0));
        if (out) out->count(n);
        // A list has one element reference and a map two, so a map of two entries is read as key,
        // value, key, value. Every pass costs at least one step, so a huge count of zero-byte
        // elements stops at the work limit.
        for (std::size_t i = 0; i < n; ++i) ZOV_TRY(sequence(peer->elements, &scope, own ? &own->elements : nullptr, out));
        return {};
      }
      case Kind::Array:
        if (own != nullptr && own->length != peer->length)
          return fail(fmt::format("array of {} does not match array of {}", peer->length, own->length));
        // No count is read or written for an array, as its length is part of the type. This is why
        // both lengths must agree.
        for (std::uint64_t i = 0; i < peer->length; ++i)
          ZOV_TRY(sequence(peer->elements, &scope, own ? &own->elements : nullptr, out));
        return {};
      case Kind::Option: {
        const bool present = ZOV_TRY(in_.option_tag());
        if (out) out->option_tag(present);
        if (!present) return {};
        return sequence(peer->elements, &scope, own ? &own->elements : nullptr, out);
      }
      case Kind::Channel:
        // Reached only when a channel value would have to be read. An absent option or an empty
        // list of channels passes.
        return fail("channels are not allowed in values");
    }
    return fail("unknown schema kind");
  }

  // Adds the place to an error on its way out, so the innermost field or variant is added first
  // and the enclosing types follow.
  static Result<void> ctx(Result<void> r, std::string_view what, std::string_view name = {}) {
    if (!r) return Unexpected(r.error().context(name.empty() ? std::string(what) : fmt::format("{} {}", what, name)));
    return r;
  }

  // Elements read in order; with `own`, element i translates to own element i.
  Result<void> sequence(const std::vector<Ref>& peer, const Env* env, const std::vector<Ref>* own,
                        compact::Writer* out) {
    // `own` must be at least as long as `peer`. Callers compare the sizes for tuples and variants;
    // for the other kinds equal kinds imply equal counts.
    for (std::size_t i = 0; i < peer.size(); ++i) {
      const SchemaRecord* o = own ? ZOV_TRY(own_schema((*own)[i])) : nullptr;
      ZOV_TRY(value(peer[i], env, o, out));
    }
    return {};
  }

  // Peer fields in the peer's order; written in the own order, matched by name. Peer fields the own
  // type lacks are skipped; own fields the peer lacks are absent when optional, else refused.
  Result<void> fields(const std::vector<FieldRecord>& peer, const Env* env, const std::vector<FieldRecord>* own,
                      compact::Writer* out) {
    if (own == nullptr) {
      for (const auto& f : peer) ZOV_TRY(ctx(value(f.type, env, nullptr, nullptr), "field", f.name));
      return {};
    }
    // Peer fields are encoded into slots because their order may differ from the own one. With
    // peer {b, a} and own {a, b}, b fills slot 1, a fills slot 0, and the output is a, b. A slot
    // that holds zero bytes, as for a unit, still counts as present.
    std::vector<std::optional<Bytes>> slots(own->size());
    for (const auto& f : peer) {
      std::size_t j = 0;
      while (j < own->size() && (*own)[j].name != f.name) ++j;
      if (j == own->size()) {
        // The encoding does not give a field's length, so an unknown field must be walked by its
        // schema to find where the next one starts.
        ZOV_TRY(ctx(value(f.type, env, nullptr, nullptr), "field", f.name));
        continue;
      }
      compact::Writer w;
      ZOV_TRY(ctx(value(f.type, env, ZOV_TRY(own_schema((*own)[j].type)), &w), "field", f.name));
      slots[j] = std::move(w).take();
    }
    for (std::size_t j = 0; j < own->size(); ++j) {
      if (slots[j]) {
        out->raw(*slots[j]);
        continue;
      }
      // Whether a field may be missing depends on its own type being an Option; the `required`
      // flag is not consulted.
      if (ZOV_TRY(own_schema((*own)[j].type))->kind != Kind::Option)
        return fail(fmt::format("missing field {}", (*own)[j].name));
      out->option_tag(false);
    }
    return {};
  }

  Result<void> variant(const SchemaRecord& peer, const Env* env, const SchemaRecord* own, compact::Writer* out) {
    // Compared at 64 bits, so an index of 2^32 is refused and not taken for 0.
    const std::uint64_t index = ZOV_TRY(in_.varint());
    // Variants are kept sorted by index.
    auto it = std::lower_bound(peer.variants.begin(), peer.variants.end(), index,
                               [](const VariantRecord& v, std::uint64_t i) { return v.index < i; });
    // The search stops at the first index not below the wanted one, so equality must be checked:
    // with indexes 0, 2, 5, a 3 lands on 5 and is refused.
    const VariantRecord* pv = it != peer.variants.end() && it->index == index ? &*it : nullptr;
    if (pv == nullptr) return fail(fmt::format("no variant with index {}", index));
    const VariantRecord* ov = nullptr;
    if (own != nullptr) {
      for (const auto& v : own->variants)
        if (v.name == pv->name) ov = &v;
      // Unlike an extra field, an extra variant cannot be skipped. It fails only when a value uses
      // it, so a peer enum with more variants still works for the shared ones.
      if (ov == nullptr) return fail(fmt::format("unknown variant {}", pv->name));
      if (ov->payload != pv->payload || ov->types.size() != pv->types.size())
        return fail(fmt::format("variant {} has another payload", pv->name));
      // Variants match by name and take the own number: a name with index 2 at the peer and 0 here
      // is written as 0.
      out->variant(ov->index);
    }
    auto done = pv->payload == Variant::Payload::Struct ? fields(pv->fields, env, ov ? &ov->fields : nullptr, out)
                                                        : sequence(pv->types, env, ov ? &ov->types : nullptr, out);
    return ctx(std::move(done), "variant", pv->name);
  }

  Result<void> primitive(PrimitiveType p, compact::Writer* out) {
    using P = PrimitiveType;
    // When skipping, the value is still decoded and checked, then written to this throwaway
    // writer.
    compact::Writer sink;
    compact::Writer& w = out ? *out : sink;
    switch (p) {
      case P::Bool: w.boolean(ZOV_TRY(in_.boolean())); return {};
      case P::U8:
      case P::I8: w.u8(ZOV_TRY(in_.u8())); return {};
      case P::U16: w.varint(ZOV_TRY(in_.varint_max(0xFFFF))); return {};
      case P::U32: w.varint(ZOV_TRY(in_.varint_max(0xFFFFFFFFu))); return {};
      case P::U64: w.varint(ZOV_TRY(in_.varint())); return {};
      case P::I16: w.signed_varint(ZOV_TRY(in_.signed_varint(16))); return {};
      case P::I32: w.signed_varint(ZOV_TRY(in_.signed_varint(32))); return {};
      case P::I64: w.signed_varint(ZOV_TRY(in_.signed_varint(64))); return {};
      // Floats are copied as raw bytes, so the bit pattern, including that of a NaN, is unchanged.
      case P::F32: w.raw(ZOV_TRY(in_.take(4))); return {};
      case P::F64: w.raw(ZOV_TRY(in_.take(8))); return {};
      case P::Char: w.character(ZOV_TRY(in_.character())); return {};
      case P::String: w.string(ZOV_TRY(in_.string_view())); return {};
      case P::Unit: return {};
      case P::Bytes: w.bytes(ZOV_TRY(in_.bytes())); return {};
      case P::Payload: w.payload(ZOV_TRY(in_.payload())); return {};
      case P::Never: return fail("a value of type Never");
      case P::U128:
      case P::I128: return fail("128-bit integers are not supported");
    }
    return fail("unknown primitive type");
  }

  compact::Reader in_;
  const SchemaTable& peer_;
  const SchemaTable& own_;
  std::size_t steps_;
};

}  // namespace

Result<Ref> parse_ref(const Json& value) {
  auto [variant, content] = ZOV_TRY(cbor::enum_value(value));
  Ref out;
  if (variant == "Var") {
    out.is_var = true;
    out.var = ZOV_TRY(name_field(*content));
  } else if (variant == "Concrete") {
    out.type_id = ZOV_TRY(cbor::unsigned_field(*content, "type_id", ~std::uint64_t{0}));
    out.args = ZOV_TRY(parse_refs(*ZOV_TRY(array_field(*content, "args"))));
  } else {
    return fail(fmt::format("unknown type reference {:?}", variant));
  }
  return out;
}

Result<SchemaRecord> parse_schema(const Json& record) {
  SchemaRecord out;
  out.id = ZOV_TRY(cbor::unsigned_field(record, "id", ~std::uint64_t{0}));
  for (const auto& p : *ZOV_TRY(array_field(record, "type_params"))) {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) return fail("type parameter is not a name");
    out.type_params.push_back(p.get<std::string>());
  }
  // Held instead of returned at once, so that the error can name the schema's id.
  auto kind = parse_kind(*ZOV_TRY(cbor::field(record, "kind")), out);
  if (!kind) return Unexpected(kind.error().context(fmt::format("schema {:016x}", out.id)));
  return out;
}

// The pointer stays valid while the table lives, since map nodes do not move on insertion and the
// table has no removal.
const SchemaRecord* SchemaTable::find(std::uint64_t id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

// The first record with an id wins; a later one with the same id is dropped silently.
void SchemaTable::insert(SchemaRecord record) { records_.try_emplace(record.id, std::move(record)); }

void SchemaTable::add_closure(const SchemaSet& set, TypeRef root) {
  std::vector<std::uint64_t> skip;
  for (const auto& [id, record] : records_) skip.push_back(id);
  for (const Schema* s : set.closure(root, skip)) {
    // Own schemas go through their JSON form and the same parser as the peer's, so the walker
    // compares two records of one shape.
    auto parsed = parse_schema(schema_json(*s));
    if (!parsed) vorel_core::panic(std::string("schema: own schema does not parse: ") + parsed.error().what());
    insert(std::move(*parsed));
  }
}

Result<SchemaPayload> parse_schema_payload(ByteView payload) {
  auto decoded = cbor::decode(payload);
  if (!decoded) return Unexpected(decoded.error().context("schema payload"));
  // `list` and `root_json` point into `decoded`, which must stay alive until the loop below has
  // finished.
  auto list = cbor::field(*decoded, "schemas");
  auto root_json = cbor::field(*decoded, "root");
  if (!list || !(*list)->is_array() || !root_json) return fail("schema payload without schemas and root");
  auto root = parse_ref(**root_json);
  if (!root) return Unexpected(root.error().context("schema payload root"));
  SchemaPayload out{{}, std::move(*root)};
  for (const auto& s : **list) {
    auto record = parse_schema(s);
    if (!record) return Unexpected(record.error().context("schema record"));
    out.schemas.push_back(std::move(*record));
  }
  return out;
}

Result<Bytes> translate(ByteView value, const SchemaTable& peer, const Ref& peer_root, const SchemaTable& own,
                        TypeRef own_root) {
  Walker walker(value, peer, own);
  compact::Writer out;
  ZOV_TRY(walker.value(peer_root, nullptr, ZOV_TRY(walker.own_schema(Ref::concrete(own_root))), &out));
  // Refuses bytes left over after the root value.
  ZOV_TRY(walker.finish());
  return std::move(out).take();
}

}  // namespace zov_rpc::schema
