/*
 * Turns text into token ids and back, as laid down by a JSON description or by a vocabulary and a
 * merge list. The loaders parse the settings into lists of steps, build the BPE model and then
 * index the added tokens, which needs the normalizer and the model in place. Encoding cuts out raw
 * added tokens, normalizes each remaining run, cuts out the normalized ones and sends the rest
 * through the pre-tokenizer steps to the model. Decoding gathers model tokens into runs and passes
 * them through the decoder steps.
 */
#include "vorel-core/src/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "vorel-core/src/tokenizer/bpe.h"
#include "vorel-core/src/tokenizer/regex.h"
#include "vorel-core/src/tokenizer/unicode.h"
#include "vorel-core/src/utf8.h"

namespace vorel_core::tokenizer {
namespace {

using nlohmann::json;

// The pattern of the byte-level pre-tokenizer when it splits by itself.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Serves both normalizer and decoder. The content goes in as it stands, so group references in it
// are not expanded.
struct ReplaceStep {
  Regex pattern;
  std::string content;
};
using NormalizerStep = std::variant<NormalForm, ReplaceStep>;

// How matches end up in the pieces. For "a--b" split by "-": Removed gives a, b; Isolated a, -, -,
// b; MergedWithPrevious a-, -, b; MergedWithNext a, -, -b; Contiguous a, --, b.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
struct SplitStep {
  Regex pattern;
  SplitBehavior behavior;
  bool invert;
};
struct ByteLevelStep {
  bool add_prefix_space;
  std::optional<SplitStep> split;  // present when the step splits by its own pattern (isolated)
};
using PreTokenizerStep = std::variant<SplitStep, ByteLevelStep>;

struct ByteLevelDecode {};
struct ByteFallbackDecode {};
struct FuseDecode {};
using DecoderStep = std::variant<ByteLevelDecode, ByteFallbackDecode, FuseDecode, ReplaceStep>;

// Nested "Sequence" components deeper than this are refused (they recurse).
constexpr int kMaxNesting = 32;

// Gives a placeholder instead of throwing, so a component without a usable type ends in the
// caller's "unsupported" error.
std::string type_of(const json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return "(no type)";
  return j["type"].get<std::string>();
}

// A "String" pattern is literal, so "." matches just a dot there. If both keys are present,
// "String" wins. A value that is not a string throws a json exception, which from_json catches.
Result<Regex> pattern_of(const json& j) {
  if (!j.is_object()) return fail("pattern must be an object with \"String\" or \"Regex\"");
  if (j.contains("String")) return Regex::compile(j["String"].get<std::string>(), /*literal=*/true);
  if (j.contains("Regex")) return Regex::compile(j["Regex"].get<std::string>());
  return fail("pattern must be an object with \"String\" or \"Regex\"");
}

// A token id: an unsigned integer that fits 32 bits.
uint32_t token_id(const json& j) {
  // Refuses -1 and 1.0 by their type and 4294967296 by its size. Throwing the library's own
  // exception type lets the loaders' catch blocks turn it into a failed Result.
  if (!j.is_number_unsigned() || j.get<uint64_t>() > UINT32_MAX) {
    throw json::type_error::create(302, "token id must be an unsigned 32-bit integer, got " + j.dump(), &j);
  }
  return j.get<uint32_t>();
}

// A missing key and an explicit null both mean the default; other non-boolean values throw. The
// contains test comes first because operator[] on a const json must not be given a missing key.
bool flag(const json& j, const char* key, bool fallback) {
  if (!j.contains(key) || j[key].is_null()) return fallback;
  return j[key].get<bool>();
}

// Flattens nested Sequences depth first into one list, so normalize_text runs the steps in file
// order without recursion. Missing members make at() throw, which from_json catches.
Result<void> parse_normalizer(const json& j, int depth, std::vector<NormalizerStep>& out) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "Sequence") {
    // The outermost component has depth 0, so 32 Sequences inside one another pass and the 33rd
    // fails.
    if (depth >= kMaxNesting) return fail("tokenizer components nested too deeply");
    for (const auto& child : j.at("normalizers")) ZOV_TRY(parse_normalizer(child, depth + 1, out));
  } else if (type == "NFC") {
    out.emplace_back(NormalForm::Nfc);
  } else if (type == "NFD") {
    out.emplace_back(NormalForm::Nfd);
  } else if (type == "NFKC") {
    out.emplace_back(NormalForm::Nfkc);
  } else if (type == "NFKD") {
    out.emplace_back(NormalForm::Nfkd);
  } else if (type == "Replace") {
    out.emplace_back(ReplaceStep{ZOV_TRY_CTX("normalizer Replace", pattern_of(j.at("pattern"))),
                                 j.at("content").get<std::string>()});
  } else {
    return fail(fmt::format("unsupported normalizer: {}", type));
  }
  return {};
}

