/*
 * Compiles Oniguruma patterns and reports where they match in UTF-8 text, as byte ranges. The
 * compiled pattern sits in a shared handle, so copies of a Regex use one pattern and the last one
 * frees it. Compiling sets up the library first; each search keeps its state in a region of its
 * own.
 */
#include "vorel-core/src/tokenizer/regex.h"

#include <oniguruma.h>

#include <fmt/format.h>

#include <mutex>

namespace vorel_core::tokenizer {
namespace {

std::string onig_error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// Must run before the first onig_new; call_once lets several threads compile their first pattern
// at once.
void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

struct Regex::Handle {
  OnigRegex re = nullptr;
  ~Handle() {
    if (re) onig_free(re);
  }
};

Result<Regex> Regex::compile(std::string_view pattern, bool literal) {
  init_oniguruma();
  auto handle = std::make_shared<Handle>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&handle->re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                          literal ? ONIG_SYNTAX_ASIS : ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    // Leaves ~Handle nothing to free after a failed compile.
    handle->re = nullptr;
    return fail(fmt::format("compile pattern {}: {}", debug_quote(pattern), onig_error_text(rc, &info)));
  }
  return Regex(std::move(handle));
}

Result<std::vector<std::pair<size_t, size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                             [](OnigRegion* r) { onig_region_free(r, 1); });
  if (!region) return fail("pattern search: out of memory");
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  size_t pos = 0;
  while (pos <= text.size()) {
    // The string start stays at begin while the search start moves, so lookbehind sees the text
    // before pos and the region's offsets count from begin.
    const int rc = onig_search(handle_->re, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) return fail(fmt::format("pattern search: {}", onig_error_text(rc, nullptr)));
    const auto b = static_cast<size_t>(region->beg[0]);
    const auto e = static_cast<size_t>(region->end[0]);
    if (e > b) {
      out.emplace_back(b, e);
      pos = e;
    } else {
      // Empty match: step over one character.
      if (b >= text.size()) break;
      const auto lead = static_cast<unsigned char>(text[b]);
      // The lead byte gives the length: 0xE2 lies below 0xF0, so pos moves 3 bytes and does not
      // land inside a character.
      pos = b + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
    }
  }
  return out;
}

}  // namespace vorel_core::tokenizer
