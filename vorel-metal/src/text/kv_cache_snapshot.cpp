// Raw-region snapshots of the streaming KV cache and their byte and vector comparisons.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vorel-core/src/text/turboquant_tables.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::text {

using model::tq1s_metal::buffers::MetalBufferHandle;
using vorel_core::fail;

namespace {

// Bytes [base + start * stride, + rows * stride) of one buffer.
Result<std::vector<std::uint8_t>> read_rows(const MetalBufferHandle& buffer, std::uint64_t base, std::uint64_t start,
                                            std::uint64_t rows, std::uint64_t stride, std::uint64_t layer) {
  constexpr const char* kOffset = "raw KV snapshot byte offset overflow";
  // For base 4096, start 10, 5 rows and a stride of 128, the offset is 5376, the length 640 and
  // the end 6016.
  const std::uint64_t offset =
      ZOV_TRY(checked_add(base, ZOV_TRY(checked_mul(start, stride, kOffset)), kOffset));
  const std::uint64_t len = ZOV_TRY(checked_mul(rows, stride, "raw KV snapshot byte length overflow"));
  const std::uint64_t range_end = ZOV_TRY(checked_add(offset, len, "raw KV snapshot byte range overflow"));
  // An end equal to the buffer length is allowed, as the range excludes its end. `with_bytes` is
  // then given begin and end, not begin and length.
  if (range_end > buffer.length())
    return fail(fmt::format("raw KV snapshot out of bounds for layer {}: need {}, buffer len {}", layer, range_end,
                            buffer.length()));
  const std::vector<std::byte> bytes = buffer.with_bytes(offset, range_end);
  std::vector<std::uint8_t> out(bytes.size());
  // An empty vector may return a null `data()`, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Share of positions whose bytes differ, so 3 of 12 gives 0.25. It counts bytes and not elements:
// a packed value byte counts once even if both of its codes changed. Empty or unequally sized
// inputs also give 0, so 0 alone does not prove equality.
double changed_fraction(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  return static_cast<double>(differ) / static_cast<double>(a.size());
}

// Matches by layer number, not by index, because a snapshot leaves out layers that were too short
// or had no buffers. The pointer refers into `b` and lasts only as long as its layer list is
// unchanged.
const KvRawLayerSnapshot* partner(const KvRawRegionSnapshot& b, std::uint64_t layer) {
  for (const KvRawLayerSnapshot& e : b.layers)
    if (e.layer == layer) return &e;
  return nullptr;
}

// Row strides shared by every entry of both snapshots (taken from the first one's first entry).
struct Geometry {
  // Strides are in bytes per row. `blocks` counts groups of 32 elements, each with 4 bytes of
  // scales.
  std::uint64_t rows, scale_stride, key_stride, value_stride, blocks;
};

// Reads a little-endian half float, so bytes 00 3C give 1.0. A read past the end gives 0, as in
// `byte_at`, so an entry shorter than the geometry decodes its missing part with zeros instead of
// reading out of range.
float scale_at(const std::vector<std::uint8_t>& scales, std::size_t byte) {
  if (byte + 2 > scales.size()) return 0;
  return zov_numeric::f16_bits_to_f32(static_cast<std::uint16_t>(scales[byte] | (scales[byte + 1] << 8)));
}

std::uint8_t byte_at(const std::vector<std::uint8_t>& v, std::size_t i) { return i < v.size() ? v[i] : 0; }

// Expands one layer to floats. Both outputs get their size from `g` alone, not from the entry, so
// two entries decoded with the same geometry can be compared element by element.
void dequantize(const KvRawLayerSnapshot& e, const Geometry& g, std::vector<float>& keys, std::vector<float>& values) {
  keys.assign(g.rows * g.blocks * 32, 0);
  values.assign(g.rows * g.blocks * 32, 0);
  std::size_t at = 0;
  for (std::uint64_t row = 0; row < g.rows; ++row)
    for (std::uint64_t block = 0; block < g.blocks; ++block) {
      // Each block has two half-float scales, one for each run of 16 elements. With a stride of
      // 64, row 2 and block 3 start at byte 140, and the second scale is at 142.
      const std::size_t scale_byte = row * g.scale_stride + block * 4;
      const float key_scale[2] = {scale_at(e.key_scales, scale_byte), scale_at(e.key_scales, scale_byte + 2)};
      const float value_scale[2] = {scale_at(e.value_scales, scale_byte), scale_at(e.value_scales, scale_byte + 2)};
      for (std::uint64_t v = 0; v < 32; ++v, ++at) {
        // A key code is a signed byte that is multiplied directly by its scale, with no table
        // lookup.
        const auto code = static_cast<std::int8_t>(byte_at(e.key_qs, row * g.key_stride + block * 32 + v));
        keys[at] = static_cast<float>(code) * key_scale[v / 16];
        // Two value codes share a byte, the even element in the low half. Element 5 is the high
        // half of byte 2 and uses the first scale; element 20 is the low half of byte 10 and uses
        // the second.
        const std::uint8_t packed = byte_at(e.value_qs, row * g.value_stride + block * 16 + v / 2);
        const std::uint8_t index = v % 2 == 0 ? packed & 0x0F : packed >> 4;
        values[at] = vorel_core::text::turboquant::tq4_centroids[index] * value_scale[v / 16];
      }
    }
}

// {cosine, relative L2} of y against x, summed in f64.
std::pair<double, double> compare(const std::vector<float>& x, const std::vector<float>& y) {
  if (x.empty() || x.size() != y.size()) return {0, 0};
  double xx = 0, yy = 0, xy = 0, dd = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = x[i], b = y[i];
    xx += a * a;
    yy += b * b;
    xy += a * b;
    dd += (a - b) * (a - b);
  }
  // The difference is measured against the norm of `x`, so swapping the arguments changes the
  // result. For x = (3, 4) and y = (3, 0) it is 4 / 5 = 0.8, and the cosine is 9 / 15 = 0.6. A
  // zero norm gives 0 instead of a division by zero.
  const double rel = xx > 0 ? std::sqrt(dd) / std::sqrt(xx) : 0;
  const double cosine = xx > 0 && yy > 0 ? xy / (std::sqrt(xx) * std::sqrt(yy)) : 0;
  return {cosine, rel};
}

}  // namespace

