/*
 * Turns TQ4 weights into a buffer of scales and a buffer of codes, and encodes products of
 * activation rows with them. There are three routes: rotate the rows to f32 and then project;
 * project bf16 rows with a fused kernel; or stage the rows once and let projections read the
 * staged form. The first two write f32 sums to a scratch buffer and add the bias in a second
 * dispatch, while the staged kernel applies bias and epilogue itself. Staging and staged
 * projection both derive the tile height from the row count, so they must be given the same one.
 */
#include "vorel-metal/src/audio_metal/tq4.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <vector>

#include "vorel-metal/src/audio_metal/encode_checks.h"
#include "vorel-metal/src/audio_metal/kernels.h"
#include "vorel-metal/src/audio_metal/metal/audio_params.h"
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

// Both arrays must list their blocks in the same row-major order, because block i of one belongs
// to block i of the other. A block covers 32 inputs, so 40 blocks per row make in_features 1280.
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
  // Refuses empty weights and weights whose fields disagree, since the record passes on both
  // in_features and blocks_per_row.
  if (w.blocks_per_row == 0 || w.in_features != w.blocks_per_row * 32 || w.out_features == 0)
    return fail(fmt::format("{}: weight shape {} x {} with {} blocks per row is not a TQ4 matrix", stage,
                            w.out_features, w.in_features, w.blocks_per_row));
  const Tq1sMulMmParams p{ZOV_TRY(checked_u32(w.in_features, stage, "n_k")),
                          ZOV_TRY(checked_u32(w.out_features, stage, "n_r0")),
                          ZOV_TRY(checked_u32(rows, stage, "n_r1")),
                          0,
                          ZOV_TRY(checked_u32(w.blocks_per_row, stage, "blocks_per_row")),
                          static_cast<std::uint32_t>(kTq4CodeBytes)};
  // Sizes go through the checked product, so an overflow is an error and cannot pass as a small
  // requirement.
  const std::uint64_t blocks = ZOV_TRY(product(stage, {w.out_features, w.blocks_per_row}));
  const auto check = [&](const AudioMetalBuffer& b, std::uint64_t need, std::string_view what) -> Result<void> {
    if (b.len() < need) return fail(fmt::format("{}: {} has {} bytes, expected >= {}", stage, what, b.len(), need));
    return {};
  };
  // For 1280 rows of 40 blocks, 51200 blocks need 204800 bytes of scales and, at 16 bytes a block,
  // 819200 bytes of codes.
  ZOV_TRY(check(w.scales, ZOV_TRY(product(stage, {blocks, kScaleBytes})), "weight scales"));
  ZOV_TRY(check(w.qs, ZOV_TRY(product(stage, {blocks, kTq4CodeBytes})), "weight codes"));
  // input_elem is 4 for rotated f32 rows, 2 for bf16 rows, and 0 where the caller checks the input
  // itself.
  ZOV_TRY(check(input, ZOV_TRY(product(stage, {rows, w.in_features, input_elem})), "input"));
  ZOV_TRY(check(result, ZOV_TRY(product(stage, {rows, w.out_features, 4})), "f32 result"));
  return p;
}

// `nr1`: activation rows per threadgroup of `kernel`.
Result<void> encode_mul_mm(AudioMetalRuntime& runtime, Encoder& encoder, std::string_view kernel,
                           const AudioMetalBuffer& input, const AudioMetalTq4Weight& w, const AudioMetalBuffer& result,
                           const Tq1sMulMmParams& p, std::uint32_t nr1 = 32) {
  // The buffers are bound with a size of 0 because mul_mm_params, which the callers run first to
  // get p, has already compared their lengths with the shape.
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(input, 0), AudioDispatchBinding::buffer(w.scales, 0),
      AudioDispatchBinding::buffer(w.qs, 0), AudioDispatchBinding::record(p), AudioDispatchBinding::buffer(result, 0)};
  const buffers::AudioThreadgroupMemory memory[] = {{0, 8192}};
  // A threadgroup covers nr1 activation rows by 64 weight rows, and both counts round up to take
  // in a partly filled last tile. 100 rows against 1280 weight rows with nr1 = 32 make 4 x 20
  // groups. nr1 must match the tile height of the named kernel, or the grid would not cover the
  // rows correctly.
  return buffers::encode_audio_dispatch(runtime, encoder, kernel, bindings,
                                        Size{ceil_div(p.n_r1, nr1), ceil_div(p.n_r0, 64), 1}, Size{128, 1, 1}, memory);
}

