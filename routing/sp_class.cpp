// Set-up of a reservoir or lake element: its settings, its keys in the routing description and
// its entries in the shared maps.

#include "routing/sp_class.h"

#include <algorithm>
#include <cctype>

#include "framework/diagnostics_log.h"
#include "routing/operating_rule_table.h"

namespace kalmo {

// Entry 0 of the content arrays is the water volume and entries 1..tracerCount are concentrations,
// so 3 tracers need 4 entries. The settings' pointers are kept as they are, so their targets must
// outlive the element. Call this before ReadElement, which writes into content, and before
// BindLakeGrids, whose tracer stacks would otherwise be reset to null here.
void SP_class::InitElement(const ReservoirSettings& s) {
  log = s.log;
  tracerTable = s.tracerTable;
  tracerCount = std::min(s.tracerCount, kMaxTracers);
  subbasinCode = s.subbasinCode;
  cellsize = s.cellsize;
  nodata = s.nodata;
  zoneRank = s.zoneRank;
  rowExtents = s.rowExtents;
  ncols = s.ncols;
  nrows = s.nrows;
  lakeModelOn = s.lakeModelOn;
  inputDir = s.inputDir;
  outputDir = s.outputDir;
  const auto n = static_cast<std::size_t>(tracerCount) + 1;
  content.assign(n, 0.0);
  previousContent.assign(n, 0.0);
  pondingContent.assign(n, 0.0);
  lake.tracers.assign(n, nullptr);
}

void SP_class::FindRuleSection(std::istream& controlFile, const std::string& section) const {
  OperatingRuleTable::FindSection(controlFile, section, *log);
}

void SP_class::PrefixOutputPath(const std::string* directory, std::string& name) {
  // No separator is inserted, so the directory must end with its own: "out/" and "a.dat" give
  // "out/a.dat".
  if (!directory || name.empty() || name[0] == '/' || name[0] == '~') return;
  name = (*directory + name).substr(0, kMaxFileNameLength);
}

// In "V0 = 5SP 12 file" the result is the position of the "S", code becomes 12 and end lies just
// behind the "12". "LSP 12" and "SP12" do not match. Both outputs are written on a match only.
std::size_t SP_class::FindElementToken(const std::string& text, std::size_t from, int* code, std::size_t* end) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t at = text.find("SP", from); at != std::string::npos; at = text.find("SP", at + 1)) {
    // Lines are joined without separators, so a value or a bracket may stand right before it.
    if (at > 0 && std::isalpha(static_cast<unsigned char>(text[at - 1]))) continue;
    std::size_t q = at + 2;
    if (q >= text.size() || !blank(text[q])) continue;
    while (q < text.size() && blank(text[q])) ++q;
    if (q >= text.size() || !std::isdigit(static_cast<unsigned char>(text[q]))) continue;
    int n = 0;
    while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) n = n * 10 + (text[q++] - '0');
    if (code) *code = n;
    if (end) *end = q;
    return at;
  }
  return std::string::npos;
}

namespace {

// Position of the value after `key` and the next "=" behind it, searched in [from, end).
std::size_t ValuePosition(const std::string& text, const std::string& key, std::size_t from, std::size_t end) {
  const std::size_t k = text.find(key, from);
  if (k == std::string::npos || k >= end) return std::string::npos;
  // The "=" need not follow the key directly, but both must lie before `end`. In "file = a.dat"
  // the "=" is at 5, so the result is 6.
  const std::size_t eq = text.find('=', k + key.size());
  return eq == std::string::npos || eq >= end ? std::string::npos : eq + 1;
}

}  // namespace

