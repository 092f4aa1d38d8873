/*
 * Formats session state as JSON fragments and short digests and appends them as lines to trace
 * files, or passes them as tensors to a trace sink. The text helpers build on each other, from a
 * single token to lists, ranked rows and whole records. File records end in append_record_line,
 * which opens and closes the file for each line, so no handle is kept between calls. Unreadable
 * tokens and rows mostly become placeholders, empty text or a skipped record instead of errors;
 * the sink functions do return the sink's result. A process-wide counter tallies calls to the
 * writing, digest, brief and tensor helpers.
 */
#include "vorel-metal/src/session/diagnostics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {

namespace {

namespace dispatch_trace = model::tq1s_metal::dispatch_trace;
using u64 = std::uint64_t;

// Gives a view, not a copy, so the values must outlive it. Callers holding a vector wrap it in a
// span first, because T cannot be deduced through that conversion.
template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

// Relaxed ordering is enough because the number is just a tally and guards no other data.
std::atomic<std::uint64_t> work_count{0};
void count_work() { work_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The tally counts calls, not written lines: write_optional_trace_line adds 1 without a path and 2
// with one, since append_record_line counts as well.
std::uint64_t diagnostic_work_count() { return work_count.load(std::memory_order_relaxed); }

// ---- Appending ----

bool append_record_line(std::string_view path, std::string_view line) {
  count_work();
  // An embedded NUL would cut the path short at c_str() and open a different file, so such a path
  // is refused.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  // O_APPEND places every write at the current end of the file, even with several writers.
  // O_NONBLOCK makes opening a FIFO without a reader fail at once, where it would otherwise stall
  // the caller.
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  // Line and newline share one buffer, so a record normally goes out in a single write and is less
  // likely to be mixed with another writer's.
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  std::size_t done = 0;
  bool ok = true;
  // A write may take only part of the record: if 60 of 100 bytes are accepted, the next round
  // sends the remaining 40 from offset 60.
  while (done < record.size()) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, because retrying without progress could loop forever. Bytes
    // already written stay in the file.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// The result of the append is dropped, so an unwritable trace file does not disturb the caller.
void write_optional_trace_line(const std::optional<std::string>& path, std::string line) {
  count_work();
  if (path) append_record_line(*path, line);
}

void verify_frontier_write(std::string line, const std::optional<std::string>& path) {
  write_optional_trace_line(path, std::move(line));
}

void audio_frontier_tail_stop_write(std::string line, const std::string& path) { append_record_line(path, line); }

// ---- Texts ----

std::string token_debug_text(const Tokenizer& tokenizer, std::int64_t id) {
  // Negative ids stand for "no token" and get their own marker, distinct from a failed decode.
  if (id < 0) return "<none>";
  // Must be checked before the cast below, which would otherwise wrap a large id onto some
  // unrelated token.
  if (id > static_cast<std::int64_t>(UINT32_MAX)) return "<decode-error>";
  // Special tokens are skipped, so a valid special id can yield an empty text;
  // decode_kept_or_empty shows them instead.
  auto text = tokenizer.decode({static_cast<std::uint32_t>(id)}, /*skip_special_tokens=*/true);
  return text ? std::move(*text) : std::string("<decode-error>");
}

// The id is written as given even when the text is a placeholder, so -1 stays visible as -1 in the
// record.
std::string token_debug_json(const Tokenizer& tokenizer, std::int64_t id) {
  return fmt::format(R"({{"id":{},"text":"{}"}})", id, json_escape(token_debug_text(tokenizer, id)));
}

// `len` gives the full count while `head` stops at the limit: 20 ids with a limit of 12 give len
// 20, truncated true and 12 entries. A count equal to the limit is not truncated.
std::string token_slice_debug_json(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids, u64 limit) {
  const std::size_t shown = static_cast<std::size_t>(std::min<u64>(ids.size(), limit));
  std::string head;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) head += ',';
    head += token_debug_json(tokenizer, ids[i]);
  }
  return fmt::format(R"({{"len":{},"truncated":{},"head":[{}]}})", ids.size(), json_bool(ids.size() > limit), head);
}

std::string stale_repair_token_json(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids) {
  return token_slice_debug_json(tokenizer, ids, 12);
}

// Writes a bare null for a missing token, so the field stays valid JSON. Text and escaping come
// from the tail-stop helpers, not from token_debug_json.
std::string correction_recycle_token_json(const Tokenizer& tokenizer, std::optional<std::uint32_t> id) {
  if (!id) return "null";
  return fmt::format(R"({{"id":{},"text":"{}"}})", *id,
                     audio_frontier_tail_stop_json_escape(audio_frontier_tail_stop_token_text(tokenizer, *id)));
}

// An id out of range and a failed decode both give an empty string, so callers cannot tell them
// apart from a token without text.
std::string decode_kept_or_empty(const Tokenizer& tokenizer, std::int64_t id) {
  if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX)) return {};
  auto text = tokenizer.decode({static_cast<std::uint32_t>(id)}, /*skip_special_tokens=*/false);
  return text ? std::move(*text) : std::string();
}

