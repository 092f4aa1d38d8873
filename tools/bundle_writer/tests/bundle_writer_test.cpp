/*
 * Checks the bundle writer by reading its output back: one test encodes tensors in memory and
 * parses the header, the other two run the writer's command and open the resulting directory with
 * the vorel_core loaders. Each command test works in its own TempDir and asserts a zero exit
 * status before it looks at any output. Results are asserted before they are dereferenced, so a
 * failed load ends the test with its message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-core/src/model/config.h"
#include "vorel-core/src/raw_safetensors.h"

namespace zov_bundle_writer {
namespace {

using vorel_core::raw_safetensors::RawSafetensors;

TEST(BundleWriter, AlignedLayout) {
  // Offsets count from the end of the header, which with its 8-byte length prefix fills 16384
  // bytes. "a" needs just 3 bytes, yet "b" starts at the next boundary, 16384, and ends at 16386.
  // The last byte of "b" is therefore at 16384 + 16384 + 1 in the file.
  const auto file = encode_safetensors({{"a", Dtype::U8, {3}, {1, 2, 3}}, {"b", Dtype::F16, {1}, {0, 0x3c}}}, {});
  auto header = zov_safetensors::parse_header(file, DEFAULT_ALIGNMENT);
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(header->header_len + 8, 16384u);
  EXPECT_EQ(header->tensors.at("b").data_offsets, (std::pair<uint64_t, uint64_t>{16384, 16386}));
  EXPECT_EQ(file.size(), 16384u + 16386u);
  EXPECT_EQ(file[16384 + 16384 + 1], 0x3c);

  // Alignment 0 packs the tensors: "b" starts at 3, right behind "a", and the data section is 3 +
  // 1 = 4 bytes.
  const auto packed = encode_safetensors({{"a", Dtype::U8, {3}, {1, 2, 3}}, {"b", Dtype::U8, {1}, {9}}}, {0, {}});
  auto packed_header = zov_safetensors::parse_header(packed, 0);
  ASSERT_TRUE(packed_header);
  EXPECT_EQ(packed_header->tensors.at("b").data_offsets, (std::pair<uint64_t, uint64_t>{3, 4}));
  EXPECT_EQ(packed.size(), packed_header->header_len + 8 + 4);
}

TEST(BundleWriter, CommandWritesSpec) {
  TempDir dir;
  // The first file leaves its alignment out and the second sets 0, so the directory mixes both
  // layouts. "z" has no data_hex; its size must still follow from the shape, 2 * 2 * 4 = 16 bytes.
  nlohmann::json spec = {
      {"config", minimal_config()},
      {"index", minimal_index()},
      {"index_in_metadata", true},
      {"files",
       {{{"name", "model-00001.safetensors"},
         {"tensors", {{{"name", "w"}, {"dtype", "BF16"}, {"shape", {2}}, {"data_hex", "803f0040"}}}}},
        {{"name", "model-00002.safetensors"},
         {"alignment", 0},
         {"metadata", {{"k", "v"}}},
         {"tensors", {{{"name", "z"}, {"dtype", "I32"}, {"shape", {2, 2}}}}}}}}};
  ASSERT_TRUE(write_text(dir.path() / "spec.json", spec.dump()).has_value());
  const auto out = dir.path() / "bundle";
  const std::string cmd = std::string(ZOV_BINARY_DIR) + "/tools/bundle_writer/zov-bundle-writer " +
                          (dir.path() / "spec.json").string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto config = vorel_core::model::config::Config::from_file(out / "config.json");
  ASSERT_TRUE(config) << config.error().what();
  // With index_in_metadata set, the index must appear under INDEX_METADATA_KEY and not as a file
  // of its own.
  EXPECT_FALSE(std::filesystem::exists(out / INDEX_FILE_NAME));
  auto raw = RawSafetensors::load_dir_with_unaligned(out, true);
  ASSERT_TRUE(raw) << raw.error().what();
  // Just the second file declares "k", so finding it here shows that the loader exposes metadata
  // from more than the first file.
  EXPECT_EQ(raw->metadata().at("k"), "v");
  ASSERT_TRUE(vorel_core::model::config::TurboQuantIndex::from_json_str(raw->metadata().at(INDEX_METADATA_KEY)));
  auto w = raw->tensor("w");
  ASSERT_TRUE(w);
  // data_hex is written in the order given, without swapping: 80 3f 00 40 is little-endian BF16
  // for 1.0 and 2.0.
  EXPECT_EQ(std::vector<uint8_t>(w->data.begin(), w->data.end()), (std::vector<uint8_t>{0x80, 0x3f, 0x00, 0x40}));
  auto z = raw->tensor("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->data.size(), 16u);
  EXPECT_EQ(z->dtype, Dtype::I32);
  // The second file is packed, so only unaligned loading accepts the directory.
  EXPECT_FALSE(RawSafetensors::load_dir_with_unaligned(out, false));
}

// A file that cannot be opened reads as an empty string, so equal texts alone do not prove that
// either file exists.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BundleWriter, TinyModelCommandIsSeededAndComplete) {
  TempDir dir;
  const auto out = dir.path() / "tiny";
  const std::string cmd =
      std::string(ZOV_BINARY_DIR) + "/tools/bundle_writer/zov-bundle-writer --tiny-model " + out.string() + " 7";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The command ran with seed 7, so the library call with seed 7 must give identical files, while
  // seed 8 must change at least the weights.
  TinyModelOptions options;
  options.seed = 7;
  ASSERT_TRUE(write_tiny_model_bundle(dir.path() / "same", options));
  options.seed = 8;
  ASSERT_TRUE(write_tiny_model_bundle(dir.path() / "other", options));
  for (const char* f : {"config.json", "turboquant.index.json", "model.safetensors", "tokenizer.json"})
    EXPECT_EQ(file_text(out / f), file_text(dir.path() / "same" / f)) << f;
  EXPECT_NE(file_text(out / "model.safetensors"), file_text(dir.path() / "other" / "model.safetensors"));

  ASSERT_TRUE(vorel_core::model::config::Config::from_file(out / "config.json"));
  auto index = vorel_core::model::config::TurboQuantIndex::from_optional_file(out / INDEX_FILE_NAME);
  // Checks the load, then the optional index, then its optional tensor map, the order in which the
  // lines below dereference them.
  ASSERT_TRUE(index && *index && (*index)->quantized_weight_tensors);
  auto raw = RawSafetensors::load_dir_with_unaligned(out, false);
  ASSERT_TRUE(raw) << raw.error().what();
  // 15 text weights (no separate head) and 15 audio-tower weights, each split into scales and codes.
  EXPECT_EQ((*index)->quantized_weight_tensors->size(), 30u);
  // Both names in an index entry must resolve to tensors in the weights file, or the entry could
  // not be loaded.
  for (const auto& [name, e] : *(*index)->quantized_weight_tensors) {
    ASSERT_TRUE(e.scales && e.qs) << name;
    EXPECT_TRUE(raw->contains(*e.scales) && raw->contains(*e.qs)) << name;
  }
  EXPECT_TRUE(raw->contains("thinker.model.norm.weight"));
  EXPECT_TRUE(raw->contains("thinker.audio_tower.conv2d3.bias"));
  auto tokenizer = vorel_core::tokenizer::Tokenizer::from_file(out / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().what();
  EXPECT_EQ(tokenizer->vocab_size(true), 264u);
}

}  // namespace
}  // namespace zov_bundle_writer
