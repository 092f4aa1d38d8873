/*
 * Allocates, checks and encodes GPU work for quantized key/value caches in two block formats, K8
 * and TQ4, which share one set of helpers driven by a format constant. A cache tensor is a pair of
 * byte ranges, one of scales and one of codes, inside parent Metal buffers. Allocation sizes those
 * ranges from a block count, and the encoders recompute the same count to test a cache before
 * binding it. Stores quantize f32 rows into a lane's slots, the projection writes V straight into
 * the cache, and the expansions unpack a lane into scratch for attention. The encoders test their
 * arguments first and record the dispatch last, so a failed check returns an error with no
 * dispatch added.
 */
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sKvCacheStoreParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// What differs between the two cache formats.
struct KvFormat {
  const char* name;           // in allocation messages: "K8", "TQ4"
  const char* buffer_prefix;  // buffer labels: "k8_kv_cache", "tq4_kv_cache"
  std::uint64_t code_bytes;   // per block
  std::uint64_t block_limit;  // blocks at or above this overflow the code byte count
};
// Each limit is 2^64 divided by the code bytes per block: 32 * 2^59 and 16 * 2^60 are both exactly
// 2^64, the first product that no longer fits. Below the limit the code byte count cannot wrap,
// and neither can the scales count, since a block has fewer scale bytes than code bytes. Changing
// code_bytes means changing block_limit with it.
constexpr KvFormat kK8{"K8", "k8_kv_cache", 32, std::uint64_t{1} << 59};
constexpr KvFormat kV4{"TQ4", "tq4_kv_cache", 16, std::uint64_t{1} << 60};
constexpr std::uint64_t kScaleBytes = 4;  // two fp16 per block

// lane_count * lane_capacity * num_kv_heads * (head_dim / 32), or nothing on overflow.
bool block_count(std::uint64_t num_kv_heads, std::uint64_t head_dim, std::uint64_t lane_count,
                 std::uint64_t lane_capacity, std::uint64_t* blocks) {
  std::uint64_t slots, heads;
  // The && chain stops at the first overflow, so *blocks may be left unwritten and must not be
  // read when the result is false. A zero count is no overflow and gives zero blocks. With 2 lanes
  // of 1024 slots, 8 heads and head_dim 128 the steps are 2048 slots, 16384 heads and, at 4 blocks
  // a head, 65536 blocks.
  return !__builtin_mul_overflow(lane_count, lane_capacity, &slots) &&
         !__builtin_mul_overflow(slots, num_kv_heads, &heads) && !__builtin_mul_overflow(heads, head_dim / 32, blocks);
}

// Steps shared by both allocations: the head test, the block count and its code-byte limit.
Result<std::uint64_t> tensor_blocks(const KvFormat& f, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                    std::uint64_t lane_count, std::uint64_t lane_capacity) {
  // This has to come before the count, because block_count divides by 32 and drops the remainder:
  // a head_dim of 48 would be counted as one block and leave 16 elements without storage.
  if (head_dim == 0 || head_dim % 32 != 0)
    return fail(fmt::format("{} KV cache requires head_dim to be a non-zero multiple of 32, got {}", f.name, head_dim));
  std::uint64_t blocks;
  if (!block_count(num_kv_heads, head_dim, lane_count, lane_capacity, &blocks))
    return fail(fmt::format("{} KV cache block count overflow", f.name));
  // Past this line callers may multiply the count by code_bytes or kScaleBytes without another
  // overflow test.
  if (blocks >= f.block_limit) return fail(fmt::format("{} KV cache qs bytes overflow", f.name));
  return blocks;
}

// The scales parent, then the codes parent; `suffix` is "" or ".flat".
Result<std::pair<MetalBufferHandle, MetalBufferHandle>> allocate_parents(const KvFormat& f, std::uint64_t scale_bytes,
                                                                         std::uint64_t code_bytes,
                                                                         std::string_view label,
                                                                         std::string_view suffix) {
  runtime::Tq1sDirectMetalRuntime* rt = ZOV_TRY(runtime::runtime());
  const runtime::MetalDeviceHandle& device = rt->device();
  // The first name is built from the caller's label and the second from the format's fixed prefix.
  // For label "cache" in the K8 format with suffix ".flat" they are "cache.scales.flat" and
  // "k8_kv_cache.scales.flat".
  MetalBufferHandle scales = ZOV_TRY(device.new_buffer_with_accounting_site(
      scale_bytes, fmt::format("{}.scales{}", label, suffix), fmt::format("{}.scales{}", f.buffer_prefix, suffix)));
  MetalBufferHandle qs = ZOV_TRY(device.new_buffer_with_accounting_site(
      code_bytes, fmt::format("{}.qs{}", label, suffix), fmt::format("{}.qs{}", f.buffer_prefix, suffix)));
  return std::pair{std::move(scales), std::move(qs)};
}

