/*
 * Turns a model argument into a directory that holds model.safetensors. The argument is first
 * tried as a location of its own, under the weights root or as a path. When no model file is
 * there, it is read as a size with an optional "-tq..." tag, and the root is scanned for a
 * directory name built from both. An unset HOME fails before either attempt, even for an absolute
 * path.
 */
#include "vorel-core/src/run_input.h"

#include "vorel-core/src/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vorel_core::run_input {

namespace fs = std::filesystem;

namespace {

// Whether `dir/model.safetensors` has readable metadata (file, directory or link target).
bool has_model_file(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "model.safetensors").c_str(), &st) == 0;
}

// Path components counted the way a normalising parser counts them: a leading "/" or "." is one
// component; empty parts (repeated or trailing separators) and interior "." add nothing.
size_t component_count(std::string_view text) {
  size_t count = 0;
  if (text.starts_with('/')) {
    count = 1;
  } else if (text == "." || text.starts_with("./")) {
    count = 1;
    text.remove_prefix(1);
  }
  while (!text.empty()) {
    const size_t end = std::min(text.find('/'), text.size());
    const std::string_view part = text.substr(0, end);
    if (!part.empty() && part != ".") ++count;
    // The last part has no separator, so end + 1 would run one past the view; the min keeps
    // remove_prefix within its precondition.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return count;
}

}  // namespace

Result<fs::path> resolve_model_size_to_dir(std::string_view model) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail(fmt::format("HOME not set; cannot resolve `model = {}`", model));
  const fs::path root = fs::path(home) / WEIGHTS_ROOT;

  const fs::path text{std::string(model)};
  fs::path candidate;
  if (text.is_absolute()) {
    // A bare name such as "0.6b" counts 1 and goes under the root, while "./0.6b" counts 2 and
    // stays relative to the working directory.
    candidate = text;
  } else if (component_count(model) < 2) {
    candidate = root / text;
  } else {
    candidate = text;
  }
  if (has_model_file(candidate)) return candidate;

  // "1.7b-tq4" splits into base "1.7b" and format "tq4_1s", giving prefix
  // "tq4_1s-text-tq4_1s-audio" and suffix "-1.7b". Without a tq tag after the last dash, the whole
  // argument is the base.
  std::string base(model);
  std::string text_format = "tq6_1s";
  if (const size_t dash = model.rfind('-'); dash != std::string_view::npos) {
    const std::string_view after = model.substr(dash + 1);
    if (after.size() >= 2 && after.substr(0, 2) == "tq") {
      base = std::string(model.substr(0, dash));
      text_format = std::string(after) + "_1s";
    }
  }
  const std::string prefix = text_format + "-text-" + "tq4_1s" + "-audio";
  const std::string suffix = "-" + base;

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Unexpected(Exception(ec.message()).context(fmt::format("read weights dir {}", root.string())));
  std::vector<fs::path> matches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is skipped.
    const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    if (type_ec || !is_dir) continue;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    // Keeps prefix and suffix from overlapping, so the length of the middle below cannot wrap
    // under zero.
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.find("-mp") != std::string_view::npos || middle.find("-experimental") != std::string_view::npos)
      continue;
    if (!has_model_file(it->path())) continue;
    matches.push_back(it->path());
  }
  if (matches.empty())
    return fail(fmt::format("no packed weight dir under {} matched `{}*{}` for model = {}", root.string(), prefix,
                            suffix, model));
  // Directory order is unspecified; taking the greatest path makes the choice among several
  // matches repeatable.
  return *std::max_element(matches.begin(), matches.end());
}

}  // namespace vorel_core::run_input
