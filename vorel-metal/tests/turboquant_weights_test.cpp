/*
 * Exercises the TurboQuant weight path end to end, on small bundles written to temporary
 * directories and on in-memory tensor views. Index entries are validated and loaded as packed or
 * split blocks, and the resulting buffers are compared with sizes, bytes or values worked out in
 * the tests. The dense path is covered too: bf16, f16 and f32 tensors widen to f32, and whole
 * dense bundles are quantised at load time under a policy. Failure tests compare complete
 * messages, so they also pin the order in which checks run. The packed-multiply switch is read
 * while a tensor is loaded, so a test sets it before loading.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/bf16_values.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::model::test {
namespace {

namespace features = tq1s_metal::features;
using tq1s_metal::test::LineSink;
using tq1s_metal::test::SwitchGuard;

// Used as a row count whose byte size wraps in 64 bits: 2^62 rows of 72 bytes is 18 * 2^64, which
// would come out as 0 if the multiplication were not checked.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;

// The 4-bit codebook levels, as the format defines them.
constexpr double kTq4Centroids[16] = {-2.7325900, -2.0690170, -1.6180460, -1.2562310, -0.9423400, -0.6567590,
                                      -0.3880480, -0.1283950, 0.1283950,  0.3880480,  0.6567590,  0.9423400,
                                      1.2562310,  1.6180460,  2.0690170,  2.7325900};

// Plain TQ4 decoder: rotated-domain values, then the inverse rotation (signs, Walsh-Hadamard, 1/sqrt(32)) in f64.
std::vector<double> decode_tq4(const std::vector<std::uint8_t>& blocks) {
  // Each 20-byte block yields 32 values: two little-endian fp16 scales in bytes 0 to 3, then 16
  // bytes of 4-bit codes. A tail shorter than 20 bytes is ignored, so callers compare the output
  // size as well.
  std::vector<double> out;
  for (std::size_t b = 0; b + 20 <= blocks.size(); b += 20) {
    const std::uint8_t* p = blocks.data() + b;
    const double d0 = zov_numeric::f16_bits_to_f32(static_cast<std::uint16_t>(p[0] | p[1] << 8));
    const double d1 = zov_numeric::f16_bits_to_f32(static_cast<std::uint16_t>(p[2] | p[3] << 8));
    double rotated[32];
    for (int j = 0; j < 32; ++j) {
      // Codes are packed low nibble first. For j = 5 the byte is p[4 + 2] = p[6], and the odd
      // index takes its high nibble.
      const int code = (j % 2 == 0) ? (p[4 + j / 2] & 15) : (p[4 + j / 2] >> 4);
      // The first 16 rotated values share the first scale and the last 16 the second, so one block
      // carries two independent magnitudes.
      rotated[j] = kTq4Centroids[code] * (j < 16 ? d0 : d1);
    }
    for (int i = 0; i < 32; ++i) {
      double sum = 0;
      // The parity of the bits shared by i and j gives the sign of the Hadamard entry: i = 3, j =
      // 1 share one bit and give -1, while i = 3, j = 3 share two and give +1.
      for (int j = 0; j < 32; ++j) sum += (std::popcount(static_cast<unsigned>(i & j)) % 2 ? -1.0 : 1.0) * rotated[j];
      // With the 1/sqrt(32) factor the Hadamard matrix is its own inverse, so the same transform
      // undoes the rotation. The signs belong to output positions and must be applied after the
      // sum, not to the rotated values.
      out.push_back(sum / std::sqrt(32.0) * vorel_core::text::turboquant::tq1s_signs[i]);
    }
  }
  return out;
}

// The first three cases also break later checks, so a changed order would give a different
// message. The first one, for instance, has a wrong rank, an unknown format, a wrong block size
// and wrong block bytes, and must report the rank.
TEST(TurboQuantWeights, ValidationChecksInOrder) {
  struct Case {
    std::vector<std::uint64_t> shape;
    const char* format;
    std::uint64_t block_size, block_bytes;
    const char* message;
  };
  const Case cases[] = {
      {{64}, "bogus", 16, 0, "TurboQuant weight tensor w must be 2D, got shape [64]"},
      {{2, 64}, "tq5_1s", 16, 0, "unsupported TurboQuant weight format tq5_1s"},
      {{2, 64}, "tq6_1s", 16, 20, "block size 16 != format block size 32 for w"},
      {{2, 64}, "tq6_1s", 32, 20, "block bytes 20 != format block bytes 28 for w"},
      {{2, 48}, "tq6_1s", 32, 28, "tensor width 48 must be multiple of block size 32 for w"},
  };
  for (const Case& c : cases) {
    auto e = entry_of(c.shape, c.format, c.block_bytes, "b");
    // The entry helper takes no block size, so the value under test is written over whatever it
    // filled in.
    e.block_size = c.block_size;
    auto v = TurboQuantWeightTensor::validate_block_index("w", e);
    // ASSERT rather than EXPECT: the next line reads the error, which exists only when validation
    // failed.
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().what(), c.message);
  }
  const auto v = ok(TurboQuantWeightTensor::validate_block_index("w", entry_of({3, 96}, "tq8_1s", 36, "b")));
  EXPECT_EQ(v.format, TurboQuantWeightFormat::Tq8_1s);
  EXPECT_EQ(v.shape, (std::array<std::uint64_t, 2>{3, 96}));
  // A width of 96 divided by the block size of 32 gives 3 blocks per row.
  EXPECT_EQ(v.blocks_per_row, 3u);
}

TEST(TurboQuantWeights, LayoutSizeAndOverflowErrors) {
  TempDir dir;
  // The sizes follow from the entries below: 144 = 2 rows * 2 blocks * 36 bytes, 16 = 4 rows * 4
  // scale bytes, 48 = 4 rows * 12 code bytes. The 64-byte buffer fits none of them and serves as a
  // wrong size.
  const std::vector<std::uint8_t> b144(144, 7), b64(64, 1), b16(16, 2), b48(48, 3);
  // tq8.flat and tq8.i8 hold the same 144 bytes as tq8.blocks and differ in shape or dtype alone,
  // so a loader that compared just byte counts would accept them.
  const RawSafetensors raw = raw_of(dir, {{"tq8.blocks", Dtype::U8, {2, 72}, b144},
                                          {"tq8.flat", Dtype::U8, {1, 144}, b144},
                                          {"tq8.i8", Dtype::I8, {2, 72}, b144},
                                          {"s16", Dtype::U8, {16}, b16},
                                          {"q48", Dtype::U8, {48}, b48},
                                          {"q64", Dtype::U8, {64}, b64},
                                          {"f16", Dtype::F16, {8}, b16}});
  // Packed tq8_1s [2, 64]: 2 blocks of 36 bytes per row, shape [2, 72] exactly.
  const auto packed = ok(load_turboquant_weight_tensor(raw, "p", entry_of({2, 64}, "tq8_1s", 36, "tq8.blocks")));
  EXPECT_EQ(packed.shape, (std::array<std::uint64_t, 2>{2, 64}));
  // Split tq3_1s [4, 32]: 16 scale bytes and 48 code bytes.
  const auto split = ok(load_turboquant_weight_tensor(raw, "s", entry_of({4, 32}, "tq3_1s", 16, "x", "s16", "q48")));
  // One tq3_1s block has two fp16 scales (4 bytes) and 32 codes of 3 bits (12 bytes), times 4
  // rows. The entry's block name "x" is not in the bundle, which shows that a split entry is
  // loaded without it.
  EXPECT_EQ(split.buffers.scales.length(), 16u);
  EXPECT_EQ(split.buffers.qs.length(), 48u);

  struct Case {
    TurboQuantWeightBlockIndex entry;
    std::string message;
  };
  // The zero-dimension and overflow cases also disagree with the stored shapes, yet they must
  // report the dimension problem, so those checks come before the comparison with the raw tensor.
  // In the split overflow case, 2^62 rows * 16 bytes is 2^66, again 0 when wrapped.
  const Case cases[] = {
      {entry_of({2, 64}, "tq8_1s", 36, "tq8.flat"), "expected raw block tensor tq8.flat shape [2, 72], got [1, 144]"},
      {entry_of({2, 64}, "tq8_1s", 36, "tq8.i8"), "expected raw block tensor tq8.i8 to be U8, got I8"},
      {entry_of({4, 64}, "tq8_1s", 36, "tq8.blocks"), "expected raw block tensor tq8.blocks shape [4, 72], got [2, 72]"},
      {entry_of({0, 64}, "tq8_1s", 36, "tq8.blocks"), "TurboQuant weight tensor w has a zero dimension: shape [0, 64]"},
      {entry_of({2, 0}, "tq3_1s", 16, "x", "s16", "q48"), "TurboQuant weight tensor w has a zero dimension: shape [2, 0]"},
      {entry_of({kHuge, 64}, "tq8_1s", 36, "tq8.blocks"),
       fmt::format("TurboQuant weight tensor w byte count overflow: shape [{}, 64]", kHuge)},
      {entry_of({kHuge, 32}, "tq3_1s", 16, "x", "s16", "q48"),
       fmt::format("TurboQuant weight tensor w byte count overflow: shape [{}, 32]", kHuge)},
      {entry_of({4, 32}, "tq3_1s", 16, "x", "f16", "q48"), "w: split-layout scales tensor must be u8, got F16"},
      {entry_of({4, 32}, "tq3_1s", 16, "x", "s16", "f16"), "w: split-layout qs tensor must be u8, got F16"},
      {entry_of({4, 32}, "tq3_1s", 16, "x", "q48", "q48"), "w: split-layout scales has 48 bytes, expected 16"},
      {entry_of({4, 32}, "tq3_1s", 16, "x", "s16", "q64"), "w: split-layout qs has 64 bytes, expected 48"},
      {entry_of({4, 32}, "tq3_1s", 16, "x", "missing", "q48"), "weight not found: missing"},
  };
  for (const Case& c : cases) {
    auto w = load_turboquant_weight_tensor(raw, "w", c.entry);
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error().what(), c.message);
  }
}

// Loads one stored tensor twice, with the packed switch off and on, and requires both buffer
// layouts to decode to identical numbers close to the source.
TEST(TurboQuantWeights, Tq4PackedAndUnpackedDequantiseAlike) {
  TempDir dir;
  const std::uint64_t rows = 6, cols = 96;
  const auto source = test_values(rows * cols, 3);
  // Each row is 96 / 32 = 3 blocks of 20 bytes, so the stored tensor is 6 by 60 rather than 6 by
  // 96.
  const RawSafetensors raw = raw_of(
      dir, {{"w.blocks", Dtype::U8, {rows, cols / 32 * 20}, quantize(TurboQuantWeightFormat::Tq4_1s, source, cols)}});
  const auto e = entry_of({rows, cols}, "tq4_1s", 20, "w.blocks");

  // The optionals carry both tensors out of the scopes that set the switch, so that they can be
  // compared afterwards.
  std::optional<TurboQuantWeightTensor> unpacked, packed;
  {
    SwitchGuard off(features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 0);
    unpacked = ok(load_turboquant_weight_tensor(raw, "w", e));
  }
  {
    SwitchGuard on(features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1);
    packed = ok(load_turboquant_weight_tensor(raw, "w", e));
  }
  // Unpacked: fp16 scale pairs and 16 code bytes per block; packed: one buffer of whole blocks.
  EXPECT_FALSE(unpacked->buffers.packed);
  // There are 6 * 3 = 18 blocks: 72 bytes of scales plus 288 of codes when unpacked, which add up
  // to the 360 bytes of the packed buffer.
  EXPECT_EQ(unpacked->buffers.scales.length(), rows * 3 * 4);
  EXPECT_EQ(unpacked->buffers.qs.length(), rows * 3 * 16);
  ASSERT_TRUE(packed->buffers.packed);
  EXPECT_EQ(packed->buffers.packed->length(), rows * 3 * 20);
  // In packed form the scales buffer still exists but is one byte long, so code must look at
  // `packed` first and not take a non-empty scales buffer for real data.
  EXPECT_EQ(packed->buffers.scales.length(), 1u);

  const auto a = decode_tq4(gpu_blocks(*unpacked)), b = decode_tq4(gpu_blocks(*packed));
  ASSERT_EQ(a.size(), source.size());
  // Exact equality of doubles is fair here: equal block bytes pass through the same arithmetic in
  // the same order.
  EXPECT_EQ(a, b);
  double err = 0, norm = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    err += (a[i] - source[i]) * (a[i] - source[i]);
    norm += double(source[i]) * source[i];
  }
  // This is the relative error over the whole tensor. A bound of 0.2 means that the squared error
  // stays below 4% of the squared norm of the source, which a wrong nibble order or sign pattern
  // would exceed by far.
  EXPECT_LT(std::sqrt(err / norm), 0.2);
}

// Covers the optional AWQ scales through loading and aliasing, then the rule for when two index
// entries count as compatible.
TEST(TurboQuantWeights, AwqScalesAliasAndCompatibility) {
  TempDir dir;
  const std::uint64_t cols = 64;
  std::vector<std::uint16_t> awq(cols);
  // These are multiples of 0.25 from 0.5 to 16.25, each exact in fp16, so the values read back can
  // be compared with ==.
  for (std::size_t i = 0; i < cols; ++i) awq[i] = zov_numeric::f32_to_f16_bits(0.5f + 0.25f * static_cast<float>(i));
  const auto awq_bytes = zov_bundle_writer::le_bytes(std::span<const std::uint16_t>(awq));
  // Two rows of two 28-byte blocks, stored as shape [2, 56].
  const std::vector<std::uint8_t> blocks(2 * 2 * 28, 5);
  const RawSafetensors raw = raw_of(dir, {{"w.blocks", Dtype::U8, {2, 56}, blocks},
                                          {"awq", Dtype::F16, {cols}, awq_bytes},
                                          {"awq2d", Dtype::F16, {1, cols}, awq_bytes}});
  auto e = entry_of({2, cols}, "tq6_1s", 28, "w.blocks");
  e.awq_inv_scales = "awq";
  const auto w = ok(load_turboquant_weight_tensor(raw, "w", e));
  ASSERT_TRUE(w.awq_inv_scales);
  EXPECT_EQ(w.awq_inv_scales->label(), "awq");
  const auto values = ok(w.awq_inv_scales->read_f32_vec(0, cols));
  for (std::size_t i = 0; i < cols; ++i) EXPECT_EQ(values[i], 0.5 + 0.25 * static_cast<double>(i));

  // Same bytes and same element count, but the scales must be one-dimensional with one entry per
  // column, so [1, 64] is refused.
  e.awq_inv_scales = "awq2d";
  auto bad = load_turboquant_weight_tensor(raw, "w", e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "w: AWQ inverse scales tensor awq2d shape [1, 64] != [64]");

  // Aliasing shares every buffer; another shape or format is refused.
  const auto alias = ok(w.alias_with_name("head", entry_of({2, cols}, "tq6_1s", 28, "other")));
  // The alias entry names blocks that are not in the bundle and sets no AWQ tensor. The alias
  // still works and keeps the AWQ scales of w, since its data comes from w and not from the entry.
  EXPECT_EQ(alias.name, "head");
  // Equal ids mark the two tensors as one set of buffers. The same_buffer checks confirm that the
  // storage itself is shared and not merely equal in content.
  EXPECT_EQ(alias.buffers.id, w.buffers.id);
  EXPECT_TRUE(alias.buffers.scales.same_buffer(w.buffers.scales));
  ASSERT_TRUE(alias.awq_inv_scales);
  EXPECT_TRUE(alias.awq_inv_scales->same_buffer(*w.awq_inv_scales));
  auto shape = w.alias_with_name("head", entry_of({4, cols}, "tq6_1s", 28, "x"));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().what(), "cannot alias TurboQuant weight head: shape [4, 64] != [2, 64]");
  auto format = w.alias_with_name("head", entry_of({2, cols}, "tq8_1s", 36, "x"));
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().what(), "cannot alias TurboQuant weight head: format tq8_1s != tq6_1s");

  // Compatibility compares every descriptive field, AWQ included.
  const auto base = entry_of({2, cols}, "tq6_1s", 28, "a");
  auto with_awq = base;
  with_awq.awq_inv_scales = "awq";
  auto other_dtype = base;
  other_dtype.dtype = "F16";
  // The block tensor names differ ("a" and "b") and the entries still match: the comparison is
  // about the layout of the weight, not where its bytes are stored.
  EXPECT_TRUE(turboquant_weight_indices_compatible(base, entry_of({2, cols}, "tq6_1s", 28, "b")));
  EXPECT_FALSE(turboquant_weight_indices_compatible(base, with_awq));
  EXPECT_FALSE(turboquant_weight_indices_compatible(base, other_dtype));
  EXPECT_FALSE(turboquant_weight_indices_compatible(base, entry_of({3, cols}, "tq6_1s", 28, "b")));
}

// Decides whether two index entries refer to the same stored bytes. Packed entries compare their
// block tensors and split entries compare scales with scales and codes with codes, while a packed
// and a split entry never match.
TEST(TurboQuantWeights, ByteIdentityNeverMatchesAcrossLayouts) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  auto one_off = bytes;
  // A [2, 32] tq3_1s entry describes 2 * 16 = 32 bytes, but the tensors hold 64. The changed byte
  // 40 lies beyond the described part and must still make them differ, so the whole stored tensor
  // counts.
  one_off[40] ^= 1;
  const RawSafetensors raw = raw_of(dir, {{"a", Dtype::U8, {64}, bytes},
                                          {"b", Dtype::U8, {64}, bytes},
                                          {"c", Dtype::U8, {64}, one_off},
                                          {"a2d", Dtype::U8, {2, 32}, bytes}});
  const auto packed = [](const char* blocks) { return entry_of({2, 32}, "tq3_1s", 16, blocks); };
  // Split entries keep "a" as their block name, so that the mixed cases below cannot be told apart
  // by that name.
  const auto split = [](const char* s, const char* q) { return entry_of({2, 32}, "tq3_1s", 16, "a", s, q); };
  EXPECT_TRUE(ok(raw_turboquant_weight_blocks_identical(raw, packed("a"), packed("b"))));
  EXPECT_FALSE(ok(raw_turboquant_weight_blocks_identical(raw, packed("a"), packed("c"))));
  // Equal bytes under another shape, [64] against [2, 32], do not count as identical.
  EXPECT_FALSE(ok(raw_turboquant_weight_blocks_identical(raw, packed("a"), packed("a2d"))));
  EXPECT_TRUE(ok(raw_turboquant_weight_blocks_identical(raw, split("a", "b"), split("b", "a"))));
  // The scales match and the codes do not, so one equal half is not enough.
  EXPECT_FALSE(ok(raw_turboquant_weight_blocks_identical(raw, split("a", "a"), split("a", "c"))));
  // Same `blocks` name and same bytes, but one entry is split: not the same weight.
  EXPECT_FALSE(ok(raw_turboquant_weight_blocks_identical(raw, split("a", "b"), packed("a"))));
  EXPECT_FALSE(ok(raw_turboquant_weight_blocks_identical(raw, packed("a"), split("a", "b"))));
  // There is no ok() around this call on purpose: a missing tensor has to be an error, not a
  // successful answer of false.
  EXPECT_FALSE(raw_turboquant_weight_blocks_identical(raw, packed("a"), packed("nope")));
}

// Checks the widening of dense tensors to f32 bit by bit, first through the bf16 helper and then
// through the generic entry point with its size and dtype checks.
TEST(TurboQuantWeights, DenseTensorsToF32) {
  // bf16 patterns: each becomes the upper half of an f32; NaNs get the quiet bit.
  const std::vector<std::uint16_t> bf16 = {0x3f80, 0xc0a0, 0x0001, 0x7f80, 0xff80, 0x7f81, 0xff90, 0x7fc1, 0x8000};
  const auto converted = bf16_values_to_f32(bf16);
  for (std::size_t i = 0; i < bf16.size(); ++i) {
    std::uint32_t want = static_cast<std::uint32_t>(bf16[i]) << 16;
    // Patterns above 0x7f80, sign ignored, are NaNs: 0x7f81 becomes 0x7f810000 and then
    // 0x7fc10000. Infinity is exactly 0x7f80 and must stay untouched.
    if ((bf16[i] & 0x7fff) > 0x7f80) want |= 0x00400000;
    // Bits are compared because a NaN never equals itself and -0.0 equals 0.0 as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(converted[i]), want) << i;
  }

  const auto bf16_bytes = zov_bundle_writer::le_bytes(std::span<const std::uint16_t>(bf16));
  const std::vector<std::uint64_t> shape9 = {9}, shape3x3 = {3, 3}, shape4 = {4};
  // A two-dimensional shape is flattened: 3 * 3 gives 9 values in storage order.
  const auto via_view = ok(raw_tensor_to_f32_vec("t", {shape3x3, bf16_bytes, Dtype::BF16}));
  ASSERT_EQ(via_view.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(via_view[i]), std::bit_cast<std::uint32_t>(converted[i]));

  // One, minus two, the smallest fp16 subnormal (2^-24) and the largest finite fp16 (65504), so
  // both ends of the range are covered.
  const std::uint16_t f16[4] = {0x3c00, 0xc000, 0x0001, 0x7bff};
  const auto f16_values = ok(raw_tensor_to_f32_vec(
      "t", {shape4, zov_bundle_writer::le_bytes(std::span<const std::uint16_t>(f16)), Dtype::F16}));
  EXPECT_EQ(f16_values, (std::vector<float>{1.0f, -2.0f, 0x1p-24f, 65504.0f}));
  // 1e-40 is an f32 subnormal, and a conversion that flushed subnormals to zero would fail on it.
  const float f32[4] = {1.5f, -0.0f, 3e38f, 1e-40f};
  const auto f32_bytes = zov_bundle_writer::le_bytes(std::span<const float>(f32));
  EXPECT_EQ(ok(raw_tensor_to_f32_vec("t", {shape4, f32_bytes, Dtype::F32})), std::vector<float>(f32, f32 + 4));

  // 2^32 * 2^32 elements wraps to 0, and so does 2^63 elements times 2 or 4 bytes. The views hold
  // no data, so a wrapped size would match their length of 0 and pass if overflow were not caught
  // first.
  const std::vector<std::uint64_t> wraps = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
  const std::vector<std::uint64_t> huge = {std::uint64_t{1} << 63};
  struct Case {
    zov_safetensors::TensorView view;
    const char* message;
  };
  const Case cases[] = {
      {{wraps, {}, Dtype::F32}, "tensor t element count overflow"},
      {{huge, {}, Dtype::F16}, "tensor t byte count overflow"},
      {{huge, {}, Dtype::F32}, "tensor t byte count overflow"},
      {{shape9, f32_bytes, Dtype::BF16}, "tensor t expected 18 bytes, got 16"},
      {{shape9, f32_bytes, Dtype::F32}, "tensor t expected 36 bytes, got 16"},
      {{shape4, f32_bytes, Dtype::I32}, "unsupported safetensors dtype I32 for f32 buffer t"},
  };
  for (const Case& c : cases) {
    auto r = raw_tensor_to_f32_vec("t", c.view);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
}

// A lookup tries the given name first and then the same name with "thinker." in front. The values
// are 1.0, 3.0 and -0.5 as bf16.
TEST(TurboQuantWeights, NormWeightsFallBackToThinkerNames) {
  TempDir dir;
  const std::uint16_t bf16[3] = {0x3f80, 0x4040, 0xbf00};
  const std::int32_t ints[3] = {1, 2, 3};
  const RawSafetensors raw =
      raw_of(dir, {{"thinker.model.norm.weight", Dtype::BF16, {3}, zov_bundle_writer::le_bytes(std::span<const std::uint16_t>(bf16))},
                   {"model.plain.weight", Dtype::BF16, {3}, zov_bundle_writer::le_bytes(std::span<const std::uint16_t>(bf16))},
                   {"model.ints.weight", Dtype::I32, {3}, zov_bundle_writer::le_bytes(std::span<const std::int32_t>(ints))}});
  // In order: found through the added prefix, found directly without a prefix, and found directly
  // with the prefix already in the name.
  for (const char* name : {"model.norm.weight", "model.plain.weight", "thinker.model.norm.weight"}) {
    const auto b = ok(materialize_persistent_f32_buffer_from_raw(raw, name, "text.decoder.final_norm.weight"));
    // The buffer takes the label passed by the caller, not the name of the tensor in the bundle.
    EXPECT_EQ(b.label(), "text.decoder.final_norm.weight");
    EXPECT_EQ(ok(b.read_f32_vec(0, 3)), (std::vector<float>{1.0f, 3.0f, -0.5f})) << name;
  }
  struct Case {
    const char* name;
    const char* message;
  };
  // The prefix is added, never removed: thinker.model.plain.weight fails although
  // model.plain.weight exists. A name that already has the prefix is not prefixed again, so the
  // message shows it twice. A tensor that is found but cannot be converted fails under "decode"
  // instead of "load".
  const Case cases[] = {
      {"model.absent.weight", "load raw text tensor model.absent.weight: weight not found: model.absent.weight or "
                              "thinker.model.absent.weight"},
      {"thinker.model.plain.weight", "load raw text tensor thinker.model.plain.weight: weight not found: "
                                     "thinker.model.plain.weight or thinker.model.plain.weight"},
      {"model.ints.weight", "decode raw text tensor model.ints.weight: unsupported safetensors dtype I32 for f32 buffer "
                            "model.ints.weight"},
  };
  for (const Case& c : cases) {
    auto r = materialize_persistent_f32_buffer_from_raw(raw, c.name, "label");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), c.message);
  }
}

// One run of the load-time test: the dtype of the dense bundle and the value of the packed switch.
struct LoadTimeCase {
  Dtype dtype;
  std::uint8_t packed_switch;
};

class LoadTimeQuantiser : public ::testing::TestWithParam<LoadTimeCase> {};

// Writes a tiny dense model, quantises it while loading and compares the resulting blocks with the
// codec run directly on the source values.
TEST_P(LoadTimeQuantiser, MatchesTheCodecOnDenseBundles) {
  // Set before the weights are loaded, because the layout of a tensor is fixed at that point.
  SwitchGuard packed(features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, GetParam().packed_switch);
  TempDir dir;
  zov_bundle_writer::TinyModelOptions options;
  options.dense = true;
  options.dense_dtype = GetParam().dtype;
  auto model = ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), options));
  const RawSafetensors raw = ok(RawSafetensors::load_dir_with_unaligned(dir.path(), false));

  TurboQuantLoadTimePolicy policy;
  policy.default_format = TurboQuantWeightFormat::Tq8_1s;
  policy.audio_format = TurboQuantWeightFormat::Tq4_1s;
  using Match = TurboQuantLoadTimeOverride::Match;
  // The second text layer's down_proj matches the Layer, Contains and Exact entries and must end
  // up with the Exact format, which is also the last in the list. A Layer entry is not limited to
  // the text model: it gives audio layer 1 Tq3_1s as well.
  policy.overrides = {{Match::Layer, "", 1, TurboQuantWeightFormat::Tq3_1s},
                      {Match::Contains, "mlp.down_proj", 0, TurboQuantWeightFormat::Tq6_1s},
                      {Match::Exact, "thinker.model.layers.1.mlp.down_proj.weight", 0, TurboQuantWeightFormat::Tq4_1s},
                      {Match::Prefix, "thinker.audio_tower.proj", 0, TurboQuantWeightFormat::Tq6_1s}};
  auto sink = std::make_shared<LineSink>();
  // The sink is attached just around the load, so that the log check at the end sees the lines of
  // this load.
  vorel_core::log::add_sink(sink);
  const auto weights = ok(TurboQuantWeights::from_raw_loadtime_quantized(raw, policy, true));
  vorel_core::log::remove_sink(sink);

  const std::map<std::string, TurboQuantWeightFormat> want = {
      {"thinker.model.embed_tokens.weight", TurboQuantWeightFormat::Tq8_1s},
      {"thinker.model.layers.0.self_attn.q_proj.weight", TurboQuantWeightFormat::Tq8_1s},
      {"thinker.model.layers.0.mlp.down_proj.weight", TurboQuantWeightFormat::Tq6_1s},
      {"thinker.model.layers.1.self_attn.k_proj.weight", TurboQuantWeightFormat::Tq3_1s},
      {"thinker.model.layers.1.mlp.down_proj.weight", TurboQuantWeightFormat::Tq4_1s},
      {"thinker.audio_tower.layers.0.fc1.weight", TurboQuantWeightFormat::Tq4_1s},
      {"thinker.audio_tower.layers.1.fc2.weight", TurboQuantWeightFormat::Tq3_1s},
      {"thinker.audio_tower.conv_out.weight", TurboQuantWeightFormat::Tq4_1s},
      {"thinker.audio_tower.proj2.weight", TurboQuantWeightFormat::Tq6_1s},
  };
  // 7 per text layer, the embedding, 6 per audio layer, conv_out, proj1, proj2; each under two names.
  EXPECT_EQ(weights.size(), 2u * (2 * 7 + 1 + 2 * 6 + 3));
  // Norm weights and the two-dimensional convolution stay dense and must not show up among the
  // quantised weights.
  EXPECT_FALSE(weights.contains("thinker.model.norm.weight"));
  EXPECT_FALSE(weights.contains("thinker.audio_tower.conv2d1.weight"));
  for (const auto& [name, format] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(weights.contains(name));
    const TurboQuantWeightTensor& w = weights.at(name);
    // Dropping 8 characters removes "thinker.". The short name must lead to the same buffers, so
    // registering both names does not double the memory.
    const auto& unprefixed = weights.at(name.substr(8));
    EXPECT_EQ(unprefixed.buffers.id, w.buffers.id);
    EXPECT_EQ(w.format, format);
    // The tensor reports the dtype of its dense source, not that of the quantised blocks.
    EXPECT_EQ(w.dtype, zov_safetensors::dtype_name(GetParam().dtype));
    const auto& source = model.dense_values.at(name);
    EXPECT_EQ(gpu_blocks(w), quantize(format, source, w.shape[1]));
    // Only tq4_1s is kept packed, and only while the packed switch is on.
    EXPECT_EQ(w.buffers.packed.has_value(), GetParam().packed_switch != 0 && format == TurboQuantWeightFormat::Tq4_1s);
  }
  // The logged tensor count is the number of names, so it counts each weight twice: 60 for 30
  // weights.
  EXPECT_TRUE(sink->contains(fmt::format("vorel_metal::model|error|turboquant-loadtime: weight_tensors={} quantized_bytes=",
                                         weights.size())));
}

INSTANTIATE_TEST_SUITE_P(Dense, LoadTimeQuantiser,
                         ::testing::Values(LoadTimeCase{Dtype::F32, 0}, LoadTimeCase{Dtype::BF16, 0},
                                           LoadTimeCase{Dtype::BF16, 1}));

// These shapes must be refused before any data is quantised. The policy here sets the text format,
// and the tested name belongs to the text model.
TEST(TurboQuantWeights, LoadTimeQuantiserRefusesOddShapes) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::string message;
  };
  const Case cases[] = {
      {{2, 2, 32}, "thinker.model.layers.0.mlp.up_proj.weight: load-time TurboQuant expects a 2D dense weight, got [2, 2, 32]"},
      {{2, 48}, "thinker.model.layers.0.mlp.up_proj.weight: in_features 48 must be a multiple of 32"},
      {{0, 64}, "TurboQuant weight tensor thinker.model.layers.0.mlp.up_proj.weight has a zero dimension: shape [0, 64]"},
  };
  TurboQuantLoadTimePolicy policy;
  policy.text_format = TurboQuantWeightFormat::Tq6_1s;
  for (const Case& c : cases) {
    TempDir dir;
    std::uint64_t n = 1;
    // The product gives the element count for 4-byte floats. For [0, 64] it is 0, so the bundle
    // stores an empty tensor and the zero dimension itself has to be reported.
    for (auto d : c.shape) n *= d;
    const RawSafetensors raw = raw_of(
        dir, {{"thinker.model.layers.0.mlp.up_proj.weight", Dtype::F32, c.shape, std::vector<std::uint8_t>(4 * n, 0)}});
    auto r = TurboQuantWeights::from_raw_loadtime_quantized(raw, policy, false);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().what(), c.message);
  }
}

}  // namespace
}  // namespace vorel_metal::model::test
