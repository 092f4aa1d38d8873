/*
 * Creates a text model without weights and sizes the GPU buffers its passes use ahead of time. A
 * reservation turns a row count into an f32 count, grows the calling thread's staging buffers
 * under their lock, then hands the rows and key length on to the decoder. The first failure ends
 * it, leaving buffers already grown at their new size.
 */
#include "vorel-metal/src/text/model.h"

#include <fmt/format.h>

#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/workspace_lock.h"

namespace vorel_metal::text {

using vorel_core::fail;

namespace {

constexpr const char* kStagingPoisoned = "text Metal staging lock poisoned";

// Runs `f` on the staging buffers under their lock; buffers poisoned earlier fail.
template <class F>
auto with_staging(GuardedStagingBuffers& guarded, F&& f) -> decltype(f(guarded.value)) {
  WorkspaceLock lock(guarded);
  if (guarded.poisoned) return fail(kStagingPoisoned);
  return f(guarded.value);
}

}  // namespace

Result<MetalBufferHandle> ReusableTextMetalBuffer::ensure_f32_len(std::uint64_t n) {
  // The limit keeps the byte count 4 * n within 64 bits: n = 2^62 would wrap to 0, and an existing
  // buffer would seem large enough.
  if (n > (std::uint64_t{1} << 62) - 1) return fail("text Metal staging buffer size overflow");
  if (buffer && buffer->length() >= 4 * n) return *buffer;
  // The device has no empty buffers: a request for nothing gets one f32.
  MetalBufferHandle grown =
      ZOV_TRY_CTX(fmt::format("allocate {}", label),
                  model::tq1s_metal::runtime::new_shared_f32_buffer_labeled(4 * std::max<std::uint64_t>(n, 1), label));
  // Stored after the allocation has succeeded, so a failure keeps the old buffer in place.
  buffer = grown;
  return grown;
}

Result<TextModel> TextModel::new_strict_metal_skeleton(const TextDecoderConfig& config) {
  TextDecoder decoder = ZOV_TRY(TextDecoder::new_strict_metal_skeleton(config));
  return TextModel{std::move(decoder), {}, nullptr, nullptr};
}

Result<void> TextModel::reserve_strict_metal_runtime_buffers(std::uint64_t rows, std::uint64_t kv_len) const {
  std::uint64_t elems;
  if (__builtin_mul_overflow(rows, decoder.config.hidden_size, &elems))
    return fail("text Metal staging reserve size overflow");
  ZOV_TRY(with_staging(staging(), [&](TextMetalStagingBuffers& s) -> Result<void> {
    for (ReusableTextMetalBuffer* b :
         {&s.prefill_tokens_hidden, &s.prefill_tokens_masked_hidden, &s.final_norm_input, &s.final_norm_output})
      ZOV_TRY(b->ensure_f32_len(elems));
    return {};
  }));
  return decoder.reserve_metal_buffers(rows, kv_len);
}

}  // namespace vorel_metal::text
