/*
 * Reads the ten hyper-parameters of an AudioEncoderConfig from a JSON object and renders such a
 * struct as debug text. Each value passes through the json_fields readers, and the first one that
 * fails ends the parse with its error. Both directions spell out the field names by hand, so a new
 * field has to be added to each.
 */
#include "vorel-core/src/model/audio_config.h"

#include "vorel-core/src/model/debug_struct.h"
#include "vorel-core/src/model/json_fields.h"

namespace vorel_core::model::audio_config {

using namespace json_fields;

Result<AudioEncoderConfig> AudioEncoderConfig::from_json(const nlohmann::json& v, std::string_view path) {
  // Checked before any key is read, so `o` can be relied on as an object below.
  const Object o = ZOV_TRY(Object::of(v, path));
  AudioEncoderConfig c;
  c.d_model = ZOV_TRY(o.required("d_model", as_unsigned));
  c.encoder_layers = ZOV_TRY(o.required("encoder_layers", as_unsigned));
  c.encoder_attention_heads = ZOV_TRY(o.required("encoder_attention_heads", as_unsigned));
  c.encoder_ffn_dim = ZOV_TRY(o.required("encoder_ffn_dim", as_unsigned));
  c.num_mel_bins = ZOV_TRY(o.required("num_mel_bins", as_unsigned));
  c.max_source_positions = ZOV_TRY(o.required("max_source_positions", as_unsigned));
  c.n_window = ZOV_TRY(o.required("n_window", as_unsigned));
  c.n_window_infer = ZOV_TRY(o.required("n_window_infer", as_unsigned));
  c.conv_chunksize = ZOV_TRY(o.required("conv_chunksize", as_unsigned));
  c.output_dim = ZOV_TRY(o.required("output_dim", as_unsigned));
  // Reached only once all ten reads have succeeded; a partly filled struct never leaves the
  // function.
  return c;
}

std::string debug(const AudioEncoderConfig& c) {
  return DebugStruct("AudioEncoderConfig")
      .field("d_model", c.d_model)
      .field("encoder_layers", c.encoder_layers)
      .field("encoder_attention_heads", c.encoder_attention_heads)
      .field("encoder_ffn_dim", c.encoder_ffn_dim)
      .field("num_mel_bins", c.num_mel_bins)
      .field("max_source_positions", c.max_source_positions)
      .field("n_window", c.n_window)
      .field("n_window_infer", c.n_window_infer)
      .field("conv_chunksize", c.conv_chunksize)
      .field("output_dim", c.output_dim)
      .finish();
}

}  // namespace vorel_core::model::audio_config
