/*
 * Writes small model bundles into temporary directories, loads them through
 * Checkpoint::load_dir_with_options and checks the weights, text model, tokenizer and errors that
 * come back. Expected GPU blocks are made by quantising the writer's own dense values again, so a
 * test compares two routes from the same numbers. Variants come from writer options, or from
 * editing the in-memory TinyModel and writing it out again. The upload counter and the log are
 * shared by the process, so a test samples the counter before the load it measures and attaches
 * its sink before the call whose line it expects.
 */
#include "vorel-metal/src/model/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/prompt.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/tests/tq_reference.h"
#include "vorel-metal/tests/weights_support.h"

namespace vorel_metal::model::test {
namespace {

namespace bw = zov_bundle_writer;
using tq1s_metal::test::LineSink;

constexpr const char* kEmbed = "thinker.model.embed_tokens.weight";
constexpr const char* kHead = "thinker.lm_head.weight";

// Only the vocabulary size is set, inside the nested config; every other option keeps the writer's
// default. The vocabulary decides the size of the embedding and with it whether its buffers can be
// wrapped.
bw::TinyModelOptions options_with(std::uint64_t vocab = 256) {
  bw::TinyModelOptions o;
  o.config["thinker_config"]["text_config"]["vocab_size"] = vocab;
  return o;
}

// True when the buffer's whole byte range lies in the file mapping. That tells a buffer wrapped
// around the mapped file from one with memory of its own, even where both hold equal bytes.
bool inside(const MetalBufferHandle& b, const zov_safetensors::Mapping& m) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.contents());
  return p >= m.bytes().data() && p + b.length() <= m.bytes().data() + m.bytes().size();
}

// Captures log lines while alive.
struct Capture {
  // The same pointer is handed to add_sink and remove_sink, so the destructor takes off exactly
  // this sink, also when a failed ASSERT leaves the test early.
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  Capture() { vorel_core::log::add_sink(sink); }
  ~Capture() { vorel_core::log::remove_sink(sink); }
};

