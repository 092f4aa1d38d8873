/*
 * Turns checkpoint tensors into GPU weights and bf16 buffers for the audio encoder, and compares
 * loaded sizes with expected ones. A quantized weight goes from a name lookup in the index to raw
 * tensor views and then to an AudioMetalTq4Weight factory. A dense tensor goes from a name lookup
 * through a payload-size check, a conversion unless it is stored as bf16, and an upload through
 * the process-wide audio runtime. The extent checks need weights or buffers that are already
 * loaded, while the configuration check reads only the configuration and can run before any tensor
 * is touched. Failures travel back as Result values that carry the tensor's name or label.
 */
#include "vorel-metal/src/audio_metal/checkpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::checkpoint {

using vorel_core::fail;
using zov_safetensors::Dtype;
using zov_safetensors::TensorView;

namespace {

constexpr std::string_view kThinkerPrefix = "thinker.";

std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Only reinterprets the view: the result borrows the tensor's memory and must not outlive it.
std::span<const std::byte> bytes_of(std::span<const std::uint8_t> data) { return std::as_bytes(data); }

// Element count of a dense tensor and its payload-length check; the byte width of the element type.
Result<std::uint64_t> checked_count(const TensorView& tensor, std::string_view label, std::uint64_t width,
                                    std::string_view type) {
  // Starting from 1 makes an empty shape a scalar of one element. Shape [3, 4] with width 2 gives
  // count 12 and an expected payload of 24 bytes.
  std::uint64_t count = 1;
  for (std::uint64_t e : tensor.shape) {
    // Tested by division before multiplying, because the wrapped product could look valid. A zero
    // extent skips the division and makes the count 0, which later extents cannot overflow.
    if (e != 0 && count > std::numeric_limits<std::uint64_t>::max() / e)
      return fail(fmt::format("{}: tensor shape overflow: {}", label, shape_text(tensor.shape)));
    count *= e;
  }
  if (count > std::numeric_limits<std::uint64_t>::max() / width)
    return fail(fmt::format("{}: {} byte size overflow", label, type));
  const std::uint64_t expected = count * width;
  // The match must be exact, so a longer payload is refused as well as a short one. The copy loops
  // of the callers rely on this to stay inside the data.
  if (tensor.data.size() != expected)
    return fail(fmt::format("{}: {} payload has {} bytes, expected {}", label, type, tensor.data.size(), expected));
  return count;
}

}  // namespace

// "a.b" gives "a.b", "thinker.a.b", "a.b", and "thinker.a.b" gives "thinker.a.b" twice, then
// "a.b". The repeated form is harmless because lookups stop at the first hit and a repeated miss
// changes nothing.
std::array<std::string, 3> name_variants(std::string_view name) {
  const bool prefixed = name.starts_with(kThinkerPrefix);
  return {std::string(name), prefixed ? std::string(name) : std::string(kThinkerPrefix) + std::string(name),
          prefixed ? std::string(name.substr(kThinkerPrefix.size())) : std::string(name)};
}

Result<AudioMetalTq4Weight> tq4_weight_from_checkpoint(const model::Checkpoint& checkpoint, const RawSafetensors& raw,
                                                       std::string_view name) {
  if (!checkpoint.turboquant_index)
    return fail(fmt::format("{}: checkpoint has no turboquant.index \u2014 audio Metal path requires a TQ export", name));
  const auto& map = checkpoint.turboquant_index->quantized_weight_tensors;
  if (!map) return fail(fmt::format("{}: turboquant.index has no `quantized_weight_tensors` map", name));
  const vorel_core::model::config::TurboQuantWeightBlockIndex* entry = nullptr;
  // The name as asked is tried first, so it wins when the index holds both the prefixed and the
  // bare form.
  for (const std::string& variant : name_variants(name)) {
    if (auto it = map->find(variant); it != map->end()) {
      entry = &it->second;
      break;
    }
  }
  if (!entry) return fail(fmt::format("quantized tensor not found in checkpoint: {}", name));
  if (entry->weight_format != "tq4_1s")
    return fail(fmt::format("{}: audio Metal path expects tq4_1s weights, got {}", name, entry->weight_format));

  // A packed entry is read under the tensor name stored in the index, without trying name forms;
  // its dtype and shape are passed on to the factory with the bytes.
  if (!entry->is_split()) {
    auto blocks = raw.tensor(entry->blocks);
    if (!blocks) return fail(fmt::format("{}: load raw TQ4 blocks: {}", name, blocks.error().what()));
    return AudioMetalTq4Weight::from_raw_packed_blocks(blocks->dtype, blocks->shape, bytes_of(blocks->data), name);
  }
  if (entry->shape.size() != 2)
    return fail(fmt::format("{}: split TQ4 expects a 2D dense shape, got {}", name, shape_text(entry->shape)));
  const std::uint64_t in_features = entry->shape[1];
  // The zero test must come first, since the remainder would otherwise divide by zero. With
  // in_features 1024 and block_size 32, each row has 32 blocks, the count handed to the factory
  // below.
  if (entry->block_size == 0 || in_features % entry->block_size != 0)
    return fail(fmt::format("{}: split TQ4 in_features {} not a multiple of block_size {}", name, in_features,
                            entry->block_size));
  // The dereferences here and for the codes rely on is_split() meaning that both names are
  // present.
  auto scales = raw.tensor(*entry->scales);
  if (!scales) return fail(fmt::format("{}: load split TQ4 scales: {}", name, scales.error().what()));
  auto qs = raw.tensor(*entry->qs);
  if (!qs) return fail(fmt::format("{}: load split TQ4 qs: {}", name, qs.error().what()));
  return AudioMetalTq4Weight::from_split_scales_qs(bytes_of(scales->data), bytes_of(qs->data), entry->shape[0],
                                                   in_features / entry->block_size, name);
}

