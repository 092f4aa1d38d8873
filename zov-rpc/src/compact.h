// Compact byte encoding of RPC messages, argument tuples and results: LEB128 varints, zigzag
// signed integers, little-endian floats, length-prefixed strings and lists, u32-prefixed payloads.
// `Reader` takes outside input: every length and count is checked against the bytes that remain
// before anything is allocated, varints stop at 10 bytes and nesting is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"

namespace zov_rpc::compact {

using vorel_core::Result;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxVarintBytes = 10;
inline constexpr int kMaxDepth = 32;

std::uint64_t zigzag(std::int64_t n);
std::int64_t unzigzag(std::uint64_t z);

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void signed_varint(std::int64_t v) { varint(zigzag(v)); }
  void f32(float v);
  void f64(double v);
  // A char: one length byte, then its UTF-8 bytes.
  void character(char32_t c);
  void string(std::string_view s) { bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
  void bytes(ByteView b);
  void count(std::size_t n) { varint(n); }
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void variant(std::uint64_t index) { varint(index); }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A payload: u32 little-endian byte count (not a varint), then the bytes.
  void payload(ByteView encoded);
  void u32_le(std::uint32_t v);

  const Bytes& data() const& { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  Result<std::uint8_t> u8();
  Result<bool> boolean();
  Result<std::uint64_t> varint();
  // A varint that must fit `max` (u16, u32 fields).
  Result<std::uint64_t> varint_max(std::uint64_t max);
  // Zigzag of a signed integer of `bits` width (16, 32 or 64).
  Result<std::int64_t> signed_varint(int bits);
  Result<float> f32();
  Result<double> f64();
  Result<char32_t> character();
  // UTF-8 text; bad UTF-8 is refused.
  Result<std::string> string();
  Result<std::string_view> string_view();
  // Borrowed byte vector.
  Result<ByteView> bytes();
  // Element count of a list whose elements take at least `min_element_bytes` each.
  Result<std::size_t> count(std::size_t min_element_bytes);
  Result<bool> option_tag();
  Result<std::uint64_t> variant(std::uint64_t variant_count);
  // A u32-prefixed payload, borrowed.
  Result<ByteView> payload();
  Result<std::uint32_t> u32_le();
  Result<ByteView> take(std::size_t n);
  // Fails when bytes are left over.
  Result<void> finish() const;

  // Nesting guard of recursive values; fails past kMaxDepth.
  Result<void> enter();
  void leave() { --depth_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace zov_rpc::compact
