/*
 * Widens each pattern on its own, in order: the NaN 0x7f81 becomes 0x7fc1 before conversion, while
 * infinity (0x7f80) passes unchanged.
 */
#include "vorel-metal/src/bf16_values.h"

#include "zov-numeric/src/half.h"

namespace vorel_metal {

std::vector<float> bf16_values_to_f32(std::vector<std::uint16_t> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t b = values[i];
    if ((b & 0x7fffu) > 0x7f80u) b |= 0x0040u;
    out[i] = zov_numeric::bf16_bits_to_f32(b);
  }
  return out;
}

}  // namespace vorel_metal
