/*
 * Checks the text forms of Exception and the flow of errors through Result. The exact position
 * tests capture one SourceLocation and pass it in, so the expected line and column are known. The
 * Result tests use three small functions: parse_positive fails on zero and negatives, doubled
 * passes its error on through ZOV_TRY, and check adds a prefix to it through ZOV_TRY_CTX. Taking
 * the value of a failed Result throws Panic, as panic itself does.
 */
#include <gtest/gtest.h>

#include "vorel-core/src/exception.h"
#include "vorel-core/src/result.h"

namespace vorel_core {
namespace {

TEST(Exception, DisplayQuotesMessageAndAppendsPosition) {
  const auto here = SourceLocation::current();
  Exception e("Metal buffer write out of bounds", here);
  EXPECT_EQ(e.display(), fmt::format("\"Metal buffer write out of bounds\" at {}:{}:{}", here.file_name(),
                                     here.line, here.column));
  EXPECT_EQ(fmt::format("{}", e), e.display());
}

TEST(Exception, DisplayEscapes) {
  struct Case {
    std::string message;
    std::string quoted;
  };
  // The NUL case gives its length, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb", "\"a\\nb\""},
      {"back\\slash\ttab\r", "\"back\\\\slash\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"ünïcode", "\"ünïcode\""},
      // C1 controls (CSI U+009B, NEL U+0085) are escaped; U+00A0 and U+0100 are printable.
      {"a\u009b2Jb\u0085c", "\"a\\u{9b}2Jb\\u{85}c\""},
      {"nbsp\u00a0\u0100", "\"nbsp\u00a0\u0100\""},
  };
  for (const auto& c : cases) {
    Exception e(c.message);
    // The location varies with this test's place in the source, so the comparison stops after the
    // quoted message and the four characters of " at ": 6 characters for the empty message.
    EXPECT_EQ(e.display().substr(0, c.quoted.size() + 4), c.quoted + " at ") << c.message;
  }
}

TEST(Exception, DebugForm) {
  const auto here = SourceLocation::current();
  Exception e("x\"y", here);
  EXPECT_EQ(e.debug(), fmt::format("Exception {{ what: \"x\\\"y\", location: Location {{ file: \"{}\", line: {}, "
                                   "col: {} }} }}",
                                   here.file_name(), here.line, here.column));
}

TEST(Exception, ContextPrefixesMessage) {
  Exception inner("no device");
  // The wrapped exception takes the location of the context() call, so this must stay on a later
  // line than inner.
  Exception outer = inner.context("create Metal session");
  EXPECT_EQ(outer.what(), "create Metal session: no device");
  EXPECT_GT(outer.location().line, inner.location().line);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(fmt::format("not positive: {}", v));
  return v;
}

Result<int> doubled(int v) {
  int x = ZOV_TRY(parse_positive(v));
  return 2 * x;
}

Result<void> check(int v) {
  ZOV_TRY_CTX("check", parse_positive(v));
  return {};
}

TEST(Result, ValueErrorAndCombinators) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(), "not positive: -1");

  // 3 passes, then 3 - 5 = -2 fails inside the continuation.
  auto chained = parse_positive(3).and_then([](int x) { return parse_positive(x - 5); });
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().what(), "not positive: -2");
  auto mapped = parse_positive(3).transform([](int x) { return std::to_string(x); });
  EXPECT_EQ(mapped.value(), "3");

  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().what(), "check: not positive: 0");
  EXPECT_EQ(parse_positive(0).value_or(7), 7);
}

TEST(Result, ValueOnErrorPanics) {
  auto bad = parse_positive(0);
  EXPECT_THROW((void)bad.value(), Panic);
  EXPECT_THROW(panic("unreachable"), Panic);
  try {
    panic("worker gone");
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "worker gone");
  }
}

}  // namespace
}  // namespace vorel_core
