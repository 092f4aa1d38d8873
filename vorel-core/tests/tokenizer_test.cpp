/*
 * Checks encoding and decoding against fixed ids, against an independent encoder run as a script,
 * and against small tokenizer documents built in the tests. enc() and dec() unwrap the results and
 * turn an error into a test failure plus an empty value, so a test can compare plain values. The
 * tests on the real vocabulary share one instance through real() and first check with
 * REQUIRE_REAL() that its file exists. The synthetic tests start from tiny(), overwrite the JSON
 * keys they are about and pass the document to load(), so an unexpected result points at the
 * changed key.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-core/src/tokenizer/unicode.h"

namespace vorel_core::tokenizer {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<uint32_t>;

// The macro must expand to a string literal, because the path is formed by joining adjacent
// literals at compile time.
const fs::path kTokenizerPath = ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json";
const fs::path kReference = ZOV_SOURCE_DIR "/vorel-core/tests/tokenizer/reference.py";

// The real tokenizer file, loaded once. A missing file fails the test.
const Tokenizer& real() {
  // The function-local static makes the first call load the file and lets concurrent first calls
  // wait for it. The object is held by a plain pointer and not deleted, so no destructor runs at
  // exit.
  static const Tokenizer* tok = [] {
    auto t = Tokenizer::from_file(kTokenizerPath);
    if (!t) return static_cast<Tokenizer*>(nullptr);
    return new Tokenizer(std::move(*t));
  }();
  if (!tok) ADD_FAILURE() << "cannot load " << kTokenizerPath << " (run scripts/fetch-fixtures.sh)";
  return *tok;
}
// A macro and not a function, because ASSERT_TRUE returns from the function it is written in.
// Inside a helper it would leave the helper and the test would go on. It has to stand before the
// first use of real().
#define REQUIRE_REAL() \
  ASSERT_TRUE(fs::exists(kTokenizerPath)) << kTokenizerPath << " missing: run scripts/fetch-fixtures.sh"

// EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. After an
// error the caller goes on with an empty list, so its own comparison usually fails as well.
Ids enc(const Tokenizer& t, std::string_view text) {
  auto r = t.encode(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : Ids{};
}
// With skip set, decode leaves out the added tokens marked special; other added tokens stay in the
// text.
std::string dec(const Tokenizer& t, const Ids& ids, bool skip = false) {
  auto r = t.decode(ids, skip);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::string();
}

TEST(RealTokenizer, VocabularyAndAddedTokens) {
  REQUIRE_REAL();
  const Tokenizer& t = real();
  // The flag adds the added tokens to the count: 151643 + 26 = 151669. Their ids follow the base
  // vocabulary directly, from 151643 up to 151668, as the first and last entries below confirm.
  EXPECT_EQ(t.vocab_size(false), 151643u);
  EXPECT_EQ(t.vocab_size(true), 151669u);
  const auto& added = t.added_tokens();
  ASSERT_EQ(added.size(), 26u);
  EXPECT_EQ(added[0], (AddedToken{151643, "<|endoftext|>", false, false, false, false, true}));
  EXPECT_EQ(added.back(), (AddedToken{151668, "</think>", false, false, false, false, false}));
}

// Expected ids come from tests/tokenizer/reference.py (an independent encoder), written out.
TEST(RealTokenizer, MatchesReferenceIds) {
  REQUIRE_REAL();
  struct Case {
    const char* text;
    Ids ids;
  };
  // Some rows show splitting rules. Each digit is a token of its own, so "1234567" gives 16 to 22.
  // In "a    b" the last of the four spaces goes with the next word: "a", three spaces (262), " b"
  // (293). The two rows with accented Latin text have equal ids although one is spelled with
  // combining marks, because the text is normalized before it is split.
  const Case cases[] = {
      {"system", {8948}},
      {"user", {872}},
      {"assistant", {77091}},
      {"\n", {198}},
      {"<|im_start|>", {151644}},
      {"<|im_end|>", {151645}},
      {"I'm sure they'll say it's fine, we've DON'T you'd", {40, 2776, 2704, 807, 3278, 1977, 432, 594, 6915, 11, 582, 3003, 44273, 17323, 498, 4172}},
      {"1234567 and 3.14 or 2024-01-02", {16, 17, 18, 19, 20, 21, 22, 323, 220, 18, 13, 16, 19, 476, 220, 17, 15, 17, 19, 12, 15, 16, 12, 15, 17}},
      {"a    b\t\tc   ", {64, 262, 293, 197, 1444, 262}},
      {"line1\n\nline2\r\n  indented\n   \n", {1056, 16, 271, 1056, 17, 319, 220, 1257, 15864, 58958}},
      {"Hello, world!!! (really?) \u2014 \"quotes\"... #tag @user 50%", {9707, 11, 1879, 12069, 320, 53660, 10170, 1959, 330, 53282, 52570, 671, 4578, 569, 872, 220, 20, 15, 4}},
      {"\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!", {53645, 26991, 8178, 11, 137144, 0}},
      {"\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4eca\u5929\u5929\u6c14\u5f88\u597d", {108386, 3837, 99489, 1773, 100644, 104307, 101243}},
      {"\u3053\u3093\u306b\u3061\u306f\u4e16\u754c", {89015, 99489}},
      {"\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645", {124122, 29825, 124671, 124476, 129634}},
      {"\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e", {60096, 87244, 78368, 30484, 97, 34370, 14925, 99, 72653, 60096, 42311, 107, 23868}},
      {"\uc548\ub155\ud558\uc138\uc694", {126246, 144370, 91145}},
      {"I \u2764\ufe0f \U0001f355 and \U0001f468\u200d\U0001f469\u200d\U0001f467!", {40, 70470, 30543, 11162, 235, 243, 323, 61804, 101, 378, 235, 145233, 378, 235, 145665, 0}},
      {"caf\u00e9 \u00c5ngstr\u00f6m", {924, 58858, 79252, 968, 495, 85584}},
      {"cafe\u0301 \u212bngstro\u0308m", {924, 58858, 79252, 968, 495, 85584}},
      {"<|im_start|>user\nhi<|im_end|>\n", {151644, 872, 198, 6023, 151645, 198}},
      {"language English", {11528, 6364}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(real(), c.text), c.ids) << c.text;
}

// A multilingual corpus (with a multi-KB text), encoded by the reference at test time.
std::vector<std::string> corpus() {
  std::vector<std::string> texts = {
      "The quick brown fox jumps over the lazy dog. It's 10:45 and we're late!",
      "Gr\u00f6\u00dfenwahn, \u00dcberma\u00df und \u00c4rger \u2014 na und?",
      "\u00c7a va tr\u00e8s bien, merci beaucoup. \u00bfQu\u00e9 tal est\u00e1s, se\u00f1or?",
      "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435, \u043a\u0430\u043a \u0434\u0435\u043b\u0430?",
      "\u4eca\u5929\u662f2024\u5e743\u670815\u65e5\uff0c\u6211\u4eec\u53bb\u516c\u56ed\u3002",
      "\u6771\u4eac\u30bf\u30ef\u30fc\u306f\u3068\u3066\u3082\u9ad8\u3044\u3067\u3059\u306d\u3002",
      "\u0627\u0644\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645 \u0648\u0631\u062d\u0645\u0629 \u0627\u0644\u0644\u0647",
      "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd",
      "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a",
      "\u1f10\u03bd \u1f00\u03c1\u03c7\u1fc7 \u1f26\u03bd \u1f41 \u03bb\u03cc\u03b3\u03bf\u03c2",
      "Emoji: \U0001f600\U0001f680\U0001f1fa\U0001f1f8 \U0001f44d\U0001f3fd done",
      "tabs\tand  double  spaces\n\n\nthree newlines\r\n\r\nCRLF   trailing   ",
      "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>",
      "x = [1, 2, 3]; y = {\"k\": 'v'}  # comment\n\tif (a && b) { return -1; }",
  };
  // Joins 40 entries so that a single encode call crosses many scripts and line ends. That is two
  // rounds over the 14 texts and then the first 12 again; entries 0, 3, 6 and so on end in a
  // newline, the others in a space. The result is appended after the loop, because the loop takes
  // texts.size() as its modulus.
  std::string big;
  for (size_t i = 0; i < 40; ++i) big += texts[i % texts.size()] + (i % 3 ? " " : "\n");
  texts.push_back(big);
  return texts;
}

// Exchanges data with the script through files: a JSON array of strings goes in on standard input,
// and an array of id lists in the same order comes out. The texts thus never appear on the command
// line, where quotes and newlines would need escaping. The process id in the directory name keeps
// test processes that run at the same time apart.
std::vector<Ids> reference_ids(const std::vector<std::string>& texts) {
  const fs::path dir = fs::temp_directory_path() / ("zov-tok-ref-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "in.json") << nlohmann::json(texts).dump(); }
  // The temporary stream above is destroyed at the end of its statement, so in.json is complete on
  // disk before the command reads it.
  const std::string cmd = std::string(ZOV_PYTHON) + " " + kReference.string() + " " + kTokenizerPath.string() +
                          " < " + (dir / "in.json").string() + " > " + (dir / "out.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "out.json");
  // The last argument turns exceptions off. Empty or broken output then gives a discarded value,
  // which becomes an empty list below.
  const auto j = nlohmann::json::parse(in, nullptr, false);
  fs::remove_all(dir);
  if (j.is_discarded()) return {};
  return j.get<std::vector<Ids>>();
}

TEST(RealTokenizer, CorpusMatchesReferenceAndRoundTrips) {
  REQUIRE_REAL();
  const auto texts = corpus();
  const auto expected = reference_ids(texts);
  // Fatal, because the loop indexes expected by the position in texts; a failed script run yields
  // an empty list and must stop here.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const Ids ids = enc(real(), texts[i]);
    EXPECT_EQ(ids, expected[i]) << texts[i];
    EXPECT_EQ(dec(real(), ids), texts[i]);  // the corpus is already NFC
  }
}

// Encoding normalizes the text, so decoding returns the composed spelling and not the original
// bytes. For the same reason both spellings must give equal ids. The jamo row follows the Hangul
// composition formula: first lead, first vowel and trailing index 1 give 0xAC00 + (0 * 21 + 0) *
// 28 + 1 = 0xAC01.
TEST(RealTokenizer, DecodeGivesNfcText) {
  REQUIRE_REAL();
  const struct {
    const char* text;
    const char* nfc;
  } cases[] = {
      {"cafe\u0301", "caf\u00e9"},
      {"\u212bngstro\u0308m", "\u00c5ngstr\u00f6m"},
      {"\u1100\u1161\u11a8", "\uac01"},  // conjoining jamo compose to one syllable
      {"\u00e9", "\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec(real(), enc(real(), c.text)), c.nfc) << c.text;
    EXPECT_EQ(enc(real(), c.text), enc(real(), c.nfc)) << c.text;
  }
}

TEST(RealTokenizer, DecodeSkipsSpecialTokensAndUnknownIds) {
  REQUIRE_REAL();
  // 151644 and 151645 are the two special markers that vanish with skip set; 151667 is "<think>".
  const Ids ids = {151644, 872, 198, 6023, 151645, 198, 151667};
  EXPECT_EQ(dec(real(), ids), "<|im_start|>user\nhi<|im_end|>\n<think>");
  // <think> is an added token that is not special: it stays.
  EXPECT_EQ(dec(real(), ids, true), "user\nhi\n<think>");
  // Both middle ids name no token and add nothing to the text. 151700 lies past the last added id,
  // 151668; 4000000000 still fits uint32_t but would be negative as a signed 32-bit number.
  EXPECT_EQ(dec(real(), {9707, 151700, 4000000000u, 11}), "Hello,");
  EXPECT_EQ(dec(real(), {}), "");
}

TEST(RealTokenizer, SplitCharacterDecodesLossily) {
  REQUIRE_REAL();
  // " \U0001f355" is three tokens: " " F0 9F | 8D | 95.
  const Ids ids = enc(real(), " \U0001f355");
  // The byte split traced here is the basis of the partial decodes below, so it is asserted first
  // and stops the test if it differs.
  ASSERT_EQ(ids, (Ids{11162, 235, 243}));
  EXPECT_EQ(dec(real(), ids), " \U0001f355");
  // A truncated but so far valid sequence becomes one replacement character, however many of its
  // bytes are there: F0 9F gives one, and so does F0 9F 8D on the next line.
  EXPECT_EQ(dec(real(), {11162}), " \ufffd");
  EXPECT_EQ(dec(real(), {11162, 235}), " \ufffd");
  // Continuation bytes without a lead byte are replaced one by one, so 8D 95 gives two replacement
  // characters. In the next check the stray 95 does not swallow the valid text after it.
  EXPECT_EQ(dec(real(), {235, 243}), "\ufffd\ufffd");
  EXPECT_EQ(dec(real(), {243, 9707}), "\ufffdHello");
}

TEST(RealTokenizer, InvalidUtf8InputIsAnError) {
  REQUIRE_REAL();
  // Four ways to be invalid: a byte that UTF-8 never uses, a lead byte at the end of the text, an
  // encoded surrogate (U+D800), and an overlong two-byte form of "/".
  for (const std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto r = real().encode(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "encode: text is not valid UTF-8");
  }
}

TEST(RealTokenizer, ConcurrentEncodeAndDecode) {
  REQUIRE_REAL();
  const auto texts = corpus();
  // The expected ids are computed on this thread first, which also loads the shared tokenizer
  // before the workers start.
  std::vector<Ids> expected;
  for (const auto& t : texts) expected.push_back(enc(real(), t));
  // One counter per thread: each worker writes its own element, so no lock is needed, and the
  // elements are read after the join.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          auto ids = real().encode(texts[i]);
          // When encoding failed there are no ids to decode, so a failed Result stands in and both
          // branches have one type. The condition below tests ids and text before it dereferences
          // them, so its order matters.
          auto text = ids ? real().decode(*ids, false) : Result<std::string>(fail("encode"));
          if (!ids || *ids != expected[i] || !text || *text != texts[i]) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// vocab.json + merges.txt written from the real file: no pattern split, so texts that are
// one piece under the file's pre-tokenizer get the same ids.
TEST(RealTokenizer, VocabAndMergesFilesGiveSameIdsForSinglePieces) {
  REQUIRE_REAL();
  std::ifstream in(kTokenizerPath);
  const auto doc = nlohmann::json::parse(in);
  const fs::path dir = fs::temp_directory_path() / ("zov-vocab-merges-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "vocab.json") << doc["model"]["vocab"].dump(); }
  {
    // The enclosing block closes the stream, and so flushes it, before the tokenizer reads the
    // file.
    std::ofstream merges(dir / "merges.txt");
    // A merges.txt conventionally starts with a version line, which is not a merge.
    merges << "#version: 0.2\n";
    // Each pair goes on one line with a space between its parts. The order is kept, because in BPE
    // an earlier merge has priority over a later one.
    for (const auto& m : doc["model"]["merges"]) {
      merges << m[0].get<std::string>() << ' ' << m[1].get<std::string>() << '\n';
    }
  }
  auto built = Tokenizer::from_vocab_merges(dir / "vocab.json", dir / "merges.txt");
  // Removed before the fatal check, so a failed load leaves no directory behind. The encodes below
  // therefore run with both source files gone.
  fs::remove_all(dir);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  // The two files carry no added tokens, so both counts are the base vocabulary; the real file
  // gives 151669 for the second.
  EXPECT_EQ(built->vocab_size(false), 151643u);
  EXPECT_EQ(built->vocab_size(true), 151643u);
  for (const char* text : {"hello", " world", "Transcription", "!!!", "\n\n", "\u041f\u0440\u0438\u0432\u0435\u0442",
                           "\u3053\u3093\u306b\u3061\u306f\u4e16\u754c", " \U0001f355"}) {
    const Ids ids = enc(*built, text);
    EXPECT_EQ(ids, enc(real(), text)) << text;
    EXPECT_EQ(dec(*built, ids), text);
  }
}

// --- small synthetic files --------------------------------------------------------------

nlohmann::json tiny(nlohmann::json vocab, nlohmann::json merges = nlohmann::json::array()) {
  // Builds a smallest loadable document. With normalizer and pre-tokenizer null, the text reaches
  // the BPE model unchanged and as one piece, and without merges each character maps to its own
  // id. The Fuse decoder joins the token strings.
  nlohmann::json j = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}};
  j["added_tokens"] = nlohmann::json::array();
  j["normalizer"] = nullptr;
  j["pre_tokenizer"] = nullptr;
  j["post_processor"] = nullptr;
  j["decoder"] = {{"type", "Fuse"}};
  j["model"] = {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}};
  return j;
}

// Merges in the ["a", "b"] form.
nlohmann::json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  auto out = nlohmann::json::array();
  // The explicit array() matters: nlohmann turns a braced list of pairs that start with a string
  // into an object, so {{"a", "-"}} would become {"a": "-"}. The position in the list is the merge
  // priority.
  for (const auto& [a, b] : list) out.push_back(nlohmann::json::array({a, b}));
  return out;
}

// Goes through the text form, so the document takes the same from_json path that the error tests
// use.
Tokenizer load(const nlohmann::json& j) {
  auto t = Tokenizer::from_json(j.dump());
  if (!t) ADD_FAILURE() << t.error().display();
  return std::move(t).value();
}

// Merges cannot cross the border between two pieces, so the ids show where the split cut. Isolated
// makes a|-|b, giving 0 1 2; MergedWithPrevious makes a-|b, giving 3 2; MergedWithNext makes a|-b,
// giving 0 5. For "a--b" Isolated keeps the two matches apart (0 1 1 2), while Contiguous joins
// them into "--" (0 6 2). With invert, the text between matches is what gets removed, so "-" alone
// remains.
TEST(Tokenizer, SplitBehaviours) {
  // "a-b" and "a--b" merge whole unless the split separates the pieces.
  const nlohmann::json vocab = {{"a", 0},  {"-", 1},   {"b", 2},    {"a-", 3}, {"a-b", 4},
                                {"-b", 5}, {"--", 6}, {"a--", 7}, {"a--b", 8}};
  const auto merges = pairs({{"a", "-"}, {"a-", "b"}, {"-", "b"}, {"-", "-"}, {"a", "--"}, {"a--", "b"}});
  struct Case {
    const char* behavior;
    bool invert;
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"Isolated", false, "a-b", {0, 1, 2}},
      {"Removed", false, "a-b", {0, 2}},
      {"MergedWithPrevious", false, "a-b", {3, 2}},
      {"MergedWithNext", false, "a-b", {0, 5}},
      {"Isolated", false, "a--b", {0, 1, 1, 2}},
      {"Contiguous", false, "a--b", {0, 6, 2}},
      {"MergedWithPrevious", false, "a--b", {3, 1, 2}},
      {"Removed", true, "a-b", {1}},
      {"Isolated", false, "ab", {0, 2}},
  };
  for (const auto& c : cases) {
    auto j = tiny(vocab, merges);
    j["pre_tokenizer"] = {
        {"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
    EXPECT_EQ(enc(load(j), c.text), c.ids) << c.behavior << " invert=" << c.invert << " " << c.text;
  }
  // Merges in the "a b" form, and a regular-expression pattern.
  auto j = tiny(vocab, nlohmann::json::array({"a -", "a- b"}));
  // Without a split the whole text is one piece: "a" and "-" merge to "a-", and that merges with
  // "b" to id 4.
  EXPECT_EQ(enc(load(j), "a-b"), (Ids{4}));
  j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "-+"}}}, {"behavior", "Isolated"}, {"invert", false}};
  EXPECT_EQ(enc(load(j), "a--b"), (Ids{0, 1, 1, 2}));  // "--" is one piece, but has no merge here
}

TEST(Tokenizer, AddedTokenFlags) {
  const nlohmann::json vocab = {{"a", 0}, {" ", 1}, {"b", 2}, {"\u00e9", 3}};
  auto j = tiny(vocab);
  j["normalizer"] = {{"type", "NFC"}};
  // The flags are passed in the order lstrip, rstrip, single_word, normalized, which is not the
  // order of the JSON keys; keep it in mind when reading the calls below. The tokens made here are
  // all special.
  auto added = [](uint32_t id, const char* content, bool lstrip, bool rstrip, bool single_word, bool normalized) {
    return nlohmann::json{{"id", id},         {"content", content}, {"single_word", single_word},
                          {"lstrip", lstrip}, {"rstrip", rstrip},   {"normalized", normalized},
                          {"special", true}};
  };
  j["added_tokens"] = {added(10, "<x>", true, true, false, false), added(11, "ab", false, false, true, false),
                       added(12, "\u00e9\u00e9", false, false, false, true),
                       added(13, "<xx>", false, false, false, false)};
  const Tokenizer t = load(j);
  struct Case {
    const char* text;
    Ids ids;
  };
  // A token with lstrip and rstrip takes the spaces around it into its match, so "a <x> b" has no
  // id 1. "<xx>" has neither flag, and the space after it stays as id 1.
  const Case cases[] = {
      {"a <x> b", {0, 10, 2}},     // both sides stripped
      {"a<xx> b", {0, 13, 1, 2}},  // longest match, nothing stripped
      {"ab b", {11, 1, 2}},        // a single word
      {"aab", {0, 0, 2}},          // not a single word: plain text
      {"e\u0301e\u0301", {12}},    // matched in the normalized text
      {"\u00e9", {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(t, c.text), c.ids) << c.text;
  // Four vocabulary entries plus four added tokens. The count is of tokens and not the highest id
  // plus one, which would be 14.
  EXPECT_EQ(t.vocab_size(true), 8u);
  // Spaces that were stripped while encoding do not come back: "a <x> b" encodes to these ids and
  // decodes without them.
  EXPECT_EQ(dec(t, {0, 10, 2}), "a<x>b");
  EXPECT_EQ(dec(t, {0, 10, 2}, true), "ab");
}

// A single-word token is cut out only where no word character touches it; word characters are
// those of a Unicode regular expression's \w, so a combining mark keeps the token inside its word.
TEST(Tokenizer, SingleWordTokensStayInsideTheirWord) {
  struct CharCase {
    char32_t cp;
    bool word;
  };
  // The trailing notes give the Unicode general categories. The superscript two is a number (No)
  // and yet no word character, while the circled letter counts because it is alphabetic although
  // its category is a symbol.
  const CharCase chars[] = {
      {U'a', true},     {U'\u00e9', true}, {U'5', true},     {U'_', true},     {U'\u0301', true},  // Mn
      {U'\u0903', true}, {U'\u20dd', true}, {U'\u203f', true}, {U'\u200d', true}, {U'\u2160', true},  // Mc Me Pc ZWJ Nl
      {U'\u24b6', true}, {U'\u3042', true}, {U' ', false},    {U'-', false},    {U'\u00b2', false},  // So alphabetic, Lo; No
      {U'\u20ac', false}, {U'\u200b', false},
  };
  for (const auto& c : chars) EXPECT_EQ(is_word_char(c.cp), c.word) << std::hex << static_cast<uint32_t>(c.cp);

  // Each character is in the vocabulary by itself and there are no merges, so a token that is not
  // cut out shows up as one id per character.
  auto j = tiny({{"a", 0}, {"b", 1}, {"\u0301", 2}, {" ", 3}, {"\u203f", 4}});
  j["added_tokens"] = {{{"id", 10}, {"content", "ab"}, {"single_word", true}, {"special", false}, {"normalized", false}}};
  const Tokenizer t = load(j);
  struct Case {
    const char* text;
    Ids ids;
  };
  // Either neighbour is enough to block the match: the combining mark after "ab" gives 0 1 2 and
  // the one before it gives 2 0 1. A space blocks nothing, so both words in "ab ab" become id 10.
  const Case cases[] = {
      {"ab ab", {10, 3, 10}},
      {"ab\u0301", {0, 1, 2}},
      {"\u0301ab", {2, 0, 1}},
      {"ab\u203f", {0, 1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(t, c.text), c.ids) << c.text;
}

TEST(Tokenizer, ByteFallback) {
  auto j = tiny({{"a", 0}, {"<0xC3>", 1}, {"<0xA9>", 2}, {"<unk>", 3}});
  j["model"]["byte_fallback"] = true;
  j["decoder"] = {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}};
  const Tokenizer t = load(j);
  // U+00E9 is not in the vocabulary, so its UTF-8 bytes C3 A9 are looked up as "<0xC3>" and
  // "<0xA9>". The fallback needs the full set of bytes: U+00FF is C3 BF, and in the next check the
  // C3 that does exist is dropped too.
  EXPECT_EQ(enc(t, "a\u00e9"), (Ids{0, 1, 2}));
  EXPECT_EQ(enc(t, "\u00ff"), (Ids{}));  // <0xBF> is missing and there is no unknown token: dropped
  EXPECT_EQ(dec(t, {0, 1, 2}), "a\u00e9");
  // The byte tokens are gathered into bytes before they are read as UTF-8. A lone C3 followed by
  // "a" is incomplete and becomes a replacement character.
  EXPECT_EQ(dec(t, {1, 0}), "\ufffda");
  // With an unknown token the same character is no longer dropped, and fuse_unk folds the run of
  // two into a single id 3.
  j["model"]["unk_token"] = "<unk>";
  j["model"]["fuse_unk"] = true;
  EXPECT_EQ(enc(load(j), "\u00ff\u00ffa"), (Ids{3, 0}));
}

TEST(Tokenizer, ByteLevelPrefixSpaceAndOwnPattern) {
  // U+0120 stands for the space byte in the byte-level alphabet: 0x20 is shifted by 0x100.
  const nlohmann::json vocab = {{"\u0120", 0}, {"h", 1}, {"i", 2}, {"\u0120h", 3}, {"\u0120hi", 4}, {"!", 5}};
  auto j = tiny(vocab, pairs({{"\u0120", "h"}, {"\u0120h", "i"}}));
  j["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
  j["decoder"] = {{"type", "ByteLevel"}};
  const Tokenizer t = load(j);
  // The prefix space turns "hi hi!" into " hi hi!", so both words become id 4. Without it the
  // first word would be 1 2, as "h" and "i" have no merge of their own. Decoding keeps the added
  // space.
  EXPECT_EQ(enc(t, "hi hi!"), (Ids{4, 4, 5}));
  EXPECT_EQ(dec(t, {4, 4, 5}), " hi hi!");
}

TEST(Tokenizer, LoadErrorsNameTheProblem) {
  const nlohmann::json vocab = {{"a", 0}, {"b", 1}};
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* message;
  };
  const Case cases[] = {
      {"normalizer", {{"type", "Lowercase"}}, "unsupported normalizer: Lowercase"},
      {"pre_tokenizer", {{"type", "Metaspace"}}, "unsupported pre-tokenizer: Metaspace"},
      {"decoder", {{"type", "WordPiece"}}, "unsupported decoder: WordPiece"},
      {"post_processor", {{"type", "TemplateProcessing"}}, "unsupported post-processor: TemplateProcessing"},
      {"truncation", {{"max_length", 5}}, "unsupported tokenizer setting: truncation"},
      {"model", {{"type", "Unigram"}, {"vocab", nlohmann::json::array()}}, "unsupported model: Unigram"},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}},
       "pre-tokenizer Split: compile pattern \"(a\": end pattern with unmatched parenthesis"},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}},
       "unsupported Split behavior: Sideways"},
  };
  // Each case replaces one key of a document that otherwise loads, and the message is compared in
  // full, so its wording is part of what is tested.
  for (const auto& c : cases) {
    auto j = tiny(vocab);
    j[c.key] = c.value;
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.has_value()) << c.key;
    EXPECT_EQ(t.error().what(), c.message);
  }
  // "a" is in the vocabulary and "c" is not; the message has to name the missing half.
  auto bad_merge = Tokenizer::from_json(tiny(vocab, nlohmann::json::array({"a c"})).dump());
  ASSERT_FALSE(bad_merge.has_value());
  EXPECT_EQ(bad_merge.error().what(), "BPE model: merge token \"c\" is not in the vocabulary");
  // Failure alone is checked for these: no text, truncated JSON, a root that is no object, a model
  // of the wrong type, and a negative id, which uint32_t cannot hold.
  for (const std::string text :
       {"", "{", "[]", "{\"model\": 3}", "{\"model\": {\"vocab\": {\"a\": -1}, \"merges\": []}}"}) {
    EXPECT_FALSE(Tokenizer::from_json(text).has_value()) << text;
  }
  // Deep nesting as it comes in a file (parsing and dropping the document do not recurse).
  std::string nested;
  // The nesting is built as text, because dump() on such a deep value would recurse once per
  // level. The two loops must run equally often, or the brackets do not balance.
  for (int i = 0; i < 10000; ++i) nested += R"({"type":"Sequence","normalizers":[)";
  nested += R"({"type":"NFC"})";
  for (int i = 0; i < 10000; ++i) nested += "]}";
  std::string deep = tiny(vocab).dump();
  // 17 is the length of "normalizer":null with its quotes. The search relies on the compact form
  // of dump(), which puts no space after the colon.
  deep.replace(deep.find("\"normalizer\":null"), 17, "\"normalizer\":" + nested);
  auto too_deep = Tokenizer::from_json(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().what(), "tokenizer components nested too deeply");
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "read /nonexistent/tokenizer.json: No such file or directory");
}

}  // namespace
}  // namespace vorel_core::tokenizer