TEST(Checkpoint, TinyBundleLoadsWrapsAndOutlivesRelease) {
  TempDir dir;
  // 2048 x 64 tq6_1s: 16384 scale bytes and 98304 code bytes, so the embedding can be wrapped.
  const bw::TinyModel tiny = ok(bw::write_tiny_model_bundle(dir.path(), options_with(2048)));
  // The counter runs on across tests, so only the difference over this load means something.
  const std::uint64_t uploads = tq1s_metal::buffers::NO_COPY_UPLOADS.load();
  std::optional<Checkpoint> ck;
  {
    Capture log;
    ck = ok(Checkpoint::load_dir_with_options(dir.path(), {.skip_audio_tower = true, .log_timing = true}));
    EXPECT_TRUE(log.sink->contains("vorel_metal::model|error|turboquant-load: weight_tensors=15 skipped_weight_tensors=15 total="));
  }
  // One upload for the embedding's scales and one for its codes: 16384 and 98304 bytes are 1 and 6
  // whole pages of 16 KiB. The other text weights are too small for that and get copied.
  EXPECT_EQ(tq1s_metal::buffers::NO_COPY_UPLOADS.load() - uploads, 2u);
  ASSERT_TRUE(ck->turboquant_index && ck->weights);
  EXPECT_EQ(ck->config.thinker_config.text_config.vocab_size, 2048u);
  // A weak pointer watches the mapping without keeping it alive; the end of the test depends on
  // that. The shared pointer from lock() lasts one statement, so the reference taken from it is
  // good only while the checkpoint or a wrapped buffer holds the mapping.
  const std::weak_ptr<const zov_safetensors::Mapping> alive = ck->raw_safetensors->files().at(0).tensors.mapping();
  const zov_safetensors::Mapping& mapping = *alive.lock();

  const TurboQuantWeightTensor& embed = ck->weights->at(kEmbed);
  EXPECT_TRUE(inside(embed.buffers.scales, mapping));
  EXPECT_TRUE(inside(embed.buffers.qs, mapping));
  EXPECT_EQ(embed.buffers.scales.label(), kEmbed);
  const TurboQuantWeightTensor& q = ck->weights->at("thinker.model.layers.0.self_attn.q_proj.weight");
  // 64 x 64 values are 128 blocks with 512 bytes of scales, well short of a page, so this weight
  // lives in a buffer of its own.
  EXPECT_FALSE(inside(q.buffers.scales, mapping));
  EXPECT_EQ(gpu_blocks(embed), quantize(TurboQuantWeightFormat::Tq6_1s, tiny.dense_values.at(kEmbed), 64));
  EXPECT_EQ(gpu_blocks(q), quantize(TurboQuantWeightFormat::Tq6_1s,
                                    tiny.dense_values.at("thinker.model.layers.0.self_attn.q_proj.weight"), 64));

  const auto tokenizer = ok(ck->build_tokenizer());
  const auto ids = ok(tokenizer.encode("hello world"));
  // Six ids for eleven characters, so merges were applied; the decode below must undo them without
  // loss.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{258, 111, 260, 259, 108, 100}));
  EXPECT_EQ(ok(tokenizer.decode(ids, true)), "hello world");

  std::optional<text::TextModel> model = ok(ck->build_text_model_strict_metal());
  ASSERT_TRUE(model->turboquant_weight_embed_tokens);
  // Compares pointers, not contents: the output head is the very same weight object as the
  // embedding.
  EXPECT_EQ(model->turboquant_weight_lm_head, model->turboquant_weight_embed_tokens);
  ASSERT_EQ(model->decoder.layers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const text::TextDecoderLayer& l = model->decoder.layers[i];
    // The order must match that of text_projection_names, since the loop below pairs slots and
    // names by index alone.
    const text::SharedWeight slots[] = {l.q_proj, l.k_proj, l.v_proj, l.o_proj, l.gate_proj, l.up_proj, l.down_proj};
    const auto names = bw::text_projection_names(i);
    for (int p = 0; p < 7; ++p) {
      ASSERT_TRUE(slots[p]) << names[p];
      EXPECT_EQ(slots[p]->name, names[p]);
      // Equal buffer ids show that the layer refers to the weight the checkpoint already loaded
      // and not to a second upload of it.
      EXPECT_EQ(slots[p]->buffers.id, ck->weights->at(names[p]).buffers.id);
    }
    ASSERT_TRUE(l.input_layernorm && l.post_attention_layernorm && l.q_norm && l.k_norm);
    EXPECT_EQ(l.k_norm->label(), fmt::format("text.decoder.layers.{}.k_norm.weight", i));
    // Norm weights are not quantised, so the values must come back exactly. The query norm covers
    // one head, hence 16 values and not the hidden width of 64.
    EXPECT_EQ(ok(l.q_norm->read_f32_vec(0, 16)),
              tiny.dense_values.at(fmt::format("thinker.model.layers.{}.self_attn.q_norm.weight", i)));
    EXPECT_EQ(l.input_layernorm_eps, 1e-6f);
    EXPECT_EQ(l.k_norm_eps, 1e-6f);
    EXPECT_EQ(l.num_heads, 4u);
    EXPECT_EQ(l.num_kv_heads, 2u);
    EXPECT_EQ(l.head_dim, 16u);
  }
  ASSERT_TRUE(model->decoder.final_norm_weight);
  EXPECT_EQ(model->decoder.final_norm_weight->label(), "text.decoder.final_norm.weight");
  EXPECT_EQ(ok(model->decoder.final_norm_weight->read_f32_vec(0, 64)), tiny.dense_values.at("thinker.model.norm.weight"));
  EXPECT_EQ(model->decoder.rotary.head_dim(), 16u);
  EXPECT_EQ(model->decoder.staging().attention_mask.value.label, "decoder.attention.mask");
  EXPECT_EQ(model->staging().value.final_norm_output.label, "model.final_norm.output");

  // Released twice, the checkpoint no longer builds; the wrapped weights keep the mapping.
  ck->release_raw_safetensors();
  ck->release_raw_safetensors();
  // Building after the release throws a Panic and does not return an error Result, so it has to be
  // caught; falling through to ADD_FAILURE means that nothing was thrown.
  try {
    (void)ck->build_text_model_strict_metal();
    ADD_FAILURE() << "no panic";
  } catch (const vorel_core::Panic& p) {
    EXPECT_STREQ(p.what(), "raw_safetensors already released");
  }
  // Read while the checkpoint still exists, to compare with a read after it is gone. From the
  // reset on, embed and q must not be used, as they refer into the checkpoint's weights; the
  // checks go through the model, which is then the last holder of the mapping. Dropping the model
  // must let the mapping go.
  const auto expected = gpu_blocks(*model->turboquant_weight_embed_tokens);
  ck.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(gpu_blocks(*model->turboquant_weight_embed_tokens), expected);
  model.reset();
  EXPECT_TRUE(alive.expired());
}

