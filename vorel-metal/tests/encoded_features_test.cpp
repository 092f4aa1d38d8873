/*
 * Checks audio feature rows that live either as f32 on the host or as bf16 in a Metal buffer:
 * construction, slicing, read-back, similarity, merging of neighbours, decimation, joining and TSV
 * dumps. Small builders turn literal rows into either form, so one set of expectations can run
 * against both. Expected numbers come from f64 helpers written here or from literals worked out by
 * hand. Shared storage is proved by buffer identity, and error texts are compared in full. The
 * join tests depend on call order, because one scratch object keeps its buffer from one call to
 * the next.
 */
#include "vorel-metal/src/audio_metal/encoder/features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::encoder {
namespace {

namespace tq = model::tq1s_metal;
using tq::test::ok;

using Rows = std::vector<std::vector<float>>;

// Lays the rows end to end, so {{1, 2}, {3, 4}} becomes {1, 2, 3, 4}. The builders below take the
// column count from row 0, so all rows passed in need the same width.
std::vector<float> flat(const Rows& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A shared buffer holding the bf16 values.
MetalBufferHandle bf16_buffer(const std::vector<std::uint16_t>& bits) {
  // The length is in bytes, two for each bf16 value: 12 values need 24 bytes.
  auto b = ok(tq::runtime::new_shared_f32_buffer_labeled(bits.size() * 2, "test.bf16"));
  ok(b.write_bytes(0, std::as_bytes(std::span(bits))));
  return b;
}
// Converts value by value and keeps the order, so index i in the result is the bit pattern of
// values[i].
std::vector<std::uint16_t> to_bf16(const std::vector<float>& values) {
  std::vector<std::uint16_t> out;
  for (float v : values) out.push_back(zov_numeric::f32_to_bf16_bits(v));
  return out;
}
// Rows stored on the device (values first rounded to bf16, so host and device copies agree).
EncodedAudioFeatures device_rows(const Rows& rows) {
  // An empty row list becomes a 0 x 0 shape; the guard keeps rows[0] from being read when there is
  // no row.
  const std::uint64_t cols = rows.empty() ? 0 : rows[0].size();
  return ok(EncodedAudioFeatures::from_metal_bf16(rows.size(), cols, bf16_buffer(to_bf16(flat(rows))), 0));
}
EncodedAudioFeatures host_rows(const Rows& rows) {
  const std::uint64_t cols = rows.empty() ? 0 : rows[0].size();
  return ok(EncodedAudioFeatures::from_host_f32(rows.size(), cols, flat(rows)));
}
// Needs at least one row, since the width is read from rows[0] without a guard. The values sit
// behind a shared pointer to const data, which lets a test check by pointer that slices share
// them.
PrePeCompanion companion(const Rows& rows) {
  return PrePeCompanion{std::make_shared<const std::vector<float>>(flat(rows)), 0, rows.size(), rows[0].size()};
}

// Takes its argument by value, so the caller's vector keeps its full precision unless the result
// is assigned back.
std::vector<float> bf16_round(std::vector<float> v) {
  for (float& x : v) x = zov_numeric::round_to_bf16(x);
  return v;
}

// The loop runs over the length of a, so b must be at least as long and any extra tail of b is
// ignored. Each product is widened to double before multiplying, which keeps f32 rounding out of
// the reference.
double cosine_f64(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  // The test is false both for a zero norm and for NaN, so either gives 0 instead of a division
  // that yields NaN.
  return na * nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
}

// Independent temporal merge in f64: runs of neighbours with cosine >= threshold, averaged.
std::vector<double> merge_f64(const std::vector<float>& v, std::size_t cols, double threshold, std::size_t* runs) {
  // Requires cols > 0, because this is an integer division.
  const std::size_t rows = v.size() / cols;
  std::vector<double> out;
  std::size_t a = 0;
  *runs = 0;
  // The loop goes one step past the last row so that i == rows closes the final run. For rows (a,
  // a, b) at threshold 0.9, i = 1 extends the run, i = 2 emits the mean of rows 0 and 1, and i = 3
  // emits b, giving two runs.
  for (std::size_t i = 1; i <= rows; ++i) {
    // The bounds test has to come first, or the last step would take a subspan beyond the vector.
    // Each row is compared with its direct neighbour, not with the first row of the run.
    if (i < rows && cosine_f64(std::span(v).subspan((i - 1) * cols, cols), std::span(v).subspan(i * cols, cols)) >=
                        threshold)
      continue;
    // Averages rows a to i - 1 column by column, with i excluded because that row failed the
    // comparison or does not exist.
    for (std::size_t c = 0; c < cols; ++c) {
      double s = 0;
      for (std::size_t r = a; r < i; ++r) s += v[r * cols + c];
      out.push_back(s / double(i - a));
    }
    ++*runs;
    // The row that broke the run starts the next one.
    a = i;
  }
  return out;
}

TEST(EncodedAudioFeatures, ConstructorsCheckTheirStorage) {
  EXPECT_EQ(EncodedAudioFeatures::from_host_f32(2, 3, std::vector<float>(5)).error().what(),
            "encoded audio feature host data has 5 elements, expected 6");
  // The element count would be 2^66, which wraps to 0 in 64 bits and would then match the empty
  // vector. Only an overflow check on the product can reject this shape.
  EXPECT_EQ(EncodedAudioFeatures::from_host_f32(1ull << 33, 1ull << 33, {}).error().what(),
            "encoded audio feature shape overflow");
  auto buffer = bf16_buffer(std::vector<std::uint16_t>(12));  // 24 bytes
  // The offset counts bf16 values, not bytes: skipping 2 values takes 4 bytes and 10 values take
  // 20, so the range ends at exactly 24. With offset 3 it ends at 26, as the first case below
  // reports.
  ASSERT_TRUE(EncodedAudioFeatures::from_metal_bf16(2, 5, buffer, 2).has_value());  // end == len
  // 2^63 reaches a different check depending on where it is used. As an offset it doubles to 2^64
  // bytes; as a row count the elements fit but their bytes do not; and offset 2^63 - 1 fits as
  // 2^64 - 2 bytes until the 2-byte length is added.
  const std::uint64_t big = 1ull << 63;
  const std::pair<Result<EncodedAudioFeatures>, const char*> cases[] = {
      {EncodedAudioFeatures::from_metal_bf16(2, 5, buffer, 3),
       "encoded audio feature Metal bf16 buffer too short: end=26 len=24"},
      {EncodedAudioFeatures::from_metal_bf16(1ull << 33, 1ull << 33, buffer, 0),
       "encoded audio feature shape overflow"},
      {EncodedAudioFeatures::from_metal_bf16(1, 1, buffer, big), "encoded audio feature Metal bf16 offset overflow"},
      {EncodedAudioFeatures::from_metal_bf16(big, 1, buffer, 0), "encoded audio feature Metal bf16 length overflow"},
      {EncodedAudioFeatures::from_metal_bf16(1, 1, buffer, big - 1), "encoded audio feature Metal bf16 range overflow"},
  };
  for (const auto& [r, message] : cases) {
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().what(), message);
  }
  // The array of failed results is still alive here, so a handle kept by any of them would raise
  // the count above 1.
  EXPECT_EQ(buffer.holders(), 1);  // failed constructors released their handles

  auto features = ok(EncodedAudioFeatures::from_host_f32(2, 1, {1, 2}));
  PrePeCompanion three = companion({{1}, {2}, {3}});
  // The features are moved into the call and are not used again afterwards.
  EXPECT_EQ(std::move(features).with_pre_pe(three).error().what(),
            "pre-PE companion row mismatch: pre_pe.rows=3, self.rows=2");
}

TEST(EncodedAudioFeatures, SlicesShareTheBufferAndMoveTheOffset) {
  const Rows rows = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  auto pe = companion({{10}, {20}, {30}, {40}});
  for (bool device : {true, false}) {
    SCOPED_TRACE(device);
    auto f = ok((device ? device_rows(rows) : host_rows(rows)).with_pre_pe(pe));
    auto mid = ok(f.slice_rows(1, 4));
    // Nested slices add up: rows 1..4 of the source, then rows 1..3 of those, are source rows 2
    // and 3.
    auto inner = ok(mid.slice_rows(1, 3));
    EXPECT_EQ(ok(inner.as_host_f32_vec()), (std::vector<float>{5, 6, 7, 8}));
    ASSERT_NE(inner.pre_pe(), nullptr);
    EXPECT_EQ(inner.pre_pe()->offset, 2u);
    EXPECT_EQ(inner.pre_pe()->rows, 2u);
    // Pointer equality shows that slicing moved only the offset and row count and did not copy the
    // companion values.
    EXPECT_EQ(inner.pre_pe()->data, pe.data);
    if (device) {
      // Two skipped rows of two columns put the offset at 4 values.
      EXPECT_EQ(inner.metal_bf16()->offset, 4u);
      EXPECT_TRUE(inner.metal_bf16()->buffer.same_buffer(f.metal_bf16()->buffer));
    }
    // An empty slice is valid, while a reversed range and an end beyond the last row are both
    // rejected.
    EXPECT_EQ(ok(f.slice_rows(2, 2)).rows(), 0u);
    EXPECT_EQ(f.slice_rows(3, 2).error().what(), "encoded audio feature slice 3..2 out of bounds for 4 rows");
    EXPECT_EQ(f.slice_rows(0, 5).error().what(), "encoded audio feature slice 0..5 out of bounds for 4 rows");
  }
}

TEST(EncodedAudioFeatures, ReadBackWidensExactlyAndQuietsNaN) {
  // A bf16 pattern is the upper half of an f32, so widening puts 16 zero bits below it: 0x3f80
  // becomes 0x3f800000, which is 1. The subnormal 0x0001 must not be flushed to zero. 0x7f81 is a
  // signalling NaN and comes back as 0x7fc10000, with its quiet bit set and its payload kept.
  const std::vector<std::uint16_t> bits = {0x3f80, 0xc2f7, 0x0001, 0x7f81, 0xff80, 0x8000};
  auto f = ok(EncodedAudioFeatures::from_metal_bf16(3, 2, bf16_buffer(bits), 0));
  const auto v = ok(f.as_host_f32_vec());
  const std::uint32_t want[] = {0x3f800000, 0xc2f70000, 0x00010000, 0x7fc10000, 0xff800000, 0x80000000};
  // Compares bit patterns, because as floats NaN never equals itself and -0 equals 0.
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), want[i]) << i;
}

