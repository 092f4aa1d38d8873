/*
 * Loads two JSON documents, the model's Config and the TurboQuantIndex, from text or from a file,
 * and renders their structs as debug text. A file is read whole, checked as UTF-8, parsed into a
 * JSON document and then walked by one reader function per object type, outer readers handing the
 * inner ones to json_fields as callbacks. Errors travel back as Result values, and the file entry
 * points add the path and the step that failed. Config files must exist, whereas an absent index
 * file is a normal, empty result.
 */
#include "vorel-core/src/model/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorel-core/src/model/debug_struct.h"
#include "vorel-core/src/model/json_fields.h"
#include "vorel-core/src/utf8.h"

namespace vorel_core::model::config {

using namespace json_fields;

namespace {

// Shared by both quantization keys of the config. The keys themselves are optional there, but a
// block that is present needs all three fields: one with bits and group_size but no mode fails the
// whole config.
Result<QuantizationConfig> quantization_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  QuantizationConfig q;
  q.group_size = ZOV_TRY(o.required("group_size", as_unsigned));
  q.bits = ZOV_TRY(o.required("bits", as_unsigned));
  q.mode = ZOV_TRY(o.required("mode", as_string));
  return q;
}

Result<ThinkerConfig> thinker_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  ThinkerConfig t;
  // The nested from_json functions have the same (value, path) signature as the local readers,
  // which lets them be passed as callbacks; changing that signature breaks these calls.
  t.audio_config = ZOV_TRY(o.required("audio_config", AudioEncoderConfig::from_json));
  t.text_config = ZOV_TRY(o.required("text_config", TextDecoderConfig::from_json));
  t.audio_start_token_id = ZOV_TRY(o.required("audio_start_token_id", as_i64));
  t.audio_end_token_id = ZOV_TRY(o.required("audio_end_token_id", as_i64));
  t.audio_token_id = ZOV_TRY(o.required("audio_token_id", as_i64));
  t.dtype = ZOV_TRY(o.required("dtype", as_string));
  t.initializer_range = ZOV_TRY(o.required("initializer_range", as_f64));
  return t;
}

// Takes no path because it reads the document root and is never passed as a callback. Keys are
// read in the order written, which decides the error reported: a document lacking both model_type
// and thinker_config fails on model_type.
Result<Config> config_from_json(const json& v) {
  const Object o = ZOV_TRY(Object::of(v, ""));
  Config c;
  // An absent list becomes an empty vector, so users of the field need no separate case for it.
  // list_of turns the reader of one element into a reader of the whole array.
  c.architectures = ZOV_TRY(o.or_default("architectures", list_of(as_string), std::vector<std::string>{}));
  c.model_type = ZOV_TRY(o.required("model_type", as_string));
  // The two spellings are read independently and kept apart; nothing here prefers one or compares
  // them when both are given.
  c.quantization = ZOV_TRY(o.optional("quantization", quantization_from_json));
  c.quantization_config = ZOV_TRY(o.optional("quantization_config", quantization_from_json));
  c.support_languages = ZOV_TRY(o.or_default("support_languages", list_of(as_string), std::vector<std::string>{}));
  c.thinker_config = ZOV_TRY(o.required("thinker_config", thinker_from_json));
  c.transformers_version = ZOV_TRY(o.required("transformers_version", as_string));
  // The last three keys may be absent, and a config without them still loads; code using them has
  // to handle the missing case.
  c.classify_num = ZOV_TRY(o.optional("classify_num", as_unsigned));
  c.timestamp_token_id = ZOV_TRY(o.optional("timestamp_token_id", as_i64));
  c.timestamp_segment_time = ZOV_TRY(o.optional("timestamp_segment_time", as_f64));
  return c;
}

// Entry reader for quantized_weight_tensors, applied to each value of that map.
Result<TurboQuantWeightBlockIndex> weight_block_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  TurboQuantWeightBlockIndex w;
  w.shape = ZOV_TRY(o.required("shape", list_of(as_unsigned)));
  w.dtype = ZOV_TRY(o.required("dtype", as_string));
  w.weight_format = ZOV_TRY(o.required("weight_format", as_string));
  w.block_size = ZOV_TRY(o.required("block_size", as_unsigned));
  w.block_bytes = ZOV_TRY(o.required("block_bytes", as_unsigned));
  w.blocks = ZOV_TRY(o.required("blocks", as_string));
  // These three stay optional whatever weight_format says, so code using an entry must test each
  // one before relying on it.
  w.scales = ZOV_TRY(o.optional("scales", as_string));
  w.qs = ZOV_TRY(o.optional("qs", as_string));
  w.awq_inv_scales = ZOV_TRY(o.optional("awq_inv_scales", as_string));
  return w;
}

