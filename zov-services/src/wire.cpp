/*
 * Holds the codecs that need not be templates: the decoders of the scalar types and everything for
 * `ZovError`. Each decoder assigns its output only after the read has succeeded, and `ZOV_TRY`
 * passes a failure on to the caller.
 */
#include "zov-services/src/wire.h"

#include <limits>

namespace zov_services::wire {

using zov_types::ZovError;

// `session_not_found("s")` becomes variant 1, then length 1 and the byte of "s";
// `engine_not_loaded` is the single index 0.
void put(Writer& w, const ZovError& e) {
  w.variant(static_cast<std::uint64_t>(e.kind()));
  if (ZovError::has_payload(e.kind())) w.string(e.text());
}

Result<void> get(Reader& r, bool& v) {
  v = ZOV_TRY(r.boolean());
  return {};
}

Result<void> get(Reader& r, std::uint32_t& v) {
  // The limit is applied before the cast, so 4294967296 is an error and does not wrap to 0.
  v = static_cast<std::uint32_t>(ZOV_TRY(r.varint_max(std::numeric_limits<std::uint32_t>::max())));
  return {};
}

Result<void> get(Reader& r, std::int32_t& v) {
  v = static_cast<std::int32_t>(ZOV_TRY(r.signed_varint(32)));
  return {};
}

Result<void> get(Reader& r, float& v) {
  v = ZOV_TRY(r.f32());
  return {};
}

Result<void> get(Reader& r, double& v) {
  v = ZOV_TRY(r.f64());
  return {};
}

Result<void> get(Reader& r, std::string& v) {
  v = ZOV_TRY(r.string());
  return {};
}

Result<void> get(Reader& r, ZovError& e) {
  const auto kind = static_cast<ZovError::Kind>(ZOV_TRY(r.variant(ZovError::kVariants)));
  std::string text;
  // `has_payload` must agree with the encoder here, or the reader would lose its place in the
  // bytes.
  if (ZovError::has_payload(kind)) text = ZOV_TRY_CTX(ZovError::variant_name(kind), r.string());
  e = ZovError(kind, std::move(text));
  return {};
}

TypeRef schema_of(SchemaSet& s, Tag<ZovError>) {
  using zov_rpc::schema::Variant;
  const TypeRef str = schema_of<std::string>(s);
  std::vector<Variant> variants;
  // Variants are listed by their `Kind` number, the same number `put` writes as the index.
  for (std::uint64_t i = 0; i < ZovError::kVariants; ++i) {
    const auto kind = static_cast<ZovError::Kind>(i);
    const char* name = ZovError::variant_name(kind);
    variants.push_back(ZovError::has_payload(kind) ? Variant::record(name, {{ZovError::payload_field(kind), str}})
                                                   : Variant::unit(name));
  }
  return s.enumeration("ZovError", variants);
}

}  // namespace zov_services::wire
