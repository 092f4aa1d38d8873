/*
 * Builds a byte-pair tokenizer from a vocabulary and ranked merges, then turns text pieces into
 * token ids. build fills the vocabulary first because merges are stored as id pairs resolved
 * through it. encode_piece maps each character to a starting symbol, then repeatedly joins the
 * adjacent pair of lowest rank until no merge applies. Encoding changes no member and appends to
 * the caller's vector.
 */
#include "vorel-core/src/tokenizer/bpe.h"

#include <fmt/format.h>

#include <queue>

#include "vorel-core/src/tokenizer/unicode.h"

namespace vorel_core::tokenizer {

Result<Bpe> Bpe::build(std::unordered_map<std::string, uint32_t> vocab,
                       const std::vector<std::pair<std::string, std::string>>& merges, BpeOptions options) {
  Bpe bpe;
  bpe.options_ = std::move(options);
  for (auto& [token, id] : vocab) {
    bpe.reverse_.emplace(id, token);
    bpe.vocab_.emplace(token, id);
  }
  bpe.merges_.reserve(merges.size());
  // Rank is the position in the merge list, so earlier merges win during encoding. Both parts and
  // their concatenation need ids, otherwise the build fails.
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    const auto ia = bpe.token_to_id(a);
    const auto ib = bpe.token_to_id(b);
    const auto joined = bpe.token_to_id(a + b);
    if (!ia) return fail(fmt::format("merge token {} is not in the vocabulary", debug_quote(a)));
    if (!ib) return fail(fmt::format("merge token {} is not in the vocabulary", debug_quote(b)));
    if (!joined) return fail(fmt::format("merged token {} is not in the vocabulary", debug_quote(a + b)));
    // A repeated pair keeps its first (lowest) rank.
    bpe.merges_.emplace(pair_key(*ia, *ib), Merge{static_cast<uint32_t>(rank), *joined});
  }
  if (bpe.options_.unk_token) {
    bpe.unk_id_ = bpe.token_to_id(*bpe.options_.unk_token);
    if (!bpe.unk_id_) {
      return fail(fmt::format("unknown token {} is not in the vocabulary", debug_quote(*bpe.options_.unk_token)));
    }
  }
  return bpe;
}

// Returns a pointer into reverse_, so it must not outlive this object; an unknown id gives null.
const std::string* Bpe::id_to_token(uint32_t id) const {
  const auto it = reverse_.find(id);
  return it == reverse_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> Bpe::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

void Bpe::encode_piece(std::string_view piece, std::vector<uint32_t>& out) const {
  if (piece.empty()) return;
  // A piece that is not a token as a whole still goes through the merges below.
  if (options_.ignore_merges) {
    if (const auto id = token_to_id(piece)) {
      out.push_back(*id);
      return;
    }
  }

  // A linked list by index inside a vector. Merged symbols are marked dead rather than erased, so
  // positions held in the queue stay valid.
  struct Symbol {
    uint32_t id;
    int prev;
    int next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  bool last_unk = false;
  auto push = [&](uint32_t id) {
    const int n = static_cast<int>(symbols.size());
    symbols.push_back({id, n - 1, n + 1, true});
  };
  size_t pos = 0;
  while (pos < piece.size()) {
    const size_t start = pos;
    next_code_point(piece, pos);
    const std::string_view ch = piece.substr(start, pos - start);
    if (const auto id = token_to_id(ch)) {
      push(*id);
      last_unk = false;
      continue;
    }
    // All or nothing: a two-byte character C3 A9 needs both <0xC3> and <0xA9>. If either is
    // absent, no byte is pushed and the character is treated as unknown.
    if (options_.byte_fallback) {
      std::vector<uint32_t> bytes;
      for (const char c : ch) {
        const auto id = token_to_id(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == ch.size()) {
        for (const uint32_t id : bytes) push(id);
        last_unk = false;
        continue;
      }
    }
    if (unk_id_) {
      // With fuse_unk a run of unknown characters yields one id; a known character or a byte
      // fallback ends the run.
      if (!(options_.fuse_unk && last_unk)) push(*unk_id_);
      last_unk = true;
    }
    // Without an unknown token the character is dropped.
  }
  if (symbols.empty()) return;
  // push links each symbol to the following index, which for the last one lies past the end;
  // consider needs -1 there.
  symbols.back().next = -1;

  struct Candidate {
    uint32_t rank;
    int pos;
    uint32_t new_id;
    // Lowest rank first, then leftmost. In "aaa" with a merge for "a" + "a", position 0 wins and
    // the result is "aa", "a".
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    const int right = symbols[static_cast<size_t>(left)].next;
    if (right < 0) return;
    const auto it = merges_.find(pair_key(symbols[static_cast<size_t>(left)].id, symbols[static_cast<size_t>(right)].id));
    if (it != merges_.end()) queue.push({it->second.rank, left, it->second.new_id});
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);

  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[static_cast<size_t>(top.pos)];
    // A queued position may since have been absorbed by its left neighbour or have become the last
    // symbol.
    if (!left.alive || left.next < 0) continue;
    Symbol& right = symbols[static_cast<size_t>(left.next)];
    // Skip entries made stale by earlier merges.
    const auto it = merges_.find(pair_key(left.id, right.id));
    if (it == merges_.end() || it->second.new_id != top.new_id || it->second.rank != top.rank) continue;
    // The left slot takes the merged id and the right one is unlinked. The pairs on either side of
    // the new symbol are the ones that changed, so those are queued again.
    left.id = top.new_id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[static_cast<size_t>(right.next)].prev = top.pos;
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }
  // Merges keep the left slot, so vector order is still text order.
  for (const Symbol& s : symbols) {
    if (s.alive) out.push_back(s.id);
  }
}

}  // namespace vorel_core::tokenizer
