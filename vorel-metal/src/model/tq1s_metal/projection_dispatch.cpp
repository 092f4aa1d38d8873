// Projection dispatch: the kernel choice of every f32-activation projection and its encoding.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal::dispatch {

using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;
using Format = TurboQuantWeightFormat;

namespace {

// Grids divide out_rows by this with ceil_div, so a last tile with fewer than 64 rows still gets
// its own threadgroup. With 200 rows there are 4 tiles, the last holding 8.
constexpr std::uint64_t kTileRows = 64;  // weight rows of a matrix tile

// Gates the fp16-scale, fused-rotation, NR1_64 and paired nr1_32 routes, which have kernels for
// these two formats.
bool tq4_or_tq8(Format f) { return f == Format::Tq4_1s || f == Format::Tq8_1s; }

// "tq{digit}_1s_{rest}".
std::string named(Format f, std::string_view rest) { return fmt::format("tq{}_1s_{}", f.bits_per_value(), rest); }

// Builds a kernel name if the format is in the list. A nullopt result means that no such kernel
// exists for the format, and callers either turn it into an error or move on to another route.
std::optional<std::string> for_formats(Format f, std::initializer_list<Format> formats, std::string_view rest) {
  if (std::find(formats.begin(), formats.end(), f) == formats.end()) return std::nullopt;
  return named(f, rest);
}

// ---- checks shared by the routes ----

// The input holds batch_rows rows of max(in_dim, 32 * blocks_per_row) f32 (the row kernels step by
// the blocks, the matrix kernels by in_dim) and every output batch_rows x out_rows f32.
Result<void> check_rows(const Tq1sProjectionLayout& layout, const MetalBufferHandle& input,
                        std::string_view input_label,
                        std::initializer_list<std::pair<const MetalBufferHandle*, std::string_view>> outputs) {
  // Both products are taken per whole batch, and the larger one decides the required length, so
  // one check serves the row kernels and the matrix kernels alike.
  const std::uint64_t hidden = ZOV_TRY(layout.hidden_elems());
  std::uint64_t block_elems;
  if (__builtin_mul_overflow(layout.blocks_per_row, std::uint64_t{32} * layout.batch_rows, &block_elems))
    return fail("projection hidden element count overflow");
  // With in_dim 100, blocks_per_row 4 and batch_rows 3, the blocks span 4 * 32 * 3 = 384 floats
  // against 300 for in_dim, so the buffer must hold 384.
  ZOV_TRY(ensure_f32_buffer_len(input, std::max(hidden, block_elems), input_label));
  const std::uint64_t out = ZOV_TRY(layout.output_elems());
  for (const auto& [buffer, label] : outputs) ZOV_TRY(ensure_f32_buffer_len(*buffer, out, label));
  return {};
}

// Tells which weight buffers a kernel reads: Split binds scales and qs, Halves binds scale_halves
// and qs, and Packed binds the single packed buffer. The size checks and the binding list must be
// driven by the same value, or a buffer gets bound that was not measured.
enum class WeightBinding { Split, Halves, Packed };

// The weight's bound buffers hold rows 0 .. start_row + out_rows - 1; qbytes is the format's.
Result<void> check_weight(Format format, const Tq1sMetalTensorBuffers& weight, const Tq1sProjectionLayout& layout,
                          WeightBinding binding, std::string_view label) {
  // The buffer sizes below are computed from layout.qbytes, so a layout built for another format
  // would be measured with the wrong block size. It is rejected before any length is compared.
  if (layout.qbytes != format.code_bytes())
    return fail(fmt::format("{}: qbytes {} is not the {} block's {}", label, layout.qbytes, format.debug(),
                            format.code_bytes()));
  std::uint64_t end_row;
  // The buffers are bound from their beginning and start_row goes to the kernel as a parameter, so
  // the required length counts the skipped rows too. A start_row of 128 with 64 out_rows needs 192
  // rows in the buffer.
  if (__builtin_add_overflow(layout.start_row, layout.out_rows, &end_row))
    return fail(fmt::format("{} row range overflow", label));
  const std::uint64_t n = layout.blocks_per_row;
  // Packed and Halves dereference optional buffers here, so the caller must have established that
  // the matching buffer is present.
  switch (binding) {
    case WeightBinding::Packed:
      // A packed block carries its codes and 4 further bytes in one buffer, so this single check
      // replaces the separate scale and code checks and returns at once.
      return ensure_block_buffer_len(*weight.packed, end_row, n, layout.qbytes + 4, fmt::format("{} packed", label));
    case WeightBinding::Halves:
      ZOV_TRY(ensure_block_buffer_len(*weight.scale_halves, end_row, n, 4, fmt::format("{} scale halves", label)));
      break;
    case WeightBinding::Split:
      ZOV_TRY(ensure_block_buffer_len(weight.scales, end_row, n, 4, fmt::format("{} scales", label)));
      break;
  }
  // Reached for Split and Halves, which differ in the scale buffer but share the same codes.
  return ensure_block_buffer_len(weight.qs, end_row, n, layout.qbytes, fmt::format("{} codes", label));
}

// Meant for Split and Halves. Halves dereferences scale_halves without a test, so presence must be
// checked before the call; Packed has no separate scale buffer and its callers build their own
// binding list.
MetalBufferHandle scale_buffer(const Tq1sMetalTensorBuffers& weight, WeightBinding binding) {
  return binding == WeightBinding::Halves ? *weight.scale_halves : weight.scales;
}

// ---- the NR1_64 shape diagnostic ----

std::mutex nr1_64_shapes_mutex;
// Shapes already seen, keyed by batch_rows, out_rows, format value and in_dim. The set lives as
// long as the process and is touched under nr1_64_shapes_mutex.
std::set<std::tuple<std::uint64_t, std::uint64_t, int, std::uint64_t>> nr1_64_shapes;

// Logs the NR1_64 decision once per distinct shape. The reason is not part of the key, so a shape
// whose outcome changes later, for example through another switch setting, is not logged again.
void note_nr1_64_shape(Format format, const Tq1sProjectionLayout& layout, bool diag, std::string_view reason) {
  std::lock_guard lock(nr1_64_shapes_mutex);
  // The shape is inserted whether or not diag is set, so one first met with diag off stays silent
  // after diag is turned on.
  const bool fresh =
      nr1_64_shapes.emplace(layout.batch_rows, layout.out_rows, static_cast<int>(format.value()), layout.in_dim).second;
  if (fresh && diag)
    vorel_core::log::get("vorel_metal::model::tq1s_metal::dispatch")
        ->error("[NR1_64_DIAG] format={} batch_rows={} out_rows={} in_dim={} -> {}", format.debug(),
                layout.batch_rows, layout.out_rows, layout.in_dim, reason);
}

// The trace kind "mul_mm_{variant}{suffix}", from a fixed table so that it outlives the call.
std::string_view mul_mm_kind(MulMmPrerotVariant v, MulMmChoice::Scales family) {
  // Rows are indexed by the Scales value and columns by the variant value, so both enums must keep
  // the order used here: split, f16, packed down, and nr64, nr128x2, nr1_16, nr1_64 across. A new
  // enumerator needs a new row or column.
  static const std::string kinds[3][4] = {
      {"mul_mm_nr64", "mul_mm_nr128x2", "mul_mm_nr64nr1_16", "mul_mm_nr64nr1_64"},
      {"mul_mm_nr64_f16_scales", "mul_mm_nr128x2_f16_scales", "mul_mm_nr64nr1_16_f16_scales",
       "mul_mm_nr64nr1_64_f16_scales"},
      {"mul_mm_nr64_packed", "mul_mm_nr128x2_packed", "mul_mm_nr64nr1_16_packed", "mul_mm_nr64nr1_64_packed"}};
  return kinds[static_cast<int>(family)][static_cast<int>(v)];
}

// fp16-scale kernels for this format by the switches (TQ4 or TQ8 only).
bool fp16_scale_selected(Format format, const ProjectionSwitches& sw) {
  // The tq1s switch turns the kernels on for both formats, while the tq8 switch affects Tq8_1s
  // alone. Whether the weight really has an fp16 scale buffer is tested separately by the callers.
  return tq4_or_tq8(format) && (sw.fp16_scale_tq1s || (format == Format::Tq8_1s && sw.fp16_scale_tq8));
}

}  // namespace

