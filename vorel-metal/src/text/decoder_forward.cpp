// The decoder's five forwards: checks, mask and rotary staging, then one stack pass.
#include <algorithm>

#include "vorel-metal/src/text/decoder.h"
#include "vorel-metal/src/text/layer.h"

namespace vorel_metal::text {

using model::tq1s_metal::Tq1sTokenRows;
using vorel_core::fail;

namespace {

// What a logits forward asks of the pass beyond the decoder's own final-norm weight.
struct LogitsRequest {
  // The references only borrow, so both objects must outlive the forward that builds this request.
  const MetalBufferHandle& final_norm_out;
  const TurboQuantWeightTensor& lm_head;
  std::uint64_t first_query_row;
  // Error text for a missing final-norm weight, so the failure names the forward that was called.
  const char* final_norm_message;
  bool logits_wanted;
};

// The hidden forwards ask for no audio attention capture; the third word carries the first position.
AudioAttentionCaptureRequest no_capture(std::uint64_t start) { return {0, 0, start, 0, 0, 0}; }

// Common path of all five forwards. A present `logits` asks for the final projection and an absent
// one for a hidden pass; into_logits and into_hidden then check that the stack returned the
// matching kind. The steps are ordered so that missing weights are found first, buffers grow next,
// and staging comes last before the pass.
Result<StrictMetalStackOutput> run_forward(const TextDecoder& d, const vorel_config::SessionConfig& config,
                                           const Tq1sPrefillStackInput& input, std::uint64_t rows,
                                           std::uint64_t width, std::uint64_t start, std::uint64_t end,
                                           std::optional<StrictMetalMask> mask, StreamingKvCache& cache,
                                           const AudioAttentionCaptureRequest& capture,
                                           const std::optional<LogitsRequest>& logits, bool skip_kv_store,
                                           const char* weights_message) {
  // Every layer is checked up front, so a decoder with a missing projection fails before its
  // staging buffers or the cache are touched, rather than midway through the stack.
  for (const TextDecoderLayer& layer : d.layers)
    if (!layer.has_turboquant_weights()) return fail(weights_message);
  if (logits && !d.final_norm_weight) return fail(logits->final_norm_message);
  // Has to precede staging: growing a buffer replaces it and discards whatever was staged in it.
  ZOV_TRY(d.take_reservation());

  // Stays empty when the caller gives no mask, and the stack receives it that way.
  std::optional<StrictMetalMaskPlan> plan;
  if (mask) plan = ZOV_TRY(d.stage_strict_metal_mask(*std::move(mask)));
  // Moving the value out leaves the optional engaged, so this drops the remainder before the pass
  // starts.
  mask.reset();

  // The cache rows the pass may read: up to its end, the longest layer, or the cache grown by the
  // pass's rows.
  std::uint64_t cache_len = std::max(end, cache.longest_valid_len());
  std::uint64_t grown;
  // A sum that does not fit becomes the largest value, so the rotary size check rejects it instead
  // of a wrapped, too small length getting through.
  if (__builtin_add_overflow(cache.seq_len, rows, &grown)) grown = ~std::uint64_t{0};
  // With end 130, a longest layer of 120, seq_len 128 and 4 new rows, the candidates are 130, 120
  // and 132, so 132 rows are staged.
  cache_len = std::max(cache_len, grown);
  std::optional<StrictMetalRopeBuffers> rope = ZOV_TRY(d.strict_metal_rope_buffers(start, end, cache_len));

  std::optional<StrictMetalFinalProjectionRequest> projection;
  // The final-norm weight can be dereferenced here because the check above returned early when it
  // was missing. Its epsilon comes from the decoder, the rest from the caller's request.
  if (logits)
    projection = StrictMetalFinalProjectionRequest{logits->final_norm_out, *d.final_norm_weight, &logits->lm_head,
                                                   logits->first_query_row, d.final_norm_eps,
                                                   logits->logits_wanted};
  return strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
      config, d.config.intermediate_size, d.layers, input, rows, width, start, end, plan, rope, cache, d.rotary,
      capture, projection, skip_kv_store);
}

// Passes an error through unchanged and drops a hidden output: the useful result of these passes
// is what they stored in the cache. A logits output means that the request and the stack disagree,
// so it is an error.
Result<void> into_hidden(Result<StrictMetalStackOutput> output) {
  StrictMetalStackOutput out = ZOV_TRY(std::move(output));
  if (!std::holds_alternative<MetalStrictHiddenOutput>(out))
    return fail("strict-Metal prefill expected hidden output, got logits");
  return {};
}

// Counterpart of into_hidden, used by the forwards that always send a projection request.
Result<MetalStrictLogitsOutput> into_logits(Result<StrictMetalStackOutput> output) {
  StrictMetalStackOutput out = ZOV_TRY(std::move(output));
  auto* logits = std::get_if<MetalStrictLogitsOutput>(&out);
  if (!logits) return fail("strict-Metal prefill expected logits output, got hidden");
  // The pointer refers into the local variant, so the explicit move is what avoids copying the
  // output.
  return std::move(*logits);
}

// The second dimension of the embedding table is the row width; the token-only forwards take it
// from here because they have no width parameter.
std::uint64_t embedding_width(const TurboQuantWeightTensor& embed_tokens) { return embed_tokens.shape[1]; }

}  // namespace

