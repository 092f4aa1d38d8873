// Runs the numpy references of the test tree (/usr/bin/python3) through files in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zov_test {

// A fresh folder under the build tree, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::path(ZOV_BINARY_DIR) / "test-scratch" / fmt::format("{}-{}", name, getpid())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& file) const { return path_ / file; }

 private:
  std::filesystem::path path_;
};

template <class T>
void write_file(const std::filesystem::path& path, const std::vector<T>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  ASSERT_TRUE(out.good()) << path;
}

template <class T>
std::vector<T> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> values(bytes.size() / sizeof(T));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(T)),
            reinterpret_cast<char*>(values.data()));
  return values;
}

// Runs a script of the test tree with arguments; true when it exits with status 0.
inline bool run_reference(const std::string& script, const std::string& args) {
  const std::string command = fmt::format("'{}' '{}/{}' {}", ZOV_PYTHON, ZOV_SOURCE_DIR, script, args);
  return std::system(command.c_str()) == 0;
}

// Speech spoken by espeak-ng in `voice` and resampled by sox to 16 kHz mono f32, through files in
// `dir`; empty (with a test failure) when either tool fails.
inline std::vector<float> speech_samples(const ScratchDir& dir, const std::string& voice, const std::string& text) {
  const auto wav = dir / (voice + ".wav");
  const auto raw = dir / (voice + ".f32");
  const std::string cmd =
      fmt::format("espeak-ng -v {} -w '{}' '{}' && sox '{}' -r 16000 -c 1 -e floating-point -b 32 -t raw '{}'", voice,
                  wav.string(), text, wav.string(), raw.string());
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd;
    return {};
  }
  return read_file<float>(raw);
}

}  // namespace zov_test
