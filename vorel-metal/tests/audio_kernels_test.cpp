// Audio kernels through their host encoders, both builds, against f64 references: elementwise
// adds, GELU and bias, LayerNorm (and its debug form), the convolution and feature repack, row and
// span copies, and the three attention forms (full, windowed with lookahead, against K/V rings).
// The deterministic build's bytes do not depend on the worker count; failed checks encode nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/metal/audio_params.h"
#include "vorel-metal/tests/audio_kernel_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace ak = audio_metal::kernels;
namespace am = audio_metal::metal;

// Runs the audio kernels on seeded inputs and compares what they wrote with plain f64 loops over
// the same host values. A typical test draws bf16 inputs, opens a FlavourScope for one build,
// creates buffers, encodes through run_step and reads the output back for expect_near_all. The
// inputs are rounded to bf16 on the host unless a test wants the kernel to round, so the reference
// and the GPU start from equal numbers. Some tests compare bytes or error texts instead, where a
// tolerance would hide the property under test.
constexpr double kBf16Rel = 8e-3;  // two bf16 half-ulps


// ---------------------------------------------------------------- elementwise

double gelu_ref(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

TEST(AudioKernels, AddGeluAndBiasMatchF64InBothBuilds) {
  // 1000 is three groups of 256 and a rest of 232; 37 columns are two tiles of 16 and a rest of 5,
  // and 7 rows do not fill one tile. A kernel that handled only whole groups or tiles would leave
  // zeros at the end.
  const std::size_t n = 1000, m = 7, cols = 37;  // partial 256-groups and 16 x 16 tiles
  const auto a = bf16_values(n, 1, 3.0f), b = bf16_values(n, 2, 3.0f);
  std::vector<float> x32 = bf16_values(m * cols, 3, 2.0f);
  for (float& v : x32) v += 0.001f;  // not bf16-exact: the rounding happens in the kernel
  const auto bias = bf16_values(cols, 4);
  for (Flavour f : kFlavours) {
    FlavourScope scope(f);
    // The outputs start as zeros, so an element the kernel skips is compared as 0 against its
    // reference.
    auto ba = bf16_buffer(a), bb = bf16_buffer(b), sum = bf16_buffer({}, n), act = bf16_buffer({}, n);
    auto bx = raw_buffer(x32), bbias = bf16_buffer(bias), by = bf16_buffer({}, m * cols);
    ok(run_step([&](auto& r, auto& e) -> vorel_core::Result<void> {
      ZOV_TRY(ak::encode_add_to(r, e, ba, bb, sum, n));
      ZOV_TRY(ak::encode_gelu(r, e, ba, act, n));
      return ak::encode_add_bias_broadcast_f32_to_bf16(r, e, bx, bbias, by, m, cols);
    }));
    std::vector<double> want_sum(n), want_gelu(n), want_bias(m * cols);
    for (std::size_t i = 0; i < n; ++i) {
      want_sum[i] = double(a[i]) + double(b[i]);
      want_gelu[i] = gelu_ref(a[i]);
    }
    // The bias repeats for each row: element 40 is row 1, column 3, and takes bias[3].
    for (std::size_t i = 0; i < m * cols; ++i) want_bias[i] = double(x32[i]) + double(bias[i % cols]);
    // One rounding to bf16 moves a value by at most 2^-8, about 0.0039 of it. A sum is rounded
    // once, so half of kBf16Rel (0.004) is enough; GELU gets the full bound and an absolute 1e-6,
    // because its results near zero leave no room for a relative bound.
    expect_near_all(read_bf16(sum, n), want_sum, 0, kBf16Rel / 2, std::string("add ") + f.name());
    expect_near_all(read_bf16(act, n), want_gelu, 1e-6, kBf16Rel, std::string("gelu ") + f.name());
    expect_near_all(read_bf16(by, m * cols), want_bias, 0, kBf16Rel / 2, std::string("bias ") + f.name());
  }
}

TEST(AudioKernels, GeluOfZeroAndOfStronglyNegativeInputsIsExactlyZero) {
  FlavourScope scope({false});
  const std::vector<float> x = {0.0f, -6.0f, -7.5f, -20.0f, -1e4f};
  // The output starts as ones, so an element that is never written fails as well. At -6 the exact
  // GELU is about -6e-9, which bf16 can hold: the zero has to come from the kernel and not from
  // rounding its result.
  auto bx = bf16_buffer(x), by = bf16_buffer(std::vector<float>(x.size(), 1.0f));
  ok(run_step([&](auto& r, auto& e) { return ak::encode_gelu(r, e, bx, by, x.size()); }));
  for (float v : read_bf16(by, x.size())) EXPECT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------- LayerNorm

TEST(AudioKernels, LayerNormAndItsDebugFormMatchF64) {
  const std::size_t rows = 5, dim = 300;  // more than 256 values per row
  const float eps = 1e-5f;
  auto x = bf16_values(rows * dim, 5, 2.0f);
  // Integer division gives the row number, so row 3 moves up by 3 and the row means differ;
  // statistics taken from the wrong row would show. The sum is rounded again because the reference
  // reads x directly and must see the value that the buffer holds.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = zov_numeric::round_to_bf16(x[i] + float(i / dim));  // row offsets
  const auto w = bf16_values(dim, 6), bias = bf16_values(dim, 7);
  for (Flavour f : kFlavours) {
    FlavourScope scope(f);
    auto bx = bf16_buffer(x), bw = bf16_buffer(w), bb = bf16_buffer(bias), y = bf16_buffer({}, rows * dim);
    auto y2 = bf16_buffer({}, rows * dim), y_f32 = raw_buffer(std::vector<float>(rows * dim));
    // Three values per row, in the order mean, variance, reciprocal deviation.
    auto stats = raw_buffer(std::vector<float>(3 * rows));
    ok(run_step([&](auto& r, auto& e) -> vorel_core::Result<void> {
      ZOV_TRY(ak::encode_layer_norm(r, e, bx, bw, bb, y, rows, dim, eps));
      return ak::encode_layer_norm_debug(r, e, bx, bw, bb, y2, y_f32, stats, rows, dim, eps);
    }));
    std::vector<double> want(rows * dim), want_stats;
    for (std::size_t r = 0; r < rows; ++r) {
      double mean = 0, var = 0;
      for (std::size_t i = 0; i < dim; ++i) mean += x[r * dim + i];
      mean /= dim;
      for (std::size_t i = 0; i < dim; ++i) var += (x[r * dim + i] - mean) * (x[r * dim + i] - mean);
      // The variance divides by dim, not dim - 1, and eps is added under the root only. The
      // variance pushed into want_stats is therefore the one without eps.
      var /= dim;
      const double rstd = 1.0 / std::sqrt(var + eps);
      for (std::size_t i = 0; i < dim; ++i) want[r * dim + i] = (x[r * dim + i] - mean) * rstd * w[i] + bias[i];
      want_stats.insert(want_stats.end(), {mean, var, rstd});
    }
    const std::string name = f.name();
    // The bf16 output gets the loose bound. The debug form's f32 output carries no bf16 rounding,
    // so its bound of 1e-4 can catch arithmetic errors that the bf16 comparison would hide.
    expect_near_all(read_bf16(y, rows * dim), want, 2e-3, kBf16Rel, "layer norm " + name);
    // The debug form has to store the same bf16 bytes as the plain form; otherwise its f32 values
    // and statistics would describe a different computation.
    EXPECT_EQ(bytes_of(y), bytes_of(y2)) << name;
    expect_near_all(ok(y_f32.as_f32_vec(rows * dim)), want, 1e-4, 1e-4, "layer norm f32 " + name);
    expect_near_all(ok(stats.as_f32_vec(3 * rows)), want_stats, 1e-5, 1e-4, "layer norm stats " + name);
  }
}

TEST(AudioKernels, LayerNormOfAConstantRowGivesTheBias) {
  const std::size_t dim = 96;
  const auto w = bf16_values(dim, 8), bias = bf16_values(dim, 9);
  for (Flavour f : kFlavours) {
    FlavourScope scope(f);
    // 96 values of 0.75 sum to 72 exactly, so the mean is exactly 0.75 and x - mean is 0. The
    // variance is 0 too, which makes the reciprocal deviation 1 / sqrt(1e-6) = 1000: the smallest
    // error in the mean would be multiplied by that and break the exact comparison below.
    auto bx = bf16_buffer(std::vector<float>(2 * dim, 0.75f)), bw = bf16_buffer(w), bb = bf16_buffer(bias);
    auto y = bf16_buffer({}, 2 * dim);
    ok(run_step([&](auto& r, auto& e) { return ak::encode_layer_norm(r, e, bx, bw, bb, y, 2, dim, 1e-6f); }));
    const auto got = read_bf16(y, 2 * dim);
    for (std::size_t i = 0; i < 2 * dim; ++i) EXPECT_EQ(got[i], bias[i % dim]) << f.name() << " " << i;
  }
}

// ---------------------------------------------------------------- convolution and repack

TEST(AudioKernels, Conv2dWithZeroPaddingAtEveryEdgeMatchesF64) {
  struct Case {
    ak::AudioConv2dShape s;
  };
  // 3 x 3 stride 2 pad 1 (the stem's form), an even kernel with uneven padding, 1 x 1 without padding.
  const Case cases[] = {
      {{2, 9, 7, 3, 5, 4, 40, 3, 3, 2, 2, 1, 1}},
      {{1, 6, 5, 2, 4, 4, 5, 4, 2, 1, 1, 2, 0}},
      {{1, 3, 4, 33, 3, 4, 1, 1, 1, 1, 1, 0, 0}},
  };
  // The shape lists batch, input height, width and channels, output height, width and channels,
  // then kernel, stride and padding, each as height and width. In the first case 9 input rows with
  // one row of padding at both ends give (9 + 2 - 3) / 2 + 1 = 5 output rows.
  for (const Case& c : cases) {
    const auto& s = c.s;
    const auto x = bf16_values(s.batch * s.in_h * s.in_w * s.in_c, 10);
    const auto w = bf16_values(s.out_c * s.kernel_h * s.kernel_w * s.in_c, 11, 0.5f), bias = bf16_values(s.out_c, 12);
    const std::size_t out_n = s.batch * s.out_h * s.out_w * s.out_c;
    std::vector<double> want(out_n);
    double scale = 0;  // largest sum of |terms|, the rounding scale of the f32 accumulator
    for (std::size_t n = 0; n < s.batch; ++n)
      for (std::size_t oh = 0; oh < s.out_h; ++oh)
        for (std::size_t ow = 0; ow < s.out_w; ++ow)
          for (std::size_t co = 0; co < s.out_c; ++co) {
            // acc is the expected value; mag adds up the same terms without their signs, since a
            // result near zero may still come from large terms that cancel.
            double acc = bias[co], mag = std::fabs(bias[co]);
            for (std::size_t kh = 0; kh < s.kernel_h; ++kh)
              for (std::size_t kw = 0; kw < s.kernel_w; ++kw) {
                // The subtraction is done in signed long because it goes below zero at the top and
                // left edges. With stride 2 and padding 1, output row 0 and kernel row 0 give -1,
                // and output row 4 with kernel row 2 gives 9, one past a height of 9.
                const long ih = long(oh * s.stride_h + kh) - long(s.pad_h), iw = long(ow * s.stride_w + kw) - long(s.pad_w);
                // Positions in the padding count as zero, so leaving them out gives the same sum.
                if (ih < 0 || iw < 0 || ih >= long(s.in_h) || iw >= long(s.in_w)) continue;
                for (std::size_t ci = 0; ci < s.in_c; ++ci) {
                  // The image is stored as [n][h][w][c] with channels last, the weights as [out
                  // channel][kernel row][kernel column][in channel].
                  const double t = double(x[((n * s.in_h + ih) * s.in_w + iw) * s.in_c + ci]) *
                                   w[((co * s.kernel_h + kh) * s.kernel_w + kw) * s.in_c + ci];
                  acc += t;
                  mag += std::fabs(t);
                }
              }
            want[((n * s.out_h + oh) * s.out_w + ow) * s.out_c + co] = acc;
            scale = std::max(scale, mag);
          }
    for (Flavour f : kFlavours) {
      FlavourScope scope(f);
      auto bx = bf16_buffer(x), bw = bf16_buffer(w), bb = bf16_buffer(bias), y = bf16_buffer({}, out_n);
      ok(run_step([&](auto& r, auto& e) { return ak::encode_conv2d_bias(r, e, bx, bw, bb, y, s); }));
      // The absolute bound grows with the largest sum of magnitudes, because the rounding error of
      // an f32 accumulator follows the size of its terms and not that of the result. The relative
      // part allows for the single rounding to bf16.
      expect_near_all(read_bf16(y, out_n), want, scale * 1e-6, kBf16Rel / 2,
                      fmt::format("conv {}x{} pad {},{} {}", s.kernel_h, s.kernel_w, s.pad_h, s.pad_w, f.name()));
    }
  }
}

TEST(AudioKernels, FeatureRepackListsEachChannelOverAllFrequencies) {
  const std::size_t batch = 2, height = 3, width = 5, channels = 70;  // more than one 64-thread group
  std::vector<float> x(batch * height * width * channels);
  // bf16 has 8 significant bits, so integers up to 256 are exact. The pattern repeats only after
  // 251 elements: an index that is wrong by less than that reads a different value.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i % 251);  // exact in bf16
  auto bx = bf16_buffer(x), y = bf16_buffer({}, x.size());
  ok(run_step([&](auto& r, auto& e) { return ak::encode_conv_feature_repack(r, e, bx, y, batch, height, width, channels); }));
  const auto got = read_bf16(y, x.size());
  // The output is [n][w][c][h], so one time step holds channels * height = 210 values, with the
  // heights of one channel side by side. For n 0, w 1, c 2, h 1, output element 210 + 6 + 1 = 217
  // comes from input element (1 * 5 + 1) * 70 + 2 = 422.
  for (std::size_t n = 0; n < batch; ++n)
    for (std::size_t w = 0; w < width; ++w)
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t h = 0; h < height; ++h)
          ASSERT_EQ(got[(n * width + w) * channels * height + c * height + h],
                    x[((n * height + h) * width + w) * channels + c]);
}

// ---------------------------------------------------------------- copies

TEST(AudioKernels, CopyRowsAndPulseSpansMoveExactlyTheirRows) {
  // Fewer columns than either stride (8 and 7), so each row has a gap that a copy must leave
  // alone.
  const std::size_t cols = 6;
  std::vector<float> cache(20 * 8), fresh(20 * 8);
  // Cache values are zero or positive and fresh values negative, so reading the wrong source shows
  // in the sign. Both stay within 160 in magnitude and are exact in bf16.
  for (std::size_t i = 0; i < cache.size(); ++i) {
    cache[i] = float(i);
    fresh[i] = -float(i) - 1;
  }
  auto bcache = bf16_buffer(cache), bfresh = bf16_buffer(fresh);
  // The sources hold only whole numbers, so 0.5 marks an element that no copy has touched.
  auto dst = bf16_buffer(std::vector<float>(12 * 7, 0.5f));
  // Rows 2..4 of the cache (stride 8) to rows 1..3 of dst (stride 7).
  ok(run_step([&](auto& r, auto& e) { return ak::encode_copy_rows_bf16(r, e, bcache, dst, 2, 1, 3, cols, 8, 7); }));
  // row_count 0: nothing encoded, nothing read.
  ok(run_step([&](auto& r, auto& e) { return ak::encode_copy_rows_bf16(r, e, bcache, dst, 999, 999, 0, cols, 8, 7); }));
  // The expectation starts as untouched and receives the copied cells only. The final comparison
  // thus covers the stride gaps and the rows between the copies too.
  std::vector<double> want(12 * 7, 0.5);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < cols; ++c) want[(1 + r) * 7 + c] = cache[(2 + r) * 8 + c];
  // Spans: two cache rows to dst rows 6..7, three fresh rows (capped at max_rows 3) to rows 9..11,
  // and a span of no rows.
  const std::vector<am::AudioPulseCopySpan> plan = {
      {0, 5, 6, 2, 8, 7, 0, 0}, {1, 10, 9, 4, 8, 7, 0, 0}, {0, 0, 0, 0, 8, 7, 0, 0}};
  auto bplan = raw_buffer(plan);
  // The first span reads source 0, the cache: rows 5 and 6 go to rows 6 and 7 of dst.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < cols; ++c) want[(6 + r) * 7 + c] = cache[(5 + r) * 8 + c];
  // The second span reads source 1 and asks for 4 rows, but max_rows keeps it to 3. A fourth row
  // would begin at 12 * 7 = 84, which is the whole length of dst, so this plan is accepted only if
  // the bounds check uses the capped count.
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < cols; ++c) want[(9 + r) * 7 + c] = fresh[(10 + r) * 8 + c];
  ok(ak::pulse_copy_spans_bf16("test.pulse_copy", bcache, bfresh, dst, bplan, plan.size(), 3, cols, false));
  // With a span count of 0 the same plan buffer must change nothing.
  ok(ak::pulse_copy_spans_bf16("test.pulse_copy", bcache, bfresh, dst, bplan, 0, 3, cols, false));
  // Copies do no arithmetic, so both tolerances are zero.
  expect_near_all(read_bf16(dst, want.size()), want, 0, 0, "copies");

  // A span reaching past its source is refused before anything runs.
  const std::vector<am::AudioPulseCopySpan> bad = {{1, 19, 0, 2, 8, 7, 0, 0}};
  auto bbad = raw_buffer(bad);
  const auto r = ak::pulse_copy_spans_bf16("test.pulse_copy", bcache, bfresh, dst, bbad, 1, 3, cols, false);
  ASSERT_FALSE(r.has_value());
  // The ends are in bytes, and the last row counts its 6 columns without the gap. The source end
  // is (20 * 8 + 6) * 2 = 332 against 160 * 2 = 320; the destination end is (1 * 7 + 6) * 2 = 26,
  // which fits in 168.
  EXPECT_EQ(r.error().what(), "audio pulse copy span 0 out of bounds: src_end=332 src_len=320 dst_end=26 dst_len=168");
  // The cells of the earlier copies must still be there, so the refused plan has written no part
  // of its span.
  expect_near_all(read_bf16(dst, want.size()), want, 0, 0, "after the refused plan");
}