// One tensor with its own two parents, so both offsets are 0 and the slice lengths equal the
// requested buffer sizes. For 65536 blocks K8 asks for 262144 scale bytes and 2097152 code bytes;
// TQ4 asks for the same scales and half the codes.
Result<Tq1sMetalKvCacheBuffers> allocate_tensor(const KvFormat& f, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                std::string_view label) {
  const std::uint64_t blocks = ZOV_TRY(tensor_blocks(f, num_kv_heads, head_dim, lane_count, lane_capacity));
  auto [scales, qs] = ZOV_TRY(allocate_parents(f, kScaleBytes * blocks, f.code_bytes * blocks, label, ""));
  return Tq1sMetalKvCacheBuffers{std::move(scales), std::move(qs), 0, 0, kScaleBytes * blocks, f.code_bytes * blocks};
}

// One pair of parents serves the whole stack of layers, and each returned element is a view of it
// at the layer's own offsets. All layers therefore have the same geometry, and the geometry checks
// run once for one layer before the totals are formed.
Result<std::vector<Tq1sMetalKvCacheBuffers>> allocate_layers(const KvFormat& f, std::uint64_t num_layers,
                                                             std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                             std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                             std::string_view label) {
  std::vector<Tq1sMetalKvCacheBuffers> layers;
  // Zero layers succeeds with an empty vector before head_dim is tested or a buffer is requested.
  if (num_layers == 0) return layers;
  const std::uint64_t blocks = ZOV_TRY(tensor_blocks(f, num_kv_heads, head_dim, lane_count, lane_capacity));
  // These products are within 64 bits because tensor_blocks enforced the format's block limit. The
  // multiplication by num_layers has no such guarantee, which is why the totals below are tested
  // separately.
  const std::uint64_t layer_codes = f.code_bytes * blocks, layer_scales = kScaleBytes * blocks;
  std::uint64_t total_codes, total_scales;
  if (__builtin_mul_overflow(layer_codes, num_layers, &total_codes))
    return fail(fmt::format("{} KV cache flat qs total overflow", f.name));
  if (__builtin_mul_overflow(layer_scales, num_layers, &total_scales))
    return fail(fmt::format("{} KV cache flat scales total overflow", f.name));
  auto [scales, qs] = ZOV_TRY(allocate_parents(f, total_scales, total_codes, label, ".flat"));
  layers.reserve(num_layers);
  // Layers lie back to back with no padding. With 4096 scale bytes and 32768 code bytes per layer,
  // layer 2 starts at 8192 in the scales and 65536 in the codes. The offsets cannot wrap, since i
  // * size stays below the totals already checked.
  for (std::uint64_t i = 0; i < num_layers; ++i)
    layers.push_back({scales, qs, i * layer_scales, i * layer_codes, layer_scales, layer_codes});
  return layers;
}

// Tests that [offset, offset + len) lies within the parent. The sum is formed with an overflow
// check, as a wrapped end would look small and pass. Ending exactly at the parent's length is
// allowed: offset 4096 with len 4096 fits a parent of 8192 and fails for 8191.
Result<void> check_slice(std::string_view label, const char* what, std::uint64_t offset, std::uint64_t len,
                         std::uint64_t parent) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > parent)
    return fail(fmt::format("{} {} slice overruns parent buffer: offset={} len={} parent={}", label, what, offset, len,
                            parent));
  return {};
}

// Checks a view in two stages: its stated lengths must cover the geometry, then its stated ranges
// must lie inside the parents. Both are needed, since a view can be long enough on paper yet run
// past its buffer, or fit its buffer yet be too short. A longer slice than required passes.
// head_dim is expected to be a multiple of 32 already, because the block count rounds down.
Result<void> validate_sizes(const KvFormat& f, const Tq1sMetalKvCacheBuffers& cache, std::uint64_t num_kv_heads,
                            std::uint64_t head_dim, std::uint64_t lane_count, std::uint64_t lane_capacity,
                            std::string_view label) {
  std::uint64_t blocks;
  if (!block_count(num_kv_heads, head_dim, lane_count, lane_capacity, &blocks))
    return fail(fmt::format("{} block count overflow", label));
  // The limit comes before the comparison because f.code_bytes * blocks could otherwise wrap to a
  // small number that an undersized slice would satisfy.
  if (blocks >= f.block_limit) return fail(fmt::format("{} qs bytes overflow", label));
  if (cache.qs_bytes < f.code_bytes * blocks)
    return fail(fmt::format("{} qs slice too small: expected {} bytes, got {}", label, f.code_bytes * blocks,
                            cache.qs_bytes));
  if (cache.scales_bytes < kScaleBytes * blocks)
    return fail(fmt::format("{} scales slice too small: expected {} bytes, got {}", label, kScaleBytes * blocks,
                            cache.scales_bytes));
  // The slice test uses the view's stated length and not the smaller size the geometry needs, so
  // an oversized view must still fit its parent in full.
  ZOV_TRY(check_slice(label, "qs", cache.qs_offset, cache.qs_bytes, cache.qs.length()));
  ZOV_TRY(check_slice(label, "scales", cache.scales_offset, cache.scales_bytes, cache.scales.length()));
  return {};
}

