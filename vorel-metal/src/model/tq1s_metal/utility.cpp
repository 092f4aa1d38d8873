/*
 * Provides range checks on buffers, staging of id lists, small elementwise kernels, region copies
 * by GPU or CPU, and half-precision packing. The encode functions only append a dispatch to an
 * encoder supplied by the caller, so nothing runs until that work is committed. The bf16 cast and
 * the two blit functions fetch the runtime themselves; the blit move waits for the GPU, while the
 * concat returns at once and signals an event when its copies are done. Offsets are in bytes
 * except in the bf16 slice check and the cast, where they count elements.
 */
#include "vorel-metal/src/model/tq1s_metal/utility.h"

#include <fmt/format.h>

#include <cstring>
#include <initializer_list>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sUnaryParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// The first element counts for which 4 * count and 2 * count no longer fit 64 bits: 4 * 2^62 and 2
// * 2^63 both wrap to 0, a size that any buffer would satisfy.
constexpr std::uint64_t k2Pow62 = std::uint64_t{1} << 62;
constexpr std::uint64_t k2Pow63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kThreadsPerGroup = 256;

Result<void> too_small(std::string_view label, std::uint64_t begin, std::uint64_t end, std::uint64_t len) {
  return fail(fmt::format("{} buffer too small: need bytes [{}..{}), got len {}", label, begin, end, len));
}

// One dispatch of ceil(count / 256) groups of 256 threads, bound from index 0: `before_params`,
// the parameter record (a buffer of slot unary_params), `after_params`.
template <class Params>
Result<void> dispatch_elementwise(runtime::Tq1sDirectMetalRuntime& rt, platform::metal::ComputeCommandEncoder& encoder,
                                  std::string_view kernel,
                                  std::initializer_list<MetalBufferBinding> before_params,
                                  std::initializer_list<MetalBufferBinding> after_params, std::uint64_t count,
                                  const Params& record) {
  // The record goes into its own transient buffer, so several dispatches in one recording do not
  // overwrite each other's parameters.
  MetalBufferHandle params = ZOV_TRY(recording::transient_params(rt, Tq1sScratchSlot::unary_params, record));
  // Position in this list is the argument index, so the order is part of the contract with the
  // kernel: two buffers before the record put it at index 2 and the first later buffer at 3.
  std::vector<MetalBufferBinding> bindings(before_params);
  bindings.emplace_back(params, 0);
  bindings.insert(bindings.end(), after_params);
  // Rounds up to whole groups: 600 elements give 3 groups, or 768 threads, of which 168 lie past
  // the end, so the kernel has to take the element count from the record. The encoders return
  // early on a count of 0, which would give no groups.
  const std::uint64_t groups = (count + kThreadsPerGroup - 1) / kThreadsPerGroup;
  return rt.encode_dispatch_with_offsets(encoder, kernel, bindings, {groups, 1, 1}, {kThreadsPerGroup, 1, 1});
}

// The same with the `Tq1sUnaryParams` record {count}.
Result<void> dispatch_elementwise(runtime::Tq1sDirectMetalRuntime& rt, platform::metal::ComputeCommandEncoder& encoder,
                                  std::string_view kernel,
                                  std::initializer_list<MetalBufferBinding> before_params,
                                  std::initializer_list<MetalBufferBinding> after_params, std::uint64_t count) {
  const std::uint32_t len = ZOV_TRY(checked_u32(count, kernel, "len"));
  return dispatch_elementwise(rt, encoder, kernel, before_params, after_params, count,
                              Tq1sUnaryParams{len});
}

// Ends are checked for wrapping before the bounds test, because a wrapped end is small and would
// pass it.
Result<std::uint64_t> checked_end(std::uint64_t offset, std::uint64_t len, const char* message) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, len, &end)) return fail(message);
  return end;
}