TEST(EncodedAudioFeatures, CosineSimilarity) {
  EXPECT_EQ(cosine_similarity_f32({}, {}), 0.0f);
  const std::vector<float> zero(5, 0.0f), nan(5, std::nanf("")), x = {1, -2, 3, 0.5f, 4};
  EXPECT_EQ(cosine_similarity_f32(zero, x), 0.0f);
  EXPECT_EQ(cosine_similarity_f32(x, zero), 0.0f);
  // A NaN input gives 0 and not NaN, the same result as a zero norm.
  EXPECT_EQ(cosine_similarity_f32(nan, x), 0.0f);
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  for (int trial = 0; trial < 20; ++trial) {
    // Lengths run 1, 38, 75 and so on up to 704. b is three values longer, so the result must
    // depend on the common prefix only, as it does in cosine_f64.
    std::vector<float> a(1 + trial * 37), b(a.size() + 3);
    for (float& v : a) v = d(rng);
    for (float& v : b) v = d(rng);
    EXPECT_NEAR(cosine_similarity_f32(a, b), cosine_f64(a, b), 1e-5);
  }
}

TEST(EncodedAudioFeatures, TemporalMergeAveragesRunsOfNeighbours) {
  const std::vector<float> a = {0.5f, -1.25f, 2.0f}, b = {-3.0f, 0.75f, 0.25f}, c = {1.0f, 1.0f, -1.0f};
  // Checks the data first: the dot product of a and b is -1.9375, so these rows cannot merge at
  // any positive threshold.
  ASSERT_LT(cosine_f64(a, b), 0.9);
  // (a, a, b) on the device: two rows, the first (a + a) * 0.5 = a exactly, in a new buffer.
  auto f = device_rows({a, a, b});
  auto merged = ok(f.temporal_merge(0.9f));
  ASSERT_EQ(merged.rows(), 2u);
  ASSERT_NE(merged.metal_bf16(), nullptr);
  EXPECT_FALSE(merged.metal_bf16()->buffer.same_buffer(f.metal_bf16()->buffer));
  EXPECT_EQ(merged.metal_bf16()->buffer.label(), "audio.encoded.temporal_merge_bf16.shared");
  // The values used here have short mantissas that bf16 holds exactly, so equality needs no
  // tolerance.
  EXPECT_EQ(ok(merged.as_host_f32_vec()), flat({a, b}));
  EXPECT_EQ(ok(f.as_host_f32_vec()), flat({a, a, b}));  // input untouched

  // Nothing merges: the input itself comes back, companion kept.
  auto g = ok(device_rows({a, b, c}).with_pre_pe(companion({{1, 0}, {0, 1}, {1, 1}})));
  // The companion rows have cosines 0 and about 0.707, both below 0.99, so every row stays on its
  // own.
  auto same = ok(g.temporal_merge(0.99f));
  EXPECT_TRUE(same.metal_bf16()->buffer.same_buffer(g.metal_bf16()->buffer));
  EXPECT_NE(same.pre_pe(), nullptr);

  // Three runs of three values: an odd bf16 count gets one zero value appended.
  auto odd = ok(device_rows({a, a, b, c}).temporal_merge(0.9f));
  ASSERT_EQ(odd.rows(), 3u);
  // Nine values would take 18 bytes; with the appended zero there are ten, which take 20.
  EXPECT_EQ(odd.metal_bf16()->buffer.length(), 20u);
  EXPECT_EQ(ok(odd.metal_bf16()->buffer.read_bf16_vec(9, 1)), std::vector<std::uint16_t>{0});

  // The companion decides the runs; the averages are the features' own values; no companion after.
  auto by_pe = ok(host_rows({a, b, c}).with_pre_pe(companion({{1, 2}, {2, 4}, {-1, 0}})));
  // The first two companion rows are parallel (cosine 1) and the third points away (about -0.447),
  // so the runs are {a, b} and {c}. Judged by their own values, a and b would stay apart.
  auto m = ok(by_pe.temporal_merge(0.9f));
  ASSERT_EQ(m.rows(), 2u);
  EXPECT_EQ(m.pre_pe(), nullptr);
  std::size_t runs = 0;
  // A threshold of -2 lies below every possible cosine, so the reference puts both rows into one
  // run.
  const auto want = merge_f64(flat({a, b}), 3, -2.0, &runs);  // the mean of a and b
  const auto got = ok(m.as_host_f32_vec());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-6);

  // An all-zero row has cosine 0 with its neighbours: it merges only when the threshold is <= 0.
  const std::vector<float> z(3, 0.0f);
  EXPECT_EQ(ok(host_rows({a, z, a}).temporal_merge(0.5f)).rows(), 3u);
  // The comparison includes equality, so 0 >= 0 joins all three rows.
  EXPECT_EQ(ok(host_rows({a, z, a}).temporal_merge(0.0f)).rows(), 1u);
  // A companion without columns gives similarity 0 everywhere.
  PrePeCompanion empty{std::make_shared<const std::vector<float>>(), 0, 3, 0};
  // Three identical rows would merge by their own values; they stay apart because the companion
  // alone is consulted.
  EXPECT_EQ(ok(ok(host_rows({a, a, a}).with_pre_pe(empty)).temporal_merge(0.1f)).rows(), 3u);
  // Here the features' own cosines are negative, so a single row shows that the companion's 0 was
  // used.
  EXPECT_EQ(ok(ok(host_rows({a, b, c}).with_pre_pe(empty)).temporal_merge(0.0f)).rows(), 1u);
}

