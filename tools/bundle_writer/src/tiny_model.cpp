/*
 * Builds a complete small model in memory from a config and a seed, then writes it to a directory
 * as a bundle. Builder draws weights from one random stream, stores each tensor dense or as
 * quantised blocks, and fills the tensor list, index and source values of a TinyModel as it goes.
 * The order of draws is part of the result: moving or adding a tensor changes the weights drawn
 * after it for the same seed. Building and writing are separate steps, so a caller can edit the
 * model in between, and the writer takes weights and index from the edited model. Two fixed
 * configs and a small byte-level tokenizer complete the bundle.
 */
#include "tools/bundle_writer/src/tiny_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "vorel-core/src/text/turboquant.h"
#include "zov-numeric/src/half.h"

namespace zov_bundle_writer {

using vorel_core::fail;
using vorel_core::text::turboquant::TurboQuantWeightBlockCodec;
using vorel_core::text::turboquant::TurboQuantWeightFormat;

namespace {

// splitmix64: the same stream on every platform and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    // The shift keeps the top 53 bits, which a double holds exactly, so u lies in [0, 1) with no
    // rounding; 2u - 1 then spans [-1, 1).
    const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
    return static_cast<float>((2.0 * u - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

std::uint64_t u64_at(const nlohmann::ordered_json& j, const char* key) { return j.at(key).get<std::uint64_t>(); }

// Values as stored in `dtype` (rounded), and their little-endian bytes.
std::vector<std::uint8_t> dense_bytes(std::vector<float>& values, Dtype dtype) {
  // F32 needs no rounding, so the values stay untouched. In the loop below, a dtype other than F16
  // is encoded as BF16.
  if (dtype == Dtype::F32) return le_bytes(std::span<const float>(values));
  std::vector<std::uint16_t> bits(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (dtype == Dtype::F16) {
      bits[i] = zov_numeric::f32_to_f16_bits(values[i]);
      // Decoding the bits back into the caller's vector makes the recorded values equal to what a
      // reader of the file will decode.
      values[i] = zov_numeric::f16_bits_to_f32(bits[i]);
    } else {
      bits[i] = zov_numeric::f32_to_bf16_bits(values[i]);
      values[i] = zov_numeric::bf16_bits_to_f32(bits[i]);
    }
  }
  return le_bytes(std::span<const std::uint16_t>(bits));
}

// Rows quantised by the codec, in parallel for large matrices (the layer-sized vocabulary);
// the bytes do not depend on the split.
Result<std::vector<std::uint8_t>> quantize_rows(TurboQuantWeightFormat format, const std::vector<float>& values,
                                                std::uint64_t rows, std::uint64_t cols) {
  // A block covers 32 weights of one row and never spans two rows, so a partial block at the row
  // end cannot be stored.
  if (cols % 32 != 0) return fail(fmt::format("tiny model: width {} is not a multiple of 32", cols));
  const TurboQuantWeightBlockCodec codec(format);
  const std::uint64_t row_bytes = cols / 32 * format.block_bytes();
  std::vector<std::uint8_t> blocks(rows * row_bytes);
  // Below 2^18 = 262144 values one thread does the work. The clamp also covers
  // hardware_concurrency() returning 0, and caps the count at 8.
  const std::uint64_t threads =
      rows * cols < (std::uint64_t{1} << 18) ? 1 : std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 8);
  // One slot per thread, so workers report failures without a lock.
  std::vector<std::optional<vorel_core::Exception>> errors(threads);
  const auto run = [&](std::uint64_t t) {
    // The end of range t is the start of range t + 1, so rows are covered once with no gap. With
    // 10 rows and 4 threads the ranges are 0-2, 2-5, 5-7 and 7-10, ends excluded.
    for (std::uint64_t r = t * rows / threads; r < (t + 1) * rows / threads; ++r) {
      auto row = codec.quantize_row(std::span<const float>(values.data() + r * cols, cols));
      if (!row) {
        errors[t] = row.error();
        return;
      }
      // Rows have a fixed size and place in the output, so threads write disjoint bytes and the
      // result is the same for any thread count.
      std::memcpy(blocks.data() + r * row_bytes, row->data(), row_bytes);
    }
  };
  std::vector<std::thread> pool;
  for (std::uint64_t t = 1; t < threads; ++t) pool.emplace_back(run, t);
  // The calling thread takes range 0 itself, so the pool holds one thread fewer than the count and
  // stays empty for small matrices.
  run(0);
  for (std::thread& t : pool) t.join();
  // Read only after all joins. If several ranges failed, the error of the lowest range is
  // returned.
  for (auto& e : errors)
    if (e) return vorel_core::Unexpected(std::move(*e));
  return blocks;
}

// Working state of one build. It keeps a reference to the options, which must outlive it. text()
// and audio() add tensors through matrix(), vector() and dense(), and stop at the first failure.
struct Builder {
  const TinyModelOptions& options;
  TinyModel model;
  Rng rng;

  std::vector<float> random(std::uint64_t count, float scale) {
    std::vector<float> v(count);
    for (float& x : v) x = rng.uniform(scale);
    return v;
  }

  // Stores a tensor unquantised, without an index entry. The bytes are made first because
  // dense_bytes also rounds the values that are then recorded.
  void dense(const std::string& name, std::vector<std::uint64_t> shape, std::vector<float> values) {
    auto bytes = dense_bytes(values, options.dense_dtype);
    model.tensors.push_back({name, options.dense_dtype, std::move(shape), std::move(bytes)});
    model.dense_values[name] = std::move(values);
  }

  // Norm weights near 1, biases and other vectors near 0.
  void vector(const std::string& name, std::uint64_t n, bool around_one) {
    // Draws within 0.1 of zero; adding 1 moves them to about 0.9 to 1.1, so a norm weight scales
    // its input only slightly.
    std::vector<float> v = random(n, 0.1f);
    if (around_one)
      for (float& x : v) x += 1.0f;
    dense(name, {n}, std::move(v));
  }

  // Stores a rows x cols weight, dense or quantised according to the options. A dense model
  // ignores the format text and has no width limit; a quantised one fails on an unknown format or
  // a width that is not a multiple of 32.
  Result<void> matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols, const std::string& format_text) {
    // Drawn before the dense check, so dense and quantised models with the same seed and config
    // start from the same source values.
    std::vector<float> values = random(rows * cols, 0.5f);
    if (options.dense) {
      dense(name, {rows, cols}, std::move(values));
      return {};
    }
    const TurboQuantWeightFormat format = ZOV_TRY(TurboQuantWeightFormat::parse(format_text));
    std::vector<std::uint8_t> blocks = ZOV_TRY(quantize_rows(format, values, rows, cols));
    // For a quantised matrix the record holds the f32 values before quantisation, not the decoded
    // blocks, so a comparison must allow for the codec's error.
    model.dense_values[name] = std::move(values);
    put_blocks(name, {rows, cols}, format, std::move(blocks));
    return {};
  }

  // Adds the block tensors and the index entry that describes them. The shape must be {rows,
  // cols}, and the blocks must be whole and in row order.
  void put_blocks(const std::string& name, std::vector<std::uint64_t> shape, TurboQuantWeightFormat format,
                  std::vector<std::uint8_t> blocks) {
    const std::uint64_t bb = format.block_bytes();
    const std::uint64_t rows = shape[0], per_row = shape[1] / 32 * bb;
    // The shape and dtype here describe the logical weight; the block tensors themselves are U8.
    // The "blocks" name is set in both layouts, but a tensor of that name is added only for
    // Packed.
    nlohmann::ordered_json entry = {{"shape", shape},
                                    {"dtype", std::string(zov_safetensors::dtype_name(options.dense_dtype))},
                                    {"weight_format", format_name(format)},
                                    {"block_size", 32},
                                    {"block_bytes", bb},
                                    {"blocks", name + ".tq_blocks"}};
    if (options.layout == BlockLayout::Packed) {
      model.tensors.push_back({name + ".tq_blocks", Dtype::U8, {rows, per_row}, std::move(blocks)});
    } else {
      std::vector<std::uint8_t> scales, qs;
      // Cuts each block after its first 4 bytes, keeping block order in both outputs. For example,
      // two blocks of 20 bytes would give 8 bytes of scales and 32 bytes of qs.
      for (std::size_t b = 0; b < blocks.size(); b += bb) {
        scales.insert(scales.end(), blocks.begin() + b, blocks.begin() + b + 4);
        qs.insert(qs.end(), blocks.begin() + b + 4, blocks.begin() + b + bb);
      }
      entry["scales"] = name + ".tq_scales";
      entry["qs"] = name + ".tq_qs";
      // Sizes are taken before the vectors are moved into their tensors.
      const std::uint64_t s = scales.size(), q = qs.size();
      model.tensors.push_back({name + ".tq_scales", Dtype::U8, {s}, std::move(scales)});
      model.tensors.push_back({name + ".tq_qs", Dtype::U8, {q}, std::move(qs)});
    }
    model.index["quantized_weight_tensors"][name] = std::move(entry);
  }

  static std::string format_name(TurboQuantWeightFormat f) {
    // Indexed by code(), so the order of the names must follow the codes 0 to 3.
    static constexpr const char* names[] = {"tq3_1s", "tq4_1s", "tq6_1s", "tq8_1s"};
    return names[f.code()];
  }

  // A head entry whose block tensors are copies of the embedding's.
  void tied_copy_head() {
    const std::string embed = "thinker.model.embed_tokens.weight", head = "thinker.lm_head.weight";
    nlohmann::ordered_json entry = model.index["quantized_weight_tensors"][embed];
    // Collected apart, because appending to model.tensors while looping over it would invalidate
    // the iteration.
    std::vector<TensorSpec> copies;
    for (const char* field : {"blocks", "scales", "qs"}) {
      if (!entry.contains(field)) continue;
      const std::string from = entry[field].get<std::string>();
      // Keeps the suffix and swaps the weight name: "thinker.model.embed_tokens.weight.tq_qs"
      // becomes "thinker.lm_head.weight.tq_qs".
      std::string to = head + from.substr(embed.size());
      // A name without a tensor, as "blocks" has in the Split layout, copies nothing, yet its
      // field is still renamed.
      for (const TensorSpec& t : model.tensors)
        if (t.name == from) copies.push_back({to, t.dtype, t.shape, t.bytes});
      entry[field] = to;
    }
    model.tensors.insert(model.tensors.end(), copies.begin(), copies.end());
    model.index["quantized_weight_tensors"][head] = std::move(entry);
    model.dense_values[head] = model.dense_values[embed];
  }

  Result<void> text() {
    // at() throws on a missing key; build_tiny_model turns that into a failed Result.
    const auto& t = options.config.at("thinker_config").at("text_config");
    const std::uint64_t vocab = u64_at(t, "vocab_size"), hidden = u64_at(t, "hidden_size"),
                        inter = u64_at(t, "intermediate_size"), layers = u64_at(t, "num_hidden_layers"),
                        heads = u64_at(t, "num_attention_heads"), kv = u64_at(t, "num_key_value_heads"),
                        head_dim = u64_at(t, "head_dim");
    const std::string& f = options.text_format;
    // The prefix option affects only the norm weights; the matrices keep their "thinker." names
    // either way.
    const std::string norm_prefix = options.thinker_prefixed_norms ? "thinker." : "";
    ZOV_TRY(matrix("thinker.model.embed_tokens.weight", vocab, hidden, f));
    if (options.lm_head == LmHead::Separate) ZOV_TRY(matrix("thinker.lm_head.weight", vocab, hidden, f));
    if (options.lm_head == LmHead::TiedCopy) {
      // A dense model has no index entry to copy, and touching its null index would turn it into
      // an object.
      if (options.dense) return fail("a tied-copy head needs a quantised model");
      tied_copy_head();
    }
    vector(norm_prefix + "model.norm.weight", hidden, true);
    for (std::uint64_t i = 0; i < layers; ++i) {
      const auto names = text_projection_names(i);
      // Rows are output widths and columns input widths, in the order of text_projection_names.
      // With hidden 128, 2 heads, 1 KV head, head_dim 64 and intermediate 256: q is 128 x 128, k
      // and v are 64 x 128, o is 128 x 128, gate and up are 256 x 128, down is 128 x 256.
      const std::uint64_t rows[7] = {heads * head_dim, kv * head_dim, kv * head_dim, hidden, inter, inter, hidden};
      const std::uint64_t cols[7] = {hidden, hidden, hidden, heads * head_dim, hidden, hidden, inter};
      for (int p = 0; p < 7; ++p) ZOV_TRY(matrix(names[p], rows[p], cols[p], f));
      const std::string l = fmt::format("{}model.layers.{}.", norm_prefix, i);
      vector(l + "input_layernorm.weight", hidden, true);
      vector(l + "post_attention_layernorm.weight", hidden, true);
      vector(l + "self_attn.q_norm.weight", head_dim, true);
      vector(l + "self_attn.k_norm.weight", head_dim, true);
    }
    return {};
  }

  Result<void> audio() {
    const auto& a = options.config.at("thinker_config").at("audio_config");
    const std::uint64_t d = u64_at(a, "d_model"), layers = u64_at(a, "encoder_layers"), ffn = u64_at(a, "encoder_ffn_dim"),
                        mel = u64_at(a, "num_mel_bins"), out = u64_at(a, "output_dim");
    // freq is mel / 8 rounded up: 32 mel bins give (31 >> 3) + 1 = 4, and 128 give 16.
    const std::uint64_t channels = options.conv_channels, freq = ((mel - 1) >> 3) + 1;
    // Checked here because zero channels would give conv_out a width of 0, which passes the
    // multiple-of-32 test.
    if (channels == 0) return fail("tiny model: conv_channels must be > 0");
    const std::string& f = options.audio_format;
    const std::string p = "thinker.audio_tower.";
    for (int c = 1; c <= 3; ++c) {
      // The first convolution reads a single input channel, the next two read the output of the
      // one before. Their 3 x 3 kernels stay dense even in a quantised model.
      const std::uint64_t in = c == 1 ? 1 : channels;
      dense(fmt::format("{}conv2d{}.weight", p, c), {channels, in, 3, 3}, random(channels * in * 9, 0.5f));
      vector(fmt::format("{}conv2d{}.bias", p, c), channels, false);
    }
    // The one audio matrix without a bias. Its width, channels * freq, must be a multiple of 32
    // when quantised: 8 channels and freq 4 give exactly 32.
    ZOV_TRY(matrix(p + "conv_out.weight", d, channels * freq, f));
    for (std::uint64_t i = 0; i < layers; ++i) {
      const std::string l = fmt::format("{}layers.{}.", p, i);
      vector(l + "self_attn_layer_norm.weight", d, true);
      vector(l + "self_attn_layer_norm.bias", d, false);
      for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        ZOV_TRY(matrix(fmt::format("{}self_attn.{}.weight", l, proj), d, d, f));
        vector(fmt::format("{}self_attn.{}.bias", l, proj), d, false);
      }
      vector(l + "final_layer_norm.weight", d, true);
      vector(l + "final_layer_norm.bias", d, false);
      ZOV_TRY(matrix(l + "fc1.weight", ffn, d, f));
      vector(l + "fc1.bias", ffn, false);
      ZOV_TRY(matrix(l + "fc2.weight", d, ffn, f));
      vector(l + "fc2.bias", d, false);
    }
    vector(p + "ln_post.weight", d, true);
    vector(p + "ln_post.bias", d, false);
    ZOV_TRY(matrix(p + "proj1.weight", d, d, f));
    vector(p + "proj1.bias", d, false);
    ZOV_TRY(matrix(p + "proj2.weight", out, d, f));
    vector(p + "proj2.bias", out, false);
    return {};
  }
};

// GPT-2 byte-to-symbol table of byte-level BPE, as UTF-8 text.
std::string byte_symbol(int b) {
  int cp;
  if ((b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF)) {
    cp = b;
  } else {
    int n = 0;
    for (int x = 0; x < b; ++x)
      if (!((x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF))) ++n;
    // Bytes without a printable form take code points from 256 up, in byte order. The space, 0x20,
    // has 32 such bytes before it and becomes 288, the "Ġ" used in kMerges.
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    // Two UTF-8 bytes are enough, since the highest code point is 323. For 288 they are 0xC4 0xA0.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Order is merge priority, and each part must be a single symbol or the result of an earlier pair:
// "he" and "ll" come before "hell". The special token ids in tiny_tokenizer_json start right after
// these five, so a new pair means moving them.
const std::pair<const char*, const char*> kMerges[] = {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"o", "r"}, {"Ġ", "w"}};

// Ids 0 to 255 equal the byte values; the merged symbols follow as 256 to 260 in kMerges order.
nlohmann::ordered_json tiny_vocab() {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_symbol(b)] = b;
  int id = 256;
  for (const auto& [a, b] : kMerges) vocab[std::string(a) + b] = id++;
  return vocab;
}

}  // namespace

