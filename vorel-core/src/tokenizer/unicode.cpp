/*
 * Repairs, decodes, normalises and classifies UTF-8 text, and maps raw bytes to printable code
 * points and back. utf8_lossy takes arbitrary bytes and leans on sequence_length to find where
 * each good or bad sequence ends. next_code_point does not check continuation bytes, so unverified
 * input has to pass through utf8_lossy first; append_utf8 is its inverse. The classifiers work on
 * single code points and ask utf8proc for the general category. The only state is two tables built
 * on first use, the reverse one derived from the forward one.
 */
#include "vorel-core/src/tokenizer/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace vorel_core::tokenizer {
namespace {

// Length of the well-formed sequence at `p`, or the length of its maximal ill-formed
// subpart (at least 1) negated.
int sequence_length(const unsigned char* p, size_t avail) {
  // Reads one byte unconditionally, so `avail` must be at least 1.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int need;
  // These bounds apply to the second byte only; the lead byte narrows them below, and later bytes
  // always use 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form of a two-byte character, and ED
    // followed by more than 9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would exceed
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5..FF can never start a sequence, so each is a bad
    // subpart of its own.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Input that ends early: E2 82 at the end gives -2, so both bytes become a single U+FFFD.
    if (static_cast<size_t>(i) >= avail) return -i;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, because it may start a character itself: E2 28 gives -1
    // and 28 is then read as "(".
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // The result is never 0, so each pass moves `i` forward.
    const int n = sequence_length(p + i, bytes.size() - i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

// `pos` must be below text.size(). For E2 82 AC the lead byte gives n = 3 and cp = 2, then the
// loop makes 0x82 and finally 0x20AC.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  int n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + static_cast<size_t>(n) > text.size()) n = 1;  // not reached for valid input
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += static_cast<size_t>(n);
  return cp;
}

// Picks the shortest form by range and does not reject surrogates or values above U+10FFFF. 0x20AC
// is split into 2, 2 and 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Result<std::string> normalize(std::string_view text, NormalForm form) {
  if (text.empty()) return std::string();
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::Nfc: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::Nfd: options |= UTF8PROC_DECOMPOSE; break;
    // COMPAT also replaces compatibility characters by their plain equivalents, such as the
    // ligature U+FB01 by "fi".
    case NormalForm::Nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::Nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return fail(std::string("normalize text: ") + utf8proc_errmsg(n));
  // utf8proc_map allocates the result with malloc, so it must go back through free, even if
  // building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool is_whitespace(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85) return true;
  // Settles the rest of ASCII without a category lookup.
  if (cp < 0x80) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool is_word_char(char32_t cp) {
  if (cp == 0x200C || cp == 0x200D) return true;  // Join_Control
  // Alphabetic symbols: the circled, squared and negative circled and squared Latin letters.
  if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
      (cp >= 0x1F170 && cp <= 0x1F189))
    return true;
  // ND admits decimal digits only: a superscript two (category No) is not a word character. PC is
  // what lets "_" in.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

const std::array<char32_t, 256>& byte_to_char() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes keep their own value. The other 68 take 256 upwards in byte order, so a
      // newline (0x0A) becomes U+010A, a space (0x20) U+0120, and the last one, 0xAD, U+0143. The
      // order must not change, or text already written in this alphabet would decode to other
      // bytes.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[static_cast<size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table;
}

std::optional<uint8_t> char_to_byte(char32_t cp) {
  // Never destroyed: library threads may still decode text while the host exits.
  static const std::unordered_map<char32_t, uint8_t>& reverse = *[] {
    auto* m = new std::unordered_map<char32_t, uint8_t>;
    const auto& t = byte_to_char();
    for (size_t b = 0; b < 256; ++b) m->emplace(t[b], static_cast<uint8_t>(b));
    return m;
  }();
  // Code points outside the alphabet give nothing, and that includes a literal space, since byte
  // 0x20 is represented by U+0120.
  const auto it = reverse.find(cp);
  if (it == reverse.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorel_core::tokenizer