TEST(EncodedAudioFeatures, TemporalMergeMatchesReferenceOnNoisyRows) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  const std::size_t rows = 40, cols = 24;
  std::vector<float> v(rows * cols);
  std::vector<float> base(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    // A new base row every five rows gives eight groups whose members differ only by small noise,
    // so neighbours are alike within a group and unrelated across its edge.
    if (r % 5 == 0)
      for (float& x : base) x = d(rng);
    for (std::size_t c = 0; c < cols; ++c) v[r * cols + c] = base[c] + 0.2f * d(rng);
  }
  // Rounding comes before the reference is computed, so the host run, the device run and the
  // reference all start from the same numbers.
  v = bf16_round(v);
  std::size_t runs = 0;
  const auto want = merge_f64(v, cols, 0.8, &runs);
  // These two bounds make sure the data has both merges and splits; otherwise the comparison below
  // would prove little.
  ASSERT_GT(runs, 4u);
  ASSERT_LT(runs, rows);
  for (bool device : {false, true}) {
    SCOPED_TRACE(device);
    auto f = device ? ok(EncodedAudioFeatures::from_metal_bf16(rows, cols, bf16_buffer(to_bf16(v)), 0))
                    : ok(EncodedAudioFeatures::from_host_f32(rows, cols, v));
    auto m = ok(f.temporal_merge(0.8f));
    ASSERT_EQ(m.rows(), runs);
    const auto got = ok(m.as_host_f32_vec());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // A bf16 value has 8 significant bits, so the device average gets a relative tolerance of
      // 1/128. The tiny constant keeps the tolerance above zero where the expected value is 0.
      ASSERT_NEAR(got[i], want[i], device ? std::abs(want[i]) / 128 + 1e-30 : 1e-5) << i;
    }
  }
}

