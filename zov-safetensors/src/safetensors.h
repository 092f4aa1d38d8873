// Read-only safetensors files: the whole file is mapped once, the header is validated and
// tensors are handed out as views into the mapping (borrowed) or as owned tensors that keep
// the mapping alive.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorel-core/src/result.h"

namespace zov_safetensors {

using vorel_core::Result;

inline constexpr uint64_t MAX_HEADER_LEN = 100000000;
// Files are mapped at addresses that are multiples of this (the GPU buffer alignment).
inline constexpr uint64_t MAPPING_ALIGNMENT = 16384;

enum class Dtype : uint8_t { BOOL, U8, I8, U16, I16, U32, I32, U64, I64, F16, BF16, F32, F64 };

std::string_view dtype_name(Dtype dtype);
std::optional<Dtype> dtype_from_name(std::string_view name);
// Bytes per element.
uint64_t dtype_size(Dtype dtype);

struct TensorInfo {
  Dtype dtype = Dtype::U8;
  std::vector<uint64_t> shape;
  std::pair<uint64_t, uint64_t> data_offsets;  // begin, end (exclusive), from the data start
};

// A read-only mapping of a whole file; unmapped with its last reference.
class Mapping {
 public:
  Mapping(const uint8_t* data, uint64_t len) : data_(data), len_(len) {}
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(len_)}; }
  uint64_t len() const { return len_; }

 private:
  const uint8_t* data_;
  uint64_t len_;
};

struct Header {
  std::unordered_map<std::string, TensorInfo> tensors;
  std::unordered_map<std::string, std::string> metadata;
  uint64_t header_len = 0;  // N; the data section starts at N + 8
};

// Validates and parses the header of a whole file image. `required_align` 0 means no alignment
// requirement; otherwise the data start and every tensor's begin offset must be multiples of it.
Result<Header> parse_header(std::span<const uint8_t> file, uint64_t required_align);

struct TensorView {
  std::span<const uint64_t> shape;
  std::span<const uint8_t> data;
  Dtype dtype = Dtype::U8;
};

struct OwnedTensor {
  std::vector<uint64_t> shape;
  std::shared_ptr<const Mapping> mapping;
  uint64_t offset = 0;  // absolute byte offset in the file
  uint64_t length = 0;
  Dtype dtype = Dtype::U8;

  std::span<const uint8_t> data() const {
    return mapping->bytes().subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
};

class SafeTensors {
 public:
  static Result<SafeTensors> open_with_alignment(const std::filesystem::path& path, uint64_t required_align);

  Result<TensorView> tensor(std::string_view name) const;
  Result<OwnedTensor> tensor_owned(std::string_view name) const;
  std::vector<std::string_view> names() const;
  bool contains(std::string_view name) const;

  const std::unordered_map<std::string, TensorInfo>& tensors() const { return header_.tensors; }
  const std::unordered_map<std::string, std::string>& metadata() const { return header_.metadata; }
  uint64_t header_len() const { return header_.header_len; }
  uint64_t data_start() const { return header_.header_len + 8; }
  const std::shared_ptr<const Mapping>& mapping() const { return mapping_; }

 private:
  SafeTensors(std::shared_ptr<const Mapping> mapping, Header header)
      : mapping_(std::move(mapping)), header_(std::move(header)) {}
  Result<const TensorInfo*> find(std::string_view name) const;

  std::shared_ptr<const Mapping> mapping_;
  Header header_;
};

}  // namespace zov_safetensors

template <>
struct fmt::formatter<zov_safetensors::Dtype> : fmt::formatter<std::string_view> {
  auto format(zov_safetensors::Dtype d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zov_safetensors::dtype_name(d), ctx);
  }
};