// ---------------------------------------------------------------- attention

constexpr std::size_t kHeads = 2, kHeadDim = 40, kWidth = kHeads * kHeadDim;

// Softmax attention of query row `qr` over the logical keys `keys`, in f64; zeros without keys.
std::vector<double> attend_ref(const std::vector<float>& q, std::size_t qr, const std::vector<float>& k,
                               const std::vector<float>& v, const std::vector<std::size_t>& keys) {
  std::vector<double> out(kWidth, 0.0);
  for (std::size_t h = 0; h < kHeads; ++h) {
    // Without this test, max_element would return the end of an empty vector and be dereferenced.
    // The row keeps the zeros it started with.
    if (keys.empty()) continue;
    std::vector<double> s;
    for (std::size_t j : keys) {
      double dot = 0;
      // A row is kWidth values with its heads one after the other, so head 1 starts at offset 40.
      // Each head computes its own scores and weights.
      for (std::size_t d = 0; d < kHeadDim; ++d) dot += double(q[qr * kWidth + h * kHeadDim + d]) * k[j * kWidth + h * kHeadDim + d];
      s.push_back(dot / std::sqrt(double(kHeadDim)));
    }
    // Subtracting the largest score leaves the weights unchanged and makes the largest exponent 0,
    // so exp cannot overflow and the total is at least 1.
    const double mx = *std::max_element(s.begin(), s.end());
    double total = 0;
    // Replaces each score with its unnormalised weight while summing. s keeps the order of keys,
    // so s[i] belongs to key row keys[i] even if the list has gaps.
    for (double& e : s) total += (e = std::exp(e - mx));
    for (std::size_t i = 0; i < keys.size(); ++i)
      for (std::size_t d = 0; d < kHeadDim; ++d) out[h * kHeadDim + d] += s[i] / total * v[keys[i] * kWidth + h * kHeadDim + d];
  }
  return out;
}

