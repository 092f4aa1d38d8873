// The values that cross the service boundary: session options, feed replies, resource figures,
// download manifests, correction records, and the service's error enum `ZovError`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zov_types {

// Statistics of one word.
struct Confidence {
  float mean_lp = 0.0f;  // mean log-probability
  float min_lp = 0.0f;
  float mean_m = 0.0f;  // mean margin
  float min_m = 0.0f;
  bool operator==(const Confidence&) const = default;
};

// One word with its time span in seconds.
struct AlignedWord {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  Confidence confidence;
  bool operator==(const AlignedWord&) const = default;
};

// Options of a new transcription session.
struct SessionConfig {
  std::string language;      // forced language; empty: none
  float chunk_duration = 0.0f;  // stored, not used
  float vad_threshold = 0.0f;   // voice-gate threshold when > 0
  std::uint32_t rollback_tokens = 0;     // rewind when not 0
  std::uint32_t commit_token_count = 0;  // revisable tail when not 0
  bool operator==(const SessionConfig&) const = default;
};

struct CorrectionEdit {
  std::string edit_id;
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
  std::string original;
  std::string replacement;
  std::string term;
  std::int32_t alias_id = 0;
  double ranker_prob = 0.0;
  double gate_prob = 0.0;
  bool operator==(const CorrectionEdit&) const = default;
};

// The host's decision on one correction edit.
struct EditResolution {
  std::string edit_id;
  bool accepted = false;
  bool operator==(const EditResolution&) const = default;
};

// The reply of `feed` and `finish_session`.
struct FeedResult {
  std::string text;
  std::uint32_t committed_utf16_len = 0;  // UTF-16 code units of the whole text
  std::vector<AlignedWord> alignments;
  bool is_final = false;
  std::string detected_language;
  std::vector<CorrectionEdit> correction_edits;
  std::string correction_session_id;
  bool operator==(const FeedResult&) const = default;
};

struct EngineStats {
  float cpu_percent = 0.0f;
  float gpu_percent = 0.0f;
  float vram_used_mb = 0.0f;
  float ram_used_mb = 0.0f;
  bool operator==(const EngineStats&) const = default;
};

struct RepoFile {
  std::string name;
  std::string url;
  bool operator==(const RepoFile&) const = default;
};

// One model repository to download.
struct RepoDownload {
  std::string repo_id;
  std::string local_dir;
  std::vector<RepoFile> files;
  bool operator==(const RepoDownload&) const = default;
};

// The service's error. Variants in wire order; `text` is the payload of the variants that have one
// (the session id of `SessionNotFound`, the message of the others).
class ZovError {
 public:
  enum class Kind : std::uint8_t {
    EngineNotLoaded = 0,
    SessionNotFound = 1,
    LoadFailed = 2,
    TranscriptionError = 3,
    CorrectionError = 4,
    NotImplemented = 5,
  };
  static constexpr std::uint64_t kVariants = 6;

  static ZovError engine_not_loaded() { return ZovError(Kind::EngineNotLoaded, {}); }
  static ZovError session_not_found(std::string session_id) { return ZovError(Kind::SessionNotFound, std::move(session_id)); }
  static ZovError load_failed(std::string message) { return ZovError(Kind::LoadFailed, std::move(message)); }
  static ZovError transcription_error(std::string message) { return ZovError(Kind::TranscriptionError, std::move(message)); }
  static ZovError correction_error(std::string message) { return ZovError(Kind::CorrectionError, std::move(message)); }
  static ZovError not_implemented() { return ZovError(Kind::NotImplemented, {}); }

  // The error of `kind` with `text` as its payload (ignored by the variants without one).
  ZovError(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  // The payload's text; empty for the variants without a payload.
  const std::string& text() const { return text_; }
  static bool has_payload(Kind kind) { return kind != Kind::EngineNotLoaded && kind != Kind::NotImplemented; }
  static const char* variant_name(Kind kind);
  // The payload's field name: "session_id" or "message"; null without a payload.
  static const char* payload_field(Kind kind);

  // The log form: the variant name, then the payload field and its quoted text in braces
  // (`SessionNotFound { session_id: "session-9" }`).
  std::string debug() const;

  bool operator==(const ZovError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace zov_types

template <>
struct fmt::formatter<zov_types::ZovError> : fmt::formatter<std::string_view> {
  auto format(const zov_types::ZovError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