// The common end of the projection routes: it takes a finished launch and its buffer list and
// encodes one dispatch. It checks no sizes itself, so layout and buffer checks must have passed
// before the call.
Result<void> encode_projection_launch(Tq1sCommandBufferRecording& recording, Format format, const Tq1sProjectionLayout& layout,
                                     const ProjectionLaunch& launch,
                                     std::span<const MetalBufferBinding> bindings) {
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  // The pipeline is requested first, so that a kernel that cannot be provided returns its error
  // before anything is traced or set on the encoder.
  ZOV_TRY(rt.pipeline(launch.kernel));
  dispatch_trace::trace_projection_dispatch(launch.kind, launch.kernel, format, layout, launch.grid,
                                            {launch.threads, 1, 1});
  // A Metal threadgroup memory length is encoder state that applies to the dispatches after it, so
  // it has to be set before the encode call. Launches that need none leave index 0 as it was.
  if (launch.threadgroup_memory != 0)
    runtime::set_threadgroup_memory_length_cached(recording.encoder(), launch.threadgroup_memory, 0);
  return rt.encode_dispatch_with_offsets(recording.encoder(), launch.kernel, bindings, launch.grid,
                                         {launch.threads, 1, 1});
}

// Takes a snapshot of the feature flags. The entry points that read it do so once per request and
// pass the copy down, so the applicability tests, the kernel choice and the fallbacks of one
// request all see the same settings.
ProjectionSwitches ProjectionSwitches::current() {
  namespace f = features;
  ProjectionSwitches s;
  s.force_no_mul_mm = f::is_set(f::STRICT_METAL_FORCE_NO_MUL_MM);
  s.force_no_tile2 = f::is_set(f::STRICT_METAL_FORCE_NO_TILE2);
  s.fusedrot_nr1_16 = f::is_set(f::STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16);
  s.mul_mm2_nr1_16 = f::is_set(f::STRICT_METAL_ENABLE_MUL_MM2_NR1_16);
  s.mul_mm2_nr1_32 = f::is_set(f::STRICT_METAL_ENABLE_MUL_MM2_NR1_32);
  s.fp16_scale_tq1s = f::is_set(f::STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM);
  s.fp16_scale_tq8 = f::is_set(f::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM);
  s.fp16_scale_mm2 = f::is_set(f::STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2);
  s.packed = f::is_set(f::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM);
  s.fp16_acc = f::is_set(f::GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED);
  s.nr1_64 = f::is_set(f::GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED);
  // Flags that have a _PULSE counterpart go through experiment_active with both names; the others
  // are plain is_set lookups.
  s.tq4_nr1_64_fp16acc =
      f::experiment_active(f::STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC, f::STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC_PULSE);
  s.force_tq4_nr1_16 =
      f::experiment_active(f::STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16, f::STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE);
  s.nr1_16_fp16_acc = f::is_set(f::STRICT_METAL_ENABLE_NR1_16_FP16_ACC);
  s.nr1_64_diag = f::is_set(f::NR1_64_DIAG);
  s.ablate_skip_mma = f::experiment_active(f::STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA,
                                           f::STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA_PULSE);
  s.ablate_fake_a_stage = f::experiment_active(f::STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE,
                                               f::STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE_PULSE);
  s.ablate_fake_b_stage = f::experiment_active(f::STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE,
                                               f::STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE_PULSE);
  s.half_dequant =
      f::experiment_active(f::STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT, f::STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT_PULSE);
  s.fake_dequant =
      f::experiment_active(f::STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT, f::STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT_PULSE);
  s.fp4_sim = f::experiment_active(f::STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE,
                                   f::STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE_PULSE);
  s.pipelined = f::is_set(f::STRICT_METAL_ENABLE_MM_PREROT_PIPELINED);
  return s;
}

// ---- kernel names ----

std::optional<std::string> mul_mm_prerot_function_name(Format f, bool fp16_acc) {
  // Tq3_1s has no fp16acc form, so the flag is ignored for it instead of making the lookup fail.
  // Tq4_1s with the flag gives "tq4_1s_mul_mm_prerot_fp16acc", the exact string that
  // mul_mm_prerot_choice compares against before it applies an experiment.
  if (f == Format::Tq3_1s) return named(f, "mul_mm_prerot");
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, fp16_acc ? "mul_mm_prerot_fp16acc" : "mul_mm_prerot");
}
std::optional<std::string> mul_mm_prerot_x2_function_name(Format f) {
  return for_formats(f, {Format::Tq3_1s, Format::Tq4_1s, Format::Tq8_1s}, "mul_mm_prerot_x2");
}
std::optional<std::string> mul_mm_prerot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq3_1s, Format::Tq4_1s, Format::Tq8_1s}, "mul_mm_prerot_nr1_16");
}
std::optional<std::string> mul_mm_prerot_nr1_64_function_name(Format f, bool tq4_fp16_acc) {
  // The fp16acc form exists for Tq4_1s; Tq8_1s gets the plain name whatever the flag says.
  if (f == Format::Tq4_1s) return named(f, tq4_fp16_acc ? "mul_mm_prerot_nr1_64_fp16acc" : "mul_mm_prerot_nr1_64");
  return for_formats(f, {Format::Tq8_1s}, "mul_mm_prerot_nr1_64");
}
std::optional<std::string> packed_matvec_prerot_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s}, "matvec_prerot_packed");
}
// Packed kernels cover two variants, both for Tq4_1s. With packed enabled, mul_mm_prerot_choice
// moves Tq4_1s to one of these two, and a nullopt for another format sends it on to the split
// kernels.
std::optional<std::string> packed_mul_mm_prerot_function_name(Format f, MulMmPrerotVariant v) {
  if (v == MulMmPrerotVariant::Nr64) return for_formats(f, {Format::Tq4_1s}, "mul_mm_prerot_packed");
  if (v == MulMmPrerotVariant::Nr64Nr1_16) return for_formats(f, {Format::Tq4_1s}, "mul_mm_prerot_nr1_16_packed");
  return std::nullopt;
}
// Unlike the nr1_16 pair kernel below, this one has no Tq3_1s form, so a Tq3_1s pair with more
// than 16 batch rows is encoded as two single dispatches.
std::optional<std::string> mul_mm2_prerot_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, "mul_mm2_prerot");
}
std::optional<std::string> mul_mm2_prerot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq3_1s, Format::Tq4_1s, Format::Tq8_1s}, "mul_mm2_prerot_nr1_16");
}
// Tq3_1s is absent here although the split-scale pair kernel has it. This agrees with
// fp16_scale_selected, which rejects Tq3_1s before this name is asked for.
std::optional<std::string> fp16_scale_mul_mm2_prerot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, "mul_mm2_prerot_nr1_16_f16_scales");
}
std::optional<std::string> mul_mm_fusedrot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, "mul_mm_fusedrot_nr1_16");
}
std::optional<std::string> mul_mm2_fusedrot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, "mul_mm2_fusedrot_nr1_16");
}
std::optional<std::string> fp16_scale_mul_mm2_fusedrot_nr1_16_function_name(Format f) {
  return for_formats(f, {Format::Tq4_1s, Format::Tq8_1s}, "mul_mm2_fusedrot_nr1_16_f16_scales");
}
std::optional<std::string> matmul_prerot_tile2_function_name(Format f) {
  return for_formats(f, {Format::Tq3_1s, Format::Tq4_1s, Format::Tq8_1s}, "matmul_prerot_tile2");
}
std::optional<std::string> matmul2_prerot_tile2_function_name(Format f) {
  return for_formats(f, {Format::Tq3_1s, Format::Tq4_1s, Format::Tq8_1s}, "matmul2_prerot_tile2");
}