// The layer-sized preset loads whole (text and audio tower) with the real tokenizer, has the layer
// shapes the decoder needs, and gathers the embedding rows of a rendered prompt frame, whose ids
// reach past 151643, against an f64 decode of those rows.
TEST(Checkpoint, LayerSizedBundleLoadsAndGathersItsPromptFrame) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const bw::TinyModel tiny = ok(bw::write_tiny_model_bundle(
      dir.path(), bw::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json")));
  const double write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The time goes into the test report only; no check depends on it.
  RecordProperty("write_seconds", std::to_string(write_s));
  const Checkpoint ck = ok(Checkpoint::load_dir_with_options(dir.path(), {}));
  const auto& text = ck.config.thinker_config.text_config;
  EXPECT_EQ(text.vocab_size, 151936u);
  EXPECT_TRUE(ck.weights->contains("thinker.audio_tower.conv_out.weight"));
  EXPECT_EQ(ck.weights->at("thinker.audio_tower.conv_out.weight").shape, (std::array<std::uint64_t, 2>{64, 32}));
  EXPECT_EQ(ck.weights->at("thinker.audio_tower.conv_out.weight").format, TurboQuantWeightFormat::Tq4_1s);

  const text::TextModel model = ok(ck.build_text_model_strict_metal());
  EXPECT_EQ(model.turboquant_weight_lm_head, model.turboquant_weight_embed_tokens);
  for (const text::TextDecoderLayer& l : model.decoder.layers) {
    EXPECT_EQ(l.num_heads, 2u);
    EXPECT_EQ(l.num_kv_heads, 1u);
    EXPECT_EQ(l.head_dim, 64u);
  }
  EXPECT_EQ(model.decoder.rotary.head_dim(), 64u);

  const auto& thinker = ck.config.thinker_config;
  const vorel_core::PromptBuilder prompt(ok(ck.build_tokenizer()), static_cast<std::uint32_t>(thinker.audio_start_token_id),
                                         static_cast<std::uint32_t>(thinker.audio_end_token_id),
                                         static_cast<std::uint32_t>(thinker.audio_token_id));
  const vorel_core::RenderedPrompt frame = ok(prompt.render("English", "", 4));
  // The row gather takes signed 32-bit ids; the vocabulary of 151936 fits with room to spare.
  std::vector<std::int32_t> ids(frame.ids.begin(), frame.ids.end());
  // Makes sure the frame does reach the high rows. Otherwise the comparison below could pass on
  // low ids alone.
  EXPECT_GT(*std::max_element(ids.begin(), ids.end()), 151643);
  EXPECT_EQ(ids[frame.audio_span_start], static_cast<std::int32_t>(thinker.audio_token_id));

  const TurboQuantWeightTensor& embed = *model.turboquant_weight_embed_tokens;
  // A row is stored as blocks of 32 values, and the gather is told the number of blocks per row,
  // not the width.
  const std::uint64_t hidden = text.hidden_size, blocks = hidden / 32;
  auto out = ok(tq1s_metal::runtime::new_shared_f32_buffer_labeled(4 * ids.size() * hidden, "test.prompt.rows"));
  tq1s_metal::runtime::Tq1sDirectMetalRuntime& rt = tq1s_metal::test::the_runtime();
  ok(rt.with_command_recording("test.prompt.command_buffer", "test.prompt",
                               [&](tq1s_metal::recording::Tq1sCommandBufferRecording& r) {
                                 return tq1s_metal::dispatch::encode_decode_rows_i32_to_buffer_offset(
                                     r, embed.format, embed.buffers, text.vocab_size, ids, out, 0, blocks);
                               }));
  const auto got = ok(out.read_f32_vec(0, ids.size() * hidden));
  const std::vector<float>& source = tiny.dense_values.at(kEmbed);
  std::vector<float> rows;
  // Collects the same rows on the host in prompt order, repeats included. hidden is 64 bits wide,
  // so the product id * hidden is formed in 64 bits as well.
  for (const std::int32_t id : ids)
    rows.insert(rows.end(), source.begin() + id * hidden, source.begin() + (id + 1) * hidden);
  // Quantises just the gathered rows, not the whole vocabulary. Row s of the result therefore
  // belongs to ids[s] and is addressed by s, not by the id.
  const auto host = tq_reference::quantize_weight(embed.format, rows,
                                                                    static_cast<std::uint32_t>(ids.size()),
                                                                    static_cast<std::uint32_t>(blocks));
  for (std::size_t s = 0; s < ids.size(); ++s)
    for (std::uint64_t b = 0; b < blocks; ++b) {
      float block[32];
      for (int j = 0; j < 32; ++j) block[j] = static_cast<float>(host.at(s, b * 32 + j));
      // The decoded block is still in the rotated domain; the inverse rotation brings it back to
      // the plain embedding values that the GPU gather writes.
      const auto want = tq_reference::rotate_f64(block, true);
      // The tolerance is absolute near zero and relative for large values: a wanted 3 allows 4e-5.
      for (int j = 0; j < 32; ++j)
        ASSERT_NEAR(got[s * hidden + b * 32 + j], want[j], 1e-5 * (1 + std::fabs(want[j]))) << "id " << ids[s];
    }
}

TEST(Checkpoint, UnalignedBundleCopies) {
  TempDir dir;
  // With this vocabulary the embedding is large enough to be wrapped, so the copies seen below
  // come from the alignment and layout and not from a small size.
  auto options = options_with(2048);
  options.alignment = 1;
  options.layout = bw::BlockLayout::Packed;
  const bw::TinyModel tiny = ok(bw::write_tiny_model_bundle(dir.path(), options));
  // Without the unaligned option such a bundle is refused, not quietly copied. The counter is
  // sampled after this attempt, so it covers the accepted load alone.
  EXPECT_FALSE(Checkpoint::load_dir_with_options(dir.path(), {}));
  const std::uint64_t uploads = tq1s_metal::buffers::NO_COPY_UPLOADS.load();
  const Checkpoint ck = ok(Checkpoint::load_dir_with_options(dir.path(), {.unaligned = true}));
  // No change at all: every weight of this bundle was copied.
  EXPECT_EQ(tq1s_metal::buffers::NO_COPY_UPLOADS.load(), uploads);
  // Audio weights loaded too (no skip), unpacked from packed tq4_1s blocks.
  const auto& conv_out = ck.weights->at("thinker.audio_tower.conv_out.weight");
  EXPECT_EQ(conv_out.format, TurboQuantWeightFormat::Tq4_1s);
  EXPECT_EQ(gpu_blocks(conv_out),
            quantize(TurboQuantWeightFormat::Tq4_1s, tiny.dense_values.at("thinker.audio_tower.conv_out.weight"), 64));
  const auto& embed = ck.weights->at(kEmbed);
  EXPECT_FALSE(inside(embed.buffers.scales, *ck.raw_safetensors->files().at(0).tensors.mapping()));
  EXPECT_EQ(gpu_blocks(embed), quantize(TurboQuantWeightFormat::Tq6_1s, tiny.dense_values.at(kEmbed), 64));
}

// A head stored as a byte-for-byte copy of the embedding ends up on the embedding's buffers while
// keeping its own name. This is run for both block layouts, as they store the bytes to be compared
// under different tensor names.
TEST(Checkpoint, TiedHeadSharesTheEmbeddingInEitherVisitOrder) {
  for (const auto layout : {bw::BlockLayout::Split, bw::BlockLayout::Packed}) {
    TempDir dir;
    auto options = options_with();
    options.lm_head = bw::LmHead::TiedCopy;
    options.audio_tower = false;
    options.layout = layout;
    bw::TinyModel tiny = ok(bw::write_tiny_model_bundle(dir.path(), options));
    const Checkpoint ck = ok(Checkpoint::load_dir_with_options(dir.path(), {}));
    EXPECT_EQ(ck.weights->at(kHead).buffers.id, ck.weights->at(kEmbed).buffers.id);
    const auto& entries = *ck.turboquant_index->quantized_weight_tensors;
    // Whichever name comes first is loaded and the second is recognised as its duplicate, so each
    // order makes the other weight the one that gets shared.
    for (const auto& order : {std::vector<std::string>{kEmbed, kHead}, std::vector<std::string>{kHead, kEmbed}}) {
      const auto w = ok(load_quantized_weights(*ck.raw_safetensors, entries, order, {}));
      ASSERT_EQ(w.size(), 2u);
      EXPECT_EQ(w.at(kHead).name, kHead);
      EXPECT_EQ(w.at(kHead).buffers.id, w.at(kEmbed).buffers.id) << order[0];
      EXPECT_TRUE(w.at(kHead).buffers.scales.same_buffer(w.at(kEmbed).buffers.scales));
    }
    const text::TextModel model = ok(ck.build_text_model_strict_metal());
    // Ids are compared here and not pointers: the head is a weight object of its own, with its own
    // name, over the same buffers.
    EXPECT_EQ(model.turboquant_weight_lm_head->buffers.id, model.turboquant_weight_embed_tokens->buffers.id);
    EXPECT_EQ(model.turboquant_weight_lm_head->name, kHead);

    // One differing byte in the head's blocks: a weight of its own.
    TempDir other;
    const std::string codes = layout == bw::BlockLayout::Split ? ".tq_qs" : ".tq_blocks";
    // Flips one bit and leaves name, shape and size alone, so only a comparison of contents can
    // tell the two weights apart. write_tiny_model writes this edited model as it stands.
    tiny.tensor(std::string(kHead) + codes)->bytes[5] ^= 1;
    ok(bw::write_tiny_model(other.path(), tiny, options));
    const Checkpoint separate = ok(Checkpoint::load_dir_with_options(other.path(), {}));
    EXPECT_NE(separate.weights->at(kHead).buffers.id, separate.weights->at(kEmbed).buffers.id);
    EXPECT_NE(gpu_blocks(separate.weights->at(kHead)), gpu_blocks(separate.weights->at(kEmbed)));
  }
}

TEST(Checkpoint, HeadFallsBackToTheEmbedding) {
  struct Case {
    bw::LmHead head;
    bool tied;
    bool shares, warns;
  };
  // An absent head falls back to the embedding whatever the config says, and warns only when the
  // config claims that the two are not tied. A stored, differing head is used as it is.
  const Case cases[] = {{bw::LmHead::Absent, true, true, false},
                        {bw::LmHead::Absent, false, true, true},
                        {bw::LmHead::Separate, false, false, false}};
  for (const Case& c : cases) {
    TempDir dir;
    auto options = options_with();
    options.lm_head = c.head;
    options.audio_tower = false;
    options.config["thinker_config"]["text_config"]["tie_word_embeddings"] = c.tied;
    ok(bw::write_tiny_model_bundle(dir.path(), options));
    const Checkpoint ck = ok(Checkpoint::load_dir_with_options(dir.path(), {}));
    // Attached after the load, so the warning must come from building the model.
    Capture log;
    const text::TextModel model = ok(ck.build_text_model_strict_metal());
    EXPECT_EQ(model.turboquant_weight_lm_head == model.turboquant_weight_embed_tokens, c.shares);
    EXPECT_EQ(log.sink->contains("vorel_metal::model|warning|thinker.lm_head.weight is absent although "
                                 "tie_word_embeddings is false; thinker.model.embed_tokens.weight serves as the output head"),
              c.warns);
    // Two weight objects could still lie over the same buffers, as a tied copy does, so the buffer
    // ids are checked too.
    if (!c.shares) {
      EXPECT_NE(model.turboquant_weight_lm_head->buffers.id, model.turboquant_weight_embed_tokens->buffers.id);
    }
  }
}

// Three bundles hold the same tensors and differ in where the index lies. A malformed metadata key
// serves as a probe: a load that succeeds cannot have parsed it.
TEST(Checkpoint, IndexFileTakesPrecedenceOverTheMetadataKey) {
  TempDir both, key_only, bad_key;
  const bw::TinyModel tiny = ok(bw::build_tiny_model(options_with()));
  bw::SafetensorsOptions with_bad_key;
  with_bad_key.metadata["turboquant.index"] = "{not json";

  ok(bw::write_tiny_model(both.path(), tiny, options_with()));
  // Replaces the safetensors file just written and leaves the index file beside it. The order
  // matters, as writing the model last would remove the malformed key again.
  ok(bw::write_safetensors(both.path() / "model.safetensors", tiny.tensors, with_bad_key));
  const Checkpoint from_file = ok(Checkpoint::load_dir_with_options(both.path(), {}));
  // All 30 weights: 15 of the text model, which are 7 projections in each of 2 layers plus the
  // embedding, and 15 of the audio tower.
  EXPECT_EQ(from_file.weights->size(), 30u);

  auto metadata = options_with();
  metadata.index = bw::IndexPlacement::Metadata;
  ok(bw::write_tiny_model(key_only.path(), tiny, metadata));
  EXPECT_FALSE(std::filesystem::exists(key_only.path() / "turboquant.index.json"));
  const Checkpoint from_key = ok(Checkpoint::load_dir_with_options(key_only.path(), {}));
  // Both places must parse to equal indexes, not merely to the same number of weights.
  EXPECT_EQ(from_key.turboquant_index, from_file.turboquant_index);
  EXPECT_EQ(from_key.weights->size(), 30u);

  ok(bw::write_tiny_model(bad_key.path(), tiny, metadata));
  // No index file exists here, so the loader has to turn to the malformed key.
  ok(bw::write_safetensors(bad_key.path() / "model.safetensors", tiny.tensors, with_bad_key));
  auto bad = Checkpoint::load_dir_with_options(bad_key.path(), {});
  ASSERT_FALSE(bad);
  // Only the start of the message is fixed; what follows the colon is detail about the parse
  // failure.
  EXPECT_TRUE(bad.error().what().starts_with(
      fmt::format("parse embedded turboquant.index metadata in {}: ", bad_key.path().string())))
      << bad.error().what();
}

TEST(Checkpoint, DenseBundlesPoliciesAndLegacyIndexes) {
  TempDir dense, quantised, legacy;
  auto dense_options = options_with();
  dense_options.dense = true;
  ok(bw::write_tiny_model_bundle(dense.path(), dense_options));
  TurboQuantLoadTimePolicy policy;
  policy.text_format = TurboQuantWeightFormat::Tq6_1s;

  const Checkpoint plain = ok(Checkpoint::load_dir_with_options(dense.path(), {}));
  EXPECT_FALSE(plain.turboquant_index);
  EXPECT_FALSE(plain.weights);
  // A model without quantised weights still builds: its projection, embedding and head slots stay
  // empty, while the norms are loaded as in any other bundle.
  const text::TextModel model = ok(plain.build_text_model_strict_metal());
  EXPECT_FALSE(model.turboquant_weight_embed_tokens || model.turboquant_weight_lm_head);
  EXPECT_FALSE(model.decoder.layers[0].q_proj || model.decoder.layers[1].down_proj);
  EXPECT_TRUE(model.decoder.layers[1].k_norm && model.decoder.final_norm_weight);

  const Checkpoint with_policy =
      ok(Checkpoint::load_dir_with_options(dense.path(), {.turboquant_loadtime_policy = policy}));
  EXPECT_EQ(with_policy.weights->size(), 30u);  // 15 text weights under two names
  // The ignore flag wins over a policy that is set, so this load ends up like the plain one.
  const Checkpoint ignored = ok(Checkpoint::load_dir_with_options(
      dense.path(), {.turboquant_loadtime_policy = policy, .ignore_loadtime_policy = true}));
  EXPECT_FALSE(ignored.weights);

  ok(bw::write_tiny_model_bundle(quantised.path(), options_with()));
  // Weights that are already quantised cannot be quantised again at load time, so the policy is
  // refused. The ignore flag lifts the refusal further down.
  auto refused = Checkpoint::load_dir_with_options(quantised.path(), {.turboquant_loadtime_policy = policy});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "load-time TurboQuant is only supported for dense source checkpoints; unset turboquant_loadtime_policy or "
            "use a checkpoint without turboquant.index");
  EXPECT_TRUE(Checkpoint::load_dir_with_options(
      quantised.path(), {.turboquant_loadtime_policy = policy, .ignore_loadtime_policy = true}));

  bw::TinyModel old = ok(bw::build_tiny_model(options_with()));
  // One legacy entry is enough for a refusal, although the direct weight entries beside it are
  // complete.
  old.index["quantized_tensors"]["x"] = {{"shape", {2, 32}}, {"dtype", "BF16"},         {"bits", 4},
                                         {"rotation", "r"},   {"centroids", "c"},        {"packed_bytes", "p"},
                                         {"norms", "n"}};
  ok(bw::write_tiny_model(legacy.path(), old, options_with()));
  auto legacy_load = Checkpoint::load_dir_with_options(legacy.path(), {});
  ASSERT_FALSE(legacy_load);
  EXPECT_EQ(legacy_load.error().what(),
            "checkpoint loader requires direct TurboQuant weight-block tensors; legacy quantized_tensors are no longer "
            "supported");
}

