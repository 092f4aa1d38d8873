/*
 * Turns quantized weight tensors from a raw safetensors file into Metal buffers, either from
 * blocks already stored there or by quantizing dense weights at load time. Both stored layouts go
 * through the same index validation, then exact byte-count checks, then buffer construction;
 * load-time quantization builds an index entry of its own and joins the packed path. Buffers may
 * refer to file mappings or heap blocks, so an owner travels with the bytes. Dense helpers decode
 * F16, BF16 and F32 tensors to f32 for inverse scales, plain buffers and the quantizer. Failures
 * come back as Result errors naming the tensor.
 */
#include "vorel-metal/src/model/turboquant_weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/bf16_values.h"
#include "vorel-metal/src/debug_dump.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model {

using tq1s_metal::buffers::BufferOwner;
using vorel_core::fail;
using zov_safetensors::Dtype;

namespace {

// Values covered by one block along a row. Widths must be multiples of it, so a width of 64 gives
// 2 blocks per row.
constexpr std::uint64_t kBlockValues = 32;
constexpr std::string_view kThinker = "thinker.";

std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Product of up to three factors, or nullopt on overflow. The factors are multiplied left to
// right, so an overflow in a * b is reported even when c is 0.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  std::uint64_t ab, abc;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
  return abc;
}

std::span<const std::byte> bytes_of(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

// Rows and columns must both be non-zero: an empty weight cannot be uploaded or dispatched.
Result<void> check_not_empty(std::string_view name, const ValidatedBlockIndex& v) {
  if (v.shape[0] == 0 || v.shape[1] == 0)
    return fail(fmt::format("TurboQuant weight tensor {} has a zero dimension: shape {}", name, shape_text(v.shape)));
  return {};
}

// Bytes for the whole tensor at `per_block` bytes a block: shape [4, 64] has 2 blocks per row, so
// 4 bytes per block gives 4 * 2 * 4 = 32. Callers compare stored lengths with this before reading
// any block.
Result<std::uint64_t> checked_bytes(std::string_view name, const ValidatedBlockIndex& v, std::uint64_t per_block) {
  auto n = mul(v.shape[0], v.blocks_per_row, per_block);
  if (!n) return fail(fmt::format("TurboQuant weight tensor {} byte count overflow: shape {}", name, shape_text(v.shape)));
  return *n;
}

// The GPU form of whole blocks: kept packed for tq4_1s while the packed switch is on, otherwise
// unpacked into f32 scale pairs and code bytes (rows in parallel). With an owner the packed bytes
// may be wrapped without a copy.
Result<Tq1sMetalTensorBuffers> buffers_from_blocks(std::string_view name, const ValidatedBlockIndex& v,
                                                   std::span<const std::byte> blocks, std::optional<BufferOwner> owner) {
  using tq1s_metal::features::STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM;
  // This branch returns without unpacking, so the scale and code vectors below are never allocated
  // for it. The owner may be moved here because nothing after the return uses it.
  if (v.format == TurboQuantWeightFormat::Tq4_1s && tq1s_metal::features::is_set(STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM)) {
    auto built = owner ? Tq1sMetalTensorBuffers::from_packed_block_bytes_with_owner(blocks, std::move(*owner), name)
                       : Tq1sMetalTensorBuffers::from_packed_block_bytes(blocks);
    if (!built) return vorel_core::Unexpected(built.error().context(fmt::format("build packed direct Metal buffers for {}", name)));
    return std::move(*built);
  }
  // A packed block is two 16-bit floats followed by its codes, so `qb`, the code bytes per block,
  // is the block size less those 4 bytes.
  const std::uint64_t bb = v.format.block_bytes(), qb = bb - 4, bpr = v.blocks_per_row, rows = v.shape[0];
  std::vector<float> scales(static_cast<std::size_t>(rows * bpr * 2));
  std::vector<std::byte> codes(static_cast<std::size_t>(rows * bpr * qb));
  // Each block has its own slots in `scales` and `codes`, so the tasks share no written element
  // and need no lock. The call returns only when all rows are done, which keeps the captured
  // references valid.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows), [&](const tbb::blocked_range<std::uint64_t>& range) {
    for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
      for (std::uint64_t b = 0; b < bpr; ++b) {
        // Blocks are numbered row by row. With bpr = 2, row 1 and b = 1 is block 3: it starts at
        // byte 3 * bb, fills scales 6 and 7, and puts its codes at 3 * qb.
        const std::byte* block = blocks.data() + (r * bpr + b) * bb;
        std::uint16_t d0, d1;
        // Copied with memcpy because a block start need not be aligned for a 16-bit read.
        std::memcpy(&d0, block, 2);
        std::memcpy(&d1, block + 2, 2);
        scales[(r * bpr + b) * 2] = zov_numeric::f16_bits_to_f32(d0);
        scales[(r * bpr + b) * 2 + 1] = zov_numeric::f16_bits_to_f32(d1);
        std::memcpy(codes.data() + (r * bpr + b) * qb, block + 4, qb);
      }
    }
  });
  // The owner covers `blocks` only; `scales` and `codes` are locals that end with this function.
  auto built =
      Tq1sMetalTensorBuffers::from_split_bytes_and_packed_labeled_with_owner(scales, codes, blocks, bb, name, std::move(owner));
  if (!built) return vorel_core::Unexpected(built.error().context(fmt::format("build direct Metal buffers for {}", name)));
  return std::move(*built);
}

