// Small operations many encoders share: checked element-to-byte conversions and the buffer-size
// tests every encoder runs before it binds a buffer, staging of host id lists, elementwise copies,
// additions and bf16 rounding encoded into a live recording, a bf16 -> f32 cast, a region move and
// the audio-overlap concatenation that each run in a command buffer of their own, host byte copies
// between shared buffers, and fp16 encoding of f32 values.
//
// Encoders check first and encode nothing when a check fails; a count of 0 encodes nothing. Element
// counts handed to the elementwise kernels must fit 32 bits (the kernels' `len` field).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/metal/src/device.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"

namespace vorel_metal::model::tq1s_metal::runtime {
class Tq1sDirectMetalRuntime;
}

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;

// ---- Byte counts and buffer tests ----

// Whether `buffer` holds rows x blocks_per_row blocks of `block_bytes` bytes (and the count does
// not overflow): the test of ensure_block_buffer_len without a message, for encoders that build
// their labels only when a test fails.
inline bool holds_blocks(const MetalBufferHandle& buffer, std::uint64_t rows, std::uint64_t blocks_per_row,
                         std::uint64_t block_bytes) {
  std::uint64_t blocks, bytes;
  return !__builtin_mul_overflow(rows, blocks_per_row, &blocks) && !__builtin_mul_overflow(blocks, block_bytes, &bytes) &&
         buffer.length() >= bytes;
}
// The same for `count` f32 from byte 0 (ensure_f32_buffer_len's test).
inline bool holds_f32(const MetalBufferHandle& buffer, std::uint64_t count) {
  return count < (std::uint64_t{1} << 62) && buffer.length() >= 4 * count;
}

// 4 * count; "{label} byte count overflow" for count >= 2^62.
Result<std::uint64_t> checked_f32_bytes(std::uint64_t count, std::string_view label);
// 2 * count; "{label} byte count overflow" for count >= 2^63.
Result<std::uint64_t> checked_f16_bytes(std::uint64_t count, std::string_view label);
// The buffer holds `count` f32 from byte 0:
// "{label} buffer too small: need bytes [0..{end}), got len {len}".
Result<void> ensure_f32_buffer_len(const MetalBufferHandle& buffer, std::uint64_t count, std::string_view label);
// The buffer holds `count` f32 from byte `byte_offset` ("{label} buffer range overflow" when the
// end does not fit 64 bits).
Result<void> ensure_f32_buffer_slice_len(const MetalBufferHandle& buffer, std::uint64_t byte_offset,
                                         std::uint64_t count, std::string_view label);
// The buffer holds bytes [byte_offset, byte_offset + bytes) ("{label} buffer range overflow" when the
// end does not fit 64 bits).
Result<void> ensure_byte_buffer_len(const MetalBufferHandle& buffer, std::uint64_t byte_offset, std::uint64_t bytes,
                                    std::string_view label);
// The buffer holds `rows` rows of `blocks_per_row` blocks of `block_bytes` bytes from byte 0
// ("{label} byte count overflow" when that does not fit 64 bits).
Result<void> ensure_block_buffer_len(const MetalBufferHandle& buffer, std::uint64_t rows, std::uint64_t blocks_per_row,
                                     std::uint64_t block_bytes, std::string_view label);
// The buffer holds `count` bf16 from element `elem_offset`; the message reports byte positions.
Result<void> ensure_bf16_buffer_slice_len(const MetalBufferHandle& buffer, std::uint64_t elem_offset,
                                          std::uint64_t count, std::string_view label);

// ---- Staging ----

// A transient buffer of `slot` of max(ids, 1) * 4 bytes holding the ids (little-endian i32) at its start.
Result<MetalBufferHandle> stage_i32_ids(runtime::Tq1sDirectMetalRuntime& runtime, scratch::Tq1sScratchSlot slot,
                                        std::span<const std::int32_t> ids);

// ---- Elementwise encoders into a live recording (byte offsets) ----

// dst[i] = src[i], f32.
Result<void> encode_buffer_copy_f32(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& dst,
                                    std::uint64_t dst_offset, const MetalBufferHandle& src, std::uint64_t src_offset,
                                    std::uint64_t count);