// ---- applicability ----

bool tq8_fusedrot_nr1_16_is_applicable(Format format, std::uint64_t batch_rows, std::uint64_t in_dim,
                                       const ProjectionSwitches& sw) {
  // The batch limit of 16 is what lets the fused kernels use a grid one tile wide. Both fused
  // encoders repeat this test, so a direct caller gets an error instead of a dispatch that covers
  // part of the batch.
  return tq4_or_tq8(format) && !sw.force_no_mul_mm && batch_rows >= 2 && batch_rows <= 16 && in_dim % 32 == 0 &&
         sw.fusedrot_nr1_16;
}

// Decides whether the 64-row batch tile fits. With the switch off it returns before the
// diagnostic, so no shape is recorded; with it on, the outcome is noted for accepted and refused
// shapes alike.
bool mul_mm_nr1_large_is_applicable(Format format, const Tq1sProjectionLayout& layout, const ProjectionSwitches& sw) {
  if (!sw.nr1_64) return false;
  // The Tq4_1s fp16acc kernel accepts a last batch tile with fewer than 64 rows. With 96 batch
  // rows it gives two tiles, while without it 96 % 64 = 32 refuses the variant.
  const bool partial_ok = format == Format::Tq4_1s && sw.tq4_nr1_64_fp16acc;
  // The text doubles as the result: it stays "selected" unless one of the tests below replaces it,
  // and the return compares against that literal. The tests form one chain, so the first failing
  // condition is the one reported.
  std::string_view reason = "selected";
  if (layout.in_dim % 32 != 0 || layout.batch_rows < 2)
    reason = "skip: !mul_mm_is_applicable";
  else if (!tq4_or_tq8(format))
    reason = "skip: no nr1_64 kernel for format";
  else if (layout.batch_rows <= 32)
    reason = "skip: batch_rows <= 32";
  else if (layout.batch_rows % 64 != 0 && !partial_ok)
    reason = "skip: no partial-nr1_64 kernel and batch_rows % 64 != 0";
  else if (layout.out_rows % 64 != 0)
    reason = "skip: out_rows % 64 != 0";
  note_nr1_64_shape(format, layout, sw.nr1_64_diag, reason);
  return reason == "selected";
}

// ---- parameter records ----

Result<MetalBufferHandle> new_mul_mm_params_buffer(Tq1sCommandBufferRecording& recording,
                                                   const Tq1sMulMmParams& record) {
  return recording.transient_params(Tq1sScratchSlot::mul_mm_params, record);
}

// Narrows the 64-bit layout to the 32-bit record read by the matrix kernels. A value that does not
// fit gives an error naming the label and the field, so nothing is silently truncated.
Result<Tq1sMulMmParams> mul_mm_params(const Tq1sProjectionLayout& layout, std::uint64_t start_row,
                                      std::string_view label) {
  Tq1sMulMmParams p;
  p.n_k = ZOV_TRY(checked_u32(layout.in_dim, label, "in_dim"));
  p.n_r0 = ZOV_TRY(checked_u32(layout.out_rows, label, "out_rows"));
  p.n_r1 = ZOV_TRY(checked_u32(layout.batch_rows, label, "batch_rows"));
  p.start_row = ZOV_TRY(checked_u32(start_row, label, "start_row"));
  p.blocks_per_row = ZOV_TRY(checked_u32(layout.blocks_per_row, label, "blocks_per_row"));
  p.qbytes = ZOV_TRY(checked_u32(layout.qbytes, label, "qbytes"));
  // Checks the sum and discards it, because two values that fit can still add up to one that does
  // not: 4294967232 + 64 is 4294967296, one past the 32-bit range. Both terms were checked above,
  // so the 64-bit addition itself cannot wrap.
  ZOV_TRY(checked_u32(start_row + layout.out_rows, label, "end_row"));
  return p;
}

// ---- route M ----