// The two bindings of a cache tensor: scales, then codes, at the view's offsets.
std::pair<MetalBufferBinding, MetalBufferBinding> cache_bindings(const Tq1sMetalKvCacheBuffers& cache) {
  return {{cache.scales, cache.scales_offset}, {cache.qs, cache.qs_offset}};
}

// Filled by position at the call sites, and all nine members have the same type, so a swapped pair
// compiles without complaint. Reordering the members means reordering each initializer list in
// step.
struct StoreArgs {
  std::uint64_t lane_idx, lane_count, cache_token_offset, input_token_offset, token_count, lane_capacity,
      num_kv_heads, kv_hidden_size, head_dim;
};

// The cache window of a write (lane and slot range), its messages prefixed with `prefix`.
Result<void> check_write_window(const StoreArgs& a, std::string_view prefix) {
  if (a.lane_idx >= a.lane_count)
    return fail(fmt::format("{} lane_idx {} out of range for lane_count {}", prefix, a.lane_idx, a.lane_count));
  // The write covers slots [cache_token_offset, end) and does not wrap round to the start of the
  // lane. With capacity 1024, writing 24 tokens at offset 1000 ends at 1024 and is accepted, while
  // 25 tokens are refused.
  std::uint64_t end;
  if (__builtin_add_overflow(a.cache_token_offset, a.token_count, &end))
    return fail(fmt::format("{} length overflow", prefix));
  if (end > a.lane_capacity)
    return fail(fmt::format("{} end {} exceeds lane capacity {}", prefix, end, a.lane_capacity));
  return {};
}

// Checks of the three stores after the head test, in order: lane, window, row width, input rows
// (`inputs`: buffer and label suffix), then both caches; returns the parameter record.
Result<Tq1sKvCacheStoreParams> check_store(
    const StoreArgs& a, std::string_view prefix,
    std::initializer_list<std::pair<const MetalBufferHandle*, std::string_view>> inputs,
    const Tq1sMetalKvCacheBuffers& key_cache, const Tq1sMetalKvCacheBuffers* value_cache) {
  ZOV_TRY(check_write_window(a, prefix));
  // kv_hidden_size is passed separately but has to equal heads times head_dim, because it measures
  // the input rows while the other two measure the cache. With 8 heads of 128 it must be 1024.
  std::uint64_t width;
  if (__builtin_mul_overflow(a.num_kv_heads, a.head_dim, &width))
    return fail(fmt::format("{} kv_hidden_size overflow", prefix));
  if (width != a.kv_hidden_size)
    return fail(fmt::format("{} kv_hidden_size {} must equal num_kv_heads * head_dim", prefix, a.kv_hidden_size));
  // The inputs are measured from their first row, so the rows skipped by input_token_offset count
  // too. Offset 4 with 8 tokens of width 1024 needs 12 * 1024 = 12288 f32 elements in each input
  // buffer.
  std::uint64_t rows, elems;
  if (__builtin_add_overflow(a.input_token_offset, a.token_count, &rows) ||
      __builtin_mul_overflow(rows, a.kv_hidden_size, &elems))
    return fail(fmt::format("{} input size overflow", prefix));
  for (const auto& [buffer, what] : inputs)
    ZOV_TRY(ensure_f32_buffer_len(*buffer, elems, fmt::format("{} {}", prefix, what)));
  // The key cache is measured in the K8 format and the value cache in TQ4. Passing a null
  // value_cache is how the key-only store leaves out the second test.
  ZOV_TRY(validate_sizes(kK8, key_cache, a.num_kv_heads, a.head_dim, a.lane_count, a.lane_capacity,
                         fmt::format("{} key cache", prefix)));
  if (value_cache)
    ZOV_TRY(validate_sizes(kV4, *value_cache, a.num_kv_heads, a.head_dim, a.lane_count, a.lane_capacity,
                           fmt::format("{} value cache", prefix)));
  // The range tests above work on 64-bit values, and the narrowing comes after them and fails
  // instead of truncating. The record is declared without an initializer, so a field added to it
  // has to be set here and in the projection encoder, which fills its own.
  Tq1sKvCacheStoreParams p;
  p.lane_idx = ZOV_TRY(checked_u32(a.lane_idx, prefix, "lane_idx"));
  p.lane_count = ZOV_TRY(checked_u32(a.lane_count, prefix, "lane_count"));
  p.cache_token_offset = ZOV_TRY(checked_u32(a.cache_token_offset, prefix, "cache_token_offset"));
  p.input_token_offset = ZOV_TRY(checked_u32(a.input_token_offset, prefix, "input_token_offset"));
  p.token_count = ZOV_TRY(checked_u32(a.token_count, prefix, "token_count"));
  p.lane_capacity = ZOV_TRY(checked_u32(a.lane_capacity, prefix, "lane_capacity"));
  p.num_kv_heads = ZOV_TRY(checked_u32(a.num_kv_heads, prefix, "num_kv_heads"));
  p.kv_hidden_size = ZOV_TRY(checked_u32(a.kv_hidden_size, prefix, "kv_hidden_size"));
  p.head_dim = ZOV_TRY(checked_u32(a.head_dim, prefix, "head_dim"));
  return p;
}

