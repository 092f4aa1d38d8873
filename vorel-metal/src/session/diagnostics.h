// What the session's JSON-lines and TSV diagnostics share: the appending writer, token texts and
// token lists as JSON, digests and one-line briefs of tensors, the tail-stop "tail" records, the
// blind-AR top-k dump, the verify pass's tensor-trace record, the correction-recycling probe and the
// swiss-cheese drop of visible audio slots. None of it changes a decision, and none of it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-core/src/trace.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/text/host_logits.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/src/text/decoder.h"

namespace vorel_metal::session {

using vorel_core::Result;
using vorel_core::tokenizer::Tokenizer;

// Calls so far, process-wide, of the writers, the digests, the briefs and the trace-tensor builder:
// with every diagnostic off a session adds none.
std::uint64_t diagnostic_work_count();

// ---- Appending ----

// Appends `line` and a line feed to the file at `path` in one write on a descriptor opened with
// O_APPEND (looping only on a short write), so lines of several writers never interleave. The file
// is created with mode 0666 when missing; opening never waits (a FIFO without a reader fails). A
// path holding a NUL byte, a failed open and a failed write drop the line. True when it was written.
bool append_record_line(std::string_view path, std::string_view line);
// The same, nothing when the path is absent.
void write_optional_trace_line(const std::optional<std::string>& path, std::string line);
void verify_frontier_write(std::string line, const std::optional<std::string>& path);
void audio_frontier_tail_stop_write(std::string line, const std::string& path);

// ---- Texts ----

// "<none>" for a negative id; else the id decoded with special tokens skipped ("<decode-error>" on
// failure, possibly empty).
std::string token_debug_text(const Tokenizer& tokenizer, std::int64_t id);
// {"id":ID,"text":"T"} with the debug text under json_escape.
std::string token_debug_json(const Tokenizer& tokenizer, std::int64_t id);
// {"len":N,"truncated":B,"head":[...]} with the token_debug_json items of the first min(N, limit).
std::string token_slice_debug_json(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids, std::uint64_t limit);
// token_slice_debug_json with limit 12, for a stale repair range's tokens.
std::string stale_repair_token_json(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids);
// {"id":ID,"text":"T"} with the tail-stop text under the tail-stop escape; "null" when absent.
std::string correction_recycle_token_json(const Tokenizer& tokenizer, std::optional<std::uint32_t> id);
// The id decoded with special tokens kept (empty on error), tab as \t, then line feed as \n.
std::string silence_cuff_candidate_text(const Tokenizer& tokenizer, std::int64_t id);
// The id decoded with special tokens kept; empty for a negative id or on error.
std::string decode_kept_or_empty(const Tokenizer& tokenizer, std::int64_t id);

// ---- Lists ----

// Ids as decimal texts joined by ",".
std::string join_ids(std::span<const std::uint32_t> ids);
std::string join_ids(std::span<const std::uint64_t> ids);
std::string join_ids(std::span<const std::int32_t> ids);
// Each id's debug text under json_escape between double quotes, joined by ",".
std::string join_debug_texts(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids);
// {"idx":…,"tokens":[ids],"token_texts":[debug texts],"text":"T"}, T the list decoded with
// special tokens skipped ("<decode-error>" on failure).
std::string indexed_token_list_json(const Tokenizer& tokenizer, std::uint64_t idx, std::span<const std::uint32_t> ids);
// {"head":i,"token":token_debug_json}.
std::string head_token_json(const Tokenizer& tokenizer, std::uint64_t head, std::uint32_t token);
// The ids 0 .. n - 1 not in `banned`, ascending.
std::vector<std::uint32_t> unbanned_ids(std::uint64_t n, std::span<const std::uint32_t> banned);

// ---- Rows, digests, briefs ----

// The ids of the k largest finite values, largest first; among equal values the lower id first.
std::vector<std::uint32_t> top_finite_ids(std::span<const float> values, std::size_t k);
// The ids of the k largest values (NaN last), largest first, equal values in id order.
std::vector<std::uint32_t> top_ids_by_value(std::span<const float> values, std::size_t k);
// The 8 largest finite values as {"token":ID,"text":"T","logit":V} joined by ","; empty when the
// row cannot be read.
std::string language_beam_logits_topk_json(const text::HostLogits& row, const Tokenizer& tokenizer);

// XXH64 (seed 0) of the cache's length word, its layer count and each layer's valid length.
std::uint64_t kv_state_digest(const text::StreamingKvCache& cache);
// "pcm=h{hash}[n={count}]".
std::string f32_slice_brief(std::span<const float> samples);
// The same from a digest of the samples' bytes and their count (the session's running digest of a
// stream whose early samples are released).
std::string f32_slice_brief(std::uint64_t digest, std::uint64_t count);
// "{label}=h{hash}[id:v,...]" with the five largest finite values; "{label}=err:{error}".
std::string logits_brief(std::string_view label, const text::HostLogits& row);
// "{label}=h{hash}[{rows}x{cols}]"; "{label}=err:{error}".
std::string encoded_audio_brief(std::string_view label, const audio_metal::encoder::EncodedAudioFeatures& features);

// ---- Records ----

// The "tail" records of the last two tokens (or the only one) of `tail` when the path is set.
void dump_audio_frontier_tail_stop_tail(const Tokenizer& tokenizer, std::uint64_t pulse_idx, std::uint64_t audio_ms,
                                        std::uint64_t live_len, std::uint64_t committed_len,
                                        std::uint64_t revisable_tail_len, std::span<const std::uint32_t> tail,
                                        std::uint64_t first_text_pos, const std::optional<std::string>& path);

// The eight best unbanned ids of the row with their softmax probabilities over the unbanned ids;
// nothing when the row is unreadable or empty, or every id is banned.
void blind_ar_dump_topk(const std::string& path, std::uint64_t pulse_idx, std::uint64_t audio_ms,
                        std::uint64_t position, std::int32_t picked, const text::HostLogits& logits,
                        std::span<const std::uint32_t> banned, const Tokenizer& tokenizer);

// One "decode.verify" record: "combined_ids", "pre_kv_digest", "verify_logits_selected_row"
// (empty when the row cannot be read) and "post_kv_digest" with the pass's query range and
// visibility as context.
struct VerifyTraceRecord {
  std::uint64_t pulse_idx = 0;
  std::string_view op;
  std::span<const std::uint32_t> ids;
  std::uint64_t pre_kv_digest = 0;
  std::uint64_t post_kv_digest = 0;
  const text::HostLogits& logits;
  std::uint64_t select_position = 0;
  std::uint64_t query_start = 0;
  std::uint64_t query_end = 0;
  std::span<const text::VisibleRange> visible;
  std::uint64_t mask_total_len = 0;
};
Result<void> record_verify_trace(vorel_core::trace::TraceSink& sink, const VerifyTraceRecord& record);
// The record of one pass: the ids as I32 [n] under `ids_name`, "pre_kv_digest", the row's values as
// F32 [1, n] under `row_name` and "post_kv_digest", with `context`.
// One tensor of a trace record: its values' little-endian bytes with their type, role and shape.
vorel_core::trace::TraceTensorBuilder trace_tensor(std::string_view name, std::span<const std::byte> bytes,
                                                  vorel_core::trace::TraceDtype dtype,
                                                  vorel_core::trace::TensorRole role, std::vector<std::uint64_t> shape);
Result<void> record_pass_trace(vorel_core::trace::TraceSink& sink, std::uint64_t pulse_idx, std::string_view phase,
                               std::string_view op, std::string_view ids_name, std::span<const std::uint32_t> ids,
                               std::uint64_t pre_kv_digest, std::string_view row_name, std::span<const float> row,
                               std::uint64_t post_kv_digest, std::string context);

struct CorrectionRecycleProbe {
  std::uint64_t mismatch_i = 0;
  std::uint64_t text_pos = 0;
  std::uint32_t old_token = 0;  // "old"
  std::uint32_t new_token = 0;  // "new"
  std::optional<std::uint32_t> next_old;
  std::vector<std::uint32_t> old_suffix;
  bool duplicate_with_prev = false;
  bool duplicate_with_next = false;
};
CorrectionRecycleProbe capture_correction_recycle_probe(std::span<const std::uint32_t> draft, std::uint64_t mismatch_i,
                                                        std::uint64_t text_pos, std::uint32_t old_token,
                                                        std::uint32_t new_token);

// Drops each visible slot with probability p, deterministically per pulse index (xorshift64 from
// the pulse index plus the golden-ratio constant); kept stretches stay inside their input run.
std::vector<text::VisibleRange> swiss_cheese_random_drop_visible(std::span<const text::VisibleRange> runs,
                                                                 std::uint64_t pulse_idx, float p);

// The value with `decimals` fixed decimals; null for a NaN or an infinity, so that a record stays JSON.
std::string fixed(double value, int decimals);

}  // namespace vorel_metal::session
