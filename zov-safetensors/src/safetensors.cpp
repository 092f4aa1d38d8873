/*
 * Turns a safetensors file into tensor lookups by name. SafeTensors::open_with_alignment maps the
 * file through map_aligned, hands ownership to a shared Mapping, and runs parse_header over the
 * mapped bytes. The parser checks the JSON structure and any alignment asked for, but leaves byte
 * ranges unchecked; tensor and tensor_owned compare a tensor's offsets with the mapping length at
 * each access. Failures travel back as Result errors, with the path or tensor name added along the
 * way.
 */
#include "zov-safetensors/src/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace zov_safetensors {

using vorel_core::fail;
using json = nlohmann::json;

namespace {

// Indexed by the numeric value of Dtype, as is kDtypeSizes, so both tables must keep the
// enumeration's order. BF16 has value 10, and entry 10 holds "BF16" here and 2 bytes there. A new
// type needs an entry at the same position in all three, and a larger array count.
constexpr std::array<std::string_view, 13> kDtypeNames = {"BOOL", "U8",  "I8",  "U16",  "I16", "U32", "I32",
                                                          "U64",  "I64", "F16", "BF16", "F32", "F64"};
constexpr std::array<uint64_t, 13> kDtypeSizes = {1, 1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8};

// Callers pass a saved errno value, because cleanup calls such as close may change errno before
// the message is built.
std::string os_error(int err) { return std::strerror(err); }

// A JSON value that holds a non-negative integer (not a float, not a negative number).
std::optional<uint64_t> as_unsigned(const json& v) {
  // The JSON parser stores an integer too large for 64 bits as a float, so such a value is refused
  // here rather than wrapped.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

// Checks dtype, shape and data_offsets in that order and reports the first problem; other fields
// are ignored. An empty shape array is accepted and gives an empty shape vector.
Result<TensorInfo> parse_tensor_info(const json& v) {
  if (!v.is_object()) return fail("tensor info must be a JSON object");
  TensorInfo info;
  auto dtype = v.find("dtype");
  if (dtype == v.end()) return fail("missing field `dtype`");
  // The type test must come before get_ref, which throws on a mismatch; this function runs outside
  // the try block in parse_header.
  if (!dtype->is_string()) return fail("`dtype` must be a string");
  auto d = dtype_from_name(dtype->get_ref<const std::string&>());
  if (!d) return fail(fmt::format("unknown dtype {}", dtype->get_ref<const std::string&>()));
  info.dtype = *d;

  auto shape = v.find("shape");
  if (shape == v.end()) return fail("missing field `shape`");
  if (!shape->is_array()) return fail("`shape` must be an array");
  info.shape.reserve(shape->size());
  for (const auto& dim : *shape) {
    auto u = as_unsigned(dim);
    if (!u) return fail("`shape` entries must be unsigned integers");
    info.shape.push_back(*u);
  }

  auto offsets = v.find("data_offsets");
  if (offsets == v.end()) return fail("missing field `data_offsets`");
  // The size is tested before indexing because reading a missing element of a const JSON array is
  // undefined behaviour.
  if (!offsets->is_array() || offsets->size() != 2) return fail("`data_offsets` must be an array of two integers");
  auto begin = as_unsigned((*offsets)[0]);
  auto end = as_unsigned((*offsets)[1]);
  if (!begin || !end) return fail("`data_offsets` entries must be unsigned integers");
  // Stored as declared: neither the order of begin and end nor the file size is checked at this
  // point.
  info.data_offsets = {*begin, *end};
  return info;
}

}  // namespace

std::string_view dtype_name(Dtype dtype) { return kDtypeNames.at(static_cast<size_t>(dtype)); }

// Exact, case-sensitive search; the position found is the enum value, so "F16" at index 9 becomes
// Dtype::F16.
std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (size_t i = 0; i < kDtypeNames.size(); ++i) {
    if (kDtypeNames[i] == name) return static_cast<Dtype>(i);
  }
  return std::nullopt;
}

uint64_t dtype_size(Dtype dtype) { return kDtypeSizes.at(static_cast<size_t>(dtype)); }

