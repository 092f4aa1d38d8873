// Compact codecs and schema records of the service types, under their wire names. One field list
// per record (`Record<T>`) serves the encoder, the decoder and the schema.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-rpc/src/compact.h"
#include "zov-rpc/src/schema.h"
#include "zov-types/src/service_types.h"

namespace zov_services::wire {

using vorel_core::Result;
using zov_rpc::compact::Reader;
using zov_rpc::compact::Writer;
using zov_rpc::schema::SchemaSet;
using zov_rpc::schema::TypeRef;

// The wire name of a record and its fields in declaration order: fields(value, visit) calls
// visit(name, member) for each.
template <class T>
struct Record;

// The member's own name becomes the wire name, so renaming a struct member changes the schema. The
// uses are joined by commas, which run left to right and so fix the order of the bytes.
#define ZOV_WIRE_FIELD(name) visit(#name, v.name)

// `V` is deduced as const when encoding and as mutable when decoding or probing for the schema, so
// one `fields` serves all three.
template <>
struct Record<zov_types::Confidence> {
  static constexpr std::string_view name = "Confidence";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(mean_lp), ZOV_WIRE_FIELD(min_lp), ZOV_WIRE_FIELD(mean_m), ZOV_WIRE_FIELD(min_m);
  }
};
template <>
struct Record<zov_types::AlignedWord> {
  static constexpr std::string_view name = "AlignedWord";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(word), ZOV_WIRE_FIELD(start), ZOV_WIRE_FIELD(end), ZOV_WIRE_FIELD(confidence);
  }
};
// The field order is the byte order: a string, two floats of four bytes each, then two varints.
template <>
struct Record<zov_types::SessionConfig> {
  static constexpr std::string_view name = "SessionConfig";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(language), ZOV_WIRE_FIELD(chunk_duration), ZOV_WIRE_FIELD(vad_threshold),
        ZOV_WIRE_FIELD(rollback_tokens), ZOV_WIRE_FIELD(commit_token_count);
  }
};
template <>
struct Record<zov_types::CorrectionEdit> {
  static constexpr std::string_view name = "CorrectionEdit";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(edit_id), ZOV_WIRE_FIELD(span_start), ZOV_WIRE_FIELD(span_end), ZOV_WIRE_FIELD(original),
        ZOV_WIRE_FIELD(replacement), ZOV_WIRE_FIELD(term), ZOV_WIRE_FIELD(alias_id), ZOV_WIRE_FIELD(ranker_prob),
        ZOV_WIRE_FIELD(gate_prob);
  }
};
template <>
struct Record<zov_types::EditResolution> {
  static constexpr std::string_view name = "EditResolution";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(edit_id), ZOV_WIRE_FIELD(accepted);
  }
};
// With text "hi", length 2 and language "English", the other fields left at their defaults, the
// bytes are "hi", 2, 0, 0, "English", 0, 0. Empty lists and strings still take their count byte.
template <>
struct Record<zov_types::FeedResult> {
  static constexpr std::string_view name = "FeedResult";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(text), ZOV_WIRE_FIELD(committed_utf16_len), ZOV_WIRE_FIELD(alignments), ZOV_WIRE_FIELD(is_final),
        ZOV_WIRE_FIELD(detected_language), ZOV_WIRE_FIELD(correction_edits), ZOV_WIRE_FIELD(correction_session_id);
  }
};
template <>
struct Record<zov_types::EngineStats> {
  static constexpr std::string_view name = "EngineStats";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(cpu_percent), ZOV_WIRE_FIELD(gpu_percent), ZOV_WIRE_FIELD(vram_used_mb), ZOV_WIRE_FIELD(ram_used_mb);
  }
};
template <>
struct Record<zov_types::RepoFile> {
  static constexpr std::string_view name = "RepoFile";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(name), ZOV_WIRE_FIELD(url);
  }
};
// `files` is a list of another record, which the list overloads reach through `Record<RepoFile>`.
template <>
struct Record<zov_types::RepoDownload> {
  static constexpr std::string_view name = "RepoDownload";
  template <class V, class F>
  static void fields(V& v, F&& visit) {
    ZOV_WIRE_FIELD(repo_id), ZOV_WIRE_FIELD(local_dir), ZOV_WIRE_FIELD(files);
  }
};

#undef ZOV_WIRE_FIELD

