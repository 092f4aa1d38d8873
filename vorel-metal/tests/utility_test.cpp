/*
 * Checks the Metal buffer helpers: range checks, elementwise kernels, blits, host copies, staging
 * of ids and fp16 encoding. Kernel tests fill shared buffers, encode the work in one command
 * recording, wait for it by way of the helper, and read the results back against scalar references
 * computed in f64. Destinations are larger than the range written, so a stray write shows up as a
 * changed neighbour. Many tests also pin what must not happen, such as a command buffer for a zero
 * count or a signal after a failed check. The fast-build flag and the worker count are shared by
 * the whole process, so a test that changes them puts them back.
 */
#include "vorel-metal/src/model/tq1s_metal/utility.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "platform/metal/src/worker_pool.h"
#include "vorel-core/tests/reference_runner.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using scratch::Tq1sScratchSlot;
using vorel_core::Result;

// Remembers the fast-build flag when created and restores it in the destructor, so an ASSERT that
// leaves the test early cannot leak the setting into later tests.
struct FlavourGuard {
  std::uint8_t saved = features::FAST_TEXT_METAL_ENABLED.load();
  ~FlavourGuard() { features::FAST_TEXT_METAL_ENABLED.store(saved); }
};

// ---- Independent references (f64 arithmetic, no bit tricks) ----

// The f32 value rounded to the nearest bfloat16 (8 significant bits, ties to even).
float ref_bf16_round(float x) {
  // NaN, infinity and both zeros are returned as they are, because frexp gives no usable exponent
  // for them.
  if (std::isnan(x) || std::isinf(x) || x == 0.0f) return x;
  int e = 0;
  std::frexp(static_cast<double>(x), &e);
  // frexp returns a fraction in [0.5, 1), so 8 significant bits put the last bit at 2^(e - 8): for
  // x = 1, e is 1 and the step is 2^-7. Below the normal range the step stops shrinking at 2^-133.
  const int ulp_exp = std::max(e - 8, -133);  // bf16 subnormals share f32's exponent range
  // Scaling makes the step equal to 1, so nearbyint rounds at the right bit, with ties to even in
  // the default rounding mode. For 1 + 2^-8 this gives 128.5, then 128, then 1.0.
  const double rounded = std::ldexp(std::nearbyint(std::ldexp(static_cast<double>(x), -ulp_exp)), ulp_exp);
  // Rounding can carry past the largest finite value: the largest f32 scales to just under 256,
  // rounds to 256 and gives 2^128, which has to become infinity.
  if (std::fabs(rounded) >= std::ldexp(1.0, 128)) return std::copysign(INFINITY, x);
  return static_cast<float>(rounded);
}

