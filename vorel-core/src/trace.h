// Tensor trace of one pulse of a streaming session: a directory with "manifest.json",
// "records.jsonl" (one record per line) and "blobs/" (sidecar files of large tensors).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::trace {

inline constexpr uint32_t TRACE_SCHEMA_VERSION = 1;

enum class TraceDtype { F32, F16, BF16, I8, I16, I32, I64, U8, U16, U32, U64, QuantPacked };
enum class TensorRole { Input, Output, Intermediate };

std::string_view name(TraceDtype dtype);
std::string_view name(TensorRole role);
// Bytes per element; none for `QuantPacked`.
std::optional<size_t> element_size(TraceDtype dtype);

struct Inline {
  std::string base64;
  bool operator==(const Inline&) const = default;
};
struct Sidecar {
  std::string blob_path;  // relative to the trace directory, "blobs/..."
  bool operator==(const Sidecar&) const = default;
};
struct ChecksumOnly {
  bool operator==(const ChecksumOnly&) const = default;
};
using TraceTensorPayload = std::variant<Inline, Sidecar, ChecksumOnly>;

struct TensorRef {
  TensorRole role = TensorRole::Input;
  std::string name;
  std::vector<uint64_t> shape;
  TraceDtype dtype = TraceDtype::U8;
  std::optional<std::string> quant_format;
  uint64_t xxhash64 = 0;
  uint64_t element_count = 0;
  uint64_t byte_count = 0;
  TraceTensorPayload payload;
  bool operator==(const TensorRef&) const = default;
};

struct TraceRecord {
  uint64_t record_id = 0;
  uint64_t pulse_idx = 0;
  std::string phase;
  std::string op;
  std::vector<TensorRef> tensors;
  std::optional<std::string> context_json;
  bool operator==(const TraceRecord&) const = default;
};

struct TraceManifest {
  uint32_t schema_version = TRACE_SCHEMA_VERSION;
  std::string run_id;
  std::string config_hash;
  std::string model_weight_id;
  std::optional<std::string> dataset;
  std::optional<std::string> utterance_id;
  uint64_t pulse_filter = 0;
  std::optional<std::string> phase_filter;
  uint64_t inline_max_elems = 4096;
  bool dump_large = false;
  uint64_t record_count = 0;
  uint64_t started_at_unix_ns = 0;
  std::optional<uint64_t> finished_at_unix_ns;
  bool operator==(const TraceManifest&) const = default;
};

// One tensor handed to `TraceSink::record`: its canonical little-endian bytes.
struct TraceTensorBuilder {
  std::string name;
  std::optional<std::vector<uint64_t>> shape;
  std::optional<std::string> quant_format;
  std::vector<uint8_t> bytes;
  TraceDtype dtype = TraceDtype::U8;
  TensorRole role = TensorRole::Input;

  TraceTensorBuilder with_shape(std::vector<uint64_t> new_shape) &&;
};

// The trace settings of a session configuration.
struct TraceSettings {
  std::optional<std::filesystem::path> trace_out;
  std::optional<uint64_t> trace_pulse;
  std::optional<std::string> trace_phase;
  std::optional<uint64_t> trace_inline_max_elems;
  bool trace_dump_large = false;
  std::optional<std::string> trace_run_id;
};

// "lang={}|decoder_audio_context_encoder_windows={}|scheduler_pulse_ms={}|revisable_tail={}|append={}|rewind={}",
// the real (an f32 setting) in its shortest round-trip decimal form without exponent.
std::string config_hash_input(std::string_view language, float decoder_audio_context_encoder_windows,
                              uint64_t scheduler_pulse_ms, uint64_t revisable_tail, uint64_t append, uint64_t rewind);

class TraceSink {
 public:
  // The trace settings of a session configuration, read by name (the session's configuration record).
  template <class SessionConfig>
  static TraceSettings settings_of(const SessionConfig& config) {
    TraceSettings s;
    if (config.trace_out) s.trace_out = std::filesystem::path(*config.trace_out);
    s.trace_pulse = config.trace_pulse;
    s.trace_phase = config.trace_phase;
    s.trace_inline_max_elems = config.trace_inline_max_elems;
    s.trace_dump_large = config.trace_dump_large;
    s.trace_run_id = config.trace_run_id;
    return s;
  }

  // No sink (null) when the configuration has no `trace_out`; see from_settings.
  template <class SessionConfig>
  static Result<std::unique_ptr<TraceSink>> from_session_config(const SessionConfig& config,
                                                                std::string_view model_weight_id,
                                                                std::string_view config_hash_input,
                                                                std::optional<std::string> dataset,
                                                                std::optional<std::string> utterance_id) {
    return from_settings(settings_of(config), model_weight_id, config_hash_input, std::move(dataset),
                         std::move(utterance_id));
  }

  // No sink (null) when `trace_out` is absent. The directory is created exclusively.
  static Result<std::unique_ptr<TraceSink>> from_settings(const TraceSettings& settings,
                                                          std::string_view model_weight_id,
                                                          std::string_view config_hash_input,
                                                          std::optional<std::string> dataset,
                                                          std::optional<std::string> utterance_id);

  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;
  // Finalizes, ignoring any error.
  ~TraceSink();

  bool would_record(uint64_t pulse_idx, std::string_view phase) const;

  // Records that do not pass the filter are dropped and succeed. A failed record still
  // uses up its id; the sink stays usable.
  Result<void> record(uint64_t pulse_idx, std::string_view phase, std::string_view op,
                      std::vector<TraceTensorBuilder> tensors, std::optional<std::string> context_json);

  // Flushes the records and rewrites the manifest; idempotent once it has succeeded, and
  // retried by the next call when it failed.
  Result<void> finalize();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  TraceSink() = default;
  Result<void> write_records(std::string_view data);
  Result<void> flush_buffer();

  std::filesystem::path dir_;
  TraceManifest manifest_;  // as written at creation; also the filter and payload settings
  int dir_fd_ = -1;    // the trace directory, as created; every file is opened through it
  int blobs_fd_ = -1;  // its "blobs" directory
  int records_fd_ = -1;
  std::string buffer_;  // records not yet written, at most kBufferSize bytes between writes
  std::atomic<uint64_t> next_record_id_{0};
  bool finalized_ = false;
};

}  // namespace vorel_core::trace