// Copies the raw bytes of a slot range out of each layer that holds all of it. An empty optional
// means there was nothing to capture, such as no recorded head shape or no valid slots in the
// range; an error means overflow or a range outside its buffer.
Result<std::optional<KvRawRegionSnapshot>> StreamingKvCache::raw_region_snapshot(std::uint64_t start,
                                                                                 std::uint64_t end) const {
  if (!metal_num_kv_heads || !metal_head_dim || start >= end) return std::optional<KvRawRegionSnapshot>{};
  // The end is cut to the longest layer, not the shortest. For 60..100 with a longest length of
  // 80, 20 rows are taken, and a layer valid only to 70 is left out entirely by the loop below.
  const std::uint64_t clamped = std::min(end, longest_valid_len());
  if (start >= clamped) return std::optional<KvRawRegionSnapshot>{};
  if (num_layers() > 0) check_layer(0);
  constexpr const char* kScaleOverflow = "raw KV snapshot scale stride overflow";
  const std::uint64_t blocks = ZOV_TRY(checked_mul(*metal_num_kv_heads, *metal_head_dim / 32, kScaleOverflow));
  const std::uint64_t scale_stride = ZOV_TRY(checked_mul(blocks, 4, kScaleOverflow));
  const std::uint64_t key_stride = ZOV_TRY(checked_mul(blocks, 32, "raw KV snapshot K qs stride overflow"));
  // Needs no overflow check, since twice this product has just passed one.
  const std::uint64_t value_stride = blocks * 16;
  const std::uint64_t rows = clamped - start;
  KvRawRegionSnapshot snapshot{{}, start, clamped};
  for (std::size_t i = 0; i < num_layers(); ++i) {
    if (valid_lens[i] < clamped || !metal_keys[i] || !metal_values[i]) continue;
    const Tq1sMetalKvCacheBuffers& k = *metal_keys[i];
    const Tq1sMetalKvCacheBuffers& v = *metal_values[i];
    KvRawLayerSnapshot entry{i, {}, {}, {}, {}};
    entry.key_scales = ZOV_TRY(read_rows(k.scales, k.scales_offset, start, rows, scale_stride, i));
    entry.key_qs = ZOV_TRY(read_rows(k.qs, k.qs_offset, start, rows, key_stride, i));
    entry.value_scales = ZOV_TRY(read_rows(v.scales, v.scales_offset, start, rows, scale_stride, i));
    entry.value_qs = ZOV_TRY(read_rows(v.qs, v.qs_offset, start, rows, value_stride, i));
    snapshot.layers.push_back(std::move(entry));
  }
  return std::optional<KvRawRegionSnapshot>(std::move(snapshot));
}

