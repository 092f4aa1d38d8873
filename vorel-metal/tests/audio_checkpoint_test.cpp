// The audio tower's checkpoint access: name forms, its own tq4_1s weights from the raw safetensors
// and the index (split and packed, the refusals in order), dense tensors as bf16 (the narrowing
// rule, conversions, missing and malformed tensors), both conv-weight layouts and a missing bias,
// the position table against an independent computation, and the load-time configuration check.
// These tests build fixtures with the bundle writer and read them straight through RawSafetensors
// (the audio tower's own path), never through the engine's checkpoint weight load.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/conv2d.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/tests/audio_kernel_support.h"
#include "vorel-metal/tests/tq_reference.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace ck = audio_metal::checkpoint;
namespace tq = vorel_core::text::turboquant;
using audio_metal::conv2d::AudioMetalConv2dWeights;
using vorel_core::model::audio_config::AudioEncoderConfig;
using vorel_core::model::config::TurboQuantIndex;
using vorel_core::raw_safetensors::RawSafetensors;
using zov_bundle_writer::TempDir;
using zov_bundle_writer::TensorSpec;
using zov_safetensors::Dtype;
using zov_safetensors::TensorView;

// Gives the values' bytes in host memory order, which is the little-endian order safetensors
// stores on a little-endian host. The empty case skips memcpy because an empty vector's data() may
// be null, and passing null is undefined even for zero bytes.
template <class T>
std::vector<std::uint8_t> le_bytes(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TensorSpec f32_tensor(std::string name, std::vector<std::uint64_t> shape, const std::vector<float>& values) {
  return {std::move(name), Dtype::F32, std::move(shape), le_bytes(values)};
}

// Takes the bits as stored, with no float conversion, so NaN patterns and non-bf16 payloads
// compare exactly. len() counts bytes, hence the halving.
std::vector<std::uint16_t> bf16_bits_of(const AudioMetalBuffer& b) { return ok(b.read_bf16_at(0, b.len() / 2)); }

// Runs the callable and compares the whole message, so rewording an error breaks these tests. The
// ASSERT returns from this helper only: when a call unexpectedly succeeds, error() is not touched
// and the caller's loop goes on to its next case.
template <class F>
void expect_error(const char* what, F&& f, const std::string& message) {
  auto r = f();
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().what(), message) << what;
}

// ---------------------------------------------------------------- names and dense tensors

TEST(AudioCheckpoint, NameVariants) {
  using V = std::array<std::string, 3>;
  // The slots are, in order, the name as asked, the name with `thinker.`, and the name without it.
  // The array has a fixed size, so a name that already has one of the two forms appears twice
  // instead of being dropped.
  EXPECT_EQ(ck::name_variants("thinker.audio_tower.ln_post.weight"),
            (V{"thinker.audio_tower.ln_post.weight", "thinker.audio_tower.ln_post.weight", "audio_tower.ln_post.weight"}));
  EXPECT_EQ(ck::name_variants("audio_tower.ln_post.weight"),
            (V{"audio_tower.ln_post.weight", "thinker.audio_tower.ln_post.weight", "audio_tower.ln_post.weight"}));
}