// The host copy and move; their messages differ by `verb`. Both are overlap-safe, so a copy with
// overlapping ranges is not undefined behaviour.
Result<void> host_copy(const MetalBufferHandle& dst, std::uint64_t dst_offset, const MetalBufferHandle& src,
                       std::uint64_t src_offset, std::uint64_t len, const char* verb) {
  std::uint64_t src_end, dst_end;
  if (__builtin_add_overflow(src_offset, len, &src_end))
    return fail(fmt::format("shared Metal source {} overflow", verb));
  if (__builtin_add_overflow(dst_offset, len, &dst_end))
    return fail(fmt::format("shared Metal destination {} overflow", verb));
  // The bounds are checked even for a len of 0, so an offset past the end fails rather than
  // passing as an empty copy; an offset exactly at the end is accepted.
  if (src_end > src.length() || dst_end > dst.length())
    return fail(fmt::format("shared Metal {} out of bounds: src_end={} src_len={} dst_end={} dst_len={}", verb, src_end,
                            src.length(), dst_end, dst.length()));
  // Runs on the CPU at once and does not wait for GPU work, so the caller must know that no
  // pending command still uses either range.
  if (len != 0) std::memmove(dst.contents() + dst_offset, src.contents() + src_offset, len);
  return {};
}

}  // namespace

// ---- Byte counts and buffer tests ----

Result<std::uint64_t> checked_f32_bytes(std::uint64_t count, std::string_view label) {
  if (count >= k2Pow62) return fail(fmt::format("{} byte count overflow", label));
  return 4 * count;
}

Result<std::uint64_t> checked_f16_bytes(std::uint64_t count, std::string_view label) {
  if (count >= k2Pow63) return fail(fmt::format("{} byte count overflow", label));
  return 2 * count;
}

Result<void> ensure_f32_buffer_len(const MetalBufferHandle& buffer, std::uint64_t count, std::string_view label) {
  const std::uint64_t end = ZOV_TRY(checked_f32_bytes(count, label));
  if (buffer.length() < end) return too_small(label, 0, end, buffer.length());
  return {};
}

Result<void> ensure_byte_buffer_len(const MetalBufferHandle& buffer, std::uint64_t byte_offset, std::uint64_t bytes,
                                    std::string_view label) {
  std::uint64_t end;
  if (__builtin_add_overflow(byte_offset, bytes, &end)) return fail(fmt::format("{} buffer range overflow", label));
  if (buffer.length() < end) return too_small(label, byte_offset, end, buffer.length());
  return {};
}

// Ten rows of 4 blocks of 32 bytes need 1280 bytes. Each product is checked on its own, since the
// first could wrap and leave the second looking small; a factor of 0 needs no bytes and passes.
Result<void> ensure_block_buffer_len(const MetalBufferHandle& buffer, std::uint64_t rows, std::uint64_t blocks_per_row,
                                     std::uint64_t block_bytes, std::string_view label) {
  std::uint64_t blocks, bytes;
  if (__builtin_mul_overflow(rows, blocks_per_row, &blocks) || __builtin_mul_overflow(blocks, block_bytes, &bytes))
    return fail(fmt::format("{} byte count overflow", label));
  if (buffer.length() < bytes) return too_small(label, 0, bytes, buffer.length());
  return {};
}

// Mixed units: the offset is in bytes, the count in elements. An offset of 16 with 10 values needs
// bytes [16..56).
Result<void> ensure_f32_buffer_slice_len(const MetalBufferHandle& buffer, std::uint64_t byte_offset,
                                         std::uint64_t count, std::string_view label) {
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(count, label));
  std::uint64_t end;
  if (__builtin_add_overflow(byte_offset, bytes, &end)) return fail(fmt::format("{} buffer range overflow", label));
  if (buffer.length() < end) return too_small(label, byte_offset, end, buffer.length());
  return {};
}

