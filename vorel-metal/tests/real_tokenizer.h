// The real tokenizer of the session tests (fixtures/tokenizer-qwen3/tokenizer.json), loaded once.
#pragma once

#include <gtest/gtest.h>

#include "vorel-core/src/tokenizer/tokenizer.h"

namespace vorel_metal::session::test {

inline const vorel_core::tokenizer::Tokenizer& real_tokenizer() {
  // The lambda runs on the first call only, under C++'s thread-safe initialisation of local
  // statics. The object is allocated with new and never deleted, so references to it stay valid
  // even while other statics are destroyed at exit.
  static const vorel_core::tokenizer::Tokenizer* tokenizer = [] {
    auto t = vorel_core::tokenizer::Tokenizer::from_file(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
    return t ? new vorel_core::tokenizer::Tokenizer(std::move(*t)) : nullptr;
  }();
  if (!tokenizer) ADD_FAILURE() << "fixtures/tokenizer-qwen3/tokenizer.json missing: run scripts/fetch-fixtures.sh";
  return *tokenizer;
}

}  // namespace vorel_metal::session::test