// out_width is the row width that the bias step uses, so it has to equal the width of the rows the
// product wrote.
Result<void> check_out_width(std::string_view stage, const AudioMetalTq4Weight& w, std::uint64_t out_width) {
  if (out_width != w.out_features)
    return fail(fmt::format("{}: output width {} != weight out_features {}", stage, out_width, w.out_features));
  return {};
}

// Checks the bias step before the product is encoded, so that a bad bias or output encodes nothing.
Result<void> check_bias_step(std::string_view stage, const AudioMetalTq4Weight& w, const AudioMetalBuffer& bias,
                             const AudioMetalBuffer& output, std::uint64_t rows) {
  // Callers run mul_mm_params first. It limits out_features to 32 bits, so doubling it here cannot
  // overflow.
  if (bias.len() < w.out_features * 2)
    return fail(fmt::format("{}: bias has {} bytes, expected >= {}", stage, bias.len(), w.out_features * 2));
  // The output is bf16, 2 bytes a value, half of what the f32 scratch needs for the same rows.
  const std::uint64_t need = ZOV_TRY(product(stage, {rows, w.out_features, 2}));
  if (output.len() < need) return fail(fmt::format("{}: output has {} bytes, expected >= {}", stage, output.len(), need));
  return {};
}

}  // namespace

// Takes scales and codes that are already separate. Their sizes must match the shape exactly,
// because a surplus shows as clearly as a shortage that shape and data do not belong together.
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

// Takes rows of 20-byte blocks, each with 4 bytes of scales followed by 16 bytes of codes, and
// separates the two because the kernels bind them as different buffers. shape[1] counts bytes, not
// values: 800 means 40 blocks, or 1280 inputs.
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
  // Zero needs its own test, since 0 is a multiple of everything and would give a weight without
  // blocks.
  if (stride == 0 || stride % kTq4PackedBlockBytes != 0)
    return fail(fmt::format("{}: TQ4 row stride {} must be a positive multiple of {}", name, stride,
                            kTq4PackedBlockBytes));
  std::uint64_t expected;
  // The sizes are compared only when the product fits. If it does not, the message prints the two
  // factors, as there is no 64-bit product to show.
  if (__builtin_mul_overflow(out, stride, &expected) || bytes.size() != expected)
    return fail(fmt::format("{}: packed size {} != {}", name, bytes.size(),
                            __builtin_mul_overflow(out, stride, &expected) ? fmt::format("{} * {}", out, stride)
                                                                            : fmt::format("{}", expected)));
  const std::uint64_t blocks_per_row = stride / kTq4PackedBlockBytes;
  // out * stride fits, so do the split arrays (at most 16 / 20 of it each).
  std::vector<std::byte> scales(out * blocks_per_row * kScaleBytes), qs(out * blocks_per_row * kTq4CodeBytes);
  // Row r writes only entries r * blocks_per_row up to the start of the next row, so the parallel
  // iterations never touch the same bytes and need no lock.
  tbb::parallel_for(std::uint64_t{0}, out, [&](std::uint64_t r) {
    const std::byte* row = bytes.data() + r * stride;
    for (std::uint64_t b = 0; b < blocks_per_row; ++b) {
      // Position of the block in both split arrays. With 40 blocks per row, block 3 of row 2 is
      // entry 83: its scales go to byte 332 and its codes to byte 1328, read from bytes 1660 and
      // 1664 of the packed data.
      const std::uint64_t at = r * blocks_per_row + b;
      std::memcpy(scales.data() + at * kScaleBytes, row + b * kTq4PackedBlockBytes, kScaleBytes);
      std::memcpy(qs.data() + at * kTq4CodeBytes, row + b * kTq4PackedBlockBytes + kScaleBytes, kTq4CodeBytes);
    }
  });
  return upload(scales, qs, out, blocks_per_row, name);
}