TEST(Checkpoint, NormLookupAndMissingNorm) {
  TempDir plain_names, missing;
  auto options = options_with();
  options.thinker_prefixed_norms = false;
  options.audio_tower = false;
  bw::TinyModel tiny = ok(bw::write_tiny_model_bundle(plain_names.path(), options));
  const Checkpoint ck = ok(Checkpoint::load_dir_with_options(plain_names.path(), {}));
  const text::TextModel model = ok(ck.build_text_model_strict_metal());
  EXPECT_EQ(ok(model.decoder.layers[1].post_attention_layernorm->read_f32_vec(0, 64)),
            tiny.dense_values.at("model.layers.1.post_attention_layernorm.weight"));

  // Takes out a single norm of the second layer. The load itself still succeeds; the gap is
  // reported when the model is built, with both names that were tried.
  std::erase_if(tiny.tensors, [](const TensorSpec& t) { return t.name == "model.layers.1.self_attn.k_norm.weight"; });
  ok(bw::write_tiny_model(missing.path(), tiny, options));
  const Checkpoint broken = ok(Checkpoint::load_dir_with_options(missing.path(), {}));
  auto built = broken.build_text_model_strict_metal();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().what(),
            "load raw text tensor model.layers.1.self_attn.k_norm.weight: weight not found: "
            "model.layers.1.self_attn.k_norm.weight or thinker.model.layers.1.self_attn.k_norm.weight");
}

