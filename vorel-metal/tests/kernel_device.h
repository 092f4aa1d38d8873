// The device of the kernel tests: both builds of the text kernel library on the system device,
// buffers from host vectors, and a scoped worker count.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/metal/src/device.h"
#include "platform/metal/src/worker_pool.h"
#include "zov_kernels/tq1s_library.h"

namespace vorel_metal::model::kernel_test {

struct KernelDevice {
  std::shared_ptr<platform::metal::Device> device = platform::metal::create_system_default_device();
  std::shared_ptr<platform::metal::Library> det = device->new_library(zov_kernels_tq1s_det::library_bytes());
  std::shared_ptr<platform::metal::Library> fast = device->new_library(zov_kernels_tq1s_fast::library_bytes());
  std::shared_ptr<platform::metal::CommandQueue> queue = device->new_command_queue();

  template <class T>
  std::shared_ptr<platform::metal::Buffer> buffer(const std::vector<T>& v) {
    return device->new_buffer(v.data(), std::max<size_t>(1, v.size() * sizeof(T)));
  }
};

struct WorkerCount {
  unsigned saved = platform::metal::WorkerPool::instance().worker_count();
  explicit WorkerCount(unsigned n) { platform::metal::set_worker_count(n); }
  ~WorkerCount() { platform::metal::set_worker_count(saved); }
};

}  // namespace vorel_metal::model::kernel_test