// The range is half open: range_of(4, 9) gives 4 to 8, and a begin at or past the end gives an
// empty list.
std::vector<std::size_t> range_of(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> r;
  for (std::size_t j = begin; j < end; ++j) r.push_back(j);
  return r;
}

// Softmax and the weighted sum can cancel to results near zero, where a relative bound is too
// strict, so an absolute 4e-3 is allowed as well.
void expect_attention(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  expect_near_all(got, want, 4e-3, kBf16Rel, what);
}

TEST(AudioKernels, FullAttentionSeesEveryKey) {
  const std::size_t n = 9;
  const auto q = bf16_values(n * kWidth, 20), k = bf16_values(n * kWidth, 21), v = bf16_values(n * kWidth, 22);
  std::vector<double> want;
  // The reference rows are joined in query order, the layout in which the kernel writes them. The
  // reference does not depend on the build, so it is computed once for both.
  for (std::size_t r = 0; r < n; ++r) {
    const auto row = attend_ref(q, r, k, v, range_of(0, n));
    want.insert(want.end(), row.begin(), row.end());
  }
  for (Flavour f : kFlavours) {
    FlavourScope scope(f);
    auto bq = bf16_buffer(q), bk = bf16_buffer(k), bv = bf16_buffer(v), out = bf16_buffer({}, n * kWidth);
    // This argument stands where the windowed form takes its window boundaries; full attention has
    // none.
    auto placeholder = raw_buffer(std::vector<std::uint8_t>(1));  // one byte: never read
    ok(run_step([&](auto& r, auto& e) { return ak::encode_sdpa(r, e, bq, bk, bv, out, placeholder, n, kHeads, kHeadDim); }));
    expect_attention(read_bf16(out, n * kWidth), want, std::string("sdpa ") + f.name());
  }
}

