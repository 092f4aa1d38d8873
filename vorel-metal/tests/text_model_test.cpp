// The text model's four passes over a small seeded model: K/V at the given positions, equivalence
// of the incremental and the whole-pass forms, the fused audio + header pass against its two-step
// form, refusals that leave the cache as it was, the logits view, the tail-stop capture seam and
// two models driven from two threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "platform/metal/src/worker_pool.h"
#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/text/layer.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::text {
namespace {

using audio_metal::encoder::EncodedAudioFeatures;
using model::Checkpoint;
using model::tq1s_metal::test::ok;
using model::tq1s_metal::test::SwitchGuard;
using vorel_config::SessionConfig;
namespace features = model::tq1s_metal::features;

// Token ids run from 0 to 511, which makes 512 the first id a pass must refuse.
constexpr std::uint64_t kVocab = 512;
// Has to equal the hidden width of layer_sized_config, since audio rows are built with it and a
// pass refuses rows of another width.
constexpr std::uint64_t kHidden = 128;
// Slots reserved per cache. The positions used here stay far below it, and the refusal test
// compares all 96 to catch writes past the valid part.
constexpr std::uint64_t kCapacity = 96;

// The layer-sized model with a small vocabulary and no audio tower, loaded once per seed and layer
// count.
struct LoadedTextModel {
  // Members are destroyed in reverse order, so the directory outlives the checkpoint and the model
  // that were built from it.
  zov_bundle_writer::TempDir dir;
  std::optional<Checkpoint> checkpoint;
  std::optional<TextModel> model;

  LoadedTextModel(std::uint64_t seed, std::uint64_t layers) {
    // The vocabulary and layer count are overridden before the bundle is written, so the weights
    // on disk are created in those sizes. The bundle has no audio tower, and the load below has to
    // be told to skip it as well.
    zov_bundle_writer::TinyModelOptions options;
    options.seed = seed;
    options.config = zov_bundle_writer::layer_sized_config();
    options.config["thinker_config"]["text_config"]["vocab_size"] = kVocab;
    options.config["thinker_config"]["text_config"]["num_hidden_layers"] = layers;
    options.audio_tower = false;
    ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), options));
    checkpoint = ok(Checkpoint::load_dir_with_options(dir.path(), {.skip_audio_tower = true}));
    model = ok(checkpoint->build_text_model_strict_metal());
  }
};

// The returned reference stays valid for the rest of the process: each model lives behind a
// unique_ptr, no entry is erased, and a growing map moves no model. The lock is held through the
// load, so two threads asking for the same key build it once.
const TextModel& text_model(std::uint64_t seed = 11, std::uint64_t layers = 2) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<LoadedTextModel>> models;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // A key that is looked up for the first time gets a null slot, which is the sign that the model
  // still has to be loaded.
  auto& slot = models[{seed, layers}];
  if (!slot) slot = std::make_unique<LoadedTextModel>(seed, layers);
  return *slot->model;
}

// One cache entry per decoder layer, with the room for kCapacity positions reserved up front using
// the model's own key/value head count and head size.
StreamingKvCache new_cache(const TextModel& m) {
  StreamingKvCache cache(m.decoder.layers.size());
  ok(cache.reserve_metal_decode(m.decoder.config.num_key_value_heads, m.decoder.config.head_dim, kCapacity));
  return cache;
}

// The standard fixes the output of mt19937, so a seed names the same ids everywhere. The remainder
// keeps them within 0..511.
std::vector<std::int32_t> tokens(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> ids(n);
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % kVocab);
  return ids;
}

// `rows` audio feature rows of the model's width as GPU bf16, `offset` elements into their buffer.
EncodedAudioFeatures audio_rows(std::uint64_t rows, std::uint32_t seed, std::uint64_t offset = 6) {
  // The elements before the offset stay zero while the rows are random, so a pass that ignored the
  // offset would read shifted rows and give other results. Six rows take 6 + 6 * 128 = 774
  // elements.
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::uint16_t> bits(offset + rows * kHidden, 0);
  for (std::uint64_t i = offset; i < bits.size(); ++i) bits[i] = zov_numeric::f32_to_bf16_bits(dist(rng));
  return ok(EncodedAudioFeatures::from_metal_bf16(rows, kHidden, model::tq1s_metal::test::buffer_of(bits), offset));
}

StrictMetalMask visible(const std::vector<VisibleRange>& ranges, std::uint64_t start, std::uint64_t end,
                        std::uint64_t key_len) {
  // A mask with one row per query position in start..end and one column per key: positions 4..6
  // with key length 9 give the shape [2, 9]. The passes check this against their token count and
  // valid length.
  return StrictMetalMask{StrictMetalMask::VisibleRanges{ranges, start, end, key_len}};
}

