// The audio encoder stack and output head on the tiny tower's widths (three layers, d_model 64,
// output 96) against the f64 layer chained over the stack and an f64 head: the whole-window
// forward with windowed attention, the incremental forward over all rows (bit for bit the
// whole-window rows, in one call or split at a window boundary), slot alternation, identical bytes
// for 1, 3 and 15 workers, the checks of both halves, the load-time refusals, and the traced
// forward (same rows, its hash lines and dumps).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorel-metal/src/audio_metal/checkpoint.h"
#include "vorel-metal/src/audio_metal/head.h"
#include "vorel-metal/src/audio_metal/layer_trace.h"
#include "vorel-metal/src/audio_metal/stack.h"
#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/tests/audio_tower_reference.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::audio_metal::test {
namespace {

namespace st = audio_metal::stack;
namespace hd = audio_metal::head;
using ly::AudioLayerAttention;

// Ten rows with windows of four leave a short last window: 0..4, 4..8 and 8..10. The three layer
// count is odd, which decides the slot a result ends in.
constexpr std::size_t kLayers = 3, kOut = kHeadOut, kN = 10, kWindow = 4, kLookahead = 1;
// Tolerances for comparing bf16 results with the f64 reference. Comparisons between two Metal runs
// use exact equality instead.
constexpr double kAbs = 0.04, kRel = 0.02;

// Rows r and keys j of one window of kWindow rows, j at most kLookahead rows ahead of r.
bool visible(std::size_t r, std::size_t j) {
  // The window's first row comes from integer division. For r = 5, begin is 5 / 4 * 4 = 4 and the
  // end is min(10, 8, 7) = 7, so row 5 sees keys 4..6. For r = 3 the window end 4 cuts off the
  // lookahead, so row 3 never sees key 4. The kN term clips the short last window, where row 9
  // sees keys 8 and 9.
  const std::size_t begin = r / kWindow * kWindow;
  return j >= begin && j < std::min({kN, begin + kWindow, r + kLookahead + 1});
}

// The cu offsets must describe the same windows as visible(): four offsets bound three slices, the
// last one two rows long. Changing kN or kWindow means changing cu and the slice count too.
// Members are initialised in declaration order, so cu has to stay above sliced, which reads it.
struct TowerFixture : HeadFixture {
  LayerFixture layers[kLayers] = {LayerFixture(0), LayerFixture(100), LayerFixture(200)};
  AudioMetalBuffer cu = raw_buffer(std::vector<std::uint32_t>{0, 4, 8, 10});
  AudioLayerAttention sliced{AudioLayerAttention::Sliced{3, kLookahead, cu}};

  // Builds a new shared object on each call. The modulo lets a stack be deeper than the fixture:
  // shared(4) uses the weights of layers 0, 1, 2 and 0 again. shared(0) gives an empty layer list
  // but still a valid config.
  std::shared_ptr<st::AudioMetalEncoderStackShared> shared(std::size_t n_layers = kLayers) const {
    auto s = std::make_shared<st::AudioMetalEncoderStackShared>();
    for (std::size_t i = 0; i < n_layers; ++i) s->layers.push_back(layers[i % kLayers].weights);
    s->config = layers[0].config;
    return s;
  }

