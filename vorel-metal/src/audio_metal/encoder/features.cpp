/*
 * Encoded audio rows are held either as host f32 values or as a range of bf16 elements in a Metal
 * buffer, and are sliced, merged, thinned, joined, copied and dumped here. Metal rows may still be
 * in flight on the GPU, so a value carries the command buffer that writes it, and host reads wait
 * for that buffer first. An optional pre-PE companion travels beside the rows: slices narrow it
 * and joins rebuild it, while rows that are actually merged or thinned come out without one. The
 * two factories check shape against storage, and later index arithmetic relies on those checks.
 */
#include "vorel-metal/src/audio_metal/encoder/features.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "vorel-core/src/panic.h"
#include "vorel-metal/src/bf16_values.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::audio_metal::encoder {

namespace tq = model::tq1s_metal;
using vorel_core::fail;

namespace {

// Bound for element counts and offsets that are later doubled into bytes: 2 * (2^63 - 1) = 2^64 -
// 2 still fits in 64 unsigned bits.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// True means the product did not fit; `*out` then holds the wrapped value and must not be used.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

// bf16 values (an odd count padded with one zero) packed two per 32-bit word into a new shared buffer.
Result<MetalBufferHandle> upload_bf16(std::vector<std::uint16_t> bits, std::string_view label) {
  // The pad only completes the last word. Callers keep their own rows x cols, so the extra zero
  // lies past the range they describe.
  if (bits.size() % 2) bits.push_back(0);
  std::vector<float> words(bits.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The float is only a 32-bit container and no arithmetic may touch it. The earlier element
    // goes into the low half, so on a little-endian host the elements stay in order in memory:
    // 0x3F80 followed by 0x4000 becomes the word 0x40003F80.
    words[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits[2 * i]) |
                                    (static_cast<std::uint32_t>(bits[2 * i + 1]) << 16));
  }
  return tq::new_shared_f32_buffer_from_slice(words, label);
}

// An appending writer of one dump file (created 0666 before the umask).
class DumpFile {
 public:
  static Result<DumpFile> open(const std::filesystem::path& path, std::string_view what) {
    // O_APPEND without truncation lets successive dumps collect in one file; the index column
    // tells them apart.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("{} open: {}", what, std::strerror(errno)));
    return DumpFile(fd, what);
  }
  // The source is left with -1, so exactly one object closes the descriptor. `what_` is a view and
  // does not own its text, so it must outlive the file object; the dump functions pass string
  // literals.
  DumpFile(DumpFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), what_(other.what_) {}
  DumpFile& operator=(DumpFile&&) = delete;
  ~DumpFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops until the whole line is out, because ::write may accept only part of it. An interrupted
  // call is retried, and a return of 0 is reported as EIO instead of looping forever.
  Result<void> write(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("{} write: {}", what_, std::strerror(n < 0 ? errno : EIO)));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  DumpFile(int fd, std::string_view what) : fd_(fd), what_(what) {}
  int fd_;
  std::string_view what_;
};

// "{:.6}" with NaN written "NaN".
std::string fixed6(float v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.6f}", v);
}

}  // namespace

// Row i starts at element offset + i * cols of the shared data: with offset 8 and cols 4, row 2
// covers elements 16 up to 20. A missing data pointer, a row past the end or a wrapped product is
// a programming error and panics. The returned span borrows from `data` and is valid only while
// that vector lives.
std::span<const float> PrePeCompanion::row(std::uint64_t i) const {
  std::uint64_t begin = 0, end = 0;
  if (!data || i >= rows || mul_overflows(i, cols, &begin) || __builtin_add_overflow(begin, offset, &begin) ||
      __builtin_add_overflow(begin, cols, &end) || end > data->size()) {
    vorel_core::panic("pre-PE companion row outside its data");
  }
  return std::span<const float>(data->data() + begin, cols);
}

// Dot product over the root of the product of both squared norms: (1, 0) and (1, 1) give 1 /
// sqrt(2), about 0.707. Elements of `b` beyond the length of `a` are ignored.
float cosine_similarity_f32(std::span<const float> a, std::span<const float> b) {
  if (b.size() < a.size()) vorel_core::panic("cosine_similarity_f32: second operand shorter than the first");
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  const float p = na * nb;
  // An all-zero row makes the product 0 and yields similarity 0 instead of a division by zero. A
  // NaN product fails the comparison and also yields 0.
  return p > 0.0f ? dot / std::sqrt(p) : 0.0f;
}

