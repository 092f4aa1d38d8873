// The logits of one text-model logits pass: kept in the pass's GPU buffer and read to the host only
// when a row is asked for, with the per-row argmax the pass already computed on the GPU.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::text {

// `values` is empty or holds rows x row_len values; `argmax`, when present, one id per row; row r is
// row row_offset + r of `buffer` (f32, row_len values per row). The buffer is scratch of the pass's
// thread: its contents are this pass's until that thread's next pass takes it (a held handle keeps
// a pooled buffer from being handed out again). A pass that wrote no logits (the fused one-row
// LM-head argmax) leaves `buffer` empty: only its argmax can be read.
struct HostLogits {
  std::vector<float> values;
  std::optional<std::vector<std::int32_t>> argmax;
  std::uint64_t rows = 0;
  std::uint64_t row_len = 0;
  std::optional<model::tq1s_metal::buffers::MetalBufferHandle> buffer;
  std::uint64_t row_offset = 0;

  // Row i as a one-row value sharing the buffer; no GPU work.
  vorel_core::Result<HostLogits> select_row(std::uint64_t i) const;
  // The GPU argmax of a one-row value; none while DEBUG_FORCE_HOST_LOGITS_ARGMAX is set or when the
  // pass computed none (the caller then computes it itself).
  vorel_core::Result<std::optional<std::int32_t>> single_row_argmax() const;
  // The row_len values of a one-row value, from the host copy or read from the buffer.
  vorel_core::Result<std::vector<float>> single_row_values() const;
};

// Whether logits passes read every row to the host (DEBUG_FORCE_HOST_LOGITS_ARGMAX or the session's
// debug_force_host_logits_argmax); such a pass must write its logits, so it never takes the fused
// one-row LM-head argmax.
bool host_logits_forced(const vorel_config::SessionConfig& config);

}  // namespace vorel_metal::text
