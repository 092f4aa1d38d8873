#include "vorel-metal/src/audio_metal/tq4.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <vector>

#include "vorel-metal/src/audio_metal/encode_checks.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::audio_metal::tq4 {

using buffers::AudioDispatchBinding;
using model::metal::Tq1sMulMmParams;
using model::metal::Tq1sRotateHiddenParams;
using platform::metal::Size;
using encode_checks::product;
using vorel_core::fail;

namespace {

constexpr std::uint64_t kScaleBytes = 4;  // two fp16 scales per block

Result<AudioMetalTq4Weight> upload(std::span<const std::byte> scales, std::span<const std::byte> qs,
                                   std::uint64_t out_features, std::uint64_t blocks_per_row, std::string_view name) {
  AudioMetalRuntime* runtime = ZOV_TRY(buffers::runtime());
  AudioMetalBuffer s = ZOV_TRY(runtime->new_buffer_with_data(scales, fmt::format("{}.tq4.scales", name)));
  AudioMetalBuffer q = ZOV_TRY(runtime->new_buffer_with_data(qs, fmt::format("{}.tq4.qs", name)));
  return AudioMetalTq4Weight{std::move(s), std::move(q), blocks_per_row * 32, out_features, blocks_per_row};
}

// The record of both matrix kernels, and the checks every projection makes: rows and the weight's
// shape fit 32 bits, the weight's buffers hold its blocks, the input holds rows x in_features
// values of `input_elem` bytes and the f32 result rows x out_features.
Result<Tq1sMulMmParams> mul_mm_params(std::string_view stage, const AudioMetalTq4Weight& w,
                                      const AudioMetalBuffer& input, std::uint64_t input_elem,
                                      const AudioMetalBuffer& result, std::uint64_t rows) {
  if (w.blocks_per_row == 0 || w.in_features != w.blocks_per_row * 32 || w.out_features == 0)
    return fail(fmt::format("{}: weight shape {} x {} with {} blocks per row is not a TQ4 matrix", stage,
                            w.out_features, w.in_features, w.blocks_per_row));
  const Tq1sMulMmParams p{ZOV_TRY(checked_u32(w.in_features, stage, "n_k")),
                          ZOV_TRY(checked_u32(w.out_features, stage, "n_r0")),
                          ZOV_TRY(checked_u32(rows, stage, "n_r1")),
                          0,
                          ZOV_TRY(checked_u32(w.blocks_per_row, stage, "blocks_per_row")),
                          static_cast<std::uint32_t>(kTq4CodeBytes)};
  const std::uint64_t blocks = ZOV_TRY(product(stage, {w.out_features, w.blocks_per_row}));
  const auto check = [&](const AudioMetalBuffer& b, std::uint64_t need, std::string_view what) -> Result<void> {
    if (b.len() < need) return fail(fmt::format("{}: {} has {} bytes, expected >= {}", stage, what, b.len(), need));
    return {};
  };
  ZOV_TRY(check(w.scales, ZOV_TRY(product(stage, {blocks, kScaleBytes})), "weight scales"));
  ZOV_TRY(check(w.qs, ZOV_TRY(product(stage, {blocks, kTq4CodeBytes})), "weight codes"));
  ZOV_TRY(check(input, ZOV_TRY(product(stage, {rows, w.in_features, input_elem})), "input"));
  ZOV_TRY(check(result, ZOV_TRY(product(stage, {rows, w.out_features, 4})), "f32 result"));
  return p;
}

Result<void> encode_mul_mm(AudioMetalRuntime& runtime, Encoder& encoder, std::string_view kernel,
                           const AudioMetalBuffer& input, const AudioMetalTq4Weight& w, const AudioMetalBuffer& result,
                           const Tq1sMulMmParams& p) {
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(input, 0), AudioDispatchBinding::buffer(w.scales, 0),
      AudioDispatchBinding::buffer(w.qs, 0), AudioDispatchBinding::record(p), AudioDispatchBinding::buffer(result, 0)};
  const buffers::AudioThreadgroupMemory memory[] = {{0, 8192}};
  return buffers::encode_audio_dispatch(runtime, encoder, kernel, bindings,
                                        Size{ceil_div(p.n_r1, 32), ceil_div(p.n_r0, 64), 1}, Size{128, 1, 1}, memory);
}

