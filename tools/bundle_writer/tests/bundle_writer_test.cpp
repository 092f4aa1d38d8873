#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/model/config.h"
#include "vorel-core/src/raw_safetensors.h"

namespace zov_bundle_writer {
namespace {

using vorel_core::raw_safetensors::RawSafetensors;

TEST(BundleWriter, AlignedLayout) {
  const auto file = encode_safetensors({{"a", Dtype::U8, {3}, {1, 2, 3}}, {"b", Dtype::F16, {1}, {0, 0x3c}}}, {});
  auto header = zov_safetensors::parse_header(file, DEFAULT_ALIGNMENT);
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(header->header_len + 8, 16384u);
  EXPECT_EQ(header->tensors.at("b").data_offsets, (std::pair<uint64_t, uint64_t>{16384, 16386}));
  EXPECT_EQ(file.size(), 16384u + 16386u);
  EXPECT_EQ(file[16384 + 16384 + 1], 0x3c);

  const auto packed = encode_safetensors({{"a", Dtype::U8, {3}, {1, 2, 3}}, {"b", Dtype::U8, {1}, {9}}}, {0, {}});
  auto packed_header = zov_safetensors::parse_header(packed, 0);
  ASSERT_TRUE(packed_header);
  EXPECT_EQ(packed_header->tensors.at("b").data_offsets, (std::pair<uint64_t, uint64_t>{3, 4}));
  EXPECT_EQ(packed.size(), packed_header->header_len + 8 + 4);
}

TEST(BundleWriter, CommandWritesSpec) {
  TempDir dir;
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
  EXPECT_FALSE(std::filesystem::exists(out / INDEX_FILE_NAME));
  auto raw = RawSafetensors::load_dir_with_unaligned(out, true);
  ASSERT_TRUE(raw) << raw.error().what();
  EXPECT_EQ(raw->metadata().at("k"), "v");
  ASSERT_TRUE(vorel_core::model::config::TurboQuantIndex::from_json_str(raw->metadata().at(INDEX_METADATA_KEY)));
  auto w = raw->tensor("w");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::vector<uint8_t>(w->data.begin(), w->data.end()), (std::vector<uint8_t>{0x80, 0x3f, 0x00, 0x40}));
  auto z = raw->tensor("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->data.size(), 16u);
  EXPECT_EQ(z->dtype, Dtype::I32);
  // The second file is packed, so only unaligned loading accepts the directory.
  EXPECT_FALSE(RawSafetensors::load_dir_with_unaligned(out, false));
}

}  // namespace
}  // namespace zov_bundle_writer