std::string silence_cuff_candidate_text(const Tokenizer& tokenizer, std::int64_t id) {
  return escape_line_feed_and_tab(decode_kept_or_empty(tokenizer, id));
}

// ---- Lists ----

namespace {
// An empty list gives an empty string, which still forms a valid array once the caller adds the
// brackets.
template <class Id>
std::string join_ids_of(std::span<const Id> ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}
}  // namespace

std::string join_ids(std::span<const std::uint32_t> ids) { return join_ids_of(ids); }
std::string join_ids(std::span<const std::uint64_t> ids) { return join_ids_of(ids); }
std::string join_ids(std::span<const std::int32_t> ids) { return join_ids_of(ids); }

// Keeps the order of `ids`, so entry i here belongs to entry i of join_ids.
std::string join_debug_texts(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += json_escape(token_debug_text(tokenizer, ids[i]));
    out += '"';
  }
  return out;
}

std::string indexed_token_list_json(const Tokenizer& tokenizer, u64 idx, std::span<const std::uint32_t> ids) {
  // Decoded as a whole as well as token by token, because a character split across tokens is only
  // readable when they are decoded together.
  auto text = tokenizer.decode({ids.begin(), ids.end()}, /*skip_special_tokens=*/true);
  return fmt::format(R"({{"idx":{},"tokens":[{}],"token_texts":[{}],"text":"{}"}})", idx, join_ids(ids),
                     join_debug_texts(tokenizer, ids), json_escape(text ? *text : std::string("<decode-error>")));
}

std::string head_token_json(const Tokenizer& tokenizer, u64 head, std::uint32_t token) {
  return fmt::format(R"({{"head":{},"token":{}}})", head, token_debug_json(tokenizer, token));
}