// Unlike in the f32 slice check, the offset counts elements, so offset 8 and count 4 mean bytes
// [16..24). Passing a byte offset here would test a range twice as far into the buffer.
Result<void> ensure_bf16_buffer_slice_len(const MetalBufferHandle& buffer, std::uint64_t elem_offset,
                                          std::uint64_t count, std::string_view label) {
  if (elem_offset >= k2Pow63) return fail(fmt::format("{} byte offset overflow", label));
  if (count >= k2Pow63) return fail(fmt::format("{} byte count overflow", label));
  std::uint64_t end;
  if (__builtin_add_overflow(2 * elem_offset, 2 * count, &end))
    return fail(fmt::format("{} buffer range overflow", label));
  if (buffer.length() < end) return too_small(label, 2 * elem_offset, end, buffer.length());
  return {};
}

// ---- Staging ----

Result<MetalBufferHandle> stage_i32_ids(runtime::Tq1sDirectMetalRuntime& rt, Tq1sScratchSlot slot,
                                        std::span<const std::int32_t> ids) {
  // An empty list still gets room for one id, so there is a real buffer to bind; nothing is
  // written to it then, and its contents must not be read as an id.
  const std::uint64_t count = std::max<std::uint64_t>(ids.size(), 1);
  std::uint64_t bytes;
  if (__builtin_mul_overflow(count, std::uint64_t{4}, &bytes)) return fail("staged id list byte count overflow");
  // The buffer may be longer than asked, as 3 ids need 12 bytes and a new buffer for them has 16,
  // so a kernel must learn the count from somewhere other than the buffer length.
  MetalBufferHandle buffer = ZOV_TRY(scratch::transient_scratch_buffer(rt, slot, bytes));
  if (!ids.empty()) ZOV_TRY(buffer.write_bytes(0, std::as_bytes(ids)));  // the host is little-endian
  return buffer;
}

// ---- Elementwise encoders ----

Result<void> encode_buffer_copy_f32(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& dst,
                                    std::uint64_t dst_offset, const MetalBufferHandle& src, std::uint64_t src_offset,
                                    std::uint64_t count) {
  if (count == 0) return {};
  ZOV_TRY(ensure_f32_buffer_slice_len(dst, dst_offset, count, "buffer_copy_f32 dst"));
  ZOV_TRY(ensure_f32_buffer_slice_len(src, src_offset, count, "buffer_copy_f32 src"));
  // The source binds at index 0 and the destination at 1; the in-place add below has them the
  // other way round.
  return dispatch_elementwise(recording.runtime(), recording.encoder(), "tq1s_buffer_copy_f32",
                              {{src, src_offset}, {dst, dst_offset}}, {}, count);
}

Result<void> encode_add_stage_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& dst,
                                      std::uint64_t dst_offset, const MetalBufferHandle& src, std::uint64_t src_offset,
                                      std::uint64_t count) {
  if (count == 0) return {};
  ZOV_TRY(ensure_f32_buffer_slice_len(dst, dst_offset, count, "add_inplace dst"));
  ZOV_TRY(ensure_f32_buffer_slice_len(src, src_offset, count, "add_inplace src"));
  return dispatch_elementwise(recording.runtime(), recording.encoder(), "tq1s_add_inplace",
                              {{dst, dst_offset}, {src, src_offset}}, {}, count);
}

Result<void> encode_add_to_bf16(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& lhs,
                                std::uint64_t lhs_offset, const MetalBufferHandle& rhs, std::uint64_t rhs_offset,
                                const MetalBufferHandle& out, std::uint64_t out_offset, std::uint64_t count) {
  if (count == 0) return {};
  ZOV_TRY(ensure_f32_buffer_slice_len(lhs, lhs_offset, count, "add_to_bf16 lhs"));
  ZOV_TRY(ensure_f32_buffer_slice_len(rhs, rhs_offset, count, "add_to_bf16 rhs"));
  // Output elements take 2 bytes against 4 for the inputs, and out_offset is in bytes, so the
  // output is checked as a plain byte range.
  const std::uint64_t out_bytes = ZOV_TRY(checked_f16_bytes(count, "add_to_bf16 out"));
  ZOV_TRY(ensure_byte_buffer_len(out, out_offset, out_bytes, "add_to_bf16 out"));
  return dispatch_elementwise(recording.runtime(), recording.encoder(), "tq1s_add_to_bf16",
                              {{lhs, lhs_offset}, {rhs, rhs_offset}}, {{out, out_offset}}, count);
}