TEST(AudioCheckpoint, DenseTensorsNarrowToBf16) {
  // Narrowing cases: NaN keeps its upper half with the quiet bit; 1.0; the two half-way points
  // around 0x3F81 go to the even neighbour; a value just above a half-way point rounds up.
  const std::uint32_t nan_bits = 0x7F812345u;
  // Traced by halves: 0x7F812345 keeps 0x7F81 and gains bit 0x0040, giving 0x7FC1. A lower half of
  // exactly 0x8000 is a tie, so 0x3F80 (even) stays while 0x3F81 (odd) goes up to 0x3F82. A lower
  // half of 0x8001 is past the tie, so 0x3F80 becomes 0x3F81.
  const std::vector<std::uint32_t> f32_bits = {nan_bits, 0x3F800000u, 0x3F808000u, 0x3F818000u, 0x3F808001u,
                                               0xBF800000u};
  const std::vector<std::uint16_t> want = {0x7FC1, 0x3F80, 0x3F80, 0x3F82, 0x3F81, 0xBF80};
  const std::vector<std::uint8_t> f32_payload = le_bytes(f32_bits);
  const std::vector<std::uint64_t> shape = {2, 3};
  EXPECT_EQ(ok(ck::raw_tensor_as_bf16_vec(TensorView{shape, f32_payload, Dtype::F32}, "t")), want);

  // F16 values widen exactly: 1.5, -2, the smallest subnormal 2^-24 (bf16 0x3380).
  const std::vector<std::uint16_t> f16 = {0x3E00, 0xC000, 0x0001};
  // The subnormal 0x0001 becomes a normal bf16 value, since bf16 has the wider exponent: 2^-24 has
  // biased exponent 127 - 24 = 103, and 103 << 7 is 0x3380.
  const std::vector<std::uint8_t> f16_payload = le_bytes(f16);
  const std::vector<std::uint64_t> shape3 = {3};
  EXPECT_EQ(ok(ck::raw_tensor_as_bf16_vec(TensorView{shape3, f16_payload, Dtype::F16}, "t")),
            (std::vector<std::uint16_t>{0x3FC0, 0xC000, 0x3380}));
  // BF16 values pass unchanged, NaN patterns included; an empty shape is one element.
  const std::vector<std::uint16_t> bf16 = {0x7F81};
  const std::vector<std::uint8_t> bf16_payload = le_bytes(bf16);
  // 0x7F81 is a NaN without the quiet bit. The F32 path would set that bit and give 0x7FC1, so
  // this checks that BF16 input does not pass through the narrowing step.
  EXPECT_EQ(ok(ck::raw_tensor_as_bf16_vec(TensorView{{}, bf16_payload, Dtype::BF16}, "t")), bf16);

  // Each shape overflows 64 bits at a different step: 2^40 x 2^40 already in the element count,
  // 2^62 only when multiplied by 4 bytes for F32, and 2^63 when multiplied by 2 bytes for BF16.
  const std::vector<std::uint64_t> huge = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  const std::vector<std::uint64_t> big = {std::uint64_t{1} << 62};
  const std::vector<std::uint64_t> big2 = {std::uint64_t{1} << 63};
  // The 2x3 shape needs 12 bytes at two per value, so the 24-byte and 6-byte payloads are both
  // refused. The I32 case has the right size, 6 x 4 = 24, which leaves the dtype as its only
  // fault. The overflow cases also carry a payload of the wrong size, so the overflow must be
  // reported before the sizes are compared.
  struct Case {
    TensorView view;
    const char* message;
  } cases[] = {
      {{shape, f32_payload, Dtype::F16}, "t: f16 payload has 24 bytes, expected 12"},
      {{shape, f16_payload, Dtype::BF16}, "t: bf16 payload has 6 bytes, expected 12"},
      {{shape, f32_payload, Dtype::I32}, "t: expected BF16/F16/F32 passthrough tensor, got I32"},
      {{huge, f32_payload, Dtype::F32}, "t: tensor shape overflow: [1099511627776, 1099511627776]"},
      {{big, f32_payload, Dtype::F32}, "t: f32 byte size overflow"},
      {{big2, f32_payload, Dtype::BF16}, "t: bf16 byte size overflow"},
  };
  for (const Case& c : cases)
    expect_error(c.message, [&] { return ck::raw_tensor_as_bf16_vec(c.view, "t"); }, c.message);
}