// Head counts and widths reach 32-bit kernel records: values that do not fit are refused, not wrapped.
TEST(Checkpoint, DecoderSkeletonRefusesHeadCountsBeyond32Bits) {
  using text::TextDecoderConfig;
  TextDecoderConfig config;
  config.num_hidden_layers = 2;
  config.num_attention_heads = 16;
  config.num_key_value_heads = 8;
  config.head_dim = 128;
  // The unchanged config must build first, so that each refusal below can only come from the one
  // field that was widened.
  ASSERT_TRUE(text::TextDecoder::new_strict_metal_skeleton(config));
  const std::pair<std::uint64_t TextDecoderConfig::*, const char*> fields[] = {
      {&TextDecoderConfig::num_attention_heads, "text decoder num_attention_heads 4294967296 does not fit in 32 bits"},
      {&TextDecoderConfig::num_key_value_heads, "text decoder num_key_value_heads 4294967296 does not fit in 32 bits"},
      {&TextDecoderConfig::head_dim, "text decoder head_dim 4294967296 does not fit in 32 bits"},
  };
  for (const auto& [field, message] : fields) {
    TextDecoderConfig wide = config;
    // 2^32 is the smallest value that does not fit; cut to 32 bits it would become 0. Each pass
    // starts from a fresh copy, so one field is wide at a time.
    wide.*field = 1ull << 32;
    auto built = text::TextDecoder::new_strict_metal_skeleton(wide);
    ASSERT_FALSE(built) << message;
    EXPECT_EQ(built.error().what(), message);
  }
}

