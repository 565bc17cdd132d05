#pragma once
// Key lookup and number conversions for the brace blocks of the parameter tables
// ("key = values;" pairs found as plain substrings of the block text).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kalmo::block_text {

// Value text of the first occurrence of `key` (case-sensitive, plain substring): the text
// between the first "=" and the first ";" after the occurrence. A ";" before that "=", or
// no ";" at all, lets the value run to the end of the block; without any "=" the value
// starts at the occurrence itself. std::nullopt when the key does not occur.
std::optional<std::string> KeyValueText(const std::string& block, const std::string& key);

// Reads `count` reals one after the other (white space between them) into
// values[1] .. values[count]; false when one of them is no whole number word ("0,2" is not
// 0 followed by a 2). Words after the count are not read.
bool ReadRealSequence(std::string_view text, int count, double* values);

// True when `piece`, without surrounding white space, is one whole decimal integer
// (respectively one whole finite real).
bool ReadWholeInt(std::string_view piece, int& value);
bool ReadWholeReal(std::string_view piece, double& value);

// Why the value text of a key is not one number of its kind ("3,5" is not 3, "2020abc" not
// 2020, "1.9" no whole number): empty when it is one.
std::string OneNumberProblem(std::string_view text, bool integer);

// Names the line of a block from its line within the block (0: the line that opens it), as
// "example.ctl, line 245"; may be empty (a block that comes from no file).
using BlockLineName = std::function<std::string(int lineInBlock)>;
// " (example.ctl, line 245)" for the character `offset` of `block`; "" without a name.
std::string PlaceInBlock(const BlockLineName& lineName, const std::string& block, std::size_t offset);
// The names of the lines of a block whose first line begins at byte `offset` of the control
// file `controlFileName` (the compiled copy: the names are those of the file the user wrote).
BlockLineName ControlFileBlockLines(const std::string& controlFileName, std::int64_t offset);

}  // namespace kalmo::block_text