// The value of a bf16 bit pattern from its fields.
float ref_bf16_value(std::uint16_t bits) {
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  const int exponent = (bits >> 7) & 0xFF;
  const int mantissa = bits & 0x7F;
  if (exponent == 0xFF) return mantissa ? NAN : static_cast<float>(sign * INFINITY);
  if (exponent == 0) return static_cast<float>(sign * std::ldexp(mantissa, -133));
  // The hidden bit is added as 128 and the 7 mantissa bits are taken out of the exponent. For
  // 0x4040 the exponent is 128 and the mantissa 64, so the value is 192 * 2^-6 = 3.
  return static_cast<float>(sign * std::ldexp(128 + mantissa, exponent - 127 - 7));
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Equal bits, or both NaN.
::testing::AssertionResult same_value(float got, float want) {
  // Comparing bits keeps 0.0 and -0.0 apart, while NaNs match whatever their payload. Tests that
  // care about a payload have to compare bits themselves.
  if ((std::isnan(got) && std::isnan(want)) || bits_of(got) == bits_of(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("got {} ({:#010x}), want {} ({:#010x})", got, bits_of(got), want,
                                                      bits_of(want));
}

// Values of every class: random bit patterns (NaN, infinities, subnormals, zeros) and ordinary numbers.
std::vector<float> mixed_values(std::size_t n, std::uint32_t seed) {
  // A fixed seed makes the data the same on each run, so a failing index can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ordinary(-4.0f, 4.0f);
  std::vector<float> v(n);
  // Each third element is a raw bit pattern and the others are ordinary numbers, so special values
  // and normal ones sit next to each other in the same threadgroup.
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 3 == 0) ? from_bits(static_cast<std::uint32_t>(rng())) : ordinary(rng);
  return v;
}

MetalBufferHandle f32_buffer(const std::vector<float>& values, const char* label) {
  return ok(new_shared_f32_buffer_from_slice(values, label));
}
// The size is in bytes, not elements. That also allows odd lengths such as the 31-byte buffer in
// the size tests.
MetalBufferHandle zeros(std::uint64_t bytes, const char* label) {
  return ok(rt::new_shared_f32_buffer_labeled(bytes, label));
}
template <class F>
void in_recording(F&& encode) {
  // Runs the callback inside one command recording. An error returned by the callback comes back
  // through the recording's result, so ok() reports it here.
  ok(the_runtime().with_command_recording("util.cb", "util.enc",
                                          [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> { return encode(rec); }));
}

// The units differ between the two families: the f32 check takes a byte offset, the bf16 check an
// element offset, and both take a count in elements.
TEST(UtilitySizes, ChecksAndMessages) {
  auto b31 = zeros(31, "b31");
  // A buffer of 31 bytes is one byte short of eight floats. Each product or sum that can wrap has
  // its own message: (2^64 - 4) + 4 is a range overflow, while 2^62 * 4 already fails as a byte
  // count.
  const std::pair<Result<void>, const char*> failures[] = {
      {ensure_f32_buffer_slice_len(b31, 16, 4, "x"), "x buffer too small: need bytes [16..32), got len 31"},
      {ensure_f32_buffer_slice_len(b31, 0, 1ull << 62, "x"), "x byte count overflow"},
      {ensure_f32_buffer_slice_len(b31, ~0ull - 3, 1, "x"), "x buffer range overflow"},
      {ensure_f32_buffer_len(b31, 8, "y"), "y buffer too small: need bytes [0..32), got len 31"},
      {ensure_f32_buffer_len(b31, 1ull << 62, "y"), "y byte count overflow"},
      {ensure_bf16_buffer_slice_len(b31, 3, 14, "z"), "z buffer too small: need bytes [6..34), got len 31"},
      {ensure_bf16_buffer_slice_len(b31, 1ull << 63, 1, "z"), "z byte offset overflow"},
      {ensure_bf16_buffer_slice_len(b31, 0, 1ull << 63, "z"), "z byte count overflow"},
      {ensure_bf16_buffer_slice_len(b31, (1ull << 63) - 1, (1ull << 63) - 1, "z"), "z buffer range overflow"},
  };
  for (const auto& [result, message] : failures) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().what(), message);
  }
  // The range [15..31) ends exactly at the buffer length, so the end is exclusive. The odd offset
  // also shows that this check does not ask for alignment.
  EXPECT_TRUE(ensure_f32_buffer_slice_len(b31, 15, 4, "x"));
  EXPECT_TRUE(ensure_bf16_buffer_slice_len(b31, 3, 2, "z"));  // bytes [6..10)
  // The largest count that fits: (2^62 - 1) * 4 = 2^64 - 4. One more element wraps and must fail.
  EXPECT_EQ(ok(checked_f32_bytes((1ull << 62) - 1, "c")), ~0ull - 3);
  EXPECT_EQ(checked_f32_bytes(1ull << 62, "c").error().what(), "c byte count overflow");
  EXPECT_EQ(ok(checked_f16_bytes((1ull << 63) - 1, "c")), ~0ull - 1);
  EXPECT_EQ(checked_f16_bytes(1ull << 63, "c").error().what(), "c byte count overflow");
}

// Every elementwise kernel over 1000 values with offsets (four threadgroups, a partial tail),
// against the scalar references, in both builds; the deterministic bytes for 1, 3 and 15 workers.
TEST(UtilityKernels, MatchTheScalarReferenceInBothBuilds) {
  // Both builds are selected below, so the flag has to be restored on each way out of the test.
  FlavourGuard guard;
  constexpr std::uint64_t n = 1000;
  // Two spare elements leave room for source offsets of up to two elements with all n values still
  // in range.
  const std::vector<float> a = mixed_values(n + 2, 1);
  const std::vector<float> b = mixed_values(n + 2, 2);
  std::vector<std::uint16_t> bf16_in(n + 2);
  std::mt19937 rng(3);
  for (auto& h : bf16_in) h = static_cast<std::uint16_t>(rng());

  struct Outputs {
    std::vector<float> copy, add, truncate, cast, copy_qa;
    std::vector<std::uint16_t> add_bf16;
    std::vector<std::uint8_t> copy_u8;
  };
  // Creates new buffers on each call. The add and truncate kernels work in place, so a second run
  // on the same buffers would start from changed input.
  auto run = [&]() {
    auto& r = the_runtime();
    auto x = f32_buffer(a, "x");
    auto y = f32_buffer(b, "y");
    // The extra elements start as zero and must still be zero afterwards, before and after the
    // written range alike.
    auto copy = zeros(4 * (n + 4), "copy");
    auto sum = f32_buffer(a, "sum");
    auto trunc = f32_buffer(a, "trunc");
    auto out16 = zeros(2 * (n + 4), "out16");
    auto qa_dst = zeros(4 * n, "qa.dst");
    auto u8_dst = zeros(n, "u8.dst");
    auto src16 = zeros(2 * (n + 2), "src16");
    ok(src16.write_bytes(0, std::as_bytes(std::span(bf16_in))));
    auto cast = zeros(4 * (n + 3), "cast");
    // Offsets passed to these encoders are in bytes, including the bf16 output offset of 2, which
    // is one element.
    in_recording([&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
      ZOV_TRY(encode_buffer_copy_f32(rec, copy, 8, x, 4, n));           // copy[2 + i] = a[1 + i]
      ZOV_TRY(encode_add_stage_inplace(rec, sum, 4, y, 8, n));          // sum[1 + i] += b[2 + i]
      ZOV_TRY(encode_add_to_bf16(rec, x, 0, y, 4, out16, 2, n));        // out16[1 + i] = bf16(a[i] + b[1 + i])
      ZOV_TRY(encode_truncate_bf16_inplace(rec, trunc, 8, n));          // trunc[2 + i]
      ZOV_TRY(encode_buffer_copy_f32_on_encoder(r, rec.encoder(), qa_dst, y, n));
      // Here n counts bytes, so 1000 bytes of x are copied, that is its first 250 floats.
      return encode_buffer_copy_u8_on_encoder(r, rec.encoder(), u8_dst, x, n);
    });
    // The cast submits its own command buffer and is therefore called outside the recording. Its
    // offsets are in elements, unlike those of the encoders above.
    ok(cast_bf16_buffer_to_f32_buffer(cast, 3, src16, 2, n));  // cast[3 + i] = bf16_in[2 + i]
    Outputs o;
    o.copy = ok(copy.read_f32_vec(0, n + 4));
    o.add = ok(sum.read_f32_vec(0, n + 2));
    o.truncate = ok(trunc.read_f32_vec(0, n + 2));
    o.cast = ok(cast.read_f32_vec(0, n + 3));
    o.copy_qa = ok(qa_dst.read_f32_vec(0, n));
    o.add_bf16 = ok(out16.read_bf16_vec(0, n + 4));
    const auto bytes = u8_dst.with_bytes(0, n);
    for (auto byte : bytes) o.copy_u8.push_back(static_cast<std::uint8_t>(byte));
    return o;
  };
  // Turns each kernel's offsets into an expected value per output index, and expects the untouched
  // value outside the written range.
  auto check = [&](const Outputs& o) {
    for (std::uint64_t i = 0; i < n + 4; ++i) {
      // The source starts at element 1 and the destination at element 2, so output i comes from
      // a[i - 1].
      const float want = (i >= 2 && i < n + 2) ? a[i - 1] : 0.0f;
      ASSERT_TRUE(same_value(o.copy[i], want)) << "copy " << i;
    }
    for (std::uint64_t i = 0; i < n + 2; ++i) {
      // Adding in double and rounding once to f32 gives the correctly rounded f32 sum, so this is
      // an exact reference and needs no tolerance.
      const float want = (i >= 1 && i <= n) ? static_cast<float>(static_cast<double>(a[i]) + b[i + 1]) : a[i];
      ASSERT_TRUE(same_value(o.add[i], want)) << "add " << i;
      const float want_t = (i >= 2) ? ref_bf16_round(a[i]) : a[i];
      ASSERT_TRUE(same_value(o.truncate[i], want_t)) << "truncate " << i;
    }
    for (std::uint64_t i = 0; i < n + 4; ++i) {
      if (i < 1 || i > n) {
        ASSERT_EQ(o.add_bf16[i], 0u) << i;
        continue;
      }
      // The sum is rounded to f32 first and to bf16 after that. The kernel must round in the same
      // two steps, because rounding the exact sum straight to bf16 can differ near a tie.
      const float sum = static_cast<float>(static_cast<double>(a[i - 1]) + b[i]);
      ASSERT_TRUE(same_value(ref_bf16_value(o.add_bf16[i]), ref_bf16_round(sum))) << "add_to_bf16 " << i;
    }
    for (std::uint64_t i = 0; i < n + 3; ++i) {
      const float want = i >= 3 ? ref_bf16_value(bf16_in[i - 1]) : 0.0f;
      ASSERT_TRUE(same_value(o.cast[i], want)) << "cast " << i;
      if (i >= 3 && std::isnan(want)) {
        // The cast moves the bits up by 16 and leaves NaNs as they are, without setting the quiet
        // bit. same_value accepts any NaN, so the exact bits need this separate check.
        ASSERT_EQ(bits_of(o.cast[i]), std::uint32_t{bf16_in[i - 1]} << 16);
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(same_value(o.copy_qa[i], b[i]));
    const auto* a_bytes = reinterpret_cast<const std::uint8_t*>(a.data());
    // Compared as bytes, because the 1000 bytes come from floats that may be NaN.
    ASSERT_EQ(o.copy_u8, std::vector<std::uint8_t>(a_bytes, a_bytes + n));
  };

  features::FAST_TEXT_METAL_ENABLED.store(1);
  check(run());
  features::FAST_TEXT_METAL_ENABLED.store(0);
  // The other build runs with three worker counts. The first result is checked against the
  // references and the others against the first.
  std::vector<Outputs> by_workers;
  for (unsigned workers : {1u, 3u, 15u}) {
    platform::metal::set_worker_count(workers);
    by_workers.push_back(run());
  }
  // The worker count is global, so later tests get the machine's own number of threads back.
  platform::metal::set_worker_count(std::thread::hardware_concurrency());
  check(by_workers[0]);
  for (const Outputs& o : by_workers) {
    // memcmp instead of ==, since the outputs contain NaNs, which would never compare equal. It
    // also catches a NaN payload or a zero sign that depends on how work is split among the
    // workers.
    EXPECT_EQ(std::memcmp(o.add.data(), by_workers[0].add.data(), 4 * o.add.size()), 0);
    EXPECT_EQ(o.add_bf16, by_workers[0].add_bf16);
    EXPECT_EQ(std::memcmp(o.truncate.data(), by_workers[0].truncate.data(), 4 * o.truncate.size()), 0);
  }
}

// Near 1.0 the bf16 step is 2^-7, so 1 + 2^-8 lies exactly halfway. The table puts values on,
// above and next to such ties, including the overflow and subnormal ends of the range.
TEST(UtilityKernels, Bf16TiesRoundToEven) {
  const std::pair<float, float> truncate_cases[] = {
      {1.0f + 0x1p-8f, 1.0f},                         // tie, even neighbour below
      {1.0f + 3 * 0x1p-9f, 1.0078125f},               // above the tie
      {1.0f + 0x1p-7f + 0x1p-8f, 1.0f + 0x1p-6f},     // tie, even neighbour above
      {-(1.0f + 0x1p-8f), -1.0f},
      {1.0f + 0x1p-8f + 0x1p-23f, 1.0078125f},        // just above a tie
      {from_bits(0x7f7fffffu), INFINITY},             // the largest f32 rounds up to infinity
      {from_bits(0x00008000u), from_bits(0x00000000u)},  // subnormal tie, even neighbour 0
      {from_bits(0x00018000u), from_bits(0x00020000u)},  // subnormal tie, even neighbour above
  };
  std::vector<float> in, lhs, rhs;
  for (auto [x, want] : truncate_cases) {
    // The reference is tested against hand-written results first, so that it cannot share a
    // mistake with the kernel.
    EXPECT_TRUE(same_value(ref_bf16_round(x), want)) << x;  // the reference itself
    in.push_back(x);
    // The condition picks out just the first case and splits it into 1 and 2^-8, so the tie arises
    // from the addition itself. The other cases add 0 and test the rounding alone.
    lhs.push_back(x - 1.0f == 0x1p-8f ? 1.0f : x);  // 1 + 2^-8 as the sum 1 + 2^-8
    rhs.push_back(x - 1.0f == 0x1p-8f ? 0x1p-8f : 0.0f);
  }
  auto buf = f32_buffer(in, "ties");
  auto l = f32_buffer(lhs, "ties.lhs");
  auto r = f32_buffer(rhs, "ties.rhs");
  auto out = zeros(2 * in.size(), "ties.out");
  // Both kernels run in one recording on separate buffers, and one table of expected values serves
  // for both.
  in_recording([&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
    ZOV_TRY(encode_truncate_bf16_inplace(rec, buf, 0, in.size()));
    return encode_add_to_bf16(rec, l, 0, r, 0, out, 0, in.size());
  });
  const auto got = ok(buf.read_f32_vec(0, in.size()));
  const auto got16 = ok(out.read_bf16_vec(0, in.size()));
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_TRUE(same_value(got[i], truncate_cases[i].second)) << i;
    EXPECT_TRUE(same_value(ref_bf16_value(got16[i]), truncate_cases[i].second)) << i;
  }
}

TEST(UtilityKernels, FillStoresTheBitPattern) {
  auto& r = the_runtime();
  auto y = zeros(4 * 600, "fill");
  // Asks for 513 elements, one more than two groups of 256, so a third group has to run for a
  // single element.
  auto params = ok(recording::transient_params(r, Tq1sScratchSlot::unary_params, metal::Tq1sFillU32Params{513, 0x7fc00001u}));
  const rt::MetalBufferBinding bindings[] = {{y}, {params}};
  // Three groups make 768 threads, more than the 600 elements in the buffer. The kernel has to
  // stop at the count in its parameters, or it would write past the end.
  ok(r.dispatch_with_offsets("tq1s_buffer_fill_f32_bits", bindings, {3, 1, 1}, {256, 1, 1}));
  // Read as integers because the fill pattern is a NaN with a payload, which could not be checked
  // with a float comparison.
  const auto words = ok(y.read_i32_vec(0, 600));
  for (std::size_t i = 0; i < 600; ++i) EXPECT_EQ(static_cast<std::uint32_t>(words[i]), i < 513 ? 0x7fc00001u : 0u) << i;
}

// `small` has 12 bytes and `big` has 32, so each case goes wrong at the operand named in its
// message.
TEST(UtilityEncoders, FailedChecksAndZeroCountsEncodeNothing) {
  auto small = f32_buffer({1, 2, 3}, "small");
  auto big = f32_buffer(std::vector<float>(8, 5.0f), "big");
  auto r = the_runtime().with_command_recording("u.cb", "u.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
    // A count of zero succeeds without doing anything.
    ZOV_TRY(encode_buffer_copy_f32(rec, small, 0, big, 0, 0));
    ZOV_TRY(encode_add_stage_inplace(rec, small, 0, big, 0, 0));
    // The calls run while this array is being built, so each encoder has already refused its work
    // by the time the messages are compared.
    const std::pair<Result<void>, const char*> failures[] = {
        {encode_buffer_copy_f32(rec, small, 0, big, 0, 4), "buffer_copy_f32 dst buffer too small: need bytes [0..16), got len 12"},
        {encode_buffer_copy_f32(rec, big, 0, small, 4, 3), "buffer_copy_f32 src buffer too small: need bytes [4..16), got len 12"},
        {encode_add_stage_inplace(rec, small, 4, big, 0, 3), "add_inplace dst buffer too small: need bytes [4..16), got len 12"},
        {encode_add_stage_inplace(rec, big, 0, small, 0, 4), "add_inplace src buffer too small: need bytes [0..16), got len 12"},
        {encode_add_to_bf16(rec, small, 0, big, 0, big, 0, 4), "add_to_bf16 lhs buffer too small: need bytes [0..16), got len 12"},
        {encode_add_to_bf16(rec, big, 0, small, 0, big, 0, 4), "add_to_bf16 rhs buffer too small: need bytes [0..16), got len 12"},
        {encode_add_to_bf16(rec, big, 0, big, 0, small, 6, 4), "add_to_bf16 out buffer too small: need bytes [6..14), got len 12"},
        {encode_truncate_bf16_inplace(rec, small, 0, 4), "truncate_bf16 buf buffer too small: need bytes [0..16), got len 12"},
        {encode_buffer_copy_u8_on_encoder(rec.runtime(), rec.encoder(), small, big, 13),
         "qa dispatch trace byte copy dst buffer too small: need bytes [0..13), got len 12"},
        {encode_buffer_copy_u8_on_encoder(rec.runtime(), rec.encoder(), big, small, 13),
         "qa dispatch trace byte copy src buffer too small: need bytes [0..13), got len 12"},
        {encode_buffer_copy_f32_on_encoder(rec.runtime(), rec.encoder(), small, big, 4),
         "qa dispatch trace dst buffer too small: need bytes [0..16), got len 12"},
        {encode_buffer_copy_f32_on_encoder(rec.runtime(), rec.encoder(), big, small, 4),
         "qa dispatch trace src buffer too small: need bytes [0..16), got len 12"},
    };
    for (const auto& [result, message] : failures) {
      EXPECT_FALSE(result) << message;
      if (!result) {
        EXPECT_EQ(result.error().what(), message);
      }
    }
    // The callback reports success although each encoder failed, so the recording finishes
    // normally. The unchanged buffers read below then show that none of the refused work was
    // encoded.
    return {};
  });
  ok(std::move(r));
  EXPECT_EQ(ok(small.read_f32_vec(0, 3)), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ok(big.read_f32_vec(0, 8)), std::vector<float>(8, 5.0f));
}

TEST(UtilityCast, ChecksInOrder) {
  auto src = zeros(8, "cast.src");  // 4 bf16
  auto dst = zeros(16, "cast.dst");  // 4 f32
  // Both offsets and the count are in elements. The lambda turns the result into a string, so
  // success and failure can be checked in the same way.
  const auto m = [&](std::uint64_t dst_off, std::uint64_t src_off, std::uint64_t count) {
    auto r = cast_bf16_buffer_to_f32_buffer(dst, dst_off, src, src_off, count);
    return r ? std::string("ok") : r.error().what();
  };
  EXPECT_EQ(m(0, 1ull << 63, 1), "bf16->f32 source offset overflow");
  EXPECT_EQ(m(1ull << 62, 0, 1), "bf16->f32 destination offset overflow");
  // A count of 2^63 overflows for the source and for the destination, and the source is reported
  // first.
  EXPECT_EQ(m(0, 0, 1ull << 63), "bf16->f32 source length overflow");
  EXPECT_EQ(m(0, (1ull << 63) - 1, 1), "bf16->f32 source range overflow");
  // 2^62 elements are 2^63 source bytes, which fits in 64 bits but not in the 8-byte buffer. The
  // destination overflow is reported all the same, so the overflow checks come before the bounds
  // check.
  EXPECT_EQ(m(0, 0, 1ull << 62), "bf16->f32 destination length overflow");
  EXPECT_EQ(m((1ull << 62) - 1, 0, 1), "bf16->f32 destination range overflow");
  // Ends are reported in bytes: (1 + 4) * 2 = 10 for the source, and in the next case (1 + 4) * 4
  // = 20 for the destination.
  EXPECT_EQ(m(0, 1, 4), "bf16->f32 cast out of bounds: src_end=10 src_len=8 dst_end=16 dst_len=16");
  EXPECT_EQ(m(1, 0, 4), "bf16->f32 cast out of bounds: src_end=8 src_len=8 dst_end=20 dst_len=16");
  // A zero count must not create a command buffer, while a real cast creates exactly one.
  const std::uint64_t before = rt::TQ1S_COMMAND_BUFFER_COUNT.load();
  EXPECT_EQ(m(0, 0, 0), "ok");
  EXPECT_EQ(rt::TQ1S_COMMAND_BUFFER_COUNT.load(), before);  // no GPU work
  EXPECT_EQ(m(0, 0, 4), "ok");
  EXPECT_EQ(rt::TQ1S_COMMAND_BUFFER_COUNT.load(), before + 1);
}

TEST(UtilityMoves, OverlappingBlitMovesReadEverySourceFirst) {
  // Each half of this test uses its own thread so that the arena statistics cover just its own
  // moves: 56 bytes here and nothing in the second.
  std::thread t([] {
    std::vector<float> values(16);
    for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(i);
    auto a = f32_buffer(values, "move.a");
    auto b = f32_buffer(std::vector<float>(4, -1.0f), "move.b");
    // Overlapping moves in one buffer and across buffers: a[2..8) -> a[0..6), a[0..4) -> a[4..8),
    // b[0..2) -> a[14..16), a[14..16) -> b[0..2).
    const SharedBufferRegionMove moves[] = {{a, a, 0, 8, 24}, {a, a, 16, 0, 16}, {a, b, 56, 0, 8}, {b, a, 0, 56, 8}};
    std::vector<float> want = values;
    std::vector<float> want_b = {-1, -1, -1, -1};
    // The expected result is built from copies taken before any move, because a move must not see
    // what an earlier one in the list wrote. Where destinations overlap the later move wins: a[4]
    // is written by the first two moves and ends as the old a[0].
    const std::vector<float> src_a = values, src_b = want_b;
    for (int i = 0; i < 6; ++i) want[i] = src_a[2 + i];
    for (int i = 0; i < 4; ++i) want[4 + i] = src_a[i];
    for (int i = 0; i < 2; ++i) want[14 + i] = src_b[i];
    for (int i = 0; i < 2; ++i) want_b[i] = src_a[14 + i];
    const std::uint64_t counter = scratch::recording_counter();
    ok(blit_move_shared_buffer_regions(moves));
    EXPECT_EQ(ok(a.read_f32_vec(0, 16)), want);
    EXPECT_EQ(ok(b.read_f32_vec(0, 4)), want_b);
    EXPECT_EQ(scratch::recording_counter(), counter);  // no recording begun
    // One scratch allocation holds all four sources at once: 24 + 16 + 8 + 8 = 56 bytes.
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{1, 56}));  // kv_shift_temp of the total
  });
  t.join();
  std::thread empty([] {
    auto a = zeros(16, "move.empty");
    ok(blit_move_shared_buffer_regions({}));
    // Moves of zero length count as no work, even when their offsets differ.
    const SharedBufferRegionMove zero[] = {{a, a, 0, 8, 0}, {a, a, 16, 16, 0}};
    ok(blit_move_shared_buffer_regions(zero));
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{0, 0}));  // no scratch, no command buffer
  });
  empty.join();

  auto a = zeros(16, "move.a");
  auto b = zeros(8, "move.b");
  const std::pair<SharedBufferRegionMove, const char*> failures[] = {
      {{a, b, 0, ~0ull, 2}, "shared Metal blit-move source overflow"},
      {{a, b, ~0ull, 0, 2}, "shared Metal blit-move destination overflow"},
      {{a, b, 0, 4, 8}, "shared Metal blit-move out of bounds: src_end=12 src_len=8 dst_end=8 dst_len=16"},
      {{b, a, 4, 0, 8}, "shared Metal blit-move out of bounds: src_end=8 src_len=16 dst_end=12 dst_len=8"},
  };
  for (const auto& [move, message] : failures) {
    // A valid move comes first, so the check has to look past the head of the list.
    const SharedBufferRegionMove list[] = {{a, a, 0, 0, 4}, move};
    auto r = blit_move_shared_buffer_regions(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), message);
  }
}