// Goes through select_row and not through `values`, because `values` is empty while the logits
// stay on the GPU. The rows are joined in order, so row r starts at r * kVocab.
std::vector<float> all_rows(const HostLogits& l) {
  std::vector<float> out;
  for (std::uint64_t r = 0; r < l.rows; ++r) {
    const std::vector<float> row = ok(ok(l.select_row(r)).single_row_values());
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<float> row_of(const HostLogits& l, std::uint64_t r) { return ok(ok(l.select_row(r)).single_row_values()); }

// |a - b| within a tolerance scaled by the largest magnitude of `b`.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, double rel, const std::string& what) {
  // The sizes must agree before the loop below indexes both vectors. A failed ASSERT leaves this
  // helper alone; the calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << what;
  // The tolerance depends on the whole row and not on each value: with a largest magnitude of 10
  // and `rel` 0.08, an entry near zero may also be off by 0.8.
  double scale = 0, worst = 0;
  for (float v : b) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  EXPECT_LE(worst, rel * scale) << what << ": worst difference " << worst << " of scale " << scale;
}

using KvBytes = std::vector<std::vector<std::uint8_t>>;
// Four byte vectors per layer, the scales and quantised values of the keys and then of the values,
// so two layers give eight. Comparing them is bit exact. A range without a snapshot gives an empty
// list.
KvBytes kv_bytes(const StreamingKvCache& cache, std::uint64_t start, std::uint64_t end) {
  const std::optional<KvRawRegionSnapshot> snap = ok(cache.raw_region_snapshot(start, end));
  KvBytes out;
  if (!snap) return out;
  for (const KvRawLayerSnapshot& l : snap->layers) {
    out.push_back(l.key_scales);
    out.push_back(l.key_qs);
    out.push_back(l.value_scales);
    out.push_back(l.value_qs);
  }
  return out;
}

class TextModelPasses : public model::tq1s_metal::test::DeterministicFlavourTest {};

// With quantised activations (the shipped route) a multi-row pass quantises its activation rows
// and a one-row pass does not, so the two differ within the quantiser's error; without them the
// same f32 kernels serve both, bit for bit.
TEST_F(TextModelPasses, PrefillThenOneStepEqualsRowNOfOneWholePass) {
  const TextModel& m = text_model();
  const SessionConfig config;
  // Ten tokens in all: positions 0..9 form the prefix and token 9 is the single step, compared
  // with row 9 of the whole pass.
  constexpr std::uint64_t n = 9;
  const std::vector<std::int32_t> ids = tokens(n + 1, 3);
  const std::vector<VisibleRange> all = {{0, n + 1}};

  for (const bool qa : {false, true}) {
    SCOPED_TRACE(qa ? "quantised activations" : "f32 activations");
    // The switch disables quantisation, hence the inversion: 0 leaves it on and 1 turns it off.
    // The guard covers one turn of the loop.
    SwitchGuard qa_off(features::TQ6_QA_DISABLE, qa ? 0 : 1);

    // Whole: one masked pass of n + 1 tokens with logits of every row.
    StreamingKvCache whole = new_cache(m);
    // The last argument is the first row to get logits, counted from the start of the pass. Zero
    // asks for all ten rows.
    const HostLogits w = ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, ids, 0, n + 1, whole, visible(all, 0, n + 1, n + 1), 0));
    ASSERT_EQ(w.rows, n + 1);
    ASSERT_EQ(w.row_len, kVocab);
    ASSERT_TRUE(w.argmax && w.argmax->size() == n + 1);
    EXPECT_TRUE(w.values.empty()) << "logits stay on the GPU";
    EXPECT_EQ(whole.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), n + 1));
    EXPECT_EQ(whole.seq_len, 0u) << "the pinned write position leaves seq_len alone";
    EXPECT_FALSE(whole.write_offset_override.has_value());

    // Incremental: the first n tokens into the cache, then one masked step of token n.
    StreamingKvCache step = new_cache(m);
    // Writes keys and values for positions 0..9 without producing logits, leaving the cache ready
    // for position 9.
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, std::span(ids).first(n), 0, n, step));
    // The one query row sits at position 9 but sees all ten keys. The first logits row is 0 here
    // as well, because it is relative to this pass and not a position.
    const HostLogits s = ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, std::span(ids).subspan(n), n, n + 1, step, visible(all, n, n + 1, n + 1), 0));
    ASSERT_EQ(s.rows, 1u);
    const std::vector<float> last = row_of(w, n);
    // Without quantised activations the one-row and multi-row results must be identical, so exact
    // equality is right and a tolerance would hide a difference.
    if (!qa) {
      EXPECT_EQ(row_of(s, 0), last);
      EXPECT_EQ(s.argmax->at(0), w.argmax->at(n));
    } else {
      expect_close(row_of(s, 0), last, 8e-2, "step row vs whole row n");
      std::vector<float> sorted = last;
      std::sort(sorted.rbegin(), sorted.rend());
      // The winner is compared only when the gap is wide enough. Two logits may each move by 0.08
      // of the scale, so a gap under 0.16 can close: with 10 on top and 8.5 next, the gap of 1.5
      // is below 1.6 and the ids may differ.
      if (sorted[0] - sorted[1] > 0.16f * std::fabs(sorted[0])) {
        EXPECT_EQ(s.argmax->at(0), w.argmax->at(n));
      }
    }

    // The cache-only prefill writes what a masked logits pass of the same rows writes, so a second
    // cache prefilled that way takes the same step to the same logits.
    StreamingKvCache again = new_cache(m);
    // The first logits row is n - 1 = 8, so one row of logits is produced while all nine rows
    // still go into the cache.
    ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, std::span(ids).first(n), 0, n, again, visible({{0, n}}, 0, n, n), n - 1));
    EXPECT_TRUE(kv_bytes(again, 0, n) == kv_bytes(step, 0, n));
    const HostLogits s2 = ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, std::span(ids).subspan(n), n, n + 1, again, visible(all, n, n + 1, n + 1), 0));
    EXPECT_EQ(all_rows(s2), all_rows(s));
    EXPECT_EQ(*s2.argmax, *s.argmax);
  }
}

