/*
 * Drives ExpressionParser with text lines and checks the text that Parse returns, either "Ans = "
 * with a value or "Error: " with a message and a column. One test compares exact texts from a
 * table, two pass in a VariableList and inspect it from outside, and the last feeds random text
 * and checks only how the result begins. Variables and Ans outlive a Parse call, so the order of
 * lines on one parser matters.
 */
#include "lateral/expression_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Lines must hold at least one entry, because the failure message calls back() on it.
struct Case {
  std::vector<std::string> lines;  // evaluated in order on one parser; the last result is checked
  std::string expected;
};

TEST(ExpressionParser, CasesGiveTheirExactResultText) {
  // Several rows pin down grouping. 2^3^2 is 64 because powers group from the left, (2^3)^2, and
  // -2^2 is 4 because the minus is applied before the power. 2 = 2 & 1 is 1 because the comparison
  // comes before &; the other grouping would give 0. In a = b = 3 the first sign assigns and the
  // second compares, so a becomes 1. Columns count from 1, and a missing parenthesis is reported
  // one past the end: column 7 for the six characters of (1 + 2.
  const std::vector<Case> cases = {
      {{"x = 5", "X"}, "Ans = 5"},
      {{"x = 5"}, "Ans = 5"},
      {{"1 + 2 = 3"}, "Ans = 1"},
      {{"2 = 2 & 1"}, "Ans = 1"},
      {{"2^3^2"}, "Ans = 64"},
      {{"-2^2"}, "Ans = 4"},
      {{"2^-1"}, "Ans = 0.5"},
      {{"5!"}, "Ans = 120"},
      {{"0!"}, "Ans = 1"},
      {{"(-3)!"}, "Ans = -3"},
      {{"-3!"}, "Ans = -3"},
      {{"5! !"}, "Ans = 6.6895e+198"},
      {{"2.5!"}, "Error: Integer value expected in function factorial (col -1)"},
      {{"FACTORIAL(2.5) + 1"}, "Error: Integer value expected in function factorial (col 16)"},
      {{"factorial(4)"}, "Ans = 24"},
      {{"7 % 3"}, "Ans = 1"},
      {{"-7 % 3"}, "Ans = -1"},
      {{"7.9 % 3"}, "Ans = 1"},
      {{"5 || 3"}, "Ans = 6"},
      {{"1 << 33"}, "Ans = 2"},
      {{"-8 >> 1"}, "Ans = -4"},
      {{"6 & 3 | 8"}, "Ans = 10"},
      {{"sin (0)"}, "Ans = 0"},
      {{"-cos(0)"}, "Ans = -1"},
      {{"sign(-2) + sign(0) + abs(-3) + sqrt(16) + log10(1000) + log(EULER) + exp(0)"}, "Ans = 11"},
      {{"atan(1) * 4 - PI"}, "Ans = 0"},
      {{"sin 0"}, "Error: Unknown variable sin (col 1)"},
      {{"pi = 3", "pi"}, "Ans = 3.14159"},
      {{"2 == 3"}, "Error: Unknown operator == (col 3)"},
      {{"2 3"}, "Error: Unexpected part: 3 (col 3)"},
      {{"2 x"}, "Error: Unexpected part: x (col 3)"},
      {{""}, "Error: Empty expression (col 1)"},
      {{" \t "}, "Error: Empty expression (col 4)"},
      {{"(1 + 2"}, "Error: Parentesis ) missing (col 7)"},
      {{"1 + 2)"}, "Error: Unknown operator ) (col 6)"},
      {{"1/0"}, "Ans = inf"},
      {{"-1/0"}, "Ans = -inf"},
      {{"a # b"}, "Error: Syntax error in part: # b (col 3)"},
      {{"1\n"}, "Error: Syntax error in part: \n (col 2)"},
      {{"7 % 0"}, "Error: Division by zero in operator % (col 6)"},
      {{"-2147483648 % -1"}, "Ans = 0"},
      {{"1e10 & 1"}, "Error: Integer value out of range in operator & (col 9)"},
      {{"0/0 | 1"}, "Error: Integer value out of range in operator | (col 8)"},
      {{"2 +"}, "Error: Unexpected end of expression (col 4)"},
      {{"2 * )"}, "Error: Value expected (col 5)"},
      {{"+2"}, "Error: Value expected (col 1)"},
      {{"--3"}, "Error: Value expected (col 2)"},
      {{"x=+3"}, "Error: Unknown variable x (col 1)"},
      {{"x = 1", "x=+3"}, "Error: Unknown operator =+ (col 2)"},
      {{"a = b = 3"}, "Error: Unknown variable b (col 5)"},
      {{"b = 3", "a = b = 3", "A"}, "Ans = 1"},
      {{"foo(1)"}, "Error: Unknown function foo (col 7)"},
      {{"1.2.3 + 2e"}, "Ans = 3.2"},
      {{"1.5E+2"}, "Ans = 150"},
      {{"2 <> 3"}, "Ans = 1"},
      {{"0/0 = 0/0"}, "Ans = 0"},
      {{"0/0 <> 0/0"}, "Ans = 1"},
      {{"3 >= 3 + (2 <= 1)"}, "Ans = 1"},
      {{"4", "Ans * 2"}, "Ans = 8"},
      {{"4", "Ans +", "Ans"}, "Ans = 4"},
      {{std::string(255, '1')}, "Ans = 1.11111e+254"},
      {{std::string(256, '1')}, "Error: Too long expression, maximum number of characters exceeded (col 256)"},
      {{"a_very_long_variable_name_beyond_thirty_one_characters = 2",
        "A_VERY_LONG_VARIABLE_NAME_BEYOND_THIRTY_ONE_CHARACTERS"},
       "Ans = 2"},
      {{"1e999!"}, "Ans = inf"},
  };
  for (const auto& c : cases) {
    // A new parser for each case keeps variables and Ans from leaking into the next one.
    ExpressionParser parser;
    std::string result;
    // Results of earlier lines are overwritten unchecked; those lines only prepare variables or
    // Ans.
    for (const auto& line : c.lines) result = parser.Parse(line);
    EXPECT_EQ(result, c.expected) << "last line: \"" << c.lines.back() << "\"";
  }
}