// The value count must match the shape exactly; a shape with zero rows is accepted with an empty
// vector.
Result<EncodedAudioFeatures> EncodedAudioFeatures::from_host_f32(std::uint64_t rows, std::uint64_t cols,
                                                                 std::vector<float> values) {
  std::uint64_t count = 0;
  if (mul_overflows(rows, cols, &count)) return fail("encoded audio feature shape overflow");
  if (values.size() != count) {
    return fail(fmt::format("encoded audio feature host data has {} elements, expected {}", values.size(), count));
  }
  return EncodedAudioFeatures(HostF32{std::move(values)}, rows, cols);
}

// Wraps a range of an existing buffer without copying its contents. Offset and shape count
// elements while the buffer length counts bytes: 2 x 3 values from element 4 need (4 + 6) * 2 = 20
// bytes. The buffer may be longer than that, as a reused or padded one is.
Result<EncodedAudioFeatures> EncodedAudioFeatures::from_metal_bf16(std::uint64_t rows, std::uint64_t cols,
                                                                   MetalBufferHandle buffer,
                                                                   std::uint64_t element_offset) {
  std::uint64_t count = 0, end = 0;
  if (mul_overflows(rows, cols, &count)) return fail("encoded audio feature shape overflow");
  if (element_offset > kI64Max) return fail("encoded audio feature Metal bf16 offset overflow");
  if (count > kI64Max) return fail("encoded audio feature Metal bf16 length overflow");
  // Both terms were just held to 2^63 - 1, so the sum cannot wrap and only the doubling needs an
  // overflow check.
  if (mul_overflows(element_offset + count, 2, &end)) return fail("encoded audio feature Metal bf16 range overflow");
  if (buffer.length() < end) {
    return fail(fmt::format("encoded audio feature Metal bf16 buffer too short: end={} len={}", end, buffer.length()));
  }
  return EncodedAudioFeatures(MetalBf16{std::move(buffer), element_offset}, rows, cols);
}

// Only the row counts must agree; the companion may have a different width. The call consumes this
// value, so use the returned one.
Result<EncodedAudioFeatures> EncodedAudioFeatures::with_pre_pe(PrePeCompanion companion) && {
  if (companion.rows != rows_) {
    return fail(fmt::format("pre-PE companion row mismatch: pre_pe.rows={}, self.rows={}", companion.rows, rows_));
  }
  pre_pe_ = std::make_shared<const PrePeCompanion>(std::move(companion));
  return std::move(*this);
}

// Records the command buffer that host readers must wait for. Host values are complete once built,
// so a writer passed for them is dropped.
EncodedAudioFeatures EncodedAudioFeatures::written_by(std::shared_ptr<platform::metal::CommandBuffer> writer) && {
  if (metal_bf16()) writer_ = std::move(writer);
  return std::move(*this);
}

// Completion alone does not mean success, so the command buffer's status is checked after the wait
// and a GPU failure becomes an error here rather than bad values in a later read.
Result<void> EncodedAudioFeatures::wait_until_written() const {
  if (!writer_) return {};
  writer_->wait_until_completed();
  return tq::recording::command_buffer_status(*writer_);
}

// Takes rows start up to but not including end; start == end gives an empty slice. A Metal slice
// shares the buffer and only moves its offset, whereas a host slice copies its values.
Result<EncodedAudioFeatures> EncodedAudioFeatures::slice_rows(std::uint64_t start, std::uint64_t end) const {
  if (start > end || end > rows_) {
    return fail(fmt::format("encoded audio feature slice {}..{} out of bounds for {} rows", start, end, rows_));
  }
  const std::uint64_t n = end - start;
  // rows * cols was checked when this value was built, so the products below cannot overflow.
  Result<EncodedAudioFeatures> out = [&] {
    if (const MetalBf16* m = metal_bf16()) return from_metal_bf16(n, cols_, m->buffer, m->offset + start * cols_);
    const auto first = host_f32()->values.begin() + static_cast<std::ptrdiff_t>(start * cols_);
    return from_host_f32(n, cols_, std::vector<float>(first, first + static_cast<std::ptrdiff_t>(n * cols_)));
  }();
  // The slice views the same bytes, so it has to wait for the same pending write.
  if (out) out->writer_ = writer_;
  if (out && pre_pe_) {
    PrePeCompanion c = *pre_pe_;
    // The offset is advanced in the companion's own width, which may differ from cols_. The copied
    // record still points at the same floats, so slicing a slice adds up: starting at row 2 and
    // then at row 3 lands on row 5.
    c.offset += start * c.cols;
    c.rows = n;
    out->pre_pe_ = std::make_shared<const PrePeCompanion>(std::move(c));
  }
  return out;
}

