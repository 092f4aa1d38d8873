/*
 * Pins the text and timing of the session's Chrome trace, from escaping single strings to the
 * finished JSON file. Events reach a sink in three ways: pushed ready-made with fixed times,
 * recorded as instants, or recorded by a span whose scope ends. The sink holds them in memory
 * until a flush writes the file, so a test flushes before it reads, and the threaded test joins
 * its worker before that. Where times come from the clock, the checks use bounds and order instead
 * of exact text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/json_escape.h"

namespace vorel_metal::session {
namespace {

namespace fs = std::filesystem;

// Fixed times make the written text predictable. args is ready-made JSON that goes into the file
// as it stands; nullopt leaves the key out.
ChromeTraceEvent event(std::string name, std::string cat, std::uint64_t ts, std::uint64_t dur, std::uint32_t tid,
                       std::optional<std::string> args = std::nullopt) {
  ChromeTraceEvent e;
  e.name = std::move(name);
  e.cat = std::move(cat);
  e.ts = ts;
  e.dur = dur;
  e.tid = tid;
  e.args = std::move(args);
  return e;
}

// Binary mode keeps the bytes exact for the golden comparison. A file that can't be opened gives
// an empty string, which then fails the comparison or the JSON parse.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(JsonEscape, Table) {
  struct Case {
    std::string in, out;
  };
  // The NUL case gives its length of 5, because a string built from the literal alone would end at
  // the zero byte. U+0080 to U+009F arrive as two bytes but are escaped as one code point, so C2
  // 80 becomes a single escape, while C2 A0 lies just past the range.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"tab\tlf\ncr\r", "tab\\tlf\\ncr\\r"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\x7f", "\\u007f"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},   // U+0080, U+009F
      {"\xc2\xa0", "\xc2\xa0"},                  // U+00A0 is copied
      {"é€😀", "é€😀"},                         // two, three and four bytes
      {" ~", " ~"},                              // U+0020 and U+007E are copied
      {"bad\xff", "bad\xef\xbf\xbd"},            // ill-formed bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ChromeTrace, NoSinkWithoutPathAndNoFileBeforeFlush) {
  EXPECT_EQ(ChromeTraceSink::from_config(std::nullopt, std::nullopt), nullptr);
  zov_bundle_writer::TempDir dir;
  const std::string first = (dir.path() / "first.json").string();
  const std::string fallback = (dir.path() / "fallback.json").string();
  // With both paths given the first wins; the second counts just when the first is unset.
  EXPECT_EQ(ChromeTraceSink::from_config(first, fallback)->path(), first);
  const auto sink = ChromeTraceSink::from_config(std::nullopt, fallback);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->path(), fallback);
  sink->instant("session.finished", "session");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The whole file, events in push order; writing again rewrites the same text.
TEST(ChromeTrace, GoldenFile) {
  zov_bundle_writer::TempDir dir;
  const fs::path path = dir.path() / "timeline.json";
  const auto sink = ChromeTraceSink::from_config(path.string(), std::nullopt);
  ASSERT_NE(sink, nullptr);
  // The quote and the 0x01 byte must come out escaped in the name, while the args object is copied
  // without escaping.
  sink->push(event("pulse \"q\"\x01", "pulse", 5, 7, 1, R"({"pulse":0})"));
  sink->push(event("blind_ar.worker", "decode", 12, 3, 2));
  sink->push(event("session.finished", "session", 40, 0, 1, R"({"pulses":0,"tokens":0,"wall_ms":0.000})"));
  const std::string golden =
      "{\"traceEvents\":[\n"
      R"({"name":"thread_name","cat":"__metadata","ph":"M","ts":0,"pid":1,"tid":1,"args":{"name":"session scheduler"}},)"
      "\n"
      R"({"name":"thread_name","cat":"__metadata","ph":"M","ts":0,"pid":1,"tid":2,"args":{"name":"blind AR worker"}},)"
      "\n"
      R"({"name":"pulse \"q\"\u0001","cat":"pulse","ph":"X","ts":5,"dur":7,"pid":1,"tid":1,"args":{"pulse":0}},)"
      "\n"
      R"({"name":"blind_ar.worker","cat":"decode","ph":"X","ts":12,"dur":3,"pid":1,"tid":2},)"
      "\n"
      R"({"name":"session.finished","cat":"session","ph":"X","ts":40,"dur":0,"pid":1,"tid":1,"args":{"pulses":0,"tokens":0,"wall_ms":0.000}})"
      "\n],\"displayTimeUnit\":\"ms\"}\n";
  ASSERT_TRUE(sink->flush().has_value());
  EXPECT_EQ(read_file(path), golden);
  // A flush that emptied the event list or appended to the file would change the text here.
  ASSERT_TRUE(sink->flush().has_value());
  EXPECT_EQ(read_file(path), golden);
  EXPECT_TRUE(nlohmann::json::accept(golden));
}

// Spans and instants take their times from the clock: an instant has duration 0 on thread 1, a
// span lasts at least as long as its scope.
TEST(ChromeTrace, SpanAndInstantTimes) {
  zov_bundle_writer::TempDir dir;
  const fs::path path = dir.path() / "timeline.json";
  const auto sink = ChromeTraceSink::from_config(path.string(), std::nullopt);
  {
    // The span needs a name that lives to the end of the block, since its duration runs until it
    // is destroyed; an unnamed temporary would end before the sleep.
    const ChromeTraceSpan span = ChromeTraceSink::span(sink, "blind_ar.worker", "decode", kBlindArTraceThread);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  sink->instant("session.finished", "session", R"({"pulses":1})");
  ASSERT_TRUE(sink->flush().has_value());
  const auto doc = nlohmann::json::parse(read_file(path));
  const auto& events = doc.at("traceEvents");
  // Two thread_name records come first, which puts the span at index 2 and the instant at 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].contains("dur"));
  const auto& span = events[2];
  EXPECT_EQ(span.at("name"), "blind_ar.worker");
  EXPECT_EQ(span.at("tid"), 2);
  EXPECT_EQ(span.at("ph"), "X");
  // Times are in microseconds, so the 3 ms sleep gives at least 3000.
  EXPECT_GE(span.at("dur").get<std::uint64_t>(), 3000u);
  EXPECT_FALSE(span.contains("args"));
  const auto& instant = events[3];
  EXPECT_EQ(instant.at("dur"), 0);
  EXPECT_EQ(instant.at("tid"), 1);
  EXPECT_EQ(instant.at("args").at("pulses"), 1);
  EXPECT_GE(instant.at("ts").get<std::uint64_t>(),
            span.at("ts").get<std::uint64_t>() + span.at("dur").get<std::uint64_t>());
}

TEST(ChromeTrace, WriteFailureNamesThePath) {
  zov_bundle_writer::TempDir dir;
  // The parent directory doesn't exist, and flush must report that instead of creating it.
  const std::string path = (dir.path() / "missing" / "timeline.json").string();
  const auto sink = ChromeTraceSink::from_config(path, std::nullopt);
  const auto flushed = sink->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().what(),
            "write Chrome trace to " + path + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The session thread and the blind-AR worker record into one timeline at once; every event
// arrives, each thread's in its own order.
TEST(ChromeTraceConcurrent, TwoThreadsPushIntoOneTimeline) {
  zov_bundle_writer::TempDir dir;
  const fs::path path = dir.path() / "timeline.json";
  const auto sink = ChromeTraceSink::from_config(path.string(), std::nullopt);
  constexpr int kPerThread = 500;
  // Even numbers go through a span that ends with the iteration, odd ones are pushed directly with
  // time 1. The name carries the number, so the order checked below has to come from the order of
  // recording, not from the times.
  auto record = [&](std::uint32_t tid) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 2 == 0) {
        const ChromeTraceSpan span = ChromeTraceSink::span(sink, std::to_string(i), "decode", tid);
      } else {
        sink->push(event(std::to_string(i), "decode", 1, 1, tid));
      }
    }
  };
  std::thread worker(record, kBlindArTraceThread);
  record(kSessionTraceThread);
  worker.join();
  ASSERT_TRUE(sink->flush().has_value());
  const auto doc = nlohmann::json::parse(read_file(path));
  std::map<int, std::vector<int>> names_by_tid;
  for (const auto& e : doc.at("traceEvents")) {
    // Metadata names are text, on which stoi would throw.
    if (e.at("ph") == "M") continue;
    names_by_tid[e.at("tid").get<int>()].push_back(std::stoi(e.at("name").get<std::string>()));
  }
  ASSERT_EQ(names_by_tid.size(), 2u);
  for (const auto& [tid, names] : names_by_tid) {
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kPerThread)) << "tid " << tid;
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(names[i], i) << "tid " << tid;
  }
}

}  // namespace
}  // namespace vorel_metal::session
