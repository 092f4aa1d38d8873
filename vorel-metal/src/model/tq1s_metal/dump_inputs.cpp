/*
 * Keeps dump requests on a list local to each thread while work is being encoded, then reads the
 * buffers back and writes them to disk when flush_pending runs on that same thread. Both queue
 * functions do nothing when no dump directory is configured or when the label is refused. A flush,
 * count or discard on another thread acts on that thread's own list; only the sequence number and
 * the directory setting are shared. The flush reads buffer contents on the CPU, so it belongs
 * after the GPU work that fills them has completed.
 */
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/log.h"
#include "vorel-core/src/utf8.h"
#include "vorel-metal/src/dump_files.h"

namespace vorel_metal::model::tq1s_metal::dump_inputs {
namespace {

using vorel_core::fail;
using vorel_core::Result;

// Either `buffer` is set and `not_produced` is empty, or `buffer` is absent and `not_produced`
// holds the reason; write_one decides by `buffer` alone.
struct PendingDump {
  std::string label;
  std::uint64_t layer;
  std::uint64_t rows;
  std::uint64_t cols;
  std::optional<buffers::MetalBufferHandle> buffer;  // none: not produced
  std::string not_produced;
};

thread_local std::vector<PendingDump> PENDING;

// ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys.
std::string manifest_json(const LayerInputDumpManifest& m, const std::string* not_produced = nullptr) {
  nlohmann::ordered_json json;
  json["label"] = m.label;
  json["layer"] = m.layer;
  json["seq"] = m.seq;
  json["rows"] = m.rows;
  json["cols"] = m.cols;
  if (not_produced) json["not_produced"] = *not_produced;
  return json.dump();
}

Result<void> write_manifest(const dump_files::DirFd& dir, const std::string& base, const LayerInputDumpManifest& m,
                            const std::string* not_produced) {
  std::string json;
  // dump() throws when a string, such as the label or the reason, is not valid UTF-8; here that
  // becomes an ordinary error result.
  try {
    json = manifest_json(m, not_produced);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("dump json: {}", e.what()));
  }
  if (auto written = dump_files::write_file_replacing(dir, base + ".json", std::as_bytes(std::span(json))); !written)
    return fail(fmt::format("dump json: {}", written.error().what()));
  return {};
}

Result<void> write_one(const dump_files::DirFd& dir, const PendingDump& entry) {
  if (!entry.buffer) {
    // Relaxed ordering is enough: the atomic add alone makes each number unique across threads.
    const std::uint64_t seq = SEQ.fetch_add(1, std::memory_order_relaxed);
    // The widths are minimums: label "q", layer 3, sequence 17 gives "q_l03_s0017", and layer 100
    // gives "l100".
    const std::string base = fmt::format("{}_l{:02}_s{:04}", entry.label, entry.layer, seq);
    return write_manifest(dir, base, {entry.label, entry.layer, seq, entry.rows, entry.cols}, &entry.not_produced);
  }
  std::uint64_t count = 0;
  // Checked before the length comparison, because a wrapped product could look small enough to
  // pass: 2^32 rows by 2^32 columns would wrap to 0.
  if (__builtin_mul_overflow(entry.rows, entry.cols, &count)) return fail("flush_pending element count overflow");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{4}, &bytes)) return fail("flush_pending byte count overflow");
  // A longer buffer is accepted; just the first `count` floats are read.
  if (entry.buffer->length() < bytes)
    return fail(fmt::format("flush_pending {}: buffer is {} bytes, need {}", entry.label, entry.buffer->length(), bytes));
  const std::vector<float> values = ZOV_TRY(entry.buffer->read_f32_vec(0, count));
  // Drawn after the checks and the read, so a failure there uses up no number.
  const std::uint64_t seq = SEQ.fetch_add(1, std::memory_order_relaxed);
  const std::string base = fmt::format("{}_l{:02}_s{:04}", entry.label, entry.layer, seq);
  // The data goes first, so a failed .bin write leaves no new manifest describing it.
  if (auto written = dump_files::write_file_replacing(dir, base + ".bin", std::as_bytes(std::span(values)));
      !written)
    return fail(fmt::format("dump bin: {}", written.error().what()));
  return write_manifest(dir, base, {entry.label, entry.layer, seq, entry.rows, entry.cols}, nullptr);
}

// A label that would leave the dump directory is refused and logged.
bool contained(std::string_view label) {
  if (dump_files::is_contained_name(label)) return true;
  vorel_core::log::get("vorel_metal::model::tq1s_metal::dump_inputs")
      ->error("[dump_inputs] refusing label {}: it would leave the dump directory", vorel_core::debug_quote(label));
  return false;
}

}  // namespace

const std::optional<std::string>& dump_dir() {
  // Initialised once, even with concurrent callers, so a failure is remembered too and later
  // changes to the variable have no effect.
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    const char* value = std::getenv("ZOV_DUMP_LAYER_INPUTS");
    if (value == nullptr || *value == '\0' || !vorel_core::is_valid_utf8(value)) return std::nullopt;
    // Only success matters here; the opened handle is dropped and flush_pending opens the path
    // again.
    if (!dump_files::open_directory_tree(value, true)) return std::nullopt;
    return std::string(value);
  }();
  return dir;
}

void queue_dump(std::string_view label, std::uint64_t layer, std::uint64_t rows, std::uint64_t cols,
                const buffers::MetalBufferHandle& buffer) {
  if (!dump_dir() || !contained(label)) return;
  PENDING.push_back({std::string(label), layer, rows, cols, buffer, {}});
}

void queue_unproduced_dump(std::string_view label, std::uint64_t layer, std::uint64_t rows, std::uint64_t cols,
                           std::string_view reason) {
  if (!dump_dir() || !contained(label)) return;
  PENDING.push_back({std::string(label), layer, rows, cols, std::nullopt, std::string(reason)});
}

Result<void> flush_pending() {
  const std::optional<std::string>& dir_path = dump_dir();
  if (!dir_path) return {};
  // Emptied before the directory is opened, so a failed open also drops the entries instead of
  // leaving them for the next flush.
  std::vector<PendingDump> entries = std::exchange(PENDING, {});
  if (entries.empty()) return {};
  // Opened again at every flush: the walk refuses links planted after the directory was made.
  auto dir = dump_files::open_directory_tree(*dir_path, true);
  if (!dir) return fail(fmt::format("dump dir: {}", dir.error().what()));
  for (const PendingDump& entry : entries) ZOV_TRY(write_one(*dir, entry));
  return {};
}

std::size_t pending_count() { return PENDING.size(); }

void discard_pending_after(std::size_t count) {
  // The size check keeps begin() + count within the vector. With 5 entries and a count of 2 taken
  // before the recording, entries 2 to 4 go and the first two stay.
  if (PENDING.size() > count) PENDING.erase(PENDING.begin() + static_cast<std::ptrdiff_t>(count), PENDING.end());
}

}  // namespace vorel_metal::model::tq1s_metal::dump_inputs
