// Matrix projections of f32 activations, 64 weight rows by 32 or 64 activation rows per
// threadgroup (tq_mul_mm.h): f32 and half accumulators, the paired 64 x 32 tile and the TQ4
// experiment kernels. Shared with the audio kernel set: nothing text-only here.
#include "platform/metal/src/kernel.h"
#include "vorel-metal/src/model/metal/tq_mul_mm.h"

namespace ZOV_KERNEL_NS {

// 64 x 32, 128 threads.
ZOV_MUL_MM_KERNEL(tq3_1s_mul_mm_prerot, .format = 3);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot, .format = 4);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_prerot, .format = 8);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc, .format = 4, .half_acc = true);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_prerot_fp16acc, .format = 8, .half_acc = true);

// 64 x 64, 256 threads.
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_64, .format = 4, .nr1 = 64);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm_prerot_nr1_64, .format = 8, .nr1 = 64);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_nr1_64_fp16acc, .format = 4, .nr1 = 64, .half_acc = true);

// Paired 64 x 32 per weight, 256 threads.
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm2_prerot, .format = 4, .weights = 2);
ZOV_MUL_MM_KERNEL(tq8_1s_mul_mm2_prerot, .format = 8, .weights = 2);

// TQ4 experiment kernels, shaped like tq4_1s_mul_mm_prerot_fp16acc; the pipelined form differs
// from it only in the GPU's staging order, so it computes the same.
using tq_mul_mm::Experiment;
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_ablate_skip_mma, .format = 4, .half_acc = true,
                  .experiment = Experiment::kSkipMma);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_ablate_fake_a_stage, .format = 4, .half_acc = true,
                  .experiment = Experiment::kFakeA);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_ablate_fake_b_stage, .format = 4, .half_acc = true,
                  .experiment = Experiment::kFakeB);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_half_dequant, .format = 4, .half_acc = true,
                  .experiment = Experiment::kHalfDequant);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_fake_dequant, .format = 4, .half_acc = true,
                  .experiment = Experiment::kFakeDequant);
ZOV_MUL_MM_KERNEL(tq4_1s_mul_mm_prerot_fp16acc_fp4_sim, .format = 4, .half_acc = true,
                  .experiment = Experiment::kFp4Sim);
ZOV_MUL_MM_KERNEL_SHAPED(tq4_1s_mul_mm_prerot_fp16acc_pipelined, fixed_threads(128).with_threadgroup_memory(0, 16384),
                         .format = 4, .half_acc = true);

}  // namespace ZOV_KERNEL_NS
