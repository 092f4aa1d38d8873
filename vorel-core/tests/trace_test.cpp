/*
 * Checks the trace sink through the files it leaves: a manifest, one JSON line per record, and
 * blob files for large tensors. The fixture gives each test an empty directory; settings() names a
 * path in it that does not exist yet, make() opens a sink there, and read() and lines() load the
 * results back. Records are buffered, so a test has to finalize or destroy the sink before it
 * looks for their lines. The remaining tests cover refused paths, failed writes, the text behind
 * the configuration hash, and the mapping from the session configuration.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/trace.h"

namespace vorel_core::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Values from tests/trace/reference.py.
constexpr const char* kHashInput =
    "lang=|decoder_audio_context_encoder_windows=8|scheduler_pulse_ms=240|revisable_tail=12|append=32|rewind=64";
// The config_hash a manifest must show when the sink is given kHashInput. The two constants belong
// together: a change to one needs a new value for the other.
constexpr const char* kConfigHash = "8dcc5703c5ad87917cb0105a939ef1d4f318b8031e4ef5ed47b08cad89ef6a95";

// Owns the scratch directory of a test. Its helpers report errors as test failures, so the tests
// can work with plain values.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart that run at the same time. Leftovers are
    // deleted first, because process ids get reused and a sink refuses a path that already exists.
    root_ = fs::temp_directory_path() /
            fmt::format("zov-trace-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The pulse filter is 3, so a test has to record with pulse 3 for its record to be kept. The
  // returned path must not be created beforehand.
  TraceSettings settings(const std::string& sub = "t") const {
    TraceSettings s;
    s.trace_out = root_ / sub;
    s.trace_pulse = 3;
    s.trace_run_id = "run-1";
    return s;
  }
  // Returns null after reporting an error, so a caller checks the pointer before using it.
  std::unique_ptr<TraceSink> make(const TraceSettings& s) {
    auto r = TraceSink::from_settings(s, "w", kHashInput, "ds", std::nullopt);
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? std::move(*r) : nullptr;
  }
  // Binary mode keeps the bytes exact for the blob comparison. A file that cannot be opened reads
  // as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Parses line by line, so a torn or malformed line throws and fails the test, and the size of
  // the result is the number of lines.
  static std::vector<json> lines(const fs::path& dir) {
    std::vector<json> out;
    std::istringstream in(read(dir / "records.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Uses the system clock, because the manifest's times count from the Unix epoch; a steady clock
  // could not be compared with them.
  static uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  // Fills the bytes with i * 7 modulo 256, a pattern a test can compute again: byte 37 is 259 -
  // 256 = 3. Shape and quantization format are left unset, so the sink derives the shape from the
  // byte count unless with_shape() gives one.
  static TraceTensorBuilder tensor(std::string name, TraceDtype dtype, size_t n, TensorRole role = TensorRole::Input) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return TraceTensorBuilder{std::move(name), std::nullopt, std::nullopt, std::move(bytes), dtype, role};
  }
  fs::path root_;
};

TEST_F(TraceTest, GoldenManifestAndRecordLine) {
  // The two clock readings bracket the creation, which bounds a start time that cannot be known in
  // advance.
  const uint64_t before = now_ns();
  auto sink = make(settings());
  const uint64_t after = now_ns();
  ASSERT_TRUE(sink);
  const fs::path dir = root_ / "t";
  EXPECT_TRUE(fs::is_directory(dir / "blobs"));
  EXPECT_EQ(read(dir / "records.jsonl"), "");
  const std::string manifest = read(dir / "manifest.json");
  const uint64_t started = json::parse(manifest)["started_at_unix_ns"];
  EXPECT_GE(started, before);
  EXPECT_LE(started, after);
  // Compares the manifest as text and not as parsed JSON, which also fixes the key order and the
  // absence of spaces. The start time is taken from the first manifest, so the final one must
  // repeat it. Doubled braces are fmt's escape for a single one.
  const auto golden = [&](uint64_t count, const std::string& finished) {
    return fmt::format(
        "{{\"schema_version\":1,\"run_id\":\"run-1\",\"config_hash\":\"{}\",\"model_weight_id\":\"w\","
        "\"dataset\":\"ds\",\"utterance_id\":null,\"pulse_filter\":3,\"phase_filter\":null,\"inline_max_elems\":4096,"
        "\"dump_large\":false,\"record_count\":{},\"started_at_unix_ns\":{},\"finished_at_unix_ns\":{}}}",
        kConfigHash, count, started, finished);
  };
  // The manifest is written at creation with a count of 0 and no finish time, so an unfinished
  // trace can be recognized.
  EXPECT_EQ(manifest, golden(0, "null"));

  // Without a shape, 8 bytes of F32 give shape [2] and 10 bytes of U8 give [10]. Packed data has
  // no fixed size per element, so its element count is 0 and the given shape [3, 7] is kept
  // without being checked against the 4 bytes.
  std::vector<TraceTensorBuilder> tensors;
  tensors.push_back({"q", std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, TraceDtype::F32, TensorRole::Input});
  tensors.push_back({"k", std::nullopt, std::nullopt, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109},
                     TraceDtype::U8, TensorRole::Output});
  tensors.push_back(TraceTensorBuilder{"w", std::nullopt, "tq6_1s", {0xFF, 0, 0x80, 7}, TraceDtype::QuantPacked,
                                       TensorRole::Intermediate}
                        .with_shape({3, 7}));
  // The context is passed as text and stored as a JSON string, which is why its quotes appear
  // escaped in the expected line.
  ASSERT_TRUE(sink->record(3, "decode.verify", "attn", std::move(tensors), "{\"mask\":[0,4]}").has_value());
  EXPECT_EQ(read(dir / "records.jsonl"), "");  // buffered until finalize
  const uint64_t before_finish = now_ns();
  ASSERT_TRUE(sink->finalize().has_value());
  EXPECT_EQ(
      read(dir / "records.jsonl"),
      "{\"record_id\":0,\"pulse_idx\":3,\"phase\":\"decode.verify\",\"op\":\"attn\",\"tensors\":[{\"role\":\"Input\","
      "\"name\":\"q\",\"shape\":[2],\"dtype\":\"F32\",\"quant_format\":null,\"xxhash64\":9820687458478070669,"
      "\"element_count\":2,\"byte_count\":8,\"payload\":{\"Inline\":{\"base64\":\"AAECAwQFBgc=\"}}},{\"role\":"
      "\"Output\",\"name\":\"k\",\"shape\":[10],\"dtype\":\"U8\",\"quant_format\":null,\"xxhash64\":"
      "851829445755307532,\"element_count\":10,\"byte_count\":10,\"payload\":{\"Inline\":{\"base64\":"
      "\"ZGVmZ2hpamtsbQ==\"}}},{\"role\":\"Intermediate\",\"name\":\"w\",\"shape\":[3,7],\"dtype\":\"QuantPacked\","
      "\"quant_format\":\"tq6_1s\",\"xxhash64\":5163900613277552834,\"element_count\":0,\"byte_count\":4,"
      "\"payload\":{\"Inline\":{\"base64\":\"/wCABw==\"}}}],\"context_json\":\"{\\\"mask\\\":[0,4]}\"}\n");
  const std::string final_manifest = read(dir / "manifest.json");
  const uint64_t finished = json::parse(final_manifest)["finished_at_unix_ns"];
  EXPECT_GE(finished, before_finish);
  EXPECT_EQ(final_manifest, golden(1, std::to_string(finished)));
  // A second write would move the finish time, so the identical manifest shows that nothing was
  // written again.
  ASSERT_TRUE(sink->finalize().has_value());  // no-op
  EXPECT_EQ(read(dir / "manifest.json"), final_manifest);
}

TEST_F(TraceTest, ShapesCountsAndPayloadsAtTheLimits) {
  // One settings object serves both sinks; the path must change between the two calls because the
  // first sink has already created its directory.
  auto s = settings("plain");
  auto plain = make(s);
  s.trace_out = root_ / "dump";
  s.trace_dump_large = true;
  auto dump = make(s);
  ASSERT_TRUE(plain && dump);
  for (TraceSink* sink : {plain.get(), dump.get()}) {
    std::vector<TraceTensorBuilder> t;
    // 10 bytes hold two whole F32 values and two bytes more. Shape and element count use the whole
    // values, while the byte count and the hash cover all 10 bytes.
    t.push_back(tensor("f32_10", TraceDtype::F32, 10));
    t.push_back(tensor("empty", TraceDtype::BF16, 0));
    // The limit of 4096 elements is inclusive: 4096 stays inline, 4097 does not.
    t.push_back(tensor("at_limit", TraceDtype::U8, 4096));
    t.push_back(tensor("layer.0/attn k", TraceDtype::U8, 4097));
    t.push_back(tensor("layer.0_attn k", TraceDtype::U8, 4097));  // sanitizes to the same name
    // The limit counts elements and not bytes. Packed data counts as 0 elements, so these 9000
    // bytes stay inline.
    t.push_back(tensor("big_packed", TraceDtype::QuantPacked, 9000));
    // An explicitly empty shape is accepted as it stands, although the 24 bytes hold 6 values; the
    // comparison of shape and size does not apply to it.
    t.push_back(tensor("empty_shape", TraceDtype::F32, 24).with_shape({}));
    ASSERT_TRUE(sink->record(3, "p", "op", std::move(t), std::nullopt).has_value());
    ASSERT_TRUE(sink->finalize().has_value());
  }
  const auto p = lines(root_ / "plain")[0]["tensors"];
  const auto d = lines(root_ / "dump")[0]["tensors"];
  EXPECT_EQ(p[0]["shape"], json::array({2}));
  EXPECT_EQ(p[0]["element_count"], 2);
  EXPECT_EQ(p[0]["byte_count"], 10);
  EXPECT_EQ(p[0]["xxhash64"], 17253206086728774010ull);  // over all 10 bytes
  EXPECT_EQ(p[1]["shape"], json::array());
  EXPECT_EQ(p[1]["element_count"], 0);
  EXPECT_EQ(p[1]["payload"], json::parse(R"({"Inline":{"base64":""}})"));
  EXPECT_TRUE(p[2]["payload"].contains("Inline"));
  // Over the limit and without trace_dump_large, the record keeps the hash and drops the data. The
  // other sink writes the same tensor to a blob file.
  EXPECT_EQ(p[3]["payload"], "ChecksumOnly");
  EXPECT_EQ(p[3]["xxhash64"], 14933019910428879905ull);
  // The name is the record id in 12 digits and then the tensor name with the slash and the space
  // replaced by underscores. The next tensor maps to the same name, so its position in the record,
  // 4, is inserted to keep the first blob from being overwritten.
  EXPECT_EQ(d[3]["payload"]["Sidecar"]["blob_path"], "blobs/000000000000.layer.0_attn_k.bin");
  EXPECT_EQ(d[4]["payload"]["Sidecar"]["blob_path"], "blobs/000000000000.layer.0_attn_k.4.bin");
  std::vector<char> expected(4097);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i * 7);
  EXPECT_EQ(read(root_ / "dump/blobs/000000000000.layer.0_attn_k.bin"), std::string(expected.begin(), expected.end()));
  // Sanitizing affects the file name alone; the record keeps the original tensor name.
  EXPECT_EQ(d[3]["name"], "layer.0/attn k");
  EXPECT_EQ(d[5]["element_count"], 0);
  EXPECT_TRUE(d[5]["payload"].contains("Inline"));
  EXPECT_EQ(d[6]["shape"], json::array());
  EXPECT_EQ(d[6]["element_count"], 6);
}

TEST_F(TraceTest, PhaseAndPulseFilter) {
  auto s = settings();
  s.trace_phase = "decode";
  auto sink = make(s);
  ASSERT_TRUE(sink);
  struct Case {
    uint64_t pulse;
    const char* phase;
    bool kept;
  };
  // The phase filter matches whole dot-separated parts from the start. "decode" accepts itself and
  // "decode.verify.fused_resume", but not "decoder", the shorter "dec", or "audio.decode", where
  // the part comes later. The pulse has to match as well.
  const Case cases[] = {{3, "decode", true},  {3, "decode.verify.fused_resume", true}, {3, "decoder", false},
                        {3, "dec", false},    {2, "decode", false},                    {3, "audio.decode", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sink->would_record(c.pulse, c.phase), c.kept) << c.phase;
    // A record that is filtered out still returns success, so callers need not ask would_record()
    // first. Two of the six calls leave a line.
    ASSERT_TRUE(sink->record(c.pulse, c.phase, "op", {}, std::nullopt).has_value());
  }
  ASSERT_TRUE(sink->finalize().has_value());
  const auto recs = lines(root_ / "t");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["phase"], "decode");
  EXPECT_EQ(recs[1]["record_id"], 1);
  EXPECT_EQ(json::parse(read(root_ / "t/manifest.json"))["phase_filter"], "decode");

  s = settings("empty_phase");
  // An empty phase counts as no filter and is written to the manifest as null.
  s.trace_phase = "";
  auto all = make(s);
  EXPECT_TRUE(all->would_record(3, "anything"));
  EXPECT_EQ(json::parse(read(root_ / "empty_phase/manifest.json"))["phase_filter"], nullptr);
}

TEST_F(TraceTest, FailedRecordsUseTheirIds) {
  auto sink = make(settings());
  ASSERT_TRUE(sink);
  std::vector<TraceTensorBuilder> bad;
  // 24 bytes of F32 are 6 elements, while the shape gives 2 * 2 = 4.
  bad.push_back(tensor("x", TraceDtype::F32, 24).with_shape({2, 2}));
  auto r = sink->record(3, "p", "op", std::move(bad), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "trace tensor `x` shape [2, 2] implies 4 elements but bytes encode 6");
  std::vector<TraceTensorBuilder> not_utf8;
  // A name that is not valid UTF-8 cannot be written as JSON, so this record fails later than the
  // first, while it is being serialized.
  not_utf8.push_back(tensor("\xff", TraceDtype::U8, 1));
  r = sink->record(3, "p", "op", std::move(not_utf8), std::nullopt);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message is not fixed here.
  EXPECT_EQ(r.error().what().rfind("serialize trace record: ", 0), 0u) << r.error().what();
  ASSERT_TRUE(sink->record(3, "p", "ok", {}, std::nullopt).has_value());
  ASSERT_TRUE(sink->finalize().has_value());
  const auto recs = lines(root_ / "t");
  ASSERT_EQ(recs.size(), 1u);
  // The two failed records used up ids 0 and 1, so the good one gets 2. The manifest counts the
  // ids given out, 3, and not the lines in the file, 1; a gap in the ids thus marks a lost record.
  EXPECT_EQ(recs[0]["record_id"], 2);
  EXPECT_EQ(json::parse(read(root_ / "t/manifest.json"))["record_count"], 3);
}

TEST_F(TraceTest, FailedFinalizeIsRetried) {
  auto sink = make(settings());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->record(3, "p", "op", {}, std::nullopt).has_value());
  const fs::path manifest = root_ / "t/manifest.json";
  fs::remove(manifest);
  // Puts a directory with something in it where the manifest belongs, so that writing the file
  // must fail.
  fs::create_directories(manifest / "in-the-way");
  auto r = sink->finalize();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "write " + manifest.string() + ": Is a directory");
  fs::remove_all(manifest);
  // The failed attempt does not mark the sink as finished, so the second call does the work. The
  // record's line must appear once, even though both attempts come after it was recorded.
  ASSERT_TRUE(sink->finalize().has_value());
  const auto m = json::parse(read(manifest));
  EXPECT_EQ(m["record_count"], 1);
  EXPECT_TRUE(m["finished_at_unix_ns"].is_number_unsigned());
  EXPECT_EQ(lines(root_ / "t").size(), 1u);
}

TEST_F(TraceTest, DropFinalizes) {
  {
    // The inner scope ends the sink's life before the files are read. Its destructor has to flush
    // the buffered line and write the final manifest.
    auto sink = make(settings());
    ASSERT_TRUE(sink->record(3, "p", "op", {}, std::nullopt).has_value());
  }
  EXPECT_EQ(lines(root_ / "t").size(), 1u);
  EXPECT_EQ(json::parse(read(root_ / "t/manifest.json"))["record_count"], 1);
}

TEST_F(TraceTest, CreationErrorsTouchNothing) {
  // Without an output path tracing is off. That is a success holding a null pointer and not an
  // error, so callers test the pointer too.
  auto none = TraceSink::from_settings(TraceSettings{}, "w", kHashInput, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  auto s = settings("no_pulse");
  s.trace_pulse.reset();
  auto r = TraceSink::from_settings(s, "w", kHashInput, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "ZOV_TRACE_PULSE is required when ZOV_TRACE_OUT is set");

  s = settings();
  s.trace_out = "relative/trace";
  r = TraceSink::from_settings(s, "w", kHashInput, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "ZOV_TRACE_OUT must be an absolute path (got relative/trace)");
  // Checked against the working directory, where a relative path would have been created.
  EXPECT_FALSE(fs::exists("relative"));

  std::ofstream(root_ / "file") << "keep";
  fs::create_directories(root_ / "dir/inner");
  // Both kinds of existing path are refused, and the checks after the loop confirm that the file's
  // content and the directory's single entry are unchanged.
  for (const char* existing : {"file", "dir"}) {
    s = settings(existing);
    r = TraceSink::from_settings(s, "w", kHashInput, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "ZOV_TRACE_OUT must not pre-exist (would clobber): " + (root_ / existing).string());
  }
  EXPECT_EQ(read(root_ / "file"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dir"), fs::directory_iterator()), 1);

  // Missing parents are created.
  auto deep = make(settings("a/b/c"));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(fs::exists(root_ / "a/b/c/manifest.json"));
}

TEST_F(TraceTest, DotDotAndLinkPathsTouchNothingElsewhere) {
  // base/L/../existing through the link L names other/existing to the kernel, base/existing lexically.
  fs::create_directories(root_ / "other/sub");
  fs::create_directories(root_ / "other/existing");
  std::ofstream(root_ / "other/existing/manifest.json") << "keep";
  fs::create_directories(root_ / "base");
  fs::create_directory_symlink(root_ / "other/sub", root_ / "base/L");
  // The first path exists when the kernel follows the link, the other has a missing parent, and
  // both get the same message. The missing one is tried twice, to show that a refused attempt
  // leaves nothing behind that changes the next answer.
  for (const char* sub : {"base/L/../existing", "base/missing/../t", "base/missing/../t"}) {
    auto r = TraceSink::from_settings(settings(sub), "w", kHashInput, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << sub;
    EXPECT_EQ(r.error().what(), fmt::format("ZOV_TRACE_OUT must not contain '..' components (got {})",
                                            (root_ / sub).string()));
  }
  EXPECT_EQ(read(root_ / "other/existing/manifest.json"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "other/existing"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root_ / "base/existing"));
  EXPECT_FALSE(fs::exists(root_ / "base/missing"));

  // A link as the trace directory itself is an existing path; links among the parents are followed,
  // and the files land where the directory was created.
  auto r = TraceSink::from_settings(settings("base/L"), "w", kHashInput, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(root_ / "other/sub"));
  // The trailing slash is accepted. Creation and the later writes must agree on how the link is
  // followed, so finalize is called before the files are looked up in other/sub.
  auto sink = make(settings("base/L/t/"));
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->finalize().has_value());
  EXPECT_TRUE(fs::exists(root_ / "other/sub/t/manifest.json"));
  EXPECT_TRUE(fs::exists(root_ / "other/sub/t/records.jsonl"));
  EXPECT_TRUE(fs::is_directory(root_ / "other/sub/t/blobs"));
}

// A record line longer than the writer's buffer goes to the file directly; when that write fails
// part-way (here at the file size limit) the record fails and leaves no part of its line.
TEST_F(TraceTest, FailedLongRecordLeavesNoLine) {
  auto sink = make(settings());
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->record(3, "p", "first", {}, std::nullopt).has_value());  // buffered, flushed before the long line

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with "File too large" instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers the soft limit alone, so that the old value can be set again without privileges. 1000
  // bytes leave room for the short first line but not for the long one of about 11 KB.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<TraceTensorBuilder> big;
  big.push_back(tensor("big", TraceDtype::U8, 4096));  // inline: about 5.5 KB of Base64 per tensor
  big.push_back(tensor("big2", TraceDtype::U8, 4096));
  auto r = sink->record(3, "p", "long", std::move(big), std::nullopt);
  // The limit applies to the whole process, so it and the signal handler are put back before the
  // result is checked. A failed assertion would otherwise leave them in place for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "write trace record: write: File too large");
  const std::string after_failure = read(root_ / "t/records.jsonl");
  // Part of the long line can reach the file before the limit stops it. One newline, at the very
  // end, means that this part was cut off again.
  EXPECT_EQ(std::count(after_failure.begin(), after_failure.end(), '\n'), 1);
  EXPECT_EQ(after_failure.back(), '\n');

  ASSERT_TRUE(sink->record(3, "p", "last", {}, std::nullopt).has_value());
  // Destroying the sink finalizes it and flushes the last line.
  sink.reset();
  const auto recs = lines(root_ / "t");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["op"], "first");
  EXPECT_EQ(recs[1]["op"], "last");
  // Id 1 went to the record that failed.
  EXPECT_EQ(recs[1]["record_id"], 2);
}

TEST_F(TraceTest, ConcurrentCreationHasOneWinner) {
  const auto s = settings("contended");
  // Each thread writes its own slot, so no lock is needed. The winning sink stays alive here until
  // the threads have been joined.
  std::vector<std::unique_ptr<TraceSink>> sinks(8);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = TraceSink::from_settings(s, "w", kHashInput, std::nullopt, std::nullopt);
      if (r) {
        sinks[i] = std::move(*r);
      } else {
        errors[i] = r.error().what();
      }
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  // Looking first and creating afterwards would let two threads through. Exactly one may succeed,
  // and the losers must see the same error as for a path that existed before.
  for (size_t i = 0; i < 8; ++i) {
    if (sinks[i]) {
      ++winners;
    } else {
      EXPECT_EQ(errors[i], "ZOV_TRACE_OUT must not pre-exist (would clobber): " + s.trace_out->string());
    }
  }
  EXPECT_EQ(winners, 1);
}

TEST(TraceConfigHashInput, FormatsRealsWithoutExponent) {
  // A whole number is written without a decimal point: 8.0 gives "8". The text goes into the hash,
  // so a change in number format would change the hash of an unchanged configuration.
  EXPECT_EQ(config_hash_input("", 8.0, 240, 12, 32, 64), kHashInput);
  EXPECT_EQ(config_hash_input("en", 0.5, 480, 1, 2, 3),
            "lang=en|decoder_audio_context_encoder_windows=0.5|scheduler_pulse_ms=480|revisable_tail=1|append=2|"
            "rewind=3");
  // The searches include the closing bar, so a number with extra digits does not match.
  EXPECT_NE(config_hash_input("", 1e-7f, 0, 0, 0, 0).find("windows=0.0000001|"), std::string::npos);
  // The float nearest to 1e20 is really 100000002004087734272. The expected text has the shortest
  // digits that identify the float, filled up with zeros.
  EXPECT_NE(config_hash_input("", 1e20f, 0, 0, 0, 0).find("windows=100000000000000000000|"), std::string::npos);
  // The setting is an f32: its shortest form, not that of its widened double.
  EXPECT_NE(config_hash_input("", 0.3f, 0, 0, 0, 0).find("windows=0.3|"), std::string::npos);
  for (const auto& [value, text] : std::vector<std::pair<float, std::string>>{
           {2.7f, "2.7"}, {-1.25f, "-1.25"}, {1234.5f, "1234.5"}, {0.0f, "0"}, {3e-45f, "0.000000000000000000000000000000000000000000003"}}) {
    EXPECT_NE(config_hash_input("", value, 0, 0, 0, 0).find("windows=" + text + "|"), std::string::npos) << text;
  }
}

// The session's configuration record feeds the sink: no trace_out gives no sink; the others map as named.
TEST_F(TraceTest, SessionConfigurationFeedsTheSink) {
  vorel_config::SessionConfig config;
  auto none = TraceSink::from_session_config(config, "unknown", kHashInput, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(), nullptr);

  config.trace_out = (root_ / "session").string();
  config.trace_pulse = 5;
  config.trace_phase = "";
  config.trace_inline_max_elems = 7;
  config.trace_dump_large = true;
  config.trace_run_id = "run-s";
  // The empty phase is set on purpose: it passes through the mapping and is dropped when the sink
  // is created, as the manifest shows further down.
  const TraceSettings s = TraceSink::settings_of(config);
  EXPECT_EQ(s.trace_out, root_ / "session");
  EXPECT_EQ(s.trace_pulse, 5u);
  EXPECT_EQ(s.trace_inline_max_elems, 7u);
  EXPECT_TRUE(s.trace_dump_large);
  EXPECT_EQ(s.trace_run_id, "run-s");

  auto sink = TraceSink::from_session_config(config, "unknown", kHashInput, "ds", "utt");
  ASSERT_TRUE(sink.has_value()) << sink.error().display();
  ASSERT_NE(sink->get(), nullptr);
  ASSERT_TRUE((*sink)->finalize().has_value());
  std::ifstream in(root_ / "session" / "manifest.json");
  const json m = json::parse(in);
  EXPECT_EQ(m["run_id"], "run-s");
  EXPECT_EQ(m["pulse_filter"], 5);
  EXPECT_TRUE(m["phase_filter"].is_null());  // empty phase counts as absent
  EXPECT_EQ(m["inline_max_elems"], 7);
  EXPECT_EQ(m["model_weight_id"], "unknown");
  EXPECT_EQ(m["dataset"], "ds");
  EXPECT_EQ(m["utterance_id"], "utt");
  // The hash comes from the kHashInput argument and not from the fields of the configuration.
  EXPECT_EQ(m["config_hash"], kConfigHash);

  // An empty run id counts as absent: "trace-" and the creation time in Unix nanoseconds.
  config.trace_out = (root_ / "unnamed").string();
  config.trace_run_id = "";
  // Taken before creation, as a lower bound for the time in the generated id.
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  auto unnamed = TraceSink::from_session_config(config, "unknown", kHashInput, std::nullopt, std::nullopt);
  ASSERT_TRUE(unnamed.has_value());
  ASSERT_TRUE((*unnamed)->finalize().has_value());
  std::ifstream unnamed_in(root_ / "unnamed" / "manifest.json");
  const std::string run_id = json::parse(unnamed_in)["run_id"];
  ASSERT_EQ(run_id.rfind("trace-", 0), 0u) << run_id;
  // stoull stops at the first character that is no digit, so the comparison with the text below is
  // what shows that the rest of the id is a plain number.
  const uint64_t ns = std::stoull(run_id.substr(6));
  EXPECT_GE(ns, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
  EXPECT_EQ(std::to_string(ns), run_id.substr(6));

  config.trace_pulse.reset();
  // A fresh path, so that the missing pulse is the one thing wrong.
  config.trace_out = (root_ / "other").string();
  auto bad = TraceSink::from_session_config(config, "unknown", kHashInput, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "ZOV_TRACE_PULSE is required when ZOV_TRACE_OUT is set");
}

}  // namespace
}  // namespace vorel_core::trace
