// The fixed-capacity layout and its passes: visible ranges and the tail rewind as tables; the
// refusals before any GPU work; the strict-streaming flag around every pass; and on the layer-sized
// bundle the fused against the two-pass header, hidden slots that change nothing, the resume replay,
// held logits and identical bytes for 1, 3 and 15 workers.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/tests/session_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using test::audio_rows;
using test::kv_bytes;
using test::new_cache;
using test::random_ids;
using vorel_config::SessionConfig;
namespace features = model::tq1s_metal::features;
namespace runtime = model::tq1s_metal::runtime;
using Ranges = std::vector<VisibleRange>;

TEST(SessionFixcapTables, VisibleRanges) {
  const FixcapLayout layout{{{10, 110}}, 10, {110, 118}, 118, 0, 200};
  EXPECT_EQ(layout.visible_ranges(0), (Ranges{{0, 10}, {10, 110}, {110, 118}}));
  EXPECT_EQ(layout.visible_ranges(3), (Ranges{{0, 10}, {10, 110}, {110, 118}, {118, 121}}));
  const FixcapLayout no_prefix{{{0, 4}, {6, 9}}, 0, {9, 12}, 12, 2, 40};
  EXPECT_EQ(no_prefix.visible_ranges(1), (Ranges{{0, 0}, {0, 4}, {6, 9}, {9, 12}, {12, 13}}));
  const FixcapLayout copy = no_prefix;
  EXPECT_EQ(copy.audio_segments, no_prefix.audio_segments);
}

TEST(SessionFixcapTables, RewindCounts) {
  struct Case {
    std::uint64_t live, n;
    std::vector<std::uint64_t> counts, counts_after;
  };
  const Case cases[] = {
      {6, 5, {3, 1, 2}, {1, 0, 0}},
      {4, 7, {1, 3}, {0, 0}},     // only the live tokens
      {6, 0, {3, 1, 2}, {3, 1, 2}},
      {6, 2, {3, 1, 2}, {3, 1, 0}},  // the last entry absorbs everything
      {6, 3, {3, 1, 2}, {3, 0, 0}},
      {9, 9, {2, 2}, {0, 0}},     // tokens no count covers are not subtracted
      {3, 2, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> live(c.live);
    for (std::uint32_t i = 0; i < c.live; ++i) live[i] = 100 + i;
    std::vector<std::uint64_t> counts = c.counts;
    const std::vector<std::uint32_t> removed = rewind_tail_fixcap(live, counts, c.n);
    const std::uint64_t k = std::min(c.n, c.live);
    std::vector<std::uint32_t> want_removed;
    for (std::uint64_t i = c.live - k; i < c.live; ++i) want_removed.push_back(static_cast<std::uint32_t>(100 + i));
    EXPECT_EQ(removed, want_removed) << "live " << c.live << " n " << c.n;
    EXPECT_EQ(live.size(), c.live - k);
    EXPECT_EQ(counts, c.counts_after) << "live " << c.live << " n " << c.n;
  }
}

// The pulse layout of the pass tests: prefix [0, 4), audio [audio_start, 10) (from 4 unless a test
// leaves a hidden gap), header [10, 13), text from 13.
struct Pulse {
  static constexpr std::uint64_t prefix = 4, audio_end = 10, header_end = 13, text_start = 13;
  explicit Pulse(std::uint64_t audio_from = prefix, std::uint32_t audio_seed = 7)
      : audio_start(audio_from), segments{{audio_from, audio_end}}, audio(audio_rows(audio_end - audio_from, audio_seed)) {}
  std::uint64_t audio_start;
  std::vector<std::uint32_t> prefix_ids = random_ids(prefix, 5);
  std::vector<std::uint32_t> header_ids = random_ids(header_end - audio_end, 6);
  Ranges segments;
  audio_metal::encoder::EncodedAudioFeatures audio;

  FixcapLayout layout(std::uint64_t live) const {
    return {segments, prefix, {audio_end, header_end}, text_start, live, test::kCapacity};
  }
  // A cache holding the prompt prefix.
  text::StreamingKvCache prefixed(const text::TextModel& m) const {
    text::StreamingKvCache cache = new_cache(m);
    const std::vector<std::int32_t> ids(prefix_ids.begin(), prefix_ids.end());
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(SessionConfig{}, ids, 0, prefix, cache));
    return cache;
  }
  Result<AudioHeaderPrefill> header_pass(const text::TextModel& m, text::StreamingKvCache& cache, bool fused,
                                         bool via_f32 = false, const SessionConfig& config = {}) const {
    return prefill_audio_and_header_fixcap(config, m, cache, audio, header_ids, prefix, segments,
                                           {audio_start, audio_end}, {audio_end, header_end}, fused, via_f32);
  }
  // Writes `ids` as live text from text_start, each token seeing the layout and the text before it.
  void write_live(const text::TextModel& m, text::StreamingKvCache& cache, const std::vector<std::uint32_t>& ids) const {
    const Ranges ranges = layout(0).visible_ranges(ids.size());
    ok(masked_token_pass(SessionConfig{}, m, cache, ids, text_start, ranges, ids.size() - 1));
  }
  Result<StreamingLogits> resume(const text::TextModel& m, text::StreamingKvCache& cache,
                                 const std::vector<std::uint32_t>& live, std::uint64_t n,
                                 const SessionConfig& config = {}) const {
    return resume_logits_fixcap(config, m, cache, live, n, prefix, segments, {audio_end, header_end}, text_start);
  }
};