// The session's pulse layout: a prompt prefix, audio rows refreshed in place, then the header.
struct PulseLayout {
  // The ranges are half open and touch: prefix 0..4, audio 4..10, header 10..13. That makes 4
  // prompt tokens, 6 audio rows and 3 header tokens; the sizes of the members below are derived
  // from these bounds and change with them.
  static constexpr std::uint64_t prefix = 4, refresh_start = 4, refresh_end = 10, header_end = 13;
  std::vector<std::int32_t> prefix_ids = tokens(prefix, 5);
  std::vector<std::int32_t> header_ids = tokens(header_end - refresh_end, 6);
  // Lists the audio part alone. Calls that take a full mask add the prefix and header ranges
  // themselves.
  std::vector<VisibleRange> segments = {{refresh_start, refresh_end}};
  EncodedAudioFeatures audio = audio_rows(refresh_end - refresh_start, 7);
};

TEST_F(TextModelPasses, FusedAudioAndHeaderEqualsTheTwoStepForm) {
  const TextModel& m = text_model();
  const SessionConfig config;
  const PulseLayout p;
  using P = PulseLayout;

  StreamingKvCache fused = new_cache(m);
  ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, p.prefix_ids, 0, P::prefix, fused));
  // One pass over 6 + 3 = 9 rows. The header must start where the refresh ends, which is why
  // refresh_end is passed twice, and only the last header row gets logits.
  const HostLogits f = ok(m.prefill_audio_features_and_header_fixcap_host_logits_metal_only(
      config, p.audio, p.header_ids, fused, P::prefix, p.segments, P::refresh_start, P::refresh_end, P::refresh_end,
      P::header_end));
  ASSERT_EQ(f.rows, 1u);
  EXPECT_EQ(fused.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), P::header_end));

  // Two steps: the audio rows, then the header as a masked token pass with logits of its last row.
  auto two_step = [&](bool via_f32) {
    // Each call starts from a fresh cache with the same prefix, so the route of the audio rows is
    // the one thing that differs between the two calls below.
    StreamingKvCache cache = new_cache(m);
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, p.prefix_ids, 0, P::prefix, cache));
    ok(m.prefill_audio_features_fixcap_cache_metal_only(config, p.audio, cache, P::prefix, p.segments,
                                                        P::refresh_start, P::refresh_end, via_f32));
    EXPECT_EQ(cache.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), P::refresh_end));
    // The three ranges join up to 0..13, letting the header rows see prefix, audio and header. The
    // fused call is given just the audio segment, so equal logits also show that it builds an
    // equivalent mask.
    const std::vector<VisibleRange> ranges = {{0, P::prefix}, p.segments[0], {P::refresh_end, P::header_end}};
    HostLogits logits = ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, p.header_ids, P::refresh_end, P::header_end, cache,
        visible(ranges, P::refresh_end, P::header_end, P::header_end), p.header_ids.size() - 1));
    // Both are moved out so the bytes of this cache can still be compared after the logits have
    // been read.
    return std::pair{std::move(cache), std::move(logits)};
  };
  const auto [bf16_cache, bf16_logits] = two_step(false);
  ASSERT_EQ(bf16_logits.rows, 1u);
  // Both forms run multi-row passes of the same kernels.
  EXPECT_EQ(row_of(f, 0), row_of(bf16_logits, 0));
  EXPECT_EQ(*f.argmax, *bf16_logits.argmax);
  EXPECT_TRUE(kv_bytes(fused, 0, P::prefix) == kv_bytes(bf16_cache, 0, P::prefix));

  // Staging the rows through f32 changes the route, not what is written.
  const auto [f32_cache, f32_logits] = two_step(true);
  EXPECT_TRUE(kv_bytes(f32_cache, 0, P::refresh_end) == kv_bytes(bf16_cache, 0, P::refresh_end));
  EXPECT_EQ(row_of(f32_logits, 0), row_of(bf16_logits, 0));

  // An empty header: one pass over the audio rows alone, logits of the last audio row.
  StreamingKvCache audio_only = new_cache(m);
  ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, p.prefix_ids, 0, P::prefix, audio_only));
  // The header range is 10..10, which matches zero header tokens. The valid length then ends at 10
  // and not at 13.
  const HostLogits a = ok(m.prefill_audio_features_and_header_fixcap_host_logits_metal_only(
      config, p.audio, {}, audio_only, P::prefix, p.segments, P::refresh_start, P::refresh_end, P::refresh_end,
      P::refresh_end));
  EXPECT_EQ(a.rows, 1u);
  EXPECT_EQ(audio_only.valid_lens, std::vector<std::uint64_t>(m.decoder.layers.size(), P::refresh_end));
}

// A cache holding the pulse layout's prefix.
StreamingKvCache prefixed_cache(const TextModel& m, const PulseLayout& p) {
  StreamingKvCache cache = new_cache(m);
  ok(m.prefill_token_ids_virtual_rope_cache_metal_only(SessionConfig{}, p.prefix_ids, 0, PulseLayout::prefix, cache));
  return cache;
}

