/*
 * Turns the joined text of one routing description into its TG values and lists of tributary and
 * inflow channels. Parse counts the keywords first and uses the counts as loop limits, then walks
 * the text once per element type, moving a position through small readers that each continue where
 * the last one stopped. AL and SP elements are counted here but not read. A syntax error goes
 * through Fatal and ends the parsing, while an unreadable channel value merely becomes 0.
 */
#include "routing/routing_description.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

void SkipBlanks(const std::string& text, std::size_t& p) {
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
}

// An integer at `p` (after blanks); `p` moves behind it.
bool ReadInteger(const std::string& text, std::size_t& p, std::int64_t& value) {
  // Blanks are skipped here so that the end test also catches text that has nothing but blanks
  // left.
  SkipBlanks(text, p);
  if (p >= text.size()) return false;
  const char* begin = text.c_str() + p;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // No digits, or a number beyond 64 bits, is a failure that leaves value as it was.
  if (end == begin || errno == ERANGE) return false;
  p += static_cast<std::size_t>(end - begin);
  value = v;
  return true;
}

bool ReadInt(const std::string& text, std::size_t& p, int& value) {
  std::int64_t v = 0;
  // The range is checked before the cast, so a code too large for an int is refused and not cut
  // down to another code.
  if (!ReadInteger(text, p, v) || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool ReadDouble(const std::string& text, std::size_t& p, double& value) {
  SkipBlanks(text, p);
  if (p >= text.size()) return false;
  const char* begin = text.c_str() + p;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin) return false;
  p += static_cast<std::size_t>(end - begin);
  value = v;
  return true;
}

// The number after the next "=" from `p`; false when there is no "=" or no number after it.
bool NumberAfterEquals(const std::string& text, std::size_t& p, double& value) {
  const std::size_t eq = text.find('=', p);
  if (eq == std::string::npos) return false;
  // Moves past the "=" even if no number follows, so the next call goes on to the next "=" and
  // does not stick at this one.
  p = eq + 1;
  return ReadDouble(text, p, value);
}

// The ending character is not consumed. The word is empty when a delimiter or the end of the text
// comes first, which Parse uses to detect a missing file name.
std::string ReadWord(const std::string& text, std::size_t& p) {
  SkipBlanks(text, p);
  const std::size_t start = p;
  while (p < text.size() && text[p] != ' ' && text[p] != '\t' && text[p] != ')' && text[p] != ',' && text[p] != ';')
    ++p;
  return text.substr(start, p - start);
}

}  // namespace

int RoutingDescription::CountOccurrences(const std::string& text, const std::string& pattern) {
  // An empty pattern would match at every position.
  if (pattern.empty()) return 0;
  int count = 0;
  for (std::size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern, p + 1)) ++count;
  return count;
}

bool RoutingDescription::HasElementKeyword(const std::string& line) {
  for (const char* k : {"OL", "SUMTRIB", "ZL", "AL", "SP"})
    if (line.find(k) != std::string::npos) return true;
  return false;
}

// These are plain substring counts over the whole text, so letters inside a file name count as
// well. Parse relies on them matching its own searches.
RoutingElementCounts RoutingDescription::Count(const std::string& text) {
  RoutingElementCounts c;
  c.ol = CountOccurrences(text, "OL");
  c.sumtrib = CountOccurrences(text, "SUMTRIB");
  c.ampersand = CountOccurrences(text, "&");
  c.zl = CountOccurrences(text, "ZL");
  c.al = CountOccurrences(text, "AL");
  c.sp = CountOccurrences(text, "SP");
  return c;
}

std::string RoutingDescription::Excerpt(std::size_t position) const {
  // Clipped to the text length, because substr throws for a start beyond the end.
  const std::size_t start = position < text.size() ? position : text.size();
  std::string e = text.substr(start, 80);
  if (start + 80 < text.size()) e += "...";
  return e;
}

void RoutingDescription::Fail(DiagnosticsLog& log, int code, std::size_t position, const std::string& what) const {
  Fatal(log, code, what, "\nin routing description ", number, " (TG ", tgCode, ") at: ", Excerpt(position));
}

// Values are taken by position, not by name: each one is the number after the next "=". In "a=
// b=0.5" the first value is 0 and the second 0.5, so a value left blank must keep its "=" or the
// later ones move up.
ChannelValues RoutingDescription::ReadChannelValues(std::size_t& p) const {
  ChannelValues values{};
  // A missing or unreadable value stays 0 and takes its default.
  for (double& v : values)
    if (!NumberAfterEquals(text, p, v)) v = 0;
  return values;
}