Result<void> parse_pre_tokenizer(const json& j, int depth, std::vector<PreTokenizerStep>& out) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "Sequence") {
    if (depth >= kMaxNesting) return fail("tokenizer components nested too deeply");
    for (const auto& child : j.at("pretokenizers")) ZOV_TRY(parse_pre_tokenizer(child, depth + 1, out));
  } else if (type == "Split") {
    static const std::unordered_map<std::string, SplitBehavior> behaviors = {
        {"Removed", SplitBehavior::Removed},
        {"Isolated", SplitBehavior::Isolated},
        {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
        {"MergedWithNext", SplitBehavior::MergedWithNext},
        {"Contiguous", SplitBehavior::Contiguous},
    };
    const auto behavior = j.at("behavior").get<std::string>();
    const auto it = behaviors.find(behavior);
    if (it == behaviors.end()) return fail(fmt::format("unsupported Split behavior: {}", behavior));
    out.emplace_back(SplitStep{ZOV_TRY_CTX("pre-tokenizer Split", pattern_of(j.at("pattern"))), it->second,
                               flag(j, "invert", false)});
  } else if (type == "ByteLevel") {
    // Both flags count as true when left out, so a bare ByteLevel component adds the prefix space
    // and splits by kByteLevelPattern.
    ByteLevelStep step{flag(j, "add_prefix_space", true), std::nullopt};
    if (flag(j, "use_regex", true)) {
      step.split = SplitStep{ZOV_TRY(Regex::compile(kByteLevelPattern)), SplitBehavior::Isolated, false};
    }
    out.emplace_back(std::move(step));
  } else {
    return fail(fmt::format("unsupported pre-tokenizer: {}", type));
  }
  return {};
}

// Flattens like parse_normalizer. An empty result, from null or an empty Sequence, makes decode
// join the tokens with spaces instead.
Result<void> parse_decoder(const json& j, int depth, std::vector<DecoderStep>& out) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "Sequence") {
    if (depth >= kMaxNesting) return fail("tokenizer components nested too deeply");
    for (const auto& child : j.at("decoders")) ZOV_TRY(parse_decoder(child, depth + 1, out));
  } else if (type == "ByteLevel") {
    out.emplace_back(ByteLevelDecode{});
  } else if (type == "ByteFallback") {
    out.emplace_back(ByteFallbackDecode{});
  } else if (type == "Fuse") {
    out.emplace_back(FuseDecode{});
  } else if (type == "Replace") {
    out.emplace_back(
        ReplaceStep{ZOV_TRY_CTX("decoder Replace", pattern_of(j.at("pattern"))), j.at("content").get<std::string>()});
  } else {
    return fail(fmt::format("unsupported decoder: {}", type));
  }
  return {};
}

// Post-processors only matter when special tokens are added; those supported add none.
Result<void> check_post_processor(const json& j, int depth) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "ByteLevel") return {};
  if (type == "Sequence") {
    if (depth >= kMaxNesting) return fail("tokenizer components nested too deeply");
    for (const auto& child : j.at("processors")) ZOV_TRY(check_post_processor(child, depth + 1));
    return {};
  }
  return fail(fmt::format("unsupported post-processor: {}", type));
}

// Copies the gap before each match, then the replacement, and at the end the tail. Inserted
// content is not searched again: replacing "a" by "aa" in "ba" gives "baa".
Result<std::string> replace_all(const ReplaceStep& step, std::string_view text) {
  const auto matches = ZOV_TRY(step.pattern.find_all(text));
  std::string out;
  size_t prev = 0;
  for (const auto& [b, e] : matches) {
    out.append(text.substr(prev, b - prev));
    out.append(step.content);
    prev = e;
  }
  out.append(text.substr(prev));
  return out;
}