// The wait must come before the read, or the host could see rows the GPU has not written yet. The
// result is an independent f32 copy in both storage forms.
Result<std::vector<float>> EncodedAudioFeatures::as_host_f32_vec() const {
  if (const MetalBf16* m = metal_bf16()) {
    ZOV_TRY(wait_until_written());
    return bf16_values_to_f32(ZOV_TRY(m->buffer.read_bf16_vec(m->offset, rows_ * cols_)));
  }
  return host_f32()->values;
}

// Replaces each run of similar neighbouring rows by its mean. With threshold 0.8 and neighbour
// similarities 0.9, 0.5, 0.95, four rows give starts {0, 2} and so two output rows, the means of
// rows 0-1 and 2-3.
Result<EncodedAudioFeatures> EncodedAudioFeatures::temporal_merge(float threshold) const {
  if (rows_ <= 1) return *this;
  const std::vector<float> values = ZOV_TRY(as_host_f32_vec());
  // With a companion, similarity is judged on its rows, but the averaging below still uses the
  // encoded rows.
  auto source_row = [&](std::uint64_t i) -> std::span<const float> {
    if (pre_pe_) return pre_pe_->row(i);
    return std::span<const float>(values.data() + i * cols_, cols_);
  };
  std::vector<std::uint64_t> starts = {0};
  for (std::uint64_t i = 1; i < rows_; ++i) {
    // Each row is compared with its direct predecessor, not with the first row of the run, so a
    // slow drift can stay in one run. A similarity equal to the threshold joins the run.
    if (cosine_similarity_f32(source_row(i - 1), source_row(i)) < threshold) starts.push_back(i);
  }
  // Nothing merged, so the value is returned as it is, with its storage, companion and pending
  // writer.
  if (starts.size() == rows_) return *this;

  const std::uint64_t runs = starts.size();
  std::vector<float> merged(runs * cols_, 0.0f);
  for (std::uint64_t r = 0; r < runs; ++r) {
    const std::uint64_t a = starts[r];
    const std::uint64_t b = r + 1 < runs ? starts[r + 1] : rows_;
    float* out = merged.data() + r * cols_;
    for (std::uint64_t i = a; i < b; ++i) {
      const float* row = values.data() + i * cols_;
      for (std::uint64_t c = 0; c < cols_; ++c) out[c] = out[c] + row[c];
    }
    // A run of a single row skips the scaling and keeps its values.
    if (b - a > 1) {
      const float scale = 1.0f / static_cast<float>(b - a);
      for (std::uint64_t c = 0; c < cols_; ++c) out[c] = out[c] * scale;
    }
  }
  // The result keeps the storage form of its source. Metal means are rounded back to bf16 in a new
  // buffer, since the old one may be shared with slices; the host has filled it already, so no
  // writer is recorded.
  if (host_f32()) return from_host_f32(runs, cols_, std::move(merged));
  std::vector<std::uint16_t> bits(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) bits[i] = zov_numeric::f32_to_bf16_bits(merged[i]);
  MetalBufferHandle buffer = ZOV_TRY(upload_bf16(std::move(bits), "audio.encoded.temporal_merge_bf16.shared"));
  return from_metal_bf16(runs, cols_, std::move(buffer), 0);
}

