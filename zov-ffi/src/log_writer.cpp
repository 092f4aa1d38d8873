/*
 * Turns each log event into one line, coloured over its level range, and writes it to a file with
 * the escape sequences taken out again, or to standard error as it stands. The stripper is a state
 * machine fed one byte at a time: `byte` follows escape sequences, `ground_byte` decodes the UTF-8
 * between them and `code_point` filters what is written. Its state carries over from one `feed` to
 * the next, so a stream has to end with `finish`.
 */
#include "zov-ffi/src/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>

#include <cstdio>
#include <cstdlib>

#include "vorel-core/src/tokenizer/unicode.h"
#include "vorel-core/src/utf8.h"

namespace zov_ffi {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;

// CAN and SUB abort a sequence wherever it stands; the text after them is plain again.
bool cancels(unsigned char b) { return b == 0x18 || b == 0x1A; }

constexpr char32_t kReplacement = 0xFFFD;

// ANSI colour of each level, as the terminal sinks use them.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[37m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[1m\033[41m";
    default: return "";
  }
}

std::mutex& stderr_mutex() {
  static std::mutex& m = *new std::mutex;  // never destroyed: threads log past exit
  return m;
}

}  // namespace

void AnsiStripper::code_point(char32_t c, std::string& out) {
  // Line feed is the one control character written; C0, DEL and C1 controls are dropped.
  if (c == 0x0A || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0))) vorel_core::tokenizer::append_utf8(out, c);
}

// Builds a character six bits at a time. For E2 82 AC the lead byte leaves `partial_` at 0x02 with
// two bytes pending, 82 makes it 0x82 and AC makes it 0x20AC, which is long enough for `length_` 3
// and is written as U+20AC. C0 80 ends as 0 with `length_` 2, so it is overlong and becomes
// U+FFFD.
void AnsiStripper::ground_byte(unsigned char b, std::string& out) {
  if (pending_ > 0) {
    if ((b & 0xC0) == 0x80) {
      partial_ = (partial_ << 6) | (b & 0x3F);
      ++length_;
      if (--pending_ == 0) {
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        const bool overlong = (length_ == 2 && partial_ < 0x80) || (length_ == 3 && partial_ < 0x800) ||
                              (length_ == 4 && partial_ < 0x10000);
        const bool invalid = overlong || (partial_ >= 0xD800 && partial_ <= 0xDFFF) || partial_ > 0x10FFFF;
        code_point(invalid ? kReplacement : partial_, out);
      }
      return;
    }
    // The character was cut short: it yields one U+FFFD and the current byte is then decoded
    // afresh, so E2 41 gives U+FFFD and "A".
    pending_ = 0;
    code_point(kReplacement, out);
  }
  if (b < 0x80) {
    if (b == kEsc) {
      state_ = State::Escape;
      return;
    }
    code_point(b, out);
  } else if ((b & 0xE0) == 0xC0) {
    partial_ = b & 0x1F, pending_ = 1, length_ = 1;
  } else if ((b & 0xF0) == 0xE0) {
    partial_ = b & 0x0F, pending_ = 2, length_ = 1;
  } else if ((b & 0xF8) == 0xF0) {
    partial_ = b & 0x07, pending_ = 3, length_ = 1;
  } else {
    code_point(kReplacement, out);
  }
}

