// f64 pieces of the decoder references (one layer, the whole stack): RMSNorm, projections of
// weights decoded in the rotated domain, the rotary phase from f64 angles and K8 / V4 cache slots
// decoded from their bytes (codes times fp16 scales, inverse block rotation).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/tests/tq_reference.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::decoder_reference {

namespace ref = tq_reference;

inline std::vector<double> rms_norm(const double* x, std::size_t n, const std::vector<float>& w, double eps) {
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  const double inv = 1.0 / std::sqrt(ss / double(n) + eps);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * inv * w[i];
  return out;
}

// The projection input as the weights see it: block-rotated, or (`qa`) rounded to f32, quantised to
// TQ6 activation blocks by the transcription of the GPU quantiser (which rotates) and decoded.
inline std::vector<double> weight_domain(const std::vector<double>& x, bool qa) {
  std::vector<double> out;
  if (qa) {
    const std::vector<float> row(x.begin(), x.end());
    const ref::Quantized q = ref::ref_quantize_rows(row, 1, row.size());
    for (std::size_t c = 0; c < row.size(); ++c) out.push_back(ref::decode_value(q, row.size() / 32, 0, c / 32, c % 32));
    return out;
  }
  for (std::size_t b = 0; b < x.size() / 32; ++b) {
    const std::vector<double> r = ref::rotate_f64(x.data() + 32 * b, false);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// x rounded to f32 and then to half, as the simdgroup-matrix kernels stage their operands.
inline double half_of(double x) {
  return zov_numeric::f16_bits_to_f32(zov_numeric::f32_to_f16_bits(static_cast<float>(x)));
}

// W x for the un-rotated input x; `rows` holds out_rows rows of x.size() values in the rotated domain.
// `half_staged`: both operands rounded to half first (the simdgroup-matrix QA kernels).
template <class Rows>
std::vector<double> project_rows(const Rows& rows, std::size_t out_rows, const std::vector<double>& x, bool qa,
                                 bool half_staged = false) {
  std::vector<double> in = weight_domain(x, qa);
  if (half_staged)
    for (double& v : in) v = half_of(v);
  std::vector<double> out(out_rows, 0.0);
  for (std::size_t o = 0; o < out_rows; ++o) {
    double acc = 0;
    for (std::size_t c = 0; c < in.size(); ++c) {
      const double w = double(rows[o * in.size() + c]);
      acc += (half_staged ? half_of(w) : w) * in[c];
    }
    out[o] = acc;
  }
  return out;
}

inline double rope_angle(std::uint64_t pos, std::uint64_t t, std::uint64_t head_dim, double theta) {
  const std::uint64_t half = head_dim / 2;
  return double(pos) * std::pow(theta, -double(t % half) / double(half));
}

// One head (x.size() values) with the rotary phase of position `pos` (rotate-half form).
inline std::vector<double> phased(const std::vector<double>& x, std::uint64_t pos, double theta) {
  const std::uint64_t n = x.size(), half = n / 2;
  std::vector<double> out(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    const double rotated = t < half ? -x[t + half] : x[t - half];
    const double a = rope_angle(pos, t, n, theta);
    out[t] = x[t] * std::cos(a) + rotated * std::sin(a);
  }
  return out;
}

// The head_dim values of one cached head whose first block is `first_block`, canonical domain.
inline std::vector<double> cache_row(const tq1s_metal::Tq1sMetalKvCacheBuffers& c, bool key, std::uint64_t first_block,
                                     std::uint64_t head_dim) {
  namespace tq = vorel_core::text::turboquant;
  const std::uint64_t code_bytes = key ? 32 : 16;
  std::vector<double> out(head_dim);
  for (std::uint64_t i = 0; i < head_dim / 32; ++i) {
    const std::uint64_t b = first_block + i;
    const auto sc = c.scales.with_bytes(c.scales_offset + 4 * b, c.scales_offset + 4 * b + 4);
    const auto cd = c.qs.with_bytes(c.qs_offset + code_bytes * b, c.qs_offset + code_bytes * (b + 1));
    std::uint16_t scales[2];
    std::memcpy(scales, sc.data(), 4);
    const auto* codes = reinterpret_cast<const std::uint8_t*>(cd.data());
    double x[32];
    for (int j = 0; j < 32; ++j) {
      const double code = key ? double(static_cast<std::int8_t>(codes[j]))
                              : double(tq::tq4_centroids[ref::code_at(codes, 4, static_cast<std::uint32_t>(j))]);
      x[j] = code * zov_numeric::f16_bits_to_f32(scales[j / 16]);
    }
    const std::vector<double> r = ref::rotate_f64(x, true);
    std::copy(r.begin(), r.end(), out.begin() + 32 * i);
  }
  return out;
}

// Largest |got - want| over the largest |want|; NaN entries of `want` (not computed) are passed over.
inline double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) continue;
    err = std::max(err, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return err / scale;
}

}  // namespace vorel_metal::model::decoder_reference