TEST(EncodedAudioFeatures, DecimateStride) {
  Rows seven;
  for (int r = 0; r < 7; ++r) seven.push_back({float(r), float(-r)});
  auto f = device_rows(seven);
  auto d = ok(f.decimate_stride(3));
  EXPECT_EQ(d.rows(), 3u);
  EXPECT_EQ(d.metal_bf16()->buffer.label(), "audio.encoded.decimate_bf16.shared");
  EXPECT_EQ(ok(d.as_host_f32_vec()), (std::vector<float>{0, 0, 3, -3, 6, -6}));
  // A stride larger than the row count still keeps row 0.
  EXPECT_EQ(ok(f.decimate_stride(9)).rows(), 1u);
  // Stride 1 keeps every row, so the input's own buffer is returned.
  EXPECT_TRUE(ok(f.decimate_stride(1)).metal_bf16()->buffer.same_buffer(f.metal_bf16()->buffer));
  EXPECT_EQ(f.decimate_stride(0).error().what(), "encoded audio feature decimate_stride requires stride >= 1");
  // The kept bf16 bits are copied unchanged (a signalling NaN stays as it is).
  auto nan = ok(EncodedAudioFeatures::from_metal_bf16(3, 2, bf16_buffer({0x7f81, 1, 2, 3, 0xffa0, 5}), 0));
  // Reads raw bits, because as_host_f32_vec would quiet the NaN and hide whether the copy changed
  // it.
  EXPECT_EQ(ok(ok(nan.decimate_stride(2)).metal_bf16()->buffer.read_bf16_vec(0, 4)),
            (std::vector<std::uint16_t>{0x7f81, 1, 0xffa0, 5}));
  // An odd kept count fails on the device and works on the host.
  Rows column = {{1}, {2}, {3}, {4}, {5}, {6}, {7}};
  // Rows 0, 3 and 6 of one column give 3 values. Unlike temporal_merge, which pads an odd count,
  // this path returns an error.
  EXPECT_EQ(device_rows(column).decimate_stride(3).error().what(),
            "encoded audio decimate_stride: bf16 element count 3 must be even to round-trip through "
            "tq1s_new_shared_f32_buffer_from_slice");
  EXPECT_EQ(ok(ok(host_rows(column).decimate_stride(3)).as_host_f32_vec()), (std::vector<float>{1, 4, 7}));
}