// Every refusal comes with its message, leaves the cache's lengths and bytes as they were and the
// write-offset override exactly as the caller had it (set or not).
TEST_F(TextModelPasses, RefusalsLeaveTheCacheAndItsOverrideAsTheyWere) {
  const TextModel& m = text_model();
  const SessionConfig config;
  const PulseLayout p;
  using P = PulseLayout;
  // Has the right six rows, so the row-count check passes and the width of 64 is what gets
  // refused.
  const EncodedAudioFeatures narrow = ok(EncodedAudioFeatures::from_metal_bf16(
      6, 64, model::tq1s_metal::test::buffer_of(std::vector<std::uint16_t>(6 * 64, 0)), 0));
  // Rows and width are both right here; only the storage is wrong, as the values are in host
  // memory.
  const EncodedAudioFeatures host = ok(EncodedAudioFeatures::from_host_f32(6, kHidden, std::vector<float>(6 * kHidden)));
  const std::vector<std::int32_t> two = {1, 2};
  // 512 is the first id outside the vocabulary. It stands second, so the check has to go past the
  // first token and report row 1.
  const std::vector<std::int32_t> outside = {1, static_cast<std::int32_t>(kVocab)};
  const std::vector<std::int32_t> negative_header = {5, -3, 7};
  const std::vector<VisibleRange> upto5 = {{0, 5}}, upto6 = {{0, 6}}, upto9 = {{0, 9}};
  const std::vector<VisibleRange> none;

  TextModel bare = m;  // no embedding or head
  bare.turboquant_weight_embed_tokens = nullptr;
  bare.turboquant_weight_lm_head = nullptr;
  TextModel no_final_norm = m;
  // Clears the field in a copy; the shared model, which other tests use, keeps its final norm.
  no_final_norm.decoder.final_norm_weight.reset();
  TextModel missing_weight = m;
  // The weight is missing from the second layer, so a check that looked at the first one alone
  // would let the pass start and fail halfway.
  missing_weight.decoder.layers[1].down_proj = nullptr;

  using Call = std::function<vorel_core::Result<void>(StreamingKvCache&)>;
  // The four helpers wrap a pass as a Call so that one loop can run them all. transform drops the
  // success value, which differs between passes, and keeps the error. Models, features and layout
  // are held by reference and ids as a span, so they must outlive `cases`.
  auto masked = [&](const TextModel& model, std::span<const std::int32_t> ids, std::uint64_t start,
                    std::uint64_t end, StrictMetalMask mask, std::uint64_t first) -> Call {
    return [&model, &config, ids, start, end, mask, first](StreamingKvCache& c) {
      return model
          .prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(config, ids, start, end, c, mask,
                                                                                   first)
          .transform([](auto&&) {});
    };
  };
  auto audio = [&](const TextModel& model, const EncodedAudioFeatures& f, std::uint64_t rs, std::uint64_t re,
                   bool via_f32 = false) -> Call {
    return [&model, &config, &f, &p, rs, re, via_f32](StreamingKvCache& c) {
      return model
          .prefill_audio_features_fixcap_cache_metal_only(config, f, c, P::prefix, p.segments, rs, re, via_f32)
          .transform([](auto&&) {});
    };
  };
  auto fused = [&](const TextModel& model, const EncodedAudioFeatures& f, std::span<const std::int32_t> header,
                   std::uint64_t hs, std::uint64_t he) -> Call {
    return [&model, &config, &f, &p, header, hs, he](StreamingKvCache& c) {
      return model
          .prefill_audio_features_and_header_fixcap_host_logits_metal_only(
              config, f, header, c, P::prefix, p.segments, P::refresh_start, P::refresh_end, hs, he)
          .transform([](auto&&) {});
    };
  };
  auto tokens_in = [&](const TextModel& model, std::span<const std::int32_t> ids, std::uint64_t start,
                       std::uint64_t end) -> Call {
    return [&model, &config, ids, start, end](StreamingKvCache& c) {
      return model.prefill_token_ids_virtual_rope_cache_metal_only(config, ids, start, end, c);
    };
  };

  // A case spoils one thing as a rule. Where two are wrong, the message fixes the order of checks:
  // a missing final norm together with an empty range list reports the norm, so that check
  // precedes the mask. A refresh range of 10..4 counts as length 0 and does not wrap around to a
  // huge number.
  const std::pair<Call, std::string> cases[] = {
      {masked(m, {}, 4, 4, visible(upto6, 4, 4, 6), 0), "strict-Metal masked token prefill requires at least one token"},
      {masked(m, two, 4, 5, visible(upto6, 4, 5, 6), 0), "token count 2 does not match position range length 1"},
      {masked(m, two, 4, 6, visible(upto6, 4, 6, 6), 2), "first query row 2 out of bounds for token_count 2"},
      {masked(m, two, 4, 6, visible(none, 4, 6, 6), 1),
       "prepare range attention mask on GPU: range attention mask requires at least one visible range"},
      {masked(m, two, 4, 6, visible(upto6, 4, 6, 9), 1),
       "strict-Metal prefill mask shape [2, 9] does not match token_count=2 valid_len=6"},
      {masked(m, two, 4, 6, visible(upto5, 4, 6, 5), 1),
       "prepare range attention mask on GPU: range attention mask query end 6 exceeds key length 5"},
      {masked(m, two, 4, 6, visible(upto9, 4, 6, 6), 1),
       "prepare range attention mask on GPU: range attention mask visible range 0..9 outside key length 6"},
      {masked(m, outside, 4, 6, visible(upto6, 4, 6, 6), 1),
       "row decode token id 512 at row 1 outside the vocabulary of 512 rows"},
      {masked(bare, two, 4, 6, visible(upto6, 4, 6, 6), 1),
       "strict-Metal masked token prefill requires TurboQuant weight embed_tokens"},
      {masked(no_final_norm, two, 4, 6, visible(none, 4, 6, 6), 1),
       "strict-Metal fused token-id logits prefill requires persistent final norm Metal buffer"},
      {masked(missing_weight, two, 4, 6, visible(none, 4, 6, 6), 1),
       "strict-Metal fused token-id logits prefill requires TurboQuant weights"},
      {tokens_in(m, {}, 4, 4), "strict-Metal token prefill requires at least one token"},
      {tokens_in(m, two, 4, 7), "token count 2 does not match position range length 3"},
      {tokens_in(bare, two, 4, 6), "strict-Metal token prefill requires TurboQuant weight embed_tokens"},
      {tokens_in(missing_weight, two, 4, 6), "strict-Metal token-id prefill requires TurboQuant weights"},
      {audio(m, p.audio, 4, 9), "audio feature rows 6 do not match refresh range length 5"},
      {audio(m, p.audio, 10, 4), "audio feature rows 6 do not match refresh range length 0"},
      {audio(m, narrow, 4, 10), "audio hidden dim 64 does not match embed hidden dim 128"},
      {audio(m, host, 4, 10),
       "audio prefill: live_audio_features must be Metal-bf16; non-bf16 host fallback removed with the rest of the "
       "MLX text path"},
      {audio(bare, p.audio, 4, 10), "strict-Metal audio prefill requires TurboQuant weight embed_tokens"},
      {audio(missing_weight, p.audio, 4, 10), "strict-Metal bf16 buffer prefill requires TurboQuant weights"},
      {audio(missing_weight, p.audio, 4, 10, true), "strict-Metal bf16-to-f32 prefill requires TurboQuant weights"},
      {fused(m, p.audio, negative_header, 10, 13), "negative header token id -3 in audio prefill"},
      {fused(m, p.audio, p.header_ids, 11, 14), "header range 11..14 does not start where the refresh range 4..10 ends"},
      {fused(m, p.audio, p.header_ids, 10, 12), "header token count 3 does not match header range length 2"},
      {fused(m, narrow, p.header_ids, 10, 13), "audio hidden dim 64 does not match embed hidden dim 128"},
      {fused(m, host, p.header_ids, 10, 13),
       "fused audio+header prefill: live_audio_features must be Metal-bf16; non-bf16 host fallback removed with the "
       "rest of the MLX text path"},
      {fused(bare, p.audio, p.header_ids, 10, 13),
       "strict-Metal host audio prefill requires TurboQuant weight embed_tokens"},
      {fused(no_final_norm, p.audio, p.header_ids, 10, 13),
       "strict-Metal fused bf16/token-row logits prefill requires persistent final norm Metal buffer"},
      {fused(missing_weight, p.audio, p.header_ids, 10, 13),
       "strict-Metal fused bf16/token-row logits prefill requires TurboQuant weights"},
  };
  // Position 40 lies inside the capacity but is used by none of these passes, so an override that
  // was cleared or replaced on the way out is noticed.
  for (const std::optional<std::uint64_t> override_before : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{40}}) {
    StreamingKvCache cache = prefixed_cache(m, p);
    const std::vector<std::uint64_t> lengths = cache.valid_lens;
    // Takes all 96 slots and not just the four valid ones, since a refused pass could have written
    // beyond the valid length.
    const KvBytes bytes = kv_bytes(cache, 0, kCapacity);
    for (const auto& [call, message] : cases) {
      // Set again for each case, so a case is judged by its own effect and not by what the one
      // before left behind.
      cache.write_offset_override = override_before;
      const vorel_core::Result<void> r = call(cache);
      ASSERT_FALSE(r) << message;
      EXPECT_EQ(r.error().what(), message);
      EXPECT_EQ(cache.write_offset_override, override_before) << message;
      EXPECT_EQ(cache.valid_lens, lengths) << message;
      EXPECT_EQ(cache.seq_len, 0u) << message;
    }
    // Compared once, after all cases have run on the same cache: a stray write by one of them
    // fails here without saying which.
    EXPECT_TRUE(kv_bytes(cache, 0, kCapacity) == bytes);
  }
  // The weight and final-norm checks come before anything is staged.
  EXPECT_FALSE(no_final_norm.decoder.staging().attention_mask.value.buffer);
  EXPECT_FALSE(missing_weight.decoder.staging().attention_mask.value.buffer);
  EXPECT_FALSE(missing_weight.decoder.staging().rope_query_cos.value.buffer);

  // No audio rows with an empty refresh range passes the range check; the pass refuses zero rows.
  StreamingKvCache cache = prefixed_cache(m, p);
  // Zero rows match the empty range 10..10, so the earlier checks let it through and the error
  // comes from the decoder stack.
  const EncodedAudioFeatures empty = ok(p.audio.slice_rows(0, 0));
  auto zero = m.prefill_audio_features_fixcap_cache_metal_only(config, empty, cache, P::prefix, p.segments, 10, 10, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().what(), "strict-Metal prefill stack: token_count must be non-zero");
  EXPECT_FALSE(cache.write_offset_override.has_value());
}