void RoutingDescription::Parse(DiagnosticsLog& log, const std::string& joined, int numberIn) {
  // Text and number are set first because Fail puts them into its messages. The lists are cleared
  // so that an object can be parsed again.
  text = joined;
  number = numberIn;
  counts = Count(text);
  ol.clear();
  sumtrib.clear();
  zl.clear();

  const std::size_t tg = text.find("TG");
  // Without a "TG" this sum wraps around, but the test below then fails before p is used.
  std::size_t p = tg + 2;
  if (tg == std::string::npos || !ReadInt(text, p, tgCode))
    Fail(log, 41, tg == std::string::npos ? 0 : tg, "the code of the routing sub-basin (TG) cannot be read");
  if (!NumberAfterEquals(text, p, totalArea) || !NumberAfterEquals(text, p, relativeAreaFactor))
    Fail(log, 17, tg, "the area and the relative-area factor of TG must follow \"=\" signs as numbers");
  // Written as a negated comparison so that a NaN, which strtod accepts, is refused too.
  if (!(relativeAreaFactor > 0)) Fail(log, 17, tg, "the relative-area factor of TG must be above 0");

  // OL elements are searched behind the TG values, although the count covers the whole text. An OL
  // standing earlier therefore makes the search run out, which is reported below.
  std::size_t from = p;
  for (int k = 0; k < counts.ol; ++k) {
    const std::size_t at = text.find("OL", from);
    if (at == std::string::npos) Fail(log, 41, from, "an OL element stands before the values of TG");
    std::size_t q = at + 2;
    TributaryElement e;
    if (!ReadInt(text, q, e.code)) Fail(log, 41, at, "the tributary code of an OL element cannot be read");
    e.values = ReadChannelValues(q);
    ol.push_back(e);
    // One character past the keyword's start is the same stride as in CountOccurrences, so search
    // and count agree.
    from = at + 1;
  }

  from = 0;
  for (int k = 0; k < counts.sumtrib; ++k) {
    // Needs no test for a failed search: it starts at 0 like the count and is repeated exactly
    // that many times.
    const std::size_t at = text.find("SUMTRIB", from);
    std::size_t q = at + 7;
    TributaryElement e;
    if (!ReadInt(text, q, e.code)) Fail(log, 41, at, "the first code of a SUMTRIB element cannot be read");
    // "3&5&7" gives code 3 and joined {5, 7}. The "&" must directly follow the code before it.
    while (q < text.size() && text[q] == '&') {
      ++q;
      int code = 0;
      // ReadInt would skip a blank, so a blank after "&" is refused here.
      if (q >= text.size() || text[q] == ' ' || !ReadInt(text, q, code))
        Fail(log, 41, at, "a code joined by \"&\" to a SUMTRIB element cannot be read");
      // Tested before the code is added, so the ninth joined code is accepted and the tenth fails.
      if (static_cast<int>(e.joined.size()) == kMaxJoined)
        Fail(log, 41, at, "more than 9 codes are joined by \"&\" to one SUMTRIB element");
      e.joined.push_back(code);
    }
    e.values = ReadChannelValues(q);
    sumtrib.push_back(e);
    from = at + 1;
  }

  from = 0;
  for (int k = 0; k < counts.zl; ++k) {
    const std::size_t at = text.find("ZL", from);
    std::size_t q = at + 2;
    InflowElement e;
    if (!ReadInt(text, q, e.number)) Fail(log, 42, at, "the inflow number of a ZL element cannot be read");
    const std::size_t eq = text.find('=', q);
    if (eq == std::string::npos) Fail(log, 42, at, "the mode of inflow " + std::to_string(e.number) + " is missing");
    q = eq + 1;
    const std::string word = ReadWord(text, q);
    bool ok = true;
    if (word == "constant") {
      e.mode = kModeConstant;
      SkipBlanks(text, q);
      // The "=" before the number is optional: "constant 5" and "constant = 5" give the same
      // inflow.
      if (q < text.size() && text[q] == '=') ++q;
      ok = ReadDouble(text, q, e.constant);
    } else if (word == "extern") {
      e.mode = kModeExtern;
      e.fileName = ReadWord(text, q);
      // The conditions run from left to right and each moves q, so their order is the order of the
      // values in the text: file name, first, second.
      ok = !e.fileName.empty() && ReadInteger(text, q, e.first) && ReadInt(text, q, e.second);
    } else if (word == "intern") {
      e.mode = kModeIntern;
    } else {
      Fatal(log, 42, "the modus \"", word, "\" is not supported for inflow ", e.number, "\nin routing description ",
            number, " (TG ", tgCode, ")");
    }
    if (!ok)
      Fail(log, 42, at,
           "the values of the \"" + word + "\" mode of inflow " + std::to_string(e.number) + " cannot be read");
    // q now stands behind the mode's own values, so their "=" signs are not taken for channel
    // values.
    e.values = ReadChannelValues(q);
    zl.push_back(e);
    from = at + 1;
  }
}

}  // namespace kalmo
