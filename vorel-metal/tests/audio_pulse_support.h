// The encoder of the layer-sized tiny bundle (32 mel bins, d_model 64, two layers, chunks of 100
// frames of 13 rows), loaded once per process, for the pulse encode tests.
#pragma once

#include <memory>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/tests/audio_kernel_support.h"

namespace vorel_metal::audio_metal::test {

inline audio_metal::encoder::MetalBackedAudioEncoder& tiny_tower_encoder() {
  static std::unique_ptr<audio_metal::encoder::MetalBackedAudioEncoder> encoder = [] {
    static zov_bundle_writer::TempDir dir;
    ok(zov_bundle_writer::write_tiny_model_bundle(
        dir.path(), zov_bundle_writer::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json")));
    model::CheckpointLoadOptions options;
    options.skip_audio_tower = true;
    const model::Checkpoint checkpoint = ok(model::Checkpoint::load_dir_with_options(dir.path(), options));
    return ok(audio_metal::encoder::MetalBackedAudioEncoder::from_checkpoint(checkpoint));
  }();
  return *encoder;
}

}  // namespace vorel_metal::audio_metal::test
