/*
 * Drives the platform layer through its own interface and checks the bytes, byte counters,
 * reference counts and error codes that come back. Tests that run work follow one order: take a
 * command buffer from the queue, encode, end the encoding, commit, wait, and only then read buffer
 * contents, since a read before the wait could race with the run. The default device and the
 * capture manager are shared within the process. The allocation tests therefore compare against a
 * size read at their start, and tests that install a hook or a backend remove it again before they
 * end.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/metal/src/capture.h"
#include "platform/metal/tests/support.h"

namespace platform::metal::test {
namespace {

// With n = 1000 the group count is (1000 + 255) / 256 = 4, so 1024 threads run for 1000 elements.
// The output has 24 spare floats for the surplus threads, which must leave them at the zero a new
// buffer starts with.
TEST(DevicePath, ElementwiseKernelRunsThroughTheWholePath) {
  Gpu gpu;
  ASSERT_NE(gpu.device, nullptr);
  ASSERT_NE(gpu.det, nullptr);
  ASSERT_NE(gpu.fast, nullptr);
  const size_t n = 1000;  // not a multiple of the threadgroup size
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) * 0.25f - 3.0f;
  for (bool fast : {false, true}) {
    auto xb = gpu.buffer_of(x);
    auto yb = gpu.device->new_buffer((n + 24) * sizeof(float));
    auto cb = gpu.queue->command_buffer();
    cb->set_label("axpb");
    auto enc = cb->compute_command_encoder();
    encode_axpb(*enc, gpu, xb, yb, 0, {static_cast<uint32_t>(n), 1.5f, 2.0f}, (n + 255) / 256, 256, fast);
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted);
    const auto y = read<float>(*yb, n + 24);
    // The inputs are multiples of 0.25, so the results are small multiples of 0.125 that a float
    // holds exactly (i = 999 gives x = 246.75 and y = 372.125). Equality therefore holds in both
    // builds, whether or not the multiply and add are fused.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], static_cast<float>(1.5 * x[i] + 2.0)) << i;  // exact in f32
    for (size_t i = n; i < n + 24; ++i) ASSERT_EQ(y[i], 0.0f);
  }
}

TEST(DevicePath, KernelSeesItsThreadgroupPositionAndTheBoundOffset) {
  Gpu gpu;
  const uint32_t gx = 5, gy = 3, gz = 2;
  // Sixteen bytes of lead-in, then six 32-bit words for each of the 30 threadgroups. The lead-in
  // must stay zero, which shows that nothing was written ahead of the bound offset.
  auto out = gpu.device->new_buffer(16 + gx * gy * gz * 6 * 4);
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(gpu.pipeline("test_positions"));
  enc->set_buffer(out, 16, 0);  // the kernel indexes from the offset
  enc->dispatch_threadgroups({gx, gy, gz}, {1, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted);
  const auto all = read<uint32_t>(*out, 4 + gx * gy * gz * 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i], 0u);
  size_t linear = 0;
  for (uint32_t z = 0; z < gz; ++z)
    for (uint32_t y = 0; y < gy; ++y)
      for (uint32_t x = 0; x < gx; ++x, ++linear) {
        // Records are laid out with x fastest, then y, then z: group (1, 2, 0) has linear index 2
        // * 5 + 1 = 11, so its record starts at word 4 + 66 = 70.
        const uint32_t* r = &all[4 + linear * 6];
        EXPECT_EQ((std::vector<uint32_t>(r, r + 6)), (std::vector<uint32_t>{x, y, z, gx, gy, gz})) << linear;
      }
}

TEST(Library, DescriptorIsValidatedAndFunctionsLookedUpByName) {
  Gpu gpu;
  EXPECT_EQ(gpu.det->flavour(), LibraryFlavour::kDeterministic);
  EXPECT_EQ(gpu.fast->flavour(), LibraryFlavour::kFast);
  EXPECT_EQ(gpu.det->kernel_set(), "platform_test");
  EXPECT_EQ(gpu.det->function_names(), gpu.fast->function_names());
  EXPECT_NE(gpu.det->new_function("test_axpb"), nullptr);
  EXPECT_EQ(gpu.det->new_function("test_missing"), nullptr);
  // A proper prefix of an existing name finds nothing, so lookup needs the whole name.
  EXPECT_EQ(gpu.det->new_function("test_axp"), nullptr);

  const auto good = zov_kernels_platform_test_det::library_bytes();
  struct Case {
    const char* what;
    size_t byte;  // byte to change, or SIZE_MAX to truncate
    const char* message;
  };
  // Each case damages one place and leaves the rest of the descriptor as it was, stored checksum
  // included. The expected message thus also fixes which check reports first: a bad version or
  // reserved byte is named as such, while a changed count shows up only through the checksum.
  const Case cases[] = {
      {"magic", 0, "bad magic"},
      {"version", 8, "unsupported descriptor version"},
      {"flavour", 12, "unknown flavour"},
      {"set name", 17, "is not built into this program"},
      {"count", 48, "checksum mismatch"},
      {"reserved", 53, "reserved field"},
      {"checksum", 60, "checksum mismatch"},
      {"truncated", SIZE_MAX, "expected a 64-byte kernel library descriptor"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> bytes(good.begin(), good.end());
    if (c.byte == SIZE_MAX) {
      bytes.pop_back();
    } else {
      // XOR with a nonzero value changes the byte whatever it held before.
      bytes[c.byte] ^= std::byte{0x5a};
    }
    // A fresh Error for each case, so a code or text left by the previous one cannot satisfy the
    // checks.
    Error error;
    EXPECT_EQ(gpu.device->new_library(bytes, &error), nullptr) << c.what;
    EXPECT_EQ(error.code, ErrorCode::kInvalidLibrary) << c.what;
    EXPECT_NE(error.description.find(c.message), std::string::npos) << c.what << ": " << error.description;
  }
  // The same descriptor twice gives two libraries of one table.
  EXPECT_NE(gpu.device->new_library(good), nullptr);
}

TEST(Device, NoDeviceHook) {
  // The hook outlives this call, so it is cleared before the next creation; left set, it would
  // make later tests get a null device.
  testing::set_no_device(true);
  EXPECT_EQ(create_system_default_device(), nullptr);
  testing::set_no_device(false);
  auto a = create_system_default_device();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, create_system_default_device());
}

TEST(Buffers, NewBuffersAreZeroedAlignedAndCounted) {
  auto device = create_system_default_device();
  const uint64_t before = device->current_allocated_size();
  EXPECT_EQ(device->new_buffer(0), nullptr);
  for (size_t len : {size_t{1}, size_t{4096}, size_t{16385}, size_t{1} << 20}) {
    // Dirty the allocator first so a recycled block would show.
    {
      // Freed at the end of this scope, before the buffer under test is allocated, so the
      // allocator has the chance to hand the 0xab bytes back.
      auto dirty = device->new_buffer(len);
      std::memset(dirty->contents(), 0xab, len);
    }
    auto b = device->new_buffer(len, kResourceHazardTrackingModeTracked);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length(), len);
    EXPECT_EQ(b->options(), kResourceHazardTrackingModeTracked);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->contents()) % kBufferAlignment, 0u);
    const auto* p = static_cast<const unsigned char*>(b->contents());
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(p[i], 0) << len << " " << i;
    // The counter moves by the requested length, not a rounded one: a 1-byte buffer adds 1. The
    // sum also relies on the dirty buffer having been released.
    EXPECT_EQ(device->current_allocated_size(), before + len);
    b->set_label("zov.test.buffer");
    EXPECT_EQ(b->label(), "zov.test.buffer");
  }
  EXPECT_EQ(device->current_allocated_size(), before);
  const char data[5] = {1, 2, 3, 4, 5};
  auto copy = device->new_buffer(data, sizeof data);
  EXPECT_EQ(std::memcmp(copy->contents(), data, sizeof data), 0);
}

// Resident pages of [p, p + len) (mincore).
size_t resident_bytes(const void* p, size_t len) {
  // mincore needs a page-aligned start and fills one byte per page, so len must be a multiple of
  // the page size for the vector to have room for every entry.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(len / page);
  // On failure the result is the largest size_t, which makes the callers' upper-bound checks fail
  // instead of passing on an unknown count.
  if (mincore(const_cast<void*>(p), len, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  // Only the lowest bit of an entry says whether the page is resident; the others are masked off.
  for (unsigned char c : in) n += c & 1;
  return n * page;
}

TEST(Buffers, LargeBufferCommitsMemoryOnlyWhereWritten) {
  auto device = create_system_default_device();
  const uint64_t before = device->current_allocated_size();
  constexpr size_t kGiB = size_t{1} << 30;
  auto b = device->new_buffer(kGiB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->contents()) % kBufferAlignment, 0u);
  EXPECT_EQ(device->current_allocated_size(), before + kGiB);  // counted whole, as allocated
  EXPECT_LT(resident_bytes(b->contents(), kGiB), size_t{4} << 20);
  auto* p = static_cast<unsigned char*>(b->contents());
  // Sixteen single-byte writes, 64 MiB apart, so each one lands in a different page even with 2
  // MiB pages. That would make 32 MiB resident, still under the 64 MiB limit below.
  for (size_t at = 0; at < kGiB; at += kGiB / 16) p[at + 123] = 7;
  const size_t resident = resident_bytes(b->contents(), kGiB);
  EXPECT_GE(resident, size_t{16} * 4096);
  EXPECT_LT(resident, size_t{64} << 20);  // sixteen touched pages (huge pages at most)
  // Runs after both residency measurements, because reading untouched memory may itself fault
  // pages in.
  for (size_t at = 0; at < kGiB; at += kGiB / 64 + 4096) ASSERT_EQ(p[at], at % (kGiB / 16) == 123 ? 7 : 0) << at;
  EXPECT_EQ(p[kGiB - 1], 0);
  b.reset();
  EXPECT_EQ(device->current_allocated_size(), before);
}

TEST(Buffers, NoCopyBufferKeepsItsOwnerUntilTheLastReference) {
  Gpu gpu;
  constexpr size_t kLen = 2 * kBufferAlignment;
  // One alignment unit more than kLen is allocated, so the ranges offered with a shifted start or
  // a longer length still lie inside the block. The total of three units also meets
  // aligned_alloc's rule that the size be a multiple of the alignment.
  auto owner = std::shared_ptr<void>(std::aligned_alloc(kBufferAlignment, kLen + kBufferAlignment), std::free);
  auto* base = static_cast<std::byte*>(owner.get());
  int deallocations = 0;
  // The lambda holds a copy of the owner, so each stored copy of the deallocator adds one to the
  // use count. The counter is captured by reference and must outlive the buffer.
  Deallocator deallocator = [owner, &deallocations](void*, size_t) { ++deallocations; };

  // Unaligned address or length: refused, deallocator not kept.
  EXPECT_EQ(gpu.device->new_buffer_no_copy(base + 4, kLen, 0, deallocator), nullptr);
  EXPECT_EQ(gpu.device->new_buffer_no_copy(base, kLen + 4, 0, deallocator), nullptr);
  EXPECT_EQ(gpu.device->new_buffer_no_copy(base, 0, 0, deallocator), nullptr);
  EXPECT_EQ(owner.use_count(), 2);  // only `deallocator` itself
  EXPECT_EQ(deallocations, 0);

  float* values = reinterpret_cast<float*>(base);
  for (int i = 0; i < 256; ++i) values[i] = static_cast<float>(i);
  auto wrapped = gpu.device->new_buffer_no_copy(base, kLen, 0, deallocator);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->contents(), base);
  EXPECT_TRUE(wrapped->is_no_copy());
  // The three holders are the local owner, the local deallocator and the copy kept by the buffer.
  EXPECT_EQ(owner.use_count(), 3);

  // A command buffer that uses the buffer keeps it alive after our handle is gone.
  auto out = gpu.device->new_buffer(256 * sizeof(float));
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  encode_axpb(*enc, gpu, wrapped, out, 0, {256, 1.0f, 1.0f}, 1, 256);
  enc->end_encoding();
  // Dropped after encoding but before the commit, so from here on only the encoded work keeps the
  // memory alive.
  wrapped.reset();
  EXPECT_EQ(deallocations, 0);
  cb->commit();
  cb->wait_until_completed();
  // The input at 255 is 255.0, and 255 * 1 + 1 = 256, so the kernel read the values written
  // through the caller's own pointer.
  EXPECT_EQ(read<float>(*out, 256)[255], 256.0f);
  // Completion alone is not relied on to release the buffer; once the command buffer is gone, the
  // deallocator must have run exactly once.
  cb.reset();
  EXPECT_EQ(deallocations, 1);
  // Drops the last captured copy of the owner, leaving the local pointer as the single holder.
  deallocator = nullptr;
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(Blit, CopyAndFillBetweenBuffers) {
  Gpu gpu;
  std::vector<uint8_t> src(100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  auto a = gpu.buffer_of(src);
  auto b = gpu.device->new_buffer(64);
  auto cb = gpu.queue->command_buffer();
  auto blit = cb->blit_command_encoder();
  blit->set_label("copy");
  // The fill comes first and covers all 64 bytes; the copy then overwrites 4 to 53. Run in the
  // other order, the fill would erase the copied bytes.
  blit->fill_buffer(b.get(), {0, 64}, 0xee);
  blit->copy_from_buffer(a, 10, b, 4, 50);
  // 60 + 41 = 101 exceeds the 100 source bytes, and the call throws while encoding. The encoder
  // stays usable and the refused copy leaves no trace: bytes 0 to 3 still hold the fill value.
  EXPECT_THROW(blit->copy_from_buffer(a, 60, b, 0, 41), Panic);  // past the source's end
  blit->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  const auto out = read<uint8_t>(*b, 64);
  // Destination byte i comes from source byte i - 4 + 10 = i + 6, so byte 4 holds 10 and byte 53
  // holds 59. Source values stay below 100 and cannot be mistaken for 0xee.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], i >= 4 && i < 54 ? src[i + 6] : 0xee) << i;
}

// Keeps what the capture manager hands it in memory, so a test can inspect it after the capture
// stops. It accepts a single destination and writes nothing to the output path, which it only
// stores.
class RecordingBackend : public CaptureBackend {
 public:
  bool supports_destination(CaptureDestination d) const override { return d == CaptureDestination::kGpuTraceDocument; }
  bool start(const CaptureDescriptor& d, Error*) override {
    path = d.output_path;
    return true;
  }
  void record(const CapturedCommandBuffer& cb) override { recorded.push_back(cb); }
  void stop() override { stopped = true; }
  std::string path;
  std::vector<CapturedCommandBuffer> recorded;
  bool stopped = false;
};

TEST(Capture, NoDestinationWithoutBackendAndRecordsTheCaptureObject) {
  Gpu gpu;
  CaptureManager& manager = CaptureManager::shared();
  manager.set_backend(nullptr);  // the shared manager starts with the capture-document backend
  EXPECT_FALSE(manager.supports_destination(CaptureDestination::kDeveloperTools));
  EXPECT_FALSE(manager.supports_destination(CaptureDestination::kGpuTraceDocument));
  Error error;
  // The capture is scoped to this one queue, which is why the work committed on a second queue
  // below must not be recorded.
  CaptureDescriptor desc{CaptureDestination::kGpuTraceDocument, "/tmp/x.trace", gpu.queue, nullptr};
  EXPECT_FALSE(manager.start_capture(desc, &error));
  EXPECT_EQ(error.code, ErrorCode::kUnsupported);

  auto backend = std::make_shared<RecordingBackend>();
  manager.set_backend(backend);
  EXPECT_TRUE(manager.supports_destination(CaptureDestination::kGpuTraceDocument));
  EXPECT_FALSE(manager.supports_destination(CaptureDestination::kDeveloperTools));
  ASSERT_TRUE(manager.start_capture(desc, &error)) << error.description;
  EXPECT_TRUE(manager.is_capturing());
  // A second start is refused while a capture is running, and the running capture carries on.
  EXPECT_FALSE(manager.start_capture(desc, &error));

  auto other = gpu.device->new_command_queue();
  auto buf = gpu.device->new_buffer(256 * 4);
  buf->set_label("zov.test.out");
  gpu.queue->set_label("zov.test.queue");
  for (auto& queue : {gpu.queue, other}) {
    auto cb = queue->command_buffer();
    cb->set_label("zov.test.cb");
    auto enc = cb->compute_command_encoder();
    enc->set_label("zov.test.encoder");
    // The element count is 0 because the test looks at the recorded dispatch, not at results. The
    // offset 8, the 2 groups and the 128 threads are distinct values that can be recognised in the
    // record.
    encode_axpb(*enc, gpu, buf, buf, 8, {0, 1.0f, 1.0f}, 2, 128);
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
  }
  manager.stop_capture();
  EXPECT_TRUE(backend->stopped);
  EXPECT_EQ(backend->path, "/tmp/x.trace");
  // Two command buffers ran, one per queue, and only the one from the captured queue arrives.
  ASSERT_EQ(backend->recorded.size(), 1u);
  const CapturedCommandBuffer& rec = backend->recorded[0];
  EXPECT_EQ(rec.queue_label, "zov.test.queue");
  EXPECT_EQ(rec.label, "zov.test.cb");
  ASSERT_EQ(rec.passes.size(), 1u);
  EXPECT_EQ(rec.passes[0].label, "zov.test.encoder");
  ASSERT_EQ(rec.passes[0].commands.size(), 1u);
  const CapturedCommand& d = rec.passes[0].commands[0];
  EXPECT_EQ(d.function, "test_axpb");
  EXPECT_EQ(d.grid[0], 2u);
  EXPECT_EQ(d.threadgroup[0], 128u);
  ASSERT_EQ(d.bindings.size(), 3u);
  EXPECT_EQ(d.bindings[1].buffer_label, "zov.test.out");
  EXPECT_EQ(d.bindings[1].offset, 8u);
  // The third binding is the parameter block, passed as inline bytes, so it is marked as such
  // instead of naming a buffer.
  EXPECT_TRUE(d.bindings[2].is_bytes);
  // Detaches the local backend from the shared manager, so later tests do not record into it.
  manager.set_backend(nullptr);
}

TEST(Autorelease, ScopesRunTheirBody) {
  int ran = 0;
  // The body's return value is passed through, and the pre-increment makes it 1 only if the body
  // ran a single time.
  EXPECT_EQ(autoreleasepool([&] { return ++ran; }), 1);
  { AutoreleasePool pool; }
}

}  // namespace
}  // namespace platform::metal::test