// Writes the f32 rows that encode_tq4_project takes as `rotated`. The output needs twice the bytes
// of the bf16 input, 4 a value against 2.
Result<void> encode_prepare_rotated(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                    const AudioMetalBuffer& output, std::uint64_t rows, std::uint64_t hidden) {
  constexpr std::string_view kStage = "rotate_hidden_bf16";
  if (hidden == 0 || hidden % 32 != 0)
    return fail(fmt::format("rotate_hidden_bf16 requires hidden_dim divisible by 32; got {}", hidden));
  const Tq1sRotateHiddenParams p{ZOV_TRY(checked_u32(hidden / 32, kStage, "blocks_per_row"))};
  // The record has no row count, but rows is a dimension of the dispatch grid and so must fit 32
  // bits as well.
  ZOV_TRY(checked_u32(rows, kStage, "rows"));
  // Placed after the checks, so a bad width is reported even for zero rows; otherwise zero rows
  // succeed and encode nothing.
  if (rows == 0) return {};
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(input, ZOV_TRY(product(kStage, {rows, hidden, 2}))), AudioDispatchBinding::record(p),
      AudioDispatchBinding::buffer(output, ZOV_TRY(product(kStage, {rows, hidden, 4})))};
  // One group of 32 threads handles one 32-value block of one row: 10 rows of width 1280 make 40 x
  // 10 groups.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_tq1s_rotate_hidden_bf16_to_f32", bindings,
                                        Size{1, hidden / 32, rows}, Size{32, 1, 1});
}

// Expects rows already rotated to f32 by encode_prepare_rotated; bf16 rows belong to the fused
// variant. The product goes to scratch as f32 and the bias step turns it into bf16 output, so
// scratch needs 4 bytes a value and output 2.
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

// Takes plain bf16 rows with no separate rotation dispatch. `output` receives f32 sums without
// bias, so it must hold 4 bytes a value.
Result<void> encode_tq4_mul_mm_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                             const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                             const AudioMetalBuffer& output, std::uint64_t rows) {
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params("audio tq4 fused product", weight, input, 2, output, rows));
  if (rows == 0) return {};
  // At most 16 rows fill a 16-row tile; the sums are those of the 32-row form.
  if (rows <= 16)
    return encode_mul_mm(runtime, encoder, "audio_tq4_1s_mul_mm_fusedrot_bf16_nr1_16", input, weight, output, p, 16);
  return encode_mul_mm(runtime, encoder, "audio_tq4_1s_mul_mm_fusedrot_bf16", input, weight, output, p);
}

// Does the work of encode_prepare_rotated and encode_tq4_project on bf16 input, and needs no
// buffer for rotated rows. All its own checks come before the first dispatch.
Result<void> encode_tq4_project_fusedrot_bf16(AudioMetalRuntime& runtime, Encoder& encoder,
                                              const AudioMetalBuffer& input, const AudioMetalTq4Weight& weight,
                                              const AudioMetalBuffer& bias, const AudioMetalBuffer& scratch,
                                              const AudioMetalBuffer& output, std::uint64_t rows,
                                              std::uint64_t out_width) {
  constexpr std::string_view kStage = "audio tq4 fused project";
  ZOV_TRY(check_out_width(kStage, weight, out_width));
  // Called for its checks alone, as the product below builds its own record. It has to precede
  // check_bias_step, which relies on the limit it puts on out_features.
  ZOV_TRY(mul_mm_params(kStage, weight, input, 2, scratch, rows));
  ZOV_TRY(check_bias_step(kStage, weight, bias, output, rows));
  ZOV_TRY(encode_tq4_mul_mm_fusedrot_bf16(runtime, encoder, input, weight, scratch, rows));
  // For zero rows the product above encoded nothing and reported success, so there are no sums to
  // add a bias to.
  if (rows == 0) return {};
  return kernels::encode_add_bias_broadcast_f32_to_bf16(runtime, encoder, scratch, bias, output, rows, out_width);
}


