// A scripted decoder behind the session's masked-token-pass seam: it remembers the ids written to
// each slot, and the logits row of a query is a function of the tokens in the slots that query sees
// (its own included). Rows are held on the host, so the token choice scans them. Every pass is
// logged with its slots, visibility and the tail-stop context it took. Also the `Model` of the
// decoder tests: the real tokenizer and a text model without weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::session::test {

// The real tokenizer file and a text model without weights (the pulse decoder reads only the
// tokenizer of its model); never destroyed.
inline const Model& tokenizer_model() {
  using model::tq1s_metal::test::ok;
  static const Model* m = [] {
    const char* path = ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json";
    vorel_core::model::text_config::TextDecoderConfig config;
    config.hidden_size = 128, config.num_attention_heads = 1, config.num_key_value_heads = 1, config.head_dim = 128;
    config.rope_theta = 10000.0, config.rms_norm_eps = 1e-6;
    return new Model{ok(vorel_core::tokenizer::Tokenizer::from_file(path)),
                     vorel_core::PromptBuilder(ok(vorel_core::tokenizer::Tokenizer::from_file(path)), 151669, 151670,
                                               151676),
                     vorel_core::mel::MelExtractor(400, 160, 128, 16000),
                     ok(text::TextModel::new_strict_metal_skeleton(config)),
                     nullptr,
                     0};
  }();
  return *m;
}

// Every id `base` (NaN when `all_nan`), then the listed values.
struct ScriptRow {
  std::vector<std::pair<std::uint32_t, float>> values;
  float base = 0.0f;
  bool all_nan = false;
};

// The row after the visible tokens, in slot order.
using Script = std::function<ScriptRow(const std::vector<std::uint32_t>& context)>;
// The summary a step's pass leaves for the context it took.
using SummaryScript = std::function<std::optional<AudioFrontierTailStopSummary>(const text::AudioFrontierTailStopContext&)>;

struct LoggedPass {
  std::vector<std::uint32_t> ids;
  std::uint64_t start = 0;
  std::uint64_t first_row = 0;
  std::vector<VisibleRange> ranges;
  text::AudioFrontierTailStopContext context;
  std::uint64_t end() const { return start + ids.size(); }
};

class ScriptedPasses final : public MaskedTokenPasses {
 public:
  ScriptedPasses(Script script, std::uint64_t vocab) : script_(std::move(script)), vocab_(vocab) {}

  // Tokens already in the cache (the kept live text).
  void seed(std::uint64_t start, std::span<const std::uint32_t> ids) {
    for (std::uint64_t i = 0; i < ids.size(); ++i) slots[start + i] = ids[i];
  }
  // The row after `context`, as a one-row logits held on the host.
  StreamingLogits row_after(const std::vector<std::uint32_t>& context) const {
    std::vector<float> values = materialise(context);
    return StreamingLogits{text::HostLogits{std::move(values), std::nullopt, 1, vocab_, std::nullopt, 0}};
  }

  Result<StreamingLogits> run(const MaskedTokenPass& pass) override {
    LoggedPass logged{{pass.ids.begin(), pass.ids.end()},
                      pass.start,
                      pass.first_row,
                      {pass.ranges.begin(), pass.ranges.end()},
                      std::exchange(text::audio_frontier_tail_stop_context(), {})};
    for (std::uint64_t i = 0; i < pass.ids.size(); ++i) slots[pass.start + i] = pass.ids[i];
    std::vector<float> values;
    for (std::uint64_t r = pass.first_row; r < pass.ids.size(); ++r) {
      const std::vector<float> row = materialise(visible(pass.ranges, pass.start + r));
      values.insert(values.end(), row.begin(), row.end());
    }
    pending_ = logged.context.active && summary ? summary(logged.context) : std::nullopt;
    log.push_back(std::move(logged));
    const std::uint64_t rows = pass.ids.size() - pass.first_row;
    return StreamingLogits{text::HostLogits{std::move(values), std::nullopt, rows, vocab_, std::nullopt, 0}};
  }
  std::optional<AudioFrontierTailStopSummary> take_tail_stop_summary() override { return std::exchange(pending_, {}); }

  SummaryScript summary;
  std::vector<LoggedPass> log;
  std::map<std::uint64_t, std::uint32_t> slots;

 private:
  // Written tokens the query at `p` sees: slots k with s <= k < min(e, p + 1) for a range (s, e).
  std::vector<std::uint32_t> visible(std::span<const VisibleRange> ranges, std::uint64_t p) const {
    std::vector<std::uint32_t> out;
    for (const auto& [slot, id] : slots)
      for (const VisibleRange& r : ranges)
        if (r.first <= slot && slot < std::min(r.second, p + 1)) {
          out.push_back(id);
          break;
        }
    return out;
  }
  std::vector<float> materialise(const std::vector<std::uint32_t>& context) const {
    const ScriptRow row = script_(context);
    std::vector<float> values(vocab_, row.all_nan ? std::numeric_limits<float>::quiet_NaN() : row.base);
    for (const auto& [id, v] : row.values) values.at(id) = v;
    return values;
  }

  Script script_;
  std::uint64_t vocab_;
  std::optional<AudioFrontierTailStopSummary> pending_;
};

}  // namespace vorel_metal::session::test