std::vector<float> row_values(const StreamingLogits& l) { return ok(l.single_row_values()); }

class SessionFixcapPasses : public model::tq1s_metal::test::DeterministicFlavourTest {};

// Each refusal comes before any recording and leaves the flag clear.
TEST_F(SessionFixcapPasses, RefusalsBeforeAnyGpuWork) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p;
  text::StreamingKvCache cache = p.prefixed(m);
  const std::uint64_t recordings = runtime::TQ1S_COMMAND_BUFFER_COUNT.load();
  auto header_error = [&](std::vector<std::uint32_t> ids, VisibleRange header, bool fused) {
    auto r = prefill_audio_and_header_fixcap(SessionConfig{}, m, cache, p.audio, ids, Pulse::prefix, p.segments,
                                             {Pulse::prefix, Pulse::audio_end}, header, fused, false);
    return r ? std::string("no error") : r.error().what();
  };
  for (const bool fused : {false, true}) {
    EXPECT_EQ(header_error({}, {10, 10}, fused), "fixed-cap prompt header must not be empty");
    EXPECT_EQ(header_error(random_ids(8, 1), {110, 117}, fused),
              "header token count 8 does not match header range length 7");
    EXPECT_EQ(header_error(random_ids(2, 1), {12, 10}, fused),
              "header token count 2 does not match header range length 0");
  }
  for (const std::uint64_t n : {0u, 2u}) {
    const std::vector<std::uint32_t> live = n == 0 ? random_ids(3, 2) : std::vector<std::uint32_t>{};
    auto r = p.resume(m, cache, live, n);
    EXPECT_EQ(r ? std::string("no error") : r.error().what(), "resume_logits_fixcap requires at least one live token");
  }
  EXPECT_EQ(runtime::TQ1S_COMMAND_BUFFER_COUNT.load(), recordings);
  EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), Pulse::prefix));

  // A refusal of the text model itself (the fused pass needs the header at the refresh end) clears
  // the flag too.
  auto r = prefill_audio_and_header_fixcap(SessionConfig{}, m, cache, p.audio, p.header_ids, Pulse::prefix, p.segments,
                                           {Pulse::prefix, Pulse::audio_end}, {11, 14}, true, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("does not start where the refresh range"), std::string::npos) << r.error().what();
  EXPECT_FALSE(runtime::strict_streaming_active());
}

// Records, for each text-model timing line, whether the logging thread had the flag set.
class FlagSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<std::string, bool>> seen;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    const std::size_t kind = text.find("kind=");
    if (kind == std::string::npos) return;
    seen.emplace_back(text.substr(kind + 5, text.find(' ', kind) - kind - 5), runtime::strict_streaming_active());
  }
  void flush_() override {}
};

TEST_F(SessionFixcapPasses, EveryPassRunsUnderTheStrictStreamingFlag) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p;
  SessionConfig config;
  config.text_prefill_timing = true;  // the passes log a timing line on the calling thread
  auto sink = std::make_shared<FlagSink>();
  text::StreamingKvCache cache = p.prefixed(m);  // not a session pass: no flag
  vorel_core::log::add_sink(sink);
  ok(p.header_pass(m, cache, true, false, config));
  ok(p.header_pass(m, cache, false, false, config));
  ok(p.header_pass(m, cache, true, true, config));
  p.write_live(m, cache, random_ids(2, 9));
  ok(p.resume(m, cache, random_ids(2, 9), 1, config));
  vorel_core::log::remove_sink(sink);
  const std::vector<std::pair<std::string, bool>> want = {
      {"fused_audio_header_strict_metal", true},
      {"audio_cache_strict_metal_only", true},         {"masked_token_cache_strict_metal_only", true},
      {"audio_cache_strict_metal_only", true},         {"masked_token_cache_strict_metal_only", true},
      {"masked_token_cache_strict_metal_only", true},
  };
  EXPECT_EQ(sink->seen, want);
  EXPECT_FALSE(runtime::strict_streaming_active());

  // The guard clears the flag on every path.
  {
    const runtime::StrictStreamingScope scope;
    EXPECT_TRUE(runtime::strict_streaming_active());
  }
  EXPECT_FALSE(runtime::strict_streaming_active());
}

