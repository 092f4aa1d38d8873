// Hostile config.json documents.
#include <cstdint>
#include <string_view>

#include "vorel-core/src/model/config.h"

// A rejected document is a normal outcome; an accepted one also goes through debug, so the printer
// meets hostile values too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = vorel_core::model::config::Config::from_json_str(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) (void)vorel_core::model::config::debug(*config);
  return 0;
}