// The fused key-norm stores: the head test, the checks, the key-norm weight, both records and the
// dispatch of (token_count, num_kv_heads, 1) groups of 256 threads.
Result<void> encode_k_norm_store(Tq1sCommandBufferRecording& recording, std::string_view kernel,
                                 std::string_view prefix, const StoreArgs& a, const MetalBufferHandle& key_input,
                                 const MetalBufferHandle& k_norm_weight, const MetalBufferHandle* value_input,
                                 const Tq1sMetalKvCacheBuffers& key_cache, const Tq1sMetalKvCacheBuffers* value_cache,
                                 float eps) {
  // An empty write succeeds before any argument is looked at, so it records nothing and reports no
  // error even if the rest of the arguments are invalid.
  if (a.token_count == 0) return {};
  // The dispatch below starts one 256-thread group for each token and head, and the upper bound on
  // head_dim is that same 256. The plain store has no such bound because it spreads a head over
  // several groups.
  if (a.head_dim == 0 || a.head_dim > 256 || a.head_dim % 32 != 0)
    return fail(fmt::format("{} requires head_dim in (0, 256] and a multiple of 32, got {}", prefix, a.head_dim));
  // value_input and value_cache must be both set or both null: the first decides which inputs are
  // checked and whether the value rows are bound, the second decides whether the value cache is
  // checked and bound.
  const Tq1sKvCacheStoreParams p =
      value_input ? ZOV_TRY(check_store(a, prefix, {{&key_input, "key input"}, {value_input, "value input"}}, key_cache,
                                        value_cache))
                  : ZOV_TRY(check_store(a, prefix, {{&key_input, "key input"}}, key_cache, nullptr));
  // The weight needs head_dim elements whatever the number of heads, so one weight vector serves
  // all heads.
  ZOV_TRY(ensure_f32_buffer_len(k_norm_weight, a.head_dim, fmt::format("{} k_norm weight", prefix)));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::kv_cache_store_params, p));
  MetalBufferHandle eps_buffer = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::kv_cache_store_eps, eps));
  const auto [ks, kq] = cache_bindings(key_cache);
  // The order of this list is the kernel's argument order, and it shifts with the variant. With
  // values it is key input, norm weight, value input, params, eps, key scales, key codes, value
  // scales, value codes. Without them params moves from position 2 to position... the slot after
  // the norm weight, and the list ends at the key codes.
  std::vector<MetalBufferBinding> bindings{{key_input}, {k_norm_weight}};
  if (value_input) bindings.emplace_back(*value_input);
  bindings.insert(bindings.end(), {{params}, {eps_buffer}, ks, kq});
  if (value_cache) {
    const auto [vs, vq] = cache_bindings(*value_cache);
    bindings.insert(bindings.end(), {vs, vq});
  }
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel, bindings,
                                                          {a.token_count, a.num_kv_heads, 1}, {256, 1, 1});
}

// One expansion for the precomputed-key attention.
struct Expansion {
  std::string_view kernel;
  std::string_view label;  // "precomputed roped K", "precomputed f16 roped K", ...
  bool key;
  bool f16;
};