// The result is in ascending order, and banned ids at or above n have no effect: n = 5 with 1, 3
// and 9 banned gives 0, 2, 4.
std::vector<std::uint32_t> unbanned_ids(u64 n, std::span<const std::uint32_t> banned) {
  const std::unordered_set<std::uint32_t> ban(banned.begin(), banned.end());
  std::vector<std::uint32_t> out;
  for (u64 i = 0; i < n; ++i) {
    if (!ban.count(static_cast<std::uint32_t>(i))) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

// ---- Rows, digests, briefs ----

std::vector<std::uint32_t> top_finite_ids(std::span<const float> values, std::size_t k) {
  // Holds the best ids so far, largest value first. For {2, 5, NaN, 5, 3} and k = 2 it goes from
  // [0] to [1,0], skips the NaN, becomes [1,3], and the final 3 does not get in.
  std::vector<std::uint32_t> kept;
  // Without this return, the full-list test below would call back() on an empty list.
  if (k == 0) return kept;
  kept.reserve(k + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    // The comparison is strict, so a later value equal to the smallest kept one does not displace
    // it.
    if (kept.size() == k && !(v > values[kept.back()])) continue;
    // Inserts before the first smaller value and so behind equal ones, which orders ties by
    // ascending id. The list briefly holds k + 1 entries, hence the reserve.
    auto at = std::find_if(kept.begin(), kept.end(), [&](std::uint32_t j) { return v > values[j]; });
    kept.insert(at, static_cast<std::uint32_t>(i));
    if (kept.size() > k) kept.pop_back();
  }
  return kept;
}

// Unlike top_finite_ids this keeps infinities and NaN in the ranking, so the result has k entries
// whenever the row is that long.
std::vector<std::uint32_t> top_ids_by_value(std::span<const float> values, std::size_t k) {
  std::vector<std::uint32_t> ids(values.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const float x = values[a], y = values[b];
    // NaN compares false with everything, which would break the ordering partial_sort relies on,
    // so it is ranked last explicitly. {1, NaN, 4, 1} with k = 3 gives 2, 0, 3.
    if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
    if (!std::isnan(x) && x != y) return x > y;
    return a < b;
  };
  // A k beyond the row would put the sort's middle iterator past the end.
  k = std::min(k, ids.size());
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(), before);
  ids.resize(k);
  return ids;
}

// Returns comma-separated objects without the enclosing brackets, and an empty string when the row
// cannot be read.
std::string language_beam_logits_topk_json(const text::HostLogits& row, const Tokenizer& tokenizer) {
  auto values = row.single_row_values();
  if (!values) return {};
  std::string out;
  for (const std::uint32_t id : top_finite_ids(*values, 8)) {
    if (!out.empty()) out += ',';
    out += fmt::format(R"({{"token":{},"text":"{}","logit":{}}})", id, json_escape(token_debug_text(tokenizer, id)),
                       fixed((*values)[id], 6));
  }
  return out;
}

// Hashes the lengths alone, not the cached keys and values: a sequence length of 40 and two layers
// valid to 40 and 38 hash the words 40, 2, 40, 38. Equal digests therefore mean equal shape, not
// equal content.
u64 kv_state_digest(const text::StreamingKvCache& cache) {
  count_work();
  std::vector<u64> words;
  words.reserve(cache.valid_lens.size() + 2);
  words.push_back(cache.seq_len);
  words.push_back(cache.num_layers());
  words.insert(words.end(), cache.valid_lens.begin(), cache.valid_lens.end());
  return dispatch_trace::xxh64(bytes_of(std::span<const u64>(words)));
}

std::string f32_slice_brief(std::span<const float> samples) {
  // Hands over to the digest overload, which does the counting, so the work is tallied once.
  return f32_slice_brief(dispatch_trace::xxh64(bytes_of(samples)), samples.size());
}

std::string f32_slice_brief(u64 digest, u64 count) {
  count_work();
  return fmt::format("pcm={}[n={}]", dispatch_trace::digest_text(digest), count);
}

// The digest covers the whole row, while the list names its five largest finite values. A row that
// cannot be read puts the error text in the brief, so the trace line is still produced.
std::string logits_brief(std::string_view label, const text::HostLogits& row) {
  count_work();
  auto values = row.single_row_values();
  if (!values) return fmt::format("{}=err:{}", label, values.error().what());
  std::string items;
  for (const std::uint32_t id : top_finite_ids(*values, 5)) {
    if (!items.empty()) items += ',';
    items += fmt::format("{}:{:.3f}", id, (*values)[id]);
  }
  return fmt::format("{}={}[{}]", label,
                     dispatch_trace::digest_text(dispatch_trace::xxh64(bytes_of(std::span<const float>(*values)))),
                     items);
}

// Adds rows and columns beside the digest, because the same flat values in another shape would
// hash alike.
std::string encoded_audio_brief(std::string_view label, const audio_metal::encoder::EncodedAudioFeatures& features) {
  count_work();
  auto values = features.as_host_f32_vec();
  if (!values) return fmt::format("{}=err:{}", label, values.error().what());
  return fmt::format("{}={}[{}x{}]", label,
                     dispatch_trace::digest_text(dispatch_trace::xxh64(bytes_of(std::span<const float>(*values)))),
                     features.rows(), features.cols());
}

std::string fixed(double value, int decimals) {
  // JSON has no literal for NaN or infinity, so these become null and the record stays parseable.
  if (!std::isfinite(value)) return "null";
  return fmt::format("{:.{}f}", value, decimals);
}

// ---- Records ----

void dump_audio_frontier_tail_stop_tail(const Tokenizer& tokenizer, u64 pulse_idx, u64 audio_ms, u64 live_len,
                                        u64 committed_len, u64 revisable_tail_len,
                                        std::span<const std::uint32_t> tail, u64 first_text_pos,
                                        const std::optional<std::string>& path) {
  if (!path || tail.empty()) return;
  const u64 n = tail.size();
  // Stops at 0 when the revisable tail is longer than the live text. With 20 live tokens and a
  // tail of 4, positions from 16 on are revisable.
  const u64 revisable_from = live_len > revisable_tail_len ? live_len - revisable_tail_len : 0;
  // Covers the last two tokens, or the single one when the tail has no more. For n = 5 and a first
  // position of 15, it writes positions 18 and 19 with ranks 2 and 1.
  for (u64 k = n >= 2 ? n - 2 : 0; k < n; ++k) {
    const u64 text_pos = first_text_pos + k;
    const std::string text = audio_frontier_tail_stop_token_text(tokenizer, tail[k]);
    audio_frontier_tail_stop_write(
        fmt::format(R"({{"kind":"tail","pulse_idx":{},"audio_ms":{},"text_pos":{},"rank_from_pulse_end":{},)"
                    R"("token_id":{},"token_text":"{}","token_class":"{}","in_revisable_tail":{},"uncommitted":{}}})",
                    pulse_idx, audio_ms, text_pos, n - k, tail[k], audio_frontier_tail_stop_json_escape(text),
                    audio_frontier_tail_stop_token_class(text, tail[k]), json_bool(text_pos >= revisable_from),
                    json_bool(text_pos >= committed_len)),
        *path);
  }
}

// Writes the eight most probable tokens with a softmax taken over the unbanned ids, so the
// probabilities leave out whatever the banned tokens would have held. `picked` is recorded as
// passed, without checking that it is among them.
void blind_ar_dump_topk(const std::string& path, u64 pulse_idx, u64 audio_ms, u64 position, std::int32_t picked,
                        const text::HostLogits& logits, std::span<const std::uint32_t> banned,
                        const Tokenizer& tokenizer) {
  auto read = logits.single_row_values();
  if (!read || read->empty()) return;
  const std::vector<float>& values = *read;
  std::vector<std::uint32_t> ids = unbanned_ids(values.size(), banned);
  // The largest value is subtracted before exponentiating, which keeps each term at or below 1 and
  // prevents overflow.
  float m = -std::numeric_limits<float>::max();
  for (const std::uint32_t id : ids) m = std::max(m, values[id]);
  double s = 0.0;
  for (const std::uint32_t id : ids) s += std::exp(static_cast<double>(values[id]) - m);
  // Catches rows without usable mass: no unbanned ids give a sum of 0, and a NaN or positive
  // infinity among the values turns it into NaN. The sort below can thus rely on comparable
  // values.
  if (!(s > 0.0) || !std::isfinite(s)) return;
  // Subtracting the log of the sum in the exponent divides by the sum. Two equal logits give s = 2
  // and a probability of 0.5 each.
  const double l = std::log(s);
  const std::size_t k = std::min<std::size_t>(8, ids.size());
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return values[a] > values[b] || (values[a] == values[b] && a < b); });
  std::string top;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t id = ids[i];
    if (i) top += ',';
    top += fmt::format(R"([{},{},"{}"])", id, fixed(std::exp(static_cast<double>(values[id]) - m - l), 6),
                       light_json_escape(decode_kept_or_empty(tokenizer, id)));
  }
  append_record_line(path, fmt::format(R"({{"pulse_idx":{},"audio_ms":{},"position":{},"picked":{},"top":[{}]}})",
                                       pulse_idx, audio_ms, position, picked, top));
}

