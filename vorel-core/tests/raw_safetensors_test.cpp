/*
 * Checks loading a directory of safetensors files: header parsing, alignment rules, merging,
 * lookup by name and the exact error texts. Test files are built in memory, some with deliberately
 * broken headers, written to a temporary directory and then loaded with or without the alignment
 * requirement. A loaded set hands out tensors either through tensor or through tensor_owned, whose
 * result can outlive the set. Offset ranges are judged at that lookup, not at load, and the two
 * calls word the failure differently.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/bundle_writer/src/bundle_writer.h"
#include "vorel-core/src/raw_safetensors.h"

namespace vorel_core::raw_safetensors {
namespace {

namespace fs = std::filesystem;
namespace bw = zov_bundle_writer;
using zov_safetensors::Dtype;

// A file whose data section starts at 16384 (header padded to 16376 bytes) with the given tensor
// entries (JSON text of the header object's members) and `data_len` bytes of data.
std::vector<uint8_t> aligned_header_file(const std::string& members, size_t data_len) {
  // Trailing spaces are legal JSON whitespace, so the padding leaves the header's meaning alone.
  // The 8-byte length prefix plus 16376 bytes gives 16384. Members must fit in 16374 bytes, or the
  // resize would cut the JSON.
  std::string header = "{" + members + "}";
  header.resize(16384 - 8, ' ');
  std::vector<uint8_t> data(data_len, 0x5a);
  return bw::encode_raw(header, data);
}

// No padding here: the data starts at 8 plus the header's length, which is seldom a multiple of
// 16384, so the cases that use this load with the alignment check off.
std::vector<uint8_t> raw_file(const std::string& header, size_t data_len) {
  std::vector<uint8_t> data(data_len, 0x5a);
  return bw::encode_raw(header, data);
}

std::vector<uint8_t> one_tensor(const std::string& name, std::vector<uint8_t> bytes, bw::SafetensorsOptions options = {}) {
  // Initializers in braces are evaluated left to right, so the size is read before the vector is
  // moved from.
  return bw::encode_safetensors({{name, Dtype::U8, {bytes.size()}, std::move(bytes)}}, options);
}

// Overwrites the declared header length.
std::vector<uint8_t> with_length_prefix(std::vector<uint8_t> file, uint64_t n) {
  // The prefix is little-endian: 100000001 is 0x05F5E101 and is stored as 01 E1 F5 05 00 00 00 00.
  // The file must already hold 8 bytes; the header behind them stays as it was, so the two can
  // disagree.
  for (int i = 0; i < 8; ++i) file[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return file;
}

// Says how far a case goes: Load stops after loading the directory, the others go on to look up
// one tensor by name.
enum class Op { Load, Tensor, Owned };

struct Case {
  std::string label;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;  // name -> bytes
  // Passed to the loader; true accepts data sections and tensors at offsets that are not multiples
  // of 16384.
  bool unaligned = false;
  Op op = Op::Load;
  std::string tensor;    // for Tensor / Owned
  // Holds the complete message unless `prefix` is set, so rewording an error in the loader means
  // changing this table.
  std::string expected;  // "{d}" is the directory; empty: success
  bool prefix = false;   // the message only starts with `expected` (free-worded cause follows)
};

TEST(RawSafetensors, MessageTable) {
  const std::string dash = "\u2014";
  // 16392-byte data start: 16376-byte header after the prefix is 16384, so pad to 16384.
  std::string header_16392 = "{}";
  // The length prefix moves the data to 16384 + 8 = 16392, just past a boundary.
  header_16392.resize(16384, ' ');
  // Added to a data start of 16384 this needs more than 64 bits, which is what the wrapping cases
  // rely on.
  const uint64_t max = UINT64_MAX;

  // Lookup messages give file offsets, data start plus tensor offset. The unpadded header of the
  // reversed case is 53 bytes, so data starts at 61, [8,4] becomes 69..65 and the file has 69
  // bytes. When begin and end both wrap, 64-bit sums would be 16382 and 16383, an orderly range
  // inside the 16392-byte file, so the check has to notice the overflow and the message has to
  // print the unwrapped sums. The duplicate case lists b first, yet b is blamed: files load in
  // path order.
  const std::vector<Case> cases = {
      {"seven bytes", {{"a.safetensors", std::vector<uint8_t>(7, 0)}}, false, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: file shorter than 8-byte header length prefix"},
      {"empty file", {{"a.safetensors", {}}}, false, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: file shorter than 8-byte header length prefix"},
      {"header too long", {{"a.safetensors", with_length_prefix(bw::encode_raw("{}"), 100000001)}}, false, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: header length 100000001 exceeds maximum 100000000"},
      {"header past end", {{"a.safetensors", with_length_prefix(bw::encode_raw("{}      "), 50)}},
       false, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: file truncated before declared header end"},
      {"header length near 2^64", {{"a.safetensors", with_length_prefix(bw::encode_raw("{}"), UINT64_MAX)}},
       true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: header length 18446744073709551615 exceeds maximum 100000000"},
      {"not json", {{"a.safetensors", raw_file("{\"w\":", 0)}}, true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: safetensors header is not valid JSON: ", true},
      {"not an object", {{"a.safetensors", raw_file("[1,2]", 0)}}, true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: safetensors header must be a JSON object"},
      {"metadata not object", {{"a.safetensors", raw_file(R"({"__metadata__":[]})", 0)}}, true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: __metadata__ must be a JSON object"},
      {"metadata number", {{"a.safetensors", raw_file(R"({"__metadata__":{"a":"x","n":3}})", 0)}}, true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: __metadata__ value for n must be a string"},
      {"unknown dtype", {{"a.safetensors", raw_file(R"({"w":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", 1)}},
       true, Op::Load, "", "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: parse tensor info for w", true},
      {"missing offsets", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1]}})", 1)}}, true, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: parse tensor info for w", true},
      {"negative offset", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[-1,1]}})", 1)}},
       true, Op::Load, "", "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: parse tensor info for w", true},
      {"fractional dim", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1.5],"data_offsets":[0,1]}})", 1)}},
       true, Op::Load, "", "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: parse tensor info for w", true},
      {"three offsets", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 1)}},
       true, Op::Load, "", "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: parse tensor info for w", true},
      {"data start 16392 aligned", {{"a.safetensors", bw::encode_raw(header_16392)}}, false, Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: data section starts at file offset 16392, "
       "expected a multiple of 16384 " + dash + " repack with zov-safetensors writer"},
      {"data start 16392 unaligned", {{"a.safetensors", bw::encode_raw(header_16392)}}, true, Op::Load, "", ""},
      {"tensor begin 8 aligned",
       {{"a.safetensors", aligned_header_file(R"("w":{"dtype":"U8","shape":[4],"data_offsets":[8,12]})", 12)}}, false,
       Op::Load, "",
       "open {d}/a.safetensors: parse safetensors header {d}/a.safetensors: tensor `w` data offset 8 is not a multiple of "
       "16384 " + dash + " repack with zov-safetensors writer"},
      {"tensor begin 8 unaligned",
       {{"a.safetensors", aligned_header_file(R"("w":{"dtype":"U8","shape":[4],"data_offsets":[8,12]})", 12)}}, true,
       Op::Tensor, "w", ""},
      {"tensor begin 16384 aligned",
       {{"a.safetensors", aligned_header_file(R"("w":{"dtype":"U8","shape":[4],"data_offsets":[16384,16388]})", 16388)}},
       false, Op::Owned, "w", ""},
      {"no such tensor", {{"a.safetensors", one_tensor("w", {1, 2})}}, false, Op::Tensor, "x", "weight not found: x"},
      {"no such owned tensor", {{"a.safetensors", one_tensor("w", {1, 2})}}, false, Op::Owned, "x", "weight not found: x"},
      {"reversed offsets", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[8,4]}})", 8)}},
       true, Op::Tensor, "w", "tensor w offsets out of range"},
      {"reversed offsets owned", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[8,4]}})", 8)}},
       true, Op::Owned, "w", "tensor w offsets 69..65 out of bounds for mmap of 69"},
      {"end past file", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,9]}})", 8)}},
       true, Op::Tensor, "w", "tensor w offsets out of range"},
      {"end past file owned", {{"a.safetensors", raw_file(R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,9]}})", 8)}},
       true, Op::Owned, "w", "tensor w offsets 61..70 out of bounds for mmap of 69"},
      {"end wraps", {{"a.safetensors", aligned_header_file(fmt::format(R"("w":{{"dtype":"U8","shape":[1],"data_offsets":[0,{}]}})", max), 8)}},
       false, Op::Tensor, "w", "tensor w offsets out of range"},
      {"end wraps owned", {{"a.safetensors", aligned_header_file(fmt::format(R"("w":{{"dtype":"U8","shape":[1],"data_offsets":[0,{}]}})", max), 8)}},
       false, Op::Owned, "w", "tensor w offsets 16384..18446744073709567999 out of bounds for mmap of 16392"},
      {"begin and end wrap", {{"a.safetensors", aligned_header_file(fmt::format(R"("w":{{"dtype":"U8","shape":[1],"data_offsets":[{},{}]}})", max - 1, max), 8)}},
       true, Op::Tensor, "w", "tensor w offsets out of range"},
      {"begin and end wrap owned", {{"a.safetensors", aligned_header_file(fmt::format(R"("w":{{"dtype":"U8","shape":[1],"data_offsets":[{},{}]}})", max - 1, max), 8)}},
       true, Op::Owned, "w", "tensor w offsets 18446744073709567998..18446744073709567999 out of bounds for mmap of 16392"},
      {"upper-case extension only", {{"a.SAFETENSORS", one_tensor("w", {1})}, {"notes.txt", {}}}, false, Op::Load, "",
       "no .safetensors files in {d}"},
      {"duplicate across files", {{"b.safetensors", one_tensor("w", {2})}, {"a.safetensors", one_tensor("w", {1})}},
       false, Op::Load, "", "duplicate tensor w in {d}/b.safetensors"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory per case, because the loader takes in whatever matching files it finds and
    // leftovers would change the result.
    bw::TempDir dir;
    for (const auto& [name, bytes] : c.files) ASSERT_TRUE(bw::write_bytes(dir.path() / name, bytes).has_value());
    auto raw = RawSafetensors::load_dir_with_unaligned(dir.path(), c.unaligned);
    // Stays empty when the steps the case asks for succeed, so success and failure are compared
    // through one string.
    std::string error;
    if (!raw) {
      error = raw.error().what();
    } else if (c.op == Op::Tensor) {
      // The same bytes are often run through both lookups, since a bad range reads "out of range"
      // here and "out of bounds for mmap" with the offsets from tensor_owned.
      auto t = raw->tensor(c.tensor);
      if (!t) error = t.error().what();
    } else if (c.op == Op::Owned) {
      auto t = raw->tensor_owned(c.tensor);
      if (!t) error = t.error().what();
    }
    std::string expected = c.expected;
    // Loops because the parse errors name the file twice, once from the open step and once from
    // the parser.
    for (size_t pos; (pos = expected.find("{d}")) != std::string::npos;) expected.replace(pos, 3, dir.path().string());
    if (expected.empty()) {
      EXPECT_EQ(error, "");
    } else if (c.prefix) {
      EXPECT_TRUE(error.starts_with(expected)) << error;
      // A bare prefix would pass the check above, so the length shows that some cause follows it.
      EXPECT_GT(error.size(), expected.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(error, expected);
    }
  }
}

TEST(RawSafetensors, DirectoryErrors) {
  bw::TempDir dir;
  const fs::path missing = dir.path() / "nope";
  auto raw = RawSafetensors::load_dir_with_unaligned(missing, false);
  ASSERT_FALSE(raw);
  // The rest of the message is the system's own wording, so only the part before it is fixed.
  EXPECT_TRUE(raw.error().what().starts_with("read checkpoint dir " + missing.string() + ": ")) << raw.error().what();

  // A directory and a dangling link carrying the extension: the file's own error wrapped in "open {}".
  fs::create_directory(dir.path() / "a.safetensors");
  raw = RawSafetensors::load_dir_with_unaligned(dir.path(), false);
  ASSERT_FALSE(raw);
  const std::string a = (dir.path() / "a.safetensors").string();
  EXPECT_EQ(raw.error().what(), fmt::format("open {}: mmap {}: not a regular file", a, a));

  // The directory has to go first: files are taken in path order, so a.safetensors would fail the
  // load before the link is reached.
  fs::remove(dir.path() / "a.safetensors");
  // The target "gone" is never created. The link still counts as a candidate and fails the load
  // instead of being skipped.
  fs::create_symlink(dir.path() / "gone", dir.path() / "b.safetensors");
  raw = RawSafetensors::load_dir_with_unaligned(dir.path(), false);
  ASSERT_FALSE(raw);
  const std::string b = (dir.path() / "b.safetensors").string();
  EXPECT_EQ(raw.error().what(), fmt::format("open {}: open {}: No such file or directory", b, b));
}

TEST(RawSafetensors, MergesFilesInPathOrder) {
  bw::TempDir dir;
  bw::SafetensorsOptions first;
  first.metadata = {{"shared", "from-a"}, {"only_a", "1"}};
  bw::SafetensorsOptions second;
  second.metadata = {{"shared", "from-b"}};
  // Turns off the padding that the default options give, so this file's data is not placed on a
  // 16384 boundary.
  second.alignment = 0;
  // Written before a.safetensors, so creation order cannot pass for path order in the checks
  // below.
  ASSERT_TRUE(bw::write_bytes(dir.path() / "b.safetensors", one_tensor("y", {7, 8, 9}, second)).has_value());
  ASSERT_TRUE(bw::write_bytes(dir.path() / "a.safetensors", one_tensor("x", {1, 2}, first)).has_value());

  // The packed second file loads only without the alignment requirement.
  EXPECT_FALSE(RawSafetensors::load_dir_with_unaligned(dir.path(), false));
  auto raw = RawSafetensors::load_dir_with_unaligned(dir.path(), true);
  ASSERT_TRUE(raw) << raw.error().what();
  ASSERT_EQ(raw->files().size(), 2u);
  EXPECT_EQ(raw->files()[0].path.filename(), "a.safetensors");
  // Both files define "shared"; the later path wins, while keys found in a single file are kept.
  // Tensor names differ here: a repeated one is an error, not an override.
  EXPECT_EQ(raw->metadata().at("shared"), "from-b");
  EXPECT_EQ(raw->metadata().at("only_a"), "1");
  auto names = raw->names();
  // Sorted so that the test does not depend on the order in which names are returned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"x", "y"}));
  auto y = raw->tensor("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(std::vector<uint8_t>(y->data.begin(), y->data.end()), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(y->dtype, Dtype::U8);
  EXPECT_EQ(std::vector<uint64_t>(y->shape.begin(), y->shape.end()), std::vector<uint64_t>{3});
}

TEST(RawSafetensors, OwnedTensorOutlivesLoader) {
  bw::TempDir dir;
  std::vector<float> values = {1.5f, -2.0f, 3.25f};
  ASSERT_TRUE(bw::write_safetensors(dir.path() / "model.safetensors",
                                    {{"w", Dtype::F32, {3}, bw::le_bytes(std::span<const float>(values))}})
                  .has_value());
  // Declared outside the block so that it is still alive when the loader is destroyed at the
  // closing brace.
  zov_safetensors::OwnedTensor owned;
  {
    auto raw = RawSafetensors::load_dir_with_unaligned(dir.path(), false);
    ASSERT_TRUE(raw) << raw.error().what();
    auto t = raw->tensor_owned("w");
    ASSERT_TRUE(t);
    owned = std::move(*t);
  }
  // Removing the file as well shows that the tensor needs neither the loader nor the path; on
  // POSIX systems a mapping stays valid after its file is unlinked.
  fs::remove_all(dir.path() / "model.safetensors");
  // An aligned load requires both the data start and the tensor's begin to be multiples of 16384,
  // so their sum is one too.
  EXPECT_EQ(owned.offset % 16384, 0u);
  ASSERT_EQ(owned.length, 12u);
  float back[3];
  // Copies the 3 * 4 = 12 bytes out rather than reading them through a float pointer, which avoids
  // aliasing and alignment questions.
  std::memcpy(back, owned.data().data(), sizeof back);
  EXPECT_EQ(std::vector<float>(back, back + 3), values);
}

}  // namespace
}  // namespace vorel_core::raw_safetensors
