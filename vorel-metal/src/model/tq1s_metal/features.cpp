/*
 * Holds the parts of the feature switches that need more than a plain atomic store: setters that
 * also log, an output path behind a mutex, and per-thread layer marks. The switches and the path
 * are shared by the whole process, while the bookkeeping belongs to the calling thread, so it
 * needs no lock and a reconfigure affects that thread alone.
 */
#include "vorel-metal/src/model/tq1s_metal/features.h"

#include "vorel-core/src/log.h"

#include <mutex>
#include <utility>

namespace vorel_metal::model::tq1s_metal::features {
namespace {

constexpr const char* RUNTIME_TARGET = "vorel_metal::model::tq1s_metal::runtime";

// A string cannot be stored atomically like the switches, so `path` is read and replaced only
// under `mutex`.
struct SparsePlanOut {
  std::mutex mutex;
  std::optional<std::string> path;
};

SparsePlanOut& sparse_plan_out() {
  // Never deleted, so it stays usable even while static objects are being destroyed at exit.
  static SparsePlanOut* slot = new SparsePlanOut();  // created on first use, lives for the process
  return *slot;
}

const char* flavour_name(bool fast) { return fast ? "fast" : "deterministic"; }

void store_logged(FlagSwitch& flag, bool on, const char* message, const char* field) {
  flag.store(on ? 1 : 0, std::memory_order_release);
  vorel_core::log::get(RUNTIME_TARGET)->info("{} {}={}", message, field, on);
}

}  // namespace

AudioKvLayerBookkeeping& audio_kv_layer_bookkeeping() {
  thread_local AudioKvLayerBookkeeping bookkeeping;
  return bookkeeping;
}

std::optional<std::string> audio_kv_sparse_plan_out_runtime() {
  SparsePlanOut& slot = sparse_plan_out();
  std::lock_guard lock(slot.mutex);
  // The copy is made before the lock is released, so the caller's string is unaffected by a later
  // replacement.
  return slot.path;
}

void set_audio_kv_sparse_plan_out(std::optional<std::string> path) {
  SparsePlanOut& slot = sparse_plan_out();
  // Declared outside the locked block so that the old string is freed after the mutex is released.
  std::optional<std::string> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.path, std::move(path));
  }
}

void set_fast_metal_flavours(bool text_fast, bool audio_fast) {
  const std::uint8_t text = text_fast ? 1 : 0;
  FAST_TEXT_METAL_ENABLED.store(text, std::memory_order_release);
  FAST_AUDIO_METAL_ENABLED.store(audio_fast ? 1 : 0, std::memory_order_release);
  GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED.store(text, std::memory_order_release);
  GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED.store(text, std::memory_order_release);
  vorel_core::log::get(RUNTIME_TARGET)
      ->info("metal: library flavours active text={} audio={}", flavour_name(text_fast), flavour_name(audio_fast));
}

void set_fused_handoff_k_norm_enabled(bool on) {
  store_logged(FUSED_HANDOFF_K_NORM_ENABLED, on, "metal: fused-handoff K-norm path", "fused_handoff_k_norm");
}

void set_fused_handoff_v_qa_enabled(bool on) {
  store_logged(FUSED_HANDOFF_V_QA_ENABLED, on, "metal: fused-handoff V QA matmul + quantize path",
               "fused_handoff_v_qa");
}

void set_bf16_truncate_hidden_enabled(bool on) {
  store_logged(BF16_TRUNCATE_HIDDEN_ENABLED, on, "metal: bf16-truncate hidden state at layer boundaries",
               "bf16_truncate_hidden");
}

void set_bf16_truncate_logits_enabled(bool on) {
  store_logged(BF16_TRUNCATE_LOGITS_ENABLED, on, "metal: bf16-truncate logits before argmax",
               "bf16_truncate_logits");
}

// Neither path touches `pulse_counter`.
void audio_kv_cache_reconfigure(std::uint64_t layers, std::uint64_t dim_a, std::uint64_t dim_b, std::uint64_t cache) {
  AudioKvLayerBookkeeping& b = audio_kv_layer_bookkeeping();
  const AudioKvLayerCacheDims dims{layers, dim_a, dim_b, cache};
  if (dims == b.cache_dims) {
    // Existing marks survive; only missing entries are added as zeros.
    if (b.last_pulse.size() < layers) b.last_pulse.resize(layers, 0);
    return;
  }
  b.cache_dims = dims;
  // Discards every old mark, even where the sizes overlap: going from 24 layers to 12 leaves 12
  // zeros.
  b.last_pulse.assign(layers, 0);
}

}  // namespace vorel_metal::model::tq1s_metal::features