TEST(AudioCheckpoint, DenseBuffersThroughNameForms) {
  // Declared before the checkpoint read from it, so it is destroyed after it.
  TempDir dir;
  const std::vector<std::uint16_t> bf16 = {0x3F80, 0x4000, 0xC040};
  const RawSafetensors raw = model::test::raw_of(
      dir, {{"audio_tower.ln_post.weight", Dtype::BF16, {3}, le_bytes(bf16)},
            f32_tensor("thinker.audio_tower.ln_post.bias", {2}, {0.5f, -1.0f}),
            {"thinker.audio_tower.empty", Dtype::F32, {0}, {}}});

  // Stored without the prefix, asked for with it: found through the third form, labelled as asked.
  const AudioMetalBuffer w = ok(ck::raw_bf16_buffer_from_checkpoint(raw, "thinker.audio_tower.ln_post.weight"));
  EXPECT_EQ(bf16_bits_of(w), bf16);
  EXPECT_EQ(w.buffer()->label(), "thinker.audio_tower.ln_post.weight");
  // The opposite direction: stored with the prefix and asked for without, so the second name form
  // finds it. The F32 values are narrowed on the way: 0.5 is 0x3F00 and -1 is 0xBF80.
  const AudioMetalBuffer b = ok(ck::raw_bf16_buffer_from_checkpoint(raw, "audio_tower.ln_post.bias"));
  EXPECT_EQ(bf16_bits_of(b), (std::vector<std::uint16_t>{0x3F00, 0xBF80}));

  // The optional variant labels the buffer with the caller's text instead of the tensor name. An
  // absent tensor is a success holding an empty optional here, while the plain variant below turns
  // the same absence into an error.
  const auto opt = ok(ck::raw_bf16_buffer_opt_from_checkpoint(raw, "audio_tower.ln_post.bias", "lbl"));
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->buffer()->label(), "lbl");
  EXPECT_FALSE(ok(ck::raw_bf16_buffer_opt_from_checkpoint(raw, "audio_tower.absent", "lbl")).has_value());

  expect_error("missing", [&] { return ck::raw_bf16_buffer_from_checkpoint(raw, "audio_tower.absent"); },
               "raw passthrough tensor not found in checkpoint: audio_tower.absent");
  // The tensor is found and its zero-byte payload agrees with shape [0]; the refusal comes from
  // creating a buffer of length zero, so the message names no tensor.
  expect_error("empty", [&] { return ck::raw_bf16_buffer_from_checkpoint(raw, "thinker.audio_tower.empty"); },
               "audio metal buffer length must be > 0");
}

// ---------------------------------------------------------------- TQ4 weights

struct Tq4Fixture {
  // Member order matters: members are initialised in declaration order, and raw is built from both
  // dir and w. Moving raw above either would read an object not yet constructed.
  TempDir dir;
  model::tq_reference::HostWeight w;
  RawSafetensors raw;
  model::Checkpoint checkpoint;

