// The library's log writer: every event goes to the file named by ZOV_FFI_LOG_PATH, opened for that
// one event (create, append, 0666 before the umask) and written through the escape-sequence
// stripper, or to standard error when the variable is unset, not UTF-8 or the file cannot be opened.
// Lines carry time, level (ANSI-coloured, always), target and message.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zov_ffi {

// Removes terminal escape sequences from a byte stream: printable characters pass as UTF-8, line
// feed is the one control character kept; escape, control, operating-system-command and
// device-control sequences and every other control character (tab and carriage return included)
// are dropped; bytes that are not valid UTF-8 become U+FFFD.
class AnsiStripper {
 public:
  // Appends the text of `bytes` to `out`; a sequence may continue into the next call.
  void feed(std::string_view bytes, std::string& out);
  // Ends the stream: an unfinished UTF-8 character becomes U+FFFD.
  void finish(std::string& out);

 private:
  enum class State { Ground, Escape, EscapeIntermediate, Csi, ControlString, StringEscape };
  void byte(unsigned char b, std::string& out);
  void ground_byte(unsigned char b, std::string& out);
  void code_point(char32_t c, std::string& out);

  State state_ = State::Ground;
  // The UTF-8 character being decoded in the ground state.
  char32_t partial_ = 0;
  int pending_ = 0;  // continuation bytes still expected
  int length_ = 0;   // bytes of the character so far
};

// One whole buffer through a fresh stripper.
std::string strip_ansi(std::string_view bytes);

// The spdlog sink of the library: a new writer per event, as described above.
class ZovLogWriter final : public spdlog::sinks::sink {
 public:
  ZovLogWriter();
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace zov_ffi
