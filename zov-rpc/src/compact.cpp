/*
 * Writes values by appending to the Writer's buffer and reads them back by moving the Reader's
 * position forward over borrowed input. The bytes hold no field names or types, so reads have to
 * follow the exact order of the writes. take() and u8() are the two places that move the position;
 * the other reads are built on them and pass their errors on through ZOV_TRY. A read that fails
 * partway doesn't rewind, so decoding should stop at the first error. Views from take(), bytes(),
 * string_view() and payload() point into the input and are valid only as long as it is.
 */
#include "zov-rpc/src/compact.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "vorel-core/src/utf8.h"

namespace zov_rpc::compact {

using vorel_core::fail;

// Interleaves the signs so that small magnitudes give short varints: 1 becomes 2, -1 becomes 1 and
// -2 becomes 3. The left shift is done unsigned so no sign bit overflows, while n >> 63 is done
// signed to give all ones for a negative n, which flips every bit.
std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

// The low bit is the sign: negating it gives 0 or all ones as the mask. For z = 3, z >> 1 is 1 and
// the mask is -1, so the result is -2.
std::int64_t unzigzag(std::uint64_t z) {
  return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, of which the top one is set to say that more bytes
    // follow. 300 (0x12C) gives 0xAC, then v is 2 and the last byte is 0x02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32_le(std::uint32_t v) {
  // Shifting the value instead of copying its memory gives the same byte order on every host.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::f32(float v) { u32_le(std::bit_cast<std::uint32_t>(v)); }

void Writer::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The length byte is the number of UTF-8 bytes, not a varint of the code point. U+20AC falls in
// the three-byte branch and is written as 03 E2 82 AC.
void Writer::character(char32_t c) {
  std::uint8_t buf[4];
  std::size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<std::uint8_t>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    buf[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    buf[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 4;
  }
  out_.push_back(static_cast<std::uint8_t>(n));
  out_.insert(out_.end(), buf, buf + n);
}

void Writer::bytes(ByteView b) {
  varint(b.size());
  raw(b);
}

void Writer::payload(ByteView encoded) {
  // The prefix has just 32 bits. A longer payload would have its length cut by the cast below, and
  // the reader would then split the stream at the wrong place.
  if (encoded.size() > std::numeric_limits<std::uint32_t>::max())
    vorel_core::panic("compact payload longer than 4294967295 bytes");
  u32_le(static_cast<std::uint32_t>(encoded.size()));
  raw(encoded);
}

Result<ByteView> Reader::take(std::size_t n) {
  // Compares n with what is left instead of adding it to pos_, so a huge n can't wrap around. On
  // failure the position stays where it was.
  if (n > remaining())
    return fail(fmt::format("compact: truncated input: {} bytes needed at offset {}, {} left", n, pos_,
                            remaining()));
  ByteView out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t> Reader::u8() {
  if (remaining() == 0) return fail(fmt::format("compact: truncated input at offset {}", pos_));
  return in_[pos_++];
}

Result<bool> Reader::boolean() {
  auto b = ZOV_TRY(u8());
  if (b > 1) return fail(fmt::format("compact: invalid bool byte {}", b));
  return b == 1;
}

Result<std::uint64_t> Reader::varint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    auto byte = ZOV_TRY(u8());
    // The tenth byte holds bit 63 only.
    if (i == kMaxVarintBytes - 1 && byte > 1) return fail("compact: varint overflows 64 bits");
    // The cast comes before the shift because the masked byte is an int, too narrow for shifts of
    // up to 63. Bytes AC 02 give 0x2C + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return fail("compact: varint longer than 10 bytes");
}

Result<std::uint64_t> Reader::varint_max(std::uint64_t max) {
  auto v = ZOV_TRY(varint());
  if (v > max) return fail(fmt::format("compact: integer {} out of range (max {})", v, max));
  return v;
}

Result<std::int64_t> Reader::signed_varint(int bits) {
  // The limit applies to the zigzag form. For 16 bits it is 65535, which decodes to -32768, while
  // 65534 decodes to 32767, so exactly the 16-bit range passes. Width 64 is handled apart because
  // shifting a 64-bit value by 64 is undefined.
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  auto z = ZOV_TRY(varint_max(max));
  return unzigzag(z);
}

Result<std::uint32_t> Reader::u32_le() {
  auto b = ZOV_TRY(take(4));
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Result<float> Reader::f32() { return std::bit_cast<float>(ZOV_TRY(u32_le())); }

Result<double> Reader::f64() {
  auto b = ZOV_TRY(take(8));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

Result<char32_t> Reader::character() {
  auto n = ZOV_TRY(u8());
  if (n < 1 || n > 4) return fail(fmt::format("compact: invalid char length {}", n));
  auto b = ZOV_TRY(take(n));
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!vorel_core::is_valid_utf8(text)) return fail("compact: char is not valid UTF-8");
  // Data bits of the lead byte, indexed by length. Entry 0 is a filler, since the check above lets
  // only 1 to 4 through.
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b[0] & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (b[i] & 0x3F);
  // One scalar value, in exactly the bytes its length names.
  const std::size_t expected = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (expected != n) return fail("compact: char is not one UTF-8 scalar value");
  return c;
}

Result<ByteView> Reader::bytes() {
  auto n = ZOV_TRY(varint());
  // Checked while n is still 64 bits wide, so the cast below can't cut off high bits where size_t
  // is narrower.
  if (n > remaining())
    return fail(fmt::format("compact: byte count {} exceeds the {} bytes left", n, remaining()));
  return take(static_cast<std::size_t>(n));
}

Result<std::string_view> Reader::string_view() {
  auto b = ZOV_TRY(bytes());
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!vorel_core::is_valid_utf8(text)) return fail("compact: string is not valid UTF-8");
  return text;
}

Result<std::string> Reader::string() { return std::string(ZOV_TRY(string_view())); }

Result<std::size_t> Reader::count(std::size_t min_element_bytes) {
  auto n = ZOV_TRY(varint());
  // Elements of zero bytes (unit values) count as one byte: no count exceeds the input length.
  const std::size_t per = min_element_bytes == 0 ? 1 : min_element_bytes;
  // Dividing avoids the overflow that n * per could cause. With 10 bytes left and elements of at
  // least 4 bytes, a count of 2 passes and 3 fails, so a caller can reserve the result without
  // outgrowing the input.
  if (n > remaining() / per)
    return fail(fmt::format("compact: element count {} exceeds the {} bytes left", n, remaining()));
  return static_cast<std::size_t>(n);
}

Result<bool> Reader::option_tag() {
  auto b = ZOV_TRY(u8());
  if (b > 1) return fail(fmt::format("compact: invalid option tag {}", b));
  return b == 1;
}

Result<std::uint64_t> Reader::variant(std::uint64_t variant_count) {
  auto v = ZOV_TRY(varint());
  // variant_count is an exclusive bound: 4 admits indexes 0 to 3. Callers rely on this when they
  // cast the index to an enum or give the last case to a switch default.
  if (v >= variant_count)
    return fail(fmt::format("compact: variant index {} out of range ({} variants)", v, variant_count));
  return v;
}

Result<ByteView> Reader::payload() {
  auto n = ZOV_TRY(u32_le());
  if (n > remaining())
    return fail(fmt::format("compact: payload length {} exceeds the {} bytes left", n, remaining()));
  return take(n);
}

Result<void> Reader::finish() const {
  if (remaining() != 0) return fail(fmt::format("compact: {} trailing bytes", remaining()));
  return {};
}

// A failed enter() takes its own increment back, so leave() must be called only after a successful
// one. Depth 32 is accepted and the 33rd level fails.
Result<void> Reader::enter() {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return fail(fmt::format("compact: nesting deeper than {}", kMaxDepth));
  }
  return {};
}

}  // namespace zov_rpc::compact
