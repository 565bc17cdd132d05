#pragma once
// One line of formula text at a time: arithmetic, comparison and bitwise operators, thirteen
// functions, the constants PI and EULER, named variables and an optional assignment
// "name = expression". Every failure becomes an error text; nothing escapes Parse.

#include <cstddef>
#include <memory>
#include <string>

#include "lateral/variable_list.h"

namespace kalmo {

class ExpressionParser {
 public:
  enum class TokenType { None, Delimiter, Number, Variable, Function, Invalid };

  // The parser's failure: column counted from 1 (-1 where none applies), number and message.
  struct Error {
    Error(int column, int number, const std::string& part = std::string());
    int column;
    int number;
    std::string message;
  };

  static constexpr std::size_t kMaxExpressionLength = 255;

  // Uses `list` (not owned) or, without one, an empty table of its own.
  explicit ExpressionParser(VariableList* list = nullptr);

  // "Ans = %g" on success (the value is also stored as "Ans"), else "Error: %s (col %i)".
  // The returned text is valid until the next call.
  const std::string& Parse(const std::string& text);

  double Answer() const { return answer; }
  // The error number of the last Parse; 0 after a success.
  int ErrorNumber() const { return errorNumber; }
  VariableList& Variables() { return *variables; }

  // The fixed text of an error number ("Unknown error" for numbers without one).
  static const char* ErrorText(int number);

 private:
  enum class Operator {
    None,
    And,
    Or,
    ShiftLeft,
    ShiftRight,
    Equal,
    Unequal,
    Smaller,
    Larger,
    SmallerEqual,
    LargerEqual,
    Plus,
    Minus,
    Multiply,
    Divide,
    Modulus,
    Xor,
    Power,
    Factorial
  };

  void NextToken();
  static Operator OperatorId(const std::string& text);
  Operator CurrentOperator() const;
  int TokenColumn() const;

  double ParseAssignment();
  double ParseBitwise();
  double ParseComparison();
  double ParseSum();
  double ParseProduct();
  double ParsePower();
  double ParseFactorial();
  double ParseNegation();
  double ParseOperand();
  double EvaluateFunction(const std::string& name, double argument);
  double LookUpVariable(const std::string& name);
  double IntegerOperation(Operator op, double left, double right);

  std::string expression;
  std::size_t position = 0;
  std::string token;
  TokenType tokenType = TokenType::None;
  Operator tokenOperator = Operator::None;  // of a delimiter token, found once per token
  double answer = 0;
  int errorNumber = 0;
  std::string result;
  std::unique_ptr<VariableList> ownedVariables;
  VariableList* variables = nullptr;
};

}  // namespace kalmo
