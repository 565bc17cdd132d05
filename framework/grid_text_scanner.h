#pragma once
// Word-by-word reading of the text grid and stack formats: white space of any kind
// separates words, numbers are converted with a full check (no partial reads).

#include <cstdio>
#include <string>
#include <vector>

namespace kalmo {

class GridTextScanner {
 public:
  // Reads from the current position of `file`, which stays owned by the caller.
  explicit GridTextScanner(std::FILE* file);

  // The next word; false at the end of the file.
  bool NextWord(std::string& word);
  // The next word as a number; false at the end of the file or when the word is not a
  // number as a whole ("12abc" is refused).
  bool NextDouble(double& value);

  static bool ParseDouble(const std::string& word, double& value);

 private:
  bool Refill();
  // Skips white space; false at the end of the file.
  bool SkipSpace();

  std::FILE* file;
  std::vector<char> buffer;
  std::size_t position = 0;
  std::size_t filled = 0;
  std::string word;
};

}  // namespace kalmo