// Records the unpacking of one lane's first key_len slots into a scratch buffer and returns that
// buffer. The lane index is not an argument: it is read from attention_params, which the kernel
// also receives. cos and sin must be both given or both null, since the presence of cos alone
// decides whether the two tables are checked and bound.
Result<MetalBufferHandle> encode_expansion(Tq1sCommandBufferRecording& recording, const Expansion& e,
                                           const Tq1sMetalKvCacheBuffers& cache, const MetalBufferHandle* cos,
                                           const MetalBufferHandle* sin,
                                           const runtime::Tq1sSequenceAttentionLayout& layout,
                                           std::uint64_t lane_count, std::uint64_t lane_capacity,
                                           const MetalBufferHandle& attention_params) {
  const std::string scratch_label = fmt::format("{} scratch", e.label);
  // The output holds key_len * num_kv_heads * head_dim elements, for one lane and not for all of
  // them. With key_len 512, 8 heads and head_dim 128 that is 524288 elements, or 2097152 bytes as
  // f32 and half of that as f16.
  std::uint64_t rows, elems;
  if (__builtin_mul_overflow(layout.key_len, layout.num_kv_heads, &rows) ||
      __builtin_mul_overflow(rows, layout.head_dim, &elems))
    return fail(fmt::format("{} elements overflow", scratch_label));
  const std::uint64_t bytes =
      e.f16 ? ZOV_TRY(checked_f16_bytes(elems, scratch_label)) : ZOV_TRY(checked_f32_bytes(elems, scratch_label));
  // What the kernel reads besides the cache: head_dim / 32 whole blocks (at most four), key_len
  // rows of the lane, the tables' key_len rows, and the record, which must describe this geometry.
  if (layout.head_dim == 0 || layout.head_dim % 32 != 0 || layout.head_dim > 128)
    return fail(fmt::format("{} requires head_dim to be a multiple of 32 and at most 128, got {}", e.label,
                            layout.head_dim));
  if (layout.key_len > lane_capacity)
    return fail(fmt::format("{} key_len {} exceeds lane capacity {}", e.label, layout.key_len, lane_capacity));
  if (cos) {
    // Each table needs one row of head_dim values per cached position, and the heads share it, so
    // the head count does not enter the size.
    std::uint64_t table;
    if (__builtin_mul_overflow(layout.key_len, layout.head_dim, &table))
      return fail(fmt::format("{} table elements overflow", e.label));
    ZOV_TRY(ensure_f32_buffer_len(*cos, table, fmt::format("{} cos", e.label)));
    ZOV_TRY(ensure_f32_buffer_len(*sin, table, fmt::format("{} sin", e.label)));
  }
  using metal::Tq1sRopedCacheSequenceAttentionParams;
  // The length is tested first because the copy below takes sizeof p bytes from the start of the
  // buffer.
  ZOV_TRY(ensure_byte_buffer_len(attention_params, 0, sizeof(Tq1sRopedCacheSequenceAttentionParams),
                                 fmt::format("{} params", e.label)));
  Tq1sRopedCacheSequenceAttentionParams p;
  // The record is read on the CPU while encoding, so the caller must have filled it before this
  // call. Going through memcpy gives a properly aligned struct whatever the alignment of the byte
  // vector.
  const std::vector<std::byte> record = attention_params.with_bytes(0, sizeof p);
  std::memcpy(&p, record.data(), sizeof p);
  // The kernel takes its geometry from this record, while the sizes above were computed from the
  // layout and the lane arguments. A disagreement would let it index beyond what was checked, so
  // the shared fields must match exactly. lane_idx has no counterpart to compare with and is
  // tested against lane_count.
  if (p.key_len != layout.key_len || p.num_kv_heads != layout.num_kv_heads || p.head_dim != layout.head_dim ||
      p.lane_count != lane_count || p.lane_capacity != lane_capacity || p.lane_idx >= lane_count)
    return fail(fmt::format("{} params do not match the layout: key_len={} num_kv_heads={} head_dim={} lane_idx={} "
                            "lane_count={} lane_capacity={}",
                            e.label, p.key_len, p.num_kv_heads, p.head_dim, p.lane_idx, p.lane_count,
                            p.lane_capacity));
  const KvFormat& format = e.key ? kK8 : kV4;
  // Keys and values use different scratch slots, whereas the f32 and f16 variants of the same side
  // share one slot and differ in the byte size requested.
  MetalBufferHandle out = ZOV_TRY(scratch::transient_scratch_buffer(
      recording.runtime(), e.key ? Tq1sScratchSlot::roped_cache_rotated_k : Tq1sScratchSlot::roped_cache_canon_v,
      bytes));
  ZOV_TRY(validate_sizes(format, cache, layout.num_kv_heads, layout.head_dim, lane_count, lane_capacity,
                         fmt::format("{} cache", e.label)));
  const auto [s, q] = cache_bindings(cache);
  // Scales, codes and params come first, then the two tables if given, and the output last. The
  // output is therefore at position 5 for keys and position 3 for values.
  std::vector<MetalBufferBinding> bindings{s, q, {attention_params}};
  if (cos) bindings.insert(bindings.end(), {{*cos}, {*sin}});
  bindings.emplace_back(out);
  // One group of 128 threads per cached position and head, which matches the limit of 128 on
  // head_dim tested above.
  ZOV_TRY(recording.runtime().encode_dispatch_with_offsets(recording.encoder(), e.kernel, bindings,
                                                           {layout.key_len, layout.num_kv_heads, 1}, {128, 1, 1}));
  return out;
}

}  // namespace

// ---- Allocation and validation ----