TEST_F(TextModelPasses, LogitsAreReadOnlyOnRequestUnlessTheHostArgmaxIsForced) {
  const TextModel& m = text_model();
  const PulseLayout p;
  const std::vector<std::int32_t> ids = tokens(5, 9);
  const std::vector<VisibleRange> ranges = {{0, 9}};
  // Five tokens at positions 4..9 behind the prefix, on a fresh cache each time, so calls differ
  // only by the config and the first logits row. Starting at row 2 gives 5 - 2 = 3 rows, at row 4
  // just one.
  auto pass = [&](const SessionConfig& config, std::uint64_t first) {
    StreamingKvCache cache = prefixed_cache(m, p);
    return ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, ids, 4, 9, cache, visible(ranges, 4, 9, 9), first));
  };
  const SessionConfig lazy_config;
  const HostLogits lazy = pass(lazy_config, 2);
  EXPECT_EQ(lazy.rows, 3u);
  EXPECT_TRUE(lazy.values.empty());
  EXPECT_EQ(lazy.argmax->size(), 3u);
  EXPECT_EQ(lazy.row_offset, 0u);
  const std::vector<float> rows = all_rows(lazy);
  for (std::uint64_t r = 0; r < 3; ++r) {
    // The GPU's id is checked against a search over the values read back. max_element returns the
    // first of equal maxima, so a tie has to be settled the same way on the GPU.
    const std::vector<float> row(rows.begin() + r * kVocab, rows.begin() + (r + 1) * kVocab);
    EXPECT_EQ(ok(ok(lazy.select_row(r)).single_row_argmax()),
              std::optional<std::int32_t>(std::max_element(row.begin(), row.end()) - row.begin()))
        << "the GPU argmax of row " << r;
  }
  EXPECT_EQ(pass(lazy_config, 4).rows, 1u);

  SessionConfig eager_config;
  // Forcing through the session reads the values at once but keeps the ids found by the GPU. The
  // process switch below differs: there the selected row reports no id at all, leaving the caller
  // to use the values.
  eager_config.debug_force_host_logits_argmax = vorel_config::TriState::of(true);
  const HostLogits eager = pass(eager_config, 2);
  EXPECT_EQ(eager.values, rows) << "every row read at once";
  EXPECT_EQ(ok(ok(eager.select_row(0)).single_row_argmax()), lazy.argmax->front()) << "the GPU ids stay";
  {
    SwitchGuard forced(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1);
    const HostLogits forced_logits = pass(lazy_config, 2);
    EXPECT_EQ(forced_logits.values, rows);
    EXPECT_EQ(ok(ok(forced_logits.select_row(0)).single_row_argmax()), std::nullopt);
  }

  // The fused one-row LM-head argmax writes no logits, so a forced host read of one row goes the
  // logits route instead; the pass in between leaves other logits in the scratch pool.
  const std::vector<float> one_row = ok(pass(lazy_config, 4).single_row_values());
  // The result is dropped on purpose. The pass puts other logits into the pool, so a forced read
  // that took stale data would not match one_row.
  pass(lazy_config, 2);
  SwitchGuard fused(features::TQ6_FUSED_LM_HEAD_ARGMAX, 1);
  EXPECT_EQ(pass(eager_config, 4).values, one_row) << "forced by the session";
  SwitchGuard forced(features::DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1);
  EXPECT_EQ(pass(lazy_config, 4).values, one_row) << "forced for the process";
}

