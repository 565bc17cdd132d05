#pragma once
// The text of one routing description of [routing_model] and what it says: a "TG" line with
// the routing sub-basin, its area and relative-area factor, and the lines of its "OL",
// "SUMTRIB", "ZL", "AL" and "SP" elements, joined into one text without separators.
// Keywords are case-sensitive substrings anywhere in a line.

#include <cstdint>
#include <string>
#include <vector>

#include "routing/routingclass.h"

namespace kalmo {

class DiagnosticsLog;

// A tributary channel: OL (one code) or SUMTRIB (a first code and the codes joined by "&").
struct TributaryElement {
  int code = 0;
  std::vector<int> joined;  // SUMTRIB: the further codes, at most kMaxJoined
  ChannelValues values{};
};

// An inflow channel (ZL).
struct InflowElement {
  int number = 0;
  int mode = 0;  // 1 constant, 3 intern, 4 extern
  std::string fileName;
  std::int64_t first = 0;
  int second = 0;
  double constant = 0;
  ChannelValues values{};
};

class RoutingDescription {
 public:
  static constexpr int kMaxJoined = 9;
  // Longest line and longest joined description.
  static constexpr std::size_t kMaxLineLength = 2398;
  static constexpr std::size_t kMaxTextLength = 24000;
  static constexpr int kModeConstant = 1, kModeIntern = 3, kModeExtern = 4;

  // Occurrences of `pattern` in `text`, overlapping ones included.
  static int CountOccurrences(const std::string& text, const std::string& pattern);
  static bool HasElementKeyword(const std::string& line);  // OL, SUMTRIB, ZL, AL or SP
  static RoutingElementCounts Count(const std::string& text);

  // Reads the joined text of description `number` (1-based). Syntax errors are FATAL entries
  // naming the description and the element: 17 (TG values), 41 (tributary codes), 42 (inflows).
  void Parse(DiagnosticsLog& log, const std::string& joined, int number);

  std::string text;
  int number = 0;
  RoutingElementCounts counts;
  int tgCode = 0;
  double totalArea = 0;
  double relativeAreaFactor = 1;
  std::vector<TributaryElement> ol, sumtrib;
  std::vector<InflowElement> zl;

 private:
  std::string Excerpt(std::size_t position) const;
  [[noreturn]] void Fail(DiagnosticsLog& log, int code, std::size_t position, const std::string& what) const;
  ChannelValues ReadChannelValues(std::size_t& position) const;
};

}  // namespace kalmo