// The mappings of two tensors as one owner (the same mapping once).
BufferOwner owner_of(const zov_safetensors::OwnedTensor& a, const zov_safetensors::OwnedTensor& b) {
  // Two different mappings are held together in one shared pair, so neither can be unmapped while
  // the owner is alive.
  if (a.mapping == b.mapping) return a.mapping;
  return std::make_shared<std::pair<std::shared_ptr<const zov_safetensors::Mapping>,
                                    std::shared_ptr<const zov_safetensors::Mapping>>>(a.mapping, b.mapping);
}

// Loads a weight whose scales and codes are separate tensors. Both optional names are dereferenced
// at once, so call it only for a split entry. `v` is an output, filled before the size checks that
// depend on it.
Result<Tq1sMetalTensorBuffers> load_split(const RawSafetensors& raw, std::string_view name,
                                          const TurboQuantWeightBlockIndex& entry, ValidatedBlockIndex& v) {
  const auto scales = ZOV_TRY(raw.tensor_owned(*entry.scales));
  const auto qs = ZOV_TRY(raw.tensor_owned(*entry.qs));
  v = ZOV_TRY(TurboQuantWeightTensor::validate_block_index(name, entry));
  ZOV_TRY(check_not_empty(name, v));
  if (scales.dtype != Dtype::U8)
    return fail(fmt::format("{}: split-layout scales tensor must be u8, got {}", name, scales.dtype));
  if (qs.dtype != Dtype::U8) return fail(fmt::format("{}: split-layout qs tensor must be u8, got {}", name, qs.dtype));
  // Scales take 4 bytes per block, the same two 16-bit floats that head a packed block: 2 rows of
  // 3 blocks need 24 bytes. Lengths must match exactly, so a longer tensor is refused too.
  const std::uint64_t want_scales = ZOV_TRY(checked_bytes(name, v, 4));
  const std::uint64_t want_qs = ZOV_TRY(checked_bytes(name, v, v.format.code_bytes()));
  if (scales.length != want_scales)
    return fail(fmt::format("{}: split-layout scales has {} bytes, expected {}", name, scales.length, want_scales));
  if (qs.length != want_qs)
    return fail(fmt::format("{}: split-layout qs has {} bytes, expected {}", name, qs.length, want_qs));
  // The mapped bytes are passed as they are, with no unpacking here, so the owner has to keep both
  // tensors' mappings alive.
  auto built = Tq1sMetalTensorBuffers::from_split_bytes_with_owner(bytes_of(scales.data()), bytes_of(qs.data()),
                                                                   owner_of(scales, qs), name);
  if (!built) return vorel_core::Unexpected(built.error().context(fmt::format("build split-layout Metal buffers for {}", name)));
  return std::move(*built);
}

