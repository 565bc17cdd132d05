// Construction of the discharge routing: head lines, the two passes over the routing
// descriptions, the statistics, the observed table and the wiring accessors.

#include "routing/abflussmodellklasse.h"

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"

namespace kalmo {

abflussmodellklasse::abflussmodellklasse(int& errorCodeOut, const SubmodelContext& context,
                                         StatisticsRegistry* registry, int tracerCount, TracerTable* tracerTable,
                                         RoutingStartDate date, int storageReadMode)
    : teilmodellklasse(errorCodeOut, "routing_model", context, 1, true),
      tracers(tracerCount),
      tracerTableIn(tracerTable),
      settings(context) {
  *errorCode = 0;
  statisticsRegistry = registry;
  readGrids = storageReadMode;
  if (mpiRank != 0) {
    // Only rank 0 routes; the others keep the switch for the lake-cell exchange.
    routingActive = moduleFlag;
    // The switch is copied to routingActive before it is zeroed. With moduleFlag at 0,
    // SetRiverRecords and SetSurfaceWaterIrrigation return at once and the inline getters give
    // null on these ranks.
    moduleFlag = 0;
    if (controlFile.is_open()) controlFile.close();
    return;
  }
  routingActive = 1;
  if (moduleFlag == 0) return;
  try {
    // A code thrown by any step skips the rest of Construct. Catching it here lets the constructor
    // finish, so the destructor still runs later and frees precOnLakes; it would not run if the
    // exception left the constructor.
    Construct(date);
  } catch (int code) {
    *errorCode = code;
  } catch (const std::exception&) {
    *errorCode = kUnexpectedErrorCode;
  }
}

abflussmodellklasse::~abflussmodellklasse() {
  // The table entry is released only while it still points at this object's matrix, since the
  // index may by then belong to another grid. The matrix itself is freed afterwards with the
  // bounds it was allocated with.
  if (precOnLakesIndex > 0 && gridTable && (*gridTable)[precOnLakesIndex].grid == precOnLakes)
    ReleaseGrid(precOnLakesIndex);
  if (precOnLakes) FreeMatrix(precOnLakes, 1, nrows, 1, ncols, nrows);
}

// The order matters: FirstPass counts the descriptions, the counts size routings and descriptions
// for SecondPass, and the abstraction rules are read once every routing object exists. The control
// file stays open to the end because CreateQstat still reads sections from it.
void abflussmodellklasse::Construct(RoutingStartDate date) {
  *log << "file abfluss, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  startFromObserved = moduleFlag == 2 ? 1 : 0;
  startDate = date;
  const auto n = static_cast<std::size_t>(zoneCount);
  abfrel.areaFraction.assign(n + 1, 0.0);
  abfrel.relativeAreaFactor.assign(n + 1, 1.0);
  // Bounded by both sizes, as the zone table may be shorter than zoneCount + 1; zones without an
  // entry keep the area fraction 0.
  for (std::size_t i = 0; ZoneTable && i <= n && i < ZoneTable->size(); ++i)
    abfrel.areaFraction[i] = (*ZoneTable)[i].rel;
  network.tributaries.assign(2 * n + 1, 0);
  network.target.assign(n + 1, 0);
  network.routingOf.assign(n + 1, 0);
  observedColumn.assign(n + 1, 0);

  ReadHeadLines();
  FirstPass();
  LogTotals();
  const auto components = static_cast<std::size_t>(tracers) + 1;
  maxirrig.assign(components, std::vector<double>(n + 1, 0.0));
  maxirrigFromReservoirs.assign(components, std::vector<double>(n + 1, 0.0));
  routings.resize(static_cast<std::size_t>(routingCount) + 1);
  descriptions.resize(static_cast<std::size_t>(routingCount) + 1);
  RegisterPrecOnLakes();
  ReadLakeSettings("[lake_model]");
  SecondPass();
  CheckRoutingOrder();
  SetUpReservoirs();
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->ReadAbstractionRules(controlFile);

  for (int r = 1; r <= routingCount; ++r) {
    routingclass& routing = *routings[static_cast<std::size_t>(r)];
    routing.reportDirectory = reportDirectory;
    routing.CheckArea();
    routing.WriteTableReports();
    routing.SetIrrigationArrays(&maxirrig, &maxirrigFromReservoirs);
  }
  CreateQstat();
  // Room for every sub-basin and every ZL inflow, plus the unused-by-count slot 0: 12 sub-basins
  // and 3 inflows give 16 entries, indices 0 to 15.
  const std::size_t flows = n + static_cast<std::size_t>(zlTotal) + 1;
  tracerQueue.assign(components, std::vector<std::vector<double>>(flows));
  subIntervalDischarge.assign(components, std::vector<std::vector<double>>(static_cast<std::size_t>(subIntervals) + 1,
                                                                           std::vector<double>(flows, 0.0)));
  OpenObservedTable(date);
  stepCounter = 0;
  CloseControlFile();
}

// Translates a sub-basin code to its index in 1..zoneCount. Indices start at 1, so 0 can stand for
// a negative, too large or unknown code, and for a missing rank table; callers must test for it
// before using the result.
int abflussmodellklasse::CheckedIndex(int code) const {
  if (code < 0 || code > maxZoneCode || !ZoneRankTable || code >= static_cast<int>(ZoneRankTable->size())) return 0;
  const int index = (*ZoneRankTable)[static_cast<std::size_t>(code)];
  return index >= 1 && index <= zoneCount ? index : 0;
}

void abflussmodellklasse::ReadHeadLines() {
  std::string line;
  const char* headMessage =
      "values for min/max specific discharge and/or discharge and time interval splitting   \nnot found in "
      "control file";
  if (!ReadLine(line)) Fatal(*log, 17, headMessage);
  {
    // Each value one whole word of its kind: "2.5" sub-intervals are not 2.
    std::vector<double> v;
    std::string bad, why;
    // Fewer than four accepted numbers have two causes: with bad empty the line ended early,
    // otherwise the message quotes the word that was refused and why.
    if (NumbersOnLine(line, "fffd", v, bad, why) < 4) {
      Fatal(*log, 17, headMessage,
            bad.empty() ? std::string(": the line holds too few numbers") : ": \"" + bad + "\" " + why,
            " (control file ", ControlFilePlace(), ")");
    }
    // The range check after these assignments is written with negated comparisons, so a value that
    // is not a number would be refused as well.
    minSpecificDischarge = v[0];
    maxSpecificDischarge = v[1];
    tableIntervals = v[2];
    subIntervals = static_cast<int>(v[3]);
  }
  // Tables need a positive range of discharges, at least one interval and one sub-interval.
  if (!(minSpecificDischarge > 0) || !(maxSpecificDischarge > minSpecificDischarge) || !(tableIntervals >= 1) ||
      subIntervals < 1)
    Fatal(*log, 17, "the head line of [routing_model] needs min. specific discharge > 0, max. > min., ",
          "at least 1 table interval and 1 sub-interval:\n", line);
  ReadTwoValues(qstatFileName, qstatCode, "name of the Qstatfiles for ");
  ReadValue(observedFileName, "name of spec.discharge files for ");
  ReadValue(columnDescriptorCount, "number column descriptors for");
  // A negative count would skip the loop silently, and the descriptor lines would then be taken
  // for the values that follow them.
  if (columnDescriptorCount < 0) ControlFileError("number column descriptors for", moduleName);
  for (int k = 0; k < columnDescriptorCount; ++k) {
    if (!ReadLine(line)) Fatal(*log, 17, "error reading a subbasin index for column indexing in routing model");
    std::vector<double> v;
    std::string bad, why;
    const int got = NumbersOnLine(line, "dd", v, bad, why);
    const std::string found =
        (bad.empty() ? std::string() : ": \"" + bad + "\" " + why) + " (control file " + ControlFilePlace() + ")";
    // The number of accepted values tells which one is at fault: 0 means the sub-basin code, 1 the
    // column number.
    if (got < 1) Fatal(*log, 17, "error reading a subbasin index for column indexing in routing model", found);
    if (got < 2) Fatal(*log, 17, "error reading a column number for column indexing in routing model", found);
    const int code = static_cast<int>(v[0]), column = static_cast<int>(v[1]);
    const int index = CheckedIndex(code);
    if (index == 0)
      Fatal(*log, 17, "error reading a subbasin index for column indexing in routing model:\nthere is no subbasin ",
            "with code ", code, " (column descriptor ", k + 1, ": ", line, ")");
    if (column < 0)
      Fatal(*log, 17, "error reading a column number for column indexing in routing model:\n", "column ", column,
            " of column descriptor ", k + 1, " (", line, ")");
    // Column 0 is accepted and equals the initial value, no column. When a code is listed twice,
    // the later line replaces the earlier one.
    observedColumn[static_cast<std::size_t>(index)] = column;
  }
  ReadValue(rSquareOffset, "Zeitoffset fuer Beginn der R-square-Berechnung fuer ");
}

// Returns false only when nothing more can be read. A last line without a line end is still
// delivered, with hadLineEnd false, because getline meets the end of the file while reading it. A
// trailing carriage return is removed, so files with Windows line ends give the same text.
bool abflussmodellklasse::ReadDescriptionLine(std::string& line, bool& hadLineEnd) {
  if (!std::getline(controlFile, line)) return false;
  hadLineEnd = !controlFile.eof();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Only counts, building nothing. A description may run over several lines: each line with "TG"
// starts a new routing, while a line with just an element keyword adds its elements to the totals.
// The first line with neither ends the list and is consumed.
void abflussmodellklasse::FirstPass() {
  std::string line;
  bool hadLineEnd = false;
  for (;;) {
    // The list must be followed by a further line: reaching the end of the file is an error even
    // after a complete last description.
    if (!ReadDescriptionLine(line, hadLineEnd))
      Fatal(*log, 38, "error reading a routing description from control file! (eof reached).");
    const bool tg = line.find("TG") != std::string::npos;
    if (!tg && !RoutingDescription::HasElementKeyword(line)) break;
    if (tg) ++routingCount;
    const RoutingElementCounts c = RoutingDescription::Count(line);
    olTotal += c.ol;
    ampersandTotal += c.ampersand;
    sumtribTotal += c.sumtrib;
    zlTotal += c.zl;
    alTotal += c.al;
    spTotal += c.sp;
  }
}

void abflussmodellklasse::LogTotals() {
  LogEntry(*log, "", "number inbetween areas (routings)    : ", routingCount);
  // With 5 OL, 2 ampersand and 1 sumtrib elements the log shows 8 tributaries, 3 of them joining
  // at the start, and 6 channels, as ampersand elements are not counted as channels.
  LogEntry(*log, "", "number tributaries  total      (OL)  : ", olTotal + ampersandTotal + sumtribTotal);
  LogEntry(*log, "", " - flowing into another at the end   : ", olTotal);
  LogEntry(*log, "", " - flowing into another at the start : ", ampersandTotal + sumtribTotal);
  LogEntry(*log, "", "so the total of routingchannels is   : ", olTotal + sumtribTotal);
  LogEntry(*log, "", "number of inflows              (ZL)  : ", zlTotal);
  LogEntry(*log, "", "number of abstractions         (AL)  : ", alTotal);
  LogEntry(*log, "", "number reservoirs              (SP)  : ", spTotal);
}

void abflussmodellklasse::RegisterPrecOnLakes() {
  if (!gridTable) return;
  // Checked before the allocation, so a full table stops the set-up without a matrix to give back.
  // Without a grid table, precOnLakes stays null and its index 0, which the destructor tests for.
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex)
    Fatal(*log, 12, "no more free grids in memory, (max. ", GridTable::kFullIndex, ")!");
  precOnLakes = matrix(1, nrows, 1, ncols, nrows);
  precOnLakesIndex = RegisterGridAtFreeIndex("PrecOnLakes", precOnLakes, nullptr, 1, "PrecOnLakes", 0, 1, nrows);
}

// Call only after a construction that left code 0: routingCount is already set by FirstPass,
// before the routing objects exist. Each routing gets the whole record array together with its own
// number.
void abflussmodellklasse::SetRiverRecords(SubbasinRiverRecord* records) {
  if (!moduleFlag) return;
  riverRecords = records;
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->SetRiverRecords(records, r);
}

void abflussmodellklasse::SetSurfaceWaterIrrigation(ZoneRecord* records) {
  if (!moduleFlag) return;
  surfaceWaterIrrigation = records;
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->SetSurfaceWaterIrrigation(records);
}

void abflussmodellklasse::CreateQstat() {
  // The statistic works on its own zone records; just code and area fraction are taken over, and
  // the other members keep their initial values.
  qstatZones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  for (std::size_t i = 0; ZoneTable && i < qstatZones.size() && i < ZoneTable->size(); ++i) {
    qstatZones[i].zonenwert = (*ZoneTable)[i].zonenwert;
    qstatZones[i].rel = (*ZoneTable)[i].rel;
  }
  int failed = 0;
  std::string name = qstatFileName;
  // Statistics over selected sub-basins print those of [output_list] (1-based codes).
  std::vector<int> selected{0};
  // Outside this code range, or without the section, selected holds only its filler entry;
  // selectedCount is then 0 and the statistic receives a null list.
  if (qstatCode >= 5000 && qstatCode <= 6999 && FindSection("[output_list]", false)) {
    int count = 0;
    ReadValue(count, "number of subbasins in output list");
    for (int i = 1; i <= count; ++i) {
      int code = 0;
      ReadValue(code, "codes in output-list");
      selected.push_back(code);
    }
  }
  // The filler at index 0 is not counted: three codes make a vector of size 4 and a count of 3.
  const int selectedCount = static_cast<int>(selected.size()) - 1;
  qstat = std::make_unique<routstatistic>(failed, log, nullptr, 1, 1, qstatZones.data(), abfrel.areaFraction.data(),
                                          zoneCount, qstatCode, 5, name, outputDirectory, selectedCount,
                                          selectedCount > 0 ? selected.data() : nullptr);
  firstSelectedZone = 0;
  // Finds the index of the first listed code. The count is tested first, so selected[1] is not
  // touched when the list is empty; a code that matches no zone leaves 0.
  for (int i = 1; selectedCount > 0 && i <= zoneCount && firstSelectedZone == 0; ++i)
    if (static_cast<std::int64_t>(qstatZones[static_cast<std::size_t>(i)].zonenwert) == selected[1])
      firstSelectedZone = i;
  // The unit flag is read after two lines that are passed over, so the line order in this section
  // is fixed. It must be known before the title is chosen below.
  FindSection("[output_interval]", true);
  std::string skipped;
  ReadLine(skipped);
  ReadLine(skipped);
  ReadValue(unitFlag, "routed discharge unit in [output_interval] for ");
  // Thrown as an int, so the handler in the constructor stores this very code instead of the
  // general one for unexpected errors.
  if (failed != 0) throw failed;
  const char* title = unitFlag == 0   ? "routed discharge [mm per subbasin] "
                      : unitFlag == 1 ? "routed discharge [ m3 per sec ] "
                                      : "routed discharge (unknown measure)";
  // Without a registry no header is written and qstatRegistryIndex stays 0.
  if (statisticsRegistry)
    qstatRegistryIndex =
        qstat->WriteHeader(title, moduleName, statisticsRegistry->Entries(), statisticsRegistry->Capacity());
}

}  // namespace kalmo