// ---- Staged products ----

namespace {

// Activation rows per staged column, and the relative cost of decoding one weight block for a
// column: a 16-row column spends about as long decoding its weights as multiplying them.
constexpr std::uint64_t kStagedTiles[] = {16, 32, 48, 64};
// Counted in activation rows, so that it can be added to a tile height when costs are compared.
constexpr std::uint64_t kDecodeRows = 16;

}  // namespace

// Picks the tile height with the lowest estimated cost. For 50 rows the heights 16, 32, 48 and 64
// cost 128, 96, 128 and 80, so 64 wins although 14 of its rows are padding; for 96 rows they cost
// 192, 144, 128 and 160, so 48 wins. The result depends on rows alone, which lets separate calls
// agree on the layout without passing it along.
std::uint64_t staged_tile_rows(std::uint64_t rows) {
  std::uint64_t best = kStagedTiles[0], best_cost = UINT64_MAX;
  for (const std::uint64_t nr1 : kStagedTiles) {
    const std::uint64_t cost = ceil_div(rows, nr1) * (nr1 + kDecodeRows);
    // On a tie the later, taller tile wins: 160 rows cost 240 with both 32 and 64, and 64 is
    // taken. Zero rows cost 0 with each height, so they also give 64.
    if (cost <= best_cost) best = nr1, best_cost = cost;
  }
  return best;
}

// Number of values, not bytes, that the staged buffer must hold, with the last column padded to
// full height. 100 rows take two columns of 64, so width 1280 needs 128 * 1280 = 163840 values of
// 4 bytes each. The final multiplication saturates, so a huge width gives a huge size and not a
// wrapped, small one.
std::uint64_t staged_elements(std::uint64_t rows, std::uint64_t k) {
  const std::uint64_t nr1 = staged_tile_rows(rows);
  return saturating_mul(ceil_div(rows, nr1) * nr1, k);
}

// Prepares rows once for the projections that share them as input. The staged buffer is needed at
// its padded size, columns * nr1 rows, even when the last column is partly filled.
Result<void> encode_stage_rotated_bf16(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                       const AudioMetalBuffer& staged, std::uint64_t rows, std::uint64_t k) {
  constexpr std::string_view kStage = "audio tq4 stage";
  if (k == 0 || k % 32 != 0) return fail(fmt::format("{} requires a width divisible by 32; got {}", kStage, k));
  const std::uint64_t nr1 = staged_tile_rows(rows), columns = ceil_div(rows, nr1);
  const metal::AudioStageParams p{ZOV_TRY(checked_u32(rows, kStage, "rows")), ZOV_TRY(checked_u32(k, kStage, "n_k")),
                                  static_cast<std::uint32_t>(nr1)};
  if (rows == 0) return {};
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(input, ZOV_TRY(product(kStage, {rows, k, 2}))), AudioDispatchBinding::record(p),
      AudioDispatchBinding::buffer(staged, ZOV_TRY(product(kStage, {columns, nr1, k, 4})))};
  // One group of 32 threads per 32-value block and column: 100 rows of width 1280 make 40 x 2
  // groups.
  return buffers::encode_audio_dispatch(runtime, encoder, "audio_stage_rotated_bf16", bindings,
                                        Size{k / 32, ZOV_TRY(checked_u32(columns, kStage, "columns")), 1},
                                        Size{32, 1, 1});
}

