// Hostile TurboQuant index documents.
#include <cstdint>
#include <string_view>

#include "vorel-core/src/model/config.h"

// Parsing may fail freely; an index that is accepted is also printed through debug, to exercise
// the printer on hostile values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = vorel_core::model::config::TurboQuantIndex::from_json_str(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (index) (void)vorel_core::model::config::debug(*index);
  return 0;
}
