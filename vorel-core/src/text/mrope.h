// Rotary-position tables of the text decoder. Every token has one position for all three MRoPE
// axes, so the sections only partition the half-dimension and the tables are ordinary rotary
// tables in half-split layout: row p holds cos (or sin) of the head_dim/2 angles, written twice.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::text::mrope {

class InterleavedMRoPE {
 public:
  // inv_freq[i] = f32(1 / theta^(2i / head_dim)), computed in f64. Fails unless the three
  // section sizes add up to head_dim / 2.
  static Result<InterleavedMRoPE> new_strict_metal_skeleton(size_t head_dim, std::array<size_t, 3> mrope_section,
                                                            double rope_theta);

  const std::vector<float>& inv_freq() const { return inv_freq_; }
  size_t head_dim() const { return 2 * inv_freq_.size(); }

  // (cos, sin) for positions start .. end - 1, [positions][head_dim] each; empty when start >= end.
  std::pair<std::vector<float>, std::vector<float>> forward_range_f32(size_t start, size_t end) const;

  // Appends the cos and sin rows (2 * inv_freq.size() values each) of one position.
  static void append_pos_into(std::span<const float> inv_freq, size_t position, std::vector<float>& cos,
                              std::vector<float>& sin);

 private:
  explicit InterleavedMRoPE(std::vector<float> inv_freq) : inv_freq_(std::move(inv_freq)) {}
  std::vector<float> inv_freq_;
};

}  // namespace vorel_core::text::mrope
