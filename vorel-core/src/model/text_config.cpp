/*
 * Turns a parsed JSON object into the decoder's settings and prints those settings back as
 * diagnostic text. Reading stops at the first bad field: `ZOV_TRY` returns that error at once, so
 * a caller gets either a fully read struct or an error, not a partial one. The path handed in is
 * extended key by key, which lets an error in the nested rope object name its full position.
 */
#include "vorel-core/src/model/text_config.h"

#include "vorel-core/src/model/debug_struct.h"
#include "vorel-core/src/model/json_fields.h"

namespace vorel_core::model::text_config {

using namespace json_fields;

Result<RopeScaling> RopeScaling::from_json(const nlohmann::json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  RopeScaling r;
  r.rope_type = ZOV_TRY(o.required("rope_type", as_string));
  // The index is part of the error path: with path `a`, a negative second element is reported at
  // `a.mrope_section[1]`.
  r.mrope_section = ZOV_TRY(o.required("mrope_section", list_of(as_unsigned)));
  r.interleaved = ZOV_TRY(o.required("interleaved", as_bool));
  r.mrope_interleaved = ZOV_TRY(o.required("mrope_interleaved", as_bool));
  return r;
}

Result<TextDecoderConfig> TextDecoderConfig::from_json(const nlohmann::json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  TextDecoderConfig c;
  // The size and count fields must be written as non-negative integers; both -1 and 4096.0 are
  // refused. Zero passes, as no range is checked here.
  c.vocab_size = ZOV_TRY(o.required("vocab_size", as_unsigned));
  c.hidden_size = ZOV_TRY(o.required("hidden_size", as_unsigned));
  c.intermediate_size = ZOV_TRY(o.required("intermediate_size", as_unsigned));
  c.num_hidden_layers = ZOV_TRY(o.required("num_hidden_layers", as_unsigned));
  c.num_attention_heads = ZOV_TRY(o.required("num_attention_heads", as_unsigned));
  c.num_key_value_heads = ZOV_TRY(o.required("num_key_value_heads", as_unsigned));
  c.head_dim = ZOV_TRY(o.required("head_dim", as_unsigned));
  // `as_f64` takes any JSON number, so an integer such as 10000 is accepted for the two
  // floating-point fields.
  c.rms_norm_eps = ZOV_TRY(o.required("rms_norm_eps", as_f64));
  c.rope_theta = ZOV_TRY(o.required("rope_theta", as_f64));
  // Absent or null gives none, but a present object with a missing key fails the whole decoder
  // config.
  c.rope_scaling = ZOV_TRY(o.optional("rope_scaling", RopeScaling::from_json));
  c.tie_word_embeddings = ZOV_TRY(o.or_default("tie_word_embeddings", as_bool, false));
  return c;
}

std::string debug(const RopeScaling& r) {
  return DebugStruct("RopeScaling")
      .field("rope_type", r.rope_type)
      .field("mrope_section", r.mrope_section)
      .field("interleaved", r.interleaved)
      .field("mrope_interleaved", r.mrope_interleaved)
      .finish();
}

std::string debug(const TextDecoderConfig& c) {
  return DebugStruct("TextDecoderConfig")
      .field("vocab_size", c.vocab_size)
      .field("hidden_size", c.hidden_size)
      .field("intermediate_size", c.intermediate_size)
      .field("num_hidden_layers", c.num_hidden_layers)
      .field("num_attention_heads", c.num_attention_heads)
      .field("num_key_value_heads", c.num_key_value_heads)
      .field("head_dim", c.head_dim)
      .field("rms_norm_eps", c.rms_norm_eps)
      .field("rope_theta", c.rope_theta)
      .field("rope_scaling", c.rope_scaling)
      .field("tie_word_embeddings", c.tie_word_embeddings)
      .finish();
}

}  // namespace vorel_core::model::text_config