Result<Tq1sMetalKvCacheBuffers> Tq1sMetalKvCacheBuffers::allocate_k8(std::uint64_t num_kv_heads,
                                                                     std::uint64_t head_dim, std::uint64_t lane_count,
                                                                     std::uint64_t lane_capacity,
                                                                     std::string_view label) {
  return allocate_tensor(kK8, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

// The name without a suffix selects the TQ4 format, 16 code bytes per block; K8 has to be asked
// for through allocate_k8.
Result<Tq1sMetalKvCacheBuffers> Tq1sMetalKvCacheBuffers::allocate(std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                                  std::uint64_t lane_count,
                                                                  std::uint64_t lane_capacity,
                                                                  std::string_view label) {
  return allocate_tensor(kV4, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

// The returned views are indexed by layer and lie over two common buffers, so a view's offsets
// have to travel with its handles whenever it is bound or checked.
Result<std::vector<Tq1sMetalKvCacheBuffers>> Tq1sMetalKvCacheBuffers::allocate_layered_k8(
    std::uint64_t num_layers, std::uint64_t num_kv_heads, std::uint64_t head_dim, std::uint64_t lane_count,
    std::uint64_t lane_capacity, std::string_view label) {
  return allocate_layers(kK8, num_layers, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

Result<std::vector<Tq1sMetalKvCacheBuffers>> Tq1sMetalKvCacheBuffers::allocate_layered_tq4(
    std::uint64_t num_layers, std::uint64_t num_kv_heads, std::uint64_t head_dim, std::uint64_t lane_count,
    std::uint64_t lane_capacity, std::string_view label) {
  return allocate_layers(kV4, num_layers, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

// Accepts a view that is larger than the geometry requires, so it does not prove that the cache
// was allocated for these exact dimensions. The label is the prefix of the error messages.
Result<void> validate_k8_kv_cache_sizes(const Tq1sMetalKvCacheBuffers& cache, std::uint64_t num_kv_heads,
                                        std::uint64_t head_dim, std::uint64_t lane_count, std::uint64_t lane_capacity,
                                        std::string_view label) {
  return validate_sizes(kK8, cache, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

Result<void> validate_tq4_kv_cache_sizes(const Tq1sMetalKvCacheBuffers& cache, std::uint64_t num_kv_heads,
                                         std::uint64_t head_dim, std::uint64_t lane_count, std::uint64_t lane_capacity,
                                         std::string_view label) {
  return validate_sizes(kV4, cache, num_kv_heads, head_dim, lane_count, lane_capacity, label);
}

// ---- Stores ----

Result<void> encode_quantize_and_store_k_tq8_v_tq4(Tq1sCommandBufferRecording& recording,
                                                   const MetalBufferHandle& key_input,
                                                   const MetalBufferHandle& value_input,
                                                   const Tq1sMetalKvCacheBuffers& key_cache,
                                                   const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx,
                                                   std::uint64_t lane_count, std::uint64_t cache_token_offset,
                                                   std::uint64_t input_token_offset, std::uint64_t token_count,
                                                   std::uint64_t lane_capacity, std::uint64_t num_kv_heads,
                                                   std::uint64_t kv_hidden_size, std::uint64_t head_dim) {
  constexpr std::string_view prefix = "K8V4 KV cache write";
  // As in the key-norm stores, zero tokens is a success that skips the remaining checks.
  if (token_count == 0) return {};
  if (head_dim == 0 || head_dim % 32 != 0)
    return fail(fmt::format("{} requires head_dim to be a non-zero multiple of 32, got {}", prefix, head_dim));
  // This order must follow the declaration of StoreArgs, which differs from nothing but position:
  // the compiler cannot tell one member from another.
  const StoreArgs a{lane_idx,      lane_count,   cache_token_offset, input_token_offset, token_count,
                    lane_capacity, num_kv_heads, kv_hidden_size,     head_dim};
  const Tq1sKvCacheStoreParams p = ZOV_TRY(
      check_store(a, prefix, {{&key_input, "key input"}, {&value_input, "value input"}}, key_cache, &value_cache));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::kv_cache_store_params, p));
  const auto [ks, kq] = cache_bindings(key_cache);
  const auto [vs, vq] = cache_bindings(value_cache);
  // Inputs first, then params, then scales before codes for the key cache and again for the value
  // cache. The kernel's arguments follow this order.
  const MetalBufferBinding bindings[] = {{key_input}, {value_input}, {params}, ks, kq, vs, vq};
  // One group of 32 threads per block of 32 elements, with the block index as the third grid
  // dimension. For 16 tokens, 8 heads and head_dim 128 the grid is 16 x 8 x 4, or 512 groups. A
  // larger head_dim adds groups, so no upper bound is tested here.
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_quantize_and_store_k_tq8_v_tq4",
                                                          bindings, {token_count, num_kv_heads, head_dim / 32},
                                                          {32, 1, 1});
}

// Normalizes keys and stores both sides in one dispatch, by handing the value input and value
// cache to the shared encoder. Here eps stands before cache_token_offset, but in the key-only
// variant it follows input_token_offset. Integers convert to float implicitly, so an argument list
// copied from one to the other can compile with its values shifted.
Result<void> encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& key_input, const MetalBufferHandle& k_norm_weight,
    const MetalBufferHandle& value_input, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx, std::uint64_t lane_count, float eps,
    std::uint64_t cache_token_offset, std::uint64_t input_token_offset, std::uint64_t token_count,
    std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t kv_hidden_size, std::uint64_t head_dim) {
  const StoreArgs a{lane_idx,      lane_count,   cache_token_offset, input_token_offset, token_count,
                    lane_capacity, num_kv_heads, kv_hidden_size,     head_dim};
  return encode_k_norm_store(recording, "tq1s_k_norm_then_quantize_and_store_k_tq8_v_tq4", "fused K-norm + KV store",
                             a, key_input, k_norm_weight, &value_input, key_cache, &value_cache, eps);
}

// Passes null for both the value input and the value cache, which makes the shared encoder check
// and bind the key side alone.
Result<void> encode_k_norm_then_quantize_and_store_k_only_tq8(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& key_input, const MetalBufferHandle& k_norm_weight,
    const Tq1sMetalKvCacheBuffers& key_cache, std::uint64_t lane_idx, std::uint64_t lane_count,
    std::uint64_t cache_token_offset, std::uint64_t input_token_offset, float eps, std::uint64_t token_count,
    std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t kv_hidden_size, std::uint64_t head_dim) {
  const StoreArgs a{lane_idx,      lane_count,   cache_token_offset, input_token_offset, token_count,
                    lane_capacity, num_kv_heads, kv_hidden_size,     head_dim};
  return encode_k_norm_store(recording, "tq1s_k_norm_then_quantize_and_store_k_only_tq8",
                             "fused K-only norm + K store", a, key_input, k_norm_weight, nullptr, key_cache, nullptr,
                             eps);
}

// ---- K|V -> cache projection ----

Result<void> encode_project_hidden_prerot_qa_mul_mm2_kf32_v_to_quantized_cache_dispatch(
    Tq1sCommandBufferRecording& recording, const Tq1sQaWeight& key_weight, const Tq1sQaWeight& value_weight,
    const Tq1sQuantizedActivationBuffers& activations, const runtime::Tq1sProjectionLayout& layout,
    const MetalBufferHandle& key_output, const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx,
    std::uint64_t lane_count, std::uint64_t cache_token_offset, std::uint64_t input_token_offset,
    std::uint64_t token_count, std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t head_dim) {
  constexpr std::string_view stage = "qa mul_mm2 V→cache";
  // K and V leave this dispatch by different routes: K as plain f32 rows in key_output, V
  // quantized into the TQ4 cache. That is why the checks cover an output buffer and one cache, and
  // why check_store, which expects input rows and a key cache, is not used.
  ZOV_TRY(layout.validate("qa mul_mm2 K|V→cache projection layout"));
  if (layout.in_dim % 32 != 0) return fail(fmt::format("{}: in_dim {} not multiple of 32", stage, layout.in_dim));
  // The dispatch counts out_rows / 64 tiles, so a remainder would be dropped and those rows left
  // unwritten.
  if (layout.out_rows % 64 != 0)
    return fail(fmt::format("{}: out_rows {} not multiple of NR0_MUL_MM=64", stage, layout.out_rows));
  // Stricter than the multiple of 32 the cache itself needs. With heads of 96 rows, the second
  // tile would cover rows 64 to 127 and straddle the border at 96.
  if (head_dim == 0 || head_dim % 64 != 0)
    return fail(fmt::format("{}: head_dim must be a multiple of 64 (so a 64-row tile fits inside one head), got {}",
                            stage, head_dim));
  std::uint64_t width;
  if (__builtin_mul_overflow(num_kv_heads, head_dim, &width) || width != layout.out_rows)
    return fail(fmt::format("{}: out_rows {} must equal num_kv_heads*head_dim ({}*{})", stage, layout.out_rows,
                            num_kv_heads, head_dim));
  if (layout.batch_rows != token_count)
    return fail(fmt::format("{}: batch_rows {} must equal token_count {}", stage, layout.batch_rows, token_count));
  if (input_token_offset != 0)
    return fail(fmt::format("{}: input_token_offset {} must be 0 (batch row t is token t)", stage,
                            input_token_offset));
  const std::uint64_t out_elems = ZOV_TRY(layout.output_elems());
  ZOV_TRY(ensure_f32_buffer_len(key_output, out_elems, fmt::format("{} k_out", stage)));
  ZOV_TRY(check_qa_weight(key_weight, layout, fmt::format("{} key weight", stage)));
  ZOV_TRY(check_qa_weight(value_weight, layout, fmt::format("{} value weight", stage)));
  ZOV_TRY(check_qa_activations(activations, layout, stage));
  // The projection's output width takes the place of kv_hidden_size; it was compared with
  // num_kv_heads * head_dim above.
  const StoreArgs a{lane_idx,      lane_count,   cache_token_offset, input_token_offset, token_count,
                    lane_capacity, num_kv_heads, layout.out_rows,    head_dim};
  ZOV_TRY(check_write_window(a, stage));
  ZOV_TRY(validate_sizes(kV4, value_cache, num_kv_heads, head_dim, lane_count, lane_capacity,
                         fmt::format("{} value cache", stage)));
  const metal::Tq1sQuantMmParams mm = ZOV_TRY(qa_quant_mm_params(layout, token_count, stage));
  Tq1sKvCacheStoreParams store;
  store.lane_idx = ZOV_TRY(checked_u32(lane_idx, stage, "lane_idx"));
  store.lane_count = ZOV_TRY(checked_u32(lane_count, stage, "lane_count"));
  store.cache_token_offset = ZOV_TRY(checked_u32(cache_token_offset, stage, "cache_token_offset"));
  store.input_token_offset = 0;
  // The token count and row width are copied from the multiplication record, so the two records
  // bound to the kernel agree on them.
  store.token_count = mm.n_r1;
  store.lane_capacity = ZOV_TRY(checked_u32(lane_capacity, stage, "lane_capacity"));
  store.num_kv_heads = ZOV_TRY(checked_u32(num_kv_heads, stage, "num_kv_heads"));
  store.kv_hidden_size = mm.n_r0;
  store.head_dim = ZOV_TRY(checked_u32(head_dim, stage, "head_dim"));
  MetalBufferHandle mm_params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::quant_mm_params, mm));
  MetalBufferHandle store_params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::kv_cache_store_params, store));
  constexpr std::string_view kernel = "tq6_1s_mul_mm2_prerot_qa_kf32_v_to_quantized_cache";
  runtime::Tq1sDirectMetalRuntime& rt = recording.runtime();
  // Asking for the pipeline here makes a failure return before the encoder's threadgroup memory
  // setting is changed.
  ZOV_TRY(rt.pipeline(kernel));
  const auto [vs, vq] = cache_bindings(value_cache);
  // Key weight, value weight and activations each bind scales before codes, followed by the two
  // records, the f32 key output and the value cache. The order must stay in step with the kernel's
  // arguments.
  const MetalBufferBinding bindings[] = {{key_weight.scales},   {key_weight.codes},  {value_weight.scales},
                                         {value_weight.codes},  {activations.scales}, {activations.codes},
                                         {mm_params},           {store_params},      {key_output},
                                         vs,                    vq};
  // Threadgroup memory is encoder state that applies to dispatches recorded after it, so this has
  // to precede the dispatch.
  runtime::set_threadgroup_memory_length_cached(recording.encoder(), 16384, 0);
  // Tokens are grouped in tiles of 32, rounded up, and output rows in tiles of 64, which divide
  // evenly after the check above. For 40 tokens and 1024 rows this gives (40 + 31) / 32 = 2 by 16
  // groups, the second token tile holding just 8 tokens.
  return rt.encode_dispatch_with_offsets(recording.encoder(), kernel, bindings,
                                         {(token_count + 31) / 32, layout.out_rows / 64, 1}, {256, 1, 1});
}

// ---- Expansions for the precomputed-key attention ----

Result<MetalBufferHandle> encode_precompute_roped_k8_cache_keys(Tq1sCommandBufferRecording& recording,
                                                                const Tq1sMetalKvCacheBuffers& key_cache,
                                                                const MetalBufferHandle& cos,
                                                                const MetalBufferHandle& sin,
                                                                const runtime::Tq1sSequenceAttentionLayout& layout,
                                                                std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                                const MetalBufferHandle& attention_params) {
  // The two flags are key and f16, in that order: true, false picks the K8 format, the rotated-key
  // scratch slot and f32 output.
  return encode_expansion(recording, {"tq1s_precompute_roped_k8_cache_keys", "precomputed roped K", true, false},
                          key_cache, &cos, &sin, layout, lane_count, lane_capacity, attention_params);
}

// Differs from the f32 variant in its kernel, its label and an output half the size. It writes to
// the same scratch slot, so the consumer has to know which element type it was given.
Result<MetalBufferHandle> encode_precompute_roped_k8_cache_keys_f16(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalKvCacheBuffers& key_cache, const MetalBufferHandle& cos,
    const MetalBufferHandle& sin, const runtime::Tq1sSequenceAttentionLayout& layout, std::uint64_t lane_count,
    std::uint64_t lane_capacity, const MetalBufferHandle& attention_params) {
  return encode_expansion(recording,
                          {"tq1s_precompute_roped_k8_cache_keys_f16", "precomputed f16 roped K", true, true},
                          key_cache, &cos, &sin, layout, lane_count, lane_capacity, attention_params);
}

// Values take no cos and sin tables, so null is passed for both and the kernel's list is scales,
// codes, params and output.
Result<MetalBufferHandle> encode_precompute_tq4_cache_values(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sMetalKvCacheBuffers& value_cache,
                                                             const runtime::Tq1sSequenceAttentionLayout& layout,
                                                             std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                             const MetalBufferHandle& attention_params) {
  return encode_expansion(recording, {"tq1s_precompute_tq4_cache_values", "precomputed canonical V", false, false},
                          value_cache, nullptr, nullptr, layout, lane_count, lane_capacity, attention_params);
}

// The f16 form of the value expansion, with the same checks and scratch slot as the f32 one; the
// caller must read the returned buffer as f16.
Result<MetalBufferHandle> encode_precompute_tq4_cache_values_f16(Tq1sCommandBufferRecording& recording,
                                                                 const Tq1sMetalKvCacheBuffers& value_cache,
                                                                 const runtime::Tq1sSequenceAttentionLayout& layout,
                                                                 std::uint64_t lane_count,
                                                                 std::uint64_t lane_capacity,
                                                                 const MetalBufferHandle& attention_params) {
  return encode_expansion(recording,
                          {"tq1s_precompute_tq4_cache_values_f16", "precomputed f16 canonical V", false, true},
                          value_cache, nullptr, nullptr, layout, lane_count, lane_capacity, attention_params);
}

}  // namespace vorel_metal::model::tq1s_metal
