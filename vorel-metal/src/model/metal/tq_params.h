// Parameter records shared by the text kernels and their host encoders: plain sequences of 4-byte
// u32 / f32 fields in the order the kernels read them.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::model::metal {

// --- Quantised activations: TQ6 activation quantisers and QA projections ---

// Plain and SiLU-multiply TQ6 activation quantisers.
struct Tq1sActivationQuantParams {
  uint32_t blocks_per_row;  // width / 32
};

// RMS normalisation fused with the TQ6 quantiser (f32 rows).
struct Tq1sFusedRmsNormQuantParams {
  uint32_t blocks_per_row;
  float eps;
};

// As above; rows below `bf16_rows` are read from the bf16 buffer, the others from the f32 one.
struct Tq1sFusedBf16PrefixRmsNormQuantParams {
  uint32_t blocks_per_row;
  float eps;
  uint32_t bf16_rows;
};

// QA projections: TQ6 weights times TQ6-quantised activations.
struct Tq1sQuantMmParams {
  uint32_t n_k;             // blocks_per_row * 32 (not read by the kernels)
  uint32_t n_r0;            // out_rows
  uint32_t n_r1;            // activation rows (1 for the one-row kernels)
  uint32_t start_row;       // first weight row
  uint32_t blocks_per_row;
  uint32_t w_qbytes;        // 24
  uint32_t a_qbytes;        // 24
};

static_assert(sizeof(Tq1sActivationQuantParams) == 4);
static_assert(sizeof(Tq1sFusedRmsNormQuantParams) == 8);
static_assert(sizeof(Tq1sFusedBf16PrefixRmsNormQuantParams) == 12);
static_assert(sizeof(Tq1sQuantMmParams) == 28);
static_assert(std::is_trivially_copyable_v<Tq1sQuantMmParams>);

// --- end of quantised activations ---

}  // namespace vorel_metal::model::metal
