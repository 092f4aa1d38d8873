/*
 * Builds the manifest of two models once from build settings and answers lookups over it. Both
 * models first get one entry per bundle file without size or digest, and apply_pins then fills
 * these in, so it has to run after the entries exist. Selection and file lookup hand out
 * references or pointers into the manifest they are given, which must outlive them, while
 * required_downloads returns copies.
 */
#include "zov-types/src/model_manifest.h"

#include <cstdlib>

namespace zov_types {

namespace {

#ifndef ZOV_MODEL_HUB_BASE
#define ZOV_MODEL_HUB_BASE ""
#endif
#ifndef ZOV_MODEL_REVISION_SMALL
#define ZOV_MODEL_REVISION_SMALL ""
#endif
#ifndef ZOV_MODEL_REVISION_LARGE
#define ZOV_MODEL_REVISION_LARGE ""
#endif
// "local_dir/name=size:sha256;..." with either part of a pin empty.
#ifndef ZOV_MODEL_PINS
#define ZOV_MODEL_PINS ""
#endif

ManifestModel model_of(std::string repo_id, std::string local_dir, std::string revision) {
  ManifestModel m{std::move(repo_id), std::move(local_dir), std::move(revision), {}};
  for (std::string_view name : kBundleFiles) m.files.push_back({std::string(name), std::nullopt, std::nullopt});
  return m;
}

// A pin without a slash, or without an equals sign after it, is skipped, and one that names an
// unknown directory or file changes nothing. When a file is pinned twice the later non-empty part
// wins; an empty part leaves the earlier value.
void apply_pins(ModelManifest& manifest, std::string_view pins) {
  while (!pins.empty()) {
    const std::size_t end = pins.find(';');
    const std::string_view pin = pins.substr(0, end);
    pins = end == std::string_view::npos ? std::string_view() : pins.substr(end + 1);
    const std::size_t slash = pin.find('/'), eq = pin.find('='), colon = pin.find(':');
    if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash) continue;
    const std::string_view dir = pin.substr(0, slash), name = pin.substr(slash + 1, eq - slash - 1);
    const std::string_view value = pin.substr(eq + 1);
    // For "d/config.json=12:ab", eq is 13 and colon is 16, so the size is the 16 - 13 - 1 = 2
    // characters "12" and the digest is "ab".
    const std::string_view size = value.substr(0, colon == std::string_view::npos ? value.size() : colon - eq - 1);
    const std::string_view sha = colon == std::string_view::npos ? std::string_view() : pin.substr(colon + 1);
    for (ManifestModel* m : {&manifest.small, &manifest.large}) {
      if (m->local_dir != dir) continue;
      for (ManifestFile& f : m->files) {
        if (f.name != name) continue;
        if (!size.empty()) f.size = std::strtoull(std::string(size).c_str(), nullptr, 10);
        if (!sha.empty()) f.sha256 = std::string(sha);
      }
    }
  }
}

ModelManifest build_builtin() {
  ModelManifest m;
  m.hub_base = ZOV_MODEL_HUB_BASE;
  m.small = model_of("torvamel/qwen3-asr-0.6b-tq6_1s-text-tq4_1s-audio", "tq6_1s-text-tq4_1s-audio-0.6b",
                     ZOV_MODEL_REVISION_SMALL);
  m.large = model_of("torvamel/qwen3-asr-1.7b-tq6_1s-text-tq4_1s-audio", "tq6_1s-text-tq4_1s-audio-1.7b",
                     ZOV_MODEL_REVISION_LARGE);
  apply_pins(m, ZOV_MODEL_PINS);
  return m;
}

}  // namespace

const ModelManifest& builtin_manifest() {
  // The static is initialised once, even with concurrent first calls, and the heap object keeps
  // references valid during program exit.
  static const ModelManifest& manifest = *new ModelManifest(build_builtin());  // never destroyed
  return manifest;
}

const ManifestModel& select_model(std::string_view selector, const ModelManifest& manifest) {
  return selector == "0.6b" ? manifest.small : manifest.large;
}

std::vector<RepoDownload> required_downloads(std::string_view selector, const ModelManifest& manifest) {
  const ManifestModel& m = select_model(selector, manifest);
  RepoDownload d{m.repo_id, m.local_dir, {}};
  for (const ManifestFile& f : m.files) {
    // Nothing is inserted between hub_base and the repository, so a set base has to bring its own
    // trailing slash.
    d.files.push_back({f.name, manifest.hub_base + m.repo_id + "/resolve/" + m.revision + "/" + f.name});
  }
  return {d};
}

const ManifestFile* find_manifest_file(std::string_view local_dir, std::string_view name,
                                       const ModelManifest& manifest) {
  for (const ManifestModel* m : {&manifest.small, &manifest.large}) {
    if (m->local_dir != local_dir) continue;
    for (const ManifestFile& f : m->files) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

}  // namespace zov_types