namespace {

// Maps the whole file read-only at an address that is a multiple of MAPPING_ALIGNMENT, so that
// tensors at aligned file offsets are aligned in memory as well (pages may be smaller than the
// alignment). Returns MAP_FAILED with errno set on failure.
void* map_aligned(int fd, size_t len) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // MAP_FIXED needs a page-aligned address, so a page size above MAPPING_ALIGNMENT takes over as
  // the alignment.
  const size_t align = std::max<size_t>(MAPPING_ALIGNMENT, page);
  if (len > SIZE_MAX - align) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // The extra align bytes guarantee that an aligned start with len bytes after it fits wherever
  // the kernel places the reservation.
  const size_t reserve = len + align;
  void* base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return MAP_FAILED;
  const auto start = reinterpret_cast<uintptr_t>(base);
  // Rounds up to the next multiple of align, a power of two. With align 16384, start 0x7000 gives
  // 0xAFFF before masking and 0x8000 after; an already aligned start is unchanged.
  const uintptr_t aligned = (start + align - 1) & ~static_cast<uintptr_t>(align - 1);
  // MAP_FIXED replaces whatever is mapped at the target, which here is only pages of the
  // reservation made above.
  void* addr = ::mmap(reinterpret_cast<void*>(aligned), len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (addr == MAP_FAILED) {
    // Saved because munmap may overwrite the errno that the caller reports.
    const int err = errno;
    ::munmap(base, reserve);
    errno = err;
    return MAP_FAILED;
  }
  // Give back the reservation around the file mapping.
  if (aligned > start) ::munmap(base, aligned - start);
  // The file mapping occupies whole pages, so the tail is released from the next page boundary.
  // With 4096-byte pages and len 5000, 8192 bytes stay mapped.
  const uintptr_t mapped_end = aligned + (len + page - 1) / page * page;
  if (start + reserve > mapped_end) ::munmap(reinterpret_cast<void*>(mapped_end), start + reserve - mapped_end);
  return addr;
}

}  // namespace

Mapping::~Mapping() {
  // An empty file has a null pointer and no mapping to release.
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(len_));
}