Result<MulMmChoice> mul_mm_prerot_choice(Format format, const Tq1sProjectionLayout& layout, bool has_scale_halves,
                                         bool has_packed, const ProjectionSwitches& sw) {
  using V = MulMmPrerotVariant;
  // The basic condition of the matrix kernels. The variants below test it so that a layout failing
  // it keeps the Nr64 default until the explicit errors further down.
  const bool ok = layout.in_dim % 32 == 0 && layout.batch_rows >= 2;
  V v = V::Nr64;
  // The order sets the priority. With 65536 out_rows and 8 batch rows both Nr128x2 and Nr64Nr1_16
  // would fit, and Nr128x2 wins. In that case the NR1_64 test is not run, so the shape is not
  // recorded by its diagnostic either.
  if (layout.out_rows >= 65536 && layout.out_rows % 128 == 0 && ok)
    v = V::Nr128x2;
  else if (mul_mm_nr1_large_is_applicable(format, layout, sw))
    v = V::Nr64Nr1_64;
  else if (layout.batch_rows <= 16 && ok)
    v = V::Nr64Nr1_16;
  // The fallback width for Tq4_1s. The force switch puts Nr64Nr1_16 in place of Nr64 even above 16
  // batch rows, and the grid then simply gets more batch tiles: 40 rows take 3 instead of 2.
  const V forced = sw.force_tq4_nr1_16 ? V::Nr64Nr1_16 : V::Nr64;
  if (sw.packed && format == Format::Tq4_1s) {
    // Packed Tq4_1s has kernels for Nr64 and Nr64Nr1_16, so Nr128x2 and Nr64Nr1_64 are brought
    // down to the fallback here.
    if (v != V::Nr64Nr1_16) v = forced;
  } else if (format == Format::Tq8_1s && v == V::Nr128x2) {
    // Tq8_1s goes from Nr128x2 straight to Nr64; the narrower and wider batch tiles are not
    // considered again, even for a batch of 16 or fewer.
    v = V::Nr64;
  } else if (format == Format::Tq4_1s && v == V::Nr64) {
    // An Nr128x2 or Nr64Nr1_64 choice is left alone here, so without packed weights the force
    // switch affects just the layouts that ended at Nr64.
    v = forced;
  }

  // The selection above uses comparisons and remainders alone, so it can run on an unchecked
  // layout. From here on the values feed the grid, and a bad layout has to be stopped first.
  ZOV_TRY(layout.validate("mul_mm prerot projection layout"));
  if (layout.batch_rows < 2) return fail("mul_mm prerot projection requires batch_rows >= 2 (use matvec for decode)");
  if (layout.in_dim % 32 != 0)
    return fail(fmt::format("mul_mm prerot projection requires in_dim divisible by 32, got {}", layout.in_dim));
  if (v == V::Nr128x2 && layout.out_rows % 128 != 0)
    return fail(fmt::format("mul_mm prerot x2 requires out_rows divisible by {}, got {}", 128, layout.out_rows));

  // Batch rows and weight rows per tile, indexed by the variant value in the same order as the
  // columns in mul_mm_kind. The two tables have to change together with the enum.
  static constexpr std::uint64_t kNr1[] = {32, 32, 16, 64}, kNr0[] = {64, 128, 64, 64};
  const auto vi = static_cast<int>(v);
  MulMmChoice c{v, {}, MulMmChoice::Scales::Split};
  // Both axes round up so that partial tiles are covered. With 40 batch rows and 200 out_rows,
  // Nr64 gives {2, 4, 1} and Nr64Nr1_16 gives {3, 4, 1}.
  c.launch.grid = {ceil_div(layout.batch_rows, kNr1[vi]), ceil_div(layout.out_rows, kNr0[vi]), 1};
  c.launch.threads = v == V::Nr64Nr1_64 ? 256 : 128;
  c.launch.threadgroup_memory = 8192;

  std::optional<std::string> name;
  // Halves is tried before packed, so with both enabled and scale_halves present a Tq4_1s
  // Nr64Nr1_16 request reads the fp16 scales. When the buffer is absent the request continues with
  // the packed or split kernels instead of failing.
  if (fp16_scale_selected(format, sw) && has_scale_halves && v == V::Nr64Nr1_16) {
    name = named(format, "mul_mm_prerot_nr1_16_f16_scales");
    c.scales = MulMmChoice::Scales::Halves;
  } else if (sw.packed && (name = packed_mul_mm_prerot_function_name(format, v))) {
    // Tested once a packed kernel name exists, so formats without one do not need the upload. For
    // Tq4_1s the missing buffer is an error here, whereas the single-row route falls back to the
    // split buffers.
    if (!has_packed) return fail("packed TQ1S mul_mm selected but packed buffer was not uploaded");
    c.scales = MulMmChoice::Scales::Packed;
  } else {
    switch (v) {
      case V::Nr64: name = mul_mm_prerot_function_name(format, sw.fp16_acc); break;
      case V::Nr128x2: name = mul_mm_prerot_x2_function_name(format); break;
      case V::Nr64Nr1_16: name = mul_mm_prerot_nr1_16_function_name(format); break;
      case V::Nr64Nr1_64:
        name = mul_mm_prerot_nr1_64_function_name(format, sw.tq4_nr1_64_fp16acc);
        if (!name) return fail(fmt::format("no NR1=64 mul_mm kernel for format {}", format.debug()));
        break;
    }
    // Formats outside the name lists, such as Tq6_1s, end here. The automatic routes keep Tq6_1s
    // away from this function, so this concerns direct callers.
    if (!name) return fail(fmt::format("no mul_mm prerot kernel for format {}", format.debug()));
  }
  // The experiments replace exactly one kernel: Tq4_1s, Nr64, split scales, with fp16 accumulation
  // on. For another name the switches have no effect.
  if (*name == "tq4_1s_mul_mm_prerot_fp16acc") {
    // Listed by priority, and the first enabled entry wins. If both ablate_skip_mma and pipelined
    // are set, the ablation kernel runs and pipelined is ignored.
    const std::pair<bool, std::string_view> experiments[] = {
        {sw.ablate_skip_mma, "tq4_1s_mul_mm_prerot_fp16acc_ablate_skip_mma"},
        {sw.ablate_fake_a_stage, "tq4_1s_mul_mm_prerot_fp16acc_ablate_fake_a_stage"},
        {sw.ablate_fake_b_stage, "tq4_1s_mul_mm_prerot_fp16acc_ablate_fake_b_stage"},
        {sw.half_dequant, "tq4_1s_mul_mm_prerot_fp16acc_half_dequant"},
        {sw.fake_dequant, "tq4_1s_mul_mm_prerot_fp16acc_fake_dequant"},
        {sw.fp4_sim, "tq4_1s_mul_mm_prerot_fp16acc_fp4_sim"},
        {sw.pipelined, "tq4_1s_mul_mm_prerot_fp16acc_pipelined"}};
    for (const auto& [on, replacement] : experiments)
      if (on) {
        name = std::string(replacement);
        break;
      }
    // The pipelined kernel gets twice the usual 8192 bytes. The test is on the final name and not
    // on the switch, since an earlier experiment may have taken its place.
    if (*name == "tq4_1s_mul_mm_prerot_fp16acc_pipelined") c.launch.threadgroup_memory = 16384;
  }
  // Matches the Tq4_1s name alone; the Tq8_1s fp16-scale kernel keeps its name whatever this
  // switch says.
  if (*name == "tq4_1s_mul_mm_prerot_nr1_16_f16_scales" && sw.nr1_16_fp16_acc)
    name = "tq4_1s_mul_mm_prerot_nr1_16_f16_scales_fp16acc";
  c.launch.kernel = std::move(*name);
  // The kind comes from the variant and the scale family, so an experiment kernel is traced under
  // the same kind as the kernel it replaces and is told apart by its kernel name.
  c.launch.kind = mul_mm_kind(v, c.scales);
  return c;
}

