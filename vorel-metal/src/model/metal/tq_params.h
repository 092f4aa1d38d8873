// Parameter records shared by the text kernels and their host encoders: sequences of u32 / f32
// fields in the order the kernels read them.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::model::metal {

// --- Row decoders, row and tile projections, LM-head argmax, argmax of logits rows ---

// Row decoders (tqF_1s_rows, tq4_1s_rows_packed).
struct Tq1sRowsParams {
  uint32_t blocks_per_row;
  uint32_t qbytes;
};

// Row and tile projections (matvec, matmul, tile2, tile_wide and their paired forms, the fused
// tile_wide argmax): weight rows start_row .. start_row + out_rows - 1.
struct Tq1sProjectParams {
  uint32_t blocks_per_row;
  uint32_t qbytes;
  uint32_t start_row;
  uint32_t out_rows;
};

// tq1s_rotate_hidden.
struct Tq1sRotateHiddenParams {
  uint32_t blocks_per_row;
};

// tq1s_masked_argmax_row: the row starts at element row_offset * row_len.
struct Tq1sMaskedArgmaxParams {
  uint32_t row_len;
  uint32_t row_offset;
  uint32_t banned_count;
  uint32_t allow_count;
};

// tq1s_argmax_rows.
struct Tq1sArgmaxRowsParams {
  uint32_t row_len;
  uint32_t rows;
};

static_assert(sizeof(Tq1sRowsParams) == 8 && std::is_trivially_copyable_v<Tq1sRowsParams>);
static_assert(sizeof(Tq1sProjectParams) == 16 && std::is_trivially_copyable_v<Tq1sProjectParams>);
static_assert(sizeof(Tq1sRotateHiddenParams) == 4 && std::is_trivially_copyable_v<Tq1sRotateHiddenParams>);
static_assert(sizeof(Tq1sMaskedArgmaxParams) == 16 && std::is_trivially_copyable_v<Tq1sMaskedArgmaxParams>);
static_assert(sizeof(Tq1sArgmaxRowsParams) == 8 && std::is_trivially_copyable_v<Tq1sArgmaxRowsParams>);

// --- end of the row / tile projection group ---

}  // namespace vorel_metal::model::metal
