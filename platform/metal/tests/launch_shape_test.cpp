// Launch shapes: what each kernel declares at its registration, and the command buffer failure of a
// dispatch of another shape.
#include <gtest/gtest.h>

#include <string>

#include "platform/metal/tests/support.h"

namespace platform::metal::test {
namespace {

using namespace platform::metal::launch;

// One dispatch of `kernel` on one threadgroup of `threads`, with threadgroup memory 0 of `tg0`
// bytes; returns the command buffer's error text ("" when it completed).
std::string dispatch_error(Gpu& gpu, const std::shared_ptr<ComputePipelineState>& pipeline, Size threads,
                           size_t tg0 = 0) {
  // One buffer serves all four binding slots, so kernels with different argument lists can share
  // this helper. It is large enough for the 8 rows of 32 floats, 1024 bytes, that test_lane_ops
  // writes.
  auto out = gpu.device->new_buffer(4096);
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  enc->set_compute_pipeline_state(pipeline);
  for (uint32_t i = 0; i < 4; ++i) enc->set_buffer(out, 0, i);
  const uint32_t record[3] = {0, 0, 0};
  // Must follow the loop, since it replaces the buffer just bound at index 2. There test_arith
  // finds its operation number, and zero picks a valid one.
  enc->set_bytes(record, sizeof record, 2);
  // A size of 0 leaves the slot unset, which is how the table tests a kernel whose threadgroup
  // memory is missing.
  if (tg0) enc->set_threadgroup_memory_length(tg0, 0);
  enc->dispatch_threadgroups({1, 1, 1}, threads);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  if (cb->status() == CommandBufferStatus::kCompleted) return "";
  // A function that returns a string cannot use the ASSERT form, so a wrong status is recorded and
  // the text is still returned.
  EXPECT_EQ(cb->status(), CommandBufferStatus::kError);
  return cb->error() ? cb->error()->description : "no error";
}

TEST(LaunchShape, MisShapedDispatchFailsItsCommandBufferNamingTheKernel) {
  Gpu gpu;
  struct Case {
    const char* kernel;
    Size threads;
    size_t tg0;
    const char* error;  // "" for a dispatch that fits
  };
  const Case cases[] = {
      {"test_lane_ops", {32, 1, 1}, 0, ""},
      {"test_lane_ops", {64, 1, 1}, 0,
       "kernel test_lane_ops launch shape: dispatched with 64x1x1 threads per threadgroup, written for 32x1x1"},
      {"test_lane_ops", {32, 2, 1}, 0,
       "kernel test_lane_ops launch shape: dispatched with 32x2x1 threads per threadgroup, written for 32x1x1"},
      {"test_arith", {8, 4, 1}, 0, ""},  // a total of 32: any arrangement of whole simdgroups
      {"test_arith", {48, 1, 1}, 0,
       "kernel test_arith launch shape: dispatched with 48x1x1 threads per threadgroup, written for a multiple of 32 "
       "up to 1024"},
      {"test_threadgroup_poison", {1, 1, 1}, 64, ""},
      {"test_threadgroup_poison", {1, 1, 1}, 0,
       "kernel test_threadgroup_poison launch shape: threadgroup memory 0 is 0 bytes, the kernel needs 4"},
  };
  // All cases share one queue, so a fitting dispatch after a failing one also shows that a failed
  // command buffer does not block those that follow.
  for (const Case& c : cases) EXPECT_EQ(dispatch_error(gpu, gpu.pipeline(c.kernel), c.threads, c.tg0), c.error) << c.kernel;
}

TEST(LaunchShape, LaterDispatchesAreSkippedAfterAMisShapedOne) {
  Gpu gpu;
  auto y = gpu.device->new_buffer(256 * 4);
  auto cb = gpu.queue->command_buffer();
  auto enc = cb->compute_command_encoder();
  // Adds 1 to each element in place, so the value of y counts how many of these dispatches ran.
  encode_axpb(*enc, gpu, y, y, 0, {256, 1.0f, 1.0f}, 1, 256);
  enc->set_compute_pipeline_state(gpu.pipeline("test_lane_ops"));
  // Sixteen threads where the kernel is written for exactly 32.
  enc->dispatch_threadgroups({1, 1, 1}, {16, 1, 1});
  encode_axpb(*enc, gpu, y, y, 0, {256, 1.0f, 1.0f}, 1, 256);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), CommandBufferStatus::kError);
  EXPECT_EQ(cb->error()->code, ErrorCode::kKernelFault);
  // Starting from 0, one run leaves 1 and two runs would leave 2.
  EXPECT_EQ(read<float>(*y, 1)[0], 1.0f);  // the first dispatch ran, the last one did not
}