TEST(UtilityMoves, HostCopyAndMove) {
  std::vector<float> values = {0, 1, 2, 3, 4, 5, 6, 7};
  auto a = f32_buffer(values, "host.a");
  auto b = zeros(16, "host.b");
  // The order is destination, its offset, source, its offset, byte count: 12 bytes from a[2] land
  // at b[1].
  ok(copy_shared_buffer_bytes(b, 4, a, 8, 12));
  EXPECT_EQ(ok(b.read_f32_vec(0, 4)), (std::vector<float>{0, 2, 3, 4}));
  // Source and destination overlap by 20 bytes. A plain forward copy would spread the first
  // element over the range, so the move has to act as if it read the whole source first.
  ok(move_shared_buffer_bytes(a, 4, a, 0, 24));  // overlapping
  EXPECT_EQ(ok(a.read_f32_vec(0, 8)), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 7}));
  // Both offsets are exactly at the end of their buffers, which is allowed for zero bytes.
  ok(copy_shared_buffer_bytes(b, 16, a, 32, 0));
  EXPECT_EQ(copy_shared_buffer_bytes(b, 0, a, ~0ull, 1).error().what(), "shared Metal source copy overflow");
  EXPECT_EQ(copy_shared_buffer_bytes(b, ~0ull, a, 0, 1).error().what(), "shared Metal destination copy overflow");
  EXPECT_EQ(move_shared_buffer_bytes(b, 0, a, ~0ull, 1).error().what(), "shared Metal source move overflow");
  EXPECT_EQ(move_shared_buffer_bytes(b, ~0ull, a, 0, 1).error().what(), "shared Metal destination move overflow");
  EXPECT_EQ(copy_shared_buffer_bytes(b, 8, a, 28, 8).error().what(),
            "shared Metal copy out of bounds: src_end=36 src_len=32 dst_end=16 dst_len=16");
  EXPECT_EQ(move_shared_buffer_bytes(b, 12, a, 0, 8).error().what(),
            "shared Metal move out of bounds: src_end=8 src_len=32 dst_end=20 dst_len=16");
}

