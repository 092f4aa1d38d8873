/*
 * Checks dtype naming, header parsing and mapped access against files produced by the bundle
 * writer. The parser tests work on encoded bytes in memory, while the SafeTensors tests write
 * files to a temporary directory and open them. Several expectations compare whole error messages,
 * so rewording an error in the library means changing them here.
 */
#include <gtest/gtest.h>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "zov-safetensors/src/safetensors.h"

namespace zov_safetensors {
namespace {

namespace bw = zov_bundle_writer;

TEST(Dtype, NamesInEnumerationOrder) {
  // Written out separately from the library's table, so reordering the enum or that table alone
  // makes the test fail.
  const char* names[] = {"BOOL", "U8", "I8", "U16", "I16", "U32", "I32", "U64", "I64", "F16", "BF16", "F32", "F64"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(dtype_name(static_cast<Dtype>(i)), names[i]);
    EXPECT_EQ(dtype_from_name(names[i]), static_cast<Dtype>(i));
  }
  EXPECT_EQ(fmt::format("{}", Dtype::BF16), "BF16");
  // Lookup is case-sensitive, so the lower-case form of a known name is not found.
  EXPECT_FALSE(dtype_from_name("bf16"));
  EXPECT_FALSE(dtype_from_name("F8"));
}

TEST(ParseHeader, AlignmentMustBeAPowerOfTwo) {
  const auto file = bw::encode_safetensors({}, {});
  // Zero turns the alignment checks off, and 1 divides every offset.
  for (uint64_t align : {0ull, 1ull, 4096ull, 16384ull}) EXPECT_TRUE(parse_header(file, align)) << align;
  // 12288 is 8192 + 4096, so two bits are set and the power-of-two test fails although it is a
  // multiple of 4096.
  auto bad = parse_header(file, 12288);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "required_align 12288 must be a power of two");
}

TEST(ParseHeader, ReadsTensorsAndMetadata) {
  bw::SafetensorsOptions options;
  options.metadata = {{"format", "pt"}};
  // The byte counts match the shapes: 2 x 3 BF16 elements of 2 bytes make 12, and one I64 makes 8.
  const auto file = bw::encode_safetensors(
      {{"a", Dtype::BF16, {2, 3}, std::vector<uint8_t>(12, 1)}, {"b", Dtype::I64, {1}, std::vector<uint8_t>(8, 2)}},
      options);
  auto header = parse_header(file, 16384);
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ((header->header_len + 8) % 16384, 0u);
  EXPECT_EQ(header->metadata, (std::unordered_map<std::string, std::string>{{"format", "pt"}}));
  const TensorInfo& a = header->tensors.at("a");
  EXPECT_EQ(a.dtype, Dtype::BF16);
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(a.data_offsets, (std::pair<uint64_t, uint64_t>{0, 12}));
  // Tensor a ends at 12, and b begins at the next multiple of 16384; its 8 bytes end at 16392.
  EXPECT_EQ(header->tensors.at("b").data_offsets, (std::pair<uint64_t, uint64_t>{16384, 16392}));
}

TEST(SafeTensors, ViewsPointIntoTheMapping) {
  bw::TempDir dir;
  const auto path = dir.path() / "m.safetensors";
  ASSERT_TRUE(bw::write_safetensors(path, {{"w", Dtype::U16, {2}, {1, 0, 2, 0}}}, {0, {}}).has_value());
  auto st = SafeTensors::open_with_alignment(path, 0);
  ASSERT_TRUE(st) << st.error().what();
  auto view = st->tensor("w");
  ASSERT_TRUE(view);
  // Equal addresses show that the view borrows the mapped bytes instead of copying them. The only
  // tensor begins at offset 0 of the data section.
  EXPECT_EQ(view->data.data(), st->mapping()->bytes().data() + st->data_start());
  EXPECT_EQ(std::vector<uint8_t>(view->data.begin(), view->data.end()), (std::vector<uint8_t>{1, 0, 2, 0}));
  auto owned = st->tensor_owned("w");
  ASSERT_TRUE(owned);
  // Compares the shared pointers, so both must refer to the same Mapping object.
  EXPECT_EQ(owned->mapping, st->mapping());
  EXPECT_EQ(owned->offset, st->data_start());
  EXPECT_EQ(st->tensor("x").error().what(), "tensor not found: x");
  EXPECT_EQ(st->tensor_owned("x").error().what(), "tensor not found: x");

  auto missing = SafeTensors::open_with_alignment(dir.path() / "none.safetensors", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + (dir.path() / "none.safetensors").string() + ": No such file or directory");
}

TEST(SafeTensors, MappingsStartAtTheTensorAlignment) {
  bw::TempDir dir;
  // Many mappings at once: with 4096-byte pages an unaligned start would show up among them.
  std::vector<SafeTensors> open;
  for (int i = 0; i < 16; ++i) {
    const auto path = dir.path() / fmt::format("m{}.safetensors", i);
    // 16389 bytes run 5 past an alignment unit, so the tensor ends partway through a page.
    ASSERT_TRUE(bw::write_safetensors(path, {{"w", Dtype::U8, {16384 + 5}, std::vector<uint8_t>(16389, 7)}}).has_value());
    auto st = SafeTensors::open_with_alignment(path, 16384);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(st->mapping()->bytes().data()) % MAPPING_ALIGNMENT, 0u);
    auto view = st->tensor("w");
    ASSERT_TRUE(view);
    // Needs both an aligned mapping base and an aligned tensor offset in the file.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view->data.data()) % MAPPING_ALIGNMENT, 0u);
    // Reads the last byte, which lies in that final partial page and must still be mapped after
    // the surplus reservation is released.
    EXPECT_EQ(view->data.back(), 7);
    // Keeping each object holds its mapping in place, so later files must land at other addresses.
    open.push_back(std::move(*st));
  }
}

}  // namespace
}  // namespace zov_safetensors