Result<void> check_out_width(std::string_view stage, const AudioMetalTq4Weight& w, std::uint64_t out_width) {
  if (out_width != w.out_features)
    return fail(fmt::format("{}: output width {} != weight out_features {}", stage, out_width, w.out_features));
  return {};
}

// Checks the bias step before the product is encoded, so that a bad bias or output encodes nothing.
Result<void> check_bias_step(std::string_view stage, const AudioMetalTq4Weight& w, const AudioMetalBuffer& bias,
                             const AudioMetalBuffer& output, std::uint64_t rows) {
  if (bias.len() < w.out_features * 2)
    return fail(fmt::format("{}: bias has {} bytes, expected >= {}", stage, bias.len(), w.out_features * 2));
  const std::uint64_t need = ZOV_TRY(product(stage, {rows, w.out_features, 2}));
  if (output.len() < need) return fail(fmt::format("{}: output has {} bytes, expected >= {}", stage, output.len(), need));
  return {};
}

}  // namespace

Result<AudioMetalTq4Weight> AudioMetalTq4Weight::from_split_scales_qs(std::span<const std::byte> scales,
                                                                      std::span<const std::byte> qs,
                                                                      std::uint64_t out_features,
                                                                      std::uint64_t blocks_per_row,
                                                                      std::string_view name) {
  std::uint64_t blocks, scale_bytes, code_bytes;
  if (__builtin_mul_overflow(out_features, blocks_per_row, &blocks) ||
      __builtin_mul_overflow(blocks, kScaleBytes, &scale_bytes) ||
      __builtin_mul_overflow(blocks, kTq4CodeBytes, &code_bytes))
    return fail(fmt::format("{}: split TQ4 size overflow", name));
  if (scales.size() != scale_bytes)
    return fail(fmt::format("{}: split TQ4 scales {} bytes != expected {}", name, scales.size(), scale_bytes));
  if (qs.size() != code_bytes)
    return fail(fmt::format("{}: split TQ4 qs {} bytes != expected {}", name, qs.size(), code_bytes));
  return upload(scales, qs, out_features, blocks_per_row, name);
}

Result<AudioMetalTq4Weight> AudioMetalTq4Weight::from_raw_packed_blocks(zov_safetensors::Dtype dtype,
                                                                        std::span<const std::uint64_t> shape,
                                                                        std::span<const std::byte> bytes,
                                                                        std::string_view name) {
  if (shape.size() != 2)
    return fail(fmt::format("{}: packed TQ4 blocks must be 2D (out, blocks_per_row * 20); got [{}]", name,
                            fmt::join(shape, ", ")));
  if (dtype != zov_safetensors::Dtype::U8)
    return fail(fmt::format("{}: packed TQ4 blocks must be u8; got dtype {}", name, zov_safetensors::dtype_name(dtype)));
  const std::uint64_t out = shape[0], stride = shape[1];
  if (stride == 0 || stride % kTq4PackedBlockBytes != 0)
    return fail(fmt::format("{}: TQ4 row stride {} must be a positive multiple of {}", name, stride,
                            kTq4PackedBlockBytes));
  std::uint64_t expected;
  if (__builtin_mul_overflow(out, stride, &expected) || bytes.size() != expected)
    return fail(fmt::format("{}: packed size {} != {}", name, bytes.size(),
                            __builtin_mul_overflow(out, stride, &expected) ? fmt::format("{} * {}", out, stride)
                                                                            : fmt::format("{}", expected)));
  const std::uint64_t blocks_per_row = stride / kTq4PackedBlockBytes;
  // out * stride fits, so do the split arrays (at most 16 / 20 of it each).
  std::vector<std::byte> scales(out * blocks_per_row * kScaleBytes), qs(out * blocks_per_row * kTq4CodeBytes);
  tbb::parallel_for(std::uint64_t{0}, out, [&](std::uint64_t r) {
    const std::byte* row = bytes.data() + r * stride;
    for (std::uint64_t b = 0; b < blocks_per_row; ++b) {
      const std::uint64_t at = r * blocks_per_row + b;
      std::memcpy(scales.data() + at * kScaleBytes, row + b * kTq4PackedBlockBytes, kScaleBytes);
      std::memcpy(qs.data() + at * kTq4CodeBytes, row + b * kTq4PackedBlockBytes + kScaleBytes, kTq4CodeBytes);
    }
  });
  return upload(scales, qs, out, blocks_per_row, name);
}

