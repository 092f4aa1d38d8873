// Matrix projections with 16 activation rows per tile (64 x 16; tq_mul_mm.h): single (128
// threads) and paired (256 threads) tiles of pre-rotated input, and the fused-rotation forms that
// rotate un-rotated input while staging it. The `_f16_scales` paired forms compute exactly what
// their base forms compute (the host binds the weight's scale_halves buffer). Shared with the
// audio kernel set: nothing text-only here.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"

namespace ZOV_KERNEL_NS {

ZOV_MUL_MM_KERNEL(tq3_1s_mul_mm_prerot_nr1_16, .format = 3, .nr1 = 16);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_16, .format = 4, .nr1 = 16);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_prerot_nr1_16, .format = 8, .nr1 = 16);

ZOV_MUL_MM_KERNEL(tq3_1s_mul_mm2_prerot_nr1_16, .format = 3, .nr1 = 16, .weights = 2);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm2_prerot_nr1_16, .format = 4, .nr1 = 16, .weights = 2);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm2_prerot_nr1_16, .format = 8, .nr1 = 16, .weights = 2);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm2_prerot_nr1_16_f16_scales, .format = 4, .nr1 = 16, .weights = 2);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm2_prerot_nr1_16_f16_scales, .format = 8, .nr1 = 16, .weights = 2);

ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_fusedrot_nr1_16, .format = 4, .nr1 = 16, .fused_rotation = true);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_fusedrot_nr1_16, .format = 8, .nr1 = 16, .fused_rotation = true);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm2_fusedrot_nr1_16, .format = 4, .nr1 = 16, .weights = 2, .fused_rotation = true);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm2_fusedrot_nr1_16, .format = 8, .nr1 = 16, .weights = 2, .fused_rotation = true);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm2_fusedrot_nr1_16_f16_scales, .format = 4, .nr1 = 16, .weights = 2,
                  .fused_rotation = true);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm2_fusedrot_nr1_16_f16_scales, .format = 8, .nr1 = 16, .weights = 2,
                  .fused_rotation = true);

}  // namespace ZOV_KERNEL_NS