// Entry reader for quantized_tensors. Unlike the weight block form, it has no optional part: an
// entry missing any of its seven keys fails the whole index.
Result<TurboQuantTensorIndex> legacy_tensor_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  TurboQuantTensorIndex t;
  t.shape = ZOV_TRY(o.required("shape", list_of(as_unsigned)));
  t.dtype = ZOV_TRY(o.required("dtype", as_string));
  t.bits = ZOV_TRY(o.required("bits", as_unsigned));
  t.rotation = ZOV_TRY(o.required("rotation", as_string));
  t.centroids = ZOV_TRY(o.required("centroids", as_string));
  t.packed_bytes = ZOV_TRY(o.required("packed_bytes", as_string));
  t.norms = ZOV_TRY(o.required("norms", as_string));
  return t;
}

Result<TurboQuantRotationIndex> rotation_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  TurboQuantRotationIndex r;
  r.dim = ZOV_TRY(o.required("dim", as_unsigned));
  r.kind = ZOV_TRY(o.required("kind", as_string));
  r.seed = ZOV_TRY(o.required("seed", as_unsigned));
  return r;
}

Result<TurboQuantCentroidIndex> centroid_from_json(const json& v, std::string_view path) {
  const Object o = ZOV_TRY(Object::of(v, path));
  TurboQuantCentroidIndex c;
  c.dim = ZOV_TRY(o.required("dim", as_unsigned));
  c.bits = ZOV_TRY(o.required("bits", as_unsigned));
  return c;
}

// Only format, source_dir and bits are required at the top level. Both tensor layouts are accepted
// side by side, so an index may fill either map, both or neither and still parse.
Result<TurboQuantIndex> index_from_json(const json& v) {
  const Object o = ZOV_TRY(Object::of(v, ""));
  TurboQuantIndex x;
  x.format = ZOV_TRY(o.required("format", as_string));
  x.source_dir = ZOV_TRY(o.required("source_dir", as_string));
  x.bits = ZOV_TRY(o.required("bits", as_unsigned));
  x.seed = ZOV_TRY(o.optional("seed", as_unsigned));
  x.rotation_kind = ZOV_TRY(o.optional("rotation_kind", as_string));
  x.weight_format = ZOV_TRY(o.optional("weight_format", as_string));
  x.prefixes = ZOV_TRY(o.or_default("prefixes", list_of(as_string), std::vector<std::string>{}));
  // map_of applies the entry reader to every value under its key. The default's type is written
  // out in full because it has to match the map that the reader produces.
  x.quantized_tensors = ZOV_TRY(o.or_default("quantized_tensors", map_of(legacy_tensor_from_json),
                                             std::unordered_map<std::string, TurboQuantTensorIndex>{}));
  // The one map read without a default, which keeps a missing key distinct from an empty object;
  // the other maps turn a missing key into an empty map.
  x.quantized_weight_tensors = ZOV_TRY(o.optional("quantized_weight_tensors", map_of(weight_block_from_json)));
  x.passthrough_tensors = ZOV_TRY(o.or_default("passthrough_tensors", list_of(as_string), std::vector<std::string>{}));
  x.shared_rotation_tensors = ZOV_TRY(o.or_default("shared_rotation_tensors", map_of(rotation_from_json),
                                                   std::unordered_map<std::string, TurboQuantRotationIndex>{}));
  x.shared_centroid_tensors = ZOV_TRY(o.or_default("shared_centroid_tensors", map_of(centroid_from_json),
                                                   std::unordered_map<std::string, TurboQuantCentroidIndex>{}));
  return x;
}

// The whole file as text. A path that cannot be opened or read (a directory, an I/O error) and
// bytes that are not UTF-8 are read failures, with the system's reason.
Result<std::string> read_utf8(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread while the
  // file is open. Opening a directory read-only succeeds on POSIX systems, so that case shows up
  // as a failure of the first read instead.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char chunk[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop runs until it gets 0. A
    // 150000-byte file can arrive as 65536, 65536 and 18928 bytes, followed by the 0 that marks
    // the end.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the call before any data was transferred; nothing is lost by trying
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason for the failed read is saved first.
      const int saved = errno;
      ::close(fd);
      return fail(std::strerror(saved));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, not per chunk, because a multi-byte character may be split
  // across two reads.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// The JSON document is local and gone on return, so the Config must own whatever it keeps; a field
// viewing into `doc` would dangle.
Result<Config> Config::from_json_str(std::string_view text) {
  const json doc = ZOV_TRY(parse_document(text));
  return config_from_json(doc);
}

Result<Config> Config::from_file(const std::filesystem::path& path) {
  // Reading and parsing get separate context, so an error tells whether the file was unreadable or
  // its content was rejected.
  const std::string text = ZOV_TRY_CTX(fmt::format("read config {}", path.string()), read_utf8(path));
  return ZOV_TRY_CTX(fmt::format("parse config {}", path.string()), from_json_str(text));
}

Result<TurboQuantIndex> TurboQuantIndex::from_json_str(std::string_view text) {
  const json doc = ZOV_TRY(parse_document(text));
  return index_from_json(doc);
}

// Three outcomes: an error, a success holding no index (the file is absent), and a success holding
// the parsed index. Callers must check the Result first and then the optional inside it.
Result<std::optional<TurboQuantIndex>> TurboQuantIndex::from_optional_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error. A missing file is not an error
  // to it: it returns false and leaves `ec` clear. `ec` is set when the status cannot be
  // determined, for example because a parent directory denies access.
  const bool exists = std::filesystem::exists(path, ec);
  // Tested before `exists`, which is also false on an error; in the other order an inaccessible
  // index would pass for an absent one.
  if (ec) return Unexpected(Exception(ec.message()).context(fmt::format("check {}", path.string())));
  if (!exists) return std::optional<TurboQuantIndex>();
  const std::string text = ZOV_TRY_CTX(fmt::format("read {}", path.string()), read_utf8(path));
  TurboQuantIndex index = ZOV_TRY_CTX(fmt::format("parse {}", path.string()), from_json_str(text));
  return std::optional<TurboQuantIndex>(std::move(index));
}