// dst[i] += src[i], f32.
Result<void> encode_add_stage_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& dst,
                                      std::uint64_t dst_offset, const MetalBufferHandle& src, std::uint64_t src_offset,
                                      std::uint64_t count);
// out[i] = bf16(lhs[i] + rhs[i]); the output holds 2 * count bytes from out_offset.
Result<void> encode_add_to_bf16(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& lhs,
                                std::uint64_t lhs_offset, const MetalBufferHandle& rhs, std::uint64_t rhs_offset,
                                const MetalBufferHandle& out, std::uint64_t out_offset, std::uint64_t count);
// buf[i] = f32(bf16(buf[i])).
Result<void> encode_truncate_bf16_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& buffer,
                                          std::uint64_t offset, std::uint64_t count);

// ---- Encoders onto a given compute encoder (the QA dispatch traces) ----

// dst[i] = src[i] for `len` bytes.
Result<void> encode_buffer_copy_u8_on_encoder(runtime::Tq1sDirectMetalRuntime& runtime,
                                              platform::metal::ComputeCommandEncoder& encoder,
                                              const MetalBufferHandle& dst, const MetalBufferHandle& src,
                                              std::uint64_t len);
// dst[i] = src[i] for `count` f32.
Result<void> encode_buffer_copy_f32_on_encoder(runtime::Tq1sDirectMetalRuntime& runtime,
                                               platform::metal::ComputeCommandEncoder& encoder,
                                               const MetalBufferHandle& dst, const MetalBufferHandle& src,
                                               std::uint64_t count);

// The first `count` f32 of dst set to the bit pattern `bits`.
Result<void> encode_buffer_fill_f32_bits_on_encoder(runtime::Tq1sDirectMetalRuntime& runtime,
                                                    platform::metal::ComputeCommandEncoder& encoder,
                                                    const MetalBufferHandle& dst, std::uint64_t count,
                                                    std::uint32_t bits);

// ---- Operations with a command buffer of their own ----

// `count` bf16 values from element `src_offset` widened to f32 at element `dst_offset`; waits.
Result<void> cast_bf16_buffer_to_f32_buffer(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                            const MetalBufferHandle& src, std::uint64_t src_offset,
                                            std::uint64_t count);

struct SharedBufferRegionMove {
  MetalBufferHandle dst;
  MetalBufferHandle src;
  std::uint64_t dst_offset = 0;
  std::uint64_t src_offset = 0;
  std::uint64_t len = 0;
};
// Moves byte ranges as if every source were read before any destination is written (through the
// persistent `kv_shift_temp` scratch buffer, two blit passes on the main queue); waits.
Result<void> blit_move_shared_buffer_regions(std::span<const SharedBufferRegionMove> moves);

struct AudioConcatPart {
  MetalBufferHandle src;
  std::uint64_t dst_offset = 0;
  std::uint64_t src_offset = 0;
  std::uint64_t len = 0;
};
// Copies the parts into `dst` on the audio-overlap queue, signals the audio-to-text event with the
// next value and returns without waiting; the command buffer is kept alive by the thread's pending
// audio list (buffers::retain_pending_async_audio_command_buffer).
Result<void> blit_concat_on_audio_overlap_queue(const MetalBufferHandle& dst, std::span<const AudioConcatPart> parts);

// ---- Host copies (no GPU work; not synchronised with uncompleted command buffers) ----

Result<void> copy_shared_buffer_bytes(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                      const MetalBufferHandle& src, std::uint64_t src_offset, std::uint64_t len);
// As the copy, with overlapping ranges allowed.
Result<void> move_shared_buffer_bytes(const MetalBufferHandle& dst, std::uint64_t dst_offset,
                                      const MetalBufferHandle& src, std::uint64_t src_offset, std::uint64_t len);

// ---- fp16 encoding ----

// Each value as IEEE binary16 (round to nearest even), 2 bytes little-endian.
std::vector<std::uint8_t> f32_to_f16_le_bytes(std::span<const float> values);

}  // namespace vorel_metal::model::tq1s_metal