// Returns the first match or null. The pointer goes stale once tensors are added or removed.
TensorSpec* TinyModel::tensor(std::string_view name) {
  for (TensorSpec& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

nlohmann::ordered_json* TinyModel::entry(std::string_view name) {
  // Indexing a null document would turn it into an object, and write_tiny_model would then write
  // an index for a dense model.
  if (index.is_null()) return nullptr;
  auto& map = index["quantized_weight_tensors"];
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &*it;
}

std::vector<std::string> text_projection_names(std::uint64_t layer) {
  std::vector<std::string> out;
  for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj",
                        "mlp.up_proj", "mlp.down_proj"})
    out.push_back(fmt::format("thinker.model.layers.{}.{}.weight", layer, p));
  return out;
}

// Text comes before audio, so switching the audio tower off leaves the text weights unchanged.
Result<TinyModel> build_tiny_model(const TinyModelOptions& options) {
  Builder b{options, {}, Rng(options.seed)};
  b.model.config = options.config;
  // Left null for a dense model, which is how the writer knows there is no index to store.
  if (!options.dense) b.model.index = minimal_index();
  try {
    ZOV_TRY(b.text());
    if (options.audio_tower) ZOV_TRY(b.audio());
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("tiny model config: {}", e.what()));
  }
  // A member is not moved implicitly on return; without the move the whole model would be copied.
  return std::move(b.model);
}

