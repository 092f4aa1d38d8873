// Panics: conditions only a programming error can cause. They throw `Panic`, which no
// `Result` carries; thread entry points and C callbacks catch it.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace vorel_core {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location location)
      : std::runtime_error(message), location_(location) {}
  const std::source_location& location() const { return location_; }

 private:
  std::source_location location_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location location = std::source_location::current());

}  // namespace vorel_core