// Copies the bytes into the builder, so callers may pass views of local arrays that end with their
// scope.
vorel_core::trace::TraceTensorBuilder trace_tensor(std::string_view name, std::span<const std::byte> bytes,
                                                  vorel_core::trace::TraceDtype dtype,
                                                  vorel_core::trace::TensorRole role, std::vector<u64> shape) {
  count_work();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return vorel_core::trace::TraceTensorBuilder{std::string(name), std::nullopt, std::nullopt,
                                               std::vector<std::uint8_t>(data, data + bytes.size()), dtype, role}
      .with_shape(std::move(shape));
}

// Common shape of a traced pass: ids and the digest before it as inputs, the logits row as output,
// the digest after it as intermediate. The row is stored as one row of its own length, so an empty
// one has shape {1, 0}.
Result<void> record_pass_trace(vorel_core::trace::TraceSink& sink, u64 pulse_idx, std::string_view phase,
                               std::string_view op, std::string_view ids_name, std::span<const std::uint32_t> ids,
                               u64 pre_kv_digest, std::string_view row_name, std::span<const float> row,
                               u64 post_kv_digest, std::string context) {
  using vorel_core::trace::TensorRole;
  using vorel_core::trace::TraceDtype;
  // The tensor is declared I32, so the unsigned ids are converted to match the element type.
  const std::vector<std::int32_t> signed_ids(ids.begin(), ids.end());
  const u64 pre[1] = {pre_kv_digest}, post[1] = {post_kv_digest};
  std::vector<vorel_core::trace::TraceTensorBuilder> tensors;
  tensors.push_back(trace_tensor(ids_name, std::as_bytes(std::span<const std::int32_t>(signed_ids)), TraceDtype::I32,
                                 TensorRole::Input, {signed_ids.size()}));
  tensors.push_back(
      trace_tensor("pre_kv_digest", std::as_bytes(std::span<const u64>(pre)), TraceDtype::U64, TensorRole::Input, {1}));
  tensors.push_back(trace_tensor(row_name, std::as_bytes(row), TraceDtype::F32, TensorRole::Output, {1, row.size()}));
  tensors.push_back(trace_tensor("post_kv_digest", std::as_bytes(std::span<const u64>(post)), TraceDtype::U64,
                                 TensorRole::Intermediate, {1}));
  return sink.record(pulse_idx, phase, op, std::move(tensors), std::move(context));
}