  // Runs the layers in order, feeding each one's output rows to the next. The same_keys callback
  // hands a layer's own keys and values back unchanged, so no cached or altered keys enter the
  // reference.
  std::vector<double> stack_reference(std::vector<double> x) const {
    const auto same_keys = [](const std::vector<double>& k, const std::vector<double>& v, std::vector<double>& keys,
                              std::vector<double>& values) {
      keys = k;
      values = v;
    };
    for (const LayerFixture& l : layers) x = l.reference(x, visible, same_keys);
    return x;
  }
};

// The workspaces hold 12 frames while the window has 10, so this also covers a forward below
// capacity. The head's expected rows come from the f64 stack rows, not from the Metal ones, so its
// tolerance has to absorb the error of the stack as well.
TEST(AudioStack, TowerMatchesTheF64ForwardAndIncrementalRowsEqualTheWholeWindow) {
  TowerFixture f;
  st::AudioMetalEncoderStack stack(f.shared());
  hd::AudioMetalOutputHead head(f.head_weights());
  ok(stack.reserve_workspace(12));
  ok(head.reserve_workspace(12));
  const std::vector<float> x = bf16_values(kN * kD, 51);
  const AudioMetalBuffer in = bf16_buffer(x);
  const auto hidden_want = f.stack_reference(as_f64(x));
  const auto out_want = f.head_reference(hidden_want);
  for (Flavour fl : kFlavours) {
    FlavourScope scope(fl);
    const auto hidden = ok(stack.forward(in, kN, f.sliced));
    // Copied to host memory at once, because the later stack calls of this loop reuse the
    // workspace slots that back the result.
    const std::vector<float> whole = read_bf16(*hidden, kN * kD);
    expect_near_all(whole, hidden_want, kAbs, kRel, std::string("stack ") + fl.name());
    const auto out = ok(head.forward(*hidden, kN, false));
    expect_near_all(read_bf16(*out, kN * kOut), out_want, kAbs, kRel, std::string("head ") + fl.name());

    // Every row at once, then the same window in two calls split at a window boundary.
    const auto all = ok(stack.forward_incremental_kv(in, kN, 0, kN, kLookahead, kWindow));
    EXPECT_EQ(read_bf16(*all, kN * kD), whole) << fl.name();
    // The arguments after the input are total frames, first query row, query count, lookahead and
    // window. This call knows rows 0..8 and the next adds rows 8 and 9. Splitting at 8 loses
    // nothing, since row 7 may not look into the next window. After a split at 6, row 5 would miss
    // its lookahead key 6.
    const auto first = ok(stack.forward_incremental_kv(in, 8, 0, 8, kLookahead, kWindow));
    std::vector<float> split = read_bf16(*first, 8 * kD);
    // The input still starts at row 0 although only rows 8 and 9 are asked for. The result holds
    // the query rows alone, from its own row 0, so two rows are read back.
    const auto second = ok(stack.forward_incremental_kv(in, kN, 8, 2, kLookahead, kWindow));
    const std::vector<float> tail = read_bf16(*second, 2 * kD);
    split.insert(split.end(), tail.begin(), tail.end());
    EXPECT_EQ(split, whole) << fl.name();
  }
}

// One flavour is fixed for the whole test, so the worker count is what varies between runs. Each
// run makes two stack calls and therefore starts on the same slot pair.
TEST(AudioStack, SameBytesForAnyWorkerCount) {
  TowerFixture f;
  st::AudioMetalEncoderStack stack(f.shared());
  hd::AudioMetalOutputHead head(f.head_weights());
  ok(stack.reserve_workspace(kN));
  ok(head.reserve_workspace(kN));
  const AudioMetalBuffer in = bf16_buffer(bf16_values(kN * kD, 61));
  FlavourScope det(kFlavours[0]);
  expect_same_bytes_for_worker_counts([&] {
    auto bytes = bytes_of(*ok(head.forward(*ok(stack.forward(in, kN, f.sliced)), kN, false)));
    // Queries rows 2..7, which start in the middle of one window and cross the boundary at row 4
    // into the next.
    const auto inc = bytes_of(*ok(stack.forward_incremental_kv(in, kN, 2, 5, kLookahead, kWindow)));
    bytes.insert(bytes.end(), inc.begin(), inc.end());
    return bytes;
  });
}

// Calls take the two slot pairs in turn, whether they are whole-window or incremental, so a result
// stays readable through the next call and is overwritten by the one after it. The layer count is
// run both even and odd because its parity decides which slot of the pair the last layer writes.
TEST(AudioStack, SlotPairsAlternateAndResultSlotsFollowTheLayerCount) {
  TowerFixture f;
  const AudioMetalBuffer a = bf16_buffer(bf16_values(4 * kD, 71)), b = bf16_buffer(bf16_values(4 * kD, 72));
  const AudioLayerAttention plain{AudioLayerAttention::Plain{}};
  for (std::size_t n_layers : {std::size_t{2}, kLayers}) {
    st::AudioMetalEncoderStack stack(f.shared(n_layers));
    ok(stack.reserve_workspace(4));
    const auto* ws = stack.workspace_for_testing();
    const auto r0 = ok(stack.forward(a, 4, plain));
    // r0 refers to the slot itself, not to a snapshot, so its rows must be copied before the third
    // call writes there.
    const std::vector<float> rows0 = read_bf16(*r0, 4 * kD);
    const auto r1 = ok(stack.forward_incremental_kv(b, 4, 0, 4, 0, 4));
    const std::vector<float> rows1 = read_bf16(*r1, 4 * kD);
    const auto r2 = ok(stack.forward(b, 4, plain));
    const bool odd = n_layers % 2 == 1;
    // On pair 0 the whole-window forward ends in slot_a for three layers and in slot_b for two.
    // The incremental call on pair 1 ends the other way round.
    EXPECT_TRUE(r0->same_buffer(odd ? ws->slot_pairs[0].slot_a : ws->slot_pairs[0].slot_b)) << n_layers;
    EXPECT_TRUE(r1->same_buffer(odd ? ws->slot_pairs[1].slot_b : ws->slot_pairs[1].slot_a)) << n_layers;
    EXPECT_TRUE(r2->same_buffer(*r0)) << n_layers;
    EXPECT_NE(read_bf16(*r0, 4 * kD), rows0) << "the third call rewrote the first call's slot";
    EXPECT_EQ(read_bf16(*r1, 4 * kD), rows1) << "the second call's rows stay intact";
    EXPECT_EQ(ws->forward_calls.load(), 3u);
    // A new reserve restarts at pair 0.
    ok(stack.reserve_workspace(4));
    // The workspace is fetched again because a successful reserve replaces it; ws must not be used
    // past that point.
    EXPECT_EQ(stack.workspace_for_testing()->forward_calls.load(), 0u);
    EXPECT_EQ(stack.workspace_for_testing()->k_caches.size(), n_layers);
    EXPECT_EQ(stack.workspace_for_testing()->k_caches[1].buffer()->label(), "audio_metal.stack.layer_1.k_cache");
  }
}

TEST(AudioStack, ChecksFailBeforeAnyWorkAndCountNothing) {
  TowerFixture f;
  const AudioLayerAttention plain{AudioLayerAttention::Plain{}};
  // Holds five rows, so a request for 5 frames passes the byte check and reaches the capacity
  // check. short_in is one byte under four rows: 4 * 64 * 2 - 1 = 511.
  const AudioMetalBuffer in = bf16_buffer(bf16_values(5 * kD, 81));
  const AudioMetalBuffer short_in = raw_buffer(std::vector<std::uint8_t>(4 * kD * 2 - 1));
  st::AudioMetalEncoderStack stack(f.shared());
  st::AudioMetalEncoderStack empty(f.shared(0));
  // ASSERT_FALSE returns from the lambda alone. That avoids reading error() on a result that holds
  // a value, while the remaining checks of the test still run.
  const auto expect_error = [](const auto& result, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  };
  expect_error(stack.forward(in, 4, plain), "audio metal stack workspace was not reserved before forward");
  expect_error(stack.forward_incremental_kv(in, 4, 0, 4, 0, 4),
               "audio metal stack workspace was not reserved before incremental forward");
  ok(stack.reserve_workspace(4));
  // Reserving for a stack without layers succeeds and makes no caches; the missing layers are
  // reported by the forward calls.
  ok(empty.reserve_workspace(4));
  EXPECT_TRUE(empty.workspace_for_testing()->k_caches.empty());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The calls are wrapped in functions so that they run in the loop below, after both reserves. In
  // the overflow case kMax + 1 would wrap to 0, which a plain comparison of the range end with
  // total_frames would let through.
  const struct {
    std::function<vorel_core::Result<std::shared_ptr<AudioMetalBuffer>>()> call;
    std::string message;
  } cases[] = {
      {[&] { return stack.forward(in, 0, plain); }, "audio metal layer: n_frames must be > 0"},
      {[&] { return stack.forward(short_in, 4, plain); },
       "audio metal layer: input buffer has 511 bytes, expected >= 512"},
      {[&] { return stack.forward(in, 5, plain); },
       "audio metal stack workspace capacity 4 frames is smaller than requested 5"},
      {[&] { return empty.forward(in, 4, plain); }, "audio metal stack: layers must be non-empty"},
      {[&] { return stack.forward_incremental_kv(in, 0, 0, 1, 0, 4); }, "audio metal layer: n_frames must be > 0"},
      {[&] { return stack.forward_incremental_kv(in, 4, 0, 0, 0, 4); },
       "audio metal incremental stack: n_queries must be > 0"},
      {[&] { return stack.forward_incremental_kv(in, 4, kMax, 1, 0, 4); },
       "audio metal incremental query range overflow"},
      {[&] { return stack.forward_incremental_kv(in, 4, 2, 3, 0, 4); },
       "audio metal incremental query range 2..5 exceeds total_frames=4"},
      // Compared against total_frames rows, not the query rows.
      {[&] { return stack.forward_incremental_kv(short_in, 4, 3, 1, 0, 4); },
       "audio metal layer: incremental input buffer has 511 bytes, expected >= 512"},
      {[&] { return stack.forward_incremental_kv(in, 5, 4, 1, 0, 4); },
       "audio metal stack workspace capacity 4 frames is smaller than requested 5"},
      {[&] { return empty.forward_incremental_kv(in, 4, 0, 4, 0, 4); },
       "audio metal incremental stack: layers must be non-empty"},
  };
  for (const auto& c : cases) expect_error(c.call(), c.message);
  // A refused call does not advance the counter, so it does not use up a slot pair either.
  EXPECT_EQ(stack.workspace_for_testing()->forward_calls.load(), 0u);
  EXPECT_EQ(empty.workspace_for_testing()->forward_calls.load(), 0u);
  ok(stack.forward(in, 4, plain));  // n equal to the capacity

  // A failing reserve keeps the old workspace.
  const auto* before = stack.workspace_for_testing();
  expect_error(stack.reserve_workspace(0), "audio metal buffer length must be > 0");
  EXPECT_EQ(stack.workspace_for_testing(), before);
  ok(stack.forward(in, 4, plain));
}

TEST(AudioStack, LoadingChecksTheConfigurationFirstAndPassesTensorErrorsOn) {
  zov_bundle_writer::TempDir dir;
  // The file holds one unrelated tensor, so any attempt to load a layer or head weight fails. With
  // zero layers nothing is looked up, and loading succeeds with head_dim = 64 / 2 = 32.
  const auto raw = model::test::raw_of(dir, {{"unused", zov_safetensors::Dtype::BF16, {1}, {0, 0}}});
  model::Checkpoint checkpoint;
  auto& audio = checkpoint.config.thinker_config.audio_config;
  audio.d_model = kD;
  audio.encoder_attention_heads = 2;
  audio.encoder_ffn_dim = kFfn;
  audio.output_dim = kOut;
  audio.encoder_layers = 0;
  const auto stack = ok(st::AudioMetalEncoderStack::from_checkpoint_with_raw(checkpoint, raw));
  EXPECT_TRUE(stack.shared()->layers.empty());
  EXPECT_EQ(stack.shared()->config.head_dim, 32u);

  const auto expect_error = [](const auto& result, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  };
  audio.encoder_layers = 1;
  // The expected text is produced by asking the loader for the same tensor, which pins both the
  // first tensor read and that its error arrives unchanged.
  expect_error(st::AudioMetalEncoderStack::from_checkpoint_with_raw(checkpoint, raw),
               checkpoint::raw_bf16_buffer_from_checkpoint(raw, "thinker.audio_tower.layers.0.self_attn_layer_norm.weight")
                   .error()
                   .what());
  expect_error(hd::AudioMetalOutputHead::from_checkpoint_with_raw(checkpoint, raw),
               checkpoint::raw_bf16_buffer_from_checkpoint(raw, "thinker.audio_tower.ln_post.weight").error().what());
  // The layer tensors are still absent here, so getting the head count message shows that the
  // configuration is checked before any tensor is read.
  audio.encoder_attention_heads = 0;
  expect_error(st::AudioMetalEncoderStack::from_checkpoint_with_raw(checkpoint, raw),
               "audio metal layer: n_heads must be > 0");
  // 64 / 3 truncates to 21, and 3 * 21 = 63 is not d_model.
  audio.encoder_attention_heads = 3;
  expect_error(st::AudioMetalEncoderStack::from_checkpoint_with_raw(checkpoint, raw),
               "audio metal layer: n_heads * head_dim must equal d_model");
}

TEST(AudioOutputHead, ChecksSlotsReservesAndForks) {
  TowerFixture f;
  hd::AudioMetalOutputHead head(f.head_weights());
  const AudioMetalBuffer a = bf16_buffer(bf16_values(4 * kD, 91)), b = bf16_buffer(bf16_values(4 * kD, 92));
  const AudioMetalBuffer short_in = raw_buffer(std::vector<std::uint8_t>(3 * kD * 2 - 1));
  const auto expect_error = [](const auto& result, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().what(), message);
  };
  // These three calls run before any reserve: the token count and input size are checked ahead of
  // the workspace, so the first two report their own errors. The short input is 3 * 64 * 2 - 1 =
  // 383 bytes.
  expect_error(head.forward(a, 0, false), "audio metal output head: n_tokens must be > 0");
  expect_error(head.forward(short_in, 3, false), "audio metal output head: input buffer has 383 bytes, expected >= 384");
  expect_error(head.forward(a, 3, false), "audio metal output head workspace was not reserved before forward");
  ok(head.reserve_workspace(3));
  expect_error(head.forward(a, 4, false),
               "audio metal output head workspace capacity 3 tokens is smaller than requested 4");
  // The refused calls above took no slot, so the first good call gets slot 0. The third call
  // returns to it and overwrites r0 with the rows for b, which then equal r1.
  const auto r0 = ok(head.forward(a, 3, false));
  const auto rows0 = read_bf16(*r0, 3 * kOut);
  const auto r1 = ok(head.forward(b, 3, false));
  const auto r2 = ok(head.forward(b, 3, false));
  EXPECT_EQ(r0->buffer()->label(), "audio_metal.head.proj2_out.slot0");
  EXPECT_EQ(r1->buffer()->label(), "audio_metal.head.proj2_out.slot1");
  EXPECT_TRUE(r2->same_buffer(*r0));
  EXPECT_NE(read_bf16(*r0, 3 * kOut), rows0);
  EXPECT_EQ(read_bf16(*r0, 3 * kOut), read_bf16(*r1, 3 * kOut));

