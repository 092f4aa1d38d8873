/*
 * Computes top-k candidates for the token after the live text by running its last token on a
 * scratch copy of the decoder cache, either on the caller's thread or on a worker. The session
 * builds a job from its state, BlindArWorker::submit hands it over, and the returned Pending
 * collects the outcome, whose candidates apply_blind_ar_candidates stores as the draft. The cache
 * moves into the job and back out with the result. Outcomes carry no pulse index, so handles have
 * to be received in the order of their submits.
 */
#include "vorel-metal/src/session/blind_ar.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal4/src/signpost.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;
using vorel_core::fail;
namespace runtime = model::tq1s_metal::runtime;

constexpr const char* kTarget = "vorel_metal::session";

// Sets this thread's blind-AR queue flag for one job and restores the previous value.
class OverlapQueueScope {
 public:
  OverlapQueueScope() : previous_(runtime::blind_ar_overlap_queue_active()) {
    runtime::set_blind_ar_overlap_queue_active(true);
  }
  ~OverlapQueueScope() { runtime::set_blind_ar_overlap_queue_active(previous_); }
  // A copy would restore the flag a second time, possibly after another scope had set it.
  OverlapQueueScope(const OverlapQueueScope&) = delete;
  OverlapQueueScope& operator=(const OverlapQueueScope&) = delete;

 private:
  bool previous_;
};

}  // namespace

std::uint64_t trim_blind_ar_scratch_trailing_punct(const vorel_core::tokenizer::Tokenizer& tokenizer,
                                                   std::vector<std::uint32_t>& live_tokens,
                                                   text::StreamingKvCache& cache, std::uint64_t text_start) {
  return trim_trailing_tokens(silence_cuff_trim_set(tokenizer), live_tokens, 0, cache, text_start);
}

namespace {

// The job's candidates; its cache stays in the job, trimmed and with what the passes wrote.
Result<std::vector<std::uint32_t>> job_candidates(const vorel_config::SessionConfig& config,
                                                  const text::TextModel& text_model, const Model& model,
                                                  BlindArScratchJob& job, MaskedTokenPasses& passes) {
  // No work is an empty list rather than an error, so the caller still gets the cache back.
  if (job.topk == 0 || job.live_tokens.empty()) return std::vector<std::uint32_t>{};
  FixcapLayout& layout = job.layout;
  trim_blind_ar_scratch_trailing_punct(model.tokenizer, job.live_tokens, job.cache, layout.text_start);
  // The trim can remove the last token too; live - 1 below would then wrap around.
  if (job.live_tokens.empty()) return std::vector<std::uint32_t>{};
  if (job.sustain_frames > 0) {
    SustainSettings sustain{job.sustain_frames, job.sustain_use_prev_row, job.sustain_noise, job.sustain_decay};
    sustain.power = SustainPower::square_and_multiply;
    sustain.owner = "blind-AR";
    sustain.buffer_owner = "blind-ar";
    ZOV_TRY(silence_cuff_inject_sustain_rows(config, text_model, job.cache, layout, &job.audio, job.audio_end, sustain));
  }
  // Length and ranges are taken after the trim and the sustain step, so they describe the text
  // that is left.
  const u64 live = job.live_tokens.size();
  const std::vector<VisibleRange> ranges = layout.visible_ranges(live);
  // The last live token is run again at its own slot, since its logits predict the next token.
  // With the text at slot 200 and 12 live tokens, that is slot 211.
  const MaskedTokenPass pass{std::span<const std::uint32_t>(job.live_tokens).last(1), layout.text_start + live - 1,
                             ranges, 0};
  const StreamingLogits logits = ZOV_TRY(passes.run(pass));
  return extract_topk_with_bans(logits.logits, job.topk, model);
}

}  // namespace

Result<BlindArScratchResult> compute_blind_ar_topk_candidates_scratch(const vorel_config::SessionConfig& config,
                                                                      const Model& model, BlindArScratchJob job,
                                                                      MaskedTokenPasses& passes) {
  // The job is passed by reference and its cache is moved out only once the passes are done. On an
  // error the cache is lost with the job, and take_blind_ar_scratch then builds a new one.
  std::vector<std::uint32_t> candidates = ZOV_TRY(job_candidates(config, model.text_model, model, job, passes));
  return BlindArScratchResult{std::move(job.cache), std::move(candidates)};
}

Result<BlindArScratchResult> compute_blind_ar_topk_candidates_scratch(const vorel_config::SessionConfig& config,
                                                                      const text::TextModel& text_model,
                                                                      const Model& model, BlindArScratchJob job) {
  // The passes work on job.cache, so this object has to be finished with it before the move below.
  CacheTokenPasses passes(config, text_model, job.cache);
  std::vector<std::uint32_t> candidates = ZOV_TRY(job_candidates(config, text_model, model, job, passes));
  return BlindArScratchResult{std::move(job.cache), std::move(candidates)};
}

// ---- Worker ----