// |a - b| within `rel` of the largest magnitude of b; the argmax agrees where b's top-2 gap exceeds
// that tolerance.
void expect_close_rows(const std::vector<float>& a, const std::vector<float>& b, double rel) {
  ASSERT_EQ(a.size(), b.size());
  double scale = 0, worst = 0;
  for (const float v : b) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  EXPECT_LE(worst, rel * scale) << "worst difference " << worst << " of scale " << scale;
  std::vector<float> top = b;
  std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<>());
  if (top[0] - top[1] > 2 * rel * scale) {
    EXPECT_EQ(std::max_element(a.begin(), a.end()) - a.begin(), std::max_element(b.begin(), b.end()) - b.begin());
  }
}

void fused_and_two_pass_agree(double tolerance);

// Deterministic build within 1e-5 of the largest logit, fast build within 1e-4.
TEST_F(SessionFixcapPasses, FusedAndTwoPassHeaderLogitsAgree) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast build" : "deterministic build");
    features::set_fast_metal_flavours(fast, fast);
    fused_and_two_pass_agree(fast ? 1e-4 : 1e-5);
  }
  features::set_fast_metal_flavours(false, false);
}

void fused_and_two_pass_agree(double tolerance) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p;
  text::StreamingKvCache fused_cache = p.prefixed(m), two_cache = p.prefixed(m), f32_cache = p.prefixed(m);
  const AudioHeaderPrefill fused = ok(p.header_pass(m, fused_cache, true));
  const AudioHeaderPrefill two = ok(p.header_pass(m, two_cache, false));
  const AudioHeaderPrefill via_f32 = ok(p.header_pass(m, f32_cache, true, true));  // via f32 wins over fused
  EXPECT_EQ(fused.audio_pass, std::chrono::steady_clock::duration::zero());
  EXPECT_GT(two.audio_pass, std::chrono::steady_clock::duration::zero());
  EXPECT_GT(via_f32.audio_pass, std::chrono::steady_clock::duration::zero());
  for (const AudioHeaderPrefill* h : {&fused, &two, &via_f32}) {
    EXPECT_EQ(h->logits.rows(), 1u);
    EXPECT_EQ(h->logits.logits.row_len, test::kVocab);
  }
  for (const text::StreamingKvCache* c : {&fused_cache, &two_cache, &f32_cache})
    EXPECT_EQ(c->valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), Pulse::header_end));
  expect_close_rows(row_values(fused.logits), row_values(two.logits), tolerance);
  EXPECT_EQ(row_values(via_f32.logits), row_values(two.logits)) << "staging through f32 changes the route only";
  EXPECT_TRUE(kv_bytes(f32_cache, 0, Pulse::header_end) == kv_bytes(two_cache, 0, Pulse::header_end));
}

// Whatever stale text fills the hidden slots (a gap before the audio, the whole reservation for the
// header, the slots past the live text for the resume), the logits and the keys and values written
// are the same bits.
TEST_F(SessionFixcapPasses, HiddenSlotsLeaveLogitsAndKvBitIdentical) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p(Pulse::prefix + 1);  // slot 4 stays hidden
  const std::vector<std::uint32_t> live = random_ids(3, 11);
  constexpr std::uint64_t junk_end = 40, live_end = Pulse::text_start + 3;
  for (const bool fused : {true, false}) {
    SCOPED_TRACE(fused ? "fused" : "two passes");
    struct Run {
      std::vector<float> header, resume;
      std::vector<std::vector<std::uint8_t>> header_kv, resume_kv;
    };
    auto run = [&](std::uint32_t junk_seed) {
      text::StreamingKvCache cache = p.prefixed(m);
      const std::vector<std::uint32_t> junk = random_ids(junk_end - Pulse::prefix, junk_seed);
      const std::vector<std::int32_t> junk_ids(junk.begin(), junk.end());
      ok(m.prefill_token_ids_virtual_rope_cache_metal_only(SessionConfig{}, junk_ids, Pulse::prefix, junk_end, cache));
      Run out;
      out.header = row_values(ok(p.header_pass(m, cache, fused)).logits);
      out.header_kv = kv_bytes(cache, Pulse::prefix + 1, Pulse::header_end);
      p.write_live(m, cache, live);
      out.resume = row_values(ok(p.resume(m, cache, live, 2)));
      out.resume_kv = kv_bytes(cache, Pulse::prefix + 1, live_end);
      EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), junk_end));
      return out;
    };
    const Run a = run(21), b = run(22);
    EXPECT_EQ(a.header, b.header);
    EXPECT_TRUE(a.header_kv == b.header_kv);
    EXPECT_EQ(a.resume, b.resume);
    EXPECT_TRUE(a.resume_kv == b.resume_kv);
  }
}

