// The speculation's token sets over the model's tokenizer: the force-ban set (end tokens,
// punctuation and newline texts, the special "<|...|>" tokens) and the k best ids of a logits row
// outside it.
#pragma once

#include <cstdint>
#include <vector>

#include "vorel-metal/src/session/model.h"
#include "vorel-metal/src/session/token_text.h"
#include "vorel-metal/src/text/host_logits.h"

namespace vorel_metal::session {

// 151643, 151645, then the ids of the encodings (no special tokens) of the 32 force-ban texts in
// order (a text that fails to encode adds nothing), then every added token "<|...|>" but
// "<|im_start|>"; no id twice. Rebuilt on every call.
std::vector<std::uint32_t> build_blind_ar_force_ban_set(const Model& model);

// The ids of the k largest finite values of row 0 outside the force-ban set, best first; equal
// values in ascending id order. Empty for k 0, no rows or an unreadable row; never fails.
std::vector<std::uint32_t> extract_topk_with_bans(const text::HostLogits& logits, std::uint64_t k, const Model& model);

}  // namespace vorel_metal::session