TEST(EncodedAudioConcatScratch, JoinsPartsAndReusesItsBuffer) {
  EncodedAudioConcatScratch scratch;
  EXPECT_EQ(scratch.concat_rows({}).error().what(), "cannot concatenate an empty encoded prefix");
  auto one = device_rows({{1, 2}});
  auto single = ok(scratch.concat_rows(std::span(&one, 1)));
  // A single part is passed through as it is, so the scratch object has no need to allocate.
  EXPECT_TRUE(single.metal_bf16()->buffer.same_buffer(one.metal_bf16()->buffer));
  EXPECT_FALSE(scratch.buffer().has_value());

  const std::vector<EncodedAudioFeatures> narrow_wide = {host_rows({{1, 2, 3, 4}}), device_rows({{1, 2, 3, 4, 5}})};
  // The first part sets the width; the message names the differing width first and the expected
  // one second.
  EXPECT_EQ(scratch.concat_rows(narrow_wide).error().what(), "encoded audio feature width mismatch: 5 vs 4");

  // Host and device parts together give host values.
  const std::vector<EncodedAudioFeatures> mixed = {device_rows({{1, 2}, {3, 4}}), host_rows({{5.5f, 6}}),
                                                   ok(device_rows({{9, 9}, {7, 8}}).slice_rows(1, 2))};
  auto m = ok(scratch.concat_rows(mixed));
  ASSERT_NE(m.host_f32(), nullptr);
  // The last part is a slice, so its row offset must be respected: {7, 8} is joined and {9, 9} is
  // not.
  EXPECT_EQ(m.host_f32()->values, (std::vector<float>{1, 2, 3, 4, 5.5f, 6, 7, 8}));
  EXPECT_FALSE(scratch.buffer().has_value());

  // All on the device: joined in the scratch buffer by host copies (overlap off).
  tq::test::SwitchGuard overlap(tq::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 0);
  const std::vector<EncodedAudioFeatures> big = {device_rows({{1, 2}, {3, 4}}),
                                                 ok(device_rows({{0, 0}, {5, 6}, {7, 8}}).slice_rows(1, 3))};
  auto first = ok(scratch.concat_rows(big));
  ASSERT_NE(first.metal_bf16(), nullptr);
  EXPECT_EQ(first.metal_bf16()->buffer.label(), "audio.encoded.concat_bf16.shared");
  // Four rows of two bf16 values take 16 bytes, which is also the size the next, smaller join has
  // to fit into.
  EXPECT_EQ(first.metal_bf16()->buffer.length(), 16u);
  EXPECT_EQ(ok(first.as_host_f32_vec()), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A second, smaller join writes the same buffer: the first result's leading rows change.
  const std::vector<EncodedAudioFeatures> small = {device_rows({{-1, -2}}), device_rows({{-3, -4}})};
  auto second = ok(scratch.concat_rows(small));
  EXPECT_TRUE(second.metal_bf16()->buffer.same_buffer(first.metal_bf16()->buffer));
  // Only the first four values are overwritten. A caller that still needs an earlier result must
  // read it before the next join on the same scratch object.
  EXPECT_EQ(ok(first.as_host_f32_vec()), (std::vector<float>{-1, -2, -3, -4, 5, 6, 7, 8}));
  // A larger one grows it; the earlier result keeps the old buffer.
  const std::vector<EncodedAudioFeatures> larger = {big[0], big[1], small[0]};
  auto third = ok(scratch.concat_rows(larger));
  // Five rows need 20 bytes and the old buffer has 16, so a new one is allocated.
  EXPECT_FALSE(third.metal_bf16()->buffer.same_buffer(first.metal_bf16()->buffer));
  EXPECT_EQ(ok(third.as_host_f32_vec()), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, -1, -2}));
  EXPECT_EQ(ok(first.as_host_f32_vec()), (std::vector<float>{-1, -2, -3, -4, 5, 6, 7, 8}));
}