// Of the options, only alignment, index placement and tokenizer choice are read here. Files
// already written stay in place if a later step fails.
Result<void> write_tiny_model(const std::filesystem::path& dir, const TinyModel& model, const TinyModelOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  ZOV_TRY(write_config(dir, model.config));
  SafetensorsOptions st;
  st.alignment = options.alignment;
  if (!model.index.is_null()) {
    if (options.index == IndexPlacement::File) {
      ZOV_TRY(write_index_file(dir, model.index));
    } else {
      // Must come before write_safetensors, which stores this metadata in the file it writes.
      put_index_metadata(st, model.index);
    }
  }
  ZOV_TRY(write_safetensors(dir / "model.safetensors", model.tensors, st));
  if (options.tokenizer == TokenizerFiles::File) {
    std::filesystem::copy_file(options.tokenizer_file, dir / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("copy tokenizer {}: {}", options.tokenizer_file.string(), ec.message()));
    return {};
  }
  return write_tiny_tokenizer(dir, options.tokenizer);
}

// Returns the model as well, so a test can compare what it loads with the source values.
Result<TinyModel> write_tiny_model_bundle(const std::filesystem::path& dir, const TinyModelOptions& options) {
  TinyModel model = ZOV_TRY(build_tiny_model(options));
  ZOV_TRY(write_tiny_model(dir, model, options));
  return model;
}

