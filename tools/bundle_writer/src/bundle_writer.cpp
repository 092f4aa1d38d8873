/*
 * Builds safetensors files and the JSON files beside them, and writes them into a bundle
 * directory. The encode functions lay out the bytes in memory, and the file writers all end in
 * write_bytes(). write_bundle_from_spec() ties them together: it creates the directory, writes the
 * config and the index, then parses, encodes and writes the listed files one by one. A bad tensor
 * or file entry or a failed write ends this with a failed Result, and files written before that
 * point stay on disk.
 */
#include "tools/bundle_writer/src/bundle_writer.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zov_bundle_writer {

using vorel_core::fail;

namespace {

// Rounds up to a multiple of the alignment, which need not be a power of two: 13 with alignment 8
// gives 20 / 8 * 8 = 16. Alignments 0 and 1 return the value unchanged, which also avoids a
// division by zero.
uint64_t round_up(uint64_t value, uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

void put_le64(std::vector<uint8_t>& out, uint64_t v) {
  // Shifting picks the lowest byte first whatever the host's byte order: 258 becomes 02 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Result<std::vector<uint8_t>> parse_hex(std::string_view hex) {
  // The even length is what keeps hex[i + 1] in range in the loop below.
  if (hex.size() % 2 != 0) return fail("data_hex must have an even number of digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("data_hex holds a non-hex digit");
    // The first digit of a pair is the high one: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<TensorSpec> tensor_from_spec(const nlohmann::json& t) {
  TensorSpec spec;
  // at() and get() throw on a missing key or a wrong type; the catch turns that into a failed
  // Result, as for an unknown dtype.
  try {
    spec.name = t.at("name").get<std::string>();
    const auto dtype_text = t.at("dtype").get<std::string>();
    auto dtype = zov_safetensors::dtype_from_name(dtype_text);
    if (!dtype) return fail(fmt::format("unknown dtype {}", dtype_text));
    spec.dtype = *dtype;
    spec.shape = t.at("shape").get<std::vector<uint64_t>>();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("tensor spec: {}", e.what()));
  }
  // Bytes given as hex set the tensor's length by themselves. Shape and dtype decide the length
  // only for the zero fill.
  if (auto hex = t.find("data_hex"); hex != t.end() && hex->is_string()) {
    spec.bytes = ZOV_TRY(parse_hex(hex->get<std::string>()));
  } else {
    // Starting at 1 gives a tensor with an empty shape one element, while a dimension of 0 gives
    // none. Shape [2, 3] with a 4-byte dtype makes 6 * 4 = 24 zero bytes.
    uint64_t count = 1;
    for (uint64_t d : spec.shape) count *= d;
    spec.bytes.assign(static_cast<size_t>(count * zov_safetensors::dtype_size(spec.dtype)), 0);
  }
  return spec;
}

}  // namespace

// Works in two passes, because the header must list each tensor's offsets before any data can be
// placed. The result is an 8-byte header length, the JSON header and the data, with offsets
// counted from the start of the data. The ordered JSON keeps the tensors in the caller's order.
std::vector<uint8_t> encode_safetensors(const std::vector<TensorSpec>& tensors, const SafetensorsOptions& options) {
  const uint64_t align = options.alignment;
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!options.metadata.empty()) {
    auto& meta = header["__metadata__"];
    for (const auto& [k, v] : options.metadata) meta[k] = v;
  }
  std::vector<uint64_t> begins;
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    // With alignment 8, tensors of 5 and 4 bytes get the ranges 0..5 and 8..12.
    offset = round_up(offset, align);
    begins.push_back(offset);
    header[t.name] = {{"dtype", std::string(zov_safetensors::dtype_name(t.dtype))},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + t.bytes.size()}}};
    offset += t.bytes.size();
  }
  std::string text = header.dump();
  // Pads the header with spaces, which JSON allows at the end, so that the data starts on a
  // multiple of the alignment. With alignment 8, a 50-byte header grows to 56 and the data begins
  // at byte 64. Without this, aligned offsets would not be aligned within the file.
  text.resize(static_cast<size_t>(round_up(8 + text.size(), align) - 8), ' ');

  std::vector<uint8_t> out;
  out.reserve(8 + text.size() + static_cast<size_t>(offset));
  put_le64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  const size_t data_start = out.size();
  // The zero fill supplies the gaps between tensors, which the copies below do not touch.
  out.resize(data_start + static_cast<size_t>(offset), 0);
  for (size_t i = 0; i < tensors.size(); ++i) {
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!tensors[i].bytes.empty())
      std::memcpy(out.data() + data_start + begins[i], tensors[i].bytes.data(), tensors[i].bytes.size());
  }
  return out;
}