Result<void> encode_truncate_bf16_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& buffer,
                                          std::uint64_t offset, std::uint64_t count) {
  if (count == 0) return {};
  // The buffer is measured as 4-byte f32 elements despite the bf16 in the name.
  ZOV_TRY(ensure_f32_buffer_slice_len(buffer, offset, count, "truncate_bf16 buf"));
  return dispatch_elementwise(recording.runtime(), recording.encoder(), "tq1s_truncate_bf16_inplace",
                              {{buffer, offset}}, {}, count);
}

// Works on a bare encoder without a recording object, and from the start of both buffers. It
// dispatches one thread per byte, so len is a byte count and goes through the same 32-bit check as
// element counts.
Result<void> encode_buffer_copy_u8_on_encoder(runtime::Tq1sDirectMetalRuntime& rt,
                                              platform::metal::ComputeCommandEncoder& encoder,
                                              const MetalBufferHandle& dst, const MetalBufferHandle& src,
                                              std::uint64_t len) {
  if (len == 0) return {};
  if (dst.length() < len) return too_small("qa dispatch trace byte copy dst", 0, len, dst.length());
  if (src.length() < len) return too_small("qa dispatch trace byte copy src", 0, len, src.length());
  return dispatch_elementwise(rt, encoder, "tq1s_buffer_copy_u8", {{src}, {dst}}, {}, len);
}

Result<void> encode_buffer_copy_f32_on_encoder(runtime::Tq1sDirectMetalRuntime& rt,
                                               platform::metal::ComputeCommandEncoder& encoder,
                                               const MetalBufferHandle& dst, const MetalBufferHandle& src,
                                               std::uint64_t count) {
  if (count == 0) return {};
  ZOV_TRY(ensure_f32_buffer_len(dst, count, "qa dispatch trace dst"));
  ZOV_TRY(ensure_f32_buffer_len(src, count, "qa dispatch trace src"));
  return dispatch_elementwise(rt, encoder, "tq1s_buffer_copy_f32", {{src}, {dst}}, {}, count);
}

Result<void> encode_buffer_fill_f32_bits_on_encoder(runtime::Tq1sDirectMetalRuntime& rt,
                                                    platform::metal::ComputeCommandEncoder& encoder,
                                                    const MetalBufferHandle& dst, std::uint64_t count,
                                                    std::uint32_t bits) {
  if (count == 0) return {};
  ZOV_TRY(ensure_f32_buffer_len(dst, count, "qa dispatch trace fill dst"));
  // This record has a second field, so the general dispatch is called directly and the count has
  // to be narrowed here. The fill value travels as raw bits, which preserves NaN patterns.
  const std::uint32_t len = ZOV_TRY(checked_u32(count, "tq1s_buffer_fill_f32_bits", "len"));
  return dispatch_elementwise(rt, encoder, "tq1s_buffer_fill_f32_bits", {{dst}}, {}, count,
                              metal::Tq1sFillU32Params{len, bits});
}

// ---- Stand-alone operations ----