TEST(UtilityConcat, CopiesOnTheAudioQueueSignalsAndIsKeptPending) {
  // Run in a child process because the checks need the signal counter to start at 0 and the
  // pending list to be empty, and both are shared across a process.
  IN_CHILD_PROCESS([] {
    auto& r = the_runtime();
    auto p0 = f32_buffer({1, 2, 3, 4}, "concat.p0");
    auto p1 = f32_buffer({5, 6}, "concat.p1");
    auto dst = zeros(24, "concat.dst");
    // An empty list of parts succeeds without signalling.
    ok(blit_concat_on_audio_overlap_queue(dst, {}));
    CHILD_CHECK_EQ(r.audio_text_last_signalled().load(), std::uint64_t{0});
    // The first part is valid and the second ends at 20 + 8 = 28 in a 24-byte destination. The
    // parts are all checked before anything is committed, so the first one is not copied either.
    const AudioConcatPart bad[] = {{p0, 0, 0, 8}, {p1, 20, 0, 8}};
    auto failed = blit_concat_on_audio_overlap_queue(dst, bad);
    CHILD_CHECK(!failed);
    CHILD_CHECK_EQ(std::string(failed.error().what()),
                   std::string("audio concat blit out of bounds: src_end=8 src_len=8 dst_end=28 dst_len=24"));
    const AudioConcatPart overflow[] = {{p0, ~0ull, 0, 8}};
    const std::string dst_overflow = blit_concat_on_audio_overlap_queue(dst, overflow).error().what();
    CHILD_CHECK_EQ(dst_overflow, std::string("audio concat blit dst range overflow"));
    const AudioConcatPart overflow_src[] = {{p0, 0, ~0ull, 8}};
    const std::string src_overflow = blit_concat_on_audio_overlap_queue(dst, overflow_src).error().what();
    CHILD_CHECK_EQ(src_overflow, std::string("audio concat blit src range overflow"));
    CHILD_CHECK_EQ(r.audio_text_last_signalled().load(), std::uint64_t{0});  // nothing committed or signalled
    CHILD_CHECK(buffers::take_pending_async_audio_command_buffers().empty());

    // Parts need not follow the order of the destination: the first fills dst[2..5) from p0[1..4)
    // and the second fills dst[0..2). The last float is covered by neither and stays 0.
    const AudioConcatPart parts[] = {{p0, 8, 4, 12}, {p1, 0, 0, 8}};
    ok(blit_concat_on_audio_overlap_queue(dst, parts));
    CHILD_CHECK_EQ(r.audio_text_last_signalled().load(), std::uint64_t{1});
    // Taking the list hands over the command buffers, which lets the test wait for the one that
    // the concat left running.
    auto pending = buffers::take_pending_async_audio_command_buffers();
    CHILD_CHECK_EQ(pending.size(), std::size_t{1});
    CHILD_CHECK_EQ(pending[0]->label(), std::string("zov.tq1s.audio_concat_blit"));
    CHILD_CHECK_EQ(pending[0]->command_queue().label(), std::string("zov.audio_overlap.command_queue"));
    // The concat returns before the copy is done. Reading dst or the event value without this wait
    // would race with the GPU.
    pending[0]->wait_until_completed();
    CHILD_CHECK_EQ(r.audio_text_event()->signaled_value(), std::uint64_t{1});
    CHILD_CHECK(ok(dst.read_f32_vec(0, 6)) == (std::vector<float>{5, 6, 2, 3, 4, 0}));
  });
}