BlindArWorker::BlindArWorker(BoundedSender<Command> jobs, BoundedReceiver<Outcome> results)
    : jobs_(std::move(jobs)), results_(std::make_shared<ResultEnd>()) {
  // The receiver sits in shared state because a Pending may outlive the worker. It then finds the
  // receiver empty and reports a disconnect.
  results_->receiver.emplace(std::move(results));
}

BlindArWorker::Pending::~Pending() {
  // An outcome nobody asked for is still waited for and discarded; left in the channel, it would
  // be handed to the next job's handle. Destroying an unreceived handle can therefore block until
  // its job ends.
  if (end_) static_cast<void>(receive());
}

Result<BlindArOutcome> BlindArWorker::Pending::receive() {
  // Taking the end out first marks the handle as used, so a second call fails instead of taking
  // another job's outcome.
  const std::shared_ptr<ResultEnd> end = std::move(end_);
  if (!end) return fail("blind-AR job outcome already received");
  std::optional<Outcome> outcome;
  if (end->receiver) outcome = end->receiver->receive();
  if (!outcome) return fail("blind-AR worker disconnected");
  // This can itself be an error: a failed job arrives as an outcome, unlike a lost worker.
  return std::move(*outcome);
}

Result<BlindArWorker::Pending> BlindArWorker::submit(std::uint64_t pulse_idx, BlindArScratchJob job) {
  // The pulse index is used for trace labels; the computation does not see it.
  if (!jobs_.send(Command(Run{pulse_idx, std::move(job)}))) return fail("blind-AR worker is not accepting jobs");
  return Pending(results_);
}

BlindArWorker::Runner BlindArWorker::model_runner(std::shared_ptr<const Model> model) {
  // The captured pointer keeps the model alive as long as the thread may run jobs. The passes use
  // the default configuration, while the session's top-k and sustain settings travel inside the
  // job.
  return [model = std::move(model)](BlindArScratchJob job) {
    return compute_blind_ar_topk_candidates_scratch(vorel_config::SessionConfig::defaults(), model->text_model, *model,
                                                    std::move(job));
  };
}

Result<std::unique_ptr<BlindArWorker>> BlindArWorker::start(Runner runner, std::shared_ptr<ChromeTraceSink> chrome,
                                                            bool signposts) {
  // One slot each: a job can wait while another runs, and a finished outcome can wait for its
  // receiver. A further send blocks until there is room.
  auto [job_tx, job_rx] = bounded_channel<Command>(1);
  auto [result_tx, result_rx] = bounded_channel<Outcome>(1);
  std::unique_ptr<BlindArWorker> worker(new BlindArWorker(std::move(job_tx), std::move(result_rx)));
  auto body = [runner = std::move(runner), chrome = std::move(chrome), signposts, job_end = std::move(job_rx),
               result_end = std::move(result_tx)]() mutable {
    // Ended in this order when the thread ends: the job end first, so that once a receive reports
    // the thread gone, a submit is refused too.
    BoundedSender<Outcome> results = std::move(result_end);
    // Locals are destroyed in reverse order of declaration, so declaring this one second makes it
    // end first.
    BoundedReceiver<Command> jobs = std::move(job_end);
    // An exception leaving the thread function would terminate the process. Caught here, it ends
    // the thread, both channel ends close and a waiting receive reports the disconnect.
    try {
      // The outer optional is empty when the sender is gone; an empty command inside it is the
      // destructor's request to stop.
      while (std::optional<Command> command = jobs.receive()) {
        if (!*command) break;
        Run run = std::move(**command);
        // Interval and span last until the end of the iteration, so they include time spent
        // blocked on sending. The elapsed time in the outcome covers the runner alone.
        std::optional<vorel_metal4::signpost::IntervalGuard> interval;
        if (signposts) interval.emplace("blind_worker", run.pulse_idx);
        std::optional<ChromeTraceSpan> span;
        if (chrome) {
          span.emplace(chrome, "blind_ar.worker", "decode", kBlindArTraceThread,
                       fmt::format("{{\"pulse_idx\":{}}}", run.pulse_idx));
        }
        const Clock::time_point started = Clock::now();
        const OverlapQueueScope queue;
        Result<BlindArScratchResult> done = runner(std::move(run.job));
        // A failed job is passed on as its error and the loop continues with the next one.
        Outcome outcome = done ? Outcome(BlindArOutcome{std::move(*done), Clock::now() - started})
                               : Outcome(vorel_core::Unexpected(std::move(done.error())));
        // Sending fails once the receiving end is closed, which happens when the worker is being
        // destroyed.
        if (!results.send(std::move(outcome))) break;
      }
    } catch (const std::exception& e) {
      vorel_core::log::get(kTarget)->error("blind-AR worker ended by an exception: {}", e.what());
    } catch (...) {
      vorel_core::log::get(kTarget)->error("blind-AR worker ended by an exception");
    }
  };
  try {
    worker->thread_ = std::thread(std::move(body));
    pthread_setname_np(worker->thread_.native_handle(), "zov-blind-ar");
  } catch (const std::system_error& e) {
    // Returning destroys the worker object, whose destructor skips the join as no thread was
    // started.
    return fail(fmt::format("blind-AR worker thread could not start: {}", e.what()));
  }
  return worker;
}

