// Kernel parameter records shared by the text kernels and their host encoders: plain sequences of
// 4-byte u32 / f32 fields in the order the kernel reads them. Each group keeps its records in one
// block below.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::model::metal {

// ---- Row projections ----

struct Tq1sProjectParams {
  std::uint32_t blocks_per_row;
  std::uint32_t qbytes;
  std::uint32_t start_row;
  std::uint32_t out_rows;
};
static_assert(sizeof(Tq1sProjectParams) == 16 && std::is_trivially_copyable_v<Tq1sProjectParams>);

// ---- Utility kernels (copy, fill, cast, add, bf16 rounding) ----

struct Tq1sUnaryParams {
  std::uint32_t len;  // number of elements
};
static_assert(sizeof(Tq1sUnaryParams) == 4 && std::is_trivially_copyable_v<Tq1sUnaryParams>);

struct Tq1sFillU32Params {
  std::uint32_t len;
  std::uint32_t bits;  // the 32-bit pattern to store
};
static_assert(sizeof(Tq1sFillU32Params) == 8 && std::is_trivially_copyable_v<Tq1sFillU32Params>);

}  // namespace vorel_metal::model::metal
