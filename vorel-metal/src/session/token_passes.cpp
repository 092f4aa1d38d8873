/*
 * Forwards each pass to the text model on the borrowed config, model and cache, which must outlive
 * this object.
 */
#include "vorel-metal/src/session/token_passes.h"

#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/fixcap.h"

namespace vorel_metal::session {

Result<StreamingLogits> CacheTokenPasses::run(const MaskedTokenPass& pass) {
  return masked_token_pass(config_, model_, cache_, pass.ids, pass.start, pass.ranges, pass.first_row);
}

std::optional<AudioFrontierTailStopSummary> CacheTokenPasses::take_tail_stop_summary() {
  return model::tq1s_metal::take_audio_frontier_tail_stop_summary();
}

// The qualifier is needed: unqualified, the name would find this member, which takes no argument.
std::optional<std::uint64_t> CacheTokenPasses::kv_state_digest() const { return session::kv_state_digest(cache_); }

}  // namespace vorel_metal::session