// The error of each failed lookup is dropped, so the caller gets a single not-found message with
// the name as asked.
Result<TensorView> raw_passthrough_tensor_from_checkpoint(const RawSafetensors& raw, std::string_view name) {
  for (const std::string& variant : name_variants(name)) {
    if (auto t = raw.tensor(variant)) return *t;
  }
  return fail(fmt::format("raw passthrough tensor not found in checkpoint: {}", name));
}

Result<std::vector<std::uint16_t>> raw_tensor_as_bf16_vec(const TensorView& tensor, std::string_view label) {
  std::vector<std::uint16_t> out;
  switch (tensor.dtype) {
    case Dtype::BF16: {
      const std::uint64_t n = ZOV_TRY(checked_count(tensor, label, 2, "bf16"));
      out.resize(n);
      // Skipped for an empty tensor, whose data pointers may be null; memcpy must not receive null
      // even for zero bytes.
      if (n) std::memcpy(out.data(), tensor.data.data(), n * 2);
      return out;
    }
    case Dtype::F16: {
      const std::uint64_t n = ZOV_TRY(checked_count(tensor, label, 2, "f16"));
      out.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint16_t h;
        // Copied through memcpy because the payload is a byte array with no alignment promise for
        // wider types.
        std::memcpy(&h, tensor.data.data() + i * 2, 2);
        // Widening to f32 is exact, so precision is lost only in the second step: bf16 keeps 7
        // fraction bits where f16 has 10.
        out[i] = zov_numeric::f32_to_bf16_bits(zov_numeric::f16_bits_to_f32(h));
      }
      return out;
    }
    case Dtype::F32: {
      const std::uint64_t n = ZOV_TRY(checked_count(tensor, label, 4, "f32"));
      out.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, tensor.data.data() + i * 4, 4);
        out[i] = zov_numeric::f32_to_bf16_bits(f);
      }
      return out;
    }
    default:
      return fail(fmt::format("{}: expected BF16/F16/F32 passthrough tensor, got {}", label,
                              zov_safetensors::dtype_name(tensor.dtype)));
  }
}

Result<AudioMetalBuffer> upload_bf16_values(const std::vector<std::uint16_t>& values, std::string_view label) {
  auto* runtime = ZOV_TRY(buffers::runtime());
  return runtime->new_buffer_with_data(std::as_bytes(std::span(values)), label);
}

Result<AudioMetalBuffer> raw_bf16_buffer_from_checkpoint(const RawSafetensors& raw, std::string_view name) {
  const TensorView tensor = ZOV_TRY(raw_passthrough_tensor_from_checkpoint(raw, name));
  if (tensor.dtype == Dtype::BF16) {
    // The count is not needed here; the call is made for its payload-size check, which the direct
    // upload would otherwise skip.
    ZOV_TRY(checked_count(tensor, name, 2, "bf16"));
    auto* runtime = ZOV_TRY(buffers::runtime());
    return runtime->new_buffer_with_data(bytes_of(tensor.data), name);
  }
  return upload_bf16_values(ZOV_TRY(raw_tensor_as_bf16_vec(tensor, name)), name);
}

Result<std::optional<AudioMetalBuffer>> raw_bf16_buffer_opt_from_checkpoint(const RawSafetensors& raw,
                                                                            std::string_view name,
                                                                            std::string_view label) {
  auto tensor = raw_passthrough_tensor_from_checkpoint(raw, name);
  // A failed lookup is a success with no buffer. Once the tensor is found, conversion and upload
  // errors are still returned.
  if (!tensor) return std::optional<AudioMetalBuffer>();
  return std::optional<AudioMetalBuffer>(
      ZOV_TRY(upload_bf16_values(ZOV_TRY(raw_tensor_as_bf16_vec(*tensor, label)), label)));
}

