// Every .safetensors file of one bundle directory under one tensor name space, with the files'
// metadata merged (a later file's value wins).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-safetensors/src/safetensors.h"

namespace vorel_core::raw_safetensors {

inline constexpr uint64_t REQUIRED_ALIGNMENT = 16384;

struct RawSafetensorsFile {
  std::filesystem::path path;
  zov_safetensors::SafeTensors tensors;
};

class RawSafetensors {
 public:
  // Files are opened in path order with 16384-byte alignment required, or none when `unaligned`.
  static Result<RawSafetensors> load_dir_with_unaligned(const std::filesystem::path& dir, bool unaligned);

  Result<zov_safetensors::TensorView> tensor(std::string_view name) const;
  Result<zov_safetensors::OwnedTensor> tensor_owned(std::string_view name) const;
  std::vector<std::string_view> names() const;
  bool contains(std::string_view name) const { return index_.contains(std::string(name)); }

  const std::vector<RawSafetensorsFile>& files() const { return files_; }
  const std::unordered_map<std::string, std::string>& metadata() const { return metadata_; }

 private:
  Result<const RawSafetensorsFile*> file_of(std::string_view name) const;

  std::vector<RawSafetensorsFile> files_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, std::string> metadata_;
};

}  // namespace vorel_core::raw_safetensors