// Keeps rows 0, stride, 2 * stride and so on.
Result<EncodedAudioFeatures> EncodedAudioFeatures::decimate_stride(std::uint64_t stride) const {
  if (stride == 0) return fail("encoded audio feature decimate_stride requires stride >= 1");
  if (stride == 1 || rows_ == 0) return *this;
  // Row 0 is always kept, hence the + 1: 7 rows at stride 3 give 6 / 3 + 1 = 3, namely rows 0, 3
  // and 6. The early return for zero rows keeps rows_ - 1 from wrapping.
  const std::uint64_t kept = (rows_ - 1) / stride + 1;
  const std::uint64_t count = kept * cols_;
  if (const MetalBf16* m = metal_bf16()) {
    ZOV_TRY(wait_until_written());
    // The raw bf16 bits are copied without a detour through f32, so kept rows stay bit-identical.
    const std::vector<std::uint16_t> all = ZOV_TRY(m->buffer.read_bf16_vec(m->offset, rows_ * cols_));
    if (count % 2) {
      return fail(fmt::format(
          "encoded audio decimate_stride: bf16 element count {} must be even to round-trip through "
          "tq1s_new_shared_f32_buffer_from_slice",
          count));
    }
    std::vector<std::uint16_t> bits;
    bits.reserve(count);
    for (std::uint64_t r = 0; r < rows_; r += stride) {
      bits.insert(bits.end(), all.begin() + static_cast<std::ptrdiff_t>(r * cols_),
                  all.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols_));
    }
    MetalBufferHandle buffer = ZOV_TRY(upload_bf16(std::move(bits), "audio.encoded.decimate_bf16.shared"));
    return from_metal_bf16(kept, cols_, std::move(buffer), 0);
  }
  const auto& v = host_f32()->values;
  std::vector<float> out;
  out.reserve(count);
  for (std::uint64_t r = 0; r < rows_; r += stride) {
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(r * cols_),
               v.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols_));
  }
  return from_host_f32(kept, cols_, std::move(out));
}

// Joins the companions of `parts` in order. It is all or nothing: if one part has no companion,
// the value is returned with its companion unchanged, because a partial one could not line up with
// the rows. `parts` must not be empty, and their row counts must add up to rows_.
Result<EncodedAudioFeatures> EncodedAudioFeatures::attach_concat_pre_pe(
    std::span<const EncodedAudioFeatures> parts) && {
  for (const EncodedAudioFeatures& p : parts) {
    if (!p.pre_pe_) return std::move(*this);
  }
  const std::uint64_t width = parts.front().pre_pe_->cols;
  for (const EncodedAudioFeatures& p : parts) {
    if (p.pre_pe_->cols != width) {
      return fail(fmt::format("pre-PE concat cols mismatch across parts: {} vs {}", p.pre_pe_->cols, width));
    }
  }
  std::uint64_t count = 0;
  if (mul_overflows(rows_, width, &count)) return fail("encoded audio concat pre-PE shape overflow");
  auto joined = std::make_shared<std::vector<float>>();
  joined->reserve(count);
  for (const EncodedAudioFeatures& p : parts) {
    for (std::uint64_t i = 0; i < p.rows_; ++i) {
      // Going through row() applies each companion's own offset, so parts that are slices
      // contribute only their own rows.
      const auto row = p.pre_pe_->row(i);
      joined->insert(joined->end(), row.begin(), row.end());
    }
  }
  pre_pe_ = std::make_shared<const PrePeCompanion>(PrePeCompanion{std::move(joined), 0, rows_, width});
  return std::move(*this);
}

namespace {

// The rows of all-MetalBf16 parts one after another into `dst` from byte 0, and the command buffer
// that may still be writing them (null when none). On the audio-overlap queue the blit runs after the
// parts' writers (same queue, commit order) and then writes the result; the host copies read the
// parts, so they wait for them first.
Result<std::shared_ptr<platform::metal::CommandBuffer>> join_metal_rows(const MetalBufferHandle& dst,
                                                                        std::span<const EncodedAudioFeatures> parts) {
  std::vector<tq::AudioConcatPart> regions;
  regions.reserve(parts.size());
  std::uint64_t at = 0;
  for (const EncodedAudioFeatures& p : parts) {
    const MetalBf16& m = *p.metal_bf16();
    std::uint64_t n = 0;
    if (mul_overflows(p.rows(), p.cols(), &n)) return fail("encoded audio concat part shape overflow");
    if (n > kI64Max) return fail("encoded audio concat part byte length overflow");
    if (m.offset > kI64Max) return fail("encoded audio concat source offset overflow");
    // `at` is the running destination in bytes, and source offsets are doubled from elements to
    // bytes. Parts of 3 and 2 rows with 4 columns take 24 bytes at 0 and 16 bytes at 24.
    regions.push_back(tq::AudioConcatPart{m.buffer, at, m.offset * 2, n * 2});
    if (__builtin_add_overflow(at, n * 2, &at)) return fail("encoded audio concat destination offset overflow");
  }
  if (tq::features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load()) {
    // The blit is only queued here, and the pending command buffer is fetched straight afterwards
    // so that the caller can attach it to the joined rows as their writer.
    ZOV_TRY(tq::blit_concat_on_audio_overlap_queue(dst, regions));
    return tq::buffers::last_pending_async_audio_command_buffer();
  }
  // All waits finish before the first byte is copied, so a failed writer leaves `dst` untouched.
  for (const EncodedAudioFeatures& p : parts) ZOV_TRY(p.wait_until_written());
  for (const tq::AudioConcatPart& r : regions) {
    ZOV_TRY(tq::copy_shared_buffer_bytes(dst, r.dst_offset, r.src, r.src_offset, r.len));
  }
  return std::shared_ptr<platform::metal::CommandBuffer>();
}

}  // namespace

