// Argmax of logits rows on the GPU: the masked argmax of one row (banned and allowed id lists) in a
// command buffer of its own that it waits for, and the per-row argmax encoded into a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"

namespace vorel_metal::model::tq1s_metal {

// The id of the largest finite value of row `row_offset` (row_len values each) that is not banned
// and, when `allowed` is given and non-empty, is allowed; -1 when no id qualifies. Records one
// dispatch of tq1s_masked_argmax_row, commits, waits and reads the id back.
vorel_core::Result<std::int32_t> masked_argmax_row_from_buffer(const buffers::MetalBufferHandle& logits,
                                                               std::uint64_t row_offset, std::uint64_t row_len,
                                                               std::span<const std::int32_t> banned,
                                                               std::optional<std::span<const std::int32_t>> allowed);

// output[r] (i32) = index of the largest value of row r of `rows` rows of `row_len` f32 (the first
// maximum; 0 when no value is above -infinity): one 256-thread group of tq1s_argmax_rows per row.
vorel_core::Result<void> encode_argmax_rows_to_buffer(recording::Tq1sCommandBufferRecording& recording,
                                                      const buffers::MetalBufferHandle& logits,
                                                      const buffers::MetalBufferHandle& output, std::uint64_t rows,
                                                      std::uint64_t row_len);

}  // namespace vorel_metal::model::tq1s_metal