// Takes the header exactly as given, neither parsed nor padded, so a caller can produce headers
// that encode_safetensors() would not.
std::vector<uint8_t> encode_raw(std::string_view header, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(8 + header.size() + data.size());
  put_le64(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<void> write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open and a failed write both leave the stream in a false state, so one test reports
  // either.
  if (!out) return fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

Result<void> write_text(const std::filesystem::path& path, std::string_view text) {
  return write_bytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<TensorSpec>& tensors,
                               const SafetensorsOptions& options) {
  return write_bytes(path, encode_safetensors(tensors, options));
}

Result<void> write_config(const std::filesystem::path& dir, const nlohmann::ordered_json& config) {
  return write_text(dir / "config.json", config.dump(2));
}

Result<void> write_index_file(const std::filesystem::path& dir, const nlohmann::ordered_json& index) {
  return write_text(dir / INDEX_FILE_NAME, index.dump(2));
}

void put_index_metadata(SafetensorsOptions& options, const nlohmann::ordered_json& index) {
  // Metadata values are strings, so the index is stored as JSON text. An entry already under this
  // key is replaced.
  options.metadata[INDEX_METADATA_KEY] = index.dump();
}

nlohmann::ordered_json minimal_config() {
  using oj = nlohmann::ordered_json;
  oj audio = {{"d_model", 64},
              {"encoder_layers", 2},
              {"encoder_attention_heads", 4},
              {"encoder_ffn_dim", 128},
              {"num_mel_bins", 128},
              {"max_source_positions", 1500},
              {"n_window", 50},
              {"n_window_infer", 800},
              {"conv_chunksize", 500},
              {"output_dim", 64}};
  // The sizes depend on one another: 4 heads of head_dim 16 make the hidden_size of 64, which is
  // also the audio output_dim, and the mrope_section parts 4 + 2 + 2 add up to half of head_dim.
  // Change them together.
  oj text = {{"vocab_size", 256},
             {"hidden_size", 64},
             {"intermediate_size", 128},
             {"num_hidden_layers", 2},
             {"num_attention_heads", 4},
             {"num_key_value_heads", 2},
             {"head_dim", 16},
             {"rms_norm_eps", 1e-6},
             {"rope_theta", 1000000.0},
             {"rope_scaling",
              {{"rope_type", "default"}, {"mrope_section", {4, 2, 2}}, {"interleaved", true}, {"mrope_interleaved", true}}},
             {"tie_word_embeddings", true}};
  oj thinker = {{"audio_config", audio},
                {"text_config", text},
                {"audio_start_token_id", 151669},
                {"audio_end_token_id", 151670},
                {"audio_token_id", 151676},
                {"dtype", "bfloat16"},
                {"initializer_range", 0.02}};
  return oj{{"architectures", {"TinyAsrForConditionalGeneration"}},
            {"model_type", "tiny_asr"},
            {"support_languages", {"English"}},
            {"thinker_config", thinker},
            {"transformers_version", "4.57.0"}};
}

nlohmann::ordered_json minimal_index(nlohmann::ordered_json quantized_weight_tensors) {
  return nlohmann::ordered_json{{"format", "turboquant-weight-blocks"},
                                {"source_dir", "tiny"},
                                {"bits", 6},
                                {"prefixes", nlohmann::ordered_json::array()},
                                {"quantized_weight_tensors", std::move(quantized_weight_tensors)}};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zov-bundle-XXXXXX").string();
  // mkdtemp creates the directory and replaces the X characters in place, so it needs a writable
  // string, and the path can be taken only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) vorel_core::panic("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not let an
  // exception out. A directory that cannot be removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

Result<void> write_bundle_from_spec(const nlohmann::json& spec, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  if (auto c = spec.find("config"); c != spec.end()) ZOV_TRY(write_config(dir, nlohmann::ordered_json(*c)));
  const bool index_in_metadata = spec.value("index_in_metadata", false);
  const auto index = spec.find("index");
  // The index goes either into its own file or, with index_in_metadata set, into the metadata of
  // the first listed file, never both.
  if (index != spec.end() && !index_in_metadata) ZOV_TRY(write_index_file(dir, nlohmann::ordered_json(*index)));

  const auto files = spec.find("files");
  // A spec without files is valid and yields just the config and index it names.
  if (files == spec.end()) return {};
  if (!files->is_array()) return fail("files must be an array");
  bool first = true;
  for (const auto& f : *files) {
    SafetensorsOptions options;
    std::vector<TensorSpec> tensors;
    std::string name;
    try {
      name = f.at("name").get<std::string>();
      options.alignment = f.value("alignment", DEFAULT_ALIGNMENT);
      if (auto m = f.find("metadata"); m != f.end()) {
        // Each metadata value must be a JSON string; get() throws on other types, and the handler
        // below reports it.
        for (const auto& [k, v] : m->items()) options.metadata[k] = v.get<std::string>();
      }
    } catch (const nlohmann::json::exception& e) {
      return fail(fmt::format("file spec: {}", e.what()));
    }
    // Runs after the file's own metadata has been read, so the index wins over an entry with the
    // same key.
    if (first && index_in_metadata && index != spec.end()) put_index_metadata(options, nlohmann::ordered_json(*index));
    first = false;
    if (auto ts = f.find("tensors"); ts != f.end()) {
      // The first bad tensor ends the whole call, before any part of this file is written.
      for (const auto& t : *ts) tensors.push_back(ZOV_TRY(tensor_from_spec(t)));
    }
    ZOV_TRY(write_safetensors(dir / name, tensors, options));
  }
  return {};
}

}  // namespace zov_bundle_writer
