// The pulse pipeline's tensor-trace records and its prefill parity line from fixed values, read back
// from the trace directory; digests against the Python XXH64 reference (xxh64_ref.py).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-metal/src/session/pipeline_records.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::session {
namespace {

using model::tq1s_metal::test::ok;

// Logits held on the host, with no GPU pass behind them. `values` should hold rows * row_len
// floats, one row after the other; the sizes are not checked here.
StreamingLogits host_rows(std::vector<float> values, std::uint64_t rows, std::uint64_t row_len) {
  StreamingLogits l;
  l.logits.values = std::move(values);
  l.logits.rows = rows;
  l.logits.row_len = row_len;
  return l;
}

// "name role dtype [shape] xxhash64" per tensor, then the context.
std::string summary(const nlohmann::json& r) {
  // The context stays the raw string from the record instead of being parsed, so its key order and
  // number format are compared too.
  std::string out = fmt::format("{}/{}:", r["phase"].get<std::string>(), r["op"].get<std::string>());
  for (const auto& t : r["tensors"]) {
    // Reading the hash as an unsigned 64-bit integer keeps all its bits; a double would round
    // values above 2^53. It is printed with 16 digits, leading zeros included, to match the
    // expected text.
    out += fmt::format(" {} {} {} {} h{:016x}", t["name"].get<std::string>(), t["role"].get<std::string>(),
                       t["dtype"].get<std::string>(), t["shape"].dump(), t["xxhash64"].get<std::uint64_t>());
  }
  return fmt::format("{} | {}", out, r["context_json"].get<std::string>());
}

// Five record calls are made but four lines are expected, because the trace is set to pulse 4 and
// the call for pulse 5 has to succeed without writing.
TEST(SessionPipelineRecords, TraceRecordsReadBack) {
  const zov_bundle_writer::TempDir dir;
  vorel_core::trace::TraceSettings settings;
  settings.trace_out = dir.path() / "trace";
  settings.trace_pulse = 4;
  settings.trace_run_id = "run";
  auto sink = ok(vorel_core::trace::TraceSink::from_settings(settings, "w", "cfg", std::nullopt, std::nullopt));

  EncodedAudioPrefix encoded{ok(audio_metal::encoder::EncodedAudioFeatures::from_host_f32(2, 3, {0.5f, -1, 2, 3, 4, 5}))};
  encoded.encoded_prefix_tokens = 40;
  ok(record_encoded_features_trace(sink.get(), 4, encoded, 38400, 40));
  ok(record_encoded_features_trace(sink.get(), 5, encoded, 46080, 40));  // a pulse the trace does not record
  // In order: pulse 4, digest before 0x1111, digest after 0x2222, shift 6, audio slots [3, 107),
  // encoded advance 13, then 17 pulses present out of a capacity of 17.
  ok(record_audio_kv_shift_trace(*sink, {4, 0x1111, 0x2222, 6, {3, 107}, 13, 17, 17}));
  const std::uint32_t header[] = {7, 8};
  // The first row is all 9s, so hashing it, or both rows, would not give the digest expected for
  // the last row, which is recorded with shape [1,3].
  const StreamingLogits two_rows = host_rows({9.0f, 9.0f, 9.0f, 1.0f, -2.5f, 0.25f}, 2, 3);
  // The values are fixed inputs and need not describe a real layout: the header range spans three
  // slots while two header tokens are given.
  ok(record_prefill_trace(*sink, {4, header, 0x1111, 0x2222, two_rows, {95, 107}, {107, 110}, 3, 104}));
  const std::uint32_t live[] = {5};
  // Empty logits are still recorded, with shape [1,0] and the digest of no bytes.
  ok(record_replay_trace(*sink, {4, live, 0x1111, 0x2222, StreamingLogits{}, 1, 110, {107, 110}}));
  // The file is read only after this has succeeded, when the records are complete.
  ok(sink->finalize());

  std::ifstream in(dir.path() / "trace" / "records.jsonl");
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(summary(nlohmann::json::parse(line)));
  // Cache digests are recorded as one-element U64 tensors and hashed again, so 0x1111 shows up as
  // h22b2c4ea545b7288 in each record that has it. The digest after the step is an Output for the
  // shift but an Intermediate for the two passes. The order of the lines is the order of the
  // calls.
  const std::vector<std::string> want = {
      "audio_encoder/encoded_features: features Output F32 [2,3] hed66115a25604ad0"
      " | {\"pulse_end_samples\":38400,\"encoded_prefix_tokens\":40,\"next_live_audio_tokens\":40,\"rows\":2,"
      "\"cols\":3}",
      "kv_shift/audio_kv_shift: pre_kv_digest Input U64 [1] h22b2c4ea545b7288"
      " shift_amount Input U64 [1] h9aed1e3411a04903 post_kv_digest Output U64 [1] hafff0f0af164d092"
      " | {\"audio_kv_shift\":6,\"audio_range\":[3,107],\"pulse_encoded_advance\":13,\"audio_pulses_present\":17,"
      "\"audio_capacity_pulses\":17}",
      "fused_prefill/audio_and_header_prefill: header_tokens Input I32 [2] ha34a229b75dec6cd"
      " pre_kv_digest Input U64 [1] h22b2c4ea545b7288"
      " header_logits_last_row Output F32 [1,3] hcb5d17858560db7d"
      " post_kv_digest Intermediate U64 [1] hafff0f0af164d092"
      " | {\"audio_refresh_range\":[95,107],\"header_range\":[107,110],\"prefix_len\":3,\"live_audio_rows\":104,"
      "\"header_tokens_len\":2}",
      "resume/replay: live_tokens Input I32 [1] hc3d48b2f79d2b939 pre_kv_digest Input U64 [1] h22b2c4ea545b7288"
      " last_logits Output F32 [1,0] hef46db3751d8e999 post_kv_digest Intermediate U64 [1] hafff0f0af164d092"
      " | {\"replay_tokens\":1,\"text_start\":110,\"live_tokens_len\":1,\"header_range\":[107,110]}",
  };
  EXPECT_EQ(got, want);
}

TEST(SessionPipelineRecords, PrefillParityLine) {
  const text::StreamingKvCache cache(2);  // length word 0, two layers of length 0
  // Both lines use the same cache and so must end in the same kv_cache digest, whatever the header
  // logits are. The digest for the unreadable row below equals that of the empty logits in the
  // trace test.
  EXPECT_EQ(prefill_parity_digest_line(3, 1920, host_rows({9.0f, 1.0f, -2.5f, 0.25f}, 1, 4), cache),
            "[parity-digest] pulse_idx=3 audio_ms=1920 header_logits=hf96db71486ffa310 kv_cache=hf4b9f971f9ef4572");
  // An unreadable row hashes no bytes.
  EXPECT_EQ(prefill_parity_digest_line(0, 480, StreamingLogits{}, cache),
            "[parity-digest] pulse_idx=0 audio_ms=480 header_logits=hef46db3751d8e999 kv_cache=hf4b9f971f9ef4572");
}

// Slots and prefix tokens run in step: slot 90 holds token 110, so a closed end of token 120 falls
// on slot 100 and splits the refresh into [90, 100) and [100, 104).
TEST(SessionPipelineRecords, AudioKvDeltaRegions) {
  using R = text::VisibleRange;
  struct Case {
    const char* what;
    // closed_end is an exclusive token index and is clamped to the refresh: 0 gives the empty
    // closed range [90, 90), and 200 gives the empty tail [104, 104).
    std::uint64_t src_start, closed_end;
    // First token, row count and first slot of the earlier refresh. {112, 4, 60} means tokens 112
    // to 115 in slots 60 to 63; the same tokens now sit in slots 92 to 95.
    std::optional<PreviousRefreshRows> previous;
    // In order: refresh, closed, tail, then the common tokens in their previous slots and in their
    // current slots. The last two are equally long, and both are {0, 0} when no token is shared.
    AudioKvDeltaRegions want;
  };
  // Refresh slots [90, 104): prefix tokens 110 .. 123.
  const Case cases[] = {
      {"closed and tail, overlap", 110, 120, PreviousRefreshRows{100, 14, 80},
       {R{90, 104}, R{90, 100}, R{100, 104}, R{90, 94}, R{90, 94}}},
      {"previous rows moved", 110, 120, PreviousRefreshRows{112, 4, 60},
       {R{90, 104}, R{90, 100}, R{100, 104}, R{60, 64}, R{92, 96}}},
      {"no previous refresh", 110, 120, std::nullopt, {R{90, 104}, R{90, 100}, R{100, 104}, R{0, 0}, R{0, 0}}},
      {"no common token", 110, 0, PreviousRefreshRows{50, 10, 40},
       {R{90, 104}, R{90, 90}, R{90, 104}, R{0, 0}, R{0, 0}}},
      {"all closed", 110, 200, std::nullopt, {R{90, 104}, R{90, 104}, R{104, 104}, R{0, 0}, R{0, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_kv_delta_regions({90, 104}, c.src_start, c.closed_end, c.previous), c.want) << c.what;
  }
}

TEST(SessionPipelineRecords, AudioKvDeltaLine) {
  // One layer with index 0. Only the key scales vary between snapshots; the other three parts are
  // the same each time, so their changed share must come out as 0.
  const auto snap = [](std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t> key_scales) {
    return text::KvRawRegionSnapshot{{{0, std::move(key_scales), {1, 2}, {3, 4}, {5, 6}}}, start, end};
  };
  EncodedAudioPrefix encoded{ok(audio_metal::encoder::EncodedAudioFeatures::from_host_f32(2, 1, {0.0f, 1.0f}))};
  encoded.feature_token_start = 100;
  encoded.closed_token_end = 101;
  encoded.tail_token_count = 1;
  encoded.num_mel_frames = 800;
  encoded.frames_per_encoder_window = 100;
  encoded.closed_window_count = 7;
  encoded.tail_frames = 8;
  // Two refreshed rows, one closed and one tail, and no overlap with an earlier refresh, which is
  // why the two source_aligned lists are empty.
  const AudioKvDeltaRegions regions{{10, 12}, {10, 11}, {11, 12}, {0, 0}, {0, 0}};
  AudioKvDeltaSnapshots before, after;
  before.refresh = snap(10, 12, {1, 2, 3, 4});
  // One byte of four differs from `before`, hence 0.250000 for the key scales in "layers". The
  // closed snapshots are equal and give 0.
  after.refresh = snap(10, 12, {1, 9, 3, 4});
  before.closed = snap(10, 11, {1, 2});
  after.closed = snap(10, 11, {1, 2});
  before.tail = snap(11, 12, {3, 4});  // no partner after: no entry
  // The leading values are pulse 3, 1920 ms, audio write end 12, refresh source start 100 and
  // local start 0. The feature source fields were not set on `encoded` and are expected as 0.
  EXPECT_EQ(audio_kv_delta_line({3, 1920, 12, 100, 0, encoded, regions}, before, after),
            R"({"pulse":3,"audio_ms":1920,"refresh_start":10,"refresh_end":12,"audio_write_end":12,"rows":2,)"
            R"("age_from_right":2,"refresh_src_start":100,"refresh_local_start":0,"feature_token_start":100,)"
            R"("feature_rows":2,"closed_token_end":101,"tail_token_count":1,"refresh_closed_rows":1,)"
            R"("refresh_tail_rows":1,"source_overlap_rows":0,"fixed_window_mode":false,)"
            R"("feature_source_start_mel_hop":0,"feature_source_frames":0,"num_mel_frames":800,)"
            R"("frames_per_encoder_window":100,"closed_window_count":7,"tail_frames":8,)"
            R"("layers":[{"layer":0,"rows":2,"key_scales_changed":0.250000,"key_qs_changed":0.000000,)"
            R"("value_scales_changed":0.000000,"value_qs_changed":0.000000}],)"
            R"("closed_layers":[{"layer":0,"rows":1,"key_scales_changed":0.000000,"key_qs_changed":0.000000,)"
            R"("value_scales_changed":0.000000,"value_qs_changed":0.000000}],"tail_layers":[],)"
            R"("source_aligned_layers":[],"source_aligned_values":[]})");
}

}  // namespace
}  // namespace vorel_metal::session
