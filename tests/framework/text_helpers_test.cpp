/*
 * Fixes the exact results of the tokenizer and of the substring, key=value and brace-block
 * helpers, edge cases included. The key extractors hand back their value through a reference
 * argument, and ExtractBracedBlock also cuts the text it is given, so successive calls walk
 * through the blocks. A missing key or block ends in std::out_of_range, whereas a substring that
 * is not found comes back as 0.
 */
#include "framework/text_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using Tokens = std::vector<std::string>;

TEST(TextHelpers, SplitStringCases) {
  const struct {
    std::string text, delimiters;
    // When set, a trailing delimiter adds one more, empty token: "ab\tcd\t" gives three tokens
    // instead of two.
    bool keepEmptyLast;
    Tokens expected;
  } cases[] = {
      {"ab\tcd", " \t\n", false, {"ab", "cd"}},
      {"ab\tcd\t", " \t\n", true, {"ab", "cd", ""}},
      {"ab\tcd\t", " \t\n", false, {"ab", "cd"}},
      {"  x   y ", " ", false, {"x", "y"}},
      {"\"a b c\" d", " ", false, {"\"a b c\"", "d"}},
      {"\"a \\\" b\" c", " ", false, {"\"a \\\" b\"", "c"}},
      {"\"a \\\\\" b", " ", false, {"\"a \\\\\"", "b"}},
      {"\"ab\"x y", " ", false, {"\"ab\"", "y"}},  // the character behind a closing quote is skipped
      {" \t ", " \t", false, {}},
      {" \t ", " \t", true, {"", ""}},
      {"", " ", true, {""}},
      {"", " ", false, {}},
      {"\"open to end", " ", false, {"\"open to end"}},
      {"a,b,,c", ",", false, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    Tokens tokens;
    EXPECT_EQ(SplitString(c.text, c.delimiters, tokens, c.keepEmptyLast), static_cast<int>(c.expected.size()))
        << c.text;
    EXPECT_EQ(tokens, c.expected) << c.text;
  }
  Tokens existing{"old"};
  // Tokens are appended and the count covers the whole vector: one old plus one new.
  EXPECT_EQ(SplitString("new", " ", existing, false), 2);
}

TEST(TextHelpers, FindAndCutSubstring) {
  EXPECT_EQ(FindSubstring("abcdef", "cd"), 2);
  EXPECT_EQ(FindSubstring("abcdef", "ab"), 0);
  // No match gives 0 too, so the result alone cannot tell it from a match at the start.
  EXPECT_EQ(FindSubstring("abcdef", "zz"), 0);
  std::string s = "abcdef";
  // The last argument is an offset from the first character kept, not a length: 2 keeps three
  // characters. A negative start or extent keeps the whole string.
  EXPECT_EQ(CutSubstring(s, 0, 2), "abc");
  s = "abcdef";
  EXPECT_EQ(CutSubstring(s, 0, -1), "abcdef");
  EXPECT_EQ(CutSubstring(s, -1, 3), "abcdef");
  EXPECT_EQ(CutSubstring(s, 2, 1), "cd");
  s = "abc";
  EXPECT_EQ(CutSubstring(s, 1, 100), "bc");  // an extent past the end keeps the rest, never reads beyond it
}

TEST(TextHelpers, KeyValuePairs) {
  const std::string text = "xx=3; x=1.5; y=2; name= river one;";
  double x = 0;
  ExtractKeyDouble(text, "x", x);  // first occurrence wins: inside "xx"
  EXPECT_EQ(x, 3.0);
  ExtractKeyDouble("a=1; x=1.5; y=2;", "x", x);
  EXPECT_EQ(x, 1.5);
  int y = 0;
  ExtractKeyInt(text, "y", y);
  EXPECT_EQ(y, 2);
  std::string name;
  ExtractKeyString(text, "name", name);
  // The leading blank is skipped and the value stops at the next one.
  EXPECT_EQ(name, "river");
  ExtractKeyInt("k=17", "k", y);  // no semicolon: value runs to the end
  EXPECT_EQ(y, 17);
  EXPECT_THROW(ExtractKeyInt(text, "missing", y), std::out_of_range);
}

TEST(TextHelpers, BracedBlocks) {
  std::string text = "head { a=1; b=2; } tail { c=3; }";
  // The opening brace is dropped, the closing one stays.
  EXPECT_EQ(ExtractBracedBlock(text), " a=1; b=2; }");
  EXPECT_EQ(text, " tail { c=3; }");
  EXPECT_EQ(ExtractBracedBlock(text), " c=3; }");
  EXPECT_EQ(text, "");
  std::string open = "x { a=1;";
  EXPECT_EQ(ExtractBracedBlock(open), " a=1;");
  // An unclosed block is consumed, so that a loop over the blocks ends.
  EXPECT_EQ(open, "");
  EXPECT_THROW(ExtractBracedBlock(open), std::out_of_range);
  std::string none = "no block";
  EXPECT_THROW(ExtractBracedBlock(none), std::out_of_range);
}

TEST(TextHelpers, ToUpperCopyOnlyTouchesAsciiLetters) { EXPECT_EQ(ToUpperCopy("warning-1ä"), "WARNING-1ä"); }

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
