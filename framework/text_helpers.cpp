/*
 * Splits text, reads values from "key=value;" pairs and brace blocks, formats strings and finds
 * section headers, with no state kept between calls. The typed key readers share one helper that
 * cuts out the raw value text. A reader of several blocks takes them off the text one after the
 * other, so each call shortens it. A missing key or block throws std::out_of_range.
 */
#include "framework/text_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kalmo {

// Appends to what `tokens` already holds, and the returned size counts those entries too. Runs of
// delimiters count as one: "a,,b," split at "," gives "a" and "b", and with keepEmptyLast a third,
// empty token for the closing comma.
int SplitString(const std::string& s, const std::string& delimiters, std::vector<std::string>& tokens,
                bool keepEmptyLast) {
  const std::size_t n = s.size();
  std::size_t p = s.find_first_not_of(delimiters);
  if (p == std::string::npos) {
    if (keepEmptyLast) {
      // Only delimiters: one empty token before the first delimiter, one after the last.
      if (!s.empty()) tokens.emplace_back();
      tokens.emplace_back();
    }
    return static_cast<int>(tokens.size());
  }
  const bool quotesAreTokens = delimiters.find('"') == std::string::npos;
  while (p < n) {
    std::size_t end;
    if (s[p] == '"' && quotesAreTokens) {
      end = p;
      while (true) {
        end = s.find('"', end + 1);
        if (end == std::string::npos) break;
        // A backslash before the quote escapes it unless another backslash stands before that one:
        // the pair is then a literal backslash and the quote ends the token.
        const bool escaped = s[end - 1] == '\\' && !(end >= 2 && s[end - 2] == '\\');
        if (!escaped) break;
      }
      end = end == std::string::npos ? n : end + 1;
    } else {
      end = s.find_first_of(delimiters, p);
      if (end == std::string::npos) end = n;
    }
    tokens.push_back(s.substr(p, end - p));
    if (end >= n) break;
    p = s.find_first_not_of(delimiters, end + 1);
    if (p == std::string::npos) break;
  }
  if (keepEmptyLast && delimiters.find(s.back()) != std::string::npos) tokens.emplace_back();
  return static_cast<int>(tokens.size());
}

int FindSubstring(const std::string& text, const std::string& pattern) {
  const auto at = text.find(pattern);
  return at == std::string::npos ? 0 : static_cast<int>(at);
}

std::string& CutSubstring(std::string& text, int start, int extent) {
  if (start < 0 || extent < 0) return text;
  const auto from = static_cast<std::size_t>(start);
  if (from >= text.size()) {
    text.clear();
    return text;
  }
  // `extent` counts the characters after the first, hence the + 1: "abcdef" cut with start 1 and
  // extent 2 leaves "bcd".
  text = text.substr(from, static_cast<std::size_t>(extent) + 1);
  return text;
}

namespace {

// For key "b" the text "a=1; b= 4" yields " 4": all that stands between the first "=" after the
// key and the next semicolon or, for the last pair, the end of the text.
std::string KeyValueText(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) throw std::out_of_range("key not found: " + key);
  const auto eq = text.find('=', at);
  if (eq == std::string::npos) throw std::out_of_range("no value for key: " + key);
  const auto semicolon = text.find(';', eq);
  return text.substr(eq + 1, semicolon == std::string::npos ? std::string::npos : semicolon - eq - 1);
}

template <typename T>
void ExtractKey(const std::string& text, const std::string& key, T& value) {
  std::istringstream in(KeyValueText(text, key));
  in >> value;
}

}  // namespace

void ExtractKeyInt(const std::string& text, const std::string& key, int& value) { ExtractKey(text, key, value); }
void ExtractKeyDouble(const std::string& text, const std::string& key, double& value) { ExtractKey(text, key, value); }
void ExtractKeyString(const std::string& text, const std::string& key, std::string& value) {
  ExtractKey(text, key, value);
}

std::string ExtractBracedBlock(std::string& text) {
  const auto open = text.find('{');
  if (open == std::string::npos) throw std::out_of_range("no block in braces");
  const auto close = text.find('}', open + 1);
  if (close == std::string::npos) {
    // An unclosed block takes the rest of the text: a loop over blocks must always progress.
    std::string rest = text.substr(open + 1);
    text.clear();
    return rest;
  }
  // The length close - open keeps the closing brace: "x{ab}y" gives the block "ab}" and leaves
  // "y", so the text in front of the block goes as well.
  std::string block = text.substr(open + 1, close - open);
  text.erase(0, close + 1);
  return block;
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so the pass that writes needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string ToUpperCopy(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SkipToSectionLine(std::istream& in, const std::string& header) {
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    // The stream is left just behind the header, ready for the section's first line.
    if (line.compare(first, last - first + 1, header) == 0) return true;
  }
  return false;
}

std::optional<DuplicateKey> FindDuplicateKey(const std::string& block) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const auto brace = block.find('{');
  if (brace == std::string::npos) return std::nullopt;
  std::map<std::string, std::size_t> seen;
  std::size_t itemStart = brace + 1;
  while (itemStart < block.size()) {
    auto itemEnd = block.find(';', itemStart);
    if (itemEnd == std::string::npos) itemEnd = block.size();
    const auto equals = block.find('=', itemStart);
    // Without a further "=" the position is npos, which is never below itemEnd, so this one test
    // also skips items that have no key.
    if (equals < itemEnd) {
      // The key is the last word before the "=".
      const auto keyEnd = block.find_last_not_of(kBlanks, equals - 1);
      // For an item such as " = 3" the search runs back into the item before; the range check
      // keeps that text from being taken as the key.
      if (keyEnd != std::string::npos && keyEnd >= itemStart) {
        auto keyStart = block.find_last_of(kBlanks, keyEnd);
        keyStart = keyStart == std::string::npos || keyStart < itemStart ? itemStart : keyStart + 1;
        std::string key = block.substr(keyStart, keyEnd + 1 - keyStart);
        if (!key.empty() && key.front() == '{') {
          key.erase(0, 1);
          ++keyStart;
        }
        if (!key.empty()) {
          const auto [at, inserted] = seen.emplace(key, keyStart);
          // "{a = 1; a = 2;}" returns the key "a" with the offsets 1 and 8.
          if (!inserted) return DuplicateKey{key, at->second, keyStart};
        }
      }
    }
    itemStart = itemEnd + 1;
  }
  return std::nullopt;
}

}  // namespace kalmo
