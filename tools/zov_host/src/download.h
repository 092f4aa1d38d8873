// The host's downloader: fetches the files of a download manifest into a cache directory. Each
// file is written to a temporary name beside its place and renamed into place only when the body
// is whole (its announced length, and the size and SHA-256 the build pins, where it pins them).
// A local directory or file name that is empty, absolute, has a separator, or is "." or ".." is
// refused before anything is fetched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zov_host/src/host_error.h"
#include "zov-types/src/model_manifest.h"

namespace zov_host {

// Refuses a name that could leave its directory.
HostResult<void> check_plain_name(std::string_view what, std::string_view name);

// The SHA-256 of a file in lower-case hexadecimal.
HostResult<std::string> sha256_file(const std::filesystem::path& path);

// Fetches every file of `downloads` into cache_dir/local_dir/name; files already in place with
// their pinned size and digest are kept. The pins come from `manifest`. Progress lines go to
// standard error.
HostResult<void> download_all(const std::vector<zov_types::RepoDownload>& downloads,
                              const std::filesystem::path& cache_dir,
                              const zov_types::ModelManifest& manifest = zov_types::builtin_manifest());

}  // namespace zov_host
