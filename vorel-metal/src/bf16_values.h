// bf16 bit patterns to f32 values for dense tensors.
#pragma once

#include <cstdint>
#include <vector>

namespace vorel_metal {

// Each pattern becomes the upper half of an f32 (lower half zero); NaN patterns are quieted
// (bit 0x0040 set) first.
std::vector<float> bf16_values_to_f32(std::vector<std::uint16_t> values);

}  // namespace vorel_metal
