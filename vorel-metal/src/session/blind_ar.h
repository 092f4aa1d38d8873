// Blind-AR speculation: the job that proposes the k best tokens after the live text from a scratch
// copy of the decoder cache (trailing-punctuation trim, optional sustain audio rows, one token pass,
// top-k under the force-ban set), and the session's "zov-blind-ar" worker thread that runs one job at
// a time beside the pulse's audio-and-header prefill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/session/blind_ar_topk.h"
#include "vorel-metal/src/session/bounded_channel.h"
#include "vorel-metal/src/session/chrome_trace.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

// One job; it owns everything it holds.
struct BlindArScratchJob {
  text::StreamingKvCache cache;  // the scratch cache, its valid prefix refreshed from the session's
  std::vector<std::uint32_t> live_tokens;
  FixcapLayout layout;                          // as the previous pulse left it
  audio_metal::encoder::EncodedAudioFeatures audio;  // the previous pulse's rows, newest last
  std::uint64_t prefix_len = 0;
  std::uint64_t audio_end = 0;  // end of the cache's audio region
  std::uint64_t topk = 0;
  std::uint64_t sustain_frames = 0;  // 0: no sustain rows
  float sustain_noise = 0.0f;
  float sustain_decay = 1.0f;
  bool sustain_use_prev_row = false;
};

struct BlindArScratchResult {
  text::StreamingKvCache cache;  // handed back
  std::vector<std::uint32_t> candidates;  // at most topk ids, best first
};

// Pops trailing live tokens of the trim set (silence_cuff_trim_set) and, when any was popped, lowers
// every cache length to at most text_start + the remaining count. Returns the number popped.
std::uint64_t trim_blind_ar_scratch_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer,
                                                   std::vector<std::uint32_t>& live_tokens,
                                                   text::StreamingKvCache& cache, std::uint64_t text_start);

// The job on the calling thread: with topk 0 or no live token, the cache and no candidates. Else
// the trim (nothing left: no candidates), sustain rows into the free audio slots after the last
// segment (below the header and audio_end; rows held on the host fail with "blind-AR sustain:
// last_row must be Metal-bf16"), the last live token re-run at its own slot through `passes`, and
// extract_topk_with_bans of its row. `config` only goes to the passes. An error drops the cache.
Result<BlindArScratchResult> compute_blind_ar_topk_candidates_scratch(const vorel_config::SessionConfig& config,
                                                                      const Model& model, BlindArScratchJob job,
                                                                      MaskedTokenPasses& passes);
// The same with the real passes on the job's cache.
Result<BlindArScratchResult> compute_blind_ar_topk_candidates_scratch(const vorel_config::SessionConfig& config,
                                                                      const text::TextModel& text_model,
                                                                      const Model& model, BlindArScratchJob job);

// A job's result with the worker's time for it (start of the job to its return).
struct BlindArOutcome {
  BlindArScratchResult result;
  std::chrono::steady_clock::duration elapsed{};
};

// The session's speculation thread "zov-blind-ar": one-slot job and result channels, one outcome
// per job. An exception leaving a job ends the thread; `receive` then reports it disconnected.
// Dropping the worker closes the result end, asks the thread to stop and joins it (a running job is
// finished first).
class BlindArWorker {
 private:
  using Outcome = Result<BlindArOutcome>;
  // The result end, shared with the pending handles; the worker's drop closes it.
  struct ResultEnd {
    std::optional<BoundedReceiver<Outcome>> receiver;
  };

 public:
  using Runner = std::function<Result<BlindArScratchResult>(BlindArScratchJob)>;

  // Receives and discards the outcome of its job when destroyed unreceived, so a job submitted in a
  // pulse never leaves its outcome to a later one.
  class Pending {
   public:
    Pending(Pending&& other) noexcept = default;
    Pending& operator=(Pending&&) = delete;
    Pending(const Pending&) = delete;
    ~Pending();
    // Waits for the outcome; "blind-AR worker disconnected" when the thread or the worker ended
    // without one, or the job's own error.
    Result<BlindArOutcome> receive();

   private:
    friend class BlindArWorker;
    explicit Pending(std::shared_ptr<ResultEnd> end) : end_(std::move(end)) {}
    std::shared_ptr<ResultEnd> end_;
  };

  // Starts the thread, which runs each job with `runner` under the blind-AR queue flag, in the
  // "blind_worker" interval when `signposts` and a "blind_ar.worker" span on `chrome` when present.
  // The system's error when the thread cannot start.
  static Result<std::unique_ptr<BlindArWorker>> start(Runner runner, std::shared_ptr<ChromeTraceSink> chrome,
                                                      bool signposts);
  // The runner of the session: the job with a default configuration on `model`'s passes.
  static Runner model_runner(std::shared_ptr<const Model> model);

  BlindArWorker(const BlindArWorker&) = delete;
  BlindArWorker& operator=(const BlindArWorker&) = delete;
  ~BlindArWorker();

  // Hands the job over, waiting while the slot is full; "blind-AR worker is not accepting jobs" (the
  // job dropped) when the thread has ended.
  Result<Pending> submit(std::uint64_t pulse_idx, BlindArScratchJob job);

 private:
  struct Run {
    std::uint64_t pulse_idx;
    BlindArScratchJob job;
  };
  using Command = std::optional<Run>;  // none: shut down

  BlindArWorker(BoundedSender<Command> jobs, BoundedReceiver<Outcome> results);

  BoundedSender<Command> jobs_;
  std::shared_ptr<ResultEnd> results_;
  std::thread thread_;
};

}  // namespace vorel_metal::session