  // Three rows of 64 values, quantized as two blocks of 32 per row. The seed is fixed, and the
  // tests compare loaded buffers with this same result, so they do not depend on the particular
  // random values.
  static model::tq_reference::HostWeight weight() {
    std::vector<float> values(3 * 64);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (float& v : values) v = normal(rng);
    return model::tq_reference::quantize_weight(tq::TurboQuantWeightFormat::Tq4_1s, values, 3, 2);
  }
  // Stores one weight in two ways. A packed row is 2 blocks x 20 bytes = 40. Split, the same row
  // is 2 x 2 sixteen-bit scales (8 bytes) plus 32 bytes of qs, again 40.
  Tq4Fixture()
      : w(weight()),
        raw(model::test::raw_of(dir, {{"packed.blocks", Dtype::U8, {3, 40}, w.packed},
                                      {"split.blocks", Dtype::U8, {3, 40}, w.packed},
                                      {"split.scales", Dtype::F16, {3, 2, 2}, le_bytes(w.scales)},
                                      {"split.qs", Dtype::U8, {3, 32}, w.qs}})) {
    TurboQuantIndex index;
    // The map is itself optional and must be created before it is dereferenced. The reference
    // taken next is used only until the index is moved into the checkpoint at the end.
    index.quantized_weight_tensors.emplace();
    auto& map = *index.quantized_weight_tensors;
    map["thinker.audio_tower.fc1.weight"] = model::test::entry_of({3, 64}, "tq4_1s", 20, "packed.blocks");
    map["audio_tower.fc2.weight"] =
        model::test::entry_of({3, 64}, "tq4_1s", 20, "split.blocks", "split.scales", "split.qs");
    // Borrows the tq4 blocks, whose 40-byte rows could not hold two 36-byte blocks. That does not
    // matter because the format is refused first.
    map["tq8"] = model::test::entry_of({3, 64}, "tq8_1s", 36, "packed.blocks");
    map["zero_block"] = model::test::entry_of({3, 64}, "tq4_1s", 20, "split.blocks", "split.scales", "split.qs");
    // Everything else in this entry is valid, so the zero is what gets refused. The loader has to
    // test for it before taking 64 modulo the block size, as a modulo by zero is undefined.
    map["zero_block"].block_size = 0;
    map["three_d"] = model::test::entry_of({3, 64, 1}, "tq4_1s", 20, "split.blocks", "split.scales", "split.qs");
    // These three entries each name one absent tensor and otherwise point at stored ones, so the
    // error shows which fetch failed.
    map["no_blocks"] = model::test::entry_of({3, 64}, "tq4_1s", 20, "absent.blocks");
    map["no_scales"] = model::test::entry_of({3, 64}, "tq4_1s", 20, "split.blocks", "absent.scales", "split.qs");
    map["no_qs"] = model::test::entry_of({3, 64}, "tq4_1s", 20, "split.blocks", "split.scales", "absent.qs");
    checkpoint.turboquant_index = std::move(index);
  }
};

TEST(AudioCheckpoint, Tq4WeightsSplitAndPacked) {
  Tq4Fixture f;
  // The packed entry is keyed with the prefix, asked for without; the split one the other way.
  const auto packed = ok(ck::tq4_weight_from_checkpoint(f.checkpoint, f.raw, "audio_tower.fc1.weight"));
  const auto split = ok(ck::tq4_weight_from_checkpoint(f.checkpoint, f.raw, "thinker.audio_tower.fc2.weight"));
  // Both storage forms are held to the same host weight, so they must produce identical scales and
  // qs.
  for (const auto* w : {&packed, &split}) {
    EXPECT_EQ(w->out_features, 3u);
    EXPECT_EQ(w->in_features, 64u);
    EXPECT_EQ(w->blocks_per_row, 2u);
    // The split scales are stored as F16, yet the 16-bit patterns must arrive unchanged: unlike
    // the dense tensors, they are not converted to bf16.
    EXPECT_EQ(bf16_bits_of(w->scales), f.w.scales);
    const std::vector<std::byte> qs = bytes_of(w->qs);
    EXPECT_EQ(0, std::memcmp(qs.data(), f.w.qs.data(), f.w.qs.size()));
  }
  // The label is built from the name as asked, not from the prefixed key under which the index
  // holds the entry.
  EXPECT_EQ(packed.scales.buffer()->label(), "audio_tower.fc1.weight.tq4.scales");
}