// Encodes one rotated projection with a matrix kernel. The choice is made first because it decides
// which weight buffers must be measured and bound; the parameter record and the dispatch follow
// after the checks have passed.
Result<void> encode_project_hidden_mul_mm_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& sw) {
  // The choice sees whether the optional buffers exist, not their contents or sizes, which
  // check_weight examines afterwards.
  const MulMmChoice c = ZOV_TRY(mul_mm_prerot_choice(format, layout, weight.scale_halves.has_value(),
                                                     weight.packed.has_value(), sw));
  ZOV_TRY(check_rows(layout, input, "mul_mm prerot projection hidden", {{&output, "mul_mm prerot projection output"}}));
  const WeightBinding binding = c.scales == MulMmChoice::Scales::Packed   ? WeightBinding::Packed
                                : c.scales == MulMmChoice::Scales::Halves ? WeightBinding::Halves
                                                                          : WeightBinding::Split;
  // Has to stand before check_weight and scale_buffer, which dereference the optional. Presence of
  // the packed buffer was already required inside mul_mm_prerot_choice.
  if (binding == WeightBinding::Halves && !weight.scale_halves)
    return fail("fp16-scale TQ1S mul_mm selected but fp16 scale buffer was not uploaded");
  ZOV_TRY(check_weight(format, weight, layout, binding, "mul_mm prerot projection weight"));
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params(layout, layout.start_row, "mul_mm prerot projection"));
  MetalBufferHandle params = ZOV_TRY(new_mul_mm_params_buffer(recording, p));
  if (binding == WeightBinding::Packed) {
    // One buffer stands for scales and codes, so this list has four entries and params and output
    // come one place earlier than in the split list. The order must match the argument order of
    // the packed kernels.
    const MetalBufferBinding bindings[] = {{input}, {*weight.packed}, {params}, {output}};
    return encode_projection_launch(recording, format, layout, c.launch, bindings);
  }
  const MetalBufferBinding bindings[] = {{input}, {scale_buffer(weight, binding)}, {weight.qs}, {params}, {output}};
  return encode_projection_launch(recording, format, layout, c.launch, bindings);
}

// ---- row routes: W, T, S ----

namespace {

Result<void> encode_row_route(Tq1sCommandBufferRecording& recording, Format format,
                              const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
                              const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
                              std::string_view stage, const ProjectionLaunch& launch, bool packed) {
  ZOV_TRY(layout.validate(fmt::format("{} projection layout", stage)));
  ZOV_TRY(check_rows(layout, input, fmt::format("{} projection hidden", stage),
                     {{&output, fmt::format("{} projection output", stage)}}));
  ZOV_TRY(check_weight(format, weight, layout, packed ? WeightBinding::Packed : WeightBinding::Split,
                       fmt::format("{} projection weight", stage)));
  // Row kernels take the layout's own parameter record, not the Tq1sMulMmParams used by the matrix
  // kernels, so the two kinds of kernel cannot share a parameter buffer.
  MetalBufferHandle params = ZOV_TRY(layout.params_buffer(recording, stage));
  if (packed) {
    const MetalBufferBinding bindings[] = {{input}, {*weight.packed}, {params}, {output}};
    return encode_projection_launch(recording, format, layout, launch, bindings);
  }
  const MetalBufferBinding bindings[] = {{input}, {weight.scales}, {weight.qs}, {params}, {output}};
  return encode_projection_launch(recording, format, layout, launch, bindings);
}

// The paired form of encode_row_route. One layout and one parameter buffer describe both weights,
// so they must agree in row range, blocks per row and format. It binds split scales and has no
// packed form.
Result<void> encode_pair_row_route(Tq1sCommandBufferRecording& recording, Format format,
                                   const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                                   const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                                   const MetalBufferHandle& output0, const MetalBufferHandle& output1,
                                   std::string_view stage, const ProjectionLaunch& launch) {
  ZOV_TRY(layout.validate(fmt::format("{} projection layout", stage)));
  ZOV_TRY(check_rows(layout, input, fmt::format("{} projection hidden", stage),
                     {{&output0, fmt::format("{} projection output0", stage)},
                      {&output1, fmt::format("{} projection output1", stage)}}));
  ZOV_TRY(check_weight(format, weight0, layout, WeightBinding::Split, fmt::format("{} projection weight0", stage)));
  ZOV_TRY(check_weight(format, weight1, layout, WeightBinding::Split, fmt::format("{} projection weight1", stage)));
  MetalBufferHandle params = ZOV_TRY(layout.params_buffer(recording, stage));
  // Both weights come before the parameters and both outputs after them, the same order as in
  // encode_pair_matrix.
  const MetalBufferBinding bindings[] = {{input},      {weight0.scales}, {weight0.qs}, {weight1.scales},
                                         {weight1.qs}, {params},         {output0},    {output1}};
  return encode_projection_launch(recording, format, layout, launch, bindings);
}

// Encodes a single batch row with 8 weight rows per threadgroup. The grid has no batch axis and
// the division rounds down, so the caller must ensure batch_rows == 1 and out_rows % 8 == 0: 4096
// rows give 512 groups, but 12 would give 1 and leave 4 rows without output.
Result<void> encode_tile_wide(Tq1sCommandBufferRecording& recording, Format format,
                              const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
                              const Tq1sProjectionLayout& layout, const MetalBufferHandle& output) {
  const ProjectionLaunch launch{named(format, "matmul_prerot_tile_wide"), "tile_wide", {1, layout.out_rows / 8, 1},
                                128};
  return encode_row_route(recording, format, weight, input, layout, output, "prerot tile_wide", launch, false);
}

// Handles 2 weight rows per threadgroup, with the batch on the third grid axis: 10 out_rows and 3
// batch rows give {1, 5, 3}, or 15 groups. The caller must ensure an even out_rows, because an odd
// last row would fall outside the grid.
Result<void> encode_tile2(Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight,
                          const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                          const MetalBufferHandle& output) {
  auto name = matmul_prerot_tile2_function_name(format);
  if (!name) return fail(fmt::format("no tile2 kernel for format {}", format.debug()));
  const ProjectionLaunch launch{*name, "tile2", {1, layout.out_rows / 2, layout.batch_rows}, 32};
  return encode_row_route(recording, format, weight, input, layout, output, "prerot tile2", launch, false);
}

// The single-row route of step 4 / 5 of a rotated request.
Result<void> encode_tile2_or_scalar(Tq1sCommandBufferRecording& recording, Format format,
                                    const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
                                    const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
                                    const ProjectionSwitches& sw) {
  // Tq6_1s has no tile2 kernel, and an odd out_rows does not divide into pairs. Both go to the
  // scalar route, which has no such limits.
  if (!sw.force_no_tile2 && format != Format::Tq6_1s && layout.out_rows % 2 == 0)
    return encode_tile2(recording, format, weight, input, layout, output);
  return encode_project_hidden_prerot_dispatch_from_buffer_to_buffer(recording, format, weight, input, layout, output,
                                                                     sw);
}

}  // namespace

// The most general rotated route, and the last fallback of the others. It uses one threadgroup for
// one output element, so it puts no divisibility condition on out_rows or in_dim.
Result<void> encode_project_hidden_prerot_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& sw) {
  ProjectionLaunch launch;
  launch.threads = 32;
  std::uint64_t groups;
  // The group count is batch_rows * out_rows, for example 30 for 10 rows and a batch of 3. The
  // multiplication is checked because the layout is validated later, in encode_row_route.
  if (__builtin_mul_overflow(layout.out_rows, layout.batch_rows, &groups))
    return fail("projection output element count overflow");
  launch.grid = {1, groups, 1};
  bool packed = false;
  // A batch uses the matmul kernel with split buffers, whatever the packed switch says; the packed
  // kernel here is a matvec for one row.
  if (layout.batch_rows != 1) {
    launch.kernel = named(format, "matmul_prerot");
    launch.kind = "scalar";
  } else if (sw.packed && format == Format::Tq4_1s && weight.packed) {
    // The dereference relies on the Tq4_1s test in the condition, the one format for which the
    // lookup returns a name.
    launch.kernel = *packed_matvec_prerot_function_name(format);
    launch.kind = "scalar_packed";
    packed = true;
  } else {
    launch.kernel = named(format, "matvec_prerot");
    launch.kind = "scalar";
  }
  return encode_row_route(recording, format, weight, input, layout, output, "prerot", launch, packed);
}