Result<Header> parse_header(std::span<const uint8_t> file, uint64_t required_align) {
  if (file.size() < 8) return fail("file shorter than 8-byte header length prefix");
  uint64_t n = 0;
  // The length prefix is little-endian, so the loop starts at the highest byte. Bytes 10 01
  // followed by six zeros, in hex, give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | file[static_cast<size_t>(i)];
  // This bound also keeps n + 8 from overflowing further down.
  if (n > MAX_HEADER_LEN) return fail(fmt::format("header length {} exceeds maximum {}", n, MAX_HEADER_LEN));
  // Subtracting from the size, already known to be at least 8, avoids adding to an untested n.
  if (file.size() - 8 < n) return fail("file truncated before declared header end");

  const auto* text = reinterpret_cast<const char*>(file.data() + 8);
  json doc;
  try {
    // Only the n header bytes are parsed, so tensor data never reaches the JSON parser. Its
    // exceptions become Result errors.
    doc = json::parse(text, text + n);
  } catch (const json::exception& e) {
    return fail(fmt::format("safetensors header is not valid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return fail("safetensors header must be a JSON object");

  Header header;
  header.header_len = n;
  for (const auto& [key, value] : doc.items()) {
    // This key is reserved for string pairs, so it never appears among the tensors.
    if (key == "__metadata__") {
      if (!value.is_object()) return fail("__metadata__ must be a JSON object");
      for (const auto& [mkey, mvalue] : value.items()) {
        if (!mvalue.is_string()) return fail(fmt::format("__metadata__ value for {} must be a string", mkey));
        header.metadata.emplace(mkey, mvalue.get<std::string>());
      }
      continue;
    }
    auto info = parse_tensor_info(value);
    if (!info) return vorel_core::Unexpected(info.error().context(fmt::format("parse tensor info for {}", key)));
    header.tensors.emplace(key, std::move(*info));
  }

  if (required_align != 0) {
    // A power of two shares no bits with itself minus one: 16384 & 16383 is 0, while 12288 & 12287
    // is 8192 and is refused.
    if ((required_align & (required_align - 1)) != 0)
      return fail(fmt::format("required_align {} must be a power of two", required_align));
    // The 8 prefix bytes count towards the position, so a header of 16376 bytes puts the data at
    // 16384.
    const uint64_t data_start = n + 8;
    if (data_start % required_align != 0)
      return fail(fmt::format(
          "data section starts at file offset {}, expected a multiple of {} \u2014 repack with zov-safetensors writer",
          data_start, required_align));
    for (const auto& [name, info] : header.tensors) {
      // Begin offsets are relative to the data start. As that start is already a multiple, a
      // multiple here makes the absolute file offset one too.
      if (info.data_offsets.first % required_align != 0)
        return fail(fmt::format(
            "tensor `{}` data offset {} is not a multiple of {} \u2014 repack with zov-safetensors writer", name,
            info.data_offsets.first, required_align));
    }
  }
  return header;
}

Result<SafeTensors> SafeTensors::open_with_alignment(const std::filesystem::path& path, uint64_t required_align) {
  const std::string p = path.string();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return vorel_core::Unexpected(vorel_core::Exception(os_error(errno)).context(fmt::format("open {}", p)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return vorel_core::Unexpected(vorel_core::Exception(os_error(err)).context(fmt::format("mmap {}", p)));
  }
  // A directory or FIFO can be opened too, but only a regular file has a size usable as the
  // mapping length.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return vorel_core::Unexpected(vorel_core::Exception("not a regular file").context(fmt::format("mmap {}", p)));
  }
  const auto len = static_cast<uint64_t>(st.st_size);
  const uint8_t* data = nullptr;
  // mmap rejects a zero length, so an empty file keeps a null pointer and fails later in
  // parse_header as too short.
  if (len > 0) {
    void* addr = map_aligned(fd, static_cast<size_t>(len));
    if (addr == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return vorel_core::Unexpected(vorel_core::Exception(os_error(err)).context(fmt::format("mmap {}", p)));
    }
    data = static_cast<const uint8_t*>(addr);
  }
  ::close(fd);
  // From here the Mapping owns the pages, which outlive the closed descriptor; a header error
  // below unmaps them on return.
  auto mapping = std::make_shared<const Mapping>(data, len);
  auto header = parse_header(mapping->bytes(), required_align);
  if (!header)
    return vorel_core::Unexpected(header.error().context(fmt::format("parse safetensors header {}", p)));
  return SafeTensors(std::move(mapping), std::move(*header));
}

// The pointer refers into header_ and is valid only while that map entry exists.
Result<const TensorInfo*> SafeTensors::find(std::string_view name) const {
  auto it = header_.tensors.find(std::string(name));
  if (it == header_.tensors.end()) return fail(fmt::format("tensor not found: {}", name));
  return &it->second;
}

bool SafeTensors::contains(std::string_view name) const { return header_.tensors.contains(std::string(name)); }

Result<TensorView> SafeTensors::tensor(std::string_view name) const {
  const TensorInfo* info = ZOV_TRY(find(name));
  const auto [begin, end] = info->data_offsets;
  // data_start <= mapping length is guaranteed by the header parse, so the subtraction cannot wrap.
  const uint64_t available = mapping_->len() - data_start();
  // Testing end < begin first keeps end - begin from wrapping; together the two tests also bound
  // begin.
  if (end < begin || end > available) return fail(fmt::format("tensor {} offsets out of range", name));
  TensorView view;
  // The shape span borrows from header_ and the data span from the mapping, so the view must not
  // outlive either.
  view.shape = info->shape;
  view.data = mapping_->bytes().subspan(static_cast<size_t>(data_start() + begin), static_cast<size_t>(end - begin));
  view.dtype = info->dtype;
  return view;
}

Result<OwnedTensor> SafeTensors::tensor_owned(std::string_view name) const {
  const TensorInfo* info = ZOV_TRY(find(name));
  const auto [begin, end] = info->data_offsets;
  // 128-bit sums: a begin or end near 2^64 is reported with its true absolute value, never wrapped.
  const unsigned __int128 abs_begin = static_cast<unsigned __int128>(data_start()) + begin;
  const unsigned __int128 abs_end = static_cast<unsigned __int128>(data_start()) + end;
  if (abs_end > mapping_->len() || end < begin) {
    return fail(fmt::format("tensor {} offsets {}..{} out of bounds for mmap of {}", name, abs_begin, abs_end,
                            mapping_->len()));
  }
  OwnedTensor owned;
  owned.shape = info->shape;
  // Sharing the mapping and copying the shape let the result outlive this SafeTensors object.
  owned.mapping = mapping_;
  // The cast loses nothing, since begin <= end and the absolute end is within the 64-bit mapping
  // length.
  owned.offset = static_cast<uint64_t>(abs_begin);
  owned.length = end - begin;
  owned.dtype = info->dtype;
  return owned;
}

// The views point at the keys in header_, so they must not outlive it. Their order is that of an
// unordered map, hence unspecified.
std::vector<std::string_view> SafeTensors::names() const {
  std::vector<std::string_view> out;
  out.reserve(header_.tensors.size());
  for (const auto& [name, info] : header_.tensors) out.push_back(name);
  return out;
}

}  // namespace zov_safetensors
