#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/metal/tests/support.h"

namespace platform::metal::test {
namespace {

struct AxpbParams {
  uint32_t len;
  float a;
  float b;
};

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
    enc->set_compute_pipeline_state(gpu.pipeline("test_axpb", fast));
    enc->set_buffer(xb, 0, 0);
    enc->set_buffer(yb, 0, 1);
    const AxpbParams p{static_cast<uint32_t>(n), 1.5f, 2.0f};
    enc->set_bytes(&p, sizeof p, 2);
    enc->dispatch_threadgroups({(n + 255) / 256, 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted);
    const auto y = read<float>(*yb, n + 24);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], static_cast<float>(1.5 * x[i] + 2.0)) << i;  // exact in f32
    for (size_t i = n; i < n + 24; ++i) ASSERT_EQ(y[i], 0.0f);
  }
}

}  // namespace
}  // namespace platform::metal::test