// The input rows are already embedded, so the caller supplies both their count and their width.
// Keys and values are stored, as skip_kv_store is false.
Result<void> TextDecoder::forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_metal_only(
    const SessionConfig& config, const MetalBufferHandle& rows_bf16, std::uint64_t element_offset, std::uint64_t rows,
    std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
    StreamingKvCache& cache) const {
  return into_hidden(run_forward(*this, config, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16{rows_bf16, element_offset}},
                                 rows, width, start, end, std::move(mask), cache, no_capture(start), std::nullopt,
                                 false, "strict-Metal bf16 buffer prefill requires TurboQuant weights"));
}

// Same arguments and path as the plain bf16 forward; only the input kind and the error text
// differ.
Result<void> TextDecoder::forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_via_f32_metal_only(
    const SessionConfig& config, const MetalBufferHandle& rows_bf16, std::uint64_t element_offset, std::uint64_t rows,
    std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
    StreamingKvCache& cache) const {
  return into_hidden(run_forward(
      *this, config, Tq1sPrefillStackInput{Tq1sPrefillStackInput::Bf16ViaF32{rows_bf16, element_offset}}, rows, width,
      start, end, std::move(mask), cache, no_capture(start), std::nullopt, false,
      "strict-Metal bf16-to-f32 prefill requires TurboQuant weights"));
}

Result<void> TextDecoder::forward_pre_final_norm_with_mask_virtual_rope_token_ids_metal_only(
    const SessionConfig& config, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
    std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask, StreamingKvCache& cache) const {
  // Holds a pointer to the embedding table and a view of the ids, so both must stay alive until
  // the pass returns. One id makes one row.
  const Tq1sPrefillStackInput input{Tq1sPrefillStackInput::Rows{Tq1sTokenRows{&embed_tokens, ids}}};
  return into_hidden(run_forward(*this, config, input, ids.size(), embedding_width(embed_tokens), start, end,
                                 std::move(mask), cache, no_capture(start), std::nullopt, false,
                                 "strict-Metal token-id prefill requires TurboQuant weights"));
}

// The only forward that lets its caller choose skip_kv_store; the other four pass false. The
// capture request also comes from the caller here, where the hidden forwards use no_capture.
Result<MetalStrictLogitsOutput> TextDecoder::forward_token_ids_with_mask_virtual_rope_host_logits_metal_only(
    const SessionConfig& config, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
    std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask, StreamingKvCache& cache,
    const MetalBufferHandle& final_norm_out, const TurboQuantWeightTensor& lm_head, std::uint64_t first_query_row,
    const CaptureRequest& capture, bool skip_kv_store, bool logits_wanted) const {
  const Tq1sPrefillStackInput input{Tq1sPrefillStackInput::Rows{Tq1sTokenRows{&embed_tokens, ids}}};
  return into_logits(run_forward(
      *this, config, input, ids.size(), embedding_width(embed_tokens), start, end, std::move(mask), cache, capture,
      LogitsRequest{final_norm_out, lm_head, first_query_row,
                    "strict-Metal fused token-id logits prefill requires persistent final norm Metal buffer",
                    logits_wanted},
      skip_kv_store, "strict-Metal fused token-id logits prefill requires TurboQuant weights"));
}

Result<MetalStrictLogitsOutput> TextDecoder::forward_bf16_prefix_token_rows_with_mask_virtual_rope_host_logits_metal_only(
    const SessionConfig& config, const MetalBufferHandle& prefix_bf16, std::uint64_t element_offset,
    std::uint64_t prefix_rows, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
    std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
    StreamingKvCache& cache, const MetalBufferHandle& final_norm_out, const TurboQuantWeightTensor& lm_head,
    std::uint64_t first_query_row, const CaptureRequest& capture, bool logits_wanted) const {
  // One pass over two sources: the bf16 rows come first and the embedded tokens follow. The width
  // is a parameter here and has to suit both parts.
  const Tq1sPrefillStackInput input{Tq1sPrefillStackInput::Bf16PrefixRowsSuffix{
      prefix_bf16, element_offset, prefix_rows, Tq1sTokenRows{&embed_tokens, ids}}};
  std::uint64_t rows;
  // 100 prefix rows and 12 ids make 112 rows. An overflowing sum is set to the maximum, which
  // run_forward carries into its cache length, where the rotary size check stops it.
  if (__builtin_add_overflow(prefix_rows, ids.size(), &rows)) rows = ~std::uint64_t{0};
  return into_logits(run_forward(
      *this, config, input, rows, width, start, end, std::move(mask), cache, capture,
      LogitsRequest{final_norm_out, lm_head, first_query_row,
                    "strict-Metal fused bf16/token-row logits prefill requires persistent final norm Metal buffer",
                    logits_wanted},
      false, "strict-Metal fused bf16/token-row logits prefill requires TurboQuant weights"));
}

}  // namespace vorel_metal::text
