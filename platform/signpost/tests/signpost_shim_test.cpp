/*
 * Calls the C entry points of the shim and checks the events that reach the in-process recorder,
 * then looks for the probes in the test binary itself. The recorder is shared by the whole
 * process, so the fixture switches it on and empties it before each test and does the reverse
 * afterwards. Reading the events with take_events() also clears them, so a test gets each event
 * once.
 */
#include <gtest/gtest.h>

#include "platform/signpost/src/recorder.h"
#include "platform/signpost/src/signpost_shim.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zov_platform::signpost {
namespace {

constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

class Shim : public ::testing::Test {
 protected:
  void SetUp() override {
    enable_recorder();
    take_events();
  }
  void TearDown() override {
    // Switched off before it is emptied, so that nothing is left over for the next test.
    disable_recorder();
    take_events();
  }
};

TEST_F(Shim, NullAndInvalidIdsCloseNothing) {
  // The recorder is on, so with an ordinary id these calls would leave events; the empty list
  // shows that the ids alone stop them.
  zov_signpost_interval_end("pulse", 7, 0);
  zov_signpost_interval_end("pulse", 7, ALL_ONES);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Shim, DisabledEmitsNothingButStillHandsOutIds) {
  disable_recorder();
  const std::uint64_t id = zov_signpost_interval_begin("pulse", 7);
  zov_signpost_interval_end("pulse", 7, id);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, ALL_ONES);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Shim, MessageOfLargeValuesAndLongFallbackNames) {
  const std::string long_name(400, 'x');
  // The largest 64-bit value checks that the message prints it as unsigned, with all 20 digits.
  const std::uint64_t a = zov_signpost_interval_begin("decode", ALL_ONES);
  const std::uint64_t b = zov_signpost_interval_begin(long_name.c_str(), 3);
  const std::uint64_t c = zov_signpost_interval_begin("Pulse", 1);  // exact comparison
  const auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{Phase::Begin, "decode", "p=18446744073709551615", a}));
  EXPECT_EQ(events[1].name, "zov");
  EXPECT_EQ(events[1].id, b);
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test. The
  // 400 characters are cut to the 191 that fit the shim's buffer.
  EXPECT_EQ(events[1].message.rfind(std::string(100, 'x'), 0), 0u);  // truncated, never overrun
  EXPECT_LT(events[1].message.size(), long_name.size());
  EXPECT_EQ(events[2], (Event{Phase::Begin, "zov", "Pulse p=1", c}));
}

TEST_F(Shim, ConcurrentIntervalsGetUniqueIdsAndMatchedPairs) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 400;  // 3200 events fit the recorder
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      // Threads 0 and 2 use one stage and threads 1 and 3 the other, so events paired across
      // stages would show up as differing names.
      const char* stage = t % 2 ? "blind_worker" : "pulse";
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::uint64_t id = zov_signpost_interval_begin(stage, i);
        zov_signpost_interval_end(stage, i, id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::uint64_t, std::vector<Event>> by_id;
  // Events of different threads interleave, but both ends of an interval come from one thread, so
  // within an id the begin stays ahead of the end.
  for (Event& e : take_events()) by_id[e.id].push_back(std::move(e));
  // 4 * 400 = 1600 keys are expected; an id handed out twice would merge two intervals and lower
  // the count.
  ASSERT_EQ(by_id.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  for (const auto& [id, events] : by_id) {
    ASSERT_NE(id, 0u);
    ASSERT_NE(id, ALL_ONES);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].phase, Phase::Begin);
    EXPECT_EQ(events[1].phase, Phase::End);
    EXPECT_EQ(events[0].name, events[1].name);
    EXPECT_EQ(events[0].message, events[1].message);
  }
}

TEST_F(Shim, RecorderIsBounded) {
  // The drop count runs for the life of the process, so only the difference is meaningful.
  const std::uint64_t dropped_before = dropped_events();
  // An end needs no matching begin to be recorded, so a fixed id will do. Of the 4101 calls, 4096
  // are kept and 5 dropped.
  for (std::size_t i = 0; i < RECORDER_CAPACITY + 5; ++i) zov_signpost_interval_end("pulse", i, 1);
  EXPECT_EQ(take_events().size(), RECORDER_CAPACITY);
  EXPECT_EQ(dropped_events() - dropped_before, 5u);
}

// The probes are visible to perf and bpftrace: provider "zov", both names, each with its semaphore.
TEST(Usdt, ProbesAreInTheBinary) {
  // The pid is written out because /proc/self would name the readelf process instead of this test.
  const std::string command = "readelf -n /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string notes;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) notes.append(buffer, n);
  // A missing or failing readelf gives a non-zero status and stops the test here, before the notes
  // are searched.
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* probe : {"interval_begin", "interval_end"}) {
    // The match depends on readelf's layout: a line break and four spaces between provider and
    // name.
    const std::size_t at = notes.find(std::string("Provider: zov\n    Name: ") + probe);
    ASSERT_NE(at, std::string::npos) << probe;
    const std::size_t semaphore = notes.find("Semaphore: 0x", at);
    ASSERT_NE(semaphore, std::string::npos);
    // 29 characters cover "Semaphore: " (11), "0x" (2) and 16 digits. An address of all zeros
    // means that the probe has no semaphore.
    EXPECT_NE(notes.substr(semaphore, 29), "Semaphore: 0x0000000000000000") << probe;
  }
}

}  // namespace
}  // namespace zov_platform::signpost
