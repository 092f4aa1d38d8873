// Tokenizer of a model bundle: reads "tokenizer.json" (normalizer, pre-tokenizer, BPE model,
// decoder, added tokens) or builds a byte-level BPE tokenizer from "vocab.json" and
// "merges.txt". Immutable once loaded: encode and decode may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::tokenizer {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;  // matched only when not touching word characters
  bool lstrip = false;       // the match takes in the whitespace before it
  bool rstrip = false;       // the match takes in the whitespace after it
  bool normalized = false;   // matched in the normalized text instead of the raw text
  bool special = false;      // removed by decode with skip_special_tokens
  bool operator==(const AddedToken&) const = default;
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json);
  // BPE with byte fallback, byte-level pre-tokenizer (no prefix space, no pattern split)
  // and byte-level decoder.
  static Result<Tokenizer> from_vocab_merges(const std::filesystem::path& vocab_json,
                                             const std::filesystem::path& merges_txt);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Added tokens are matched first; the rest is normalized, split, byte-mapped and merged.
  // The supported post-processors add nothing, so `add_special_tokens` changes nothing.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens = false) const;

  // Unknown ids are skipped; bytes that are not UTF-8 decode as U+FFFD.
  Result<std::string> decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const;

  // Base vocabulary of the model, or with the added tokens.
  size_t vocab_size(bool with_added_tokens) const;
  const std::vector<AddedToken>& added_tokens() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel_core::tokenizer
