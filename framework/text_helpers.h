#pragma once
// Small text operations shared by the table readers, the meteorological input and
// the output writers.

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace kalmo {

// Splits `text` at any character of `delimiters`, appending to `tokens`; a token that
// starts with a double quote runs to the matching unescaped quote. Returns tokens.size().
int SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& tokens,
                bool keepEmptyLast);

// Offset of the first occurrence of `pattern`; 0 also when it does not occur.
int FindSubstring(const std::string& text, const std::string& pattern);

// Keeps the characters from `start` to `start + extent` inclusive; a negative start or
// extent leaves the text unchanged.
std::string& CutSubstring(std::string& text, int start, int extent);

// Values of "key=value;" pairs; a missing key throws std::out_of_range.
void ExtractKeyInt(const std::string& text, const std::string& key, int& value);
void ExtractKeyDouble(const std::string& text, const std::string& key, double& value);
void ExtractKeyString(const std::string& text, const std::string& key, std::string& value);

// Returns the first "{...}" block (with its closing brace) and removes it from `text`;
// an unclosed "{" returns and removes the rest of the text; a text without "{" throws
// std::out_of_range.
std::string ExtractBracedBlock(std::string& text);

// printf-style formatting into a string of any length, so that names are never cut.
__attribute__((format(printf, 1, 2))) std::string FormatText(const char* format, ...);

// Copy with the letters a to z turned into A to Z.
std::string ToUpperCopy(const std::string& text);

// Reads lines until one that holds `header` alone (blanks and a carriage return around it
// allowed): only the header line itself opens a section, as other sections may mention it.
// False when the stream ends first.
bool SkipToSectionLine(std::istream& in, const std::string& header);

// A key that stands twice as the key of a "key = values;" item of a brace block (only the text
// from the first "{" on is searched; the key is the last word before the item's "="): the key
// and the offsets in `block` where it stands the first and the second time. Only the first of
// two would be read, so a reader refuses the block rather than drop the other without a word.
struct DuplicateKey {
  std::string key;
  std::size_t first = 0;
  std::size_t second = 0;
};
std::optional<DuplicateKey> FindDuplicateKey(const std::string& block);

}  // namespace kalmo