namespace {

// Picks the route for an input that has already been rotated: matrix kernel for a batch, tile_wide
// for a single row, then tile2, then scalar. The first route whose conditions hold is taken, and
// its errors are returned without trying the next.
Result<void> encode_prerot_auto(Tq1sCommandBufferRecording& recording, Format format,
                                const Tq1sMetalTensorBuffers& weight, const MetalBufferHandle& input,
                                const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
                                const ProjectionSwitches& sw) {
  if (format != Format::Tq6_1s && layout.batch_rows >= 2 && layout.in_dim % 32 == 0) {
    // With matrix kernels switched off the request leaves this branch and reaches tile2 or scalar
    // at the end, both of which accept a batch.
    if (!sw.force_no_mul_mm)
      return encode_project_hidden_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, format, weight, input,
                                                                                layout, output, sw);
  } else if (layout.batch_rows == 1) {
    // Must precede the tile_wide test. tile_wide binds split buffers, so a packed Tq4_1s weight
    // with out_rows divisible by 8 would otherwise miss its packed kernel.
    if (sw.packed && weight.packed && format == Format::Tq4_1s)
      return encode_project_hidden_prerot_dispatch_from_buffer_to_buffer(recording, format, weight, input, layout,
                                                                         output, sw);
    // A single row whose out_rows is not a multiple of 8 continues below: 4098 rows go to tile2 if
    // that is enabled, and 4097 go to scalar.
    if (layout.out_rows % 8 == 0) return encode_tile_wide(recording, format, weight, input, layout, output);
  }
  return encode_tile2_or_scalar(recording, format, weight, input, layout, output, sw);
}

}  // namespace

Result<void> encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(Tq1sCommandBufferRecording& recording,
                                                                              Format format,
                                                                              const Tq1sMetalTensorBuffers& weight,
                                                                              const MetalBufferHandle& input,
                                                                              const Tq1sProjectionLayout& layout,
                                                                              const MetalBufferHandle& output) {
  return encode_prerot_auto(recording, format, weight, input, layout, output, ProjectionSwitches::current());
}

// ---- paired rotated requests ----

namespace {

// Shared tail of the paired matrix kernels, rotated and fused. It does not validate the layout, so
// its callers do that first. The launch and the halves flag must describe the same kernel, because
// the flag decides which scale buffers are bound.
Result<void> encode_pair_matrix(Tq1sCommandBufferRecording& recording, Format format,
                                const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                                const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                                const MetalBufferHandle& output0, const MetalBufferHandle& output1,
                                std::string_view prefix, ProjectionLaunch launch, bool halves,
                                std::string_view halves_message) {
  ZOV_TRY(check_rows(layout, input, fmt::format("{} hidden", prefix),
                     {{&output0, fmt::format("{} output0", prefix)}, {&output1, fmt::format("{} output1", prefix)}}));
  // Both presence tests come before check_weight and scale_buffer, which dereference scale_halves.
  // Left and right are reported apart so that the message tells which weight lacks the upload.
  if (halves && !weight0.scale_halves) return fail(fmt::format("{} left fp16 scale buffer was not uploaded", halves_message));
  if (halves && !weight1.scale_halves)
    return fail(fmt::format("{} right fp16 scale buffer was not uploaded", halves_message));
  const WeightBinding binding = halves ? WeightBinding::Halves : WeightBinding::Split;
  ZOV_TRY(check_weight(format, weight0, layout, binding, fmt::format("{} weight0", prefix)));
  ZOV_TRY(check_weight(format, weight1, layout, binding, fmt::format("{} weight1", prefix)));
  // One record serves both weights, so the same start_row and row count apply to each.
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params(layout, layout.start_row, prefix));
  MetalBufferHandle params = ZOV_TRY(new_mul_mm_params_buffer(recording, p));
  const MetalBufferBinding bindings[] = {{input},      {scale_buffer(weight0, binding)},
                                         {weight0.qs}, {scale_buffer(weight1, binding)},
                                         {weight1.qs}, {params},
                                         {output0},    {output1}};
  return encode_projection_launch(recording, format, layout, launch, bindings);
}

// One kernel reads both weights with the same scale type, so fp16 scales are used only if both
// have them. If one is missing, both fall back to the split scales. The fp16_scale_mm2 switch is
// needed in addition to the switch for the format.
bool pair_fp16_scales(Format format, const Tq1sMetalTensorBuffers& w0, const Tq1sMetalTensorBuffers& w1,
                      const ProjectionSwitches& sw) {
  return fp16_scale_selected(format, sw) && sw.fp16_scale_mm2 && w0.scale_halves && w1.scale_halves;
}

// Paired matrix route with batch tiles of 32 rows, for batches above 16. It binds split scales
// even if both weights carry fp16 ones.
Result<void> encode_pair_p32(Tq1sCommandBufferRecording& recording, Format format,
                             const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                             const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                             const MetalBufferHandle& output0, const MetalBufferHandle& output1) {
  ZOV_TRY(layout.validate("paired mul_mm prerot projection layout"));
  if (!tq4_or_tq8(format) || layout.batch_rows <= 16 || layout.in_dim % 32 != 0)
    return fail("paired mul_mm prerot requires TQ4/TQ8, batch_rows > 16, and in_dim divisible by 32");
  auto name = mul_mm2_prerot_function_name(format);
  if (!name) return fail(fmt::format("no paired mul_mm prerot kernel for {}", format.debug()));
  // For 40 batch rows and 200 out_rows the grid is {2, 4, 1}.
  const ProjectionLaunch launch{*name, "mul_mm2_nr64nr1_32",
                                {ceil_div(layout.batch_rows, 32), ceil_div(layout.out_rows, kTileRows), 1}, 256,
                                16384};
  return encode_pair_matrix(recording, format, weight0, weight1, input, layout, output0, output1,
                            "paired mul_mm projection", launch, false, "");
}

// Paired matrix route with batch tiles of 16 rows. It does not test batch_rows or in_dim itself;
// encode_pair_prerot_auto calls it for 2 to 16 batch rows and an in_dim divisible by 32, which
// makes the first grid axis 1.
Result<void> encode_pair_p16(Tq1sCommandBufferRecording& recording, Format format,
                             const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                             const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                             const MetalBufferHandle& output0, const MetalBufferHandle& output1,
                             const ProjectionSwitches& sw) {
  ZOV_TRY(layout.validate("paired mul_mm nr1_16 prerot projection layout"));
  // Computed once and used for the kernel name, the trace kind and the bindings, which must agree
  // on the scale type.
  const bool halves = pair_fp16_scales(format, weight0, weight1, sw);
  auto name = halves ? fp16_scale_mul_mm2_prerot_nr1_16_function_name(format)
                     : mul_mm2_prerot_nr1_16_function_name(format);
  if (!name) return fail(fmt::format("no paired mul_mm nr1_16 prerot kernel for {}", format.debug()));
  const ProjectionLaunch launch{*name, halves ? "mul_mm2_nr64nr1_16_f16_scales" : "mul_mm2_nr64nr1_16",
                                {ceil_div(layout.batch_rows, 16), ceil_div(layout.out_rows, kTileRows), 1}, 256,
                                12288};
  return encode_pair_matrix(recording, format, weight0, weight1, input, layout, output0, output1,
                            "paired mul_mm nr1_16 projection", launch, halves,
                            "fp16-scale paired TQ1S mul_mm selected but");
}

