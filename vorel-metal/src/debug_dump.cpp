/*
 * Turns a host array into a pair of files, the raw bytes first and then a JSON manifest describing
 * them. Nothing is written until set_label has stored a name; dump_bytes reads it through label(),
 * opens the directory, draws a sequence number and checks phase and shape before the first write.
 * The label state is shared under one mutex and the counter is atomic, so dumps from several
 * threads get distinct numbers.
 */
#include "vorel-metal/src/debug_dump.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/dump_files.h"

namespace vorel_metal::debug_dump {
namespace {

constexpr std::string_view kTarget = "vorel_metal::debug_dump";

// Guards the two variables below. label_fixed is kept apart from the value because an empty or
// refused label also uses up the one choice.
std::mutex label_mutex;
bool label_fixed = false;
std::optional<std::string> label_value;

// Compact JSON, fields in declaration order; throws on text that is not UTF-8.
std::string manifest_json(const DebugDumpManifest& m) {
  nlohmann::ordered_json json;
  json["phase"] = m.phase;
  json["seq"] = m.seq;
  json["dtype"] = m.dtype;
  json["shape"] = m.shape;
  json["elems"] = m.elems;
  return json.dump();
}

template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  // The finished message is passed as an argument to "{}", so braces inside a phase or label are
  // not parsed as a format.
  vorel_core::log::get(kTarget)->error("{}", fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

void set_label(std::optional<std::string_view> label) {
  std::lock_guard lock(label_mutex);
  if (label_fixed) return;
  label_fixed = true;
  if (!label || label->empty()) return;
  if (!dump_files::is_contained_name(*label)) {
    log_error("[debug_dump] refusing label {}: it would leave {}", vorel_core::debug_quote(*label), DUMP_ROOT);
    return;
  }
  label_value = std::string(*label);
}

std::optional<std::string> label() {
  std::lock_guard lock(label_mutex);
  return label_value;
}

void dump_bytes(std::string_view phase, std::string_view dtype, std::span<const std::uint32_t> shape,
                std::uint64_t value_count, std::span<const std::byte> data) {
  const std::optional<std::string> dir_label = label();
  if (!dir_label) return;
  auto dir = dump_files::open_directory_tree(fmt::format("{}/{}", DUMP_ROOT, *dir_label), true);
  if (!dir) return;
  // Drawn before the phase and shape checks, so a rejected dump leaves a gap in the numbering.
  const std::uint64_t seq = SEQ.fetch_add(1, std::memory_order_relaxed);
  if (!dump_files::is_contained_name(phase)) {
    log_error("[debug_dump] {}.{}: phase would leave the dump directory", phase, seq);
    return;
  }
  std::uint64_t elems = 1;
  for (const std::uint32_t dim : shape) {
    if (__builtin_mul_overflow(elems, std::uint64_t{dim}, &elems)) {
      log_error("[debug_dump] {}.{}: shape product overflow", phase, seq);
      return;
    }
  }
  // Shape {2, 3} needs a value_count of 6. The count is compared with the shape only, not with the
  // byte length of data.
  if (elems != value_count) {
    log_error("[debug_dump] {}.{}: shape mismatch, expected {} values, got {}", phase, seq, elems, value_count);
    return;
  }
  const std::string base = fmt::format("{}.{:04}", phase, seq);
  // The data goes first, so this call writes a manifest only after its .bin is complete; a later
  // failure leaves the .bin without one.
  if (auto written = dump_files::write_file_replacing(*dir, base + ".bin", data); !written) {
    log_error("[debug_dump] {}.{}: write bin failed: {}", phase, seq, written.error().what());
    return;
  }
  std::string json;
  try {
    json = manifest_json({std::string(phase), seq, std::string(dtype), {shape.begin(), shape.end()}, elems});
  } catch (const nlohmann::json::exception& e) {
    log_error("[debug_dump] {}.{}: json encode failed: {}", phase, seq, e.what());
    return;
  }
  if (auto written = dump_files::write_file_replacing(*dir, base + ".json", std::as_bytes(std::span(json)));
      !written) {
    log_error("[debug_dump] {}.{}: write json failed: {}", phase, seq, written.error().what());
  }
}

void dump_array(std::string_view phase, std::span<const std::uint32_t> shape, std::span<const float> values) {
  dump_bytes(phase, "F32", shape, values.size(), std::as_bytes(values));
}

}  // namespace vorel_metal::debug_dump