// Loads a weight stored as one tensor of whole blocks and hands it to buffers_from_blocks with the
// file mapping as owner. `v` is an output here too, set before the sizes are computed.
Result<Tq1sMetalTensorBuffers> load_packed(const RawSafetensors& raw, std::string_view name,
                                           const TurboQuantWeightBlockIndex& entry, ValidatedBlockIndex& v) {
  const auto blocks = ZOV_TRY(raw.tensor_owned(entry.blocks));
  v = ZOV_TRY(TurboQuantWeightTensor::validate_block_index(name, entry));
  ZOV_TRY(check_not_empty(name, v));
  if (blocks.dtype != Dtype::U8)
    return fail(fmt::format("expected raw block tensor {} to be U8, got {}", entry.blocks, blocks.dtype));
  const std::uint64_t bb = v.format.block_bytes();
  const std::uint64_t want = ZOV_TRY(checked_bytes(name, v, bb));
  const std::uint64_t row_bytes = v.blocks_per_row * bb;  // at most `want`: rows is non-zero
  // The raw tensor is a byte matrix: one line per weight row, blocks_per_row * bb bytes wide.
  // Checking both dimensions catches a transposed or regrouped tensor whose total length would
  // still be right.
  if (blocks.shape.size() != 2 || blocks.shape[0] != v.shape[0] || blocks.shape[1] != row_bytes)
    return fail(fmt::format("expected raw block tensor {} shape [{}, {}], got {}", entry.blocks, v.shape[0], row_bytes,
                            shape_text(blocks.shape)));
  if (blocks.length != want)
    return fail(fmt::format("expected {} packed block bytes for {}, got {}", want, name, blocks.length));
  return buffers_from_blocks(name, v, bytes_of(blocks.data()), BufferOwner(blocks.mapping));
}

// Product of the dimensions. An empty shape gives 1, a scalar, and a zero dimension gives 0 unless
// the product overflowed before reaching it.
Result<std::uint64_t> element_count(std::string_view name, std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return fail(fmt::format("tensor {} element count overflow", name));
  return n;
}

// Requires `actual` to be exactly count * size; the decoders rely on this before they index or
// copy, since the count comes from the shape and not from the data.
Result<std::uint64_t> expected_bytes(std::string_view name, std::uint64_t count, std::uint64_t size,
                                     std::uint64_t actual) {
  std::uint64_t want;
  if (__builtin_mul_overflow(count, size, &want)) return fail(fmt::format("tensor {} byte count overflow", name));
  if (actual != want) return fail(fmt::format("tensor {} expected {} bytes, got {}", name, want, actual));
  return want;
}

// Compares stored bytes, not numbers: +0 and -0 differ, while NaNs with equal bits match. The size
// test must stay ahead of the last std::equal, which takes no end for `b` and would read past a
// shorter tensor.
Result<bool> tensors_identical(const RawSafetensors& raw, std::string_view a_name, std::string_view b_name) {
  const auto a = ZOV_TRY(raw.tensor(a_name));
  const auto b = ZOV_TRY(raw.tensor(b_name));
  return a.dtype == b.dtype && std::equal(a.shape.begin(), a.shape.end(), b.shape.begin(), b.shape.end()) &&
         a.data.size() == b.data.size() && std::equal(a.data.begin(), a.data.end(), b.data.begin());
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list)
    if (name.find(s) != std::string_view::npos) return true;
  return false;
}

std::string_view strip_thinker(std::string_view name) {
  return name.starts_with(kThinker) ? name.substr(kThinker.size()) : name;
}

// Which policy format applies to a dense weight; None leaves the tensor out of load-time
// quantization.
enum class Target { None, Text, Audio };

