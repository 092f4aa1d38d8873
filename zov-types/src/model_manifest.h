// The download manifest of the two model sizes: repository, pinned revision, local directory and
// the bundle's files, each with an optional pinned size and SHA-256 digest. The hub address, the
// revisions and the pins are build settings (ZOV_MODEL_HUB_BASE, ZOV_MODEL_REVISION_SMALL,
// ZOV_MODEL_REVISION_LARGE, ZOV_MODEL_PINS); the built-in manifest carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov-types/src/service_types.h"

namespace zov_types {

struct ManifestFile {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
};

struct ManifestModel {
  std::string repo_id;
  std::string local_dir;  // also the bundle directory name
  std::string revision;
  std::vector<ManifestFile> files;
};

struct ModelManifest {
  std::string hub_base;  // ends in "/" when set
  ManifestModel small;
  ManifestModel large;
};

// The bundle files, in manifest order; "model.safetensors" makes a directory a bundle.
inline constexpr std::string_view kBundleFiles[] = {"config.json", "model.safetensors", "tokenizer.json"};
inline constexpr std::string_view kBundleMarker = "model.safetensors";

// The manifest of this build.
const ModelManifest& builtin_manifest();

// Exactly "0.6b" selects the small model; every other selector the large one.
const ManifestModel& select_model(std::string_view selector, const ModelManifest& manifest = builtin_manifest());

// One entry: the selected size's repository, local directory and files with their addresses
// (hub base, repository, "/resolve/", revision, "/", file name).
std::vector<RepoDownload> required_downloads(std::string_view selector,
                                             const ModelManifest& manifest = builtin_manifest());

// The manifest entry of `local_dir` / `name`, if the manifest lists it.
const ManifestFile* find_manifest_file(std::string_view local_dir, std::string_view name,
                                       const ModelManifest& manifest = builtin_manifest());

}  // namespace zov_types