// Row fallback for a pair, with the same order as the single one: tile2 for an even out_rows, then
// one threadgroup per row and batch entry. One threadgroup produces values for both outputs, so
// the grid is not doubled.
Result<void> encode_pair_rows(Tq1sCommandBufferRecording& recording, Format format,
                              const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                              const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                              const MetalBufferHandle& output0, const MetalBufferHandle& output1,
                              const ProjectionSwitches& sw) {
  if (!sw.force_no_tile2 && format != Format::Tq6_1s && layout.out_rows % 2 == 0) {
    // The Tq6_1s test above guards this dereference, since the lookup returns nullopt for that
    // format.
    const ProjectionLaunch launch{*matmul2_prerot_tile2_function_name(format), "pair_tile2",
                                  {1, layout.out_rows / 2, layout.batch_rows}, 32};
    return encode_pair_row_route(recording, format, weight0, weight1, input, layout, output0, output1,
                                 "paired prerot tile2", launch);
  }
  std::uint64_t groups;
  if (__builtin_mul_overflow(layout.out_rows, layout.batch_rows, &groups))
    return fail("projection output element count overflow");
  // A single batch row takes the matvec2 kernel and a larger batch takes matmul2; the grid formula
  // is the same for both.
  const ProjectionLaunch launch{named(format, layout.batch_rows == 1 ? "matvec2_prerot" : "matmul2_prerot"),
                                "pair_scalar", {1, groups, 1}, 32};
  return encode_pair_row_route(recording, format, weight0, weight1, input, layout, output0, output1, "paired prerot",
                               launch);
}

// Two single dispatches, the second only after the first succeeded.
template <class Single>
Result<void> encode_two_singles(Single&& single, const Tq1sMetalTensorBuffers& weight0,
                                const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& output0,
                                const MetalBufferHandle& output1) {
  // An error from the first call returns here with the second output not encoded. An error from
  // the second leaves the first dispatch already in the recording.
  ZOV_TRY(single(weight0, output0));
  return single(weight1, output1);
}

// Paired counterpart of encode_prerot_auto. It prefers a kernel that handles both weights in one
// dispatch and splits into two singles where no such kernel applies or where the packed buffers
// are wanted.
Result<void> encode_pair_prerot_auto(Tq1sCommandBufferRecording& recording, Format format,
                                     const Tq1sMetalTensorBuffers& weight0, const Tq1sMetalTensorBuffers& weight1,
                                     const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
                                     const MetalBufferHandle& output0, const MetalBufferHandle& output1,
                                     const ProjectionSwitches& sw) {
  // The paired matrix kernels have no packed form. With packed Tq4_1s they are therefore skipped,
  // and the two single dispatches below can use the packed kernels.
  const bool packed_tq4 = sw.packed && format == Format::Tq4_1s;
  if (format != Format::Tq6_1s && layout.batch_rows >= 2 && layout.in_dim % 32 == 0) {
    if (!sw.force_no_mul_mm) {
      // The two paired kernels divide the batch sizes between them: 17 and up here, 16 and below
      // in the next test. Each has its own switch, so a batch of 20 with just the nr1_16 switch
      // set goes to the two singles.
      if (sw.mul_mm2_nr1_32 && tq4_or_tq8(format) && layout.batch_rows >= 17 && !packed_tq4)
        return encode_pair_p32(recording, format, weight0, weight1, input, layout, output0, output1);
      if (layout.batch_rows <= 16 && sw.mul_mm2_nr1_16 && !packed_tq4)
        return encode_pair_p16(recording, format, weight0, weight1, input, layout, output0, output1, sw);
      // The singles receive the same switches and layout, but each looks at its own weight's
      // optional buffers, so one may use fp16 scales while the other does not.
      return encode_two_singles(
          [&](const Tq1sMetalTensorBuffers& w, const MetalBufferHandle& out) {
            return encode_project_hidden_mul_mm_prerot_dispatch_from_buffer_to_buffer(recording, format, w, input,
                                                                                      layout, out, sw);
          },
          weight0, weight1, output0, output1);
    }
  } else if (layout.batch_rows == 1) {
    // Both weights must be packed to leave the paired route. If one is not, the pair continues
    // with tile_wide or the row fallback, which read the split buffers of both.
    if (sw.packed && weight0.packed && weight1.packed && format == Format::Tq4_1s)
      return encode_two_singles(
          [&](const Tq1sMetalTensorBuffers& w, const MetalBufferHandle& out) {
            return encode_project_hidden_prerot_dispatch_from_buffer_to_buffer(recording, format, w, input, layout,
                                                                               out, sw);
          },
          weight0, weight1, output0, output1);
    if (layout.out_rows % 8 == 0) {
      // Same limits as the single tile_wide: one batch row and out_rows divisible by 8, both
      // established by the tests around it.
      const ProjectionLaunch launch{named(format, "matmul2_prerot_tile_wide"), "pair_tile_wide",
                                    {1, layout.out_rows / 8, 1}, 128};
      return encode_pair_row_route(recording, format, weight0, weight1, input, layout, output0, output1,
                                   "paired prerot tile_wide", launch);
    }
  }
  // Reached with matrix kernels switched off, for Tq6_1s, for a batch whose in_dim is not
  // divisible by 32, and for a single row whose out_rows is not divisible by 8.
  return encode_pair_rows(recording, format, weight0, weight1, input, layout, output0, output1, sw);
}

}  // namespace

Result<void> encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1) {
  // The switches are read once here, so both halves of a pair follow the same settings even when
  // they become two dispatches.
  return encode_pair_prerot_auto(recording, format, weight0, weight1, input, layout, output0, output1,
                                 ProjectionSwitches::current());
}

// ---- un-rotated requests ----