TEST(AudioKernels, WindowedAttentionStaysInsideItsWindowUpToTheLookahead) {
  const std::size_t n = 12;
  const auto q = bf16_values(n * kWidth, 30), k = bf16_values(n * kWidth, 31), v = bf16_values(n * kWidth, 32);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> cu;
    std::uint32_t lookahead;
    // Written out by hand for each case, so that an error in the kernel's window arithmetic is not
    // repeated in the reference.
    std::function<std::vector<std::size_t>(std::size_t)> keys;  // the keys row r sees
  };
  // Boundaries {0, 4, 9, 12} make windows of rows 0 to 3, 4 to 8 and 9 to 11. A row's keys run
  // from the start of its window to the earlier of the window end and r + lookahead + 1: with
  // lookahead 2, row 5 sees keys 4 to 7, and row 3 stops at key 3. In the last case rows 9 to 11
  // lie past the final boundary. Their window is the whole sequence, but the lookahead still
  // applies, so row 9 sees keys 0 to 10.
  const Case cases[] = {
      {"lookahead 0 is causal in the window", {0, 4, 9, 12}, 0,
       [](std::size_t r) { return range_of(r < 4 ? 0 : r < 9 ? 4 : 9, r + 1); }},
      {"lookahead 2", {0, 4, 9, 12}, 2,
       [](std::size_t r) { return range_of(r < 4 ? 0 : r < 9 ? 4 : 9, std::min<std::size_t>(r < 4 ? 4 : r < 9 ? 9 : 12, r + 3)); }},
      {"lookahead at the window length is bidirectional", {0, 4, 9, 12}, 5,
       [](std::size_t r) { return r < 4 ? range_of(0, 4) : r < 9 ? range_of(4, 9) : range_of(9, 12); }},
      {"rows of no window see the whole sequence", {0, 4, 9}, 1,
       [](std::size_t r) { return r < 4 ? range_of(0, std::min<std::size_t>(4, r + 2)) : r < 9 ? range_of(4, std::min<std::size_t>(9, r + 2)) : range_of(0, std::min<std::size_t>(12, r + 2)); }},
  };
  for (const Case& c : cases) {
    std::vector<double> want;
    for (std::size_t r = 0; r < n; ++r) {
      const auto row = attend_ref(q, r, k, v, c.keys(r));
      want.insert(want.end(), row.begin(), row.end());
    }
    for (Flavour f : kFlavours) {
      FlavourScope scope(f);
      auto bq = bf16_buffer(q), bk = bf16_buffer(k), bv = bf16_buffer(v), out = bf16_buffer({}, n * kWidth);
      auto cu = raw_buffer(c.cu);
      ok(run_step([&](auto& r, auto& e) {
        // The count passed is that of windows, one less than that of boundaries: four boundaries
        // make three windows.
        return ak::encode_sdpa_chunked_lookahead(r, e, bq, bk, bv, out, cu, n, kHeads, kHeadDim, c.cu.size() - 1, c.lookahead);
      }));
      expect_attention(read_bf16(out, n * kWidth), want, fmt::format("{} ({})", c.name, f.name()));
    }
  }
}