// Writes one character per input byte; run_decoder goes the other way through char_to_byte. The
// cast keeps the table index in 0..255 where char is signed.
std::string byte_level_map(std::string_view piece) {
  const auto& table = byte_to_char();
  std::string out;
  out.reserve(piece.size() * 2);
  for (const char c : piece) append_utf8(out, table[static_cast<unsigned char>(c)]);
  return out;
}

// Splits `text` by the matches of `pattern` with the given behavior; empty pieces are dropped.
Result<void> split_piece(const SplitStep& step, std::string_view text, std::vector<std::string>& out) {
  // The segments built below cover the whole text in order, without overlap. For "a-b" split by
  // "-" they are [0,1), the match [1,2) and [2,3). Without a match the text is one non-match
  // segment.
  const auto matches = ZOV_TRY(step.pattern.find_all(text));
  struct Segment {
    size_t begin, end;
    bool is_match;
  };
  std::vector<Segment> segs;
  size_t prev = 0;
  for (const auto& [b, e] : matches) {
    if (b > prev) segs.push_back({prev, b, false});
    segs.push_back({b, e, true});
    prev = e;
  }
  if (prev < text.size()) segs.push_back({prev, text.size(), false});
  // Swaps the roles before the behavior is applied, so Removed then keeps the matches and drops
  // the gaps.
  if (step.invert) {
    for (auto& s : segs) s.is_match = !s.is_match;
  }
  std::vector<Segment> merged;
  bool previous_match = false;
  switch (step.behavior) {
    case SplitBehavior::Removed:
      for (const auto& s : segs) {
        if (!s.is_match) merged.push_back(s);
      }
      break;
    case SplitBehavior::Isolated:
      merged = segs;
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const auto& s : segs) {
        // The first of several adjacent matches is glued to the gap before it; later ones stand
        // alone. A match at the very start has nothing to join and becomes its own piece.
        if (s.is_match && !previous_match && !merged.empty()) {
          merged.back().end = s.end;
        } else {
          merged.push_back(s);
        }
        previous_match = s.is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Walks backwards so that the following piece is merged.back() when a match is reached. The
      // pieces come out last first, hence the reverse.
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->is_match && !previous_match && !merged.empty()) {
          merged.back().begin = it->begin;
        } else {
          merged.push_back(*it);
        }
        previous_match = it->is_match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    case SplitBehavior::Contiguous:
      for (size_t i = 0; i < segs.size(); ++i) {
        // The first segment is pushed at i = 0, so back() is valid here.
        if (i > 0 && segs[i].is_match == previous_match) {
          merged.back().end = segs[i].end;
        } else {
          merged.push_back(segs[i]);
        }
        previous_match = segs[i].is_match;
      }
      break;
  }
  for (const auto& s : merged) {
    if (s.end > s.begin) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  }
  return {};
}

// Leftmost-longest matcher of added tokens.
class AddedMatcher {
 public:
  // Stores just the token's address, so the caller must keep the token in place. Empty patterns,
  // such as content a normalizer removes entirely, are dropped: they have no lead byte and would
  // match without moving on.
  void add(const AddedToken* token, std::string_view pattern) {
    if (pattern.empty()) return;
    const auto lead = static_cast<unsigned char>(pattern.front());
    entries_[lead].push_back(Entry{token, std::string(pattern)});
  }
  // Must run after the last add and before split, which takes the first entry that fits: longest
  // first makes "<a><b>" win over "<a>". The stable sort lets the token added earlier win between
  // equal patterns.
  void finish() {
    for (auto& bucket : entries_) {
      std::stable_sort(bucket.begin(), bucket.end(),
                       [](const Entry& a, const Entry& b) { return a.pattern.size() > b.pattern.size(); });
    }
  }

