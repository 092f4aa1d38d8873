#include "vorel-metal/src/text/model.h"

namespace vorel_metal::text {

Result<TextModel> TextModel::new_strict_metal_skeleton(const TextDecoderConfig& config) {
  TextDecoder decoder = ZOV_TRY(TextDecoder::new_strict_metal_skeleton(config));
  return TextModel{std::move(decoder), std::make_shared<GuardedStagingBuffers>(), nullptr, nullptr};
}

}  // namespace vorel_metal::text