// Joins parts of equal width row after row. A single part is returned as it is and does not touch
// the scratch buffer. A joined Metal result lives in `buffer_`, which the next Metal join may
// overwrite, so a caller that has to keep the rows needs `owned_copy`.
Result<EncodedAudioFeatures> EncodedAudioConcatScratch::concat_rows(std::span<const EncodedAudioFeatures> parts) {
  if (parts.empty()) return fail("cannot concatenate an empty encoded prefix");
  if (parts.size() == 1) return parts.front();
  const std::uint64_t cols = parts.front().cols();
  std::uint64_t total_rows = 0;
  bool all_metal = true;
  for (const EncodedAudioFeatures& p : parts) {
    if (p.cols() != cols) return fail(fmt::format("encoded audio feature width mismatch: {} vs {}", p.cols(), cols));
    if (__builtin_add_overflow(total_rows, p.rows(), &total_rows)) {
      return fail("encoded audio concat row count overflow");
    }
    all_metal = all_metal && p.metal_bf16() != nullptr;
  }

  // One host part is enough to make the whole result host f32; Metal parts are waited for and
  // widened.
  if (!all_metal) {
    std::uint64_t count = 0;
    if (mul_overflows(total_rows, cols, &count)) return fail("encoded audio feature shape overflow");
    std::vector<float> values;
    values.reserve(count);
    for (const EncodedAudioFeatures& p : parts) {
      if (const HostF32* h = p.host_f32()) {
        values.insert(values.end(), h->values.begin(), h->values.end());
      } else {
        const std::vector<float> widened = ZOV_TRY(p.as_host_f32_vec());
        values.insert(values.end(), widened.begin(), widened.end());
      }
    }
    EncodedAudioFeatures joined = ZOV_TRY(EncodedAudioFeatures::from_host_f32(total_rows, cols, std::move(values)));
    return std::move(joined).attach_concat_pre_pe(parts);
  }

  std::uint64_t elements = 0;
  if (mul_overflows(total_rows, cols, &elements)) return fail("encoded audio concat shape overflow");
  if (elements > kI64Max) return fail("encoded audio concat byte length overflow");
  const std::uint64_t bytes = elements * 2;
  // The buffer is replaced only when it is too short, so it can be longer than the current result;
  // the shape, not the buffer length, says which rows are valid.
  if (!buffer_ || buffer_->length() < bytes) {
    buffer_ = ZOV_TRY(tq::runtime::new_shared_f32_buffer_labeled(bytes, "audio.encoded.concat_bf16.shared"));
  }
  std::shared_ptr<platform::metal::CommandBuffer> writer = ZOV_TRY(join_metal_rows(*buffer_, parts));
  EncodedAudioFeatures joined = ZOV_TRY(EncodedAudioFeatures::from_metal_bf16(total_rows, cols, *buffer_, 0));
  // The writer is attached first, so that it is part of the value whichever way the companion join
  // ends.
  return std::move(joined).written_by(std::move(writer)).attach_concat_pre_pe(parts);
}