// Sorts a tensor name into its group after dropping one leading "thinker.".
// "thinker.model.layers.0.mlp.up_proj.weight" is Text and "audio_tower.layers.0.fc1.weight" is
// Audio, while "model.norm.weight" matches no listed part and is None. The output projection is
// spelled `o_proj` in the text list and `out_proj` in the audio list.
Target loadtime_target(std::string_view full) {
  const std::string_view name = strip_thinker(full);
  if (name.ends_with(".weight") && (name.starts_with("model.") || name.starts_with("lm_head.")) &&
      (name == "model.embed_tokens.weight" || name == "lm_head.weight" ||
       contains_any(name, {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
                           ".self_attn.o_proj.weight", ".mlp.gate_proj.weight", ".mlp.up_proj.weight",
                           ".mlp.down_proj.weight"})))
    return Target::Text;
  constexpr std::string_view audio = "audio_tower.";
  if (name.starts_with(audio)) {
    const std::string_view rest = name.substr(audio.size());
    // Layer weights match by substring because a layer path precedes them; the three single
    // weights must equal the whole remainder.
    if (rest.ends_with(".weight") &&
        (contains_any(rest, {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
                             ".self_attn.out_proj.weight", ".fc1.weight", ".fc2.weight"}) ||
         rest == "conv_out.weight" || rest == "proj1.weight" || rest == "proj2.weight"))
      return Target::Audio;
  }
  return Target::None;
}

}  // namespace

// The array is indexed by format.code(), so its order must follow the codes. Load-time entries
// write this name and validate_block_index parses it back, so the spelling must also suit the
// parser.
std::string_view format_name(TurboQuantWeightFormat format) {
  static constexpr std::string_view names[] = {"tq3_1s", "tq4_1s", "tq6_1s", "tq8_1s"};
  return names[format.code()];
}

// Checks the index entry alone, without touching tensor data, and derives the blocks per row: a
// width of 1024 gives 32. Zero dimensions pass, since 0 is a multiple of 32, so the loaders call
// check_not_empty afterwards.
Result<ValidatedBlockIndex> TurboQuantWeightTensor::validate_block_index(std::string_view name,
                                                                        const TurboQuantWeightBlockIndex& entry) {
  if (entry.shape.size() != 2)
    return fail(fmt::format("TurboQuant weight tensor {} must be 2D, got shape {}", name, shape_text(entry.shape)));
  const TurboQuantWeightFormat format = ZOV_TRY(TurboQuantWeightFormat::parse(entry.weight_format));
  if (entry.block_size != kBlockValues)
    return fail(fmt::format("block size {} != format block size {} for {}", entry.block_size, kBlockValues, name));
  if (entry.block_bytes != format.block_bytes())
    return fail(fmt::format("block bytes {} != format block bytes {} for {}", entry.block_bytes, format.block_bytes(), name));
  if (entry.shape[1] % kBlockValues != 0)
    return fail(fmt::format("tensor width {} must be multiple of block size {} for {}", entry.shape[1], kBlockValues, name));
  return ValidatedBlockIndex{format, {entry.shape[0], entry.shape[1]}, entry.shape[1] / kBlockValues};
}

Result<TurboQuantWeightTensor> load_turboquant_weight_tensor(const RawSafetensors& raw, std::string_view name,
                                                             const TurboQuantWeightBlockIndex& entry) {
  // Placeholder values only: both loaders assign `v` from the validated entry before they can
  // succeed, and on failure it is not read.
  ValidatedBlockIndex v{TurboQuantWeightFormat::Tq3_1s, {0, 0}, 0};
  auto buffers = entry.is_split() ? load_split(raw, name, entry, v) : load_packed(raw, name, entry, v);
  if (!buffers) return vorel_core::Unexpected(std::move(buffers).error());
  TurboQuantWeightTensor w{std::string(name), v.shape, entry.dtype, std::move(*buffers), std::nullopt, v.format};
  // Runs once the tensor is built, because the inverse scales are checked against its stored
  // width.
  ZOV_TRY(w.load_awq_inv_scales(raw, entry));
  return w;
}

// Attaches the optional per-column factors: a 1D tensor with one value for each column of the
// weight. An entry without them succeeds and leaves the member empty.
Result<void> TurboQuantWeightTensor::load_awq_inv_scales(const RawSafetensors& raw,
                                                         const TurboQuantWeightBlockIndex& entry) {
  if (!entry.awq_inv_scales) return {};
  const std::string& awq = *entry.awq_inv_scales;
  const auto view = ZOV_TRY(raw.tensor(awq));
  if (view.shape.size() != 1 || view.shape[0] != shape[1])
    return fail(fmt::format("{}: AWQ inverse scales tensor {} shape {} != [{}]", name, awq, shape_text(view.shape),
                            shape[1]));
  const std::vector<float> values = ZOV_TRY(raw_tensor_to_f32_vec(awq, view));
  awq_inv_scales = ZOV_TRY_CTX(fmt::format("load AWQ inverse scales {}", awq),
                               tq1s_metal::new_shared_f32_buffer_from_slice(values, awq));
  return {};
}