Result<void> cast_bf16_buffer_to_f32_buffer(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                            const MetalBufferHandle& src, std::uint64_t src_offset,
                                            std::uint64_t count) {
  if (count == 0) return {};
  // Offsets count elements on both sides: src_offset 8, dst_offset 8 and count 4 read bytes
  // [16..24) and write bytes [32..48). The limits are tested in stages so that each wrap has its
  // own message, and all of them run before the runtime is fetched.
  if (src_offset >= k2Pow63) return fail("bf16->f32 source offset overflow");
  if (dst_offset >= k2Pow62) return fail("bf16->f32 destination offset overflow");
  if (count >= k2Pow63) return fail("bf16->f32 source length overflow");
  std::uint64_t src_elems, src_end, dst_elems, dst_end;
  if (__builtin_add_overflow(src_offset, count, &src_elems) || __builtin_mul_overflow(src_elems, 2, &src_end))
    return fail("bf16->f32 source range overflow");
  if (count >= k2Pow62) return fail("bf16->f32 destination length overflow");
  if (__builtin_add_overflow(dst_offset, count, &dst_elems) || __builtin_mul_overflow(dst_elems, 4, &dst_end))
    return fail("bf16->f32 destination range overflow");
  if (src_end > src.length() || dst_end > dst.length())
    return fail(fmt::format("bf16->f32 cast out of bounds: src_end={} src_len={} dst_end={} dst_len={}", src_end,
                            src.length(), dst_end, dst.length()));
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const std::uint32_t len = ZOV_TRY(checked_u32(count, "tq1s_cast_bf16_to_f32", "len"));
  MetalBufferHandle params =
      ZOV_TRY(recording::transient_params(*rt, Tq1sScratchSlot::unary_params, Tq1sUnaryParams{len}));
  const MetalBufferBinding bindings[] = {{src, 2 * src_offset}, {dst, 4 * dst_offset}, {params, 0}};
  const std::uint64_t groups = (count + kThreadsPerGroup - 1) / kThreadsPerGroup;
  return rt->dispatch_with_offsets("tq1s_cast_bf16_to_f32", bindings, {groups, 1, 1}, {kThreadsPerGroup, 1, 1});
}

// Copies all regions into one scratch buffer first and then out again, so a source may overlap any
// destination: moving [4,12) to [0,8) cannot read bytes that were already replaced. Blocks until
// the GPU has finished.
Result<void> blit_move_shared_buffer_regions(std::span<const SharedBufferRegionMove> moves) {
  if (moves.empty()) return {};
  std::uint64_t total = 0;
  for (const SharedBufferRegionMove& m : moves) {
    // Each move is checked before the first copy is encoded, so a bad range leaves all buffers
    // unchanged.
    const std::uint64_t src_end = ZOV_TRY(checked_end(m.src_offset, m.len, "shared Metal blit-move source overflow"));
    const std::uint64_t dst_end =
        ZOV_TRY(checked_end(m.dst_offset, m.len, "shared Metal blit-move destination overflow"));
    if (src_end > m.src.length() || dst_end > m.dst.length())
      return fail(fmt::format("shared Metal blit-move out of bounds: src_end={} src_len={} dst_end={} dst_len={}",
                              src_end, m.src.length(), dst_end, m.dst.length()));
    total = ZOV_TRY(checked_end(total, m.len, "shared Metal blit-move scratch size overflow"));
  }
  if (total == 0) return {};
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  MetalBufferHandle temp = ZOV_TRY(scratch::scratch_buffer(*rt, Tq1sScratchSlot::kv_shift_temp, total));
  return platform::metal::autoreleasepool([&]() -> Result<void> {
    std::shared_ptr<platform::metal::CommandBuffer> cb = rt->main_queue()->command_buffer();
    if (!cb) return fail("failed to create shared Metal blit-move command buffer");
    cb->set_label("zov.tq1s.blit_move_shared_buffer_regions");
    std::shared_ptr<platform::metal::BlitCommandEncoder> gather = cb->blit_command_encoder();
    if (!gather) return fail("failed to create shared Metal blit-move source encoder");
    gather->set_label("zov.tq1s.blit_move_shared_buffer_regions.src");
    std::uint64_t at = 0;
    for (const SharedBufferRegionMove& m : moves) {
      if (m.len) gather->copy_from_buffer(m.src.buffer(), m.src_offset, temp.buffer(), at, m.len);
      // Regions are packed back to back: lengths 8, 0 and 4 land at 0, 8 and 8. The scatter loop
      // must add up the same lengths in the same order to find them again.
      at += m.len;
    }
    // Metal allows one open encoder per command buffer, so the gather has to end before the
    // scatter encoder is created.
    gather->end_encoding();
    std::shared_ptr<platform::metal::BlitCommandEncoder> scatter = cb->blit_command_encoder();
    if (!scatter) return fail("failed to create shared Metal blit-move destination encoder");
    scatter->set_label("zov.tq1s.blit_move_shared_buffer_regions.dst");
    at = 0;
    for (const SharedBufferRegionMove& m : moves) {
      if (m.len) scatter->copy_from_buffer(temp.buffer(), at, m.dst.buffer(), m.dst_offset, m.len);
      at += m.len;
    }
    scatter->end_encoding();
    cb->commit();
    // The status is only final after the wait; without it the caller could touch the destinations,
    // or reuse the scratch buffer, while the copy still runs.
    cb->wait_until_completed();
    return recording::command_buffer_status(*cb);
  });
}

