// zov-bundle-writer SPEC.json OUT_DIR: writes the bundle files a JSON spec describes
// (see write_bundle_from_spec).
// zov-bundle-writer --tiny-model OUT_DIR [SEED]: writes a whole tiny model bundle with the
// default options (see write_tiny_model_bundle).
// zov-bundle-writer --layer-model OUT_DIR TOKENIZER_JSON [SEED]: the layer-sized preset
// (layer_sized_options) with that tokenizer file.
// zov-bundle-writer --demo-model OUT_DIR TOKENIZER_JSON [SEED]: the demo preset (demo_options), the
// small model's shape with seeded weights.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <nlohmann/json.hpp>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "tools/bundle_writer/src/tiny_model.h"

int main(int argc, char** argv) {
  const bool tiny = argc >= 3 && argc <= 4 && std::string_view(argv[1]) == "--tiny-model";
  const bool layer = argc >= 4 && argc <= 5 && std::string_view(argv[1]) == "--layer-model";
  const bool demo = argc >= 4 && argc <= 5 && std::string_view(argv[1]) == "--demo-model";
  if (tiny || layer || demo) {
    zov_bundle_writer::TinyModelOptions options = layer  ? zov_bundle_writer::layer_sized_options(argv[3])
                                                  : demo ? zov_bundle_writer::demo_options(argv[3])
                                                         : zov_bundle_writer::TinyModelOptions{};
    const int seed_arg = layer || demo ? 4 : 3;
    if (argc == seed_arg + 1) {
      char* end = nullptr;
      options.seed = std::strtoull(argv[seed_arg], &end, 10);
      if (*argv[seed_arg] == '\0' || *end != '\0') {
        fmt::print(stderr, "invalid seed {}\n", argv[seed_arg]);
        return 2;
      }
    }
    auto written = zov_bundle_writer::write_tiny_model_bundle(argv[2], options);
    if (!written) {
      fmt::print(stderr, "{}\n", written.error().what());
      return 1;
    }
    return 0;
  }
  if (argc != 3) {
    fmt::print(stderr, "usage: {} SPEC.json OUT_DIR | --tiny-model OUT_DIR [SEED] | --layer-model OUT_DIR TOKENIZER_JSON [SEED] | "
               "--demo-model OUT_DIR TOKENIZER_JSON [SEED]\n",
               argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fmt::print(stderr, "cannot read {}\n", argv[1]);
    return 1;
  }
  nlohmann::json spec = nlohmann::json::parse(in, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) {
    fmt::print(stderr, "{} is not a JSON object\n", argv[1]);
    return 1;
  }
  auto written = zov_bundle_writer::write_bundle_from_spec(spec, argv[2]);
  if (!written) {
    fmt::print(stderr, "{}\n", written.error().what());
    return 1;
  }
  return 0;
}