// Gives the same weight a second name without loading tensor data. Only shape and format are
// compared with `entry`; the alias keeps this tensor's dtype and inverse scales.
Result<TurboQuantWeightTensor> TurboQuantWeightTensor::alias_with_name(std::string_view new_name,
                                                                       const TurboQuantWeightBlockIndex& entry) const {
  const ValidatedBlockIndex v = ZOV_TRY(validate_block_index(new_name, entry));
  if (v.shape != shape)
    return fail(fmt::format("cannot alias TurboQuant weight {}: shape {} != {}", new_name, shape_text(v.shape),
                            shape_text(shape)));
  if (v.format != format)
    return fail(fmt::format("cannot alias TurboQuant weight {}: format {} != {}", new_name, format_name(v.format),
                            format_name(format)));
  TurboQuantWeightTensor alias = *this;
  alias.name = std::string(new_name);
  alias.shape = v.shape;
  return alias;
}

// Compares metadata only. The names of the block, scales and qs tensors are left out, so two
// separately stored copies can match; inverse scales are compared by tensor name, not by content.
bool turboquant_weight_indices_compatible(const TurboQuantWeightBlockIndex& a, const TurboQuantWeightBlockIndex& b) {
  return a.shape == b.shape && a.dtype == b.dtype && a.weight_format == b.weight_format &&
         a.block_size == b.block_size && a.block_bytes == b.block_bytes && a.awq_inv_scales == b.awq_inv_scales;
}

// Different layouts count as not identical even if they encode the same weight. For split entries
// the codes are read only when the scales already match.
Result<bool> raw_turboquant_weight_blocks_identical(const RawSafetensors& raw, const TurboQuantWeightBlockIndex& a,
                                                    const TurboQuantWeightBlockIndex& b) {
  if (a.is_split() != b.is_split()) return false;
  if (a.is_split()) {
    if (!ZOV_TRY(tensors_identical(raw, *a.scales, *b.scales))) return false;
    return tensors_identical(raw, *a.qs, *b.qs);
  }
  return tensors_identical(raw, a.blocks, b.blocks);
}

// Builds each value from its two bytes, so neither host byte order nor the alignment of `bytes`
// matters: bytes 00 3C give 0x3C00.
Result<std::vector<std::uint16_t>> read_le_u16(std::string_view name, std::span<const std::uint8_t> bytes,
                                               std::uint64_t count) {
  ZOV_TRY(expected_bytes(name, count, 2, bytes.size()));
  std::vector<std::uint16_t> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint16_t>(bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8));
  return out;
}

// Decodes a tensor of any shape to a flat f32 vector in stored order. The element count comes from
// the shape and must agree with the data length, so truncated data fails instead of being read
// past its end.
Result<std::vector<float>> raw_tensor_to_f32_vec(std::string_view name, const zov_safetensors::TensorView& view) {
  const std::uint64_t count = ZOV_TRY(element_count(name, view.shape));
  switch (view.dtype) {
    case Dtype::F16: {
      const auto bits = ZOV_TRY(read_le_u16(name, view.data, count));
      std::vector<float> out(bits.size());
      for (std::size_t i = 0; i < bits.size(); ++i) out[i] = zov_numeric::f16_bits_to_f32(bits[i]);
      return out;
    }
    case Dtype::BF16:
      return bf16_values_to_f32(ZOV_TRY(read_le_u16(name, view.data, count)));
    case Dtype::F32: {
      ZOV_TRY(expected_bytes(name, count, 4, view.data.size()));
      std::vector<float> out(static_cast<std::size_t>(count));
      // An empty tensor may have null data pointers, which memcpy does not accept even for a
      // length of 0.
      if (count) std::memcpy(out.data(), view.data.data(), view.data.size());
      return out;
    }
    default:
      return fail(fmt::format("unsupported safetensors dtype {} for f32 buffer {}", view.dtype, name));
  }
}