// The empty body cannot fail by itself, so an error can come only from the missing launch shape.
void undeclared_kernel(const KernelArgs&, const ThreadgroupContext&) {}

TEST(LaunchShape, UndeclaredKernelFailsEveryDispatch) {
  // The empty braces at the end of the entry stand where a launch shape would be. Registration
  // accepts such a kernel; the failure comes at dispatch.
  const KernelTable& table = register_kernel_table("launch_shape_test", LibraryFlavour::kDeterministic,
                                                   {{"undeclared_kernel", &undeclared_kernel, nullptr, {}}});
  EXPECT_EQ(undeclared_kernels(table), std::vector<std::string>{"undeclared_kernel"});
  Gpu gpu;
  auto library = gpu.device->new_library(table.descriptor);
  ASSERT_NE(library, nullptr);
  auto pipeline = gpu.device->new_compute_pipeline_state(library->new_function("undeclared_kernel"));
  // Even a single thread without threadgroup memory, which any_threads() would accept, is refused.
  EXPECT_EQ(dispatch_error(gpu, pipeline, {1, 1, 1}),
            "kernel undeclared_kernel launch shape: the kernel declares no launch shape");
}

TEST(LaunchShape, EveryTestKernelDeclaresItsShape) {
  // Both builds of the test kernels are checked, as each has its own table; a kernel added without
  // a shape is then listed by name in the failure.
  for (auto bytes : {zov_kernels_platform_test_det::library_bytes(), zov_kernels_platform_test_fast::library_bytes()}) {
    Error error;
    const KernelTable* table = resolve_library_descriptor(bytes, &error);
    // Stops here on a null table, since the next check dereferences it.
    ASSERT_NE(table, nullptr) << error.description;
    EXPECT_EQ(undeclared_kernels(*table), std::vector<std::string>{}) << flavour_name(table->flavour);
  }
}

TEST(LaunchShape, ShapeRules) {
  const size_t none[kMaxThreadgroupMemoryBindings] = {};
  EXPECT_EQ(launch_shape_mismatch(fixed_threads(8, 4, 2), {8, 4, 2}, none), "");
  // Both shapes have 64 threads in total, so a fixed shape is compared dimension by dimension and
  // not by its product.
  EXPECT_NE(launch_shape_mismatch(fixed_threads(8, 4, 2), {8, 8, 1}, none), "");
  EXPECT_EQ(launch_shape_mismatch(threads_multiple_of(32, 256), {256, 1, 1}, none), "");
  // 512 is a multiple of 32, so only the upper bound of 256 rejects it.
  EXPECT_EQ(launch_shape_mismatch(threads_multiple_of(32, 256), {512, 1, 1}, none),
            "dispatched with 512x1x1 threads per threadgroup, written for a multiple of 32 up to 256");
  EXPECT_EQ(launch_shape_mismatch(any_threads(), {1, 1, 1}, none), "");
  // Slot 3 holds exactly the 100 bytes asked for, which is enough: the declared size is a minimum,
  // as the 64 bytes given to a kernel needing 4 show above.
  const size_t tg[kMaxThreadgroupMemoryBindings] = {0, 0, 0, 100};
  const LaunchShape needs = any_threads().with_threadgroup_memory(3, 100);
  EXPECT_EQ(launch_shape_mismatch(needs, {1, 1, 1}, tg), "");
  EXPECT_EQ(launch_shape_mismatch(needs, {1, 1, 1}, none), "threadgroup memory 3 is 0 bytes, the kernel needs 100");
}

}  // namespace
}  // namespace platform::metal::test