// The primary `Record` is only declared, so the test fails for types without a specialization.
// This keeps the record overloads away from strings, lists and options.
template <class T>
concept WireRecord = requires { Record<T>::name; };

// Encoding.
inline void put(Writer& w, bool v) { w.boolean(v); }
inline void put(Writer& w, std::uint32_t v) { w.varint(v); }
inline void put(Writer& w, std::int32_t v) { w.signed_varint(v); }
inline void put(Writer& w, float v) { w.f32(v); }
inline void put(Writer& w, double v) { w.f64(v); }
inline void put(Writer& w, const std::string& v) { w.string(v); }
void put(Writer& w, const zov_types::ZovError& e);
// The list and option encoders are declared before the record encoder because argument-dependent
// lookup does not search this namespace for a `std::vector` or `std::optional` member. An overload
// declared later would not be found.
template <class T>
void put(Writer& w, const std::vector<T>& v);
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <WireRecord T>
void put(Writer& w, const T& v) {
  // Field names are dropped: a record has neither names nor a length on the wire, so both sides
  // must agree on the order.
  Record<T>::fields(v, [&w](std::string_view, const auto& member) { put(w, member); });
}
template <class T>
void put(Writer& w, const std::vector<T>& v) {
  // The count goes first. Floats then follow as one block, and other elements one by one through
  // their own overload.
  w.count(v.size());
  if constexpr (std::is_same_v<T, float>) {
    // Samples: the wire's little-endian floats are the host's own bytes.
    static_assert(std::endian::native == std::endian::little);
    w.raw(zov_rpc::compact::ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(float)));
  } else {
    for (const auto& e : v) put(w, e);
  }
}
template <class T>
void put(Writer& w, const std::optional<T>& v) {
  // An empty option is its tag alone; a present one is the tag and then the value.
  w.option_tag(v.has_value());
  if (v) put(w, *v);
}

// Decoding; outside input, so every failure is an error value naming the offending part.
Result<void> get(Reader& r, bool& v);
Result<void> get(Reader& r, std::uint32_t& v);
Result<void> get(Reader& r, std::int32_t& v);
Result<void> get(Reader& r, float& v);
Result<void> get(Reader& r, double& v);
Result<void> get(Reader& r, std::string& v);
Result<void> get(Reader& r, zov_types::ZovError& e);
template <class T>
Result<void> get(Reader& r, std::vector<T>& v);
template <class T>
Result<void> get(Reader& r, std::optional<T>& v);
template <WireRecord T>
Result<void> get(Reader& r, T& v) {
  // Starts as success and keeps the first failure.
  Result<void> status;
  Record<T>::fields(v, [&](std::string_view field, auto& member) {
    // The visitor cannot stop the walk, so the fields after a failure are skipped here. Reading on
    // would start at a wrong position and could replace the first error. Fields decoded before the
    // failure stay written in `v`.
    if (!status) return;
    if (auto got = get(r, member); !got) status = vorel_core::Unexpected(got.error().context(fmt::format("{}.{}", Record<T>::name, field)));
  });
  return status;
}

// Fewest bytes one element takes, which bounds the element count a list may claim.
template <class T>
constexpr std::size_t min_wire_bytes() {
  if constexpr (std::is_same_v<T, float>) return 4;
  if constexpr (std::is_same_v<T, double>) return 8;
  // A low bound is enough, since it only has to refuse impossible counts. An `EditResolution`
  // takes at least two bytes, a length and a bool, so a valid list still passes.
  return 1;
}

template <class T>
Result<void> get(Reader& r, std::vector<T>& v) {
  // A claim of 1000 floats with 12 bytes left fails here, because 4000 would be needed, and
  // nothing has been allocated yet.
  const std::size_t n = ZOV_TRY(r.count(min_wire_bytes<T>()));
  if constexpr (std::is_same_v<T, float>) {
    const auto bytes = ZOV_TRY(r.take(n * sizeof(float)));  // the count is checked against the bytes left
    v.resize(n);
    // An empty vector may have a null `data()`, which `memcpy` does not accept even for zero
    // bytes.
    if (n != 0) std::memcpy(v.data(), bytes.data(), bytes.size());
    return {};
  }
  v.clear();
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    T element{};
    ZOV_TRY(r.enter());
    auto got = get(r, element);
    // Runs before the result is checked, so a failed element also closes what `enter()` opened.
    r.leave();
    // Contexts stack from the inside out, giving texts such as "element 0:
    // EditResolution.accepted: ...".
    if (!got) return vorel_core::Unexpected(got.error().context(fmt::format("element {}", i)));
    v.push_back(std::move(element));
  }
  return {};
}
template <class T>
Result<void> get(Reader& r, std::optional<T>& v) {
  if (!ZOV_TRY(r.option_tag())) {
    // Clears what the caller's object held before, so that absent on the wire means absent in
    // memory.
    v.reset();
    return {};
  }
  // Decoded into a local first, so a failure leaves `v` as it was.
  T value{};
  ZOV_TRY(get(r, value));
  v = std::move(value);
  return {};
}

