// Between the service and the streaming engine: host options become an engine session
// (`make_session`), a session's queued events become the accumulated committed text and a
// transcript snapshot (`drain_events`), and a transcript becomes a `FeedResult`, without the
// language header the model writes ahead of its text (`build_feed_result`, `normalize_transcript`).
// All of it runs on the worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-runtime/src/loaded_model.h"
#include "zov-services/src/service.h"

namespace zov_ffi::streaming_session {

using zov_services::FeedResult;
using zov_services::ZovResult;

// The engine configuration of a service session: the engine defaults, the service's fixed tuning,
// then the host's options.
vorel_config::SessionConfig engine_session_config(const zov_services::SessionConfig& opts);

// A new engine session from the host's options; a refusal is a `TranscriptionError`
// ("create Vorel session: ...").
ZovResult<std::unique_ptr<vorel_metal::session::Session>> make_session(const vorel_runtime::LoadedModel& model,
                                                                      const zov_services::SessionConfig& opts);

// Reads the session's events until none is left or `Finished` arrives, folding them into `text`
// (the accumulated committed text). Returns the last text-bearing event's text, if any.
ZovResult<std::optional<std::string>> drain_events(vorel_metal::session::Session& session, std::string& text);

FeedResult build_feed_result(std::string transcript, std::string_view language, bool is_final);

// (transcript, detected language): the transcript without the model's "language {name}<asr_text>"
// header; the language it names unless `language` forces one.
std::pair<std::string, std::string> normalize_transcript(std::string_view transcript, std::string_view language);

// UTF-16 code units of UTF-8 text (characters above U+FFFF count two), capped at the largest u32.
std::uint32_t utf16_len(std::string_view text);

}  // namespace zov_ffi::streaming_session