TEST(EncodedAudioConcatScratch, CompanionsSurviveOnlyWhenEveryPartHasOneOfOneWidth) {
  EncodedAudioConcatScratch scratch;
  auto a = ok(host_rows({{1}, {2}}).with_pre_pe(companion({{1, 1}, {2, 2}})));
  // Slicing after attaching the companion cuts both, leaving feature row {3} with companion row
  // {3, 3}.
  auto b = ok(ok(device_rows({{0}, {3}}).with_pre_pe(companion({{0, 0}, {3, 3}}))).slice_rows(1, 2));
  const std::vector<EncodedAudioFeatures> both = {a, b};
  auto joined = ok(scratch.concat_rows(both));
  ASSERT_NE(joined.pre_pe(), nullptr);
  EXPECT_EQ(joined.pre_pe()->rows, 3u);
  // The companion rows are packed together, so the sliced-off {0, 0} does not appear, and a host
  // part can be joined with a device part.
  EXPECT_EQ(*joined.pre_pe()->data, (std::vector<float>{1, 1, 2, 2, 3, 3}));
  const std::vector<EncodedAudioFeatures> one_missing = {a, host_rows({{4}})};
  // A missing companion drops it from the result without an error, whereas companions of different
  // widths are an error.
  EXPECT_EQ(ok(scratch.concat_rows(one_missing)).pre_pe(), nullptr);
  const std::vector<EncodedAudioFeatures> widths = {a, ok(host_rows({{4}}).with_pre_pe(companion({{4, 4, 4}})))};
  EXPECT_EQ(scratch.concat_rows(widths).error().what(), "pre-PE concat cols mismatch across parts: 3 vs 2");
}