Result<void> record_verify_trace(vorel_core::trace::TraceSink& sink, const VerifyTraceRecord& r) {
  std::vector<float> row;
  // If the row cannot be selected or read, `row` stays empty and the pass is still recorded, with
  // its ids, digests and ranges.
  if (auto selected = r.logits.select_row(r.select_position)) {
    if (auto values = selected->single_row_values()) row = std::move(*values);
  }
  std::string ranges;
  for (const text::VisibleRange& v : r.visible) {
    if (!ranges.empty()) ranges += ',';
    ranges += fmt::format("[{},{}]", v.first, v.second);
  }
  std::string context = fmt::format(
      R"({{"query_range":[{},{}],"visible_ranges":[{}],"mask_total_len":{},"select_position":{},"row_count":{}}})",
      r.query_start, r.query_end, ranges, r.mask_total_len, r.select_position, r.logits.rows);
  return record_pass_trace(sink, r.pulse_idx, "decode.verify", r.op, "combined_ids", r.ids, r.pre_kv_digest,
                           "verify_logits_selected_row", row, r.post_kv_digest, std::move(context));
}

// Describes the place where a draft and the model diverged. For the draft 7, 8, 9, 4 and a
// mismatch at index 1, the old suffix is 9, 4 and the next old token is 9.
CorrectionRecycleProbe capture_correction_recycle_probe(std::span<const std::uint32_t> draft, u64 mismatch_i,
                                                        u64 text_pos, std::uint32_t old_token,
                                                        std::uint32_t new_token) {
  CorrectionRecycleProbe p;
  p.mismatch_i = mismatch_i;
  p.text_pos = text_pos;
  p.old_token = old_token;
  p.new_token = new_token;
  // An index at or past the end of the draft leaves no suffix; the check also keeps the iterator
  // arithmetic inside the draft.
  if (mismatch_i < draft.size()) {
    p.old_suffix.assign(draft.begin() + static_cast<std::ptrdiff_t>(mismatch_i) + 1, draft.end());
  }
  if (!p.old_suffix.empty()) p.next_old = p.old_suffix.front();
  // The previous token is compared even when the mismatch lies just past the draft's end, since
  // index - 1 is then still valid.
  p.duplicate_with_prev = mismatch_i > 0 && mismatch_i - 1 < draft.size() && draft[mismatch_i - 1] == old_token;
  p.duplicate_with_next = p.next_old && *p.next_old == old_token;
  return p;
}

// Drops single positions from the visible runs at random but repeatably: the same pulse index,
// runs and p give the same result. With p at or below 0 nothing is dropped.
std::vector<text::VisibleRange> swiss_cheese_random_drop_visible(std::span<const text::VisibleRange> runs,
                                                                 u64 pulse_idx, float p) {
  std::vector<text::VisibleRange> out;
  // A xorshift generator started at zero stays at zero, so the added constant gives pulse 0 a
  // usable state. The state runs on across the runs, so a draw depends on how many positions came
  // before it.
  u64 x = pulse_idx + 0x9E3779B97F4A7C15ull;
  for (const text::VisibleRange& run : runs) {
    u64 kept_from = run.first;  // start of the current kept stretch
    for (u64 r = run.first; r < run.second; ++r) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Dividing by 2^64 scales the 64-bit state to a fraction between 0 and 1.
      const float u = static_cast<float>(static_cast<double>(x) / 18446744073709551616.0);
      if (u < p) {
        // Closes the stretch before a dropped position. Dropping 12 from [10, 15) gives [10, 12)
        // and, after the loop, [13, 15). Adjacent drops or one at the start of a run add no empty
        // range.
        if (kept_from < r) out.emplace_back(kept_from, r);
        kept_from = r + 1;
      }
    }
    if (kept_from < run.second) out.emplace_back(kept_from, run.second);
  }
  return out;
}

}  // namespace vorel_metal::session