TEST(Checkpoint, TokenizerFormsAndAudioSkipping) {
  TempDir json_form, bpe_form;
  auto options = options_with();
  bw::TinyModel tiny = ok(bw::build_tiny_model(options));
  // An index entry under the unprefixed audio name is skipped as well.
  tiny.index["quantized_weight_tensors"]["audio_tower.extra.weight"] =
      tiny.index["quantized_weight_tensors"]["thinker.audio_tower.conv_out.weight"];
  ok(bw::write_tiny_model(json_form.path(), tiny, options));
  options.tokenizer = bw::TokenizerFiles::VocabMerges;
  ok(bw::write_tiny_model(bpe_form.path(), tiny, options));

  Capture log;
  const Checkpoint a = ok(Checkpoint::load_dir_with_options(json_form.path(), {.skip_audio_tower = true, .log_timing = true}));
  // 15 audio weights plus the entry added under the unprefixed name make 16.
  EXPECT_TRUE(log.sink->contains("turboquant-load: weight_tensors=15 skipped_weight_tensors=16 total="));
  const Checkpoint b = ok(Checkpoint::load_dir_with_options(bpe_form.path(), {.skip_audio_tower = true}));
  const auto ta = ok(a.build_tokenizer()), tb = ok(b.build_tokenizer());
  // Both file forms must give the same ids; the last text has two-byte UTF-8 characters, so bytes
  // outside ASCII are covered.
  for (const char* text : {"hello world", "world hell", "\xc3\xa9t\xc3\xa9"})
    EXPECT_EQ(ok(ta.encode(text)), ok(tb.encode(text))) << text;

  // Removed after the load, yet the next build notices: build_tokenizer reads the files from the
  // directory on each call. vocab.json alone does not suffice.
  std::filesystem::remove(bpe_form.path() / "merges.txt");
  auto none = b.build_tokenizer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), fmt::format("no tokenizer found in {} (need tokenizer.json or vocab.json + merges.txt)",
                                             bpe_form.path().string()));
  // The same checkpoint built a tokenizer from this path a moment ago; the damaged file is now
  // reported under its full path.
  ok(bw::write_text(json_form.path() / "tokenizer.json", "{"));
  auto broken = a.build_tokenizer();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().what().starts_with(fmt::format("load {}: ", (json_form.path() / "tokenizer.json").string())));
}

}  // namespace
}  // namespace vorel_metal::model::test
