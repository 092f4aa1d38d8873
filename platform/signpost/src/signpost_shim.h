// Profiling intervals on the points-of-interest timeline. Each stage name is shown under a fixed signpost name
// with the message "p={value}"; other names are shown under "zov" with "{stage} p={value}". Here an interval
// becomes the USDT probes zov:interval_begin / zov:interval_end (arguments: signpost name, message text, value,
// id) and, while it is enabled, an entry in the in-process recorder (recorder.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens an interval and returns its id (never 0 or all-ones here). Emits only while signposts are enabled
// (the recorder is on or a tracer is attached to a probe); the id is returned either way.
uint64_t zov_signpost_interval_begin(const char* name, uint64_t value);

// Closes the interval `id`; emits nothing for id 0 or all-ones or while signposts are disabled.
void zov_signpost_interval_end(const char* name, uint64_t value, uint64_t id);

#ifdef __cplusplus
}
#endif
