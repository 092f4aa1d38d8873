// The error value of the engine: a message and the source position that raised it.
#pragma once

#include <fmt/format.h>

#include "vorel-core/src/source_location.h"
#include <string>
#include <string_view>

namespace vorel_core {

// Escapes text the way a quoted debug form shows it: quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

class Exception {
 public:
  explicit Exception(std::string what, SourceLocation location = SourceLocation::current())
      : what_(std::move(what)), location_(location) {}

  const std::string& what() const { return what_; }
  const SourceLocation& location() const { return location_; }

  // "{context}: {what}", raised at the caller's position.
  Exception context(std::string_view context,
                    SourceLocation location = SourceLocation::current()) const;

  // "\"message\" at file:line:column"
  std::string display() const;
  // Exception { what: "message", location: Location { file: "...", line: N, col: M } }
  std::string debug() const;

 private:
  std::string what_;
  SourceLocation location_;
};

}  // namespace vorel_core

template <>
struct fmt::formatter<vorel_core::Exception> : fmt::formatter<std::string_view> {
  auto format(const vorel_core::Exception& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
