// Elementwise utility kernels (copy, fill, bf16 -> f32 cast) and the element-range helper shared
// by the elementwise kernels of later sources. One thread per element over a 1-D grid; thread
// gid >= len does nothing. Each kernel has a range entry that runs a run of threadgroups as one
// contiguous element loop.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_common.h"
#include "vorel-metal/src/model/metal/tq_params.h"

namespace ZOV_KERNEL_NS {

namespace tq_elementwise {

// Elements [first, first + count) of threadgroups [begin, end) of a 1-D grid, clipped to `len`.
struct ElementRange {
  uint64_t first = 0;
  uint64_t count = 0;
};
inline ElementRange elements(const platform::metal::KernelArgs& args, uint64_t begin, uint64_t end, uint32_t len) {
  const uint64_t n = args.threads_per_threadgroup_total();
  const uint64_t first = begin * n;
  const uint64_t last = end * n < len ? end * n : len;
  return first < last ? ElementRange{first, last - first} : ElementRange{first, 0};
}

}  // namespace tq_elementwise

// Defines kernel `name` and its range entry from `body(args, first, count)`, which handles the
// element range of the threadgroups given. Every elementwise kernel runs 256 threads per
// threadgroup, one element each: that is its launch shape.
#define TQ1S_ELEMENTWISE_KERNEL(name, record_type, record_index, body)                                     \
  inline void name##_elements(const platform::metal::KernelArgs& args, uint64_t begin, uint64_t end) {      \
    const auto p = args.record<record_type>(record_index);                                                  \
    const tq_elementwise::ElementRange r = tq_elementwise::elements(args, begin, end, p.len);               \
    if (r.count) body(args, p, r.first, r.count);                                                           \
  }                                                                                                          \
  void name(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext& tg) {       \
    const uint64_t linear = tg.position.x;                                                                   \
    name##_elements(args, linear, linear + 1);                                                               \
  }                                                                                                          \
  void name##_range(const platform::metal::KernelArgs& args, const platform::metal::ThreadgroupContext&,    \
                    uint64_t begin, uint64_t end) {                                                          \
    name##_elements(args, begin, end);                                                                       \
  }                                                                                                          \
  ZOV_KERNEL_WITH_RANGE(name, name##_range, fixed_threads(256))

using ::vorel_metal::model::metal::Tq1sFillU32Params;
using ::vorel_metal::model::metal::Tq1sUnaryParams;

// Buffers x, y, params: y[i] = x[i] on elements of type T.
template <class T>
inline void buffer_copy_body(const platform::metal::KernelArgs& args, const Tq1sUnaryParams&, uint64_t first,
                             uint64_t count) {
  const T* x = args.const_view<T>(0).range(first, count);
  T* y = args.view<T>(1).range(first, count);
  for (uint64_t i = 0; i < count; ++i) y[i] = x[i];
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_buffer_copy_f32, Tq1sUnaryParams, 2, buffer_copy_body<float>);
TQ1S_ELEMENTWISE_KERNEL(tq1s_buffer_copy_u8, Tq1sUnaryParams, 2, buffer_copy_body<uint8_t>);

// Buffers y (32-bit words), params (Tq1sFillU32Params).
inline void buffer_fill_f32_bits_body(const platform::metal::KernelArgs& args, const Tq1sFillU32Params& p,
                                      uint64_t first, uint64_t count) {
  uint32_t* y = args.view<uint32_t>(0).range(first, count);
  for (uint64_t i = 0; i < count; ++i) y[i] = p.bits;
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_buffer_fill_f32_bits, Tq1sFillU32Params, 1, buffer_fill_f32_bits_body);

// Buffers x (bf16 bits), y (f32), params; exact widening.
inline void cast_bf16_to_f32_body(const platform::metal::KernelArgs& args, const Tq1sUnaryParams&, uint64_t first,
                                  uint64_t count) {
  const uint16_t* x = args.const_view<uint16_t>(0).range(first, count);
  float* y = args.view<float>(1).range(first, count);
  for (uint64_t i = 0; i < count; ++i) y[i] = zov_numeric::bf16_bits_to_f32(x[i]);
}
TQ1S_ELEMENTWISE_KERNEL(tq1s_cast_bf16_to_f32, Tq1sUnaryParams, 2, cast_bf16_to_f32_body);

}  // namespace ZOV_KERNEL_NS
