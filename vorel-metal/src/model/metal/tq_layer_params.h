// Parameter records of the decoder layer's own kernels, shared by kernels and host encoders.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorel_metal::model::metal {

// tq1s_awq_scale_f32: `len` = rows x cols elements, scaled by column.
struct Tq1sAwqScaleParams {
  uint32_t len;
  uint32_t cols;
};
static_assert(sizeof(Tq1sAwqScaleParams) == 8 && std::is_trivially_copyable_v<Tq1sAwqScaleParams>);

}  // namespace vorel_metal::model::metal