nlohmann::ordered_json tiny_tokenizer_json() {
  using oj = nlohmann::ordered_json;
  oj merges = oj::array();
  // A pair is written as one string split by a space, which is unambiguous because a space byte
  // appears as "Ġ" in the symbols.
  for (const auto& [a, b] : kMerges) merges.push_back(fmt::format("{} {}", a, b));
  const auto special = [](int id, const char* content) {
    return oj{{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
              {"rstrip", false},   {"normalized", false}, {"special", true}};
  };
  const oj byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  oj decoder = byte_level;
  // The decoder differs from the pre-tokenizer only in this flag.
  decoder["add_prefix_space"] = true;
  return oj{{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", oj::array({special(261, "<|endoftext|>"), special(262, "<|im_start|>"),
                                        special(263, "<|im_end|>")})},
            {"normalizer", nullptr},
            {"pre_tokenizer", byte_level},
            {"post_processor", nullptr},
            {"decoder", decoder},
            {"model",
             {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", nullptr},
              {"fuse_unk", false},
              {"byte_fallback", false},
              {"vocab", tiny_vocab()},
              {"merges", merges}}}};
}

nlohmann::ordered_json layer_sized_config() {
  nlohmann::ordered_json config = minimal_config();
  auto& thinker = config["thinker_config"];
  // Keys not listed keep their minimal_config values, the layer counts among them. Two heads of 64
  // match the hidden size of 128.
  thinker["text_config"].update({{"vocab_size", 151936},
                                 {"hidden_size", 128},
                                 {"intermediate_size", 256},
                                 {"num_attention_heads", 2},
                                 {"num_key_value_heads", 1},
                                 {"head_dim", 64},
                                 {"tie_word_embeddings", true}});
  // Set by itself because update() would replace the whole rope_scaling object. The sections add
  // up to 32, half of head_dim.
  thinker["text_config"]["rope_scaling"]["mrope_section"] = {16, 8, 8};
  thinker["audio_config"].update(
      {{"num_mel_bins", 32}, {"d_model", 64}, {"encoder_attention_heads", 2}, {"encoder_ffn_dim", 128}, {"output_dim", 128}});
  return config;
}