TEST(AudioCheckpoint, Tq4WeightRefusals) {
  Tq4Fixture f;
  const auto load = [&](const model::Checkpoint& c, const char* name) {
    return ck::tq4_weight_from_checkpoint(c, f.raw, name);
  };
  // Two separate absences: a checkpoint without an index, and an index without its map. Name "w"
  // exists in neither, so these errors must come before the not-found one.
  model::Checkpoint no_index;
  model::Checkpoint no_map;
  no_map.turboquant_index.emplace();
  expect_error("no index", [&] { return load(no_index, "w"); },
               "w: checkpoint has no turboquant.index \u2014 audio Metal path requires a TQ export");
  expect_error("no map", [&] { return load(no_map, "w"); }, "w: turboquant.index has no `quantized_weight_tensors` map");
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"absent", "quantized tensor not found in checkpoint: absent"},
      {"tq8", "tq8: audio Metal path expects tq4_1s weights, got tq8_1s"},
      {"zero_block", "zero_block: split TQ4 in_features 64 not a multiple of block_size 0"},
      {"three_d", "three_d: split TQ4 expects a 2D dense shape, got [3, 64, 1]"},
  };
  for (const auto& c : cases) expect_error(c.name, [&] { return load(f.checkpoint, c.name); }, c.message);
  // Fetch failures carry the safetensors error after the step's own words.
  for (const auto& [name, prefix] : {std::pair{"no_blocks", "no_blocks: load raw TQ4 blocks: "},
                                     std::pair{"no_scales", "no_scales: load split TQ4 scales: "},
                                     std::pair{"no_qs", "no_qs: load split TQ4 qs: "}}) {
    // Only the beginning is compared, because the rest of the text belongs to the safetensors
    // reader.
    auto r = load(f.checkpoint, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().what().starts_with(prefix)) << r.error().what();
  }
}

// ---------------------------------------------------------------- convolution weights

TEST(AudioCheckpoint, Conv2dWeightLayouts) {
  // The layout is told from the extents alone. Equal second and third extents mean
  // [out][k][k][in]; otherwise equal last two mean [out][in][k][k]. So {4,2,3,3} has 2 inputs and
  // a kernel of 3, while {8,3,3,3} fits both and is read the first way.
  struct Case {
    std::vector<std::uint64_t> shape;
    bool transposed;  // stored [out][in][k][k]
    std::uint64_t out, in, k;
  };
  const Case cases[] = {
      {{480, 1, 3, 3}, true, 480, 1, 3},
      {{480, 3, 3, 1}, false, 480, 1, 3},
      {{8, 3, 3, 3}, false, 8, 3, 3},  // equal middle extents win over equal last ones
      {{4, 2, 3, 3}, true, 4, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shape[0] << "," << c.shape[1] << "," << c.shape[2] << "," << c.shape[3]);
    const std::size_t n = c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3];
    std::vector<float> values(n);
    // Integers from -125 to 125 fit bf16's 8 significant bits. The period 251 is a prime that
    // divides none of the extents, so values read from a wrong index show up as mismatches.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(i % 251) - 125.0f;  // exact in bf16
    // Two values are enough whatever the channel count: this loader does not compare the bias
    // length with the output channels. The whole-tower load does, as the last test checks.
    const std::vector<float> bias = {1.0f, 2.0f};
    TempDir dir;
    const RawSafetensors raw = model::test::raw_of(
        dir, {f32_tensor("thinker.audio_tower.conv2d1.weight", c.shape, values), f32_tensor("audio_tower.conv2d1.bias", {2}, bias)});
    const auto w = ok(AudioMetalConv2dWeights::from_checkpoint(raw, "thinker.audio_tower.conv2d1.weight",
                                                               "thinker.audio_tower.conv2d1.bias", "conv2d1", 2, 1));
    EXPECT_EQ(w.out_channels, c.out);
    EXPECT_EQ(w.in_channels, c.in);
    EXPECT_EQ(w.kernel_size, c.k);
    EXPECT_EQ(w.stride, 2u);
    EXPECT_EQ(w.padding, 1u);
    // The label shows which path was taken: a transposed weight is a new buffer named after the
    // layer, while one already in the wanted order keeps its tensor name.
    EXPECT_EQ(w.weight.buffer()->label(), c.transposed ? "conv2d1" : "thinker.audio_tower.conv2d1.weight");
    const std::vector<float> got = read_bf16(w.weight, n);
    // got[o][kh][kw][ci] against the stored value at its own index.
    std::size_t bad = 0;
    for (std::size_t o = 0; o < c.out; ++o)
      for (std::size_t kh = 0; kh < c.k; ++kh)
        for (std::size_t kw = 0; kw < c.k; ++kw)
          for (std::size_t ci = 0; ci < c.in; ++ci) {
            // For {4,2,3,3} with o=1, kh=2, kw=0, ci=1, the stored index is ((1*2+1)*3+2)*3+0 = 33
            // and the loaded one is ((1*3+2)*3+0)*2+1 = 31.
            const std::size_t src = c.transposed ? ((o * c.in + ci) * c.k + kh) * c.k + kw
                                                 : ((o * c.k + kh) * c.k + kw) * c.in + ci;
            bad += got[((o * c.k + kh) * c.k + kw) * c.in + ci] != values[src];
          }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(read_bf16(w.bias, 2), bias);
    EXPECT_EQ(w.bias.buffer()->label(), "conv2d1.bias");
  }
}