TEST_F(TextModelPasses, TheTailStopContextAsksTheNextMaskedPassForTheFrontierSummary) {
  const TextModel& m = text_model();
  const SessionConfig config;
  const PulseLayout p;
  using P = PulseLayout;
  SwitchGuard summary_on(features::AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1);
  // Empties whatever summary an earlier pass left, so the check after the next pass speaks about
  // that pass alone.
  model::tq1s_metal::take_audio_frontier_tail_stop_summary();
  StreamingKvCache cache = prefixed_cache(m, p);
  ok(m.prefill_audio_features_and_header_fixcap_host_logits_metal_only(config, p.audio, p.header_ids, cache, P::prefix,
                                                                      p.segments, P::refresh_start, P::refresh_end,
                                                                      P::refresh_end, P::header_end));
  EXPECT_FALSE(model::tq1s_metal::take_audio_frontier_tail_stop_summary()) << "no context, no summary";

  std::uint64_t slot = P::header_end;
  // Each step decodes one token at `slot` and moves on, so the key length grows: 14 at the first
  // step, 15 at the second. The last range ends at slot + 1 because the token must see itself.
  auto step = [&] {
    const std::vector<std::int32_t> id = tokens(1, static_cast<std::uint32_t>(slot));
    const std::vector<VisibleRange> ranges = {{0, P::prefix}, p.segments[0], {P::refresh_end, slot + 1}};
    ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, id, slot, slot + 1, cache, visible(ranges, slot, slot + 1, slot + 1), 0));
    ++slot;
  };
  AudioFrontierTailStopContext& context = audio_frontier_tail_stop_context();
  // After the active flag, the fields arrive in the summary's request in this same order. The
  // audio span is 4..10, so the reported centre has to fall inside it.
  context = {true, 3, 480, 2, P::refresh_start, P::refresh_end, 6};
  step();
  EXPECT_FALSE(context.active) << "the pass took the context";
  const auto summary = model::tq1s_metal::take_audio_frontier_tail_stop_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->request, (model::tq1s_metal::AudioAttentionCaptureRequest{3, 480, 2, 4, 10, 6}));
  EXPECT_GT(summary->heads, 0u);
  EXPECT_GE(summary->center, static_cast<float>(P::refresh_start));
  EXPECT_LE(summary->center, static_cast<float>(P::refresh_end));

  step();
  EXPECT_FALSE(model::tq1s_metal::take_audio_frontier_tail_stop_summary()) << "taken once";
  // A span the pass cannot see (past its keys, or empty) asks for nothing rather than failing the pass.
  for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{4, 40}, {10, 10}}) {
    // The context must be set again in each turn, as a pass may clear it. By now the passes have
    // 16 and 17 keys, so a span ending at 40 is out of reach, and 10..10 contains nothing.
    context = {true, 3, 480, 2, start, end, 6};
    step();
    EXPECT_FALSE(model::tq1s_metal::take_audio_frontier_tail_stop_summary());
  }
}

