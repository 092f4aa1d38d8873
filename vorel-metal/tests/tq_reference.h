// Independent references of the TurboQuant kernel and encoder tests: f64 block rotation, weights
// quantised by the CPU codec and decoded here from their bit layout (not through the kernel
// helpers), and a scalar transcription of the GPU's TQ6 activation quantiser.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vorel-core/src/text/turboquant.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq_reference {

namespace tq = vorel_core::text::turboquant;

// Forward (inverse = false) or inverse block rotation of 32 values in f64.
template <class T>
std::vector<double> rotate_f64(const T* v, bool inverse) {
  std::vector<double> x(32);
  for (int i = 0; i < 32; ++i) x[i] = inverse ? double(v[i]) : double(v[i]) * tq::tq1s_signs[i];
  for (int h = 1; h < 32; h <<= 1)
    for (int i = 0; i < 32; ++i)
      if (!(i & h)) {
        const double a = x[i], b = x[i + h];
        x[i] = a + b;
        x[i + h] = a - b;
      }
  for (int i = 0; i < 32; ++i) x[i] = x[i] / std::sqrt(32.0) * (inverse ? tq::tq1s_signs[i] : 1.0);
  return x;
}

// Code j of a block, read straight from the bit layout (bits j*b .. j*b+b-1, little-endian).
inline uint32_t code_at(const uint8_t* codes, uint32_t bits, uint32_t j) {
  uint32_t q = 0;
  for (uint32_t k = 0; k < bits; ++k) q |= ((codes[(j * bits + k) / 8] >> ((j * bits + k) % 8)) & 1u) << k;
  return q;
}

// A weight quantised by the CPU codec: its packed blocks, the GPU split (fp16 scale pairs, code
// bytes) and its values decoded in f64 (rotated domain, [row][column]).
struct HostWeight {
  tq::TurboQuantWeightFormat format = tq::TurboQuantWeightFormat::Tq4_1s;
  uint32_t rows = 0, blocks_per_row = 0;
  std::vector<uint8_t> packed;
  std::vector<uint16_t> scales;
  std::vector<uint8_t> qs;
  std::vector<double> decoded;

  uint32_t qbytes() const { return static_cast<uint32_t>(format.code_bytes()); }
  double at(size_t row, size_t col) const { return decoded[row * blocks_per_row * 32 + col]; }
};

inline HostWeight quantize_weight(tq::TurboQuantWeightFormat format, const std::vector<float>& values, uint32_t rows,
                                  uint32_t blocks_per_row) {
  HostWeight w;
  w.format = format;
  w.rows = rows;
  w.blocks_per_row = blocks_per_row;
  const size_t width = size_t{blocks_per_row} * 32, qb = format.code_bytes(), bb = format.block_bytes();
  const tq::TurboQuantWeightBlockCodec codec(format);
  for (uint32_t r = 0; r < rows; ++r) {
    auto bytes = codec.quantize_row(std::span<const float>(values.data() + r * width, width));
    EXPECT_TRUE(bytes.has_value());
    w.packed.insert(w.packed.end(), bytes->begin(), bytes->end());
  }
  const uint32_t bits = format.bits_per_value();
  for (size_t b = 0; b < size_t{rows} * blocks_per_row; ++b) {
    const uint8_t* block = w.packed.data() + b * bb;
    const uint16_t d[2] = {static_cast<uint16_t>(block[0] | block[1] << 8),
                           static_cast<uint16_t>(block[2] | block[3] << 8)};
    w.scales.push_back(d[0]);
    w.scales.push_back(d[1]);
    w.qs.insert(w.qs.end(), block + 4, block + 4 + qb);
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t q = code_at(block + 4, bits, j);
      const double scale = zov_numeric::f16_bits_to_f32(d[j / 16]);
      double c = 0;
      switch (format.value()) {
        case tq::TurboQuantWeightFormat::Tq3_1s: c = tq::tq3_centroids[q]; break;
        case tq::TurboQuantWeightFormat::Tq4_1s: c = tq::tq4_centroids[q]; break;
        case tq::TurboQuantWeightFormat::Tq6_1s: c = tq::tq6_centroids[q]; break;
        case tq::TurboQuantWeightFormat::Tq8_1s: c = double(int(q) - 128); break;
      }
      w.decoded.push_back(c * scale);
    }
  }
  return w;
}

// ---- the GPU activation quantiser, transcribed ----

// Sum over 32 lanes by the exclusive-or butterfly 16, 8, 4, 2, 1; the value every lane ends with.
inline float butterfly_sum(const float* x) {
  float a[32];
  std::copy(x, x + 32, a);
  for (uint32_t h = 16; h >= 1; h /= 2) {
    float next[32];
    for (uint32_t i = 0; i < 32; ++i) next[i] = a[i] + a[i ^ h];
    std::copy(next, next + 32, a);
  }
  return a[0];
}