  // A failing reserve keeps the workspace (next slot 1); a good one restarts at slot 0.
  expect_error(head.reserve_workspace(0), "audio metal buffer length must be > 0");
  EXPECT_EQ(ok(head.forward(a, 3, false))->buffer()->label(), "audio_metal.head.proj2_out.slot1");
  ok(head.reserve_workspace(3));
  EXPECT_EQ(ok(head.forward(a, 3, false))->buffer()->label(), "audio_metal.head.proj2_out.slot0");

  // A fork shares the weights but not the workspace, so it needs its own reserve before it can
  // run.
  hd::AudioMetalOutputHead fork = head.fork();
  EXPECT_EQ(fork.weights(), head.weights());
  expect_error(fork.forward(a, 3, false), "audio metal output head workspace was not reserved before forward");
  ok(fork.reserve_workspace(3));
  EXPECT_EQ(read_bf16(*ok(fork.forward(a, 3, false)), 3 * kOut), read_bf16(*ok(head.forward(a, 3, false)), 3 * kOut));
}

using model::tq1s_metal::test::SwitchGuard;

// Sets the substep layer for the guard's life.
struct SubstepLayer {
  // The member initialiser runs before the constructor body, so the old value is saved before the
  // new one is stored. The destructor puts it back even when an ASSERT leaves the test early.
  std::uint64_t saved = buffers::AUDIO_ENCODER_SUBSTEP_TRACE_LAYER.load();
  explicit SubstepLayer(std::uint64_t layer) { buffers::AUDIO_ENCODER_SUBSTEP_TRACE_LAYER.store(layer); }
  ~SubstepLayer() { buffers::AUDIO_ENCODER_SUBSTEP_TRACE_LAYER.store(saved); }
};