TEST_F(TextModelPasses, TimingLinesOnlyWhenAskedFor) {
  const TextModel& m = text_model();
  const PulseLayout p;
  using P = PulseLayout;
  auto sink = std::make_shared<model::tq1s_metal::test::LineSink>();
  vorel_core::log::add_sink(sink);
  // The same four passes run first without timing and then with it. Exactly four matching lines at
  // the end therefore mean that the first round logged none.
  for (const bool on : {false, true}) {
    SessionConfig config;
    config.text_prefill_timing = on;
    StreamingKvCache cache = new_cache(m);
    ok(m.prefill_token_ids_virtual_rope_cache_metal_only(config, p.prefix_ids, 0, P::prefix, cache));
    ok(m.prefill_audio_features_fixcap_cache_metal_only(config, p.audio, cache, P::prefix, p.segments, P::refresh_start,
                                                        P::refresh_end, true));
    // Refreshes positions 4..10 a second time in the same cache and appends the header, so the
    // single token after it goes to position 13.
    ok(m.prefill_audio_features_and_header_fixcap_host_logits_metal_only(config, p.audio, p.header_ids, cache,
                                                                        P::prefix, p.segments, P::refresh_start,
                                                                        P::refresh_end, P::refresh_end, P::header_end));
    const std::vector<VisibleRange> ranges = {{0, 14}};
    ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, std::vector<std::int32_t>{3}, 13, 14, cache, visible(ranges, 13, 14, 14), 0));
  }
  // This test runs in the shared test process, so the sink has to go, or it would collect the
  // lines of later tests.
  vorel_core::log::remove_sink(sink);
  std::vector<std::string> timing;
  for (const std::string& l : sink->lines())
    if (l.find("[text-prefill timing]") != std::string::npos) timing.push_back(l);
  // Must stop the test on failure, because the lines below index the first four entries.
  ASSERT_EQ(timing.size(), 4u);
  const std::string prefix = "vorel_metal::text::model|error|[text-prefill timing] kind=";
  // rfind from position 0 matches at the start of the line or not at all. The expected text ends
  // just before the first measured time, which changes from run to run.
  EXPECT_EQ(timing[0].rfind(prefix + "token_cache_strict_metal_only tokens=4 hidden_dim=128 start=0 end=4 mask=", 0), 0u)
      << timing[0];
  EXPECT_EQ(timing[1].rfind(prefix + "audio_cache_strict_metal_only storage=metal_bf16_via_f32 rows=6 hidden_dim=128 "
                                     "refresh=4..10 visible_ranges=1 prefix_len=4 mask_total_len=10 mask_build=",
                            0),
            0u)
      << timing[1];
  EXPECT_NE(timing[1].find(" stage_hidden=0.000 decoder_cache_write="), std::string::npos) << timing[1];
  // The counts follow from the layout: 6 audio rows and 3 header tokens make 9 rows, and the mask
  // reaches to the header end, 13. The audio-only line stops at 10.
  EXPECT_EQ(timing[2].rfind(prefix + "fused_audio_header_strict_metal rows=9 audio_rows=6 header_tokens=3 hidden_dim=128 "
                                     "audio_refresh=4..10 header=10..13 visible_ranges=1 prefix_len=4 mask_total_len=13 "
                                     "stage_hidden=0.000 mask_build=",
                            0),
            0u)
      << timing[2];
  EXPECT_EQ(timing[3].rfind(prefix + "masked_token_cache_strict_metal_only tokens=1 hidden_dim=128 start=13 end=14 "
                                     "first_query_row=0 fused_stack_logits=",
                            0),
            0u)
      << timing[3];
  for (const std::string& l : timing) EXPECT_EQ(l.substr(l.size() - 3), " ms") << l;
}

// The layer-stride cache reuses a middle layer's output only from an earlier pass over the same
// cache: the first armed pass over another session's cache of the same shape runs every layer.
TEST_F(TextModelPasses, TheLayerStrideCacheServesOneCacheOnly) {
  // Four layers and not the usual two, so that there are layers between the first and the last
  // whose output can be reused.
  const TextModel& m = text_model(11, 4);
  const SessionConfig config;
  const PulseLayout p;
  using P = PulseLayout;
  auto refresh = [&](StreamingKvCache& cache, const EncodedAudioFeatures& audio) {
    ok(m.prefill_audio_features_fixcap_cache_metal_only(config, audio, cache, P::prefix, p.segments, P::refresh_start,
                                                        P::refresh_end, false));
  };
  // The second refresh uses other audio. With the same rows a reused output could equal a computed
  // one and the test would see no difference.
  const EncodedAudioFeatures other = audio_rows(6, 31);
  // Two refreshes of the audio rows, the second with the stride cache armed when `armed`.
  auto session = [&](std::optional<SwitchGuard<features::CountSwitch>>& stride, bool armed) {
    // The first refresh runs with the stride cache off, so when `armed` is set the second is the
    // session's first armed pass. The guard is dropped before returning, so it does not reach the
    // caller's next passes.
    StreamingKvCache cache = prefixed_cache(m, p);
    refresh(cache, p.audio);
    if (armed) stride.emplace(features::AUDIO_KV_LAYER_STRIDE, 2);
    refresh(cache, other);
    stride.reset();
    return cache;
  };
  std::optional<SwitchGuard<features::CountSwitch>> stride;
  // The reference: both refreshes run all layers, because the switch was not set.
  const KvBytes plain = kv_bytes(session(stride, false), 0, P::refresh_end);

  // One session's cache: the first armed pass runs every layer and stores the outputs, the second
  // reuses a middle layer's.
  stride.emplace(features::AUDIO_KV_LAYER_STRIDE, 2);
  // Here both refreshes are armed. The second one takes a middle layer's output from the first,
  // made from other audio, and so must differ from the reference; without this the equality at the
  // end would prove little.
  StreamingKvCache first = prefixed_cache(m, p);
  refresh(first, p.audio);
  refresh(first, other);
  EXPECT_TRUE(kv_bytes(first, 0, P::refresh_end) != plain);
  stride.reset();

  // Another session's cache of the same shape, refreshed on the same thread: every layer runs.
  StreamingKvCache second = session(stride, true);
  EXPECT_TRUE(kv_bytes(second, 0, P::refresh_end) == plain);
}