void AnsiStripper::byte(unsigned char b, std::string& out) {
  switch (state_) {
    case State::Ground:
      ground_byte(b, out);
      return;
    case State::Escape:
    case State::EscapeIntermediate:
      if (b == kEsc) {
        state_ = State::Escape;
      } else if (cancels(b)) {
        state_ = State::Ground;
      } else if (b < 0x20 || b == 0x7F) {
        // executed inside the sequence: dropped
      } else if (b >= 0x80) {
        // A byte above 0x7F ends the sequence and belongs to the text, so it goes to the decoder;
        // otherwise the character it starts would lose its lead byte.
        state_ = State::Ground;
        ground_byte(b, out);
      } else if (b <= 0x2F) {
        // "ESC ( B" passes here at "(" and ends at "B". After an intermediate byte, "[" and "]"
        // are ordinary final bytes, hence the tests for `State::Escape` below.
        state_ = State::EscapeIntermediate;
      } else if (state_ == State::Escape && b == '[') {
        state_ = State::Csi;
      } else if (state_ == State::Escape && (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_')) {
        state_ = State::ControlString;  // OSC, DCS, SOS, PM, APC: contents dropped
      } else {
        state_ = State::Ground;  // final byte of an escape sequence
      }
      return;
    // Parameter bytes change nothing and vanish: in "ESC [32m", "3" and "2" lie below 0x40 and "m"
    // ends the sequence.
    case State::Csi:
      if (b == kEsc) {
        state_ = State::Escape;
      } else if (cancels(b)) {
        state_ = State::Ground;
      } else if (b >= 0x80) {
        state_ = State::Ground;
        ground_byte(b, out);
      } else if (b >= 0x40 && b <= 0x7E) {
        state_ = State::Ground;  // final byte
      }
      return;
    case State::ControlString:
      if (b == kEsc) {
        state_ = State::StringEscape;
      } else if (b == kBel || cancels(b)) {
        state_ = State::Ground;
      }
      return;
    case State::StringEscape:
      // ESC \ is the string terminator; any other byte after ESC starts a new escape sequence.
      state_ = State::Ground;
      if (b != '\\') {
        // The ESC is already consumed, so the byte is replayed as the one following it. The nested
        // call starts in `Escape` and goes no deeper.
        state_ = State::Escape;
        byte(b, out);
      }
      return;
  }
}

void AnsiStripper::feed(std::string_view bytes, std::string& out) {
  for (char c : bytes) byte(static_cast<unsigned char>(c), out);
}

void AnsiStripper::finish(std::string& out) {
  if (state_ == State::Ground && pending_ > 0) code_point(kReplacement, out);
  pending_ = 0;
  state_ = State::Ground;
}

std::string strip_ansi(std::string_view bytes) {
  std::string out;
  AnsiStripper stripper;
  stripper.feed(bytes, out);
  stripper.finish(out);
  return out;
}

ZovLogWriter::ZovLogWriter() : formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

void ZovLogWriter::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
}

void ZovLogWriter::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  // `log` formats under the same lock, so the old formatter is not destroyed while in use.
  std::lock_guard lock(formatter_mutex_);
  formatter_ = std::move(formatter);
}

void ZovLogWriter::log(const spdlog::details::log_msg& msg) {
  if (!should_log(msg.level)) return;
  spdlog::memory_buf_t formatted;
  {
    std::lock_guard lock(formatter_mutex_);
    formatter_->format(msg, formatted);
  }
  // Colour is forced on, whatever the terminal or the no-colour variable say.
  std::string line;
  const std::string_view text(formatted.data(), formatted.size());
  // The formatter sets this range while formatting, so it is read only afterwards; it stays empty
  // when the pattern marks no colour. With "[info] hi" and the range 1 to 5, only "info" is
  // wrapped in the colour and the reset.
  if (msg.color_range_end > msg.color_range_start && msg.color_range_end <= text.size()) {
    line.append(text.substr(0, msg.color_range_start));
    line.append(level_colour(msg.level));
    line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    line.append("\033[0m");
    line.append(text.substr(msg.color_range_end));
  } else {
    line.assign(text);
  }

  // Looked up for each event, so a changed path takes effect with the next line.
  const char* path = std::getenv("ZOV_FFI_LOG_PATH");
  if (path != nullptr && vorel_core::is_valid_utf8(path)) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const std::string stripped = strip_ansi(line);
      std::size_t done = 0;
      // `write` may accept only part of the line, so the loop resumes at `done`. Once the file is
      // open, the line does not go to standard error as well, even if a write fails.
      while (done < stripped.size()) {
        const ssize_t n = ::write(fd, stripped.data() + done, stripped.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return;
    }
  }
  std::lock_guard lock(stderr_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zov_ffi