// A line that fails leaves its target as it was: y stays unknown, z keeps 3, and Ans keeps the 7
// of the last good line.
TEST(ExpressionParser, AssignmentsBeforeAnErrorStayAndAnsIsUnchanged) {
  VariableList list;
  ExpressionParser parser(&list);
  parser.Parse("7");
  EXPECT_EQ(parser.Parse("y = 2 + (1"), "Error: Parentesis ) missing (col 11)");
  double ans = 0, y = 0;
  // GetValue returns 1 for a known name and 0 otherwise, and finds Ans in lower case.
  ASSERT_EQ(list.GetValue("ans", ans), 1);
  EXPECT_EQ(ans, 7);
  EXPECT_EQ(list.GetValue("y", y), 0);

  parser.Parse("z = 3");
  EXPECT_EQ(parser.Parse("z = 4 + q"), "Error: Unknown variable q (col 9)");
  double z = 0;
  list.GetValue("Z", z);
  EXPECT_EQ(z, 3);
}

TEST(ExpressionParser, SharedTableIsSeenByTheCallerAndClearForgetsAll) {
  VariableList list;
  list.SetValue("Rain", 12.5);
  ExpressionParser parser(&list);
  EXPECT_EQ(parser.Parse("v = RAIN * 2"), "Ans = 25");
  double v = 0;
  ASSERT_EQ(list.GetValue("V", v), 1);
  EXPECT_EQ(v, 25);
  list.Clear();
  // The -1 shows that a failed lookup leaves the output argument alone.
  double untouched = -1;
  EXPECT_EQ(list.GetValue("ans", untouched), 0);
  EXPECT_EQ(untouched, -1);
  EXPECT_EQ(parser.Parse("v"), "Error: Unknown variable v (col 1)");
}

// Seeded random texts from pieces that the grammar knows and bytes it does not: every input
// must end in a result or an error text.
TEST(ExpressionParser, SurvivesOneHundredThousandRandomInputs) {
  const std::vector<std::string> pieces = {
      "(",      ")",   "-",   "+",          "*",           "/",     "%",    "^",    "!",
      "&",      "|",   "||",  "<<",         ">>",          "=",     "<>",   "<",    ">",
      "<=",     ">=",  "==",  " ",          "\t",          "0",     "1",    "2.5",  "1e308",
      "1e-320", ".",   "7",   "2147483648", "-2147483648", "x",     "y",    "X",    "pi",
      "EULER",  "Ans", "sin", "cos(",       "factorial(",  "sqrt(", "log(", "foo(", "1.2.3",
      "3e",     "e",   "_",   "#",          "\n",          "\r",    "\x01", "\xff", "9999999999999999999999"};
  // The fixed seed makes a failing input number repeatable with the same standard library.
  std::mt19937 random(20261212u);
  std::uniform_int_distribution<int> lengthDist(0, 40);
  std::uniform_int_distribution<std::size_t> pieceDist(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byteDist(0, 255);
  std::uniform_int_distribution<int> kindDist(0, 9);
  // One table serves the whole run, so later texts can meet variables set by earlier ones.
  VariableList list;
  ExpressionParser parser(&list);
  int successes = 0, errors = 0;
  for (int n = 0; n < 100000; ++n) {
    std::string text;
    // Every piece has at least one character, so 300 pieces always exceed the 255 that the parser
    // accepts.
    const int length = n % 1000 == 0 ? 300 : lengthDist(random);
    for (int k = 0; k < length; ++k) {
      if (kindDist(random) == 0) {
        // Raw bytes include zero, which std::string keeps inside the text.
        text.push_back(static_cast<char>(byteDist(random)));
      } else {
        text += pieces[pieceDist(random)];
      }
    }
    if (n % 5000 == 0) list.Clear();
    const std::string& result = parser.Parse(text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (result.rfind("Ans = ", 0) == 0) {
      ++successes;
    } else if (result.rfind("Error: ", 0) == 0) {
      ++errors;
    } else {
      FAIL() << "input " << n << " gave \"" << result << "\"";
    }
  }
  EXPECT_EQ(successes + errors, 100000);
  // Both outcomes must occur, or the run would have exercised only one side of the parser.
  EXPECT_GT(successes, 0);
  EXPECT_GT(errors, 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