  struct Piece {
    std::string_view text;
    const AddedToken* token;  // null for plain text
  };
  // Splits `text` into plain runs and added-token matches.
  std::vector<Piece> split(std::string_view text) const {
    // The pieces are views into the text, which must outlive them. Plain text is emitted when a
    // match is taken or at the end, as the run that starts at emitted.
    std::vector<Piece> out;
    size_t emitted = 0;  // end of the last match taken, as stripped
    size_t i = 0;
    while (i < text.size()) {
      const Entry* hit = nullptr;
      // Tries just the patterns with the same first byte. compare clips the range at the end of
      // the text, so a pattern longer than the rest does not match.
      for (const auto& e : entries_[static_cast<unsigned char>(text[i])]) {
        if (text.compare(i, e.pattern.size(), e.pattern) == 0) {
          hit = &e;
          break;
        }
      }
      if (!hit) {
        ++i;
        continue;
      }
      size_t start = i, stop = i + hit->pattern.size();
      const AddedToken& tok = *hit->token;
      // Checked on the bare match, before whitespace is taken in. A refused match is passed over
      // whole; emitted stays put, so its text lands in the plain run around it.
      if (tok.single_word && (touches_word_before(text, start) || touches_word_after(text, stop))) {
        i = stop;
        continue;
      }
      // Grows the match to the left, but not past emitted, so it cannot take text from the piece
      // before. With both strip flags, "a <m> b" splits into "a", " <m> " and "b".
      if (tok.lstrip) {
        while (start > emitted) {
          // Steps back over UTF-8 continuation bytes to the lead byte, since a character such as
          // U+3000 takes three bytes.
          size_t p = start - 1;
          while (p > emitted && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
          size_t q = p;
          if (!is_whitespace(next_code_point(text, q))) break;
          start = p;
        }
      }
      if (tok.rstrip) {
        while (stop < text.size()) {
          size_t q = stop;
          if (!is_whitespace(next_code_point(text, q))) break;
          stop = q;
        }
      }
      if (start > emitted) out.push_back({text.substr(emitted, start - emitted), nullptr});
      out.push_back({text.substr(start, stop - start), &tok});
      emitted = i = stop;
    }
    if (emitted < text.size()) out.push_back({text.substr(emitted), nullptr});
    return out;
  }

 private:
  // The edges of the text count as no word character, so a single_word token may open or close it.
  static bool touches_word_before(std::string_view text, size_t pos) {
    if (pos == 0) return false;
    size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return is_word_char(next_code_point(text, p));
  }
  static bool touches_word_after(std::string_view text, size_t pos) {
    if (pos >= text.size()) return false;
    return is_word_char(next_code_point(text, pos));
  }
  struct Entry {
    const AddedToken* token;
    std::string pattern;
  };
  std::array<std::vector<Entry>, 256> entries_;
};

std::string read_error(const std::filesystem::path& path) {
  return fmt::format("read {}: {}", path.string(), std::strerror(errno));
}

// Binary mode keeps the bytes unchanged, line ends included. An empty file gives an empty string.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(read_error(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(read_error(path));
  return std::move(ss).str();
}

}  // namespace

// The loaders fill the step lists, model and added, then call finish_added_tokens once; after that
// the object is just read. The matchers hold pointers into added, so that vector must not change
// afterwards. Moving a Tokenizer keeps them valid, as this struct stays where it is.
struct Tokenizer::Impl {
  std::vector<NormalizerStep> normalizer;
  std::vector<PreTokenizerStep> pre_tokenizer;
  std::vector<DecoderStep> decoder;
  std::optional<Bpe> model;
  std::vector<AddedToken> added;
  std::unordered_map<uint32_t, size_t> added_by_id;  // index into `added`
  AddedMatcher raw_matcher;
  AddedMatcher normalized_matcher;
  size_t full_vocab_size = 0;

  Result<void> finish_added_tokens() {
    // emplace keeps the first entry when two added tokens share an id, so decode uses that one.
    for (size_t i = 0; i < added.size(); ++i) added_by_id.emplace(added[i].id, i);
    for (const auto& t : added) {
      if (t.normalized) {
        // The token's own text is normalized too, because it is looked up in normalized text:
        // under NFC, "e" plus U+0301 has to be stored as U+00E9 to be found.
        normalized_matcher.add(&t, ZOV_TRY(normalize_text(t.content)));
      } else {
        raw_matcher.add(&t, t.content);
      }
    }
    raw_matcher.finish();
    normalized_matcher.finish();
    std::unordered_set<std::string_view> distinct;
    for (const auto& t : added) {
      // Counts contents the model lacks, repeats once: a vocabulary of 100 with added tokens x, x
      // and one the model knows gives 101.
      if (!model->token_to_id(t.content)) distinct.insert(t.content);
    }
    full_vocab_size = model->vocab_size() + distinct.size();
    return {};
  }

