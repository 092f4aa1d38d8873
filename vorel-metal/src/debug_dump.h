// Labelled tensor dumps: host arrays written as raw little-endian bytes with a JSON manifest into
// "/tmp/zov-dump/{label}", once a label has been set. Problems are logged (target
// "vorel_metal::debug_dump"), never returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorel_metal::debug_dump {

inline constexpr std::string_view DUMP_ROOT = "/tmp/zov-dump";

// Sequence number of the labelled dumps; never reset.
inline std::atomic<std::uint64_t> SEQ{0};

// The manifest "{phase}.{seq:04}.json", serialised with its fields in this order.
struct DebugDumpManifest {
  std::string phase;
  std::uint64_t seq = 0;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::uint64_t elems = 0;
};

// The first call in the process fixes the label; an empty label, or one that would leave the dump
// root (a "/" or ".."; logged), leaves the process without a label. Later calls change nothing.
void set_label(std::optional<std::string_view> label);
// The label fixed so far.
std::optional<std::string> label();

// Writes "{phase}.{seq:04}.bin" and ".json" under the label's directory. `value_count` must equal
// the product of `shape` (an empty shape has one value).
void dump_bytes(std::string_view phase, std::string_view dtype, std::span<const std::uint32_t> shape,
                std::uint64_t value_count, std::span<const std::byte> data);
// dump_bytes with dtype "F32".
void dump_array(std::string_view phase, std::span<const std::uint32_t> shape, std::span<const float> values);

}  // namespace vorel_metal::debug_dump
