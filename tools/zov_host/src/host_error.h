// The host's failures, each with its own exit status.
#pragma once

#include <string>

#include "vorel-core/src/result.h"

namespace zov_host {

enum class Failure : int {
  Usage = 2,
  Input = 3,       // the audio input
  Library = 4,     // loading the library or attaching to it
  Handshake = 5,   // transport prologue or handshake refused or unanswered
  Timeout = 6,     // no reply to a call in time
  Protocol = 7,    // a protocol error or a malformed library frame
  Rpc = 8,         // the RPC layer's error of a call
  Service = 9,     // a ZovError of a call
  Download = 10,
};

struct HostError {
  Failure kind;
  std::string text;
};

template <class T>
using HostResult = vorel_core::Expected<T, HostError>;

inline vorel_core::Unexpected<HostError> host_fail(Failure kind, std::string text) {
  return vorel_core::Unexpected(HostError{kind, std::move(text)});
}

}  // namespace zov_host
