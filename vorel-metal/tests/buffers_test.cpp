/*
 * Checks the host side of Metal buffers: bounds-checked reads and writes, uploads that wrap or
 * copy host memory, byte accounting per allocation site, and the set of buffers built for one
 * weight. Memory from aligned_bytes goes through an upload or a tensor-buffer factory, and pointer
 * equality then tells wrapped memory from copied memory. Upload counters, accounting sites, weight
 * ids and feature switches are shared between calls, so the tests compare differences, use a site
 * name of their own, or hold a SwitchGuard while a switch matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;

// 16384-aligned host memory kept alive by a shared owner.
std::shared_ptr<std::byte> aligned_bytes(std::size_t n) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 32770
  // becomes 49152. The bytes past n stay unset.
  auto* p = static_cast<std::byte*>(std::aligned_alloc(16384, (n + 16383) / 16384 * 16384));
  // The pattern repeats every 256 bytes, so two full 16384-byte pages hold the same content. Tests
  // that must tell pages apart compare addresses, not bytes.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::byte>(i * 7 + 1);
  return std::shared_ptr<std::byte>(p, [](std::byte* q) { std::free(q); });
}

// The buffer is 20 bytes long, which is five 32-bit or ten 16-bit elements. Offsets and lengths of
// the typed calls count elements, while write_bytes and with_bytes count bytes.
TEST(Buffers, HostAccessIsBoundsChecked) {
  MetalBufferHandle b = ok(rt::new_shared_f32_buffer_labeled(20, "host.access"));
  const float values[5] = {1.5f, -2.0f, 3.25f, 4.0f, 5.5f};
  ok(b.write_f32_slice(0, values));
  EXPECT_EQ(ok(b.read_f32_vec(2, 3)), (std::vector<float>{3.25f, 4.0f, 5.5f}));
  EXPECT_TRUE(ok(b.read_f32_vec(5, 0)).empty());

  struct Case {
    vorel_core::Result<void> result;
    const char* message;
  };
  // Drops the value and keeps the error, so that results of different element types fit into one
  // array.
  const auto status = [](auto r) -> vorel_core::Result<void> {
    if (!r) return vorel_core::Unexpected(r.error());
    return {};
  };
  // The overflow cases pick counts whose byte size leaves 64 bits: 2^62 * 4 and 2^63 * 2 are both
  // 2^64 and would wrap to 0, which a plain bounds check accepts. With 2^62 - 1 each product still
  // fits (2^64 - 4), and only the sum of offset and length overflows. The plain bounds cases just
  // miss the end, for example 9 * 2 + 2 * 2 = 22 and 13 + 8 = 21 against 20.
  const Case cases[] = {
      {status(b.read_f32_vec(2, 4)), "Metal buffer read_f32_vec out of bounds"},
      {status(b.read_f32_vec(1ull << 62, 1)), "Metal buffer read_f32_vec offset overflow"},
      {status(b.read_f32_vec(0, 1ull << 62)), "Metal buffer read_f32_vec length overflow"},
      {status(b.read_f32_vec((1ull << 62) - 1, (1ull << 62) - 1)), "Metal buffer read_f32_vec range overflow"},
      {status(b.read_i32_vec(5, 1)), "Metal buffer read_i32_vec out of bounds"},
      {status(b.read_i32_vec(1ull << 62, 0)), "Metal buffer read_i32_vec offset overflow"},
      {status(b.read_bf16_vec(1ull << 63, 1)), "Metal buffer read_bf16_vec offset overflow"},
      {status(b.read_bf16_vec(0, 1ull << 63)), "Metal buffer read_bf16_vec length overflow"},
      {status(b.read_bf16_vec(9, 2)), "Metal buffer read_bf16_vec out of bounds"},
      {b.write_f32_slice(1ull << 62, values), "Metal buffer write_f32_slice offset overflow"},
      {b.write_f32_slice(1, values), "Metal buffer write out of bounds"},
      {b.write_bytes(~0ull - 2, std::as_bytes(std::span(values))), "Metal buffer write overflow"},
      {b.write_bytes(13, std::as_bytes(std::span(values, 2))), "Metal buffer write out of bounds"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().what(), c.message);
  }
  // Failed writes changed nothing; an 8-byte write ending exactly at the end succeeds.
  EXPECT_EQ(ok(b.read_f32_vec(0, 5)), (std::vector<float>(values, values + 5)));
  ok(b.write_bytes(12, std::as_bytes(std::span(values, 2))));
  EXPECT_EQ(ok(b.read_f32_vec(3, 2)), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(ok(b.read_bf16_vec(9, 1)).size(), 1u);
  // with_bytes takes a begin and an end, not a length: 12 to 16 gives 4 bytes. An end past the
  // buffer (21) or before the begin (8, 4) panics instead of returning an error.
  EXPECT_EQ(b.with_bytes(12, 16).size(), 4u);
  EXPECT_THROW(b.with_bytes(12, 21), vorel_core::Panic);
  EXPECT_THROW(b.with_bytes(8, 4), vorel_core::Panic);
}

// An upload wraps the caller's memory when the address and the length are both multiples of 16384;
// otherwise the bytes are copied into a buffer of their own.
TEST(Buffers, UploadWrapsAlignedBytesAndCopiesTheRest) {
  auto& r = the_runtime();
  auto memory = aligned_bytes(32770);
  std::weak_ptr<std::byte> alive = memory;
  const std::span<const std::byte> aligned(memory.get(), 32768);
  const std::span<const std::byte> unaligned_length(memory.get(), 32770);
  {
    // The counters run on through the whole process, so later checks compare against these
    // starting values.
    const std::uint64_t uploads = buffers::NO_COPY_UPLOADS.load(), bytes = buffers::NO_COPY_BYTES.load();
    MetalBufferHandle wrapped = ok(buffers::upload_no_copy(r.device(), aligned, memory, "tq-weight:w.scales", "w"));
    EXPECT_EQ(wrapped.contents(), memory.get());
    EXPECT_EQ(wrapped.label(), "w");
    EXPECT_EQ(wrapped.accounting().site(), "tq-weight:w.scales");
    EXPECT_EQ(buffers::NO_COPY_UPLOADS.load(), uploads + 1);
    EXPECT_EQ(buffers::NO_COPY_BYTES.load(), bytes + 32768);

    // The address is the same aligned one; the two extra bytes alone force the copy. A copy uses
    // neither the given site nor the given label, and is accounted under a place in buffers.cpp.
    MetalBufferHandle copied = ok(buffers::upload_no_copy(r.device(), unaligned_length, memory, "unused", "w"));
    EXPECT_NE(copied.contents(), memory.get());
    EXPECT_EQ(copied.length(), 32770u);
    EXPECT_EQ(std::memcmp(copied.contents(), memory.get(), 32770), 0);
    EXPECT_EQ(copied.label(), "");
    EXPECT_NE(copied.accounting().site().find("buffers.cpp:"), std::string::npos) << copied.accounting().site();

    {
      // With this switch on, even memory that could be wrapped is copied.
      SwitchGuard off(features::TQ_WEIGHT_DISABLE_NO_COPY, 1);
      MetalBufferHandle forced = ok(buffers::upload_no_copy(r.device(), aligned, memory, "unused", "w"));
      EXPECT_NE(forced.contents(), memory.get());
    }
    // Neither of the two copies has moved the counter.
    EXPECT_EQ(buffers::NO_COPY_UPLOADS.load(), uploads + 1);
    memory.reset();
    EXPECT_FALSE(alive.expired());  // the wrapped buffer keeps its owner
  }
  // The last owner went away with the wrapped handle, so wrapping must not leave a reference
  // behind.
  EXPECT_TRUE(alive.expired());
}

TEST(Buffers, AccountingPerSite) {
  auto& r = the_runtime();
  const std::string site = "accounting.test.site";
  {
    MetalBufferHandle a = ok(r.device().new_buffer_with_accounting_site(100, site, "a"));
    {
      MetalBufferHandle b = ok(r.device().new_buffer_with_accounting_site(50, site));
      MetalBufferHandle b2 = b;  // a clone accounts nothing more
      const auto s = buffers::metal_buffer_accounting().sites.at(site);
      // 100 + 50 = 150 bytes from two allocations. When b and b2 are gone, the third value, the
      // live bytes, drops to 100 and the other three stay.
      EXPECT_EQ(s, (buffers::MetalBufferAccountingStats{2, 150, 150, 150}));
    }
    EXPECT_EQ(buffers::metal_buffer_accounting().sites.at(site), (buffers::MetalBufferAccountingStats{2, 150, 100, 150}));
    EXPECT_EQ(a.label(), "a");
  }
  // The entry of a site outlives its last buffer; at() would throw if it were removed.
  EXPECT_EQ(buffers::metal_buffer_accounting().sites.at(site).live_bytes, 0u);
  auto failed = r.device().new_buffer_with_accounting_site(0, site);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "failed to allocate Metal buffer of 0 bytes");
  // The failed allocation of 0 bytes is not counted.
  EXPECT_EQ(buffers::metal_buffer_accounting().sites.at(site).allocations, 2u);
}

TEST(Buffers, SplitWeightsShareScalesAsHalvesAndTakeConsecutiveIds) {
  // One page for the scales and two for the codes. Both parts start on a page boundary and fill
  // whole pages, so both can be wrapped without a copy.
  auto memory = aligned_bytes(3 * 16384);
  const std::span<const std::byte> scales(memory.get(), 16384), codes(memory.get() + 16384, 2 * 16384);
  Tq1sMetalTensorBuffers w1 = ok(Tq1sMetalTensorBuffers::from_split_bytes_with_owner(scales, codes, memory, "blk.0.q"));
  EXPECT_EQ(w1.scales.contents(), memory.get());
  EXPECT_EQ(w1.qs.contents(), memory.get() + 16384);
  EXPECT_EQ(w1.scales.accounting().site(), "tq-weight:blk.0.q.scales");
  EXPECT_EQ(w1.qs.accounting().site(), "tq-weight:blk.0.q.qs");
  EXPECT_EQ(w1.qs.label(), "blk.0.q");
  ASSERT_TRUE(w1.scale_halves);
  EXPECT_TRUE(w1.scale_halves->same_buffer(w1.scales));
  EXPECT_FALSE(w1.packed);

  // A failed construction between two weights consumes no id.
  SwitchGuard halves(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, 1);
  // 41 = 2 * 20 + 1, so the length fails against 20-byte blocks. from_packed_block_bytes takes no
  // block size and accepts the same bytes.
  const std::vector<std::byte> bad_blocks(41);
  const float pairs[2] = {0.5f, -1.25f};
  EXPECT_EQ(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(pairs, bad_blocks, bad_blocks, 20,
                                                                                   "bad", std::nullopt)
                .error()
                .what(),
            "packed TQ1S byte length is not a multiple of block_bytes");
  Tq1sMetalTensorBuffers w2 = ok(Tq1sMetalTensorBuffers::from_packed_block_bytes(bad_blocks));
  EXPECT_EQ(w2.id, w1.id + 1);

  // Packed form: one 1-byte placeholder for scales and codes.
  EXPECT_TRUE(w2.scales.same_buffer(w2.qs));
  EXPECT_EQ(w2.scales.length(), 1u);
  ASSERT_TRUE(w2.packed);
  EXPECT_EQ(w2.packed->length(), 41u);
  EXPECT_FALSE(w2.scale_halves);

  // The dense slots are shared by every copy of a weight.
  Tq1sMetalTensorBuffers copy = w2;
  copy.dense_half->fill(w1.scales);
  ASSERT_TRUE(w2.dense_half->get());
  EXPECT_TRUE(w2.dense_half->get()->same_buffer(w1.scales));
  // The first fill wins: a second fill with another buffer returns the one already stored.
  EXPECT_TRUE(w2.dense_half->fill(w1.qs).same_buffer(w1.scales));
}

TEST(Buffers, DerivedHalvesWeights) {
  // Scales: f32 pairs to fp16 (round to nearest even); expected bits are the IEEE binary16 encodings.
  const float pairs[4] = {0.5f, -1.25f, 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f};
  // The last two inputs lie exactly halfway between neighbours. 1 + 2^-11 is between 0x3C00 and
  // 0x3C01 and goes down to the even 0x3C00; 1 + 3 * 2^-11 is between 0x3C01 and 0x3C02 and goes
  // up to the even 0x3C02.
  const std::uint16_t expected_f16[4] = {0x3800, 0xBD00, 0x3C00, 0x3C02};
  std::vector<std::byte> blocks(2 * 36);
  // Each byte equals its own index, so a copied byte shows where it came from.
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::byte>(i);
  const std::vector<std::byte> codes(2 * 32, std::byte{9});

  struct Case {
    std::uint64_t block_bytes;
    std::uint8_t tq1s_switch, tq8_switch;
    bool halves;
  };
  // For 36-byte blocks either switch is enough to get scale halves. For 20-byte blocks the TQ8
  // switch alone gives none.
  const Case cases[] = {{36, 0, 1, true}, {20, 0, 1, false}, {36, 1, 0, true}, {36, 0, 0, false}};
  for (const Case& c : cases) {
    SwitchGuard s1(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, c.tq1s_switch);
    SwitchGuard s2(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM, c.tq8_switch);
    // Two whole blocks in either layout: 2 * 36 = 72 or 2 * 20 = 40 bytes.
    const std::span<const std::byte> block_span(blocks.data(), c.block_bytes == 36 ? 72 : 40);
    Tq1sMetalTensorBuffers w = ok(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(
        pairs, codes, block_span, c.block_bytes, "lm_head", std::nullopt));
    EXPECT_EQ(w.scales.label(), "tq-weight:lm_head.scales");
    EXPECT_EQ(w.scales.accounting().site(), "tq-weight:lm_head.scales");
    EXPECT_EQ(w.qs.label(), "tq-weight:lm_head.qs");
    // read_bf16_vec hands back raw 16-bit patterns, so it serves to inspect fp16 data too.
    EXPECT_EQ(ok(w.scales.read_bf16_vec(0, 4)), std::vector<std::uint16_t>(expected_f16, expected_f16 + 4));
    EXPECT_EQ(w.qs.with_bytes(0, w.qs.length()), codes);
    ASSERT_EQ(w.scale_halves.has_value(), c.halves) << c.block_bytes;
    if (c.halves) {
      EXPECT_EQ(w.scale_halves->label(), "tq-weight:lm_head.scale_halves");
      // The halves are the first four bytes of each block, two fp16 scales, packed without gaps:
      // bytes 0 to 3, then 36 to 39.
      const std::vector<std::byte> want = {blocks[0], blocks[1], blocks[2], blocks[3],
                                           blocks[36], blocks[37], blocks[38], blocks[39]};
      EXPECT_EQ(w.scale_halves->with_bytes(0, 8), want);
    }
  }
  // Halves off: a ragged block length is not looked at.
  {
    SwitchGuard s1(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, 0);
    SwitchGuard s2(features::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM, 0);
    EXPECT_TRUE(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(
        pairs, codes, std::span(blocks.data(), 41), 20, "w", std::nullopt));
  }
  // Two fp16 scales need 4 bytes and a block of 3 cannot hold them. The 72 bytes are a multiple of
  // 3, so the length is not what fails here.
  EXPECT_EQ(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(pairs, codes, blocks, 3, "w",
                                                                                   std::nullopt)
                .error()
                .what(),
            "TQ1S block_bytes must include two fp16 scales");
  // The packed switch takes the packed form for 20-byte tq4_1s blocks only.
  SwitchGuard packed(features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1);
  // The packed form keeps the block bytes as they are; 72 is not a multiple of 20 and is still
  // accepted.
  Tq1sMetalTensorBuffers p =
      ok(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(pairs, codes, blocks, 20, "w", std::nullopt));
  ASSERT_TRUE(p.packed);
  EXPECT_EQ(p.packed->with_bytes(0, blocks.size()), blocks);
  // With 36-byte blocks the same switch has no effect: the weight stays split and qs holds the 64
  // code bytes.
  Tq1sMetalTensorBuffers s =
      ok(Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(pairs, codes, blocks, 36, "w", std::nullopt));
  EXPECT_FALSE(s.packed);
  EXPECT_EQ(s.qs.length(), codes.size());
}

// The one name given serves both as buffer label and as accounting site, and the length is 3 * 4 =
// 12 bytes.
TEST(Buffers, SharedF32BufferFromSlice) {
  const std::vector<float> values = {1.0f, 2.0f, 3.0f};
  MetalBufferHandle b = ok(new_shared_f32_buffer_from_slice(values, "sustain.row"));
  EXPECT_EQ(b.length(), 12u);
  EXPECT_EQ(b.label(), "sustain.row");
  EXPECT_EQ(b.accounting().site(), "sustain.row");
  EXPECT_EQ(ok(b.read_f32_vec(0, 3)), values);
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