TEST(AudioKernels, NoKeyOfAnotherWindowContributes) {
  const std::size_t n = 12;
  const auto q = bf16_values(n * kWidth, 40), k = bf16_values(n * kWidth, 41), v = bf16_values(n * kWidth, 42);
  auto k2 = k, v2 = v;
  // Values this large would dominate the result of any row whose attention reached them, even with
  // a small weight.
  for (std::size_t i = 4 * kWidth; i < 9 * kWidth; ++i) {  // the middle window's keys and values
    k2[i] = 100.0f;
    v2[i] = -100.0f;
  }
  const std::vector<std::uint32_t> cu = {0, 4, 9, 12};
  auto run = [&](const std::vector<float>& kk, const std::vector<float>& vv) {
    auto bq = bf16_buffer(q), bk = bf16_buffer(kk), bv = bf16_buffer(vv), out = bf16_buffer({}, n * kWidth);
    auto bcu = raw_buffer(cu);
    ok(run_step([&](auto& r, auto& e) {
      // A lookahead of 100 goes past the end of the sequence, so only the window boundaries can
      // keep a key out.
      return ak::encode_sdpa_chunked_lookahead(r, e, bq, bk, bv, out, bcu, n, kHeads, kHeadDim, 3, 100);
    }));
    return read_bf16(out, n * kWidth);
  };
  const auto a = run(k, v), b = run(k2, v2);
  // These are the first and last rows of the two outer windows, where an error of one in a
  // boundary would show first. What they may read is the same in both runs, so the results must be
  // equal without a tolerance.
  for (std::size_t r : {0, 3, 9, 11})
    for (std::size_t i = 0; i < kWidth; ++i) ASSERT_EQ(a[r * kWidth + i], b[r * kWidth + i]) << r;
  // A row inside the changed window must differ. This proves that the altered keys and values
  // reached the kernel and that the equalities above mean something.
  EXPECT_NE(a[5 * kWidth], b[5 * kWidth]);
}

