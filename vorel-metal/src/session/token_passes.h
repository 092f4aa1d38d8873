// The one seam of every masked token pass a session runs (the pulse decoder's verify, repair and
// step passes, the finalize drain's and the speculation's): ids written at consecutive slots under
// a visible-range mask, logits of the rows from a first row on, and the tail-stop summary the pass
// left. The real form runs the text model on a cache; tests put a scripted decoder behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::session {

using model::tq1s_metal::AudioFrontierTailStopSummary;
using text::VisibleRange;

// `ids` go to slots [start, start + ids.size()); each query row sees `ranges` up to its own slot;
// the logits are rows first_row .. ids.size() - 1 (row i predicts the token after ids[i]).
struct MaskedTokenPass {
  std::span<const std::uint32_t> ids;
  std::uint64_t start = 0;
  std::span<const VisibleRange> ranges;
  std::uint64_t first_row = 0;
};

class MaskedTokenPasses {
 public:
  virtual ~MaskedTokenPasses() = default;
  // One pass. It takes this thread's tail-stop context (`text::audio_frontier_tail_stop_context`),
  // leaving it inactive: a context installed before a pass is that pass's alone.
  virtual Result<StreamingLogits> run(const MaskedTokenPass& pass) = 0;
  // Takes the summary the last pass with an active context left, if any.
  virtual std::optional<AudioFrontierTailStopSummary> take_tail_stop_summary() = 0;
  // The cache's `kv_state_digest` for the tensor trace; none without a cache behind the seam.
  virtual std::optional<std::uint64_t> kv_state_digest() const { return std::nullopt; }
};

// The real form: `masked_token_pass` on `cache` (key count max(end, the cache's longest layer),
// logits asked for, under the strict-streaming flag); the summary from the text decoder's slot.
class CacheTokenPasses final : public MaskedTokenPasses {
 public:
  CacheTokenPasses(const vorel_config::SessionConfig& config, const text::TextModel& model,
                   text::StreamingKvCache& cache)
      : config_(config), model_(model), cache_(cache) {}

  Result<StreamingLogits> run(const MaskedTokenPass& pass) override;
  std::optional<AudioFrontierTailStopSummary> take_tail_stop_summary() override;
  std::optional<std::uint64_t> kv_state_digest() const override;

 private:
  const vorel_config::SessionConfig& config_;
  const text::TextModel& model_;
  text::StreamingKvCache& cache_;
};

}  // namespace vorel_metal::session