// Demands identical positions. The same-rows variant it calls needs only equal row counts, so it
// can compare slots 10..19 with 30..39 after a shift.
std::vector<KvRawLayerDeltaStats> StreamingKvCache::raw_region_delta_stats(const KvRawRegionSnapshot& a,
                                                                           const KvRawRegionSnapshot& b) {
  if (a.start != b.start || a.end != b.end) return {};
  return raw_region_delta_stats_same_rows(a, b);
}

std::vector<KvRawLayerDeltaStats> StreamingKvCache::raw_region_delta_stats_same_rows(const KvRawRegionSnapshot& a,
                                                                                     const KvRawRegionSnapshot& b) {
  std::vector<KvRawLayerDeltaStats> out;
  const std::uint64_t rows = a.end - a.start;
  if (rows != b.end - b.start) return out;
  for (const KvRawLayerSnapshot& x : a.layers) {
    const KvRawLayerSnapshot* y = partner(b, x.layer);
    if (!y) continue;
    out.push_back({x.layer, rows, changed_fraction(x.key_scales, y->key_scales), changed_fraction(x.key_qs, y->key_qs),
                   changed_fraction(x.value_scales, y->value_scales), changed_fraction(x.value_qs, y->value_qs)});
  }
  return out;
}

std::vector<KvRawLayerValueDeltaStats> StreamingKvCache::raw_region_value_delta_stats_same_rows(
    const KvRawRegionSnapshot& a, const KvRawRegionSnapshot& b) {
  std::vector<KvRawLayerValueDeltaStats> out;
  const std::uint64_t rows = a.end - a.start;
  if (rows != b.end - b.start || rows == 0 || a.layers.empty()) return out;
  const KvRawLayerSnapshot& first = a.layers.front();
  // Fewer bytes than rows would make a stride round down to 0, and every row would then decode the
  // same bytes.
  if (first.key_scales.empty() || first.key_qs.empty() || first.key_scales.size() < rows ||
      first.key_qs.size() < rows || first.value_qs.size() < rows)
    return out;
  // Strides are recovered from sizes, as the snapshot does not store them: 640 scale bytes over 10
  // rows give a stride of 64, hence 16 blocks.
  Geometry g{rows, first.key_scales.size() / rows, first.key_qs.size() / rows, first.value_qs.size() / rows, 0};
  g.blocks = g.scale_stride / 4;
  if (g.blocks == 0) return out;
  std::vector<float> xk, xv, yk, yv;
  for (const KvRawLayerSnapshot& x : a.layers) {
    const KvRawLayerSnapshot* y = partner(b, x.layer);
    if (!y) continue;
    dequantize(x, g, xk, xv);
    dequantize(*y, g, yk, yv);
    const auto [key_cosine, key_rel] = compare(xk, yk);
    const auto [value_cosine, value_rel] = compare(xv, yv);
    out.push_back({x.layer, rows, key_cosine, key_rel, value_cosine, value_rel});
  }
  return out;
}

}  // namespace vorel_metal::text
