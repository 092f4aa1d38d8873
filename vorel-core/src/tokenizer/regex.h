// A compiled Oniguruma pattern over UTF-8 text. Searching is reentrant: one compiled
// pattern serves concurrent callers, each with its own match region.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::tokenizer {

class Regex {
 public:
  // `literal` matches the text as it stands instead of parsing it as a pattern.
  static Result<Regex> compile(std::string_view pattern, bool literal = false);

  // Non-overlapping matches, left to right, as byte ranges [begin, end). Empty matches
  // are not reported. `text` must be valid UTF-8.
  Result<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view text) const;

 private:
  struct Handle;
  explicit Regex(std::shared_ptr<Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace vorel_core::tokenizer
