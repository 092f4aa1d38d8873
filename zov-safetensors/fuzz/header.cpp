// Hostile file images through the header parser and, for images that parse, every tensor
// accessor of a file opened from the same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "zov-safetensors/src/safetensors.h"

namespace {

std::string scratch_path() {
  static const std::string path = "/tmp/fuzz_safetensors_header." + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (uint64_t align : {uint64_t{0}, uint64_t{16384}, uint64_t{3}}) (void)zov_safetensors::parse_header(bytes, align);
  if (!zov_safetensors::parse_header(bytes, 0)) return 0;

  FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto st = zov_safetensors::SafeTensors::open_with_alignment(scratch_path(), 0);
  if (!st) __builtin_trap();  // the same bytes parsed above
  uint64_t sum = 0;
  for (auto name : st->names()) {
    if (auto v = st->tensor(name)) {
      for (uint8_t b : v->data) sum += b;
    }
    if (auto o = st->tensor_owned(name)) {
      for (uint8_t b : o->data()) sum += b;
    }
  }
  return sum == 0xffffffffffffffffull ? 1 : 0;
}
