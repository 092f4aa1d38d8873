// `MetalSession`, the one implementation of `Session`: the session record that later parts of the
// session fill in (creation adds the model, encoder and cache fields and the constructor; the
// driver adds `tick`). Its input half is `SessionInput`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-metal/src/session/session_input.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {

class MetalSession final : public Session {
 public:
  std::uint32_t sample_rate() const override { return kSampleRate; }
  Result<void> push_pcm(std::span<const float> samples) override { return input.push_pcm(samples); }
  Result<void> close_input() override { return input.close_input(); }
  void abort_input() override { input.abort_input(); }
  Result<bool> tick() override;
  Result<std::optional<Event>> next_event() override;
  Result<SessionSummary> finish() override;
  std::string current_transcript() const override;
  Result<std::unique_ptr<PcmFeeder>> realtime_feeder() override { return input.realtime_feeder(); }
  Result<void> load_shed_audio_kv() override;

  // The pulse's feeder figures for its statistics record; raises the session's aggregates.
  RealtimePulseFigures record_realtime_metrics_for_pulse() {
    return session::record_realtime_metrics_for_pulse(input.feeder);
  }

  vorel_config::SessionConfig config;
  SessionInput input;
  SessionTimings timings;
  std::vector<std::string> trace_lines;
  TextState text;  // the tokens, their times, the scheduler's inputs and cost model between pulses
  SessionDecodeTotals decode_totals;
  std::shared_ptr<ChromeTraceSink> chrome;
};

}  // namespace vorel_metal::session
