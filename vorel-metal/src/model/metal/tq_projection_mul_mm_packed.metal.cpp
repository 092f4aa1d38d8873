// Text-only matrix projections (tq_mul_mm.h): the packed TQ4 forms, reading 20-byte blocks (d0,
// d1, 16 code bytes) from one buffer, and the single `_f16_scales` 16-row forms, which compute
// exactly what their base forms compute (the host binds the weight's scale_halves buffer).
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"

namespace ZOV_KERNEL_NS {

ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_packed, .format = 4, .packed = true);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_16_packed, .format = 4, .nr1 = 16, .packed = true);

ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_16_f16_scales, .format = 4, .nr1 = 16);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_prerot_nr1_16_f16_scales, .format = 8, .nr1 = 16);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_16_f16_scales_fp16acc, .format = 4, .nr1 = 16, .half_acc = true);

}  // namespace ZOV_KERNEL_NS