// Hashes the bytes of the first n rows, two bytes per value, and formats them as the trace lines
// do: an h and 16 zero-padded hex digits.
std::string hash_line_of(const AudioMetalBuffer& b, std::size_t n) {
  return fmt::format("h{:016x}", layer_trace::fnv1a64(ok(b.read_bytes(0, n * kD * 2))));
}

TEST(AudioStackTrace, TracedForwardGivesTheSameRowsAndItsLines) {
  TowerFixture f;
  st::AudioMetalEncoderStack stack(f.shared());
  ok(stack.reserve_workspace(kN));
  const AudioMetalBuffer in = bf16_buffer(bf16_values(kN * kD, 101));
  const std::vector<float> plain = read_bf16(*ok(stack.forward(in, kN, f.sliced)), kN * kD);
  // Taking the lines also empties the process-wide list, so the counts below start from zero.
  buffers::take_audio_encoder_trace_lines();
  SwitchGuard trace(buffers::AUDIO_ENCODER_LAYER_TRACE, 1);
  // The maximum value and kLayers both name no layer, since indices end at 2, and give one line
  // per layer. Layer 1 adds 12 lines: 11 substeps and one debug line.
  const struct {
    std::uint64_t substep_layer;
    std::size_t lines;
  } cases[] = {{std::numeric_limits<std::uint64_t>::max(), kLayers}, {kLayers, kLayers}, {1, kLayers + 12}};
  for (const auto& c : cases) {
    SubstepLayer substep(c.substep_layer);
    const auto out = ok(stack.forward(in, kN, f.sliced));
    EXPECT_EQ(read_bf16(*out, kN * kD), plain) << c.substep_layer;
    const auto lines = buffers::take_audio_encoder_trace_lines();
    ASSERT_EQ(lines.size(), c.lines) << c.substep_layer;
    // rfind with position 0 returns 0 exactly when the line starts with the given text.
    EXPECT_EQ(lines.front().rfind("[audio-stack-layer] idx=0 out=h", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), "[audio-stack-layer] idx=2 out=" + hash_line_of(*out, kN));
    if (c.substep_layer != 1) continue;
    const char* steps[] = {"pre_norm1", "q_proj",    "k_proj",  "v_proj",  "attn_context", "o_proj",
                           "post_attn_residual", "pre_norm2", "fc1_out", "fc1_act", "fc2_out"};
    // Index 0 is layer 0's line. The substeps and the debug line, which comes just before fc1_out,
    // fill 1..12, so at ends on 13, layer 1's own line, with layer 2 at 14.
    std::size_t at = 1;
    for (const char* step : steps) {
      if (std::string(step) == "fc1_out") {
        EXPECT_EQ(lines[at++].rfind("[audio-stack-substep-debug] layer=1 step=pre_norm2 mean=h", 0), 0u);
      }
      EXPECT_EQ(lines[at++].rfind(fmt::format("[audio-stack-substep] layer=1 step={} out=h", step), 0), 0u)
          << lines[at - 1];
    }
    EXPECT_EQ(lines[at].rfind("[audio-stack-layer] idx=1 out=h", 0), 0u);
  }
}