TEST(EncodedAudioConcatScratch, OverlapJoinsOnTheAudioQueueWithoutWaiting) {
  // The pending list and the event's value are read as exact counts below, which holds only in a
  // process where nothing has submitted audio work before.
  IN_CHILD_PROCESS([] {
    auto& r = tq::test::the_runtime();
    tq::test::SwitchGuard overlap(tq::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1);
    EncodedAudioConcatScratch scratch;
    const std::vector<EncodedAudioFeatures> parts = {device_rows({{1, 2}}), device_rows({{3, 4}, {5, 6}})};
    auto joined = ok(scratch.concat_rows(parts));
    auto pending = tq::buffers::take_pending_async_audio_command_buffers();
    CHILD_CHECK_EQ(pending.size(), std::size_t{1});
    CHILD_CHECK_EQ(pending[0]->label(), std::string("zov.tq1s.audio_concat_blit"));
    // The join is still GPU work when concat_rows returns, so the host must wait for it before
    // reading the joined values.
    pending[0]->wait_until_completed();
    CHILD_CHECK_EQ(r.audio_text_event()->signaled_value(), std::uint64_t{1});
    CHILD_CHECK(ok(joined.as_host_f32_vec()) == (std::vector<float>{1, 2, 3, 4, 5, 6}));
  });
}