  Result<std::string> normalize_text(std::string_view text) const {
    std::string s(text);
    for (const auto& step : normalizer) {
      if (const auto* form = std::get_if<NormalForm>(&step)) {
        s = ZOV_TRY(normalize(s, *form));
      } else {
        s = ZOV_TRY(replace_all(std::get<ReplaceStep>(step), s));
      }
    }
    return s;
  }

  // Runs the pieces through each pre-tokenizer step in turn, then lets the model append the ids.
  // Pieces are encoded one by one, so a merge cannot join characters across a boundary set here.
  Result<void> encode_plain(std::string_view text, std::vector<uint32_t>& ids) const {
    std::vector<std::string> pieces{std::string(text)};
    for (const auto& step : pre_tokenizer) {
      std::vector<std::string> next;
      for (const auto& piece : pieces) {
        if (const auto* split = std::get_if<SplitStep>(&step)) {
          ZOV_TRY(split_piece(*split, piece, next));
          continue;
        }
        const auto& bl = std::get<ByteLevelStep>(step);
        std::string p = piece;
        // Applies to each piece that reaches this step, not just to the start of the text. "hi"
        // becomes " hi", and " hi" stays as it is.
        if (bl.add_prefix_space && (p.empty() || p[0] != ' ')) p.insert(p.begin(), ' ');
        // Splitting comes before the byte mapping because the pattern has to see the piece as
        // text; its optional leading space keeps " hi" together.
        if (bl.split) {
          std::vector<std::string> parts;
          ZOV_TRY(split_piece(*bl.split, p, parts));
          for (const auto& part : parts) next.push_back(byte_level_map(part));
        } else if (!p.empty()) {
          next.push_back(byte_level_map(p));
        }
      }
      pieces = std::move(next);
    }
    for (const auto& piece : pieces) model->encode_piece(piece, ids);
    return {};
  }

