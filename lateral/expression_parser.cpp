/*
 * Evaluates a formula while reading it, by recursive descent with one token of lookahead and no
 * syntax tree. Parse loads the text and the first token; a grammar level then calls the next
 * tighter one for its operands and loops over its own operators, so call depth sets the
 * precedence. The levels share position, token, tokenType and tokenOperator, and on return leave
 * the first token they did not consume as the current one. Failures below Parse are thrown as
 * Error and become the result text there. Variables and the last answer sit in a table that
 * outlasts a single call.
 */
#include "lateral/expression_parser.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kalmo {

namespace {

constexpr double kEuler = 2.718281828459045;
constexpr double kPi = 3.141592653589793;
// The minus sign is left out because NextToken takes it on its own: "2*-3" must split into "*" and
// "-", not into one run "*-".
constexpr const char* kOperatorCharacters = "&|<>=+/*%^!";

// Above 170! a double overflows; stopping there keeps huge arguments from looping for ever.
constexpr double kLargestFiniteFactorialArgument = 170;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// strchr also finds the terminating zero of the list, so a NUL character inside the text has to be
// excluded first.
bool IsOperatorCharacter(char c) { return c != '\0' && std::strchr(kOperatorCharacters, c) != nullptr; }
// The cast is needed here and below because the cctype functions are undefined for negative char
// values, which bytes above 127 can give.
bool IsDigitOrPoint(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string UpperCase(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Multiplies downwards, so 4 gives 4 * 3 * 2 = 24, and 0 or 1 leaves the product at 1. A NaN
// differs from its own truncation and is rejected like a fraction; a negative integer comes back
// unchanged. The column serves only the error.
double Factorial(double value, int column) {
  if (value != std::trunc(value)) throw ExpressionParser::Error(column, 400, "factorial");
  if (value < 0) return value;
  if (value > kLargestFiniteFactorialArgument) return std::numeric_limits<double>::infinity();
  double product = 1;
  for (double n = value; n > 1; n -= 1) product *= n;
  return product;
}

}  // namespace

// The part is appended without a separator, so the texts that take one end in a blank.
ExpressionParser::Error::Error(int column_, int number_, const std::string& part)
    : column(column_), number(number_), message(std::string(ErrorText(number_)) + part) {}

const char* ExpressionParser::ErrorText(int number) {
  switch (number) {
    case 1:
      return "Syntax error in part: ";
    case 2:
      return "Syntax error";
    case 3:
      return "Parentesis ) missing";
    case 4:
      return "Empty expression";
    case 5:
      return "Unexpected part: ";
    case 6:
      return "Unexpected end of expression";
    case 7:
      return "Value expected";
    case 101:
      return "Unknown operator ";
    case 102:
      return "Unknown function ";
    case 103:
      return "Unknown variable ";
    case 200:
      return "Too long expression, maximum number of characters exceeded";
    case 300:
      return "Defining variable failed";
    case 400:
      return "Integer value expected in function ";
    case 401:
      return "Division by zero in operator ";
    case 402:
      return "Integer value out of range in operator ";
    default:
      return "Unknown error";
  }
}

// After construction `variables` points to a table in both cases, so the other methods use it
// without a null test. A table passed in must outlive the parser.
ExpressionParser::ExpressionParser(VariableList* list) {
  if (list == nullptr) {
    ownedVariables = std::make_unique<VariableList>();
    list = ownedVariables.get();
  }
  variables = list;
}

const std::string& ExpressionParser::Parse(const std::string& text) {
  try {
    // Column 256 is the first character beyond the limit. The limit also bounds the recursion,
    // since a nested bracket costs at least one character.
    if (text.size() > kMaxExpressionLength) throw Error(static_cast<int>(kMaxExpressionLength) + 1, 200);
    expression = text;
    position = 0;
    answer = 0;
    errorNumber = 0;
    NextToken();
    // A delimiter with an empty token is NextToken's mark for the end of the text, so this catches
    // empty and all-blank input before a level asks for an operand.
    if (tokenType == TokenType::Delimiter && token.empty()) throw Error(TokenColumn(), 4);
    answer = ParseAssignment();
    // The levels stop at a token they cannot use. In "2 3" the value 2 is complete and the
    // leftover "3" is reported here.
    if (tokenType == TokenType::Number || tokenType == TokenType::Variable || tokenType == TokenType::Function) {
      throw Error(TokenColumn(), 5, token);
    }
    // A leftover delimiter is one that no level accepted: a stray ")" or a run such as "<<<" that
    // OperatorId does not know.
    if (tokenType == TokenType::Delimiter && !token.empty()) throw Error(TokenColumn(), 101, token);
    // Reached only without an error, so a failed line does not overwrite "Ans" here, and the next
    // formula can go on from it, as in "Ans*2".
    variables->SetValue("Ans", answer);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Ans = %g", answer);
    result = buffer;
  } catch (const Error& error) {
    errorNumber = error.number;
    result = "Error: " + error.message + " (col " + std::to_string(error.column) + ")";
  }
  return result;
}

// Position stands just behind the token, so stepping back by its length and adding 1 gives its
// first column. In "2 3" the token "3" ends at position 3: 3 - 1 + 1 = 3. At the end of the text
// this is one past the last character.
int ExpressionParser::TokenColumn() const { return static_cast<int>(position) - static_cast<int>(token.size()) + 1; }

// Replaces the current token and its operator. A caller that still needs the old name or operator
// must copy it first.
void ExpressionParser::NextToken() {
  token.clear();
  tokenType = TokenType::None;
  tokenOperator = Operator::None;
  const std::size_t end = expression.size();
  while (position < end && IsBlank(expression[position])) ++position;
  if (position >= end) {
    tokenType = TokenType::Delimiter;
    return;
  }
  const char c = expression[position];
  const std::size_t start = position;
  // These are tokens of one character even when more follow, so "((" makes two tokens.
  if (c == '(' || c == ')' || c == '-') {
    ++position;
    tokenType = TokenType::Delimiter;
  } else if (IsOperatorCharacter(c)) {
    while (position < end && IsOperatorCharacter(expression[position])) ++position;
    // The whole run is one token, so "<=" is not split into "<" and "="; a blank ends the run.
    tokenType = TokenType::Delimiter;
  } else if (IsDigitOrPoint(c)) {
    while (position < end && IsDigitOrPoint(expression[position])) ++position;
    // The sign belongs to the number only directly after the exponent letter: "2E+3" is one token,
    // while "2+3" is three.
    if (position < end && (expression[position] == 'E' || expression[position] == 'e')) {
      ++position;
      if (position < end && (expression[position] == '+' || expression[position] == '-')) ++position;
      while (position < end && std::isdigit(static_cast<unsigned char>(expression[position]))) ++position;
    }
    tokenType = TokenType::Number;
  } else if (IsNameStart(c)) {
    while (position < end && IsNameCharacter(expression[position])) ++position;
    // Looks past blanks without moving position, so "SIN (1)" is still a function and the bracket
    // remains the next token.
    std::size_t look = position;
    while (look < end && IsBlank(expression[look])) ++look;
    tokenType = (look < end && expression[look] == '(') ? TokenType::Function : TokenType::Variable;
  } else {
    // The rest of the text becomes the token, so the message quotes it from the unreadable
    // character on and TokenColumn still gives its start.
    position = end;
    token = expression.substr(start);
    tokenType = TokenType::Invalid;
    throw Error(TokenColumn(), 1, token);
  }
  token = expression.substr(start, position - start);
  if (tokenType == TokenType::Delimiter) tokenOperator = OperatorId(token);
}

ExpressionParser::Operator ExpressionParser::OperatorId(const std::string& text) {
  static const struct {
    const char* text;
    Operator op;
  } kOperators[] = {
      {"&", Operator::And},          {"|", Operator::Or},     {"<<", Operator::ShiftLeft},
      {">>", Operator::ShiftRight},  {"=", Operator::Equal},  {"<>", Operator::Unequal},
      {"<", Operator::Smaller},      {">", Operator::Larger}, {"<=", Operator::SmallerEqual},
      {">=", Operator::LargerEqual}, {"+", Operator::Plus},   {"-", Operator::Minus},
      {"*", Operator::Multiply},     {"/", Operator::Divide}, {"%", Operator::Modulus},
      {"||", Operator::Xor},         {"^", Operator::Power},  {"!", Operator::Factorial},
  };
  // Compares the full text, so table order does not matter. Brackets and unknown runs give None,
  // which ends the operator loops of all levels.
  for (const auto& entry : kOperators) {
    if (text == entry.text) return entry.op;
  }
  return Operator::None;
}

ExpressionParser::Operator ExpressionParser::CurrentOperator() const { return tokenOperator; }

double ExpressionParser::ParseAssignment() {
  if (tokenType == TokenType::Variable) {
    // Only the token after the name tells an assignment from an expression, so name and position
    // are kept for going back.
    const std::string name = token;
    const std::size_t savedPosition = position;
    NextToken();
    if (tokenType == TokenType::Delimiter && token == "=") {
      NextToken();
      // The right side is an ordinary expression in which "=" compares: "a = b = 3" stores 1 or 0
      // in a.
      const double value = ParseBitwise();
      variables->SetValue(name, value);
      return value;
    }
    // All four parts of the token state are put back, since the levels below start from the
    // current token and TokenColumn needs position and token to match.
    position = savedPosition;
    token = name;
    tokenType = TokenType::Variable;
    tokenOperator = Operator::None;
  }
  return ParseBitwise();
}

// Integer operators work on the 32-bit integer parts; values outside that range, and a
// remainder by zero, are errors rather than undefined arithmetic.
double ExpressionParser::IntegerOperation(Operator op, double left, double right) {
  constexpr double kLow = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  // The text is derived from op because the operator's token has already been replaced. For the
  // same reason the error column is that of the token after the right operand: "5%0" reports
  // column 4.
  const char* opText = op == Operator::And          ? "&"
                       : op == Operator::Or         ? "|"
                       : op == Operator::ShiftLeft  ? "<<"
                       : op == Operator::ShiftRight ? ">>"
                       : op == Operator::Modulus    ? "%"
                                                    : "||";
  const double l = std::trunc(left), r = std::trunc(right);
  // The negated form also rejects NaN, which fails both comparisons; converting it to an integer
  // would be undefined.
  if (!(l >= kLow && l <= kHigh) || !(r >= kLow && r <= kHigh)) throw Error(TokenColumn(), 402, opText);
  const auto a = static_cast<std::int32_t>(l);
  const auto b = static_cast<std::int32_t>(r);
  const auto ua = static_cast<std::uint32_t>(a);
  switch (op) {
    case Operator::And:
      return a & b;
    case Operator::Or:
      return a | b;
    case Operator::Xor:
      return a ^ b;
    case Operator::ShiftLeft:
      // Shifting the unsigned copy avoids undefined behaviour for negative values. The mask keeps
      // the count within 0 to 31, so 1 << 33 shifts by 1 and gives 2.
      return static_cast<std::int32_t>(ua << (static_cast<std::uint32_t>(b) & 31u));
    case Operator::ShiftRight:
      return a >> (static_cast<std::uint32_t>(b) & 31u);
    case Operator::Modulus:
      if (b == 0) throw Error(TokenColumn(), 401, opText);
      if (b == -1) return 0;  // INT32_MIN % -1 would trap
      return a % b;
    default:
      return 0;
  }
}

// The loosest level. Its four operators rank equal and group from the left: "1 | 2 & 4" is (1 | 2)
// & 4 = 0.
double ExpressionParser::ParseBitwise() {
  double value = ParseComparison();
  for (;;) {
    const Operator op = CurrentOperator();
    if (op != Operator::And && op != Operator::Or && op != Operator::ShiftLeft && op != Operator::ShiftRight) break;
    NextToken();
    value = IntegerOperation(op, value, ParseComparison());
  }
  return value;
}

// An outcome becomes the left operand of the next comparison: "3 > 2 > 1" is 1 > 1, hence 0.
double ExpressionParser::ParseComparison() {
  double value = ParseSum();
  for (;;) {
    const Operator op = CurrentOperator();
    if (op != Operator::Equal && op != Operator::Unequal && op != Operator::Smaller && op != Operator::Larger &&
        op != Operator::SmallerEqual && op != Operator::LargerEqual) {
      break;
    }
    NextToken();
    const double right = ParseSum();
    bool outcome = false;
    switch (op) {
      case Operator::Equal:
        outcome = value == right;
        break;
      case Operator::Unequal:
        outcome = value != right;
        break;
      case Operator::Smaller:
        outcome = value < right;
        break;
      case Operator::Larger:
        outcome = value > right;
        break;
      case Operator::SmallerEqual:
        outcome = value <= right;
        break;
      // Only LargerEqual can arrive here, because the test above has let just the six comparisons
      // through.
      default:
        outcome = value >= right;
        break;
    }
    value = outcome ? 1 : 0;
  }
  return value;
}

// Grouping from the left matters for minus: "9 - 3 - 2" is 4, not 8.
double ExpressionParser::ParseSum() {
  double value = ParseProduct();
  for (;;) {
    const Operator op = CurrentOperator();
    if (op != Operator::Plus && op != Operator::Minus) break;
    NextToken();
    const double right = ParseProduct();
    value = op == Operator::Plus ? value + right : value - right;
  }
  return value;
}

// "||" ranks with multiplication, not with "&" and "|": "1 + 2 || 3" is 1 + (2 xor 3) = 2.
double ExpressionParser::ParseProduct() {
  double value = ParsePower();
  for (;;) {
    const Operator op = CurrentOperator();
    if (op != Operator::Multiply && op != Operator::Divide && op != Operator::Modulus && op != Operator::Xor) break;
    NextToken();
    const double right = ParsePower();
    if (op == Operator::Multiply) {
      value *= right;
    } else if (op == Operator::Divide) {
      // Follows floating-point rules, so 1/0 gives infinity, whereas a remainder by zero raises
      // error 401.
      value /= right;
    } else {
      value = IntegerOperation(op, value, right);
    }
  }
  return value;
}

// Repeated powers group from the left: "2^3^2" is 8^2 = 64, not 2^9.
double ExpressionParser::ParsePower() {
  double value = ParseFactorial();
  while (CurrentOperator() == Operator::Power) {
    NextToken();
    value = std::pow(value, ParseFactorial());
  }
  return value;
}

// Binds tighter than "^", so "2^3!" is 2^6 = 64. The column passed on is -1, since the "!" has
// already been replaced as the current token.
double ExpressionParser::ParseFactorial() {
  double value = ParseNegation();
  while (CurrentOperator() == Operator::Factorial) {
    NextToken();
    value = Factorial(value, -1);
  }
  return value;
}

// The sign belongs to the operand itself and binds tighter than "^": "-2^2" is (-2)^2 = 4. One
// sign is taken; a second one reaches ParseOperand and raises error 7.
double ExpressionParser::ParseNegation() {
  if (tokenType == TokenType::Delimiter && token == "-") {
    NextToken();
    if (tokenType == TokenType::Function) {
      const std::string name = token;
      NextToken();
      const double argument = ParseOperand();
      return -EvaluateFunction(name, argument);
    }
    return -ParseOperand();
  }
  if (tokenType == TokenType::Function) {
    // Copied because NextToken overwrites token. The next token is sure to be "(", so ParseOperand
    // reads just the bracket and "SQRT(4)^2" squares the root.
    const std::string name = token;
    NextToken();
    const double argument = ParseOperand();
    return EvaluateFunction(name, argument);
  }
  return ParseOperand();
}

double ExpressionParser::ParseOperand() {
  switch (tokenType) {
    case TokenType::Delimiter:
      if (token == "(") {
        NextToken();
        const double value = ParseBitwise();
        // ParseBitwise stops at the first token it cannot use, which has to be the closing
        // bracket; the end of the text fails here too.
        if (!(tokenType == TokenType::Delimiter && token == ")")) throw Error(TokenColumn(), 3);
        NextToken();
        return value;
      }
      throw Error(TokenColumn(), token.empty() ? 6 : 7);
    case TokenType::Number: {
      // strtod takes the longest prefix that reads as a number: "1.2.3" is 1.2, "2e" is 2.
      const double value = std::strtod(token.c_str(), nullptr);
      NextToken();
      return value;
    }
    case TokenType::Variable: {
      // Looked up before moving on, so an unknown name is reported at its own column.
      const double value = LookUpVariable(token);
      NextToken();
      return value;
    }
    default:
      throw Error(TokenColumn(), token.empty() ? 6 : 7);
  }
}

double ExpressionParser::LookUpVariable(const std::string& name) {
  // The constants are tested before the table, so a stored variable of the same name cannot
  // replace them.
  if (VariableList::SameName(name, "EULER")) return kEuler;
  if (VariableList::SameName(name, "PI")) return kPi;
  double value = 0;
  if (variables->GetValue(name, value) == 1) return value;
  throw Error(TokenColumn(), 103, name);
}

// Runs after the argument has been evaluated, so an error inside the argument is reported before
// an unknown function name. Arguments outside a function's domain are no error: SQRT(-1) yields
// NaN.
double ExpressionParser::EvaluateFunction(const std::string& name, double argument) {
  const std::string upper = UpperCase(name);
  if (upper == "ABS") return std::fabs(argument);
  if (upper == "EXP") return std::exp(argument);
  if (upper == "SIGN") return argument > 0 ? 1 : (argument < 0 ? -1 : 0);
  if (upper == "SQRT") return std::sqrt(argument);
  if (upper == "LOG") return std::log(argument);
  if (upper == "LOG10") return std::log10(argument);
  if (upper == "SIN") return std::sin(argument);
  if (upper == "COS") return std::cos(argument);
  if (upper == "TAN") return std::tan(argument);
  if (upper == "ASIN") return std::asin(argument);
  if (upper == "ACOS") return std::acos(argument);
  if (upper == "ATAN") return std::atan(argument);
  if (upper == "FACTORIAL") return Factorial(argument, TokenColumn());
  throw Error(TokenColumn(), 102, name);
}

}  // namespace kalmo