BlindArWorker::~BlindArWorker() {
  // Closing the result end first frees a thread blocked handing over an outcome.
  results_->receiver.reset();
  // The result is ignored because the thread may have ended already. A job in progress is not
  // interrupted, so the join waits for it.
  static_cast<void>(jobs_.send(std::nullopt));
  if (thread_.joinable()) thread_.join();
}

// ---- Session ----

Result<void> MetalSession::ensure_blind_ar_worker() {
  // Started on first use. If the start fails, the pointer stays empty and a later call tries
  // again.
  if (blind_ar_worker) return {};
  blind_ar_worker = ZOV_TRY(BlindArWorker::start(BlindArWorker::model_runner(model), chrome, config.signposts_enabled));
  return {};
}

Result<text::StreamingKvCache> MetalSession::take_blind_ar_scratch() {
  // The session's slot is emptied here, so a scratch that is not put back is simply replaced by a
  // new one next time. Reusing it saves building a cache for each job.
  text::StreamingKvCache scratch =
      blind_ar_scratch ? *std::exchange(blind_ar_scratch, std::nullopt) : text::StreamingKvCache(kv_cache.num_layers());
  scratch.batched_shift_moves = config.kv_shift_batched;
  ZOV_TRY(scratch.refresh_valid_prefix_from(kv_cache));
  return scratch;
}

BlindArScratchJob MetalSession::blind_ar_job(text::StreamingKvCache scratch, std::vector<std::uint32_t> live_tokens,
                                             FixcapLayout layout, audio_metal::encoder::EncodedAudioFeatures audio) const {
  // Tokens, layout and settings go in by value, so later changes to the session's own do not reach
  // a running job.
  return BlindArScratchJob{
      .cache = std::move(scratch),
      .live_tokens = std::move(live_tokens),
      .layout = std::move(layout),
      .audio = std::move(audio),
      .prefix_len = audio_region_start,
      .audio_end = audio_region_end,
      .topk = config.blind_ar_topk,
      .sustain_frames = config.blind_ar_sustain_frames,
      .sustain_noise = config.blind_ar_sustain_noise,
      .sustain_decay = config.sustain_decay,
      .sustain_use_prev_row = config.sustain_use_prev_row,
  };
}

Result<std::optional<BlindArScratchJob>> MetalSession::take_blind_ar_overlap_job() {
  namespace features = model::tq1s_metal::features;
  // The pending flag stays set here, as it does when the later conditions are not met: the
  // speculation has not been done, only not taken as an overlap job.
  if (!speculation_pending || !features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load() ||
      !features::BLIND_AR_PREFILL_OVERLAP_ENABLED.load()) {
    return std::nullopt;
  }
  SpeculationCarry& carry = text.speculation;
  // Too little text cancels the speculation, and drafts from an earlier pulse are cleared so that
  // they are not used for this one.
  if (text.live_tokens.size() < config.blind_ar_min_live_tokens) {
    speculation_pending = false;
    carry.blind_draft.reset();
    carry.blind_candidates.clear();
    carry.language_beam_heads.clear();
    return std::nullopt;
  }
  if (config.language_beam_enabled || !fixcap_layout || !previous_audio_features || config.blind_ar_topk == 0) {
    return std::nullopt;
  }
  text::StreamingKvCache scratch = ZOV_TRY(take_blind_ar_scratch());
  // Cleared after the scratch is ready, so a failed refresh leaves the speculation pending.
  speculation_pending = false;
  return blind_ar_job(std::move(scratch), text.live_tokens, *fixcap_layout, *previous_audio_features);
}

void MetalSession::apply_blind_ar_candidates(std::vector<std::uint32_t> candidates,
                                             std::chrono::steady_clock::duration elapsed) {
  SpeculationCarry& carry = text.speculation;
  // Timing is recorded even for an empty list, which otherwise leaves the carried draft as it was.
  carry.last_blind_ar_elapsed = elapsed;
  timings.decode_ar_blind.record(elapsed);
  if (candidates.empty()) return;
  if (config.blind_ar_trace_path) {
    // The draft position is the live length, the index the draft would take: with 12 live tokens
    // it is 12.
    append_record_line(*config.blind_ar_trace_path,
                       fmt::format(R"({{"pulse_idx":{},"draft_position":{},"draft":{},"candidates":[{}]}})",
                                   input.pulses_done, text.live_tokens.size(), candidates.front(), join_ids(candidates)));
  }
  // The best candidate is copied out before the list is moved on the next line.
  carry.blind_draft = candidates.front();
  carry.blind_candidates = std::move(candidates);
  carry.language_beam_heads.clear();
}

}  // namespace vorel_metal::session