// Looks for `name` as given, then with "thinker." in front; a name that already has the prefix is
// not retried without it. The values are widened to f32 and uploaded under `label`.
Result<MetalBufferHandle> materialize_persistent_f32_buffer_from_raw(const RawSafetensors& raw, std::string_view name,
                                                                     std::string_view label) {
  const std::string second = name.starts_with(kThinker) ? std::string(name) : fmt::format("{}{}", kThinker, name);
  // A view into `name` or `second`, so `second` must stay alive until the last use of `found`.
  std::string_view found;
  if (raw.contains(name)) {
    found = name;
  } else if (!name.starts_with(kThinker) && raw.contains(second)) {
    found = second;
  } else {
    return fail(fmt::format("load raw text tensor {}: weight not found: {} or {}", name, name, second));
  }
  const auto view = ZOV_TRY_CTX(fmt::format("load raw text tensor {}", name), raw.tensor(found));
  auto values = raw_tensor_to_f32_vec(found, view);
  if (!values) return fail(fmt::format("decode raw text tensor {}: {}", name, values.error().what()));
  auto buffer = ZOV_TRY(tq1s_metal::new_shared_f32_buffer_from_slice(*values, label));
  // The dump shape is 32-bit, so a larger tensor is left out of the dump rather than given a
  // truncated size.
  if (debug_dump::label() && values->size() <= std::numeric_limits<std::uint32_t>::max()) {
    std::string phase = fmt::format("norm_buf.{}", label);
    // Skips the 9 characters of "norm_buf." so that only dots from the label change: label "a.b"
    // gives "norm_buf.a_b".
    std::replace(phase.begin() + 9, phase.end(), '.', '_');
    const std::uint32_t shape[1] = {static_cast<std::uint32_t>(values->size())};
    debug_dump::dump_array(phase, shape, *values);
  }
  return buffer;
}

bool TurboQuantLoadTimeOverride::matches(std::string_view name) const {
  switch (match) {
    case Match::Exact:
      return name == pattern;
    case Match::Prefix:
      return name.starts_with(pattern);
    case Match::Contains:
      return name.find(pattern) != std::string_view::npos;
    // The dots on both sides make the number match whole: layer 1 matches ".layers.1." but not
    // ".layers.12.".
    case Match::Layer:
      return name.find(fmt::format(".layers.{}.", layer)) != std::string_view::npos;
  }
  return false;
}

