/*
 * Turns a model directory into host metadata and quantised weights, then builds the tokenizer and
 * text model from that state. Loading reads the configuration, settles on one TurboQuant index,
 * and fills the weight map either from indexed blocks or by quantising dense tensors under a
 * policy. The model builder takes projections, embedding and head from that map but reads the
 * norms from the raw safetensors, so it has to run before those are released. Expected failures
 * travel back as results, while broken caller preconditions panic.
 */
#include "vorel-metal/src/model/checkpoint.h"

#include <fmt/format.h>

#include <chrono>

#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/debug_dump.h"

namespace vorel_metal::model {

using vorel_core::fail;

namespace {

constexpr std::string_view kEmbed = "thinker.model.embed_tokens.weight";
constexpr std::string_view kLmHead = "thinker.lm_head.weight";

// The prefix is optional: "thinker.audio_tower.x" and "audio_tower.x" both match, since the 8
// characters of "thinker." are cut first.
bool is_audio_tower(std::string_view name) {
  if (name.starts_with("thinker.")) name.remove_prefix(8);
  return name.starts_with("audio_tower.");
}

}  // namespace

// The result does not depend on where the head and embedding stand in `order`. If the head comes
// first and can be tied, its branch loads the embedding early, and the embedding's own turn then
// finds it present and moves on.
Result<TurboQuantWeights> load_quantized_weights(
    const RawSafetensors& raw, const std::unordered_map<std::string, TurboQuantWeightBlockIndex>& entries,
    const std::vector<std::string>& order, const CheckpointLoadOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  TurboQuantWeights weights;
  std::uint64_t skipped = 0;
  const auto embed = entries.find(std::string(kEmbed));
  for (const std::string& name : order) {
    const auto at = entries.find(name);
    // Each name in `order` must be a key of `entries`; a stray one is a caller error, hence a
    // panic and not a failed result.
    if (at == entries.end()) vorel_core::panic(fmt::format("index entry {} not in the index", name));
    const TurboQuantWeightBlockIndex& entry = at->second;
    // Covers repeated names as well as an embedding already loaded on behalf of the head.
    if (weights.contains(name)) continue;
    if (options.skip_audio_tower && is_audio_tower(name)) {
      ++skipped;
      continue;
    }
    // The index entries are compared before the raw blocks, so the byte comparison runs only for a
    // compatible pair. A comparison that fails counts as not identical, and the head is then
    // loaded as a separate tensor.
    if (name == kLmHead && embed != entries.end() && turboquant_weight_indices_compatible(entry, embed->second)) {
      const auto identical = raw_turboquant_weight_blocks_identical(raw, entry, embed->second);
      if (identical && *identical) {
        if (!weights.contains(embed->first))
          weights.emplace(embed->first, ZOV_TRY(load_turboquant_weight_tensor(raw, embed->first, embed->second)));
        const auto loaded = weights.find(embed->first);
        if (loaded == weights.end()) return fail(fmt::format("missing loaded tied TurboQuant weight {}", kEmbed));
        weights.insert_or_assign(name, ZOV_TRY(loaded->second.alias_with_name(name, entry)));
        continue;
      }
    }
    weights.insert_or_assign(name, ZOV_TRY(load_turboquant_weight_tensor(raw, name, entry)));
  }
  // `skipped` counts audio tower entries only, and a tied head still counts as a weight tensor of
  // its own.
  if (options.log_timing)
    vorel_core::log::get("vorel_metal::model")
        ->error("turboquant-load: weight_tensors={} skipped_weight_tensors={} total={}", weights.size(), skipped,
                debug_duration(std::chrono::steady_clock::now() - started));
  return weights;
}

Result<Checkpoint> Checkpoint::load_dir_with_options(const std::filesystem::path& dir, CheckpointLoadOptions options) {
  debug_dump::set_label(options.debug_dump_label ? std::optional<std::string_view>(*options.debug_dump_label)
                                                 : std::nullopt);
  Config config = ZOV_TRY(Config::from_file(dir / "config.json"));
  std::optional<TurboQuantIndex> index = ZOV_TRY(TurboQuantIndex::from_optional_file(dir / "turboquant.index.json"));
  auto raw = std::make_shared<const RawSafetensors>(
      ZOV_TRY(RawSafetensors::load_dir_with_unaligned(dir, options.unaligned)));
  // Metadata embedded in the safetensors is consulted only when the index file gave nothing, so
  // the file wins if both exist.
  if (!index) {
    if (auto it = raw->metadata().find("turboquant.index"); it != raw->metadata().end()) {
      index = ZOV_TRY_CTX(fmt::format("parse embedded turboquant.index metadata in {}", dir.string()),
                          TurboQuantIndex::from_json_str(it->second));
    }
  }
  // With ignore_loadtime_policy set, the policy stays empty, so an indexed checkpoint loads even
  // if the options carry one.
  std::optional<TurboQuantLoadTimePolicy> policy;
  if (!options.ignore_loadtime_policy) policy = std::move(options.turboquant_loadtime_policy);
  if (policy && index)
    return fail(
        "load-time TurboQuant is only supported for dense source checkpoints; unset turboquant_loadtime_policy or use "
        "a checkpoint without turboquant.index");

  std::optional<TurboQuantWeights> weights;
  if (index) {
    if (!index->quantized_tensors.empty())
      return fail(
          "checkpoint loader requires direct TurboQuant weight-block tensors; legacy quantized_tensors are no longer "
          "supported");
    // Static, so `entries` can refer to a map in either case without copying. An index without
    // weight tensors therefore yields an empty weight map, not an absent one.
    static const std::unordered_map<std::string, TurboQuantWeightBlockIndex> kNoEntries;
    const auto& entries = index->quantized_weight_tensors ? *index->quantized_weight_tensors : kNoEntries;
    // Iteration order of an unordered map is unspecified, which the loader tolerates.
    std::vector<std::string> order;
    for (const auto& [name, entry] : entries) order.push_back(name);
    weights = ZOV_TRY(load_quantized_weights(*raw, entries, order, options));
  } else if (policy) {
    weights = ZOV_TRY(TurboQuantWeights::from_raw_loadtime_quantized(*raw, *policy, options.log_timing));
  }
  return Checkpoint{std::move(config), std::move(index), dir, std::move(weights), std::move(raw)};
}

Result<vorel_core::tokenizer::Tokenizer> Checkpoint::build_tokenizer() const {
  using vorel_core::tokenizer::Tokenizer;
  // The error_code overload of exists does not throw; a path that cannot be examined reads as
  // absent and the search goes on.
  std::error_code ec;
  const auto file = dir / "tokenizer.json";
  // Once tokenizer.json exists it is decisive: a failure to load it is returned, with no fallback
  // to the vocabulary and merges.
  if (std::filesystem::exists(file, ec)) {
    auto t = Tokenizer::from_file(file);
    if (!t) return fail(fmt::format("load {}: {}", file.string(), t.error().what()));
    return std::move(*t);
  }
  const auto vocab = dir / "vocab.json", merges = dir / "merges.txt";
  if (std::filesystem::exists(vocab, ec) && std::filesystem::exists(merges, ec)) {
    auto t = Tokenizer::from_vocab_merges(vocab, merges);
    if (!t) return fail(fmt::format("build BPE tokenizer from {} and {}: {}", vocab.string(), merges.string(), t.error().what()));
    return std::move(*t);
  }
  return fail(fmt::format("no tokenizer found in {} (need tokenizer.json or vocab.json + merges.txt)", dir.string()));
}

Result<text::TextModel> Checkpoint::build_text_model_strict_metal() const {
  text::TextModel model = ZOV_TRY(text::TextModel::new_strict_metal_skeleton(config.thinker_config.text_config));
  if (!raw_safetensors) vorel_core::panic("raw_safetensors already released");
  const RawSafetensors& raw = *raw_safetensors;

  if (weights) {
    // Gives null for a name the map lacks. Otherwise each call wraps a copy of the map's tensor
    // object in a new shared pointer.
    const auto shared = [&](std::string_view name) -> text::SharedWeight {
      const auto it = weights->find(std::string(name));
      return it == weights->end() ? nullptr : std::make_shared<const TurboQuantWeightTensor>(it->second);
    };
    // The embedding fills both slots first, so it acts as the output head unless a head entry
    // replaces it below.
    if (auto embed = shared(kEmbed)) {
      model.turboquant_weight_embed_tokens = embed;
      model.turboquant_weight_lm_head = embed;
      if (!weights->contains(std::string(kLmHead)) && !config.thinker_config.text_config.tie_word_embeddings)
        vorel_core::log::get("vorel_metal::model")
            ->warn("{} is absent although tie_word_embeddings is false; {} serves as the output head", kLmHead, kEmbed);
    }
    if (auto head = shared(kLmHead)) model.turboquant_weight_lm_head = head;
    for (std::size_t i = 0; i < model.decoder.layers.size(); ++i) {
      text::TextDecoderLayer& layer = model.decoder.layers[i];
      text::SharedWeight* slots[] = {&layer.q_proj,    &layer.k_proj,  &layer.v_proj,   &layer.o_proj,
                                     &layer.gate_proj, &layer.up_proj, &layer.down_proj};
      const char* suffixes[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};
      // slots and suffixes are parallel arrays, so their order must match: p = 4 in layer 0 puts
      // "thinker.model.layers.0.mlp.gate_proj.weight" into gate_proj.
      for (int p = 0; p < 7; ++p) *slots[p] = shared(fmt::format("thinker.model.layers.{}.{}.weight", i, suffixes[p]));
    }
  }

  // Norms come from the raw tensors whether or not there is a weight map, and one that fails to
  // load fails the whole build.
  model.decoder.final_norm_weight =
      ZOV_TRY(materialize_persistent_f32_buffer_from_raw(raw, "model.norm.weight", "text.decoder.final_norm.weight"));
  for (std::size_t i = 0; i < model.decoder.layers.size(); ++i) {
    text::TextDecoderLayer& layer = model.decoder.layers[i];
    // Tensor name and buffer label differ: in layer 0, "model.layers.0.input_layernorm.weight" is
    // labelled "text.decoder.layers.0.input_norm.weight".
    struct Norm {
      const char* tensor;
      const char* label;
      std::optional<tq1s_metal::buffers::MetalBufferHandle>* slot;
    };
    const Norm norms[] = {
        {"input_layernorm", "input_norm", &layer.input_layernorm},
        {"post_attention_layernorm", "post_attention_norm", &layer.post_attention_layernorm},
        {"self_attn.q_norm", "q_norm", &layer.q_norm},
        {"self_attn.k_norm", "k_norm", &layer.k_norm},
    };
    for (const Norm& n : norms)
      *n.slot = ZOV_TRY(materialize_persistent_f32_buffer_from_raw(
          raw, fmt::format("model.layers.{}.{}.weight", i, n.tensor),
          fmt::format("text.decoder.layers.{}.{}.weight", i, n.label)));
  }
  return model;
}

}  // namespace vorel_metal::model