TEST(AudioKernels, RingAttentionWrapsAndKeepsItsWindows) {
  const std::size_t capacity = 16;
  const auto q = bf16_values(13 * kWidth, 50), k = bf16_values(13 * kWidth, 51), v = bf16_values(13 * kWidth, 52);
  struct Case {
    const char* name;
    ak::AudioSdpaKvCacheShape s;
  };
  // kv_head 10: logical keys 6 .. 12 wrap to ring rows 0 .. 6.
  const Case cases[] = {
      {"windows of 5, lookahead 1", {13, 10, 3, kHeads, kHeadDim, 1, 5, 10, capacity}},
      {"tokens_per_window 0 behaves as 1", {13, 10, 3, kHeads, kHeadDim, 4, 0, 10, capacity}},
      {"queries past the keys", {13, 4, 12, kHeads, kHeadDim, 1, 5, 10, capacity}},
      {"13 queries of one window, attended in runs of rows", {13, 13, 0, kHeads, kHeadDim, 2, 13, 10, capacity}},
  };
  for (const Case& c : cases) {
    const auto& s = c.s;
    // 13 keys in 16 ring rows leave rows 7 to 9 unused. They stay zero, and a kernel that counted
    // them as keys would dilute the softmax.
    std::vector<float> k_ring(capacity * kWidth, 0.0f), v_ring(capacity * kWidth, 0.0f);
    for (std::size_t j = 0; j < s.total_keys; ++j)
      for (std::size_t i = 0; i < kWidth; ++i) {
        // Logical key j is stored in ring row (j + kv_head) % capacity: with kv_head 10, key 0 is
        // in row 10, key 5 in row 15 and key 6 in row 0.
        k_ring[(j + s.kv_head) % capacity * kWidth + i] = k[j * kWidth + i];
        v_ring[(j + s.kv_head) % capacity * kWidth + i] = v[j * kWidth + i];
      }
    std::vector<double> want;
    // Follows the rule that 0 tokens per window means 1. A window of one leaves each query only
    // the key at its own position, whatever the lookahead of 4 would allow.
    const std::size_t w = std::max<std::size_t>(s.tokens_per_window, 1);
    for (std::size_t r = 0; r < s.n_queries; ++r) {
      // p is the query's position in the sequence, while r is its row in q, which begins at
      // query_start. Integer division rounds p down to its window start: position 7 with windows
      // of 5 starts at 5.
      const std::size_t p = s.query_start + r, start = p / w * w;
      // The range ends at the first of three limits: the stored keys, the window end and the
      // lookahead. Position 7 with lookahead 1 gets min(13, 10, 9) = 9, so it sees keys 5 to 8.
      const std::size_t end = std::min({std::size_t(s.total_keys), start + w, p + s.lookahead + 1});
      // A query can lie in a window that has no keys yet: position 15 starts at 15 but the keys
      // end at 13. The reference is then a row of zeros.
      const auto row = attend_ref(q, r, k, v, start < end ? range_of(start, end) : std::vector<std::size_t>{});
      want.insert(want.end(), row.begin(), row.end());
    }
    for (Flavour f : kFlavours) {
      FlavourScope scope(f);
      auto bq = bf16_buffer(q), bk = bf16_buffer(k_ring), bv = bf16_buffer(v_ring);
      // The output starts as 9, so a query without keys passes only if the kernel really writes
      // its zeros.
      auto out = bf16_buffer(std::vector<float>(s.n_queries * kWidth, 9.0f));
      ok(run_step([&](auto& r, auto& e) { return ak::encode_sdpa_kv_cache_lookahead(r, e, bq, bk, bv, out, s); }));
      expect_attention(read_bf16(out, s.n_queries * kWidth), want, fmt::format("{} ({})", c.name, f.name()));
    }
  }
}