TEST(AudioCheckpoint, Conv2dMissingBiasAndRefusedShapes) {
  TempDir dir;
  const RawSafetensors raw = model::test::raw_of(
      dir, {f32_tensor("c.weight", {4, 3, 3, 2}, std::vector<float>(72, 0.25f)),
            f32_tensor("odd.weight", {480, 2, 3, 4}, std::vector<float>(480 * 24, 0.0f)),
            f32_tensor("flat.weight", {4, 9}, std::vector<float>(36, 0.0f))});
  const auto w = ok(AudioMetalConv2dWeights::from_checkpoint(raw, "c.weight", "c.bias", "conv2d2", 2, 1));
  // A missing bias is replaced by zeros, one per output channel: 4 channels x 2 bytes = 8.
  EXPECT_EQ(w.bias.len(), 8u);
  EXPECT_EQ(read_bf16(w.bias, 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(w.bias.buffer()->label(), "conv2d2.bias_zero");

  // The bias name is absent in these loads too, but that is no error, so the messages below come
  // from the weight. In [480, 2, 3, 4] neither the middle nor the last pair of extents is equal.
  const auto load = [&](const char* name) {
    return AudioMetalConv2dWeights::from_checkpoint(raw, name, "none", "conv2d3", 2, 1);
  };
  expect_error("odd", [&] { return load("odd.weight"); },
               "conv2d3: cannot identify conv2d weight layout from shape [480, 2, 3, 4]");
  expect_error("flat", [&] { return load("flat.weight"); }, "conv2d3: Conv2d weight must be 4-D; got shape [4, 9]");
  expect_error("absent", [&] { return load("absent.weight"); },
               "raw passthrough tensor not found in checkpoint: absent.weight");
}

// ---------------------------------------------------------------- position table and configuration

TEST(AudioCheckpoint, SinusoidalPositionTable) {
  const auto bf = [](double v) { return zov_numeric::f32_to_bf16_bits(static_cast<float>(v)); };
  // Width 4 gives two sine columns followed by two cosine columns. The rates fall from 1 to
  // 1/10000 across a half, so the second column's rate is exp(-ln 10000). Row 0 is therefore 0, 0,
  // 1, 1.
  const float r = std::exp(-9.2103405f);
  const std::vector<std::uint16_t> want = {bf(0), bf(0), bf(1), bf(1), bf(std::sin(1.0)), bf(std::sin(double{r})),
                                           bf(std::cos(1.0)), bf(std::cos(double{r}))};
  EXPECT_EQ(ck::build_sinusoidal_pe_bf16_values(2, 4), want);
  // Odd widths lose one column; fewer than two channels give nothing.
  const auto odd = ck::build_sinusoidal_pe_bf16_values(3, 7);
  // Width 7 has halves of 3, so 6 columns remain and 3 rows make 18 values. Row 2 starts at 12,
  // and its middle sine has exponent 1/(3-1), a rate of 0.01.
  ASSERT_EQ(odd.size(), 18u);
  // Row 2, column 1 of the sines: sin(2 * 10000^(-1/2)) in f64.
  EXPECT_EQ(odd[12 + 1], bf(std::sin(2.0 * std::pow(10000.0, -0.5))));
  EXPECT_TRUE(ck::build_sinusoidal_pe_bf16_values(5, 1).empty());
}

TEST(AudioCheckpoint, AudioConfigRefusedAtLoad) {
  AudioEncoderConfig good;
  good.d_model = 64;
  good.encoder_attention_heads = 2;
  good.n_window = 50;
  good.n_window_infer = 800;
  good.max_source_positions = 1500;
  EXPECT_TRUE(ck::validate_audio_tower_config(good).has_value());
  // Being constexpr, this can be used in the lambdas below without a capture, which keeps them
  // convertible to plain function pointers.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limits by number: n_window 2^63 doubles to 2^64; the 13 tokens come from a chunk of 100
  // frames halved three times, rounding up (50, 25, 13). The position table's (2^58 - 1) x 64
  // values still fit in 64 bits, so its check is stricter than the element count; at two bytes per
  // value the size would not fit.
  const struct {
    void (*edit)(AudioEncoderConfig&);
    const char* message;
  } cases[] = {
      {[](AudioEncoderConfig& c) { c.n_window = 0; },
       "audio tower config: n_window must be > 0 (the chunk length is 2 * n_window)"},
      {[](AudioEncoderConfig& c) { c.n_window = kMax / 2 + 1; },
       "audio tower config: chunk length 2 * 9223372036854775808 overflows"},
      {[](AudioEncoderConfig& c) { c.encoder_attention_heads = 0; },
       "audio tower config: encoder_attention_heads must be > 0"},
      {[](AudioEncoderConfig& c) { c.encoder_attention_heads = 3; },
       "audio tower config: d_model 64 is not a multiple of encoder_attention_heads 3"},
      {[](AudioEncoderConfig& c) { c.n_window_infer = kMax / 2; },
       "audio tower config: window product n_window_infer 9223372036854775807 * 13 tokens per chunk overflows"},
      {[](AudioEncoderConfig& c) { c.max_source_positions = kMax / 64; },
       "audio tower config: position table 288230376151711743 x 64 overflows"},
  };
  for (const auto& c : cases) {
    // Every case edits a fresh copy of the valid configuration, so no earlier edit can cause the
    // error.
    AudioEncoderConfig bad = good;
    c.edit(bad);
    expect_error(c.message, [&] { return ck::validate_audio_tower_config(bad); }, c.message);
  }
}

// Weights whose shapes disagree with the configuration (or, in the conv chain, with each other)
// are refused at load with one error naming the tensor; the tiny bundle itself loads.
TEST(AudioCheckpoint, TowerWeightsAreComparedWithTheConfiguration) {
  namespace zb = zov_bundle_writer;
  // Edits the model in memory, writes it, and loads it back. The steps before the last are
  // unwrapped with ok, so an expected refusal can only be the encoder's own result.
  const auto load = [](const std::function<void(zb::TinyModel&)>& edit) {
    TempDir dir;
    const zb::TinyModelOptions options;
    zb::TinyModel model = ok(zb::build_tiny_model(options));
    edit(model);
    ok(zb::write_tiny_model(dir.path(), model, options));
    model::CheckpointLoadOptions load_options;
    // Keeps the engine's load from taking up the audio weights, leaving the altered tensors to be
    // judged by the encoder.
    load_options.skip_audio_tower = true;
    const model::Checkpoint checkpoint = ok(model::Checkpoint::load_dir_with_options(dir.path(), load_options));
    return encoder::MetalBackedAudioEncoder::from_checkpoint(checkpoint);
  };
  // Changes only the configuration, not the tensors, so messages give the stored extent first and
  // the edited value as expected.
  const auto audio = [](zb::TinyModel& m, const char* key, std::uint64_t value) {
    m.config["thinker_config"]["audio_config"][key] = value;
  };
  // Keeps the first `extent` entries along the first axis of a dense BF16 tensor.
  const auto shorten = [](zb::TinyModel& m, const char* name, std::uint64_t extent) {
    // The named tensor must exist, since the pointer is dereferenced unchecked. Shape and bytes
    // are cut together to keep the file consistent, and cutting the tail works because the first
    // axis is outermost. A bias cut to 32 keeps 32 x 1 x 2 = 64 bytes.
    TensorSpec& t = *m.tensor(name);
    std::uint64_t inner = 1;
    for (std::size_t i = 1; i < t.shape.size(); ++i) inner *= t.shape[i];
    t.shape[0] = extent;
    t.bytes.resize(extent * inner * 2);
  };
  // The control: without it, a bundle that never loads could be mistaken for working refusals.
  ASSERT_TRUE(load([](zb::TinyModel&) {}).has_value());
  // For the mel case, 120 bins halve to 60, 30 and 15 rows, and 15 x 4 channels = 60, against the
  // 64 inputs stored.
  const struct {
    const char* what;
    std::function<void(zb::TinyModel&)> edit;
    std::string message;
  } cases[] = {
      {"ffn width", [&](zb::TinyModel& m) { audio(m, "encoder_ffn_dim", 64); },
       "audio tower weight thinker.audio_tower.layers.0.fc1.weight: output rows 128, expected 64 (encoder_ffn_dim)"},
      {"output width", [&](zb::TinyModel& m) { audio(m, "output_dim", 32); },
       "audio tower weight thinker.audio_tower.proj2.weight: output rows 64, expected 32 (output_dim)"},
      {"model width", [&](zb::TinyModel& m) { audio(m, "d_model", 128); },
       "audio tower weight thinker.audio_tower.conv_out.weight: output rows 64, expected 128 (d_model)"},
      {"mel bins", [&](zb::TinyModel& m) { audio(m, "num_mel_bins", 120); },
       "audio tower weight thinker.audio_tower.conv_out.weight: inputs 64, expected 60 (conv channels x frequency "
       "rows after the convolutions)"},
      {"attention bias", [&](zb::TinyModel& m) { shorten(m, "thinker.audio_tower.layers.1.self_attn.k_proj.bias", 32); },
       "audio tower weight thinker.audio_tower.layers.1.self_attn.k_proj.bias: values 32, expected 64 (d_model)"},
      {"head norm", [&](zb::TinyModel& m) { shorten(m, "thinker.audio_tower.ln_post.weight", 48); },
       "audio tower weight thinker.audio_tower.ln_post.weight: values 48, expected 64 (d_model)"},
      {"conv chain", [&](zb::TinyModel& m) {
         // Drops inputs 2 and 3 of each output. One input plane is 9 x 2 = 18 bytes, so output 1
         // starts at byte 72 and keeps bytes 72 to 107. Two inputs are left rather than three
         // because [4, 3, 3, 3] would be read as the other layout.
         TensorSpec& t = *m.tensor("thinker.audio_tower.conv2d2.weight");  // [out][in][3][3]
         t.shape[1] = 2;
         std::vector<std::uint8_t> kept;
         for (std::uint64_t o = 0; o < t.shape[0]; ++o)
           kept.insert(kept.end(), t.bytes.begin() + o * 4 * 9 * 2, t.bytes.begin() + (o * 4 + 2) * 9 * 2);
         t.bytes = kept;
       },
       "audio tower weight thinker.audio_tower.conv2d2.weight: input channels 2, expected 4 (output channels of "
       "conv2d1)"},
      {"conv bias", [&](zb::TinyModel& m) { shorten(m, "thinker.audio_tower.conv2d3.bias", 2); },
       "audio tower weight thinker.audio_tower.conv2d3.bias: values 2, expected 4 (output channels of conv2d3)"},
  };
  for (const auto& c : cases) expect_error(c.what, [&] { return load(c.edit); }, c.message);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
