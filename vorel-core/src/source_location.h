// Source position of a raising site (file, line, column), fixed at build time. Own type because
// clang 14 cannot use libstdc++ 12's std::source_location (and g++ 12 has no __builtin_COLUMN).
#pragma once

#include <cstdint>
#if !defined(__clang__)
#include <source_location>
#endif

namespace vorel_core {

struct SourceLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                          uint32_t column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
    return SourceLocation{l.file_name(), l.line(), l.column()};
  }
#endif
  constexpr const char* file_name() const { return file; }
};

}  // namespace vorel_core
