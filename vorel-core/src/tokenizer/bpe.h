// Byte-pair-encoding model: a vocabulary, ranked merges and the merge loop over one
// pre-tokenized piece. Immutable after construction, so it is safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::tokenizer {

struct BpeOptions {
  bool byte_fallback = false;  // unknown characters become "<0xXX>" tokens when the vocabulary has them
  bool ignore_merges = false;  // a piece found whole in the vocabulary is one token
  bool fuse_unk = false;       // consecutive unknown characters give one unknown token
  std::optional<std::string> unk_token;
};

class Bpe {
 public:
  // `merges` are pairs of vocabulary tokens in rank order.
  static Result<Bpe> build(std::unordered_map<std::string, uint32_t> vocab,
                           const std::vector<std::pair<std::string, std::string>>& merges, BpeOptions options);

  // Appends the ids of one piece to `out`.
  void encode_piece(std::string_view piece, std::vector<uint32_t>& out) const;

  const std::string* id_to_token(uint32_t id) const;
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Merge {
    uint32_t rank;
    uint32_t new_id;
  };
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> vocab_;
  std::unordered_map<uint32_t, std::string> reverse_;
  std::unordered_map<uint64_t, Merge> merges_;
  BpeOptions options_;
  std::optional<uint32_t> unk_id_;
};

}  // namespace vorel_core::tokenizer
