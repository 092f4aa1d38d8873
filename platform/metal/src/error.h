// Error values and panics of the device layer. The device layer stands in for a platform API, so it
// carries its own small error object (what the platform's error object with a description would be)
// and does not depend on the engine's error types.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::metal {

enum class ErrorCode {
  kInvalidLibrary,      // library data rejected (bad descriptor, unknown kernel set or flavour)
  kInvalidFunction,     // a pipeline was asked for a function that has no entry
  kKernelFault,         // a kernel failed while a command buffer ran (checked access, bad parameters)
  kUnsupported,         // the request is valid but this device cannot serve it
  kInvalidArgument,     // a request with values the platform refuses
};

// The platform error object: a code and a human-readable description.
struct Error {
  ErrorCode code = ErrorCode::kInvalidArgument;
  std::string description;
};

// Conditions only a programming error can cause: misuse of the API (committing twice, encoding
// after end_encoding), and in checked builds a kernel access outside its bound views. Thrown as an
// exception; the executor catches what a kernel throws and records it on the command buffer.
class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void panic(const std::string& message);

}  // namespace platform::metal
