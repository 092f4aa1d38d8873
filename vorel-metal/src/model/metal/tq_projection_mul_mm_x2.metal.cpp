// Matrix projections with two 64-row sub-tiles per threadgroup (128 x 32, 128 threads;
// tq_mul_mm.h). Shared with the audio kernel set: nothing text-only here.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"

namespace ZOV_KERNEL_NS {

ZOV_MUL_MM_KERNEL(tq3_1s_mul_mm_prerot_x2, .format = 3, .sub_tiles = 2);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_x2, .format = 4, .sub_tiles = 2);

}  // namespace ZOV_KERNEL_NS
