/*
 * Feeds small JSON documents to the Config and TurboQuantIndex parsers and checks the parsed
 * fields, which edits are accepted or refused, and the wording of errors. The bundle_writer
 * helpers supply a minimal document; a test changes part of it, dumps it to text or writes it to a
 * temporary directory, and parses the result. The string tests show the key rules, and the file
 * tests add the prefixes that tell a read failure from a parse failure. The last test stores one
 * index both as a file and as safetensors metadata and expects equal results from the two routes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/model/config.h"
#include "vorel-core/src/raw_safetensors.h"

namespace vorel_core::model::config {
namespace {

namespace bw = zov_bundle_writer;
using oj = nlohmann::ordered_json;

// Going through dump() means the parser sees JSON text, so the kind of a number must survive in
// its spelling: oj(256.0) is written as 256.0, not 256, and still reaches the parser as a float.
Result<Config> parse(const oj& doc) { return Config::from_json_str(doc.dump()); }

TEST(Config, MinimalDocument) {
  auto c = parse(bw::minimal_config());
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->model_type, "tiny_asr");
  EXPECT_EQ(c->thinker_config.audio_config.num_mel_bins, 128u);
  EXPECT_EQ(c->thinker_config.audio_config.output_dim, 64u);
  EXPECT_EQ(c->thinker_config.audio_token_id, 151676);
  const auto& text = c->thinker_config.text_config;
  EXPECT_EQ(text.head_dim, 16u);
  EXPECT_EQ(text.rms_norm_eps, 1e-6);
  ASSERT_TRUE(text.rope_scaling);
  EXPECT_EQ(text.rope_scaling->mrope_section, (std::vector<uint64_t>{4, 2, 2}));
  EXPECT_TRUE(text.tie_word_embeddings);
  EXPECT_FALSE(c->quantization);
  EXPECT_FALSE(c->classify_num);
  // debug() writes an empty optional as None and a filled one as Some(...), with strings quoted.
  // starts_with fixes the order of the leading fields as well as their values.
  EXPECT_TRUE(debug(*c).starts_with(R"(Config { architectures: ["TinyAsrForConditionalGeneration"], model_type: "tiny_asr", quantization: None,)"))
      << debug(*c);
  EXPECT_NE(debug(*c).find("rope_scaling: Some(RopeScaling { rope_type: \"default\", mrope_section: [4, 2, 2],"), std::string::npos);
}

// Edits of the minimal document: nullptr removes the key at the path, anything else sets it.
struct Edit {
  std::string label;
  std::string pointer;
  // std::nullopt erases the key, while an engaged oj(nullptr) writes a JSON null there; the two
  // rope_scaling cases need this difference.
  std::optional<oj> value;  // none: remove
  bool accepted;
  // Runs on the parsed config, and only after acceptance; cases without it check acceptance alone.
  std::function<void(const Config&)> check = nullptr;
};

TEST(Config, KeyRules) {
  const std::string text = "/thinker_config/text_config";
  // A key that may be absent leaves an empty list, an empty optional or false; a required one
  // refuses the document. Inside an optional object keys can be required again: rope_scaling may
  // be missing, but not present without interleaved. Unsigned fields refuse -1, 1.5, 256.0 and
  // "256"; the signed id accepts -5 but not 1.5; a float field takes the integer 10000. Unknown
  // keys such as sliding_window do not make the document fail.
  const std::vector<Edit> edits = {
      {"no architectures", "/architectures", std::nullopt, true, [](const Config& c) { EXPECT_TRUE(c.architectures.empty()); }},
      {"no support_languages", "/support_languages", std::nullopt, true,
       [](const Config& c) { EXPECT_TRUE(c.support_languages.empty()); }},
      {"no model_type", "/model_type", std::nullopt, false},
      {"no thinker_config", "/thinker_config", std::nullopt, false},
      {"no transformers_version", "/transformers_version", std::nullopt, false},
      {"no dtype", "/thinker_config/dtype", std::nullopt, false},
      {"no audio n_window", "/thinker_config/audio_config/n_window", std::nullopt, false},
      {"no head_dim", text + "/head_dim", std::nullopt, false},
      {"no rope_scaling", text + "/rope_scaling", std::nullopt, true,
       [](const Config& c) { EXPECT_FALSE(c.thinker_config.text_config.rope_scaling); }},
      {"null rope_scaling", text + "/rope_scaling", oj(nullptr), true,
       [](const Config& c) { EXPECT_FALSE(c.thinker_config.text_config.rope_scaling); }},
      {"no tie_word_embeddings", text + "/tie_word_embeddings", std::nullopt, true,
       [](const Config& c) { EXPECT_FALSE(c.thinker_config.text_config.tie_word_embeddings); }},
      {"rope_scaling without interleaved", text + "/rope_scaling/interleaved", std::nullopt, false},
      {"rope_scaling without mrope_section", text + "/rope_scaling/mrope_section", std::nullopt, false},
      {"undeclared keys", text + "/sliding_window", oj(4096), true},
      {"undeclared nested object", "/thinker_config/vision_config", oj{{"depth", -1}}, true},
      {"negative unsigned", text + "/head_dim", oj(-1), false},
      {"fractional unsigned", text + "/vocab_size", oj(1.5), false},
      {"whole float for unsigned", text + "/vocab_size", oj(256.0), false},
      {"string for unsigned", text + "/vocab_size", oj("256"), false},
      {"negative in mrope_section", text + "/rope_scaling/mrope_section/1", oj(-2), false},
      {"negative signed id", "/thinker_config/audio_token_id", oj(-5), true,
       [](const Config& c) { EXPECT_EQ(c.thinker_config.audio_token_id, -5); }},
      {"fractional signed id", "/thinker_config/audio_token_id", oj(1.5), false},
      {"integer for float", text + "/rope_theta", oj(10000), true,
       [](const Config& c) { EXPECT_EQ(c.thinker_config.text_config.rope_theta, 10000.0); }},
      {"number for bool", text + "/tie_word_embeddings", oj(1), false},
      {"quantization present", "/quantization", oj{{"group_size", 64}, {"bits", 4}, {"mode", "affine"}}, true,
       [](const Config& c) { EXPECT_EQ(c.quantization, (QuantizationConfig{64, 4, "affine"})); }},
      {"quantization partial", "/quantization_config", oj{{"group_size", 64}, {"bits", 4}}, false},
      {"classify_num negative", "/classify_num", oj(-3), false},
      {"timestamp fields", "/timestamp_token_id", oj(-7), true,
       [](const Config& c) { EXPECT_EQ(c.timestamp_token_id, -7); }},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.label);
    oj doc = bw::minimal_config();
    // The pointer addresses array elements too: the mrope_section/1 case turns [4, 2, 2] into [4,
    // -2, 2].
    const oj::json_pointer ptr(e.pointer);
    if (e.value) {
      doc[ptr] = *e.value;
    } else {
      // The key is erased from its parent object, which for /architectures is the root. Erasing an
      // absent key does nothing, so a removal case tests something only while the minimal document
      // holds that key.
      doc[ptr.parent_pointer()].erase(ptr.back());
    }
    auto c = parse(doc);
    EXPECT_EQ(c.has_value(), e.accepted) << (c ? debug(*c) : c.error().what());
    if (c && e.check) e.check(*c);
  }
}

// One path is taken through its states in order: absent, a directory, invalid UTF-8, a missing
// field, cut-off JSON, then a good file. Failures before the text can be used say "read config",
// later ones "parse config", both followed by the path.
TEST(Config, FromFileMessages) {
  bw::TempDir dir;
  const auto path = dir.path() / "config.json";
  const std::string p = path.string();

  auto missing = Config::from_file(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "read config " + p + ": No such file or directory");

  // A directory (and an index path that is one) is a read error, not a parse error of empty text.
  std::filesystem::create_directory(path);
  auto directory = Config::from_file(path);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().what(), "read config " + p + ": Is a directory");
  const auto index_path = dir.path() / "turboquant.index.json";
  std::filesystem::create_directory(index_path);
  auto index = TurboQuantIndex::from_optional_file(index_path);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().what(), "read " + index_path.string() + ": Is a directory");
  // The directory must go before a file can be written under the same name; remove() works because
  // it is empty.
  std::filesystem::remove(path);

  // Written as raw text because dump() throws on a string that is not valid UTF-8. The byte 0xff
  // cannot occur in UTF-8, and the file is refused at the read stage.
  ASSERT_TRUE(bw::write_text(path, "{\"model_type\": \"\xff\"}").has_value());
  auto not_utf8 = Config::from_file(path);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().what().starts_with("read config " + p + ": ")) << not_utf8.error().what();

  oj doc = bw::minimal_config();
  doc.erase("model_type");
  ASSERT_TRUE(bw::write_config(dir.path(), doc).has_value());
  auto refused = Config::from_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "parse config " + p + ": missing field `model_type` at (root)");

  ASSERT_TRUE(bw::write_text(path, "{\"model_type\": ").has_value());
  auto syntax = Config::from_file(path);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().what().starts_with("parse config " + p + ": ")) << syntax.error().what();

  ASSERT_TRUE(bw::write_config(dir.path(), bw::minimal_config()).has_value());
  auto ok = Config::from_file(path);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(*ok, *parse(bw::minimal_config()));
}

// Builds one weight entry; split adds both scales and qs, the pair that is_split() needs.
oj weight_entry(bool split) {
  oj e = {{"shape", {64, 64}}, {"dtype", "bfloat16"}, {"weight_format", "tq6_1s"}, {"block_size", 32},
          {"block_bytes", 28},  {"blocks", "w.tq_blocks"}};
  if (split) {
    e["scales"] = "w.tq_scales";
    e["qs"] = "w.tq_qs";
  }
  return e;
}

TEST(TurboQuantIndex, Entries) {
  auto packed = TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", weight_entry(false)}}).dump());
  ASSERT_TRUE(packed) << packed.error().what();
  const auto& a = packed->quantized_weight_tensors->at("a.weight");
  EXPECT_FALSE(a.is_split());
  EXPECT_EQ(a.blocks, "w.tq_blocks");
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{64, 64}));
  EXPECT_FALSE(a.awq_inv_scales);
  EXPECT_TRUE(packed->quantized_tensors.empty());
  EXPECT_TRUE(packed->passthrough_tensors.empty());
  EXPECT_FALSE(packed->seed);

  auto split = TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", weight_entry(true)}}).dump());
  ASSERT_TRUE(split) << split.error().what();
  EXPECT_TRUE(split->quantized_weight_tensors->at("a.weight").is_split());
  EXPECT_EQ(split->quantized_weight_tensors->at("a.weight").qs, "w.tq_qs");

  // scales without qs still parses, but does not count as split.
  oj only_scales = weight_entry(false);
  only_scales["scales"] = "w.tq_scales";
  auto half = TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", only_scales}}).dump());
  ASSERT_TRUE(half);
  EXPECT_FALSE(half->quantized_weight_tensors->at("a.weight").is_split());

  oj split_without_blocks = weight_entry(true);
  split_without_blocks.erase("blocks");
  EXPECT_FALSE(TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", split_without_blocks}}).dump()));

  // Values are checked when the weight loads, not here.
  oj odd_block = weight_entry(false);
  odd_block["block_size"] = 31;
  EXPECT_TRUE(TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", odd_block}}).dump()));
  // A negative number is refused while parsing, whereas the block size of 31 above is a
  // well-formed count and passes.
  oj negative = weight_entry(false);
  negative["block_bytes"] = -28;
  EXPECT_FALSE(TurboQuantIndex::from_json_str(bw::minimal_index({{"a.weight", negative}}).dump()));

  // A missing map and an empty one stay distinct: the first gives an empty optional, the second an
  // engaged optional with no entries.
  oj absent = bw::minimal_index();
  absent.erase("quantized_weight_tensors");
  auto none = TurboQuantIndex::from_json_str(absent.dump());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->quantized_weight_tensors);
  auto empty = TurboQuantIndex::from_json_str(bw::minimal_index().dump());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->quantized_weight_tensors->empty());

  // Entries under quantized_tensors have required keys of their own, so dropping norms from a
  // single entry refuses the whole index.
  oj legacy = bw::minimal_index();
  legacy["quantized_tensors"] = {{"old", {{"shape", {2}}, {"dtype", "f32"}, {"bits", 4}, {"rotation", "r"},
                                          {"centroids", "c"}, {"packed_bytes", "p"}, {"norms", "n"}}}};
  legacy["shared_rotation_tensors"] = {{"r", {{"dim", 32}, {"kind", "hadamard"}, {"seed", 7}}}};
  auto old = TurboQuantIndex::from_json_str(legacy.dump());
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_EQ(old->quantized_tensors.at("old").bits, 4u);
  EXPECT_EQ(old->shared_rotation_tensors.at("r").seed, 7u);
  legacy["quantized_tensors"]["old"].erase("norms");
  EXPECT_FALSE(TurboQuantIndex::from_json_str(legacy.dump()));

  oj no_bits = bw::minimal_index();
  no_bits.erase("bits");
  EXPECT_FALSE(TurboQuantIndex::from_json_str(no_bits.dump()));
}

TEST(TurboQuantIndex, FileAndMetadata) {
  bw::TempDir dir;
  const auto path = dir.path() / bw::INDEX_FILE_NAME;
  // No file is a success with an empty optional, hence two checks: the first on the Result, the
  // second on the optional inside it.
  auto none = TurboQuantIndex::from_optional_file(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(bw::write_text(path, "{\"format\": 3}").has_value());
  auto bad = TurboQuantIndex::from_optional_file(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("parse " + path.string() + ": ")) << bad.error().what();

  const oj index = bw::minimal_index({{"a.weight", weight_entry(true)}});
  ASSERT_TRUE(bw::write_index_file(dir.path(), index).has_value());
  auto from_file = TurboQuantIndex::from_optional_file(path);
  ASSERT_TRUE(from_file) << from_file.error().what();
  ASSERT_TRUE(*from_file);

  // The same document as the safetensors metadata value.
  bw::SafetensorsOptions options;
  bw::put_index_metadata(options, index);
  ASSERT_TRUE(bw::write_safetensors(dir.path() / "model.safetensors", {}, options).has_value());
  auto raw = raw_safetensors::RawSafetensors::load_dir_with_unaligned(dir.path(), false);
  ASSERT_TRUE(raw) << raw.error().what();
  auto from_meta = TurboQuantIndex::from_json_str(raw->metadata().at(bw::INDEX_METADATA_KEY));
  ASSERT_TRUE(from_meta) << from_meta.error().what();
  EXPECT_EQ(*from_meta, **from_file);
}

}  // namespace
}  // namespace vorel_core::model::config
