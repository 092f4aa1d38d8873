// The host's WAV reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tools/zov_host/src/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static_cast<void>(zov_host::read_wav({data, size}, "input"));
  return 0;
}
