// zov-bundle-writer SPEC.json OUT_DIR: writes the bundle files a JSON spec describes
// (see write_bundle_from_spec).
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/bundle_writer/src/bundle_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} SPEC.json OUT_DIR\n", argv[0]);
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
