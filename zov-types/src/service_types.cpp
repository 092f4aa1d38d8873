/*
 * Builds ZovError values and renders them for logs. The constructor drops text given to a kind
 * without a payload, so two such errors of one kind compare equal, and debug returns the bare name
 * before a null field name could reach the formatter.
 */
#include "zov-types/src/service_types.h"

#include "vorel-core/src/exception.h"

namespace zov_types {

ZovError::ZovError(Kind kind, std::string text) : kind_(kind), text_(has_payload(kind) ? std::move(text) : std::string()) {}

const char* ZovError::variant_name(Kind kind) {
  switch (kind) {
    case Kind::EngineNotLoaded: return "EngineNotLoaded";
    case Kind::SessionNotFound: return "SessionNotFound";
    case Kind::LoadFailed: return "LoadFailed";
    case Kind::TranscriptionError: return "TranscriptionError";
    case Kind::CorrectionError: return "CorrectionError";
    case Kind::NotImplemented: return "NotImplemented";
  }
  // Reached only by values outside the enumerators, such as a cast integer.
  return "NotImplemented";
}

const char* ZovError::payload_field(Kind kind) {
  if (!has_payload(kind)) return nullptr;
  return kind == Kind::SessionNotFound ? "session_id" : "message";
}

std::string ZovError::debug() const {
  if (!has_payload(kind_)) return variant_name(kind_);
  return fmt::format("{} {{ {}: {} }}", variant_name(kind_), payload_field(kind_), vorel_core::debug_quote(text_));
}

}  // namespace zov_types
