/*
 * Turns the begin and end of an interval into a signpost name and a message, and sends both to the
 * USDT probes and the in-process recorder. Begin draws a fresh id from an atomic counter, end
 * takes the id from the caller, and both go through emit(), so they are formatted alike. Open
 * intervals are not tracked: the two ends match only if the caller passes the same stage, value
 * and id again.
 */
#include "platform/signpost/src/signpost_shim.h"

#include "platform/signpost/src/recorder.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// Has to be defined before sys/sdt.h is included, because the header then makes each probe refer
// to its semaphore variable.
#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

// USDT semaphores: a tracer attached to a probe increments its semaphore.
extern "C" {
// The probe macros build these names from provider, probe and the suffix "_semaphore", so neither
// the names nor the C linkage can change on their own.
unsigned short zov_interval_begin_semaphore __attribute__((section(".probes"))) = 0;
unsigned short zov_interval_end_semaphore __attribute__((section(".probes"))) = 0;
}

namespace {

constexpr std::uint64_t NULL_ID = 0;
constexpr std::uint64_t INVALID_ID = ~std::uint64_t{0};

// The process-wide log handle of the intervals.
struct LogHandle {
  const char* subsystem;
  const char* category;

  // The semaphores are changed from outside the program, so the volatile reads force a fresh load
  // on each call. A tracer on either probe enables both ends.
  bool enabled() const {
    return zov_platform::signpost::recorder_enabled() ||
           *static_cast<volatile unsigned short*>(&zov_interval_begin_semaphore) != 0 ||
           *static_cast<volatile unsigned short*>(&zov_interval_end_semaphore) != 0;
  }
};

const LogHandle& log_handle() {
  static const LogHandle handle{"com.torvamel.zov", "PointsOfInterest"};
  return handle;
}

std::atomic<std::uint64_t> next_id{0};

std::uint64_t generate_id() {
  for (;;) {
    // fetch_add returns the old value, so the first id is 1. Relaxed order is enough because the
    // ids only need to be distinct. On wrap-around the loop skips all-ones and then 0.
    const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != NULL_ID && id != INVALID_ID) return id;
  }
}

struct SignpostName {
  const char* stage;
  const char* signpost;
};

// Stage names with their own signpost name; any other stage is shown under "zov".
constexpr SignpostName SIGNPOST_NAMES[] = {
    {"audio_encode", "audio"},    {"blind_ar_pending", "blind_pending"},
    {"blind_worker", "blind"},    {"commit_bookkeeping", "commit"},
    {"finalize", "final"},        {"fused_prefill", "prefill"},
    {"join_wait", "join"},        {"prefill_call", "pf_call"},
    {"pulse", "pulse"},           {"resume", "resume"},
    {"decode", "decode"},
};
constexpr const char* FALLBACK_SIGNPOST = "zov";

// The signpost name of a stage, or nullptr for the fallback.
const char* lookup(const char* stage) {
  for (const SignpostName& entry : SIGNPOST_NAMES) {
    if (std::strcmp(entry.stage, stage) == 0) return entry.signpost;
  }
  return nullptr;
}

void emit(zov_platform::signpost::Phase phase, const char* stage, std::uint64_t value, std::uint64_t id) {
  const LogHandle& log = log_handle();
  // Must come before lookup(), since strcmp needs a real string.
  if (stage == nullptr) stage = "";
  const char* signpost = lookup(stage);
  // Tested before any formatting, so a disabled call does no string work. Each end tests it anew,
  // so switching signposts on or off within an interval can leave just one of its ends.
  if (id == NULL_ID || id == INVALID_ID || !log.enabled()) return;
  char message[192];
  const auto v = static_cast<unsigned long long>(value);
  if (signpost != nullptr) {
    std::snprintf(message, sizeof message, "p=%llu", v);
  } else {
    signpost = FALLBACK_SIGNPOST;
    // Output is cut to 191 characters plus the terminator, so a very long stage name can push out
    // the value.
    std::snprintf(message, sizeof message, "%s p=%llu", stage, v);
  }
  const char* text = message;
  if (phase == zov_platform::signpost::Phase::Begin) {
    // The probe name is a macro token rather than a runtime value, hence one call per phase.
    STAP_PROBE4(zov, interval_begin, signpost, text, value, id);
  } else {
    STAP_PROBE4(zov, interval_end, signpost, text, value, id);
  }
  zov_platform::signpost::record(phase, signpost, text, id);
}

}  // namespace

extern "C" uint64_t zov_signpost_interval_begin(const char* name, uint64_t value) {
  log_handle();
  const std::uint64_t id = generate_id();
  emit(zov_platform::signpost::Phase::Begin, name, value, id);
  return id;
}

extern "C" void zov_signpost_interval_end(const char* name, uint64_t value, uint64_t id) {
  emit(zov_platform::signpost::Phase::End, name, value, id);
}