std::string debug(const QuantizationConfig& v) {
  return DebugStruct("QuantizationConfig").field("group_size", v.group_size).field("bits", v.bits).field("mode", v.mode).finish();
}

std::string debug(const ThinkerConfig& v) {
  return DebugStruct("ThinkerConfig")
      .field("audio_config", v.audio_config)
      .field("text_config", v.text_config)
      .field("audio_start_token_id", v.audio_start_token_id)
      .field("audio_end_token_id", v.audio_end_token_id)
      .field("audio_token_id", v.audio_token_id)
      .field("dtype", v.dtype)
      .field("initializer_range", v.initializer_range)
      .finish();
}

// Fields appear in the order config_from_json reads them. Nothing ties the two lists together at
// compile time, so a field left out here is simply missing from the output.
std::string debug(const Config& v) {
  return DebugStruct("Config")
      .field("architectures", v.architectures)
      .field("model_type", v.model_type)
      .field("quantization", v.quantization)
      .field("quantization_config", v.quantization_config)
      .field("support_languages", v.support_languages)
      .field("thinker_config", v.thinker_config)
      .field("transformers_version", v.transformers_version)
      .field("classify_num", v.classify_num)
      .field("timestamp_token_id", v.timestamp_token_id)
      .field("timestamp_segment_time", v.timestamp_segment_time)
      .finish();
}

std::string debug(const TurboQuantWeightBlockIndex& v) {
  return DebugStruct("TurboQuantWeightBlockIndex")
      .field("shape", v.shape)
      .field("dtype", v.dtype)
      .field("weight_format", v.weight_format)
      .field("block_size", v.block_size)
      .field("block_bytes", v.block_bytes)
      .field("blocks", v.blocks)
      .field("scales", v.scales)
      .field("qs", v.qs)
      .field("awq_inv_scales", v.awq_inv_scales)
      .finish();
}

std::string debug(const TurboQuantTensorIndex& v) {
  return DebugStruct("TurboQuantTensorIndex")
      .field("shape", v.shape)
      .field("dtype", v.dtype)
      .field("bits", v.bits)
      .field("rotation", v.rotation)
      .field("centroids", v.centroids)
      .field("packed_bytes", v.packed_bytes)
      .field("norms", v.norms)
      .finish();
}

std::string debug(const TurboQuantRotationIndex& v) {
  return DebugStruct("TurboQuantRotationIndex").field("dim", v.dim).field("kind", v.kind).field("seed", v.seed).finish();
}

std::string debug(const TurboQuantCentroidIndex& v) {
  return DebugStruct("TurboQuantCentroidIndex").field("dim", v.dim).field("bits", v.bits).finish();
}

// Lists both tensor maps even when an index uses one, so the output shows which layout was filled.
std::string debug(const TurboQuantIndex& v) {
  return DebugStruct("TurboQuantIndex")
      .field("format", v.format)
      .field("source_dir", v.source_dir)
      .field("bits", v.bits)
      .field("seed", v.seed)
      .field("rotation_kind", v.rotation_kind)
      .field("weight_format", v.weight_format)
      .field("prefixes", v.prefixes)
      .field("quantized_tensors", v.quantized_tensors)
      .field("quantized_weight_tensors", v.quantized_weight_tensors)
      .field("passthrough_tensors", v.passthrough_tensors)
      .field("shared_rotation_tensors", v.shared_rotation_tensors)
      .field("shared_centroid_tensors", v.shared_centroid_tensors)
      .finish();
}

}  // namespace vorel_core::model::config