TEST(AudioStackTrace, HashAndDumpShapeChecks) {
  EXPECT_EQ(layer_trace::fnv1a64({}), 0xcbf29ce484222325ull);
  const std::byte a[] = {std::byte{'a'}};
  EXPECT_EQ(layer_trace::fnv1a64(a), 0xaf63dc4c8601ec8cull);
  const AudioMetalBuffer b = bf16_buffer(std::vector<float>(4, 1.0f));
  // 2^33 * 2^33 = 2^66 does not fit in 64 bits. In the second shape the product 2^31 does fit, but
  // the dimension is one above the largest i32.
  const std::uint64_t overflow[] = {std::uint64_t{1} << 33, std::uint64_t{1} << 33};
  const std::uint64_t wide[] = {std::uint64_t{1} << 31, 1};
  auto r = layer_trace::dump_bf16_raw("x", overflow, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "audio encoder debug dump shape overflow");
  r = layer_trace::dump_bf16_raw("x", wide, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "audio encoder debug dump shape overflows i32");
}

// Sets the process-wide dump label (ctest runs each test in a process of its own).
TEST(AudioStackTrace, DumpLabelTracesAndNamesTheDumps) {
  // The process id keeps test processes running at the same time out of each other's dump
  // directory.
  const std::string label = fmt::format("audio-stack-test-{}", ::getpid());
  debug_dump::set_label(label);
  ASSERT_EQ(debug_dump::label(), label);
  const std::filesystem::path dir = std::filesystem::path(debug_dump::DUMP_ROOT) / label;
  TowerFixture f;
  st::AudioMetalEncoderStack stack(f.shared(4));
  ok(stack.reserve_workspace(kN));
  buffers::take_audio_encoder_trace_lines();
  SubstepLayer substep(1);
  const AudioMetalBuffer in = bf16_buffer(bf16_values(kN * kD, 111));
  ok(stack.forward(in, kN, f.sliced));
  // No trace switch is set in this test: the label alone turns tracing on, giving one line for
  // each of the four layers plus the 12 of substep layer 1.
  EXPECT_EQ(buffers::take_audio_encoder_trace_lines().size(), 4u + 12u);
  std::set<std::string> phases;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    // Removes the 10 characters of the sequence number and extension, which leaves the phase name.
    if (e.path().extension() == ".json") phases.insert(file.substr(0, file.size() - std::string(".0000.json").size()));
  }
  for (const char* want : {"audio_encoder.post_layer_00", "audio_encoder.post_layer_02", "audio_encoder.post_layer_03",
                           "audio_layer.layer01.pre_norm1.output", "audio_layer.layer01.q_proj.tq4_weight_codes",
                           "audio_layer.layer01.attention.output", "audio_layer.layer01.pre_fc1",
                           "audio_layer.layer01.post_fc2"})
    EXPECT_TRUE(phases.count(want)) << want;
  // The layer traced by substeps gets no post_layer dump, though it still has its trace line. That
  // leaves three post_layer phases beside the 22 of layer 1.
  EXPECT_FALSE(phases.count("audio_encoder.post_layer_01"));
  EXPECT_EQ(phases.size(), 3u + 22u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorel_metal::audio_metal::test