// Returns before the copy is known to have run, so readers of dst have to wait for the event
// signalled at the end of the command buffer. An empty list submits nothing and signals nothing,
// while a list of parts of length 0 still submits and signals.
Result<void> blit_concat_on_audio_overlap_queue(const MetalBufferHandle& dst, std::span<const AudioConcatPart> parts) {
  if (parts.empty()) return {};
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  std::shared_ptr<platform::metal::CommandBuffer> cb = rt->audio_overlap_queue()->command_buffer();
  if (!cb) return fail("failed to create audio overlap CB for concat blit");
  cb->set_label("zov.tq1s.audio_concat_blit");
  std::shared_ptr<platform::metal::BlitCommandEncoder> blit = cb->blit_command_encoder();
  if (!blit) return fail("failed to create blit encoder for concat");
  blit->set_label("zov.tq1s.audio_concat_blit.encoder");
  for (const AudioConcatPart& p : parts) {
    // The lambda catches the early returns of ZOV_TRY, so that a failure can still close the
    // encoder; Metal does not allow an encoder to be released while open. Copies already encoded
    // for earlier parts are dropped with the uncommitted command buffer.
    Result<void> checked = [&]() -> Result<void> {
      const std::uint64_t src_end = ZOV_TRY(checked_end(p.src_offset, p.len, "audio concat blit src range overflow"));
      const std::uint64_t dst_end = ZOV_TRY(checked_end(p.dst_offset, p.len, "audio concat blit dst range overflow"));
      if (src_end > p.src.length() || dst_end > dst.length())
        return fail(fmt::format("audio concat blit out of bounds: src_end={} src_len={} dst_end={} dst_len={}",
                                src_end, p.src.length(), dst_end, dst.length()));
      return {};
    }();
    if (!checked) {
      blit->end_encoding();
      return checked;  // released uncommitted
    }
    if (p.len) blit->copy_from_buffer(p.src.buffer(), p.src_offset, dst.buffer(), p.dst_offset, p.len);
  }
  blit->end_encoding();
  // Has to come after end_encoding, as an event cannot be encoded while an encoder is open, and
  // after the copies, so that the signal implies dst is filled.
  ZOV_TRY(runtime::audio_text_event_encode_signal_in_cb(*cb));
  cb->commit();
  // Ownership passes on here because this function does not wait; cb must not be used afterwards.
  buffers::retain_pending_async_audio_command_buffer(std::move(cb));
  return {};
}

// ---- Host copies ----

Result<void> copy_shared_buffer_bytes(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                      const MetalBufferHandle& src, std::uint64_t src_offset, std::uint64_t len) {
  return host_copy(dst, dst_offset, src, src_offset, len, "copy");
}

Result<void> move_shared_buffer_bytes(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                      const MetalBufferHandle& src, std::uint64_t src_offset, std::uint64_t len) {
  return host_copy(dst, dst_offset, src, src_offset, len, "move");
}

// ---- fp16 encoding ----

std::vector<std::uint8_t> f32_to_f16_le_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // 1.0f becomes 0x3C00 and is stored as the bytes 00 3C. Splitting with a mask and a shift puts
    // the low byte first whatever the host's byte order.
    const std::uint16_t h = zov_numeric::f32_to_f16_bits(values[i]);
    out[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
  }
  return out;
}

}  // namespace vorel_metal::model::tq1s_metal
