// Layer-input dumps of the text decoder's prefill layers: GPU buffers queued on the encoding
// thread while a recording is built and written, after it completed, as "{label}_l{layer:02}_s{seq:04}"
// .bin (raw f32, row-major) and .json into the directory named by ZOV_DUMP_LAYER_INPUTS.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::model::tq1s_metal::dump_inputs {

// Sequence number of the layer-input dumps; never reset.
inline std::atomic<std::uint64_t> SEQ{0};

// The manifest of one layer-input dump, serialised with its fields in this order.
struct LayerInputDumpManifest {
  std::string label;
  std::uint64_t layer = 0;
  std::uint64_t seq = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// The dump directory: read from ZOV_DUMP_LAYER_INPUTS and created on first use (once per process);
// absent when the variable is unset, empty or not UTF-8, or the directory cannot be made.
const std::optional<std::string>& dump_dir();

// With a dump directory: keeps `buffer` alive on this thread's pending list until the flush. A
// label that would leave the directory (a "/" or "..") is refused and logged.
void queue_dump(std::string_view label, std::uint64_t layer, std::uint64_t rows, std::uint64_t cols,
                const buffers::MetalBufferHandle& buffer);

// With a dump directory: queues a dump whose data this pass did not leave in a buffer; only its
// manifest is written, with "not_produced" giving `reason` after the other fields.
void queue_unproduced_dump(std::string_view label, std::uint64_t layer, std::uint64_t rows, std::uint64_t cols,
                           std::string_view reason);

// Writes and removes every pending dump of this thread, in queue order; the first error stops the
// flush and drops the remaining entries.
vorel_core::Result<void> flush_pending();

// Entries on this thread's pending list.
std::size_t pending_count();
// Drops the entries queued on this thread after the first `count` (a recording that never ran).
void discard_pending_after(std::size_t count);

}  // namespace vorel_metal::model::tq1s_metal::dump_inputs