// A pulse's passes: the prefix, the fused audio + header pass and two masked steps; their logits.
std::vector<float> pulse_logits(const TextModel& m, const PulseLayout& p) {
  using P = PulseLayout;
  const SessionConfig config;
  StreamingKvCache cache = prefixed_cache(m, p);
  // One row from the fused pass and one from each of the two steps make 3 * 512 = 1536 values in a
  // fixed order, so whole runs can be compared with a plain equality.
  std::vector<float> out = all_rows(ok(m.prefill_audio_features_and_header_fixcap_host_logits_metal_only(
      config, p.audio, p.header_ids, cache, P::prefix, p.segments, P::refresh_start, P::refresh_end, P::refresh_end,
      P::header_end)));
  // Each step decodes two tokens, at slot - 1 and slot, and rewrites the earlier position: 12..14,
  // then 13..15. Passing 1 as the first logits row keeps the second token's row only.
  for (std::uint64_t slot = P::header_end; slot < P::header_end + 2; ++slot) {
    const std::vector<VisibleRange> ranges = {{0, P::prefix}, p.segments[0], {P::refresh_end, slot + 1}};
    const std::vector<float> row = all_rows(ok(m.prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
        config, tokens(2, static_cast<std::uint32_t>(slot)), slot - 1, slot + 1, cache,
        visible(ranges, slot - 1, slot + 1, slot + 1), 1)));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

TEST_F(TextModelPasses, DeterministicBytesForAnyWorkerCount) {
  const TextModel& m = text_model();
  const PulseLayout p;
  std::vector<float> first;
  for (const unsigned workers : {1u, 3u, 15u}) {
    // The worker count belongs to the process-wide pool, so it is put back right after the run,
    // before anything is compared.
    const unsigned saved = platform::metal::WorkerPool::instance().worker_count();
    platform::metal::set_worker_count(workers);
    const std::vector<float> got = pulse_logits(m, p);
    platform::metal::set_worker_count(saved);
    // The run with one worker is the baseline for the runs with 3 and 15.
    if (first.empty()) first = got;
    else EXPECT_EQ(got, first) << workers << " workers";
  }
}

// Threads running passes at once, each on its own cache: two models, and two threads on one model
// (a session thread and its speculation worker share the model, whose staging is per thread). Each
// gets the serial result.
TEST_F(TextModelPasses, ConcurrentPassesGiveTheSerialResults) {
  const TextModel& a = text_model(11);
  const TextModel& b = text_model(12);
  const PulseLayout p;
  // A second layout of the same shape with other tokens and audio, for the two threads that share
  // model `a`. Equal shapes mean that mixed-up staging would go unnoticed by size checks and has
  // to show in the values.
  PulseLayout q;
  q.prefix_ids = tokens(PulseLayout::prefix, 21);
  q.header_ids = tokens(3, 22);
  q.audio = audio_rows(6, 23);
  // The serial results come first and also load both models before a thread starts.
  const std::vector<float> serial_ap = pulse_logits(a, p), serial_aq = pulse_logits(a, q), serial_b = pulse_logits(b, p);
  // If two expected results were equal, a thread that picked up another's data could still pass,
  // so the test stops here unless they differ.
  ASSERT_NE(serial_ap, serial_b);
  ASSERT_NE(serial_ap, serial_aq);
  using Runs = std::vector<std::vector<float>>;
  Runs got_ap, got_aq, got_b;
  // Each thread appends to its own vector, so no lock is needed. Results, models and layouts are
  // held by reference and must stay alive until the joins.
  auto repeat = [](Runs& out, const TextModel& m, const PulseLayout& layout) {
    return std::thread([&out, &m, &layout] {
      for (int i = 0; i < 3; ++i) out.push_back(pulse_logits(m, layout));
    });
  };
  std::thread t1 = repeat(got_ap, a, p), t2 = repeat(got_aq, a, q), t3 = repeat(got_b, b, p);
  // The vectors may be read only after all three joins; before that the threads could still be
  // appending.
  t1.join();
  t2.join();
  t3.join();
  // Three repeats per thread give the passes more chance to overlap, and each of them has to equal
  // the serial result bit for bit.
  EXPECT_EQ(got_ap, Runs(3, serial_ap));
  EXPECT_EQ(got_aq, Runs(3, serial_aq));
  EXPECT_EQ(got_b, Runs(3, serial_b));
}

}  // namespace
}  // namespace vorel_metal::text
