// Tokenizer files: loading arbitrary bytes must fail cleanly or give a tokenizer that
// encodes and decodes without faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorel-core/src/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorel_core::tokenizer::Tokenizer;
  auto tok = Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tok) return 0;
  for (const char* text : {"Hello, world! It's 2024.", "  \n\t x", "caf\u00e9 \u4f60\u597d \U0001f355", "<|im_end|>"}) {
    auto ids = tok->encode(text);
    if (ids) (void)tok->decode(*ids, true);
  }
  std::vector<uint32_t> ids;
  for (size_t i = 0; i + 1 < size && ids.size() < 64; i += 2) ids.push_back(data[i] | (uint32_t{data[i + 1]} << 8));
  (void)tok->decode(ids, false);
  (void)tok->vocab_size(true);
  return 0;
}