// Schema records.
template <class T>
struct Tag {};
// `Tag<T>` passes a type as an ordinary argument. Overloads can then match patterns such as
// `Tag<std::vector<T>>`, which function templates could not do by partial specialization.
inline TypeRef schema_of(SchemaSet& s, Tag<bool>) { return s.primitive(zov_rpc::schema::PrimitiveType::Bool); }
inline TypeRef schema_of(SchemaSet& s, Tag<std::uint32_t>) { return s.primitive(zov_rpc::schema::PrimitiveType::U32); }
inline TypeRef schema_of(SchemaSet& s, Tag<std::int32_t>) { return s.primitive(zov_rpc::schema::PrimitiveType::I32); }
inline TypeRef schema_of(SchemaSet& s, Tag<float>) { return s.primitive(zov_rpc::schema::PrimitiveType::F32); }
inline TypeRef schema_of(SchemaSet& s, Tag<double>) { return s.primitive(zov_rpc::schema::PrimitiveType::F64); }
inline TypeRef schema_of(SchemaSet& s, Tag<std::string>) { return s.primitive(zov_rpc::schema::PrimitiveType::String); }
TypeRef schema_of(SchemaSet& s, Tag<zov_types::ZovError>);
template <class T>
TypeRef schema_of(SchemaSet& s, Tag<std::vector<T>>);
template <class T>
TypeRef schema_of(SchemaSet& s, Tag<std::optional<T>>);
template <WireRecord T>
TypeRef schema_of(SchemaSet& s, Tag<T>) {
  std::vector<zov_rpc::schema::Field> fields;
  // Only the types of the members matter; the values of the probe are not read.
  T probe{};
  Record<T>::fields(probe, [&](std::string_view field, auto& member) {
    // Nested types are resolved first, because a field needs the reference to its type. The cv and
    // reference qualifiers are stripped so that the matching `Tag` overload is found.
    fields.push_back({std::string(field), schema_of(s, Tag<std::remove_cvref_t<decltype(member)>>{})});
  });
  return s.structure(Record<T>::name, fields);
}
template <class T>
TypeRef schema_of(SchemaSet& s, Tag<std::vector<T>>) {
  return s.list(schema_of(s, Tag<T>{}));
}
template <class T>
TypeRef schema_of(SchemaSet& s, Tag<std::optional<T>>) {
  return s.option(schema_of(s, Tag<T>{}));
}
template <class T>
TypeRef schema_of(SchemaSet& s) {
  return schema_of(s, Tag<T>{});
}

// An argument tuple: each element in order, and no bytes after the last.
template <class... A>
Result<std::tuple<A...>> get_tuple(zov_rpc::compact::ByteView bytes) {
  Reader r(bytes);
  std::tuple<A...> values;
  Result<void> status;
  std::size_t index = 0;
  std::apply(
      [&](auto&... element) {
        (([&] {
           // The comma fold visits the arguments left to right, and after a failure the rest are
           // skipped. An empty tuple runs no step at all, so only `finish()` below checks its
           // bytes.
           if (status) {
             if (auto got = get(r, element); !got)
               status = vorel_core::Unexpected(got.error().context(fmt::format("argument {}", index)));
           }
           // Counts skipped arguments too, but the index was already put into the error text when
           // the failure occurred.
           ++index;
         }()),
         ...);
      },
      values);
  if (!status) return vorel_core::Unexpected(std::move(status).error());
  // Leftover bytes make the whole call invalid, even when each argument decoded.
  ZOV_TRY(r.finish());
  return values;
}

// The counterpart of `get_tuple`: the values follow one another with no count or separator, so the
// types and their order must match on both sides.
template <class... A>
zov_rpc::compact::Bytes put_tuple(const A&... values) {
  Writer w;
  (put(w, values), ...);
  return std::move(w).take();
}

}  // namespace zov_services::wire
