#pragma once
// Key lookup and number conversions for the brace blocks of the parameter tables
// ("key = values;" pairs found as plain substrings of the block text).

#include <optional>
#include <string>
#include <string_view>

namespace kalmo::block_text {

// Value text of the first occurrence of `key` (case-sensitive, plain substring): the text
// between the first "=" and the first ";" after the occurrence. A ";" before that "=", or
// no ";" at all, lets the value run to the end of the block; without any "=" the value
// starts at the occurrence itself. std::nullopt when the key does not occur.
std::optional<std::string> KeyValueText(const std::string& block, const std::string& key);

// Leading number of `text` (white space skipped, anything after the number ignored).
// False when the text does not begin with a number, or the number is out of range
// or not finite.
bool ReadLeadingReal(std::string_view text, double& value);
bool ReadLeadingInt(std::string_view text, int& value);

// Reads `count` reals one after the other (white space between them) into
// values[1] .. values[count]; false when one of them cannot be read.
bool ReadRealSequence(std::string_view text, int count, double* values);

// True when `piece`, without surrounding white space, is one whole decimal integer
// (respectively one whole finite real).
bool ReadWholeInt(std::string_view piece, int& value);
bool ReadWholeReal(std::string_view piece, double& value);

}  // namespace kalmo::block_text
