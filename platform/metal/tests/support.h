// Shared set-up of the device tests: the device, both builds of the test kernel set, a queue.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/metal/src/device.h"
#include "zov_kernels/platform_test_library.h"

namespace platform::metal::test {

// The order of the members matters: they are initialised as declared, so the device has to exist
// before the two libraries and the queue that are created from it.
struct Gpu {
  std::shared_ptr<Device> device = create_system_default_device();
  std::shared_ptr<Library> det = device->new_library(zov_kernels_platform_test_det::library_bytes());
  std::shared_ptr<Library> fast = device->new_library(zov_kernels_platform_test_fast::library_bytes());
  std::shared_ptr<CommandQueue> queue = device->new_command_queue();

  std::shared_ptr<ComputePipelineState> pipeline(const std::string& name, bool use_fast = false) {
    auto fn = (use_fast ? fast : det)->new_function(name);
    // The function returns a value, which rules out the ASSERT macros here. A missing kernel is
    // reported and execution goes on.
    EXPECT_NE(fn, nullptr) << name;
    Error error;
    auto p = device->new_compute_pipeline_state(fn, &error);
    EXPECT_NE(p, nullptr) << error.description;
    return p;
  }

  template <class T>
  std::shared_ptr<Buffer> buffer_of(const std::vector<T>& values) {
    return device->new_buffer(values.data(), values.size() * sizeof(T));
  }
};

// Copies raw bytes, so T must be trivially copyable, the buffer must hold `count` elements, and
// the work that fills it must have completed.
template <class T>
std::vector<T> read(const Buffer& b, size_t count) {
  std::vector<T> out(count);
  std::memcpy(out.data(), b.contents(), count * sizeof(T));
  return out;
}

}  // namespace platform::metal::test