// Gives Metal rows a buffer of their own, out of reach of later writes to the source buffer. Host
// features are simply returned by value. With queue overlap on, the copy may still be pending on
// return, and its writer covers that.
Result<EncodedAudioFeatures> owned_copy(const EncodedAudioFeatures& features, std::string_view label) {
  if (!features.metal_bf16()) return features;
  std::uint64_t elements = 0;
  if (mul_overflows(features.rows(), features.cols(), &elements) || elements > kI64Max) {
    return fail("encoded audio copy shape overflow");
  }
  // A buffer is at least one element long, so that an empty copy still has one.
  const MetalBufferHandle buffer =
      ZOV_TRY(tq::runtime::new_shared_f32_buffer_labeled(std::max<std::uint64_t>(elements * 2, 4), label));
  // The copy is a join of one part, so it gets the same choice between queued blit and waiting
  // host copy.
  std::shared_ptr<platform::metal::CommandBuffer> writer = ZOV_TRY(join_metal_rows(buffer, std::span(&features, 1)));
  EncodedAudioFeatures copy = ZOV_TRY(EncodedAudioFeatures::from_metal_bf16(features.rows(), features.cols(), buffer, 0))
                                  .written_by(std::move(writer));
  if (const PrePeCompanion* companion = features.pre_pe()) return std::move(copy).with_pre_pe(*companion);
  return copy;
}

// Appends one line per neighbouring pair, so n rows give n - 1 lines: index, row, raw cosine,
// cosine after subtracting the mean row, and cosine of successive differences. For rows (1, 0) and
// (0, 1) the mean is (0.5, 0.5), and the single line has raw 0, centred -1 and NaN as its last
// column.
Result<void> dump_pairwise_similarities_to_tsv(const EncodedAudioFeatures& features, std::uint64_t index,
                                               const std::filesystem::path& path) {
  const std::uint64_t rows = features.rows();
  const std::uint64_t cols = features.cols();
  if (rows <= 1) return {};
  const std::vector<float> values = ZOV_TRY(features.as_host_f32_vec());
  auto row = [&](std::uint64_t i) { return std::span<const float>(values.data() + i * cols, cols); };
  std::vector<float> mean(cols, 0.0f);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t c = 0; c < cols; ++c) mean[c] = mean[c] + row(i)[c];
  }
  const float inv = 1.0f / static_cast<float>(rows);
  for (float& m : mean) m = m * inv;
  auto minus = [&](std::span<const float> a, std::span<const float> b) {
    std::vector<float> d(cols);
    for (std::uint64_t c = 0; c < cols; ++c) d[c] = a[c] - b[c];
    return d;
  };

  // Opened only after the rows were read, so a failed read creates no file.
  DumpFile file = ZOV_TRY(DumpFile::open(path, "temporal_merge sim dump"));
  for (std::uint64_t i = 0; i + 1 < rows; ++i) {
    const float raw = cosine_similarity_f32(row(i), row(i + 1));
    const float centred = cosine_similarity_f32(minus(row(i), mean), minus(row(i + 1), mean));
    // Compares the step from row i to i + 1 with the step from i + 1 to i + 2. The last pair has
    // no following row, and NaN marks that gap.
    const float delta = i + 2 < rows ? cosine_similarity_f32(minus(row(i + 1), row(i)), minus(row(i + 2), row(i + 1)))
                                     : std::numeric_limits<float>::quiet_NaN();
    ZOV_TRY(file.write(fmt::format("{}\t{}\t{}\t{}\t{}\n", index, i, fixed6(raw), fixed6(centred), fixed6(delta))));
  }
  return {};
}

// Returns false, without opening the file, when there is no companion or no pair to compare; true
// means that every pair was written. The companion is host data, so no GPU wait is needed.
Result<bool> dump_pre_pe_pairwise_similarities_to_tsv(const EncodedAudioFeatures& features, std::uint64_t index,
                                                      const std::filesystem::path& path) {
  const PrePeCompanion* companion = features.pre_pe();
  if (!companion || features.rows() <= 1) return false;
  DumpFile file = ZOV_TRY(DumpFile::open(path, "pre_pe sim dump"));
  for (std::uint64_t i = 0; i + 1 < features.rows(); ++i) {
    const float s = cosine_similarity_f32(companion->row(i), companion->row(i + 1));
    ZOV_TRY(file.write(fmt::format("{}\t{}\t{}\n", index, i, fixed6(s))));
  }
  return true;
}

}  // namespace vorel_metal::audio_metal::encoder
