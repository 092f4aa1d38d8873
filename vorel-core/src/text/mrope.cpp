#include "vorel-core/src/text/mrope.h"

#include <cmath>

namespace vorel_core::text::mrope {

Result<InterleavedMRoPE> InterleavedMRoPE::new_strict_metal_skeleton(size_t head_dim,
                                                                     std::array<size_t, 3> mrope_section,
                                                                     double rope_theta) {
  const size_t half = head_dim / 2;
  // Summed with overflow checks: sections that wrap round to head_dim/2 are refused too.
  size_t sum = 0;
  if (__builtin_add_overflow(mrope_section[0], mrope_section[1], &sum) ||
      __builtin_add_overflow(sum, mrope_section[2], &sum) || sum != half) {
    return fail("mrope_section sum must equal head_dim/2");
  }
  // The tables hold 2 * (head_dim / 2) values per row; an odd width would leave rows short of
  // head_dim and readers of [positions][head_dim] past the end.
  if (head_dim % 2 != 0) return fail(fmt::format("mrope head_dim must be even, got {}", head_dim));
  std::vector<float> inv_freq(half);
  for (size_t i = 0; i < half; ++i) {
    const double exponent = static_cast<double>(2 * i) / static_cast<double>(head_dim);
    inv_freq[i] = static_cast<float>(1.0 / std::pow(rope_theta, exponent));
  }
  return InterleavedMRoPE(std::move(inv_freq));
}

std::pair<std::vector<float>, std::vector<float>> InterleavedMRoPE::forward_range_f32(size_t start,
                                                                                      size_t end) const {
  std::vector<float> cos;
  std::vector<float> sin;
  if (start >= end) return {std::move(cos), std::move(sin)};
  cos.reserve((end - start) * head_dim());
  sin.reserve((end - start) * head_dim());
  for (size_t p = start; p < end; ++p) append_pos_into(inv_freq_, p, cos, sin);
  return {std::move(cos), std::move(sin)};
}

void InterleavedMRoPE::append_pos_into(std::span<const float> inv_freq, size_t position, std::vector<float>& cos,
                                       std::vector<float>& sin) {
  const float q = static_cast<float>(position);
  const size_t cos_row = cos.size();
  const size_t sin_row = sin.size();
  for (const float f : inv_freq) {
    const float angle = f * q;
    cos.push_back(std::cos(angle));
    sin.push_back(std::sin(angle));
  }
  // Upper half of the head: the same values again.
  for (size_t i = 0; i < inv_freq.size(); ++i) {
    const float c = cos[cos_row + i];
    const float s = sin[sin_row + i];
    cos.push_back(c);
    sin.push_back(s);
  }
}

}  // namespace vorel_core::text::mrope