// A file that cannot be opened gives an empty list, so a dump that was never written shows up as a
// wrong line count.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EncodedAudioFeatures, SimilarityDumpsAppendOneLinePerPair) {
  zov_test::ScratchDir dir("sim-dump");
  const auto path = dir / "sim.tsv";
  // A single row has no pair to compare, so not even an empty file is created.
  ok(dump_pairwise_similarities_to_tsv(host_rows({{1, 2}}), 0, path));
  EXPECT_FALSE(std::filesystem::exists(path));

  const Rows rows = {{1, 2, 0}, {2, 1, 1}, {0.5f, 3, -1}};
  ok(dump_pairwise_similarities_to_tsv(device_rows(rows), 7, path));
  // Writes to the same path again, so the four lines expected below show that the second dump
  // appends to the first.
  ok(dump_pairwise_similarities_to_tsv(host_rows(rows), 8, path));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u);
  // Reference columns in f64: plain, centred on the mean row, and of successive differences.
  const auto v = flat(rows);
  // Returns views into v, so v must stay alive and unchanged while they are used.
  auto row = [&](std::size_t i) { return std::span(v).subspan(i * 3, 3); };
  std::vector<float> mean(3), c0(3), c1(3), c2(3), d0(3), d1(3);
  for (std::size_t k = 0; k < 3; ++k) mean[k] = (v[k] + v[3 + k] + v[6 + k]) / 3.0f;
  for (std::size_t k = 0; k < 3; ++k) {
    c0[k] = v[k] - mean[k], c1[k] = v[3 + k] - mean[k], c2[k] = v[6 + k] - mean[k];
    d0[k] = v[3 + k] - v[k], d1[k] = v[6 + k] - v[3 + k];
  }
  // The columns are the number given to the call, the pair's index and three cosines. Three rows
  // give only two differences, hence one comparable pair of them, so the last line has NaN in that
  // column.
  const std::vector<std::string> want = {
      fmt::format("7\t0\t{:.6f}\t{:.6f}\t{:.6f}", cosine_f64(row(0), row(1)), cosine_f64(c0, c1), cosine_f64(d0, d1)),
      fmt::format("7\t1\t{:.6f}\t{:.6f}\tNaN", cosine_f64(row(1), row(2)), cosine_f64(c1, c2)),
  };
  EXPECT_EQ(lines[0], want[0]);
  EXPECT_EQ(lines[1], want[1]);
  // The host dump must match the device dump in everything but the leading number, 8 in place of
  // 7.
  EXPECT_EQ(lines[2].substr(1), want[0].substr(1));
  EXPECT_EQ(lines[3].substr(0, 4), "8\t1\t");

  const auto pe_path = dir / "pe.tsv";
  // Without a companion the call succeeds but returns false and creates no file.
  EXPECT_FALSE(ok(dump_pre_pe_pairwise_similarities_to_tsv(host_rows(rows), 0, pe_path)));
  EXPECT_FALSE(std::filesystem::exists(pe_path));
  auto with_pe = ok(host_rows(rows).with_pre_pe(companion({{1, 0}, {1, 1}, {0, 1}})));
  EXPECT_TRUE(ok(dump_pre_pe_pairwise_similarities_to_tsv(with_pe, 3, pe_path)));
  // Both pairs have a dot product of 1 and norms 1 and sqrt(2), so each cosine is 1 / sqrt(2), or
  // 0.707107.
  EXPECT_EQ(lines_of(pe_path), (std::vector<std::string>{"3\t0\t0.707107", "3\t1\t0.707107"}));

  // The parent directory does not exist and the dumps do not create it, so opening the file fails.
  const auto missing = dir / "absent" / "x.tsv";
  EXPECT_EQ(dump_pairwise_similarities_to_tsv(host_rows(rows), 0, missing).error().what(),
            "temporal_merge sim dump open: No such file or directory");
  EXPECT_EQ(dump_pre_pe_pairwise_similarities_to_tsv(with_pe, 0, missing).error().what(),
            "pre_pe sim dump open: No such file or directory");
}

}  // namespace
}  // namespace vorel_metal::audio_metal::encoder
