/*
 * Walks CBOR bytes once with a cursor, building nothing, and only then lets nlohmann-json parse
 * them. decode() goes through check_item() to a Checker, whose item() recurses into containers
 * while its helpers advance the shared pos_. The field readers and enum_value() work on the
 * decoded tree and can return pointers into it, so the tree must outlive those results.
 */
#include "zov-rpc/src/cbor.h"

#include <fmt/format.h>

#include "vorel-core/src/utf8.h"

namespace zov_rpc::cbor {

using vorel_core::fail;

namespace {

constexpr std::uint64_t kIndefinite = ~std::uint64_t{0};

// Serves one input, since pos_ and items_ are not reset. Each advance is bounds-checked first, so
// pos_ never passes in_.size() and remaining() cannot wrap.
class Checker {
 public:
  explicit Checker(compact::ByteView in) : in_(in) {}

  Result<void> run() {
    if (in_.size() > kMaxItemBytes)
      return fail(fmt::format("cbor: item of {} bytes exceeds the {}-byte limit", in_.size(), kMaxItemBytes));
    ZOV_TRY(item(0));
    // One item must use up the input: the bytes 01 02 fail with 1 trailing byte.
    if (pos_ != in_.size()) return fail(fmt::format("cbor: {} trailing bytes", in_.size() - pos_));
    return {};
  }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }

  Result<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return fail(fmt::format("cbor: truncated input at offset {}", pos_));
    return in_[pos_++];
  }

  // The argument of an initial byte; kIndefinite for additional information 31.
  Result<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return std::uint64_t{info};
    if (info == 31) return kIndefinite;
    if (info > 27) return fail(fmt::format("cbor: reserved additional information {}", info));
    // Info 24 to 27 means 1, 2, 4 or 8 big-endian bytes follow: info 25 gives n = 2, and the bytes
    // 01 00 give 256.
    const std::size_t n = std::size_t{1} << (info - 24);
    if (n > remaining()) return fail("cbor: truncated argument");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  Result<void> string_chunk(std::uint8_t major, std::uint64_t len) {
    // Compared as 64-bit before the cast, so a huge length can neither be cut short nor wrap pos_.
    if (len > remaining()) return fail(fmt::format("cbor: string length {} exceeds the {} bytes left", len, remaining()));
    if (major == 3) {
      std::string_view text(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
      // Chunks of an indefinite string are checked one by one, so a character split between two
      // chunks is refused.
      if (!vorel_core::is_valid_utf8(text)) return fail("cbor: text string is not valid UTF-8");
    }
    pos_ += static_cast<std::size_t>(len);
    return {};
  }

  bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xFF; }

  Result<void> item(int depth) {
    if (depth > kMaxDepth) return fail(fmt::format("cbor: nesting deeper than {}", kMaxDepth));
    // items_ counts over the whole input, not per container, and the depth limit bounds this
    // function's recursion.
    if (++items_ > kMaxDataItems) return fail(fmt::format("cbor: more than {} data items", kMaxDataItems));
    const std::uint8_t initial = ZOV_TRY(byte());
    // The top three bits are the major type, the low five the info: 0x83 gives 4 and 3, an array
    // of three items.
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 31;
    const std::uint64_t arg = ZOV_TRY(argument(info));
    switch (major) {
      case 0:
      case 1:
        if (arg == kIndefinite) return fail("cbor: indefinite integer");
        return {};
      case 2:
      case 3:
        if (arg != kIndefinite) return string_chunk(major, arg);
        while (!at_break()) {
          // At the end of input byte() fails, so the loop is left normally only at a real break
          // byte, which is then skipped.
          const std::uint8_t chunk = ZOV_TRY(byte());
          if ((chunk >> 5) != major || (chunk & 31) == 31) return fail("cbor: bad chunk of an indefinite string");
          ZOV_TRY(string_chunk(major, ZOV_TRY(argument(chunk & 31))));
        }
        ++pos_;
        return {};
      case 4:
      case 5: {
        const std::uint64_t per = major == 4 ? 1 : 2;
        if (arg == kIndefinite) {
          while (!at_break()) {
            // The break is looked for only between entries. One that follows a key without its
            // value reaches item() and fails as unexpected.
            for (std::uint64_t k = 0; k < per; ++k) ZOV_TRY(item(depth + 1));
          }
          if (pos_ >= in_.size()) return fail("cbor: unterminated indefinite container");
          ++pos_;
          return {};
        }
        // Every item takes at least one byte.
        if (arg > remaining() / per) return fail(fmt::format("cbor: count {} exceeds the {} bytes left", arg, remaining()));
        for (std::uint64_t i = 0; i < arg * per; ++i) ZOV_TRY(item(depth + 1));
        return {};
      }
      case 6:
        return fail("cbor: tags are not accepted");
      default:
        if (info == 31) return fail("cbor: unexpected break");
        // Simple values below 32 must not use the two-byte form. Float payloads need no step here,
        // as argument() has already consumed them.
        if (info == 24 && arg < 32) return fail("cbor: invalid simple value");
        return {};
    }
  }

  compact::ByteView in_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

}  // namespace

Result<void> check_item(compact::ByteView bytes) { return Checker(bytes).run(); }

Result<Json> decode(compact::ByteView bytes) {
  ZOV_TRY(check_item(bytes));
  try {
    // The parser can still throw on input that passed the check, such as a map key that is not a
    // string, which Checker allows.
    return Json::from_cbor(bytes.begin(), bytes.end(), true, true, Json::cbor_tag_handler_t::error);
  } catch (const std::exception& e) {
    return fail(fmt::format("cbor: {}", e.what()));
  }
}

compact::Bytes encode(const Json& value) { return Json::to_cbor(value); }

Result<const Json*> field(const Json& record, std::string_view name) {
  if (!record.is_object()) return fail(fmt::format("expected a map holding {:?}", name));
  auto it = record.find(name);
  if (it == record.end()) return fail(fmt::format("missing field {:?}", name));
  return &*it;
}

Result<std::uint64_t> unsigned_field(const Json& record, std::string_view name, std::uint64_t max) {
  const Json* v = ZOV_TRY(field(record, name));
  // A signed number passes if it is not negative. The unsigned test comes first, so values above
  // the int64 range are not read as signed.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return fail(fmt::format("field {:?} is not an unsigned integer", name));
  const auto n = v->get<std::uint64_t>();
  if (n > max) return fail(fmt::format("field {:?} out of range: {}", name, n));
  return n;
}

Result<std::string> string_field(const Json& record, std::string_view name) {
  const Json* v = ZOV_TRY(field(record, name));
  if (!v->is_string()) return fail(fmt::format("field {:?} is not a text string", name));
  return v->get<std::string>();
}

Result<bool> bool_field(const Json& record, std::string_view name) {
  const Json* v = ZOV_TRY(field(record, name));
  if (!v->is_boolean()) return fail(fmt::format("field {:?} is not a bool", name));
  return v->get<bool>();
}

Result<std::pair<std::string, const Json*>> enum_value(const Json& value) {
  // Static, so the pointer returned for a bare variant name stays valid after the call.
  static const Json kNull = nullptr;
  if (value.is_string()) return std::pair{value.get<std::string>(), &kNull};
  if (!value.is_object() || value.size() != 1) return fail("expected an enum value (a map with one entry)");
  auto it = value.begin();
  return std::pair{it.key(), &it.value()};
}

// Writes the map form even for null content; enum_value() reads that back as the same name and a
// null.
Json enum_json(std::string_view variant, Json content) {
  Json out = Json::object();
  out[std::string(variant)] = std::move(content);
  return out;
}

}  // namespace zov_rpc::cbor