Result<void> encode_project_hidden_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffer(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight,
    const MetalBufferHandle& input, const Tq1sProjectionLayout& layout, const MetalBufferHandle& output,
    const ProjectionSwitches& sw) {
  ZOV_TRY(layout.validate("mul_mm fusedrot nr1_16 projection layout"));
  // The test includes the force_no_mul_mm and fusedrot_nr1_16 switches, so a suitable shape is
  // also refused when fused rotation is switched off.
  if (!tq8_fusedrot_nr1_16_is_applicable(format, layout.batch_rows, layout.in_dim, sw))
    return fail("mul_mm fusedrot nr1_16 requires TQ4/TQ8, 2 <= batch_rows <= 16, and in_dim divisible by 32");
  ZOV_TRY(check_rows(layout, input, "mul_mm fusedrot projection hidden", {{&output, "mul_mm fusedrot projection output"}}));
  auto name = mul_mm_fusedrot_nr1_16_function_name(format);
  if (!name) return fail(fmt::format("no fusedrot nr1_16 mul_mm kernel for {}", format.debug()));
  ZOV_TRY(check_weight(format, weight, layout, WeightBinding::Split, "mul_mm fusedrot projection weight"));
  const Tq1sMulMmParams p = ZOV_TRY(mul_mm_params(layout, layout.start_row, "mul_mm fusedrot projection"));
  MetalBufferHandle params = ZOV_TRY(new_mul_mm_params_buffer(recording, p));
  // The first grid axis is fixed at 1 because the batch holds at most 16 rows, which is one tile.
  // The second still rounds up: 200 out_rows give 4.
  const ProjectionLaunch launch{*name, "mul_mm_nr64nr1_16_fusedrot", {1, ceil_div(layout.out_rows, kTileRows), 1},
                                128, 8192};
  // The input is bound as it came, without a rotated scratch copy. The scales are the split ones
  // even when the weight has fp16 scales, which the paired fused route can use.
  const MetalBufferBinding bindings[] = {{input}, {weight.scales}, {weight.qs}, {params}, {output}};
  return encode_projection_launch(recording, format, layout, launch, bindings);
}

Result<void> encode_project_hidden_pair_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1, const ProjectionSwitches& sw) {
  // Validation is needed here because encode_pair_matrix, which does the remaining checks and the
  // encoding, does not repeat it.
  ZOV_TRY(layout.validate("paired mul_mm fusedrot nr1_16 projection layout"));
  if (!tq8_fusedrot_nr1_16_is_applicable(format, layout.batch_rows, layout.in_dim, sw))
    return fail("paired mul_mm fusedrot nr1_16 requires TQ4/TQ8, 2 <= batch_rows <= 16, and in_dim divisible by 32");
  // The scale choice follows the same rule as in the rotated nr1_16 pair, so a weight without fp16
  // scales moves both to the split kernel.
  const bool halves = pair_fp16_scales(format, weight0, weight1, sw);
  auto name = halves ? fp16_scale_mul_mm2_fusedrot_nr1_16_function_name(format)
                     : mul_mm2_fusedrot_nr1_16_function_name(format);
  if (!name) return fail(fmt::format("no paired fusedrot nr1_16 mul_mm kernel for {}", format.debug()));
  const ProjectionLaunch launch{*name, halves ? "mul_mm2_nr64nr1_16_fusedrot_f16_scales" : "mul_mm2_nr64nr1_16_fusedrot",
                                {1, ceil_div(layout.out_rows, kTileRows), 1}, 256, 12288};
  return encode_pair_matrix(recording, format, weight0, weight1, input, layout, output0, output1,
                            "paired mul_mm fusedrot projection", launch, halves,
                            "fp16-scale paired fusedrot TQ1S mul_mm selected but");
}

// Entry for a hidden input that has not been rotated. If the fused kernel applies, it reads the
// input directly; otherwise the input is first rotated into scratch and the rotated request is
// routed as usual. The switches are read once so that both decisions agree.
Result<void> encode_project_hidden_dispatch_from_buffer_to_buffer(Tq1sCommandBufferRecording& recording,
                                                                  Format format, const Tq1sMetalTensorBuffers& weight,
                                                                  const MetalBufferHandle& input,
                                                                  const Tq1sProjectionLayout& layout,
                                                                  const MetalBufferHandle& output) {
  const ProjectionSwitches sw = ProjectionSwitches::current();
  ZOV_TRY(layout.validate("projection layout"));
  // The caller's buffers are checked before the rotation is encoded, so a short input or output is
  // reported without leaving a rotation in the recording.
  ZOV_TRY(ensure_f32_buffer_len(input, ZOV_TRY(layout.hidden_elems()), "projection hidden"));
  ZOV_TRY(ensure_f32_buffer_len(output, ZOV_TRY(layout.output_elems()), "projection output"));
  if (tq8_fusedrot_nr1_16_is_applicable(format, layout.batch_rows, layout.in_dim, sw))
    return encode_project_hidden_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffer(recording, format, weight,
                                                                                       input, layout, output, sw);
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(ZOV_TRY(layout.hidden_elems()), "projection rotated hidden"));
  // The rotated copy goes to a scratch buffer, so the caller's input is not overwritten and can be
  // used by other projections.
  MetalBufferHandle rotated =
      ZOV_TRY(scratch::scratch_buffer(recording.runtime(), Tq1sScratchSlot::projection_rotated_hidden, bytes));
  // The rotation must be encoded before the projection that reads its result. From here on the
  // rotated buffer takes the place of the input.
  ZOV_TRY(encode_rotate_hidden_to_buffer(recording, input, rotated, layout.batch_rows, layout.in_dim));
  return encode_prerot_auto(recording, format, weight, rotated, layout, output, sw);
}

// Paired entry for an un-rotated input. Both weights read the same hidden rows, so on the rotated
// path one rotation serves the two projections, whether they end in one dispatch or in two.
Result<void> encode_project_hidden_pair_dispatch_from_buffer_to_buffers(
    Tq1sCommandBufferRecording& recording, Format format, const Tq1sMetalTensorBuffers& weight0,
    const Tq1sMetalTensorBuffers& weight1, const MetalBufferHandle& input, const Tq1sProjectionLayout& layout,
    const MetalBufferHandle& output0, const MetalBufferHandle& output1) {
  const ProjectionSwitches sw = ProjectionSwitches::current();
  ZOV_TRY(layout.validate("paired projection layout"));
  ZOV_TRY(ensure_f32_buffer_len(input, ZOV_TRY(layout.hidden_elems()), "paired projection hidden"));
  const std::uint64_t out = ZOV_TRY(layout.output_elems());
  ZOV_TRY(ensure_f32_buffer_len(output0, out, "paired projection output0"));
  ZOV_TRY(ensure_f32_buffer_len(output1, out, "paired projection output1"));
  // The fused pair needs the mul_mm2_nr1_16 switch as well as the fused one. Without it the pair
  // does not become two fused singles: the input is rotated once, and for these batch sizes two
  // single matrix dispatches share the result.
  if (tq8_fusedrot_nr1_16_is_applicable(format, layout.batch_rows, layout.in_dim, sw) && sw.mul_mm2_nr1_16)
    return encode_project_hidden_pair_mul_mm_fusedrot_nr1_16_dispatch_from_buffer_to_buffers(
        recording, format, weight0, weight1, input, layout, output0, output1, sw);
  const std::uint64_t bytes =
      ZOV_TRY(checked_f32_bytes(ZOV_TRY(layout.hidden_elems()), "paired projection rotated hidden"));
  // Uses its own slot, apart from the one of the single projection, so the two kinds of request do
  // not ask for the same scratch entry.
  MetalBufferHandle rotated =
      ZOV_TRY(scratch::scratch_buffer(recording.runtime(), Tq1sScratchSlot::projection_pair_rotated_hidden, bytes));
  ZOV_TRY(encode_rotate_hidden_to_buffer(recording, input, rotated, layout.batch_rows, layout.in_dim));
  return encode_pair_prerot_auto(recording, format, weight0, weight1, rotated, layout, output0, output1, sw);
}

}  // namespace vorel_metal::model::tq1s_metal::dispatch
