// Labelled and layer-input tensor dumps: file names, manifests, sequence numbers, the logged and
// returned failures, and the refusal of names and links that would write outside the dump
// directory. The label and the layer-input directory are fixed once per process, so every case
// runs in a child process.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::model::tq1s_metal::test {
namespace {

namespace fs = std::filesystem;

// Opens in binary so the comparison is byte for byte. A path that cannot be opened gives an empty
// string, so a missing dump shows up as a mismatch against the non-empty expected content.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The floats' in-memory bytes, four per value, in the host's byte order: six values give the 24
// bytes that a 2 by 3 dump must contain.
std::string f32_bytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// A directory under the build tree, emptied first.
fs::path scratch(const std::string& name) {
  // The process id keeps children that run at the same time out of each other's directories. Ids
  // are reused, so a leftover from an earlier run can have the same name, which is why the
  // directory is removed before it is created.
  const fs::path dir = fs::path(ZOV_BINARY_DIR) / "test-scratch" / fmt::format("{}-{}", name, getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Call this before the action whose log line is checked, since the sink sees nothing logged
// earlier. It stays registered until the process ends, which is harmless here because the callers
// run in child processes.
std::shared_ptr<LineSink> capture_logs() {
  auto sink = std::make_shared<LineSink>();
  vorel_core::log::add_sink(sink);
  return sink;
}

TEST(DebugDump, WritesFilesAndManifestsWithSequenceNumbers) {
  IN_CHILD_PROCESS([] {
    auto sink = capture_logs();
    debug_dump::dump_array("early", {}, std::vector<float>{1.0f});  // no label yet: nothing, no number
    CHILD_CHECK_EQ(debug_dump::SEQ.load(), 0u);
    const std::string label = fmt::format("zov-test-{}", getpid());
    const fs::path dir = fs::path(debug_dump::DUMP_ROOT) / label;
    debug_dump::set_label(label);
    debug_dump::set_label("other");  // the first label stays
    CHILD_CHECK(debug_dump::label() == label);

    // The product of the shape, 2 * 3 = 6, has to match the number of values; it is also what the
    // manifest reports as "elems".
    const std::vector<std::uint32_t> shape{2, 3};
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    debug_dump::dump_array("audio_conv_stem.conv_out.output", shape, six);
    CHILD_CHECK_EQ(slurp(dir / "audio_conv_stem.conv_out.output.0000.bin"), f32_bytes(six));
    CHILD_CHECK_EQ(slurp(dir / "audio_conv_stem.conv_out.output.0000.json"),
                   std::string(R"({"phase":"audio_conv_stem.conv_out.output","seq":0,"dtype":"F32","shape":[2,3],)"
                               R"("elems":6})"));

    // Five values for a shape of six. The refused dump still uses up number 1, as the "short.1" in
    // its message shows, so the later names in this test count on from there.
    debug_dump::dump_array("short", shape, std::vector<float>{1, 2, 3, 4, 5});
    CHILD_CHECK(sink->contains("vorel_metal::debug_dump|error|[debug_dump] short.1: shape mismatch, expected 6 "
                               "values, got 5"));
    CHILD_CHECK(!fs::exists(dir / "short.0001.bin"));
    // Two of these factors multiply to just under 2^64 and still fit in 64 bits; the third pushes
    // the product over. The overflow must be caught while multiplying, before any size is
    // compared.
    const std::vector<std::uint32_t> huge{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    debug_dump::dump_bytes("huge", "U8", huge, 1, {});
    CHILD_CHECK(sink->contains("[debug_dump] huge.2: shape product overflow"));

    // A link planted at the file name is replaced, not written through.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    // The link has to sit at the exact name the next dump will use. Numbers 0, 1 and 2 went to the
    // stem output, "short" and "huge", so "ids" gets 3, padded to four digits.
    fs::create_symlink(victim, dir / "ids.0003.bin");
    const std::uint8_t ids[] = {7, 8, 9};
    debug_dump::dump_bytes("ids", "U8", std::vector<std::uint32_t>{3}, 3, std::as_bytes(std::span(ids)));
    CHILD_CHECK_EQ(slurp(victim), std::string("keep"));
    CHILD_CHECK(!fs::is_symlink(dir / "ids.0003.bin"));
    CHILD_CHECK_EQ(slurp(dir / "ids.0003.bin"), std::string("\x07\x08\x09"));
    CHILD_CHECK_EQ(slurp(dir / "ids.0003.json"),
                   std::string(R"({"phase":"ids","seq":3,"dtype":"U8","shape":[3],"elems":3})"));
    // The phase becomes part of the file name, so its ".." parts would climb out of the label
    // directory. The refusal comes after number 4 was taken.
    debug_dump::dump_bytes("a/../../escape", "U8", std::vector<std::uint32_t>{3}, 3, std::as_bytes(std::span(ids)));
    CHILD_CHECK(sink->contains("[debug_dump] a/../../escape.4: phase would leave the dump directory"));
    fs::remove_all(dir);
  });
}

TEST(DebugDump, AbsentEmptyAndEscapingLabelsWriteNothing) {
  IN_CHILD_PROCESS([] {
    // An empty label counts as the one setting the process gets: "run1" comes too late, no label
    // is present and the dump takes no number.
    debug_dump::set_label("");
    debug_dump::set_label("run1");
    debug_dump::dump_array("x", {}, std::vector<float>{1.0f});
    CHILD_CHECK(!debug_dump::label().has_value());
    CHILD_CHECK_EQ(debug_dump::SEQ.load(), 0u);
  });
  // A second child is needed because the first has already used up its label.
  IN_CHILD_PROCESS([] {
    auto sink = capture_logs();
    debug_dump::set_label("../escape");
    CHILD_CHECK(!debug_dump::label().has_value());
    CHILD_CHECK(sink->contains("vorel_metal::debug_dump|error|[debug_dump] refusing label \"../escape\": it would "
                               "leave /tmp/zov-dump"));
  });
}

TEST(DebugDump, ForeignLinkAsTheLabelDirectoryIsRefused) {
  // Giving a link to another user is a root-only operation. The test skips here, in the parent,
  // before a child is started.
  if (::geteuid() != 0) GTEST_SKIP() << "planting a link owned by another user needs root";
  IN_CHILD_PROCESS([] {
    const std::string label = fmt::format("zov-test-link-{}", getpid());
    const fs::path target = scratch("dump-link-target");
    // No label has been set yet, so the root may not exist, and a symlink can be created only
    // inside an existing directory.
    fs::create_directories(debug_dump::DUMP_ROOT);
    const fs::path link = fs::path(debug_dump::DUMP_ROOT) / label;
    fs::create_symlink(target, link);
    // lchown changes the owner of the link itself; chown would follow it and change the target,
    // leaving a link that belongs to the caller.
    CHILD_CHECK(::lchown(link.c_str(), 65534, 65534) == 0);  // as if planted by another user
    debug_dump::set_label(label);
    debug_dump::dump_array("x", {}, std::vector<float>{1.0f});
    // Nothing may arrive through the link, and the unchanged counter below shows that the dump
    // stopped before it took a number.
    CHILD_CHECK(fs::is_empty(target));
    CHILD_CHECK_EQ(debug_dump::SEQ.load(), 0u);
    // Removes the link alone; the target directory needs its own removal on the next line.
    fs::remove(link);
    fs::remove_all(target);
  });
}

// Callers pass temporary vectors that are gone before flush_pending reads the buffer, so the
// buffer must not depend on the vector's storage.
buffers::MetalBufferHandle f32_buffer(const std::vector<float>& values) {
  return ok(new_shared_f32_buffer_from_slice(values, "dump.test"));
}

TEST(LayerInputDump, FlushWritesNamedFilesAndStopsAtTheFirstError) {
  IN_CHILD_PROCESS([] {
    // scratch creates the parent but not "nested", so the directory check after the flush proves
    // that the dump code made it. The variable is set before the first dump because the directory
    // is read once per process.
    const fs::path dir = scratch("layer-dump") / "nested";
    ::setenv("ZOV_DUMP_LAYER_INPUTS", dir.c_str(), 1);
    auto sink = capture_logs();
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    // Numbers are given out at the flush, so the first file written carries 12, as "_s0012". The
    // layer is padded to two digits in the same way, 3 becoming "l03".
    dump_inputs::SEQ.store(12);
    dump_inputs::queue_dump("qkv_input", 3, 2, 3, f32_buffer(six));
    dump_inputs::queue_dump("../qkv_input", 3, 2, 3, f32_buffer(six));  // refused
    CHILD_CHECK(sink->contains("vorel_metal::model::tq1s_metal::dump_inputs|error|[dump_inputs] refusing label "
                               "\"../qkv_input\": it would leave the dump directory"));
    CHILD_CHECK_EQ(dump_inputs::pending_count(), 1u);
    ok(dump_inputs::flush_pending());
    CHILD_CHECK(fs::is_directory(dir));
    CHILD_CHECK_EQ(slurp(dir / "qkv_input_l03_s0012.bin"), f32_bytes(six));
    CHILD_CHECK_EQ(slurp(dir / "qkv_input_l03_s0012.json"),
                   std::string(R"({"label":"qkv_input","layer":3,"seq":12,"rows":2,"cols":3})"));

    // Layer 100 and number 12345 are wider than the padding. The names must grow to "l100" and
    // "s12345" and not be cut, or different dumps could share a file.
    dump_inputs::SEQ.store(12345);
    // One row of two f32 values needs 8 bytes and the buffer has 12; the file must hold the first
    // 8 alone.
    dump_inputs::queue_dump("mlp_input", 100, 1, 2, f32_buffer({7, 8, 9}));  // a longer buffer is fine
    dump_inputs::queue_dump("o_input", 0, 2, 3, f32_buffer({1, 2, 3, 4}));  // 16 bytes for 24
    dump_inputs::queue_dump("down_input", 0, 1, 1, f32_buffer({1}));
    auto flushed = dump_inputs::flush_pending();
    CHILD_CHECK(!flushed);
    CHILD_CHECK_EQ(flushed.error().what(), std::string("flush_pending o_input: buffer is 16 bytes, need 24"));
    CHILD_CHECK_EQ(slurp(dir / "mlp_input_l100_s12345.bin"), f32_bytes({7, 8}));
    CHILD_CHECK_EQ(dump_inputs::pending_count(), 0u);  // the entry after the failure is dropped
    CHILD_CHECK(!fs::exists(dir / "down_input_l00_s12346.bin"));

    // A directory in the way of a data file fails the flush with the system error.
    fs::create_directory(dir / "down_input_l00_s12346.bin");
    // The directory blocks number 12346, the one after mlp_input. That the flush runs into it
    // shows that the undersized o_input was refused before it took a number.
    dump_inputs::queue_dump("down_input", 0, 1, 1, f32_buffer({1}));
    flushed = dump_inputs::flush_pending();
    CHILD_CHECK(!flushed);
    CHILD_CHECK_EQ(flushed.error().what(), std::string("dump bin: Is a directory (os error 21)"));
    fs::remove_all(dir.parent_path());
  });
}

// Dumps queued while a recording is encoded belong to it: a dropped recording takes them along.
TEST(LayerInputDump, ADroppedRecordingDiscardsItsQueuedDumps) {
  IN_CHILD_PROCESS([] {
    const fs::path dir = scratch("layer-dump-drop");
    ::setenv("ZOV_DUMP_LAYER_INPUTS", dir.c_str(), 1);
    const std::vector<float> one{1};
    // Queued outside any recording, so the failure of the one below must not touch it.
    dump_inputs::queue_dump("before", 0, 1, 1, f32_buffer(one));
    auto dropped = the_runtime().with_command_recording(
        "drop.cb", "drop.enc", [&](recording::Tq1sCommandBufferRecording&) -> vorel_core::Result<void> {
          dump_inputs::queue_dump("inside", 0, 1, 1, f32_buffer(one));
          // Failing the work makes with_command_recording drop the recording and return the error.
          // Of the two queued dumps one is left.
          return vorel_core::fail("work failed");
        });
    CHILD_CHECK(!dropped);
    CHILD_CHECK_EQ(dump_inputs::pending_count(), 1u);
    // Set after queueing and still in time, as numbers are given out at the flush: "before" gets
    // 0, and "inside" would have been 1 had it survived.
    dump_inputs::SEQ.store(0);
    ok(dump_inputs::flush_pending());
    CHILD_CHECK(fs::exists(dir / "before_l00_s0000.bin"));
    CHILD_CHECK(!fs::exists(dir / "inside_l00_s0001.bin"));
    fs::remove_all(dir);
  });
}

TEST(LayerInputDump, EmptyVariableOrForeignLinkMeansNoDumps) {
  IN_CHILD_PROCESS([] {
    ::setenv("ZOV_DUMP_LAYER_INPUTS", "", 1);
    dump_inputs::queue_dump("qkv_input", 0, 1, 1, f32_buffer({1}));
    CHILD_CHECK_EQ(dump_inputs::pending_count(), 0u);
    ok(dump_inputs::flush_pending());
    CHILD_CHECK(!dump_inputs::dump_dir().has_value());
  });
  // The root check stands after the first child, so the empty-variable case also runs for ordinary
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "planting a link owned by another user needs root";
  IN_CHILD_PROCESS([] {
    const fs::path base = scratch("layer-dump-link");
    fs::create_directory(base / "real");
    fs::create_symlink(base / "real", base / "link");
    CHILD_CHECK(::lchown((base / "link").c_str(), 65534, 65534) == 0);
    ::setenv("ZOV_DUMP_LAYER_INPUTS", (base / "link" / "dumps").c_str(), 1);
    dump_inputs::queue_dump("qkv_input", 0, 1, 1, f32_buffer({1}));
    CHILD_CHECK(!dump_inputs::dump_dir().has_value());
    // Not even the "dumps" directory may have been created through the link.
    CHILD_CHECK(fs::is_empty(base / "real"));
    fs::remove_all(base);
  });
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal::test
