/*
 * Opens the weight files of a directory and answers lookups by tensor name across all of them.
 * Loading fills three members together: the open files, an index from tensor name to file
 * position, and the merged metadata. A lookup goes through the index to one file and lets that
 * file produce the view or owned tensor. Any file that fails to open, or a name found twice, fails
 * the whole load.
 */
#include "vorel-core/src/raw_safetensors.h"

#include <algorithm>

namespace vorel_core::raw_safetensors {

namespace fs = std::filesystem;

Result<RawSafetensors> RawSafetensors::load_dir_with_unaligned(const fs::path& dir, bool unaligned) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Unexpected(Exception(ec.message()).context(fmt::format("read checkpoint dir {}", dir.string())));
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot step past an entry it fails to read
    const fs::path& p = it->path();
    if (p.extension() == ".safetensors") paths.push_back(p);
  }
  // Directory order is unspecified; sorting makes the file positions and the winning metadata
  // value the same on each run.
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) return fail(fmt::format("no .safetensors files in {}", dir.string()));

  const uint64_t align = unaligned ? 0 : REQUIRED_ALIGNMENT;
  RawSafetensors raw;
  raw.files_.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& path = paths[i];
    auto st = zov_safetensors::SafeTensors::open_with_alignment(path, align);
    if (!st) return Unexpected(st.error().context(fmt::format("open {}", path.string())));
    for (const auto& [k, v] : st->metadata()) raw.metadata_.insert_or_assign(k, v);
    for (const auto& [name, info] : st->tensors()) {
      // `i` is the position this file takes in `files_` below, as exactly one file is pushed per
      // round. Unlike metadata, a repeated tensor name is an error, not an override.
      if (!raw.index_.emplace(name, i).second)
        return fail(fmt::format("duplicate tensor {} in {}", name, path.string()));
    }
    // The move comes last because the loops above still read from `st`.
    raw.files_.push_back(RawSafetensorsFile{path, std::move(*st)});
  }
  return raw;
}

Result<const RawSafetensorsFile*> RawSafetensors::file_of(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return fail(fmt::format("weight not found: {}", name));
  // Points into `files_`, so it must not outlive this object.
  return &files_[it->second];
}

Result<zov_safetensors::TensorView> RawSafetensors::tensor(std::string_view name) const {
  const RawSafetensorsFile* file = ZOV_TRY(file_of(name));
  return file->tensors.tensor(name);
}

Result<zov_safetensors::OwnedTensor> RawSafetensors::tensor_owned(std::string_view name) const {
  const RawSafetensorsFile* file = ZOV_TRY(file_of(name));
  return file->tensors.tensor_owned(name);
}

std::vector<std::string_view> RawSafetensors::names() const {
  std::vector<std::string_view> out;
  out.reserve(index_.size());
  // The views refer to the index's own keys and come in unspecified order.
  for (const auto& [name, pos] : index_) out.push_back(name);
  return out;
}

}  // namespace vorel_core::raw_safetensors
