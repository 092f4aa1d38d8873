// Writes model bundle files for tests and tools: config.json, the TurboQuant index (as a file
// or as safetensors metadata) and safetensors files with a chosen alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "vorel-core/src/result.h"
#include "zov-safetensors/src/safetensors.h"

namespace zov_bundle_writer {

using vorel_core::Result;
using zov_safetensors::Dtype;

inline constexpr uint64_t DEFAULT_ALIGNMENT = 16384;
inline constexpr const char* INDEX_FILE_NAME = "turboquant.index.json";
inline constexpr const char* INDEX_METADATA_KEY = "turboquant.index";

struct TensorSpec {
  std::string name;
  Dtype dtype = Dtype::U8;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;  // raw little-endian data, written as given
};

struct SafetensorsOptions {
  // The data start and every tensor's begin offset are multiples of this; 0 or 1 packs tightly.
  uint64_t alignment = DEFAULT_ALIGNMENT;
  std::map<std::string, std::string> metadata;
};

// A file image: tensors in the given order, header padded with spaces to the alignment.
std::vector<uint8_t> encode_safetensors(const std::vector<TensorSpec>& tensors, const SafetensorsOptions& options);
// A file image from a literal header text and data section (for malformed and hand-made files).
std::vector<uint8_t> encode_raw(std::string_view header, std::span<const uint8_t> data = {});

Result<void> write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Result<void> write_text(const std::filesystem::path& path, std::string_view text);
Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<TensorSpec>& tensors,
                               const SafetensorsOptions& options = {});

// config.json / turboquant.index.json in `dir`.
Result<void> write_config(const std::filesystem::path& dir, const nlohmann::ordered_json& config);
Result<void> write_index_file(const std::filesystem::path& dir, const nlohmann::ordered_json& index);
// Stores the index under the metadata key "turboquant.index".
void put_index_metadata(SafetensorsOptions& options, const nlohmann::ordered_json& index);

// The smallest config.json the engine accepts (every required key present).
nlohmann::ordered_json minimal_config();
// A TurboQuant index with the required keys and the given weight entries.
nlohmann::ordered_json minimal_index(nlohmann::ordered_json quantized_weight_tensors = nlohmann::ordered_json::object());

// Little-endian bytes of a list of values (for building TensorSpec data).
template <class T>
std::vector<uint8_t> le_bytes(std::span<const T> values) {
  std::vector<uint8_t> out(values.size_bytes());
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A fresh directory under the system temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a bundle described by a JSON spec:
// {"config": {...}, "index": {...}, "index_in_metadata": false,
//  "files": [{"name": "model.safetensors", "alignment": 16384, "metadata": {"k": "v"},
//             "tensors": [{"name": "w", "dtype": "F32", "shape": [2, 2], "data_hex": "..."}]}]}
// "config" and "index" are optional; without "data_hex" a tensor is zero-filled to its size.
// With "index_in_metadata" the index goes into the first file's metadata instead of a file.
Result<void> write_bundle_from_spec(const nlohmann::json& spec, const std::filesystem::path& dir);

}  // namespace zov_bundle_writer
