// Panics: conditions only a programming error can cause. They throw `Panic`, which no
// `Result` carries; thread entry points and C callbacks catch it.
#pragma once

#include "vorel-core/src/source_location.h"
#include <stdexcept>
#include <string>

namespace vorel_core {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, SourceLocation location)
      : std::runtime_error(message), location_(location) {}
  const SourceLocation& location() const { return location_; }

 private:
  SourceLocation location_;
};

[[noreturn]] void panic(const std::string& message,
                        SourceLocation location = SourceLocation::current());

}  // namespace vorel_core
