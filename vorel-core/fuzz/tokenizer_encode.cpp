// Encode of arbitrary bytes with a small byte-level tokenizer shaped like a real one:
// invalid UTF-8 is an error, anything else round-trips to its NFC form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-core/src/tokenizer/unicode.h"
#include "vorel-core/src/utf8.h"

namespace {

using namespace vorel_core::tokenizer;

// Built on the first call and kept for the life of the process, so later inputs pay only for
// encoding and decoding.
const Tokenizer& tokenizer() {
  static const Tokenizer* tok = [] {
    nlohmann::json vocab = nlohmann::json::object();
    uint32_t next = 0;
    // Each character of the byte alphabet becomes a token of its own, so text that no merge covers
    // can still be encoded.
    for (const char32_t cp : byte_to_char()) {
      std::string s;
      append_utf8(s, cp);
      vocab[s] = next++;
    }
    nlohmann::json merges = nlohmann::json::array();
    // The order is the merge rank, and a pair may use only pieces that exist already: U+0120 (the
    // byte-level form of a space) + "t" and "h" + "e" come before the pair that joins them into "
    // the". Each result also needs a vocabulary entry.
    for (const auto& [a, b] : {std::pair{"\u0120", "t"}, {"h", "e"}, {"\u0120t", "he"}, {"\u0120", "\u0120"}, {"i", "n"}}) {
      merges.push_back(nlohmann::json::array({a, b}));
      vocab[std::string(a) + b] = next++;
    }
    const char* pattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    // The added tokens cover three ways of matching: special, matched on normalised text, and
    // whole words only. "in" is also a merge result, so both paths can produce it. Their ids start
    // at 1000, clear of the vocabulary's.
    nlohmann::json j = {
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}},
            {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
        {"added_tokens",
         {{{"id", 1000}, {"content", "<|im_end|>"}, {"special", true}, {"normalized", false}},
          {{"id", 1001}, {"content", "\u00e9t\u00e9"}, {"special", false}, {"normalized", true}},
          {{"id", 1002}, {"content", "in"}, {"special", false}, {"single_word", true}, {"normalized", false}}}},
    };
    auto t = Tokenizer::from_json(j.dump());
    if (!t) std::abort();
    return new Tokenizer(std::move(*t));
  }();
  return *tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ids = tokenizer().encode(text);
  if (!ids) {
    if (vorel_core::is_valid_utf8(text)) std::abort();  // only invalid text may fail
    return 0;
  }
  // The comparison is with the NFC form because the normaliser composes characters: "e" followed
  // by U+0301 comes back as U+00E9, not as the input bytes.
  auto decoded = tokenizer().decode(*ids, false);
  auto nfc = normalize(text, NormalForm::Nfc);
  if (!decoded || !nfc || *decoded != *nfc) std::abort();
  return 0;
}