TEST(UtilityStaging, IdsAndEmptyLists) {
  std::thread t([] {
    auto& r = the_runtime();
    auto empty = ok(stage_i32_ids(r, Tq1sScratchSlot::masked_argmax_banned_ids, {}));
    // An empty id list still yields a buffer of 4 bytes, room for one id, so there is something to
    // bind. The number of ids therefore has to be passed separately.
    EXPECT_EQ(empty.length(), 4u);
    const std::vector<std::int32_t> ids = {7, -1, 151643};
    auto staged = ok(stage_i32_ids(r, Tq1sScratchSlot::rows_ids, ids));
    // Three ids take 12 bytes but the buffer has 16, another reason not to derive the id count
    // from its length.
    EXPECT_EQ(staged.length(), 16u);
    EXPECT_EQ(staged.label(), "zov.tq1s.scratch.rows_ids");
    EXPECT_EQ(ok(staged.read_i32_vec(0, 3)), ids);
  });
  t.join();
}

TEST(UtilityF16, EncodingMatchesNumpy) {
  std::vector<float> values = mixed_values(4000, 9);
  // Edges of fp16: 65520 is halfway to 65536 and becomes infinity while 65519 goes back to 65504,
  // 2^-25 is a tie that goes to 0, and 1 + 2^-11 is a tie that goes to 1.
  for (float v : {65504.0f, 65520.0f, 65519.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 1.0f + 0x1p-11f, -0.0f, 1e-10f})
    values.push_back(v);
  zov_test::ScratchDir dir("f16-encode");
  zov_test::write_file(dir / "in.f32", values);
  // The script reads the input file and writes the expected fp16 values, so it must succeed before
  // the output file is opened.
  ASSERT_TRUE(zov_test::run_reference("vorel-metal/tests/reference/f16_encode.py",
                                      fmt::format("'{}' '{}'", (dir / "in.f32").string(), (dir / "out.f16").string())));
  const std::vector<std::uint16_t> want = zov_test::read_file<std::uint16_t>(dir / "out.f16");
  const std::vector<std::uint8_t> got = f32_to_f16_le_bytes(values);
  ASSERT_EQ(got.size(), 2 * values.size());
  ASSERT_EQ(want.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The encoder returns bytes with the low one first, so the halves are joined by hand and the
    // result does not depend on the host's byte order.
    const std::uint16_t h = static_cast<std::uint16_t>(got[2 * i] | (got[2 * i + 1] << 8));
    // An exponent of all ones with a non-zero mantissa is a NaN. For those the payload may differ
    // from the reference, while other values have to match bit for bit.
    const bool nan = (want[i] & 0x7c00) == 0x7c00 && (want[i] & 0x3ff);
    if (nan) {
      EXPECT_TRUE((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) << i;
    } else {
      EXPECT_EQ(h, want[i]) << i << " " << values[i];
    }
  }
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
