// Shared pieces of the driver tests: espeak-ng speech with pauses, a session of the layer-sized model
// with a finalize drain that meets an end token at once, and the invariants every event stream of a
// session keeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/tests/session_model_support.h"

namespace vorel_metal::session::test {

// About 20 s: four utterances, each followed by a pause of 1.5 s.
inline const std::vector<float>& speech_with_pauses() {
  static const std::vector<float> samples = [] {
    const zov_test::ScratchDir dir("session-driver-speech");
    std::vector<float> out;
    const char* lines[] = {"The quick brown fox jumps over the lazy dog, twice.",
                           "Then it rests in the warm grass for a while.",
                           "Seven silver ships sailed slowly across the bay.",
                           "Nobody knew where the old road would lead them."};
    for (const char* line : lines) {
      const std::vector<float> s = zov_test::speech_samples(dir, "en", line);
      out.insert(out.end(), s.begin(), s.end());
      out.insert(out.end(), 24000, 0.0f);
    }
    return out;
  }();
  return samples;
}

// The finalize drain of the tests: the decoder meets an end token at once.
inline std::vector<std::uint32_t> no_drain(MetalSession&) { return {}; }

inline std::unique_ptr<MetalSession> new_session(vorel_config::SessionConfig config = service_config()) {
  std::unique_ptr<MetalSession> s = model::tq1s_metal::test::ok(MetalSession::create(session_model(), std::move(config)));
  s->finalize_drain = [](MetalSession& m) -> Result<std::vector<std::uint32_t>> { return no_drain(m); };
  return s;
}

// What a consumer sees of a session's events, without the timings.
struct EventDigest {
  std::vector<std::string> appends;
  std::vector<std::string> revisions;
  std::vector<std::string> pulse_transcripts;
  std::vector<std::uint8_t> window_states;
  std::string finished_text;
  bool operator==(const EventDigest&) const = default;
};

// Checks the invariants of a whole event stream and returns its digest.
inline EventDigest check_events(const std::vector<Event>& events, const std::string& current_transcript) {
  EventDigest d;
  std::string appended;
  std::uint64_t appended_tokens = 0;
  std::uint64_t pulses = 0;
  std::uint64_t revision = 0;
  std::string last_revision;
  int stage = 0;  // within a pulse: 0 nothing yet, 1 after the append, 2 after the revision
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& v = events[i].value;
    if (const auto* a = std::get_if<Event::CommitAppend>(&v)) {
      EXPECT_EQ(stage, 0) << "commit append out of order at " << i;
      appended += a->text;
      appended_tokens += a->token_count;
      d.appends.push_back(a->text);
      stage = 1;
    } else if (const auto* r = std::get_if<Event::TranscriptRevision>(&v)) {
      EXPECT_LE(stage, 1) << "revision out of order at " << i;
      EXPECT_EQ(r->revision, ++revision);
      EXPECT_NE(r->text, last_revision) << "revision " << r->revision << " repeats its text";
      EXPECT_TRUE(r->text.starts_with(appended)) << r->text;
      last_revision = r->text;
      d.revisions.push_back(r->text);
      stage = 2;
    } else if (const auto* p = std::get_if<Event::PulseStats>(&v)) {
      EXPECT_TRUE(p->stats.transcript.starts_with(appended)) << p->stats.transcript;
      if (!d.window_states.empty()) {
        EXPECT_GE(p->stats.audio_window_state, d.window_states.back());
      }
      d.window_states.push_back(p->stats.audio_window_state);
      d.pulse_transcripts.push_back(p->stats.transcript);
      ++pulses;
      stage = 0;
    } else if (const auto* f = std::get_if<Event::Finished>(&v)) {
      EXPECT_EQ(i + 1, events.size()) << "Finished is not last";
      EXPECT_EQ(f->summary.text, appended);
      EXPECT_EQ(f->summary.text, current_transcript);
      EXPECT_EQ(f->summary.pulses, pulses);
      EXPECT_EQ(f->summary.committed_token_count, appended_tokens);
      EXPECT_EQ(f->summary.committed_tokens.size(), appended_tokens);
      d.finished_text = f->summary.text;
    } else {
      ADD_FAILURE() << "CommitReplace at " << i;
    }
  }
  EXPECT_FALSE(d.finished_text.empty() && events.empty());
  return d;
}

// Every event of the session until `Finished` (the input closed first).
inline std::vector<Event> drain_events(MetalSession& s) {
  std::vector<Event> out;
  for (;;) {
    std::optional<Event> e = model::tq1s_metal::test::ok(s.next_event());
    if (!e) break;
    const bool last = std::holds_alternative<Event::Finished>(e->value);
    out.push_back(std::move(*e));
    if (last) break;
  }
  return out;
}

}  // namespace vorel_metal::session::test