// Reads rows laid out by encode_stage_rotated_bf16 and writes finished bf16 rows in one dispatch,
// without an f32 scratch. rows must be the count used for staging: 50 rows are staged in a column
// of 64 but 48 rows in one of 48, and a different height would misread the buffer.
Result<void> encode_tq4_staged_project(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& staged,
                                       const AudioMetalTq4Weight& weight, const AudioMetalBuffer& bias,
                                       const AudioMetalBuffer& output, std::uint64_t rows, std::uint64_t out_width,
                                       Tq4Epilogue epilogue, const AudioMetalBuffer* residual) {
  constexpr std::string_view kStage = "audio tq4 staged project";
  ZOV_TRY(check_out_width(kStage, weight, out_width));
  const std::uint64_t nr1 = staged_tile_rows(rows), columns = ceil_div(rows, nr1);
  // The shape and weight checks of the other products; the staged rows are checked below.
  const Tq1sMulMmParams mm = ZOV_TRY(mul_mm_params(kStage, weight, staged, 0, staged, 0));
  // mul_mm_params was given zero rows and an element size of 0, so its input and result checks ask
  // for no bytes. The real row count is therefore checked here, and the record below takes it from
  // `rows`, not from mm.
  ZOV_TRY(checked_u32(rows, kStage, "n_r1"));
  ZOV_TRY(check_bias_step(kStage, weight, bias, output, rows));
  // A residual is required for this epilogue only; with the others the pointer is ignored and may
  // be null.
  if (epilogue == Tq4Epilogue::BiasResidual && residual == nullptr)
    return fail(fmt::format("{}: the residual epilogue needs residual rows", kStage));
  // The epilogue is passed on as its plain number, so the values of Tq4Epilogue must stay equal to
  // those of AudioMmEpilogue.
  const metal::AudioStagedMmParams p{mm.n_k, mm.n_r0, static_cast<std::uint32_t>(rows), mm.blocks_per_row,
                                     static_cast<std::uint32_t>(epilogue)};
  if (rows == 0) return {};
  const std::uint64_t out_bytes = ZOV_TRY(product(kStage, {rows, out_width, 2}));
  // The binding list has a residual entry for every epilogue. Where none is used, the bias buffer
  // fills it with a required size of 0.
  const AudioMetalBuffer& res = epilogue == Tq4Epilogue::BiasResidual ? *residual : bias;
  const AudioDispatchBinding bindings[] = {
      AudioDispatchBinding::buffer(staged, ZOV_TRY(product(kStage, {columns, nr1, weight.in_features, 4}))),
      AudioDispatchBinding::buffer(weight.scales, 0), AudioDispatchBinding::buffer(weight.qs, 0),
      AudioDispatchBinding::record(p), AudioDispatchBinding::buffer(bias, out_width * 2),
      AudioDispatchBinding::buffer(res, epilogue == Tq4Epilogue::BiasResidual ? out_bytes : 0),
      AudioDispatchBinding::buffer(output, out_bytes)};
  // The tile height is part of the kernel name, so a height added to kStagedTiles also needs a
  // kernel with that suffix.
  const std::string kernel = fmt::format("audio_tq4_1s_mul_mm_staged_nr1_{}", nr1);
  // A group covers one staged column by 16 weight rows, not the 64 of the other products: 100 rows
  // against 1280 weight rows make 2 x 80 groups of 128 threads.
  return buffers::encode_audio_dispatch(
      runtime, encoder, kernel, bindings,
      Size{ZOV_TRY(checked_u32(columns, kStage, "columns")), ceil_div(weight.out_features, metal::kAudioStagedMmRows), 1},
      Size{128, 1, 1});
}

}  // namespace vorel_metal::audio_metal::tq4