Result<void> expect_tower_extent(std::string_view name, std::string_view what, std::uint64_t got, std::uint64_t want,
                                 std::string_view source) {
  if (got == want) return {};
  return fail(fmt::format("audio tower weight {}: {} {}, expected {} ({})", name, what, got, want, source));
}

Result<void> expect_tq4_shape(const AudioMetalTq4Weight& weight, std::string_view name, std::uint64_t rows,
                              std::string_view rows_source, std::uint64_t inputs, std::string_view inputs_source) {
  // Rows are compared first, so when both extents differ the message reports only the rows.
  ZOV_TRY(expect_tower_extent(name, "output rows", weight.out_features, rows, rows_source));
  return expect_tower_extent(name, "inputs", weight.in_features, inputs, inputs_source);
}

Result<void> expect_bf16_values(const AudioMetalBuffer& buffer, std::string_view name, std::uint64_t count,
                                std::string_view source) {
  // The buffer length is in bytes and a bf16 value takes two, so 1280 expected values need a
  // buffer of 2560 bytes.
  return expect_tower_extent(name, "values", buffer.len() / 2, count, source);
}

std::vector<std::uint16_t> build_sinusoidal_pe_bf16_values(std::uint64_t positions, std::uint64_t channels) {
  // An odd channel count rounds down: 5 channels give h = 2 and rows of 4 values, so callers must
  // not assume rows of exactly `channels` values.
  const std::uint64_t h = channels / 2;
  std::vector<std::uint16_t> out;
  if (h == 0) return out;
  const float factor = std::bit_cast<float>(0xC1135D8Eu) / (static_cast<float>(h) - 1.0f);
  std::vector<float> inv(h);
  // The first rate is exp(0) = 1. For h of 2 or more, dividing by h - 1 above makes the exponent
  // reach the full constant at the last index, up to rounding.
  for (std::uint64_t i = 0; i < h; ++i) inv[i] = std::exp(factor * static_cast<float>(i));
  out.reserve(positions * 2 * h);
  for (std::uint64_t p = 0; p < positions; ++p) {
    const float fp = static_cast<float>(p);
    // With 4 channels, position 0 gives the row 0, 0, 1, 1: two sines, then two cosines, not
    // interleaved.
    for (std::uint64_t i = 0; i < h; ++i) out.push_back(zov_numeric::f32_to_bf16_bits(std::sin(inv[i] * fp)));
    for (std::uint64_t i = 0; i < h; ++i) out.push_back(zov_numeric::f32_to_bf16_bits(std::cos(inv[i] * fp)));
  }
  return out;
}

Result<void> validate_audio_tower_config(const vorel_core::model::audio_config::AudioEncoderConfig& c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (c.n_window == 0) return fail("audio tower config: n_window must be > 0 (the chunk length is 2 * n_window)");
  if (c.n_window > kMax / 2) return fail(fmt::format("audio tower config: chunk length 2 * {} overflows", c.n_window));
  if (c.encoder_attention_heads == 0) return fail("audio tower config: encoder_attention_heads must be > 0");
  // The heads must be known to be nonzero before this remainder. A width of 1280 with 20 heads
  // passes, and so does a width of 0, which is why the position-table test below guards its
  // division.
  if (c.d_model % c.encoder_attention_heads != 0)
    return fail(fmt::format("audio tower config: d_model {} is not a multiple of encoder_attention_heads {}",
                            c.d_model, c.encoder_attention_heads));
  // The attention window in tokens is ceil(n_window_infer * tokens_per_chunk / chunk), tokens per
  // chunk being ceil(chunk / 8).
  const std::uint64_t tokens_per_chunk = (2 * c.n_window + 7) / 8;
  // Compares against a quotient so the product itself is never formed. With n_window 50 the chunk
  // is 100 and (100 + 7) / 8 = 13 tokens, so n_window_infer may be at most kMax / 13.
  if (c.n_window_infer > kMax / tokens_per_chunk)
    return fail(fmt::format("audio tower config: window product n_window_infer {} * {} tokens per chunk overflows",
                            c.n_window_infer, tokens_per_chunk));
  // The extra halving leaves room for two bytes per table value, so the byte size is covered as
  // well as the element count.
  if (c.d_model != 0 && c.max_source_positions > kMax / 2 / c.d_model)
    return fail(fmt::format("audio tower config: position table {} x {} overflows", c.max_source_positions,
                            c.d_model));
  return {};
}

}  // namespace vorel_metal::audio_metal::checkpoint
