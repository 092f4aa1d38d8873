#include "vorel-metal/src/model/tq1s_metal/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

using platform::metal::Buffer;
using scratch::Tq1sScratchSlot;
using Slot = Tq1sScratchSlot;

// Runs `f` on a new thread, which starts with an empty arena and a counter of 0.
template <class F>
void on_fresh_thread(F f) {
  std::thread t([&] { f(); });
  t.join();
}

MetalBufferHandle transient(Slot slot, std::uint64_t bytes) {
  return ok(scratch::transient_scratch_buffer(the_runtime(), slot, bytes));
}
MetalBufferHandle persistent(Slot slot, std::uint64_t bytes) {
  return ok(scratch::scratch_buffer(the_runtime(), slot, bytes));
}
// Begins a recording and drops it: the arena clock without GPU work.
void next_recording() { (void)ok(rt::Tq1sCommandBufferRecording::begin_on_runtime(the_runtime(), "t.cb", "t.enc")); }

std::uint64_t allocations() { return buffers::metal_buffer_accounting().total.allocations; }

TEST(ScratchArena, LabelsAndSites) {
  EXPECT_EQ(scratch::label(Slot::staged_dense_input), "zov.tq1s.scratch.staged_dense_input");
  EXPECT_EQ(scratch::label(Slot::kv_cache_store_params), "zov.tq1s.scratch.kv_cache_store_params");
  EXPECT_EQ(scratch::label(Slot::kv_shift_temp), "zov.tq1s.scratch.kv_shift_temp");
  EXPECT_EQ(scratch::label(Slot::quant_mm_params), "zov.tq1s.scratch.quant_mm_params");
  on_fresh_thread([] {
    auto b = transient(Slot::qkv_q_out, 10);
    EXPECT_EQ(b.label(), "zov.tq1s.scratch.qkv_q_out");
    EXPECT_EQ(b.accounting().site(), "scratch:zov.tq1s.scratch.qkv_q_out");
  });
}

TEST(ScratchArena, TransientSizesRoundToPowersOfTwoAndOverflowChangesNothing) {
  on_fresh_thread([] {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}};
    for (auto [bytes, length] : cases) {
      next_recording();
      EXPECT_EQ(transient(Slot::rows_ids, bytes).length(), length) << bytes;
    }
    next_recording();
    const Buffer* first = transient(Slot::projection_out, 64).buffer();
    auto overflow = scratch::transient_scratch_buffer(the_runtime(), Slot::projection_out, (1ull << 63) + 1);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().what(), "scratch capacity overflow");
    const Buffer* second = transient(Slot::projection_out, 64).buffer();
    next_recording();
    EXPECT_EQ(transient(Slot::projection_out, 64).buffer(), first);
    EXPECT_EQ(transient(Slot::projection_out, 64).buffer(), second);  // the failure took no position
    EXPECT_EQ(transient(Slot::projection_out, 64).length(), 64u);     // a third position is new
  });
}

TEST(ScratchArena, TransientPoolsHandOutTheSameBuffersEveryRecording) {
  on_fresh_thread([] {
    next_recording();
    const Buffer* taken[3];
    for (auto& t : taken) t = transient(Slot::qkv_q_proj, 256).buffer();
    EXPECT_NE(taken[0], taken[1]);
    EXPECT_NE(taken[1], taken[2]);
    EXPECT_NE(taken[0], taken[2]);
    next_recording();
    for (auto* t : taken) EXPECT_EQ(transient(Slot::qkv_q_proj, 200).buffer(), t);

    // A short buffer at the cursor is replaced by a larger one, which later smaller requests reuse.
    next_recording();
    EXPECT_EQ(transient(Slot::qkv_k_proj, 1024).length(), 1024u);
    next_recording();
    const Buffer* grown_buffer = nullptr;
    {
      auto grown = transient(Slot::qkv_k_proj, 1500);
      EXPECT_EQ(grown.length(), 2048u);
      grown_buffer = grown.buffer();
    }
    next_recording();
    EXPECT_EQ(transient(Slot::qkv_k_proj, 900).buffer(), grown_buffer);
  });
}

TEST(ScratchArena, PersistentBuffersAlternateWithTheRecordingParity) {
  on_fresh_thread([] {
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{0, 0}));
    // Counter 0, empty list: index 0 only.
    const Buffer* even = persistent(Slot::prefill_layer_hidden_a, 100).buffer();
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{1, 100}));
    // Counter 1 with an empty list: index 0 and 1 are allocated, index 1 returned.
    next_recording();
    auto b1 = persistent(Slot::prefill_layer_hidden_b, 64);
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{3, 228}));
    EXPECT_EQ(persistent(Slot::prefill_layer_hidden_b, 64).buffer(), b1.buffer());  // same recording, same buffer
    const Buffer* odd = persistent(Slot::prefill_layer_hidden_a, 100).buffer();
    EXPECT_NE(odd, even);
    next_recording();
    EXPECT_EQ(persistent(Slot::prefill_layer_hidden_a, 80).buffer(), even);  // N and N + 2
    next_recording();
    EXPECT_EQ(persistent(Slot::prefill_layer_hidden_a, 100).buffer(), odd);
    // Growth replaces the buffer at the parity with one of exactly the size asked for.
    auto grown = persistent(Slot::prefill_layer_hidden_a, 300);
    EXPECT_EQ(grown.length(), 300u);
    EXPECT_NE(grown.buffer(), odd);
  });
  on_fresh_thread([] {
    next_recording();
    (void)transient(Slot::qkv_q_out, 4096);
    (void)ok(recording::transient_params(the_runtime(), Slot::unary_params, metal::Tq1sUnaryParams{1}));
    EXPECT_EQ(scratch::arena_stats(), (scratch::ArenaStats{0, 0}));  // pools are not counted
  });
}

