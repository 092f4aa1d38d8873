/*
 * Checks the session diagnostics code against fixed expectations: line appending to trace files,
 * JSON escaping and token texts, compact hashed briefs of float data, record dumps, and the
 * analyses that compare old draft tokens with new ones. Tests that touch files work in their own
 * TempDir, call a dump function with a path, then read the file back as lines or raw bytes. Tests
 * of pure functions walk tables of inputs and expected results. Token ids come from the shared
 * real tokenizer instead of being written down, apart from a few special or arbitrary ids. Exact
 * strings are compared where the text format matters, and parsed JSON where only the values do.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "real_tokenizer.h"
#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/pulse_decode_records.h"

namespace vorel_metal::session {
namespace {

using test::real_tokenizer;
using zov_bundle_writer::TempDir;

// A file that can't be opened gives an empty vector rather than an error, so callers assert the
// line count before they index. getline strips the newline, which means a missing final newline
// can't be noticed here; read_all is for that.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binary mode keeps every byte as written, so a comparison also covers the newline that ends the
// last record.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. When the text is not
// exactly one token the test is marked failed but goes on, with the first id, or 0 if there is
// none.
std::uint32_t single_id(const Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text);
  EXPECT_TRUE(ids.has_value() && ids->size() == 1) << text;
  return ids && !ids->empty() ? (*ids)[0] : 0;
}

// Builds a one-row logits value. row_len has to be taken before the move, since afterwards the
// size of values is no longer dependable.
text::HostLogits host_row(std::vector<float> values) {
  text::HostLogits l;
  l.rows = 1;
  l.row_len = values.size();
  l.values = std::move(values);
  return l;
}

TEST(DiagnosticsWriter, AppendsWholeLinesAndCreatesTheFile) {
  const TempDir dir;
  const std::string path = (dir.path() / "a.jsonl").string();
  EXPECT_TRUE(append_record_line(path, R"({"a":1})"));
  // The optional writer must share the file and format of append_record_line, and with nullopt it
  // must write nothing: the text "never" is absent from the bytes checked below.
  write_optional_trace_line(path, R"({"b":2})");
  write_optional_trace_line(std::nullopt, "never");
  // These two writers take the text first and the path second, the reverse of append_record_line.
  // Both arguments are strings here, so keep the order in mind when adding calls.
  verify_frontier_write("{}", path);
  audio_frontier_tail_stop_write("[]", path);
  EXPECT_EQ(read_all(path), "{\"a\":1}\n{\"b\":2}\n{}\n[]\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // POSIX umask can only be read by setting it, so it is set to 0 and put back at once. The mask
  // belongs to the whole process, so no other thread should create files in between. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(DiagnosticsWriter, FailuresAreDroppedAndNeverWait) {
  const TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for writing normally blocks until a reader appears, and this one never gets a
  // reader. The writer therefore has to give up instead of waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string readonly = (dir.path() / "ro.jsonl").string();
  { std::ofstream(readonly) << "kept\n"; }
  ::chmod(readonly.c_str(), 0444);
  // Root ignores file permission bits, so the read-only file would be writable and the last check
  // would not hold; it is skipped for effective uid 0.
  const bool root = ::geteuid() == 0;
  // The NUL is pushed on separately because a C string literal would end there. A writer that
  // handed this path to a C call unchecked would open "x" instead.
  std::string nul_path = (dir.path() / "x").string();
  nul_path.push_back('\0');
  nul_path.push_back('y');
  struct Case {
    std::string name, path;
  };
  // Most of these fail when the file is opened, but /dev/full opens normally and then refuses the
  // write with ENOSPC, so the write's own result has to be checked too.
  const Case cases[] = {
      {"missing directory", (dir.path() / "no" / "such" / "f.jsonl").string()},
      {"a directory", dir.path().string()},
      {"full device", "/dev/full"},
      {"FIFO without a reader", fifo},
      {"NUL byte", nul_path},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(append_record_line(c.path, "{}")) << c.name;
    // Returns nothing to compare; it has to come back without throwing, and its time counts toward
    // the same limit as the call above.
    write_optional_trace_line(c.path, "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // The path up to the NUL byte is not written either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  if (!root) {
    EXPECT_FALSE(append_record_line(readonly, "{}"));
    EXPECT_EQ(read_all(readonly), "kept\n");
  }
}

TEST(DiagnosticsWriter, ConcurrentAppendsNeverInterleave) {
  const TempDir dir;
  const std::string path = (dir.path() / "shared.jsonl").string();
  constexpr int kLines = 10'000;
  // Both threads open the path through the writer for themselves and share no lock here, so
  // keeping lines whole is up to the append itself. The 100-character body makes a mix of two
  // writers visible as a wrong length or mixed letters.
  const auto writer = [&](char tag) {
    const std::string body(100, tag);
    for (int i = 0; i < kLines; ++i) write_optional_trace_line(path, fmt::format(R"({{"i":{},"t":"{}"}})", i, body));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const std::vector<std::string> lines = read_lines(path);
  // Catches lost lines as well as split ones: 20,000 calls must leave 20,000 lines.
  ASSERT_EQ(lines.size(), 2u * kLines);
  // Holds the next expected counter for each writer. The order between the two threads is free, so
  // a0 b0 b1 a1 passes, but each writer's own lines must appear as 0, 1, 2 and so on.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    const nlohmann::json j = nlohmann::json::parse(line);  // throws on a torn line
    const std::string t = j["t"];
    ASSERT_EQ(t.size(), 100u);
    ASSERT_TRUE(t == std::string(100, 'a') || t == std::string(100, 'b')) << line;
    int& n = next[t[0] == 'a' ? 0 : 1];
    EXPECT_EQ(j["i"], n++);
  }
}

TEST(DiagnosticsTexts, EscapesKeepJsonValid) {
  struct Case {
    std::string in, tail_stop, light;
  };
  const Case cases[] = {
      {"plain é", "plain é", "plain é"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      {"\n\t", "\\n\\t", "\\n\\t"},
      {"\r", "\\r", "\\u000d"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f", "\\u0001\\u001f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_frontier_tail_stop_json_escape(c.in), c.tail_stop) << c.in;
    EXPECT_EQ(light_json_escape(c.in), c.light) << c.in;
    // Tests the expected text, which the comparisons above have just tied to the real output, so a
    // wrong table entry can't make broken JSON look right.
    EXPECT_TRUE(nlohmann::json::accept(fmt::format("\"{}\"", c.light))) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(fmt::format("\"{}\"", c.tail_stop))) << c.in;
  }
}

TEST(DiagnosticsTexts, TokenTextsAndJson) {
  const Tokenizer& t = real_tokenizer();
  const std::uint32_t hello = single_id(t, "Hello"), nl = single_id(t, "\n"), tab = single_id(t, "\t");
  struct Case {
    std::int64_t id;
    std::string debug, json;
  };
  // The debug column holds a real newline or tab, while the raw strings in the json column hold a
  // backslash and a letter, as JSON needs. Any id of -1 stands for no token and still yields a
  // full object.
  const Case cases[] = {
      {-1, "<none>", R"({"id":-1,"text":"<none>"})"},
      {hello, "Hello", fmt::format(R"({{"id":{},"text":"Hello"}})", hello)},
      {151643, "", R"({"id":151643,"text":""})"},  // special tokens skipped: empty
      {nl, "\n", fmt::format(R"({{"id":{},"text":"\n"}})", nl)},
      {tab, "\t", fmt::format(R"({{"id":{},"text":"\t"}})", tab)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_debug_text(t, c.id), c.debug) << c.id;
    EXPECT_EQ(token_debug_json(t, c.id), c.json) << c.id;
    EXPECT_TRUE(nlohmann::json::accept(c.json));
  }
  EXPECT_EQ(correction_recycle_token_json(t, std::nullopt), "null");
  EXPECT_EQ(correction_recycle_token_json(t, nl), fmt::format(R"({{"id":{},"text":"\n"}})", nl));
  // Unlike token_debug_json, which gives an empty text for the special id 151643 above, this
  // function keeps the text of a special token.
  EXPECT_EQ(correction_recycle_token_json(t, 151645), R"({"id":151645,"text":"<|im_end|>"})");
  EXPECT_EQ(silence_cuff_candidate_text(t, tab), "\\t");
  EXPECT_EQ(silence_cuff_candidate_text(t, -3), "");
}

TEST(DiagnosticsTexts, TokenSliceAtItsLimit) {
  const Tokenizer& t = real_tokenizer();
  const std::uint32_t hello = single_id(t, "Hello");
  // Sizes above, at and below the limit of 12. For 30 ids, len stays 30 while head holds 12 and
  // truncated is true; exactly 12 is not truncated; 0 gives an empty head.
  for (const std::size_t n : {30u, 12u, 0u}) {
    const std::vector<std::uint32_t> ids(n, hello);
    const nlohmann::json j = nlohmann::json::parse(token_slice_debug_json(t, ids, 12));
    EXPECT_EQ(j["len"], n);
    EXPECT_EQ(j["truncated"], n > 12);
    ASSERT_EQ(j["head"].size(), std::min<std::size_t>(n, 12));
    if (n) {
      EXPECT_EQ(j["head"][0], nlohmann::json::parse(token_debug_json(t, hello)));
    }
  }
  EXPECT_EQ(stale_repair_token_json(t, std::vector<std::uint32_t>{hello}),
            fmt::format(R"({{"len":1,"truncated":false,"head":[{{"id":{},"text":"Hello"}}]}})", hello));
  EXPECT_EQ(join_ids(std::span<const std::int32_t>(std::vector<std::int32_t>{-1, 2})), "-1,2");
  EXPECT_EQ(indexed_token_list_json(t, 3, std::vector<std::uint32_t>{hello}),
            fmt::format(R"({{"idx":3,"tokens":[{}],"token_texts":["Hello"],"text":"Hello"}})", hello));
  // Lists the ids below 5 that are not banned. The banned id 9 lies outside that range and must be
  // ignored, not used as an index.
  EXPECT_EQ(unbanned_ids(5, std::vector<std::uint32_t>{1, 3, 9}), (std::vector<std::uint32_t>{0, 2, 4}));
}

TEST(DiagnosticsRows, TopValuesAndBriefs) {
  const Tokenizer& t = real_tokenizer();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Ties keep the lower id first; non-finite values never enter.
  const std::vector<float> ties = {1, 3, 3, nan, 3, inf, 2, 3, 3, 3, 3, 3, 0};
  // Exactly eight entries equal 3, so the limit is filled by the tie alone and the 2 at id 6 stays
  // out. The infinity at id 5 is skipped even though it would rank first.
  EXPECT_EQ(top_finite_ids(ties, 8), (std::vector<std::uint32_t>{1, 2, 4, 7, 8, 9, 10, 11}));
  EXPECT_EQ(top_finite_ids(ties, 3), (std::vector<std::uint32_t>{1, 2, 4}));
  // The function returns the items joined without brackets, so they are added here to make it
  // parse.
  const std::string json = fmt::format("[{}]", language_beam_logits_topk_json(host_row(ties), t));
  const nlohmann::json items = nlohmann::json::parse(json);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0]["token"], 1);
  // Searched in the raw text because parsing would lose the six fixed decimals.
  EXPECT_EQ(language_beam_logits_topk_json(host_row(ties), t).find(R"("logit":3.000000)") != std::string::npos, true);
  EXPECT_EQ(language_beam_logits_topk_json(text::HostLogits{}, t), "");  // unreadable row

  // Hashes from the independent XXH64 reference (vorel-core/tests/trace/xxh64_ref.py).
  const std::vector<float> three = {1.0f, -2.5f, 0.25f};
  // Entries are sorted by value, highest first, so id 2 with 0.25 comes before id 1 with -2.5. The
  // same hash returns in the two briefs below: it depends on the float data, not on the label or
  // shape.
  EXPECT_EQ(logits_brief("last", host_row(three)), "last=hcb5d17858560db7d[0:1.000,2:0.250,1:-2.500]");
  EXPECT_EQ(f32_slice_brief(three), "pcm=hcb5d17858560db7d[n=3]");
  const std::string all_nan = logits_brief("x", host_row({nan, nan}));
  EXPECT_EQ(all_nan.substr(all_nan.size() - 2), "[]");
  EXPECT_EQ(logits_brief("x", text::HostLogits{}).rfind("x=err:", 0), 0u);
  auto features = audio_metal::encoder::EncodedAudioFeatures::from_host_f32(1, 3, three);
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(encoded_audio_brief("enc", *features), "enc=hcb5d17858560db7d[1x3]");

  // The two entries of valid_lens differ on purpose, and the digest is fixed, so a change in how
  // the state is hashed shows up here.
  text::StreamingKvCache cache(2);
  cache.seq_len = 37;
  cache.valid_lens = {37, 30};
  EXPECT_EQ(model::tq1s_metal::dispatch_trace::digest_text(kv_state_digest(cache)), "h622292415468a959");
}

TEST(DiagnosticsRecords, TailRecords) {
  const Tokenizer& t = real_tokenizer();
  const TempDir dir;
  const std::string path = (dir.path() / "tail.jsonl").string();
  const std::uint32_t hello = single_id(t, "Hello"), dot = single_id(t, ".");
  dump_audio_frontier_tail_stop_tail(t, 4, 640, 10, 9, 3, std::vector<std::uint32_t>{dot}, 9, path);
  // Five tokens start at position 7, so they sit at 7 to 11, yet only the last two are written.
  // The rank is the live length less the position: 12 - 10 = 2 for "Hello" and 12 - 11 = 1 for the
  // stop token.
  dump_audio_frontier_tail_stop_tail(t, 5, 800, 12, 8, 3, std::vector<std::uint32_t>{1, 2, 3, hello, 151645}, 7,
                                     path);
  // Neither an empty token list nor a missing path may add a line, which is why three lines are
  // expected from four calls.
  dump_audio_frontier_tail_stop_tail(t, 6, 960, 12, 8, 3, {}, 7, path);
  dump_audio_frontier_tail_stop_tail(t, 6, 960, 12, 8, 3, std::vector<std::uint32_t>{hello}, 7, std::nullopt);
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"kind":"tail","pulse_idx":4,"audio_ms":640,"text_pos":9,"rank_from_pulse_end":1,)"
                                  R"("token_id":{},"token_text":".","token_class":"punct","in_revisable_tail":true,)"
                                  R"("uncommitted":true}})",
                                  dot));
  EXPECT_EQ(lines[1], fmt::format(R"({{"kind":"tail","pulse_idx":5,"audio_ms":800,"text_pos":10,"rank_from_pulse_end":2,)"
                                  R"("token_id":{},"token_text":"Hello","token_class":"other","in_revisable_tail":true,)"
                                  R"("uncommitted":true}})",
                                  hello));
  EXPECT_EQ(lines[2], R"({"kind":"tail","pulse_idx":5,"audio_ms":800,"text_pos":11,"rank_from_pulse_end":1,)"
                      R"("token_id":151645,"token_text":"<|im_end|>","token_class":"stop","in_revisable_tail":true,)"
                      R"("uncommitted":true})");
  // in_revisable_tail and uncommitted at their edges: text_pos 7 with live 12, tail 3, committed 8.
  dump_audio_frontier_tail_stop_tail(t, 7, 0, 12, 8, 3, std::vector<std::uint32_t>{hello, hello}, 7, path);
  // Index 3 is the first new line, since the file still holds the three from before. Position 7 is
  // under 12 - 3 = 9, so it is outside the revisable tail, and under 8, so it is already
  // committed.
  const nlohmann::json edge = nlohmann::json::parse(read_lines(path)[3]);
  EXPECT_EQ(edge["in_revisable_tail"], false);
  EXPECT_EQ(edge["uncommitted"], false);
}

TEST(DiagnosticsRecords, BlindArTopk) {
  const Tokenizer& t = real_tokenizer();
  const TempDir dir;
  const std::string path = (dir.path() / "topk.jsonl").string();
  std::vector<float> row(12);
  // Logits rise with the id, so the ranking is simply the ids in falling order. Banning 11 removes
  // the overall best and banning 3 leaves a gap among the eight printed ids.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i) * 0.5f;
  const std::vector<std::uint32_t> banned = {11, 3};
  blind_ar_dump_topk(path, 2, 320, 17, 10, host_row(row), banned, t);
  std::vector<std::uint32_t> all(row.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  blind_ar_dump_topk(path, 3, 480, 18, 1, host_row(row), all, t);  // every id banned: nothing
  blind_ar_dump_topk(path, 3, 480, 18, 1, text::HostLogits{}, banned, t);
  const std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["pulse_idx"], 2);
  EXPECT_EQ(j["position"], 17);
  EXPECT_EQ(j["picked"], 10);
  ASSERT_EQ(j["top"].size(), 8u);
  // Softmax over the ten unbanned ids in f64.
  double s = 0;
  // Subtracting the best allowed logit keeps every term at or below 1 without changing the ratios.
  // The sum runs over all ten allowed ids, not just the eight listed; it comes to about 2.50, so
  // id 10 gets about 0.40.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != 11 && i != 3) s += std::exp(row[i] - row[10]);
  }
  const std::uint32_t expect_ids[] = {10, 9, 8, 7, 6, 5, 4, 2};
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(j["top"][k][0], expect_ids[k]);
    EXPECT_NEAR(j["top"][k][1].get<double>(), std::exp(row[expect_ids[k]] - row[10]) / s, 1e-6);
    EXPECT_EQ(j["top"][k][2], decode_kept_or_empty(t, expect_ids[k]));
  }
}

TEST(DiagnosticsRecords, VerifyTraceReadBack) {
  const TempDir dir;
  vorel_core::trace::TraceSettings settings;
  settings.trace_out = dir.path() / "trace";
  settings.trace_pulse = 3;
  auto sink = vorel_core::trace::TraceSink::from_settings(settings, "w", "cfg", std::nullopt, std::nullopt);
  // The result may succeed and still hold a null pointer, so both are tested before **sink is
  // used.
  ASSERT_TRUE(sink.has_value() && *sink);
  text::HostLogits logits;
  logits.rows = 2;
  logits.row_len = 3;
  logits.values = {0, 1, 2, 3, 4, 5};
  const std::vector<std::uint32_t> ids = {7, 8};
  const std::vector<text::VisibleRange> visible = {{0, 4}, {9, 12}};
  // select_position 1 picks the second of the two logits rows, {3, 4, 5}. Only that row is
  // recorded, hence the shape {1, 3} and the hash over row1 below. 11 and 22 are the digests
  // before and after.
  ASSERT_TRUE(record_verify_trace(**sink, {3, "verify_standalone", ids, 11, 22, logits, 1, 12, 14, visible, 14}));
  ASSERT_TRUE((*sink)->finalize());
  const std::vector<std::string> lines = read_lines(dir.path() / "trace" / "records.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json r = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(r["phase"], "decode.verify");
  EXPECT_EQ(r["op"], "verify_standalone");
  const char* names[] = {"combined_ids", "pre_kv_digest", "verify_logits_selected_row", "post_kv_digest"};
  const char* roles[] = {"Input", "Input", "Output", "Intermediate"};
  const std::vector<std::vector<std::uint64_t>> shapes = {{2}, {1}, {1, 3}, {1}};
  ASSERT_EQ(r["tensors"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r["tensors"][i]["name"], names[i]);
    EXPECT_EQ(r["tensors"][i]["role"], roles[i]);
    EXPECT_EQ(r["tensors"][i]["shape"].get<std::vector<std::uint64_t>>(), shapes[i]);
  }
  const float row1[] = {3, 4, 5};
  EXPECT_EQ(r["tensors"][2]["xxhash64"].get<std::uint64_t>(),
            model::tq1s_metal::dispatch_trace::xxh64(std::as_bytes(std::span<const float>(row1))));
  // context_json is a string inside the record, not a nested object, so field order and spacing
  // count.
  EXPECT_EQ(r["context_json"],
            R"({"query_range":[12,14],"visible_ranges":[[0,4],[9,12]],"mask_total_len":14,"select_position":1,"row_count":2})");
}

TEST(DiagnosticsProbes, CorrectionRecycleProbe) {
  const std::vector<std::uint32_t> draft = {5, 6, 6, 6, 9};
  struct Case {
    std::uint64_t m;
    std::optional<std::uint32_t> next;
    std::vector<std::uint32_t> suffix;
    bool prev, dup_next;
  };
  // The old token is draft[m], the suffix is what follows it, and the duplicate flags compare it
  // with its neighbours. At m = 2 both neighbours are 6, so both are true. At the two ends one
  // neighbour is absent, which must give false instead of reading past the draft.
  const Case cases[] = {
      {0, 6, {6, 6, 6, 9}, false, false},
      {2, 6, {6, 9}, true, true},
      {4, std::nullopt, {}, false, false},
  };
  for (const Case& c : cases) {
    // 77 does not occur in the draft, so a true duplicate flag can only come from the old token,
    // not the new one.
    const CorrectionRecycleProbe p = capture_correction_recycle_probe(draft, c.m, 40 + c.m, draft[c.m], 77);
    EXPECT_EQ(p.mismatch_i, c.m);
    EXPECT_EQ(p.text_pos, 40 + c.m);
    EXPECT_EQ(p.new_token, 77u);
    EXPECT_EQ(p.next_old, c.next) << c.m;
    EXPECT_EQ(p.old_suffix, c.suffix) << c.m;
    EXPECT_EQ(p.duplicate_with_prev, c.prev) << c.m;
    EXPECT_EQ(p.duplicate_with_next, c.dup_next) << c.m;
  }
}

TEST(DiagnosticsProbes, SwissCheeseDrop) {
  const std::vector<text::VisibleRange> runs = {{0, 10}, {20, 26}};
  // A drop rate of 0 must hand the runs back unchanged.
  EXPECT_EQ(swiss_cheese_random_drop_visible(runs, 7, 0.0f), runs);
  // Golden runs from a Python reference of the xorshift draw.
  using R = std::vector<text::VisibleRange>;
  // Dropped positions split a run into smaller ones, and the gap from 10 to 20 is never bridged.
  // Changing the draw order or the generator changes these values.
  EXPECT_EQ(swiss_cheese_random_drop_visible(runs, 7, 0.5f), (R{{0, 2}, {8, 9}, {20, 22}, {23, 24}}));
  EXPECT_EQ(swiss_cheese_random_drop_visible(runs, 8, 0.5f), (R{{0, 9}, {20, 21}, {24, 26}}));
  // The result has to depend on the arguments alone, so a repeated call can't carry generator
  // state over from the last one.
  EXPECT_EQ(swiss_cheese_random_drop_visible(runs, 7, 0.5f), swiss_cheese_random_drop_visible(runs, 7, 0.5f));
  EXPECT_TRUE(swiss_cheese_random_drop_visible({}, 7, 0.5f).empty());
}

}  // namespace
}  // namespace vorel_metal::session

namespace vorel_metal::session {
namespace {

TEST(DiagnosticsRematch, OffsetsAndTies) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    V rewound, emitted;
    std::optional<std::uint64_t> mismatch;
    std::uint64_t attempted;
    RematchAnalysis want;
  };
  // The last three numbers are the matches at offset 0, the best match count and its offset. For
  // the insertion, emitted 2 3 4 sits one place later than in rewound, giving 3 matches at -1; the
  // deletion gives 3 at +1. In the tie, -1 and +1 both match three tokens and -1 wins. Without a
  // usable mismatch the first field is false and the counts stay 0.
  const Case cases[] = {
      {"no mismatch", {1, 2, 3}, {1, 2, 3, 4}, std::nullopt, 2, {false, 2, 0, 0, 0, 0, 0}},
      {"mismatch past the rewound tokens", {1, 2}, {1, 2, 9}, 2, 3, {false, 2, 0, 0, 0, 0, 0}},
      {"substitution", {1, 2, 3, 4}, {1, 9, 3, 4}, 1, 4, {true, 1, 3, 3, 2, 2, 0}},
      {"insertion", {1, 2, 3, 4}, {1, 9, 2, 3, 4}, 1, 4, {true, 1, 3, 3, 0, 3, -1}},
      {"deletion", {1, 2, 3, 4, 5}, {1, 3, 4, 5}, 1, 5, {true, 1, 4, 3, 0, 3, 1}},
      {"ties keep the first offset", {7, 8, 7, 8}, {8, 7, 8, 7}, 0, 4, {true, 0, 4, 4, 0, 3, -1}},
      {"offset -3 reaches back", {1, 2, 3, 4, 5, 6}, {2, 9, 9, 1, 2, 3}, 0, 6, {true, 0, 6, 6, 0, 3, -3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyse_rematch(c.rewound, c.emitted, c.mismatch, c.attempted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorel_metal::session

namespace vorel_metal::session {
namespace {

// Draft 1 2 3 4 5 with the mismatch at index 1 (old token 2); the tail is what the pulse wrote after
// the model's token there.
TEST(DiagnosticsRecycleProbe, CorrectionKinds) {
  using V = std::vector<std::uint32_t>;
  const V draft = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    V tail;
    RecycleProbeAnalysis want;
  };
  // The counts are for sub, del and ins, which compare the tail with the draft from index 2, 1 and
  // 3. The flags tell whether that whole remainder was matched: {3, 4} covers two of 3 4 5, so its
  // flag is false, while the extra 6 after 2 3 4 5 does no harm. With no match at all the label
  // falls back to "sub".
  const Case cases[] = {
      {"substitution, whole", {3, 4, 5}, {3, 0, 0, true, false, false, "sub", 3}},
      {"substitution cut short", {3, 4}, {2, 0, 0, false, false, false, "sub", 2}},
      {"model token inserted: the old one follows", {2, 3, 4, 5, 6}, {0, 4, 0, false, true, false, "del", 4}},
      {"old token extra: one later", {4, 5}, {0, 0, 2, false, false, true, "ins", 2}},
      {"nothing recycles", {9}, {0, 0, 0, false, false, false, "sub", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(analyse_recycle_probe(draft, 1, c.tail), c.want) << c.name;
  // Ties go to the first of sub, del, ins; a mismatch at the last index leaves only "del".
  EXPECT_EQ(analyse_recycle_probe(V{7, 7, 7, 7}, 1, V{7, 7}), (RecycleProbeAnalysis{2, 2, 1, true, false, true, "sub", 2}));
  // Nothing follows index 4, so sub and ins have an empty remainder. That counts as 0 matches and
  // not as a whole match.
  EXPECT_EQ(analyse_recycle_probe(draft, 4, V{5}), (RecycleProbeAnalysis{0, 1, 0, false, true, false, "del", 1}));
}

}  // namespace
}  // namespace vorel_metal::session
