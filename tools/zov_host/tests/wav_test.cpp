/*
 * Checks `read_wav` on WAV images built in memory, so no sample files are needed. A `Wav`
 * describes the header and payload, `image` turns it into bytes, and the tests compare the
 * returned floats or look for a phrase in the error text. The default `Wav` has an accepted
 * format, so a case changes just the fields it is about.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tools/zov_host/src/wav.h"

namespace zov_host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts give little-endian order on any host: 0xFFFE is stored as FE FF.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

struct Wav {
  std::uint16_t code = 1, channels = 1, bits = 16;
  std::uint32_t rate = 16000;
  bool extensible = false;
  Bytes data;
  std::int64_t declared_extra = 0;  // added to the data chunk's declared size
  bool odd_chunk_first = false;     // a padded "LIST" chunk of 3 bytes before "fmt "
};

Bytes image(const Wav& w) {
  Bytes b;
  tag(b, "RIFF");
  // The RIFF size stays 0, so the successful reads also show that the reader does not depend on
  // it.
  put32(b, 0);
  tag(b, "WAVE");
  if (w.odd_chunk_first) {
    tag(b, "LIST");
    put32(b, 3);
    // The fourth byte is padding that the declared size of 3 leaves out; a reader that does not
    // skip it would look for "fmt " one byte early.
    for (std::uint8_t v : {1, 2, 3, 0}) b.push_back(v);
  }
  tag(b, "fmt ");
  // The extensible form adds 24 bytes to the basic 16: the 2-byte extension size and the 22 bytes
  // it counts.
  put32(b, w.extensible ? 40 : 16);
  put16(b, w.extensible ? 0xFFFE : w.code);
  put16(b, w.channels);
  put32(b, w.rate);
  put32(b, w.rate * w.channels * w.bits / 8);
  put16(b, static_cast<std::uint16_t>(w.channels * w.bits / 8));
  put16(b, w.bits);
  if (w.extensible) {
    put16(b, 22);
    put16(b, w.bits);
    put32(b, 4);
    // The real format code opens the 16-byte sub-format field; the other 14 bytes are zeros here.
    put16(b, w.code);
    for (int i = 0; i < 14; ++i) b.push_back(0);
  }
  tag(b, "data");
  // The sum is signed 64-bit so that the extra may also be negative; 4 bytes of data with an extra
  // of 100 declare 104.
  put32(b, static_cast<std::uint32_t>(static_cast<std::int64_t>(w.data.size()) + w.declared_extra));
  for (std::uint8_t v : w.data) b.push_back(v);
  return b;
}

Bytes pcm16(std::initializer_list<std::int16_t> v) {
  Bytes b;
  for (auto s : v) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

TEST(HostWav, ReadsPcm16AndFloat32InBothHeaderForms) {
  Wav w;
  // Samples are divided by 32768, so -32768 gives exactly -1 while 32767 stays just below 1.
  w.data = pcm16({0, 16384, -32768, 32767});
  w.odd_chunk_first = true;
  auto s = read_wav(image(w), "a.wav");
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(*s, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

  Wav f;
  f.code = 3, f.bits = 32, f.extensible = true;
  const float values[] = {0.25f, -0.75f};
  f.data.resize(sizeof values);
  std::memcpy(f.data.data(), values, sizeof values);
  auto g = read_wav(image(f), "f.wav");
  ASSERT_TRUE(g) << g.error().what();
  EXPECT_EQ(*g, (std::vector<float>{0.25f, -0.75f}));
}

TEST(HostWav, RefusesOtherFormatsWithTheConversionAndTruncatedFiles) {
  struct Case {
    const char* name;
    Wav wav;
    const char* says;
  };
  Wav rate;
  rate.rate = 44100;
  Wav stereo;
  stereo.channels = 2;
  Wav eight;
  eight.bits = 8;
  Wav short_data;
  short_data.data = pcm16({1, 2});
  short_data.declared_extra = 100;
  Wav half_sample;
  // Three bytes are all present as declared but hold one and a half PCM16 samples, hence a
  // different message from the case above.
  half_sample.data = {1, 2, 3};
  const Case cases[] = {
      {"44.1 kHz", rate, "44100 Hz; the host reads 16 kHz mono PCM16 or float32 WAV; convert it with: sox x.wav -r 16000 -c 1 -b 16 -e signed-integer converted.wav"},
      {"stereo", stereo, "2 channels"},
      {"8-bit", eight, "sample format 1 with 8 bits"},
      {"truncated", short_data, "truncated WAV: the data chunk declares 104 bytes, 4 are present"},
      {"half sample", half_sample, "truncated WAV: a partial sample at the end"},
  };
  for (const Case& c : cases) {
    auto s = read_wav(image(c.wav), "x.wav");
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().what().find(c.says), std::string::npos) << c.name << ": " << s.error().what();
  }
  auto junk = read_wav(Bytes{'R', 'I', 'F', 'F'}, "j");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().what().find("not a RIFF/WAVE file"), std::string::npos);
  Bytes cut = image(Wav{});
  // The format chunk's body starts at byte 20, so 10 of its 16 bytes remain.
  cut.resize(30);  // inside the format chunk
  EXPECT_FALSE(read_wav(cut, "c"));
}

}  // namespace
}  // namespace zov_host
