/*
 * Decodes a WAV file held in memory into float samples. read_wav checks the RIFF header, then
 * walks the chunks in file order, remembering the format chunk and returning at the first data
 * chunk that follows it. Nothing is resampled or mixed down: an unsupported format is refused with
 * a sox command that converts it. The small readers at the top check no bounds, so read_wav
 * compares sizes before using them.
 */
#include "tools/zov_host/src/wav.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

namespace zov_host {

namespace {

using vorel_core::fail;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Bytes are combined by shifts because WAV is little-endian, which gives the same value on a host
// of either byte order: 0x80 0x3E reads as 16000.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tag(std::span<const std::uint8_t> b, std::size_t at, const char* t) { return std::memcmp(&b[at], t, 4) == 0; }

}  // namespace

std::string sox_command(const std::string& source) {
  return fmt::format("sox {} -r 16000 -c 1 -b 16 -e signed-integer converted.wav", source);
}

vorel_core::Result<std::vector<float>> read_wav(std::span<const std::uint8_t> bytes, const std::string& source) {
  const auto refuse = [&](std::string why) {
    return fail(fmt::format("{}: {}; the host reads 16 kHz mono PCM16 or float32 WAV; convert it with: {}", source,
                            why, sox_command(source)));
  };
  if (bytes.size() < 12 || !tag(bytes, 0, "RIFF") || !tag(bytes, 8, "WAVE")) return refuse("not a RIFF/WAVE file");
  struct Format {
    std::uint16_t code, channels, bits;
    std::uint32_t rate;
  };
  std::optional<Format> format;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = u32(bytes, at + 4);
    const std::size_t body = at + 8;
    // Cannot wrap, because the loop condition has made sure that the 8 header bytes are present.
    const std::size_t available = bytes.size() - body;
    if (tag(bytes, at, "fmt ")) {
      if (size < 16 || size > available) return refuse("truncated format chunk");
      // The fields are taken in the struct's order, not the file's: the bit depth at offset 14
      // comes before the rate at offset 4.
      Format f{u16(bytes, body), u16(bytes, body + 2), u16(bytes, body + 14), u32(bytes, body + 4)};
      if (f.code == kFormatExtensible) {
        // The sub-format GUID takes bytes 24 to 39 of the chunk, so a shorter one cannot hold it.
        if (size < 40) return refuse("truncated extensible format chunk");
        f.code = u16(bytes, body + 24);  // the first two bytes of the sub-format GUID
      }
      format = f;
    } else if (tag(bytes, at, "data")) {
      if (!format) return refuse("data chunk before the format chunk");
      const Format f = *format;
      const bool pcm16 = f.code == kFormatPcm && f.bits == 16;
      const bool float32 = f.code == kFormatFloat && f.bits == 32;
      if (!pcm16 && !float32) return refuse(fmt::format("sample format {} with {} bits", f.code, f.bits));
      if (f.channels != 1) return refuse(fmt::format("{} channels", f.channels));
      if (f.rate != kSampleRate) return refuse(fmt::format("{} Hz", f.rate));
      if (size > available) {
        return fail(fmt::format("{}: truncated WAV: the data chunk declares {} bytes, {} are present", source, size,
                                available));
      }
      const std::size_t width = pcm16 ? 2 : 4;
      if (size % width != 0) return fail(fmt::format("{}: truncated WAV: a partial sample at the end", source));
      std::vector<float> samples(size / width);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (pcm16) {
          // The cast to a signed type restores negative values before scaling: -32768 becomes
          // -1.0, 16384 becomes 0.5, and 32767 stays just under 1.
          samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(bytes, body + 2 * i))) / 32768.0f;
        } else {
          const std::uint32_t bits = u32(bytes, body + 4 * i);
          // Copying the bits keeps the float exactly as stored; a plain conversion would turn the
          // bit pattern into a number.
          std::memcpy(&samples[i], &bits, 4);
        }
      }
      return samples;
    }
    // A chunk of another type that runs past the end leaves nothing to walk to, so the search ends
    // in one of the errors below.
    if (size > available) break;
    // With a body at 44 and a size of 5, the next chunk starts at 50.
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  if (!format) return refuse("no format chunk");
  return fail(fmt::format("{}: truncated WAV: no data chunk", source));
}

}  // namespace zov_host