  Result<std::vector<std::string>> run_decoder(std::vector<std::string> tokens) const {
    for (const auto& step : decoder) {
      std::vector<std::string> next;
      if (std::holds_alternative<ByteLevelDecode>(step)) {
        // Bytes of all tokens are joined before the UTF-8 conversion, because one character may be
        // spread over tokens: U+00E9 is C3 A9, and neither byte is valid alone. A token with a
        // character outside the byte table goes in as it stands.
        std::string bytes;
        for (const auto& t : tokens) {
          std::string mapped;
          bool all = true;
          size_t pos = 0;
          while (pos < t.size()) {
            const auto b = char_to_byte(next_code_point(t, pos));
            if (!b) {
              all = false;
              break;
            }
            mapped.push_back(static_cast<char>(*b));
          }
          bytes += all ? mapped : t;
        }
        next.push_back(utf8_lossy(bytes));
      } else if (std::holds_alternative<ByteFallbackDecode>(step)) {
        std::string pending;
        // Closes a run of byte tokens. <0xC3> <0xA9> gives one string, U+00E9; <0xFF> <0x41> is
        // not valid as a whole, so it gives two U+FFFD, one per byte.
        auto flush = [&] {
          if (pending.empty()) return;
          if (is_valid_utf8(pending)) {
            next.push_back(pending);
          } else {
            for (size_t k = 0; k < pending.size(); ++k) next.emplace_back("\xEF\xBF\xBD");
          }
          pending.clear();
        };
        for (auto& t : tokens) {
          const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
          // The size test comes first to keep the indexes in range, and the two hex digits
          // guarantee that stoi gets a value of at most 255.
          if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex(t[3]) && hex(t[4])) {
            pending.push_back(static_cast<char>(std::stoi(t.substr(3, 2), nullptr, 16)));
          } else {
            flush();
            next.push_back(std::move(t));
          }
        }
        flush();
      } else if (std::holds_alternative<FuseDecode>(step)) {
        // A Replace after this step can match across former token boundaries; one before it
        // searches each token alone.
        std::string all;
        for (const auto& t : tokens) all += t;
        next.push_back(std::move(all));
      } else {
        for (const auto& t : tokens) next.push_back(ZOV_TRY(replace_all(std::get<ReplaceStep>(step), t)));
      }
      tokens = std::move(next);
    }
    return tokens;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from Tokenizer
// holds no Impl, so it may just be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  const std::string text = ZOV_TRY(read_file(path));
  return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, tested below. Later accesses can
  // still throw on a wrong shape, hence the try block.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("tokenizer file is not a JSON object");
  auto impl = std::make_unique<Impl>();
  try {
    for (const char* key : {"truncation", "padding"}) {
      if (doc.contains(key) && !doc[key].is_null()) return fail(fmt::format("unsupported tokenizer setting: {}", key));
    }
    if (doc.contains("normalizer")) ZOV_TRY(parse_normalizer(doc["normalizer"], 0, impl->normalizer));
    if (doc.contains("pre_tokenizer")) ZOV_TRY(parse_pre_tokenizer(doc["pre_tokenizer"], 0, impl->pre_tokenizer));
    if (doc.contains("decoder")) ZOV_TRY(parse_decoder(doc["decoder"], 0, impl->decoder));
    if (doc.contains("post_processor")) ZOV_TRY(check_post_processor(doc["post_processor"], 0));

    const json& m = doc.at("model");
    // A model without a type is taken as BPE.
    const std::string type = m.is_object() && m.contains("type") ? type_of(m) : "BPE";
    if (type != "BPE") return fail(fmt::format("unsupported model: {}", type));
    if (m.contains("dropout") && !m["dropout"].is_null() && m["dropout"].get<double>() > 0.0) {
      return fail("unsupported BPE setting: dropout");
    }
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
      if (m.contains(key) && !m[key].is_null() && !m[key].get<std::string>().empty()) {
        return fail(fmt::format("unsupported BPE setting: {}", key));
      }
    }
    BpeOptions options;
    options.byte_fallback = flag(m, "byte_fallback", false);
    options.ignore_merges = flag(m, "ignore_merges", false);
    options.fuse_unk = flag(m, "fuse_unk", false);
    if (m.contains("unk_token") && !m["unk_token"].is_null()) options.unk_token = m["unk_token"].get<std::string>();

