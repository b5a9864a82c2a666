/*
 * Checks the formatter's exact output, identity along chains of wrapped errors, the texts made
 * from errno values, and how a Result gives up its value or its error. The tests share no state.
 * Sentinels are compared by object rather than by text, so copies and wrappers have to lead back
 * to the same node.
 */
#include "platform/errs/errs.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Format, Verbs) {
  const errs::Error e("boom");
  // Both strings are built while the array is initialised, so every format call has run before the
  // first comparison.
  struct Case {
    std::string got, want;
  } cases[] = {
      {errs::sprintf("%s|%v|%d", "a", 7, -3), "a|7|-3"},
      {errs::sprintf("%-15s|", "name"), "name           |"},
      {errs::sprintf("%5s|%-3d|%03d|%3d", "ab", 4, 7, -5), "   ab|4  |007| -5"},
      {errs::sprintf("%0.2f %.1f %v", 3.14159, 2.0, 2.5), "3.14 2.0 2.5"},
      {errs::sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {errs::sprintf("%t %v", true, false), "true false"},
      {errs::sprintf("%c%c", 'o', 0x00e9), "o\xc3\xa9"},
      // runes of one to four bytes; what is no character reads as U+FFFD
      {errs::sprintf("%q %q %q %q", 'a', 0x00e9, 0x20ac, 0x1f600), "'a' '\xc3\xa9' '\xe2\x82\xac' '\xf0\x9f\x98\x80'"},
      {errs::sprintf("%q %q %c", 0xd800, 0x110000, 0xdfff), "'\xef\xbf\xbd' '\xef\xbf\xbd' \xef\xbf\xbd"},
      {errs::sprintf("100%%"), "100%"},
      {errs::sprintf("%v %s", e, errs::Error()), "boom <nil>"},
      {errs::sprintf("%q", "a\"b\\c\n\t\x01\xff caf\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\x01\\xff caf\xc3\xa9\""},
      {errs::sprintf("%q", "\xc2\x85"), "\"\\u0085\""},
      // widths count characters, not bytes
      {errs::sprintf("%-6s|%4s", "caf\xc3\xa9", "\xc3\xa9"), "caf\xc3\xa9  |   \xc3\xa9"},
      {errs::sprintf("%.3s", "h\xc3\xa9llo"), "h\xc3\xa9l"},
      {errs::sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {errs::sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {errs::sprintf("%d", uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {errs::sprintf("%d", int64_t(INT64_MIN)), "-9223372036854775808"},
      {errs::sprintf("%+d % d %x", 5, 5, -255), "+5  5 -ff"},
  };
  // EXPECT rather than ASSERT, so one mismatch does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, WrapAndIs) {
  const errs::Error sentinel("no change");
  errs::Error wrapped = errs::errorf("cannot update: %w", sentinel);
  // The chain is now twice -> wrapped -> sentinel, so finding sentinel takes two steps and finding
  // wrapped takes one.
  errs::Error twice = errs::errorf("outer: %w", wrapped);
  EXPECT_EQ(twice.message(), "outer: cannot update: no change");
  EXPECT_TRUE(errs::is(twice, sentinel));
  EXPECT_TRUE(errs::is(twice, wrapped));
  // the same text is not the same error
  EXPECT_FALSE(errs::is(errs::New("no change"), sentinel));
  // %v formats without wrapping
  EXPECT_FALSE(errs::is(errs::errorf("x: %v", sentinel), sentinel));
  // unwrap() peels off one layer only: it yields wrapped, not the innermost sentinel.
  EXPECT_TRUE(twice.unwrap().same(wrapped));
  EXPECT_FALSE(errs::Error());
  EXPECT_EQ(errs::Error().message(), "");
}

TEST(Error, SystemErrors) {
  EXPECT_EQ(errs::SysText(ENOENT), "No such file or directory");
  EXPECT_EQ(errs::SysText(99999), "Unknown error 99999");
  // EBADF has neither sentinel as its cause, which makes this error the negative case at the end.
  errs::Error e = errs::SysError("read fd 3", EBADF);
  EXPECT_EQ(e.message(), "read fd 3: Bad file descriptor");
  errs::Error missing = errs::PathError("open", "/x/y", ENOENT);
  // The cause supplies identity only; its own text, "file does not exist", does not appear in the
  // message.
  EXPECT_EQ(missing.message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(errs::is(errs::errorf("cannot: %w", missing), errs::ErrNotExist));
  EXPECT_TRUE(errs::is(errs::SysError("mkdir d", EEXIST), errs::ErrExist));
  EXPECT_FALSE(errs::is(e, errs::ErrNotExist));
}

TEST(Result, ValueOrError) {
  errs::Result<int> ok = 5;
  errs::Result<int> bad = errs::New("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // value_or() tests for the error first, so the empty optional is never read.
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_THROW(bad.value(), errs::BadResultAccess);
  // Copy-initialisation allows one user-defined conversion, so a literal cannot go through
  // std::string to Result(T); the templated constructor takes it directly.
  errs::Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

}  // namespace
