/*
 * Encodes rows of floats into packed blocks, each handled independently of the others.
 * quantize_row copies 32 values, rotates them with tq_rht_forward and passes them to
 * encode_rotated_block, which picks the encoder by format. The centroid formats search for two
 * scales and then refine them, while the 8-bit format derives its scales from the peak of each
 * half. Both paths end with the scales written ahead of the bit-packed codes.
 */
#include "vorel-core/src/text/turboquant.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "zov-numeric/src/half.h"

namespace vorel_core::text::turboquant {

namespace {

constexpr float kTinyScale = 1e-10f;

// A scale at or below the threshold, or NaN, gives 0 instead of a huge or infinite factor, so
// finite values in that half all normalise to zero.
float inverse_scale(float d) { return d > kTinyScale ? 1.0f / d : 0.0f; }

// Stores the low byte first by shifting, so the layout does not depend on the host's byte order.
void write_scales(float d0, float d1, uint8_t* out) {
  const uint16_t h0 = zov_numeric::f32_to_f16_bits(d0);
  const uint16_t h1 = zov_numeric::f32_to_f16_bits(d1);
  out[0] = static_cast<uint8_t>(h0);
  out[1] = static_cast<uint8_t>(h0 >> 8);
  out[2] = static_cast<uint8_t>(h1);
  out[3] = static_cast<uint8_t>(h1 >> 8);
}

// Natural-order Walsh-Hadamard butterflies, strides 1 to 16.
void butterflies(float* v) {
  // Each pass pairs i with i + h, where bit h of i is clear: h = 4 pairs 0 with 4, 1 with 5, and
  // so on. No scaling happens here, so running all passes twice multiplies the input by 32.
  for (size_t h = 1; h < TQ_BLOCK_VALUES; h <<= 1) {
    for (size_t i = 0; i < TQ_BLOCK_VALUES; ++i) {
      if (i & h) continue;
      const float a = v[i];
      const float b = v[i + h];
      v[i] = a + b;
      v[i + h] = a - b;
    }
  }
}

// Codes are not masked to their width, so a q value too large for the format would spill into its
// neighbour's bits.
void pack_codes(TurboQuantWeightFormat format, const uint8_t* q, uint8_t* codes) {
  switch (format.value()) {
    case TurboQuantWeightFormat::Tq3_1s:
      // Eight 3-bit codes fill three bytes, lowest bits first. Codes 2 and 5 straddle byte
      // borders: code 2 puts its low two bits in byte 0 and its top bit in byte 1.
      for (size_t g = 0; g < 4; ++g) {
        const uint8_t* p = q + 8 * g;
        uint8_t* o = codes + 3 * g;
        o[0] = static_cast<uint8_t>(p[0] | p[1] << 3 | (p[2] & 3) << 6);
        o[1] = static_cast<uint8_t>(p[2] >> 2 | p[3] << 1 | p[4] << 4 | (p[5] & 1) << 7);
        o[2] = static_cast<uint8_t>(p[5] >> 1 | p[6] << 2 | p[7] << 5);
      }
      return;
    case TurboQuantWeightFormat::Tq4_1s:
      for (size_t j = 0; j < TQ_BLOCK_VALUES; j += 2) codes[j / 2] = static_cast<uint8_t>(q[j] | q[j + 1] << 4);
      return;
    case TurboQuantWeightFormat::Tq6_1s:
      // Four 6-bit codes form a 24-bit word, stored low byte first. Codes 1, 2, 3, 4 give
      // 0x103081, written as 81 30 10.
      for (size_t g = 0; g < 8; ++g) {
        const uint8_t* p = q + 4 * g;
        const uint32_t word = uint32_t{p[0]} | uint32_t{p[1]} << 6 | uint32_t{p[2]} << 12 | uint32_t{p[3]} << 18;
        codes[3 * g] = static_cast<uint8_t>(word);
        codes[3 * g + 1] = static_cast<uint8_t>(word >> 8);
        codes[3 * g + 2] = static_cast<uint8_t>(word >> 16);
      }
      return;
    case TurboQuantWeightFormat::Tq8_1s:
      std::memcpy(codes, q, TQ_BLOCK_VALUES);
      return;
  }
}

// Scale search over TQ_SCALE_SEARCH, then six refinement passes; returns the binary32 scales and
// the codes they give.
template <size_t N, class Bin>
void encode_centroid_block(const float* v, const std::array<float, N>& c, Bin bin, float (&d)[2], uint8_t* q) {
  // The root mean square of each 16-value half (0.0625 is 1/16) is the starting scale that the
  // search multiplies.
  float rms[2];
  for (size_t h = 0; h < 2; ++h) {
    float s = 0.0f;
    for (size_t j = 16 * h; j < 16 * h + 16; ++j) s += v[j] * v[j];
    rms[h] = std::sqrt(s * 0.0625f);
  }

  float best_error = std::numeric_limits<float>::infinity();
  d[0] = rms[0];
  d[1] = rms[1];
  // Both halves share one multiplier, judged by their summed error. The strict comparison keeps
  // the earlier of two equal trials, and if no error compares below infinity the plain RMS scales
  // remain.
  for (const float m : TQ_SCALE_SEARCH) {
    const float trial[2] = {rms[0] * m, rms[1] * m};
    const float inv[2] = {inverse_scale(trial[0]), inverse_scale(trial[1])};
    float error = 0.0f;
    for (size_t j = 0; j < TQ_BLOCK_VALUES; ++j) {
      const size_t h = j / 16;
      const float r = v[j] - trial[h] * c[bin(v[j] * inv[h])];
      error += r * r;
    }
    if (error < best_error) {
      best_error = error;
      d[0] = trial[0];
      d[1] = trial[1];
    }
  }

  // With the codes held fixed, the scale of least squared error is sum(v*c) / sum(c*c). Refitting
  // can move values to other codes, hence the repeats. In tq4, a half of sixteen 2.0 values at d =
  // 1.6 gets centroid 1.256231, and the refit gives about 1.592.
  for (int iteration = 0; iteration < 6; ++iteration) {
    for (size_t h = 0; h < 2; ++h) {
      const float inv = inverse_scale(d[h]);
      float num = 0.0f;
      float den = 0.0f;
      for (size_t j = 16 * h; j < 16 * h + 16; ++j) {
        const float cq = c[bin(v[j] * inv)];
        num += v[j] * cq;
        den += cq * cq;
      }
      if (den > kTinyScale) d[h] = num / den;
    }
  }

  // The last pass may have changed d, so the codes are taken again from the final scales.
  for (size_t h = 0; h < 2; ++h) {
    const float inv = inverse_scale(d[h]);
    for (size_t j = 16 * h; j < 16 * h + 16; ++j) q[j] = bin(v[j] * inv);
  }
}

// Maps the peak of each half to 127 and stores steps offset by 128, so codes run from 1 to 255 and
// 128 means zero. With a peak of 2.54 the step is 0.02, and -1.0 becomes -50, stored as 78.
void encode_tq8_block(const float* v, float (&d)[2], uint8_t* q) {
  for (size_t h = 0; h < 2; ++h) {
    float a = 0.0f;
    for (size_t j = 16 * h; j < 16 * h + 16; ++j) a = std::max(a, std::fabs(v[j]));
    d[h] = a > kTinyScale ? a / 127.0f : 0.0f;
    for (size_t j = 16 * h; j < 16 * h + 16; ++j) {
      // Also catches a peak just above the threshold whose 127th part falls to it or below.
      if (!(d[h] > kTinyScale)) {
        q[j] = 128;
        continue;
      }
      float r = std::round(v[j] / d[h]);  // halves away from zero
      // Has to come before the cast, since clamp lets NaN through and converting NaN to int is
      // undefined. An infinite peak gets here as infinity divided by infinity.
      if (std::isnan(r)) r = 0.0f;
      r = std::clamp(r, -127.0f, 127.0f);
      q[j] = static_cast<uint8_t>(static_cast<int>(r) + 128);
    }
  }
}

}  // namespace

Result<TurboQuantWeightFormat> TurboQuantWeightFormat::parse(std::string_view text) {
  if (text == "tq3_1s") return TurboQuantWeightFormat(Tq3_1s);
  if (text == "tq4_1s") return TurboQuantWeightFormat(Tq4_1s);
  if (text == "tq6_1s") return TurboQuantWeightFormat(Tq6_1s);
  if (text == "tq8_1s") return TurboQuantWeightFormat(Tq8_1s);
  return fail(fmt::format("unsupported TurboQuant weight format {}", text));
}

std::string_view TurboQuantWeightFormat::debug() const {
  switch (value_) {
    case Tq3_1s:
      return "Tq3_1s";
    case Tq4_1s:
      return "Tq4_1s";
    case Tq6_1s:
      return "Tq6_1s";
    case Tq8_1s:
      return "Tq8_1s";
  }
  return "Tq?_1s";
}

// With the 1/sqrt(32) factor the rotation is orthonormal, so squared error measured on rotated
// values equals the error on the original ones, up to rounding.
void tq_rht_forward(float* v) {
  for (size_t i = 0; i < TQ_BLOCK_VALUES; ++i) v[i] = v[i] * tq1s_signs[i];
  butterflies(v);
  for (size_t i = 0; i < TQ_BLOCK_VALUES; ++i) v[i] = v[i] * tq1s_inv_sqrt32;
}

// Undoes the forward steps in reverse order: the signs come last, and being 1 or -1 they are their
// own inverse.
void tq_rht_inverse(float* v) {
  butterflies(v);
  for (size_t i = 0; i < TQ_BLOCK_VALUES; ++i) v[i] = v[i] * tq1s_inv_sqrt32 * tq1s_signs[i];
}

Result<std::vector<uint8_t>> TurboQuantWeightBlockCodec::quantize_row(std::span<const float> row) const {
  if (row.size() % TQ_BLOCK_VALUES != 0) {
    return fail(fmt::format("expected row width multiple of {}, got {}", TQ_BLOCK_VALUES, row.size()));
  }
  const size_t blocks = row.size() / TQ_BLOCK_VALUES;
  const size_t block_bytes = format_.block_bytes();
  // An empty row passes the width check and yields an empty vector.
  std::vector<uint8_t> out(blocks * block_bytes, 0);
  for (size_t k = 0; k < blocks; ++k) {
    float v[TQ_BLOCK_VALUES];
    std::memcpy(v, row.data() + k * TQ_BLOCK_VALUES, sizeof v);
    tq_rht_forward(v);
    detail::encode_rotated_block(format_, v, out.data() + k * block_bytes);
  }
  return out;
}

namespace detail {

uint8_t tq3_bin(float u) {
  if (u < -1.644041f) return 0;
  if (u < -1.01587f) return 1;
  if (u < -0.493925f) return 2;
  if (u < -0.008701f) return 3;
  if (u < 0.477664f) return 4;
  if (u < 1.001363f) return 5;
  if (u < 1.633223f) return 6;
  return 7;
}

uint8_t tq4_bin(float u) {
  if (u < -2.400804f) return 0;
  if (u < -1.843532f) return 1;
  if (u < -1.437139f) return 2;
  if (u < -1.099286f) return 3;
  if (u < -0.79955f) return 4;
  if (u < -0.522404f) return 5;
  if (u < -0.258222f) return 6;
  if (u < 0.0f) return 7;
  if (u < 0.258222f) return 8;
  if (u < 0.522404f) return 9;
  if (u < 0.79955f) return 10;
  if (u < 1.099286f) return 11;
  if (u < 1.437139f) return 12;
  if (u < 1.843532f) return 13;
  if (u < 2.400804f) return 14;
  return 15;
}

uint8_t tq6_bin(float u) {
  // First index whose boundary is above u: halve the range from 63 entries (middle 31 first),
  // then one final comparison.
  size_t base = 0;
  size_t size = tq6_boundaries.size();
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (tq6_boundaries[mid] <= u) base = mid;
    size -= half;
  }
  // The loop leaves base at the last boundary not above u, or at 0 if there is none; this
  // comparison tells those cases apart. For u = 0 base is 31 and the code 32; below the first
  // boundary the code is 0.
  return static_cast<uint8_t>(base + (tq6_boundaries[base] <= u ? 1 : 0));
}

void encode_rotated_block(TurboQuantWeightFormat format, const float* v, uint8_t* out) {
  float d[2];
  uint8_t q[TQ_BLOCK_VALUES];
  switch (format.value()) {
    case TurboQuantWeightFormat::Tq3_1s:
      encode_centroid_block(v, tq3_centroids, tq3_bin, d, q);
      break;
    case TurboQuantWeightFormat::Tq4_1s:
      encode_centroid_block(v, tq4_centroids, tq4_bin, d, q);
      break;
    case TurboQuantWeightFormat::Tq6_1s:
      encode_centroid_block(v, tq6_centroids, tq6_bin, d, q);
      break;
    case TurboQuantWeightFormat::Tq8_1s:
      encode_tq8_block(v, d, q);
      break;
  }
  // The scales are rounded to fp16 here, after the codes were chosen with their binary32 values.
  // They take bytes 0 to 3, so the codes start at offset 4.
  write_scales(d[0], d[1], out);
  pack_codes(format, q, out + 4);
}

}  // namespace detail

}  // namespace vorel_core::text::turboquant