    std::unordered_map<std::string, uint32_t> vocab;
    for (const auto& [token, id] : m.at("vocab").items()) vocab.emplace(token, token_id(id));
    std::vector<std::pair<std::string, std::string>> merges;
    const json& jm = m.at("merges");
    if (!jm.is_array()) return fail("BPE merges must be a list");
    merges.reserve(jm.size());
    for (const auto& entry : jm) {
      if (entry.is_string()) {
        const auto s = entry.get<std::string>();
        const auto space = s.find(' ');
        // The string form needs exactly one space: "a b" is the pair a, b. A token that itself
        // contains a space needs the pair form below.
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
          return fail(fmt::format("invalid merge {} (need two tokens separated by one space)", debug_quote(s)));
        }
        merges.emplace_back(s.substr(0, space), s.substr(space + 1));
      } else {
        if (!entry.is_array() || entry.size() != 2) return fail("invalid merge (need a pair of tokens)");
        merges.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
      }
    }
    impl->model = ZOV_TRY_CTX("BPE model", Bpe::build(std::move(vocab), merges, std::move(options)));

    if (doc.contains("added_tokens") && !doc["added_tokens"].is_null()) {
      for (const auto& t : doc["added_tokens"]) {
        AddedToken tok;
        tok.id = token_id(t.at("id"));
        tok.content = t.at("content").get<std::string>();
        tok.special = flag(t, "special", false);
        tok.single_word = flag(t, "single_word", false);
        tok.lstrip = flag(t, "lstrip", false);
        tok.rstrip = flag(t, "rstrip", false);
        // Special tokens default to raw matching and others to normalized, so special has to be
        // read first.
        tok.normalized = flag(t, "normalized", !tok.special);
        impl->added.push_back(std::move(tok));
      }
    }
  } catch (const json::exception& e) {
    return fail(fmt::format("invalid tokenizer file: {}", e.what()));
  }
  ZOV_TRY(impl->finish_added_tokens());
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_vocab_merges(const std::filesystem::path& vocab_json,
                                               const std::filesystem::path& merges_txt) {
  const std::string vocab_text = ZOV_TRY(read_file(vocab_json));
  const std::string merges_text = ZOV_TRY(read_file(merges_txt));
  const json doc = json::parse(vocab_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail(fmt::format("{} is not a JSON object", vocab_json.string()));
  std::unordered_map<std::string, uint32_t> vocab;
  try {
    for (const auto& [token, id] : doc.items()) vocab.emplace(token, token_id(id));
  } catch (const json::exception& e) {
    return fail(fmt::format("invalid vocabulary {}: {}", vocab_json.string(), e.what()));
  }
  std::vector<std::pair<std::string, std::string>> merges;
  std::istringstream lines(merges_text);
  std::string line;
  size_t line_no = 0;
  while (std::getline(lines, line)) {
    ++line_no;
    // Accepts CRLF line ends; otherwise the CR would become part of the second token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Just the first line can be a header; later lines that start with # are read as merges, since
    // # can be part of a token.
    if (line_no == 1 && line.rfind("#version", 0) == 0) continue;
    if (line.empty()) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
      return fail(fmt::format("invalid merge on line {} of {}", line_no, merges_txt.string()));
    }
    merges.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  auto impl = std::make_unique<Impl>();
  BpeOptions options;
  options.byte_fallback = true;
  impl->model = ZOV_TRY(Bpe::build(std::move(vocab), merges, std::move(options)));
  impl->pre_tokenizer.emplace_back(ByteLevelStep{false, std::nullopt});
  impl->decoder.emplace_back(ByteLevelDecode{});
  ZOV_TRY(impl->finish_added_tokens());
  return Tokenizer(std::move(impl));
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  (void)add_special_tokens;
  // Regex::find_all requires valid UTF-8, so the check comes before anything reads the text.
  if (!is_valid_utf8(text)) return fail("encode: text is not valid UTF-8");
  const Impl& im = *impl_;
  std::vector<uint32_t> ids;
  for (const auto& raw : im.raw_matcher.split(text)) {
    if (raw.token) {
      ids.push_back(raw.token->id);
      continue;
    }
    // Each run between raw tokens is normalized on its own, so characters do not combine across a
    // raw token. The string must outlive the pieces below, which are views into it.
    const std::string normalized = ZOV_TRY_CTX("encode", im.normalize_text(raw.text));
    for (const auto& piece : im.normalized_matcher.split(normalized)) {
      if (piece.token) {
        ids.push_back(piece.token->id);
      } else {
        ZOV_TRY_CTX("encode", im.encode_plain(piece.text, ids));
      }
    }
  }
  return ids;
}

Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<std::string> out;
  std::vector<std::string> pending;
  // Decodes the gathered tokens and appends the result to out; clear() puts the moved-from vector
  // back into a known state for the next run.
  auto flush = [&]() -> Result<void> {
    if (pending.empty()) return {};
    auto decoded = ZOV_TRY_CTX("decode", im.run_decoder(std::move(pending)));
    pending.clear();
    for (auto& d : decoded) out.push_back(std::move(d));
    return {};
  };
  for (const uint32_t id : ids) {
    if (const auto it = im.added_by_id.find(id); it != im.added_by_id.end()) {
      const AddedToken& tok = im.added[it->second];
      // Skipped before the flush, so the model tokens on either side stay in one run and a
      // character split around a special token still decodes.
      if (skip_special_tokens && tok.special) continue;
      // Added tokens are literal text: they bypass the decoder.
      if (!im.decoder.empty()) ZOV_TRY(flush());
      (im.decoder.empty() ? pending : out).push_back(tok.content);
    } else if (const std::string* token = im.model->id_to_token(id)) {
      pending.push_back(*token);
    }
  }
  // Without decoder steps, added and model tokens were gathered together and are joined by single
  // spaces.
  if (im.decoder.empty()) {
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) joined += (i ? " " : "") + pending[i];
    return joined;
  }
  ZOV_TRY(flush());
  std::string text;
  for (const auto& s : out) text += s;
  return text;
}

// Both sizes count entries; neither is the highest id plus one.
size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  return with_added_tokens ? impl_->full_vocab_size : impl_->model->vocab_size();
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const { return impl_->added; }

}  // namespace vorel_core::tokenizer
