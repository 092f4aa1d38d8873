/*
 * Checks that terminal sequences and control characters are dropped from log text while readable
 * text survives, both for whole strings and for input cut into pieces.
 */
#include <gtest/gtest.h>

#include "zov-ffi/src/log_writer.h"

namespace zov_ffi {
namespace {

TEST(LogStripper, KeepsTextAndLineFeedsAndDropsSequencesAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The explicit length 7 keeps the NUL, where a plain literal would end. Some literals are split
  // because a following letter such as b would be read as part of the hex escape.
  const Case cases[] = {
      {"colour", "\x1b[32minfo\x1b[0m text\n", "info text\n"},
      {"tab and carriage return", "a\tb\r\nc", "ab\nc"},
      {"other controls and DEL", std::string("x\x01\x07\x7fy\0z", 7), "xyz"},
      {"OSC ended by BEL", "\x1b]0;title\x07rest", "rest"},
      {"OSC ended by ST", "\x1b]8;;http://x\x1b\\link", "link"},
      {"DCS", "\x1bPq#0;2;0;0;0\x1b\\after", "after"},
      {"APC", "\x1b_hidden\x1b\\shown", "shown"},
      {"escape with intermediate", "\x1b(Bplain", "plain"},
      {"CSI with private parameters", "\x1b[?25lx\x1b[2;3Hy", "xy"},
      {"CSI cancelled", "\x1b[12\x18z", "z"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad UTF-8", "a\xff" "b\xc3(c\xe0\x80\x80" "d", "a\xef\xbf\xbd" "b\xef\xbf\xbd(c\xef\xbf\xbd" "d"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd"},
      {"unfinished at the end", "x\xe2\x82", "x\xef\xbf\xbd"},
      {"C1 control as UTF-8", "a\xc2\x9b" "b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.name;
}

// The cuts fall inside a colour sequence and inside the three bytes of the euro sign, so the
// stripper must carry both states between feeds.
TEST(LogStripper, ASequenceMayContinueIntoTheNextWrite) {
  AnsiStripper s;
  std::string out;
  s.feed("a\x1b[3", out);
  s.feed("1mb\xe2\x82", out);
  s.feed("\xac", out);
  s.finish(out);
  EXPECT_EQ(out, "ab\xe2\x82\xac");
}

}  // namespace
}  // namespace zov_ffi