// A replay count past the live length replays every live token at its own slot: the slots are
// rewritten against the refreshed audio, as a cache that wrote the text after the refresh holds them.
TEST_F(SessionFixcapPasses, ResumeReplaysEveryLiveTokenWhenFewerThanTheCount) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse old_audio(Pulse::prefix, 31), p;
  const std::vector<std::uint32_t> live = random_ids(2, 13);
  constexpr std::uint64_t live_end = Pulse::text_start + 2;

  text::StreamingKvCache cache = p.prefixed(m);
  ok(old_audio.header_pass(m, cache, true));
  old_audio.write_live(m, cache, live);
  const auto stale = kv_bytes(cache, Pulse::text_start, live_end);
  ok(p.header_pass(m, cache, true));
  const StreamingLogits resumed = ok(p.resume(m, cache, live, 4));
  EXPECT_EQ(resumed.rows(), 1u);

  text::StreamingKvCache fresh = p.prefixed(m);
  ok(p.header_pass(m, fresh, true));
  const Ranges ranges = p.layout(0).visible_ranges(2);
  const StreamingLogits direct = ok(masked_token_pass(SessionConfig{}, m, fresh, live, Pulse::text_start, ranges, 1));
  EXPECT_TRUE(kv_bytes(cache, Pulse::text_start, live_end) != stale);
  EXPECT_TRUE(kv_bytes(cache, 0, live_end) == kv_bytes(fresh, 0, live_end));
  EXPECT_EQ(row_values(resumed), row_values(direct));
  EXPECT_EQ(resumed.logits.argmax, direct.logits.argmax);
}

// Held logits keep their buffer from the next passes of the thread; the session's passes keep a
// readable row with the fused one-row LM-head argmax switched on.
TEST_F(SessionFixcapPasses, HeldLogitsKeepTheirRowsAndPassesAskForLogits) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p;
  const std::vector<std::uint32_t> live = random_ids(3, 15);
  auto pulse = [&](text::StreamingKvCache& cache) {
    StreamingLogits header = ok(p.header_pass(m, cache, true)).logits;
    p.write_live(m, cache, live);
    StreamingLogits resume = ok(p.resume(m, cache, live, 1));
    return std::pair{std::move(header), std::move(resume)};
  };
  text::StreamingKvCache cache = p.prefixed(m);
  const auto [header, resume] = pulse(cache);
  const std::vector<float> header_row = row_values(header), resume_row = row_values(resume);
  const std::vector<std::uint32_t> other = random_ids(3, 16);
  ok(masked_token_pass(SessionConfig{}, m, cache, other, Pulse::text_start, p.layout(0).visible_ranges(3), 2));
  ok(p.header_pass(m, cache, false));
  EXPECT_EQ(row_values(header), header_row);
  EXPECT_EQ(row_values(resume), resume_row);

  SwitchGuard fused_head(features::TQ6_FUSED_LM_HEAD_ARGMAX, 1);
  text::StreamingKvCache again = p.prefixed(m);
  const auto [header2, resume2] = pulse(again);
  EXPECT_EQ(row_values(header2), header_row);
  EXPECT_EQ(row_values(resume2), resume_row);
}

// A pulse's passes, every form: logits rows and the cache bytes.
std::pair<std::vector<float>, std::vector<std::vector<std::uint8_t>>> pulse_bytes(const text::TextModel& m,
                                                                                  const Pulse& p) {
  const std::vector<std::uint32_t> live = random_ids(4, 17);
  text::StreamingKvCache cache = p.prefixed(m);
  std::vector<float> rows = row_values(ok(p.header_pass(m, cache, true)).logits);
  const std::vector<float> two = row_values(ok(p.header_pass(m, cache, false)).logits);
  rows.insert(rows.end(), two.begin(), two.end());
  p.write_live(m, cache, live);
  const std::vector<float> resume = row_values(ok(p.resume(m, cache, live, 3)));
  rows.insert(rows.end(), resume.begin(), resume.end());
  return {rows, kv_bytes(cache, 0, Pulse::text_start + live.size())};
}

TEST_F(SessionFixcapPasses, DeterministicBytesForAnyWorkerCount) {
  const text::TextModel& m = test::layer_sized_model();
  const Pulse p;
  std::optional<std::pair<std::vector<float>, std::vector<std::vector<std::uint8_t>>>> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    auto got = pulse_bytes(m, p);
    platform::metal::set_worker_count(saved);
    if (!first) first = std::move(got);
    else EXPECT_TRUE(got == *first) << workers << " workers";
  }
}

}  // namespace
}  // namespace vorel_metal::session