// ---------------------------------------------------------------- checks before dispatch

TEST(AudioKernels, ShapesAndBoundLengthsAreCheckedBeforeAnythingIsEncoded) {
  // small holds 10 bf16 values, the 20 bytes seen as len=20 in the messages below. big has room
  // for the other bindings, so a refusal points at the one binding under test.
  auto small = bf16_buffer({}, 10), big = bf16_buffer({}, 4096);
  auto f32 = raw_buffer(std::vector<float>(4096));
  struct Case {
    const char* name;
    Step step;
    std::string message;
  };
  // In the binding messages, end is the number of bytes the shape needs: 11 bf16 values need 22,
  // statistics for 8 rows need 8 * 3 * 4 = 96, and 5 windows need 6 boundaries of 4 bytes, or 24.
  // The exact texts are compared, so a change of wording or of binding order must be made here
  // too.
  const Case cases[] = {
      {"add output short", [&](auto& r, auto& e) { return ak::encode_add_to(r, e, big, big, small, 11); },
       "audio metal dispatch audio_add_to_bf16: binding 2 out of bounds: end=22 len=20"},
      {"gelu length past 32 bits", [&](auto& r, auto& e) { return ak::encode_gelu(r, e, big, big, 1ull << 32); },
       "audio gelu len 4294967296 does not fit in 32 bits"},
      {"layer norm weight short",
       [&](auto& r, auto& e) { return ak::encode_layer_norm(r, e, big, small, big, big, 2, 11, 1e-5f); },
       "audio metal dispatch audio_layer_norm_bf16: binding 1 out of bounds: end=22 len=20"},
      {"layer norm stats short",
       [&](auto& r, auto& e) { return ak::encode_layer_norm_debug(r, e, big, big, big, big, f32, small, 8, 4, 1e-5f); },
       "audio metal dispatch audio_layer_norm_bf16_debug: binding 6 out of bounds: end=96 len=20"},
      {"conv weight short",
       [&](auto& r, auto& e) {
         // The weights are 3 output channels of a 3 x 3 kernel over 2 input channels: 54 values,
         // or 108 bytes.
         return ak::encode_conv2d_bias(r, e, big, small, big, big, {1, 4, 4, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1});
       },
       "audio metal dispatch audio_conv2d_bias_bf16: binding 1 out of bounds: end=108 len=20"},
      {"conv size overflow",
       [&](auto& r, auto& e) {
         // The input alone would have 2^31 * 2^31 * 2^31 * 4 = 2^95 elements. The product has to
         // be checked for overflow, because a wrapped size could look small enough for the bound
         // buffer.
         return ak::encode_conv2d_bias(r, e, big, big, big, big,
                                       {1u << 31, 1u << 31, 1u << 31, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0});
       },
       "audio conv2d size overflow"},
      {"copy rows source short",
       [&](auto& r, auto& e) { return ak::encode_copy_rows_bf16(r, e, small, big, 1, 0, 2, 5, 5, 5); },
       "audio metal dispatch audio_copy_rows_bf16: binding 0 out of bounds: end=30 len=20"},
      {"copy rows grid overflow",
       [&](auto& r, auto& e) { return ak::encode_copy_rows_bf16(r, e, big, big, 0, 0, 1ull << 40, 1ull << 30, 1, 1); },
       "audio copy rows grid overflow"},
      {"head_dim above 128",
       [&](auto& r, auto& e) { return ak::encode_sdpa(r, e, big, big, big, big, small, 1, 1, 129); },
       "audio sdpa requires head_dim in 1..=128; got 129"},
      {"cu_seqlens short",
       [&](auto& r, auto& e) { return ak::encode_sdpa_chunked_lookahead(r, e, big, big, big, big, small, 2, 1, 8, 5, 0); },
       "audio metal dispatch audio_sdpa_chunked_lookahead_bf16: binding 5 out of bounds: end=24 len=20"},
      {"ring short",
       [&](auto& r, auto& e) {
         // The ring needs 4 rows of one head of 8 values, 64 bytes. Its full capacity is measured,
         // as wrapping can place a key in any row.
         return ak::encode_sdpa_kv_cache_lookahead(r, e, big, small, big, big, {4, 1, 0, 1, 8, 0, 4, 0, 4});
       },
       "audio metal dispatch audio_sdpa_kv_cache_lookahead_bf16: binding 1 out of bounds: end=64 len=20"},
      {"ring of no rows",
       [&](auto& r, auto& e) {
         // A ring row is found modulo the capacity, which has no result for 0.
         return ak::encode_sdpa_kv_cache_lookahead(r, e, big, big, big, big, {4, 1, 0, 1, 8, 0, 4, 0, 0});
       },
       "audio sdpa kv cache requires kv_capacity > 0"},
      {"bias short",
       [&](auto& r, auto& e) { return ak::encode_add_bias_broadcast_f32_to_bf16(r, e, f32, small, big, 2, 11); },
       "audio metal dispatch audio_add_bias_broadcast_f32_to_bf16: binding 1 out of bounds: end=22 len=20"},
  };
  for (const Case& c : cases) expect_refused(c.name, c.step, c.message);
  // Nothing ran: every output still holds its zeros.
  for (const auto* b : {&small, &big}) EXPECT_EQ(read_bf16(*b, b->len() / 2), std::vector<float>(b->len() / 2, 0.0f));
}

