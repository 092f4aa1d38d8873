// WAV input of the host: 16 kHz mono PCM16 or float32, in a RIFF/WAVE file (plain or extensible
// format header). Anything else is refused with the sox command that converts it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorel-core/src/result.h"

namespace zov_host {

inline constexpr std::uint32_t kSampleRate = 16000;

// The samples of a WAV image as floats in [-1, 1]; `source` names the input in messages.
vorel_core::Result<std::vector<float>> read_wav(std::span<const std::uint8_t> bytes, const std::string& source);

// The command that converts `source` into what the host reads.
std::string sox_command(const std::string& source);

}  // namespace zov_host