TinyModelOptions layer_sized_options(const std::filesystem::path& tokenizer_json) {
  TinyModelOptions options;
  options.config = layer_sized_config();
  options.text_format = "tq6_1s";
  options.audio_format = "tq4_1s";
  // Agrees with tie_word_embeddings in the config: the embedding also serves as the head.
  options.lm_head = LmHead::Absent;
  options.conv_channels = 8;
  options.tokenizer = TokenizerFiles::File;
  options.tokenizer_file = tokenizer_json;
  return options;
}

nlohmann::ordered_json demo_config() {
  nlohmann::ordered_json config = minimal_config();
  auto& thinker = config["thinker_config"];
  // Here 16 heads of 128 give 2048, twice the hidden size, so q is 2048 x 1024. The embedding
  // alone has 155,582,464 values, about 622 MB as the f32 copy kept in dense_values.
  thinker["text_config"].update({{"vocab_size", 151936},
                                 {"hidden_size", 1024},
                                 {"intermediate_size", 3072},
                                 {"num_hidden_layers", 28},
                                 {"num_attention_heads", 16},
                                 {"num_key_value_heads", 8},
                                 {"head_dim", 128},
                                 {"tie_word_embeddings", true}});
  thinker["text_config"]["rope_scaling"]["mrope_section"] = {24, 20, 20};
  thinker["audio_config"].update({{"num_mel_bins", 128},
                                  {"d_model", 896},
                                  {"encoder_layers", 18},
                                  {"encoder_attention_heads", 14},
                                  {"encoder_ffn_dim", 3584},
                                  {"output_dim", 1024}});
  return config;
}