TEST(AudioKernels, PositionalEmbeddingAddsIntoItsOwnCommandBuffer) {
  const std::size_t rows = 3, cols = 70;
  const auto x = bf16_values(rows * cols, 60), pe = bf16_values(rows * cols, 61);
  auto bx = bf16_buffer(x), bpe = bf16_buffer(pe), out = bf16_buffer({}, rows * cols);
  // This call takes no recorder or encoder from run_step, and its result is read as soon as it
  // returns.
  ok(ak::add_positional_embedding_into(bx, bpe, out, rows, cols));
  std::vector<double> want(rows * cols);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = double(x[i]) + pe[i];
  expect_near_all(read_bf16(out, rows * cols), want, 0, kBf16Rel / 2, "positional embedding");
  // One value short: 209 values are 418 bytes, while 3 * 70 values need 420.
  auto short_out = bf16_buffer({}, rows * cols - 1);
  const auto r = ak::add_positional_embedding_into(bx, bpe, short_out, rows, cols);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "audio positional embedding output has 418 bytes, expected >= 420");
  // 2^62 rows of 2 columns are 2^63 values, which still fit in 64 bits; only the 2 bytes per value
  // take the length to 2^64. The check therefore has to cover the byte length and not just the
  // element count.
  const auto o = ak::add_positional_embedding_into(bx, bpe, out, 1ull << 62, 2);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().what(), "audio positional embedding byte length overflow");
}

// ---------------------------------------------------------------- determinism

TEST(AudioKernels, DeterministicBytesForAnyWorkerCount) {
  FlavourScope scope({false});
  const std::size_t n = 40, dim = kWidth;
  const auto x = bf16_values(n * dim, 70), w = bf16_values(dim, 71), b = bf16_values(dim, 72);
  const auto cw = bf16_values(8 * 9 * 3, 73), cb = bf16_values(8, 74);
  const std::vector<std::uint32_t> cu = {0, 16, 32, 40};
  // Creates its buffers anew on each call, so no output of an earlier worker count can carry over
  // into the comparison.
  auto run_all = [&] {
    auto bx = bf16_buffer(x), bw = bf16_buffer(w), bb = bf16_buffer(b), ln = bf16_buffer({}, n * dim);
    auto act = bf16_buffer({}, n * dim), att = bf16_buffer({}, n * dim), ring = bf16_buffer({}, n * dim);
    auto conv = bf16_buffer({}, 1 * 5 * 7 * 8), bcw = bf16_buffer(cw), bcb = bf16_buffer(cb), bcu = raw_buffer(cu);
    return bytes_after([&](auto& r, auto& e) -> vorel_core::Result<void> {
      ZOV_TRY(ak::encode_layer_norm(r, e, bx, bw, bb, ln, n, dim, 1e-5f));
      ZOV_TRY(ak::encode_gelu(r, e, ln, act, n * dim));
      // The steps are chained: the normalised rows serve as queries and their GELU as keys, so a
      // difference in an early kernel also reaches the later outputs. The order of the encodes
      // matters for this reason.
      ZOV_TRY(ak::encode_sdpa_chunked_lookahead(r, e, ln, act, bx, att, bcu, n, kHeads, kHeadDim, 3, 4));
      // The ring is full: 40 keys in 40 rows with the head at 7, so the last key wraps to row 46 %
      // 40 = 6.
      ZOV_TRY(ak::encode_sdpa_kv_cache_lookahead(r, e, ln, act, bx, ring, {n, n, 0, kHeads, kHeadDim, 2, 10, 7, n}));
      // x read as a [1][10][16][3] image (the first 480 values).
      return ak::encode_conv2d_bias(r, e, bx, bcw, bcb, conv, {1, 10, 16, 3, 5, 7, 8, 3, 3, 2, 2, 1, 1});
    }, {&ln, &act, &att, &ring, &conv});
  };
  expect_same_bytes_for_worker_counts(run_all);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