TEST(ScratchArena, ParameterPoolsAreExactAndGrowPerPosition) {
  on_fresh_thread([] {
    auto& r = the_runtime();
    next_recording();
    const Buffer* ab = nullptr;
    const Buffer* bb = nullptr;
    {
      auto a = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sUnaryParams{7}));
      auto b = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sFillU32Params{1, 2}));
      EXPECT_EQ(a.length(), 4u);
      EXPECT_EQ(b.length(), 8u);
      EXPECT_EQ(ok(a.read_i32_vec(0, 1)), std::vector<std::int32_t>{7});
      EXPECT_EQ(ok(b.read_i32_vec(0, 2)), (std::vector<std::int32_t>{1, 2}));
      ab = a.buffer();
      bb = b.buffer();
    }
    next_recording();
    // Position 0 now asks for 8 bytes: its 4-byte buffer is replaced; position 1's 8 bytes fit 4.
    auto c = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sFillU32Params{3, 4}));
    auto d = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sUnaryParams{9}));
    EXPECT_NE(c.buffer(), ab);
    EXPECT_EQ(c.length(), 8u);
    EXPECT_EQ(d.buffer(), bb);
    EXPECT_EQ(ok(d.read_i32_vec(0, 1)), std::vector<std::int32_t>{9});
  });
}

TEST(ScratchArena, ASecondIdenticalRecordingAllocatesNothing) {
  on_fresh_thread([] {
    auto& r = the_runtime();
    auto src = ok(new_shared_f32_buffer_from_slice(std::vector<float>(700, 1.5f), "arena.src"));
    auto pass = [&] {
      auto hidden = persistent(Slot::prefill_layer_hidden_a, 2800);
      ok(r.with_command_recording("arena.cb", "arena.enc", [&](rt::Tq1sCommandBufferRecording& rec) -> Result<void> {
        auto out = ZOV_TRY(scratch::transient_scratch_buffer(r, Slot::projection_out, 2800));
        auto tmp = ZOV_TRY(scratch::transient_scratch_buffer(r, Slot::projection_out, 2800));
        ZOV_TRY(encode_buffer_copy_f32(rec, tmp, 0, src, 0, 700));
        ZOV_TRY(encode_add_stage_inplace(rec, tmp, 0, src, 0, 700));
        ZOV_TRY(encode_buffer_copy_f32(rec, out, 0, tmp, 0, 700));
        ZOV_TRY(encode_truncate_bf16_inplace(rec, out, 0, 700));
        ZOV_TRY(encode_buffer_copy_f32(rec, hidden, 0, out, 0, 700));
        ZOV_TRY(stage_i32_ids(r, Slot::rows_ids, std::vector<std::int32_t>{1, 2, 3}));
        return {};
      }));
      EXPECT_EQ(ok(hidden.read_f32_vec(699, 1)), std::vector<float>{3.0f});
    };
    pass();  // parity 0 of hidden taken before the recording, ...
    pass();  // ... parity 1
    const std::uint64_t before = allocations();
    pass();
    pass();
    EXPECT_EQ(allocations(), before);
  });
}

// A pooled buffer still held by a caller is never handed out again; released, it is reused.
TEST(ScratchArena, BuffersStillHeldAreNotHandedOutAgain) {
  on_fresh_thread([] {
    auto& r = the_runtime();
    next_recording();
    std::optional<MetalBufferHandle> logits = transient(Slot::projection_out, 64);
    ok(logits->write_f32_slice(0, std::vector<float>{42.0f}));
    const Buffer* held = logits->buffer();
    next_recording();
    const Buffer* spare = nullptr;
    {
      auto next = transient(Slot::projection_out, 64);
      EXPECT_NE(next.buffer(), held);
      ok(next.write_f32_slice(0, std::vector<float>{-1.0f}));
      EXPECT_EQ(ok(logits->read_f32_vec(0, 1)), std::vector<float>{42.0f});
      spare = next.buffer();
    }
    // While the logits are held, every recording gets the spare; released, either; no allocation.
    const std::uint64_t before = allocations();
    next_recording();
    EXPECT_EQ(transient(Slot::projection_out, 64).buffer(), spare);
    logits.reset();
    next_recording();
    const Buffer* again = transient(Slot::projection_out, 64).buffer();
    EXPECT_TRUE(again == spare || again == held);
    EXPECT_EQ(allocations(), before);

    // Parameter buffers the same way.
    next_recording();
    auto p = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sUnaryParams{5}));
    next_recording();
    auto q = ok(recording::transient_params(r, Slot::unary_params, metal::Tq1sUnaryParams{6}));
    EXPECT_NE(p.buffer(), q.buffer());
    EXPECT_EQ(ok(p.read_i32_vec(0, 1)), std::vector<std::int32_t>{5});

    // Persistent: a buffer held from recording N is replaced at N + 2, within one recording it is shared.
    next_recording();
    auto kept = persistent(Slot::audio_kv_layer_hidden_cache, 32);
    EXPECT_EQ(persistent(Slot::audio_kv_layer_hidden_cache, 32).buffer(), kept.buffer());
    next_recording();
    next_recording();
    auto later = persistent(Slot::audio_kv_layer_hidden_cache, 16);
    EXPECT_NE(later.buffer(), kept.buffer());
    EXPECT_EQ(later.length(), 32u);
  });
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