TinyModelOptions demo_options(const std::filesystem::path& tokenizer_json) {
  // Formats, head and tokenizer choice are inherited, so a change to layer_sized_options also
  // changes the demo model.
  TinyModelOptions options = layer_sized_options(tokenizer_json);
  options.config = demo_config();
  // With 128 mel bins freq is 16, so conv_out is 480 * 16 = 7680 wide, or 240 blocks per row.
  options.conv_channels = 480;
  return options;
}

// File and None write nothing and succeed; write_tiny_model handles the copy for File itself.
Result<void> write_tiny_tokenizer(const std::filesystem::path& dir, TokenizerFiles files) {
  if (files == TokenizerFiles::TokenizerJson) return write_text(dir / "tokenizer.json", tiny_tokenizer_json().dump());
  if (files == TokenizerFiles::VocabMerges) {
    // The two-file form holds only the 261 vocabulary entries and the merges; the special tokens
    // appear only in tokenizer.json.
    ZOV_TRY(write_text(dir / "vocab.json", tiny_vocab().dump()));
    std::string merges = "#version: 0.2\n";
    for (const auto& [a, b] : kMerges) merges += fmt::format("{} {}\n", a, b);
    return write_text(dir / "merges.txt", merges);
  }
  return {};
}

}  // namespace zov_bundle_writer
