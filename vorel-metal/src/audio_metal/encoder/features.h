// Encoded audio features: the audio encoder's output rows (bf16 in a shared GPU buffer, or host
// f32), with the operations that shape the decoder's audio prefix (slicing, temporal merging,
// decimation, concatenation) and the adjacent-row similarity dumps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"

namespace vorel_metal::audio_metal::encoder {

using model::tq1s_metal::buffers::MetalBufferHandle;
using vorel_core::Result;

// The tokens before the position embedding: `rows` rows of `cols` values from `data[offset]` on.
// Whoever builds one guarantees offset + rows * cols <= data->size().
struct PrePeCompanion {
  std::shared_ptr<const std::vector<float>> data;
  std::uint64_t offset = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  // Row `i` (< rows); a companion whose data does not cover it panics.
  std::span<const float> row(std::uint64_t i) const;
};

// Where the values live.
struct HostF32 {
  std::vector<float> values;  // rows * cols, row-major
};
struct MetalBf16 {
  MetalBufferHandle buffer;  // token r, column c at bf16 element offset + r * cols + c
  std::uint64_t offset = 0;
};
using EncodedAudioStorage = std::variant<HostF32, MetalBf16>;

// Immutable: every operation returns a new value. Copies share a MetalBf16 buffer and a companion's
// data; HostF32 values are copied.
class EncodedAudioFeatures {
 public:
  static Result<EncodedAudioFeatures> from_host_f32(std::uint64_t rows, std::uint64_t cols, std::vector<float> values);
  static Result<EncodedAudioFeatures> from_metal_bf16(std::uint64_t rows, std::uint64_t cols, MetalBufferHandle buffer,
                                                      std::uint64_t element_offset);

  // Attaches (or replaces) the companion; its row count must equal rows().
  Result<EncodedAudioFeatures> with_pre_pe(PrePeCompanion companion) &&;
  // The same features whose MetalBf16 rows `writer` (null: nothing) may still be writing.
  EncodedAudioFeatures written_by(std::shared_ptr<platform::metal::CommandBuffer> writer) &&;
  // Waits until the command buffer that writes the rows has completed (nothing without one); its
  // failure is the error. Every host read below waits this way first.
  Result<void> wait_until_written() const;

  // Rows start .. end - 1; MetalBf16 storage shares the buffer.
  Result<EncodedAudioFeatures> slice_rows(std::uint64_t start, std::uint64_t end) const;
  // rows * cols values, row-major (bf16 widened exactly).
  Result<std::vector<float>> as_host_f32_vec() const;
  // Averages runs of neighbouring rows whose cosine similarity (of the companion rows when present)
  // is not below `threshold`.
  Result<EncodedAudioFeatures> temporal_merge(float threshold) const;
  // Rows 0, stride, 2 * stride, ...
  Result<EncodedAudioFeatures> decimate_stride(std::uint64_t stride) const;
  // The concatenation's companion: the parts' companions joined when every part has one of one width.
  Result<EncodedAudioFeatures> attach_concat_pre_pe(std::span<const EncodedAudioFeatures> parts) &&;

  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  const EncodedAudioStorage& storage() const { return storage_; }
  // The companion, or null.
  const PrePeCompanion* pre_pe() const { return pre_pe_.get(); }
  const MetalBf16* metal_bf16() const { return std::get_if<MetalBf16>(&storage_); }
  const HostF32* host_f32() const { return std::get_if<HostF32>(&storage_); }
  // The last command buffer that writes the MetalBf16 rows when it was committed without a wait
  // (audio/text overlap), else null. Copies and slices share it.
  const std::shared_ptr<platform::metal::CommandBuffer>& writer() const { return writer_; }

 private:
  EncodedAudioFeatures(EncodedAudioStorage storage, std::uint64_t rows, std::uint64_t cols)
      : storage_(std::move(storage)), rows_(rows), cols_(cols) {}

  EncodedAudioStorage storage_;
  std::uint64_t rows_;
  std::uint64_t cols_;
  std::shared_ptr<const PrePeCompanion> pre_pe_;
  std::shared_ptr<platform::metal::CommandBuffer> writer_;
};

// The reusable destination of GPU concatenations; one per session, used by one thread at a time.
class EncodedAudioConcatScratch {
 public:
  // The parts' rows one after another. All-MetalBf16 parts are joined in the scratch buffer (on the
  // audio-overlap queue, not waited for, while AUDIO_TEXT_QUEUE_OVERLAP_ENABLED is on, the result
  // then written by that blit; by host copies otherwise), so a result shows the rows of a later
  // concatenation through the same scratch unless that one had to grow the buffer. Any HostF32 part
  // makes a HostF32 result.
  Result<EncodedAudioFeatures> concat_rows(std::span<const EncodedAudioFeatures> parts);

  const std::optional<MetalBufferHandle>& buffer() const { return buffer_; }

 private:
  std::optional<MetalBufferHandle> buffer_;
};

// The rows in storage of their own: MetalBf16 rows are copied into a new buffer labelled `label`
// (joined as concat_rows joins), so encodes that later reuse the source's buffer leave the copy
// unchanged; HostF32 values are copied. The companion (immutable) is shared.
Result<EncodedAudioFeatures> owned_copy(const EncodedAudioFeatures& features, std::string_view label);

// dot / sqrt(|a|^2 |b|^2) with sequential f32 sums over a's values; 0 unless that product is positive.
// `b` holds at least a.size() values.
float cosine_similarity_f32(std::span<const float> a, std::span<const float> b);

// Appends "index\ti\tcos\tcentred cos\tdelta cos" for each adjacent row pair (nothing for <= 1 row).
Result<void> dump_pairwise_similarities_to_tsv(const EncodedAudioFeatures& features, std::uint64_t index,
                                               const std::filesystem::path& path);
// Appends "index\ti\tcos" of adjacent companion rows; false (no file touched) without a companion or rows.
Result<bool> dump_pre_pe_pairwise_similarities_to_tsv(const EncodedAudioFeatures& features, std::uint64_t index,
                                                      const std::filesystem::path& path);

}  // namespace vorel_metal::audio_metal::encoder