// Picks the dense weights the policy covers, quantizes each row by row, and stores the result
// under its name both with and without "thinker.". The first error ends the load and no partial
// set is returned.
Result<TurboQuantWeights> TurboQuantWeights::from_raw_loadtime_quantized(const RawSafetensors& raw,
                                                                         const TurboQuantLoadTimePolicy& policy,
                                                                         bool log_timing) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, TurboQuantWeightFormat>> targets;
  for (std::string_view name : raw.names()) {
    const Target target = loadtime_target(name);
    if (target == Target::None) continue;
    // The group's own format comes first, then the default, and then every matching override
    // replaces it, so the last match wins. An override can select a weight that had no format, but
    // not one whose target is None. Patterns are tested against the full name, prefix included.
    std::optional<TurboQuantWeightFormat> format = target == Target::Text ? policy.text_format : policy.audio_format;
    if (!format) format = policy.default_format;
    for (const auto& o : policy.overrides)
      if (o.matches(name)) format = o.format;
    if (format) targets.emplace_back(std::string(name), *format);
  }
  // Gives a fixed processing order. It also puts "audio_tower.", "lm_head." and "model." names
  // ahead of their "thinker." forms, which matters when both exist in the file.
  std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  TurboQuantWeights out;
  std::uint64_t quantized_bytes = 0;
  for (const auto& target : targets) {
    const std::string& name = target.first;
    const TurboQuantWeightFormat format = target.second;
    const auto view = ZOV_TRY(raw.tensor(name));
    if (view.shape.size() != 2)
      return fail(fmt::format("{}: load-time TurboQuant expects a 2D dense weight, got {}", name, shape_text(view.shape)));
    const std::uint64_t rows = view.shape[0], cols = view.shape[1];
    if (cols % kBlockValues != 0)
      return fail(fmt::format("{}: in_features {} must be a multiple of {}", name, cols, kBlockValues));
    const std::vector<float> values = ZOV_TRY(raw_tensor_to_f32_vec(name, view));
    // The division is exact after the width check: 64 columns make 2 blocks, so a row takes 2 * bb
    // bytes.
    const std::uint64_t bb = format.block_bytes(), row_bytes = cols / kBlockValues * bb;
    const vorel_core::text::turboquant::TurboQuantWeightBlockCodec codec(format);
    // Held by shared_ptr because the Metal buffers may wrap these bytes without a copy and must
    // then keep them alive beyond this iteration.
    auto blocks = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(rows * row_bytes));
    // One slot per row lets tasks record failures without a lock.
    std::vector<std::optional<vorel_core::Exception>> row_errors(static_cast<std::size_t>(rows));
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows), [&](const tbb::blocked_range<std::uint64_t>& range) {
      for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
        auto q = codec.quantize_row(std::span<const float>(values.data() + r * cols, cols));
        if (!q) {
          // A task cannot return from the enclosing function, so the error is kept and the
          // remaining rows still run.
          row_errors[r] = q.error();
        } else if (q->size() != row_bytes) {
          row_errors[r] = vorel_core::Exception(fmt::format("{}: packed row length {} != {}", name, q->size(), row_bytes));
        } else {
          std::memcpy(blocks->data() + r * row_bytes, q->data(), row_bytes);
        }
      }
    });
    // Scanned in row order, so the lowest failing row is reported however the tasks were
    // scheduled.
    for (auto& e : row_errors)
      if (e) return vorel_core::Unexpected(std::move(*e));

    // Describes the new blocks as a stored entry would, so they pass the same validation and
    // buffer path. The dtype stays that of the dense source, and the `.loadtime.blocks` name is
    // not looked up in `raw`.
    TurboQuantWeightBlockIndex entry;
    entry.shape = {rows, cols};
    entry.dtype = std::string(zov_safetensors::dtype_name(view.dtype));
    entry.weight_format = std::string(format_name(format));
    entry.block_size = kBlockValues;
    entry.block_bytes = bb;
    entry.blocks = name + ".loadtime.blocks";
    const ValidatedBlockIndex v = ZOV_TRY(TurboQuantWeightTensor::validate_block_index(name, entry));
    ZOV_TRY(check_not_empty(name, v));
    const std::span<const std::byte> block_span(*blocks);
    auto buffers = ZOV_TRY(buffers_from_blocks(name, v, block_span, BufferOwner(blocks)));
    quantized_bytes += blocks->size();

    TurboQuantWeightTensor w{name, v.shape, entry.dtype, std::move(buffers), std::nullopt, v.format};
    const std::string other =
        name.starts_with(kThinker) ? std::string(strip_thinker(name)) : fmt::format("{}{}", kThinker, name);
    // The other spelling is filled in only when absent, so a weight already quantized under that
    // name is kept.
    if (!out.contains(other)) {
      TurboQuantWeightTensor copy = w;
      copy.name = other;
      out.emplace(other, std::move(copy));
    }
    // Replaces a copy left by the other spelling. If the file has both "model.x" and
    // "thinker.model.x", the first one stores a copy under the second name, and the second one's
    // own weight then takes its place.
    out.insert_or_assign(name, std::move(w));
  }
  // `weight_tensors` counts map entries, so a weight stored under both spellings counts twice,
  // while `quantized_bytes` adds its blocks once.
  if (log_timing)
    vorel_core::log::get("vorel_metal::model")
        ->error("turboquant-loadtime: weight_tensors={} quantized_bytes={} total={}", out.size(), quantized_bytes,
                debug_duration(std::chrono::steady_clock::now() - started));
  return out;
}

}  // namespace vorel_metal::model