// (sum over values 0-15, sum over 16-31), each half summed over all lanes with the other masked.
inline std::array<float, 2> masked_half_sums(const float* x) {
  float lo[32], hi[32];
  for (uint32_t j = 0; j < 32; ++j) {
    lo[j] = j < 16 ? x[j] : 0.0f;
    hi[j] = j < 16 ? 0.0f : x[j];
  }
  return {butterfly_sum(lo), butterfly_sum(hi)};
}

inline float ref_det_exp(float x) {
  x = x > -87.336544f ? x : -87.336544f;
  x = x < 88.722839f ? x : 88.722839f;
  const float fk = std::floor(x * 1.4426950408889634f + 0.5f);
  const float r = (x - fk * 0.6931471824645996f) - fk * (-1.9046542445529894e-9f);
  float p = 1.3886382e-3f;
  for (float c : {8.3338577e-3f, 4.1666666e-2f, 1.6666667e-1f, 0.5f, 1.0f, 1.0f}) p = p * r + c;
  const int e = std::clamp(static_cast<int>(fk) + 127, 0, 254);
  return p * std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

// One block quantised as the GPU quantiser does it: rotation, RMS seed, six refinement steps,
// scales and packed codes. Sums are the masked butterfly sums.
inline void ref_quantize_block(const float* x, uint16_t* scales, uint8_t* codes) {
  float v[32];
  std::copy(x, x + 32, v);
  tq::tq_rht_forward(v);
  float sq[32];
  for (int j = 0; j < 32; ++j) sq[j] = v[j] * v[j];
  const auto s = masked_half_sums(sq);
  float d[2] = {std::sqrt(s[0] / 16.0f), std::sqrt(s[1] / 16.0f)};
  auto code_of = [&](int j) {
    const float dh = d[j / 16];
    const float inv = dh > 1e-10f ? 1.0f / dh : 0.0f;
    return tq::detail::tq6_bin(v[j] * inv);
  };
  for (int iter = 0; iter < 6; ++iter) {
    float vc[32], cc[32];
    for (int j = 0; j < 32; ++j) {
      const float c = tq::tq6_centroids[code_of(j)];
      vc[j] = v[j] * c;
      cc[j] = c * c;
    }
    const auto num = masked_half_sums(vc), den = masked_half_sums(cc);
    for (int h = 0; h < 2; ++h)
      if (den[h] > 1e-10f) d[h] = num[h] / den[h];
  }
  scales[0] = zov_numeric::f32_to_f16_bits(d[0]);
  scales[1] = zov_numeric::f32_to_f16_bits(d[1]);
  std::fill(codes, codes + 24, 0);
  for (int j = 0; j < 32; ++j) {
    const uint32_t q = code_of(j);
    for (int bit = 0; bit < 6; ++bit)
      if (q >> bit & 1u) codes[(6 * j + bit) / 8] |= static_cast<uint8_t>(1u << ((6 * j + bit) % 8));
  }
}

struct Quantized {
  std::vector<uint16_t> scales;  // [B][N][2]
  std::vector<uint8_t> codes;    // [B][N][24]
};

// A batch of quantised rows read from the bytes of its scale and code buffers.
inline Quantized read_quantized(const std::byte* scales, const std::byte* codes, size_t rows, size_t blocks) {
  Quantized out{std::vector<uint16_t>(rows * blocks * 2), std::vector<uint8_t>(rows * blocks * 24)};
  std::memcpy(out.scales.data(), scales, out.scales.size() * 2);
  std::memcpy(out.codes.data(), codes, out.codes.size());
  return out;
}

// Rows of `width` f32 values quantised block by block.
inline Quantized ref_quantize_rows(const std::vector<float>& x, size_t rows, size_t width) {
  const size_t n = width / 32;
  Quantized q{std::vector<uint16_t>(rows * n * 2), std::vector<uint8_t>(rows * n * 24)};
  for (size_t b = 0; b < rows * n; ++b) ref_quantize_block(&x[32 * b], &q.scales[2 * b], &q.codes[24 * b]);
  return q;
}

// 1 / RMS of a row by the 256-thread reduction order.
inline float ref_inv_rms(const float* row, size_t width, float eps) {
  float partial[256];
  for (size_t t = 0; t < 256; ++t) {
    float p = 0.0f;
    for (size_t e = t; e < width; e += 256) p = p + row[e] * row[e];
    partial[t] = p;
  }
  float slots[32] = {};
  for (size_t s = 0; s < 8; ++s) slots[s] = butterfly_sum(&partial[32 * s]);
  return 1.0f / std::sqrt(butterfly_sum(slots) / static_cast<float>(width) + eps);
}

// Value j of block b of row `row` of a TQ6 block set, decoded from the bit layout.
inline double decode_value(const Quantized& q, size_t n, size_t row, size_t b, size_t j) {
  const uint8_t* qs = &q.codes[(row * n + b) * 24];
  return double{tq::tq6_centroids[code_at(qs, 6, static_cast<uint32_t>(j))]} *
         zov_numeric::f16_bits_to_f32(q.scales[(row * n + b) * 2 + j / 16]);
}

}  // namespace vorel_metal::model::tq_reference