// The keys are searched in a fixed order, each from `pos` behind the last value read. A key
// standing ahead of its turn is passed over: with UseRunningAvg written before dTmin, it keeps its
// default 0.
void SP_class::ReadElement(int code, std::istringstream& description) {
  lakeCode = code;
  const std::string text = description.str();
  // tellg gives -1 on a failed stream. The search then starts at the end of the text and "file" is
  // reported as missing.
  std::streampos at = description.tellg();
  std::size_t pos = at < 0 ? text.size() : static_cast<std::size_t>(at);
  // The keys belong to this element: the search ends where the next "SP n" begins, so that an
  // optional key of a later element is not taken for this one.
  std::size_t end = text.size();
  if (const std::size_t next = FindElementToken(text, pos); next != std::string::npos) end = next;
  auto missing = [&](const char* key) { Fatal(*log, 35, "for reservoir ", lakeCode, ": no \"", key, " =\" found!"); };
  auto readAt = [&](const char* key) {
    const std::size_t v = ValuePosition(text, key, pos, end);
    if (v == std::string::npos) missing(key);
    std::istringstream in(text.substr(v, end - v));
    return in;
  };
  auto advance = [&](std::istringstream& in, std::size_t base) {
    // A value that runs up to the end of the substring sets eofbit, and tellg then returns -1.
    // Everything before `end` has been used up in that case.
    const std::streampos p = in.tellg();
    pos = p < 0 ? end : base + static_cast<std::size_t>(p);
  };

  {
    // May be npos here; readAt repeats the same search and raises the fatal error before `base` is
    // used.
    const std::size_t base = ValuePosition(text, "file", pos, end);
    std::istringstream in = readAt("file");
    std::string word;
    if (!(in >> word)) missing("file");
    balanceFileName = word.substr(0, kMaxFileNameLength);
    PrefixOutputPath(outputDir, balanceFileName);
    advance(in, base);
  }
  {
    const std::size_t base = ValuePosition(text, "V0", pos, end);
    std::istringstream in = readAt("V0");
    double v0 = 0;
    if (!(in >> v0)) missing("V0");
    content[0] = v0;
    advance(in, base);
  }
  {
    const std::size_t base = ValuePosition(text, "C0", pos, end);
    std::istringstream in = readAt("C0");
    // All nine values are read whatever tracerCount is, so that `pos` ends up behind the whole
    // list. With 2 tracers, values 1 and 2 are kept and 3 to 9 are only consumed.
    for (int k = 1; k <= kMaxTracers; ++k) {
      double c = 0;
      if (!(in >> c))
        Fatal(*log, 35, "for reservoir ", lakeCode, ": \"C0 =\" needs nine concentrations, found ", k - 1, ".");
      if (k <= tracerCount) content[static_cast<std::size_t>(k)] = c;
    }
    advance(in, base);
  }
  dTmin = 60;
  // When this optional key is absent `pos` stays put, so the next search starts from the same
  // place.
  if (const std::size_t base = ValuePosition(text, "dTmin", pos, end); base != std::string::npos) {
    std::istringstream in(text.substr(base, end - base));
    if (!(in >> dTmin)) Fatal(*log, 35, "for reservoir ", lakeCode, ": the value of \"dTmin =\" cannot be read.");
    advance(in, base);
  }
  UseRunningAvg = 0;
  if (const std::size_t base = ValuePosition(text, "UseRunningAvg", pos, end); base != std::string::npos) {
    std::istringstream in(text.substr(base, end - base));
    if (!(in >> UseRunningAvg))
      Fatal(*log, 35, "for reservoir ", lakeCode, ": the value of \"UseRunningAvg =\" cannot be read.");
    advance(in, base);
  }
  // seekg does nothing while failbit is set, so the state is cleared first. The caller's stream
  // then continues behind the last value read here.
  description.clear();
  description.seekg(static_cast<std::streamoff>(std::min(pos, text.size())));

  // Rows are sized by their doubles: 9 tracers give 44 * 8 = 352 bytes, and 2097152 / 352 gives
  // 5957 rows.
  const std::size_t rowBytes = (static_cast<std::size_t>(tracerCount) + 35) * sizeof(double);
  rowCapacity = std::max<int>(1, static_cast<int>(kOutputBufferBytes / rowBytes));
  rowCount = 0;
  valuesPerRow = 0;
  // Rows are counted from 1, hence one more than the capacity. Each holds 4 date values, up to 30
  // balance values and the tracers.
  rowBuffer.assign(static_cast<std::size_t>(rowCapacity) + 1,
                   std::vector<double>(static_cast<std::size_t>(tracerCount) + 34, 0.0));
}

// The map keeps pointers into this object, so readers see current values, but the element must
// neither move nor be destroyed while it is registered. lakeCode must have been read already. For
// a duplicate code try_emplace keeps the first entry.
void SP_class::RegisterReservoir(ReservoirMap& map) {
  reservoirMap = &map;
  map.try_emplace(lakeCode, LakeStateRef{&lakeLevel, &dV.m3s, &area});
}

// Stores the flag's address, so a later change of the flag is seen through the map. The first
// element registered for a sub-basin keeps the entry.
void SP_class::RegisterBypass(BypassMap& map) {
  bypassMap = &map;
  map.try_emplace(subbasinCode, &hasHydraulicConnection);
}

}  // namespace kalmo
