#include "vorel-metal/src/session/metal_session.h"

#include "vorel-core/src/panic.h"

namespace vorel_metal::session {

Result<std::optional<Event>> MetalSession::next_event() {
  return input.next_event([this] { return tick(); });
}

Result<SessionSummary> MetalSession::finish() {
  return input.finish([this] { return tick(); });
}

// The driver and the model are not built yet, and no MetalSession can be constructed before them:
// these fail rather than claim work they cannot do.
Result<bool> MetalSession::tick() { return vorel_core::fail("MetalSession::tick: the session driver is not built"); }

Result<void> MetalSession::load_shed_audio_kv() {
  return vorel_core::fail("MetalSession::load_shed_audio_kv: the session driver is not built");
}

std::string MetalSession::current_transcript() const {
  vorel_core::panic("MetalSession::current_transcript: the session driver is not built");
}

}  // namespace vorel_metal::session