Result<void> encode_prepare_rotated(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                    const AudioMetalBuffer& output, std::uint64_t rows, std::uint64_t hidden) {
  constexpr std::string_view kStage = "rotate_hidden_bf16";
  if (hidden == 0 || hidden % 32 != 0)
    return fail(fmt::format("rotate_hidden_bf16 requires hidden_dim divisible by 32; got {}", hidden));
  const Tq1sRotateHiddenParams p{ZOV_TRY(checked_u32(hidden / 32, kStage, "blocks_per_row"))};
  ZOV_TRY(checked_u32(rows, kStage, "rows"));
  if (rows == 0) return {};
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(input, ZOV_TRY(product(kStage, {rows, hidden, 2}))), AudioDispatchBinding::record(p),
      AudioDispatchBinding::buffer(output, ZOV_TRY(product(kStage, {rows, hidden, 4})))};
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_tq1s_rotate_hidden_bf16_to_f32", bindings,
                                        Size{1, hidden / 32, rows}, Size{32, 1, 1});
}

Result<void> encode_tq4_project(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& rotated,
                                const AudioMetalTq4Weight& weight, const AudioMetalBuffer& bias,
                                const AudioMetalBuffer& scratch, const AudioMetalBuffer& output, std::uint64_t rows,
                                std::uint64_t out_width) {
  constexpr std::string_view kStage = "audio tq4 project";
  ZOV_TRY(check_out_width(kStage, weight, out_width));
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params(kStage, weight, rotated, 4, scratch, rows));
  ZOV_TRY(check_bias_step(kStage, weight, bias, output, rows));
  if (rows == 0) return {};
  ZOV_TRY(encode_mul_mm(runtime, encoder, "tq4_1s_mul_mm_prerot", rotated, weight, scratch, p));
  return kernels::encode_add_bias_broadcast_f32_to_bf16(runtime, encoder, scratch, bias, output, rows, out_width);
}

Result<void> encode_tq4_mul_mm_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                             const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                             const AudioMetalBuffer& output, std::uint64_t rows) {
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params("audio tq4 fused product", weight, input, 2, output, rows));
  if (rows == 0) return {};
  return encode_mul_mm(runtime, encoder, "audio_tq4_1s_mul_mm_fusedrot_bf16", input, weight, output, p);
}

Result<void> encode_tq4_project_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                              const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                              const AudioMetalBuffer& bias, const AudioMetalBuffer& scratch,
                                              const AudioMetalBuffer& output, std::uint64_t rows,
                                              std::uint64_t out_width) {
  constexpr std::string_view kStage = "audio tq4 fused project";
  ZOV_TRY(check_out_width(kStage, weight, out_width));
  ZOV_TRY(mul_mm_params(kStage, weight, input, 2, scratch, rows));
  ZOV_TRY(check_bias_step(kStage, weight, bias, output, rows));
  ZOV_TRY(encode_tq4_mul_mm_fusedrot_bf16(runtime, encoder, input, weight, scratch, rows));
  if (rows == 0) return {};
  return kernels::encode_add_bias_broadcast_f32_to_bf16(runtime, encoder, scratch, bias, output, rows, out_width);
}

}  // namespace vorel_metal::audio_metal::tq4
