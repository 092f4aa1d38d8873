#include "vorel-metal/src/text/decoder.h"

#include <array>

#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::text {

Result<TextDecoder> TextDecoder::new_strict_metal_skeleton(const TextDecoderConfig& config) {
  const float eps = static_cast<float>(config.rms_norm_eps);
  TextDecoderLayer layer;
  layer.input_layernorm_eps = layer.q_norm_eps = layer.post_attention_layernorm_eps = layer.k_norm_eps = eps;
  // These reach the kernels' 32-bit parameter records: a wrapped value would address the wrong rows.
  layer.num_heads = ZOV_TRY(model::tq1s_metal::runtime::checked_u32(config.num_attention_heads, "text decoder", "num_attention_heads"));
  layer.num_kv_heads = ZOV_TRY(model::tq1s_metal::runtime::checked_u32(config.num_key_value_heads, "text decoder", "num_key_value_heads"));
  layer.head_dim = ZOV_TRY(model::tq1s_metal::runtime::checked_u32(config.head_dim, "text decoder", "head_dim"));

  std::array<std::size_t, 3> sections = {24, 20, 20};
  if (config.rope_scaling && config.rope_scaling->mrope_section.size() == 3) {
    const auto& s = config.rope_scaling->mrope_section;
    sections = {static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2])};
  }
  auto rotary = ZOV_TRY(vorel_core::text::mrope::InterleavedMRoPE::new_strict_metal_skeleton(
      static_cast<std::size_t>(config.head_dim), sections, config.rope_theta));
  return TextDecoder{
      std::vector<TextDecoderLayer>(static_cast<std::size_t>(config.num_hidden_layers), layer),
      std::move(rotary),
      config,
      std::make_shared<GuardedDecoderBuffer>("decoder.attention.mask"),
      std::make_shared<GuardedDecoderBuffer>("decoder.rope.query_cos"),
      std::make_shared<GuardedDecoderBuffer>("decoder.rope.query_sin"),
      std::make_shared<GuardedDecoderBuffer>("decoder.rope.cache_cos"),
      std::make_shared<GuardedDecoderBuffer>("decoder.rope.cache_sin"),
      std::nullopt,
      eps,
  };
}

}  // namespace vorel_metal::text
