/*
 * Sets the water level of one reservoir from a dated list of observations. The constructor finds
 * the reservoir, chooses the list layout, passes the header and positions the list on the start.
 * ReadEntry then fills the entry's date and level in either layout, and Apply hands a due level to
 * the level setter, drops the rows to be skipped and advances. The layout must be known before the
 * header is passed, as it decides how much header there is.
 */
#include "routing/data_assimilation_reservoir_entity.h"

#include <cerrno>
#include <cstdlib>

#include "framework/diagnostics_log.h"
#include "routing/data_assimilation.h"
#include "routing/reservoir_level_setter.h"

namespace kalmo {

namespace {

const char* const kRuler = "\n-----------------------------------------------------------------------\n";
const char* const kHead = "\n---------------------- error in data assimilation model ------------------- \n";

// The decimal integer in columns first..last of `line` (spaces around it allowed).
bool ColumnInt(const std::string& line, std::size_t first, std::size_t last, std::int64_t& value) {
  // Columns count from 0 and `last` is included, so the line needs at least last + 1 characters.
  if (line.size() <= last) return false;
  const std::string field = line.substr(first, last - first + 1);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(field.c_str(), &end, 10);
  if (end == field.c_str() || errno != 0) return false;
  while (*end == ' ') ++end;
  // Only spaces may follow the digits: "5 " is read, "5a" and "1 2" are refused, and `value` then
  // stays as it was.
  if (*end != '\0') return false;
  value = v;
  return true;
}

}  // namespace

data_assimilation_reservoir_entity::data_assimilation_reservoir_entity(DiagnosticsLog& logIn,
                                                                       data_assimilation& ownerIn,
                                                                       const std::string& text,
                                                                       const AssimilationStartDate& start,
                                                                       ReservoirLevelSetter* reservoirs)
    : data_assimilation_entity(logIn, ownerIn, "reservoir", text, start) {
  const std::string braced = BracedText(definition);
  lakeId = RequiredInt(braced, "lake-ID");
  // A missing level setter is treated like an unknown lake, so `reservoir` is not null once
  // construction succeeds.
  if (!reservoirs || !reservoirs->HasReservoir(lakeId)) {
    Fatal(log, 1220, kHead, "reservoir ", lakeId,
          " as defined for data assimilation not found in the actual model configuration", kRuler);
  }
  reservoir = reservoirs;
  averageWaterTable = RequiredDouble(braced, "AverageWaterTable");
  listFileName = RequiredWord(braced, "listfilename");
  const auto options = braced.find("options");
  if (options != std::string::npos) {
    const std::string optionText = BracedText(braced.substr(options));
    if (optionText.find("format") != std::string::npos) listFormat = RequiredWord(optionText, "format");
    // The test looks for a part of the word, as IsBafu does; a name containing both words is read
    // as "bafu".
    if (listFormat.find("kalmo") == std::string::npos && listFormat.find("bafu") == std::string::npos) {
      Fatal(log, 1220, kHead, "for reservoir ", lakeId, ": format ", listFormat, "not defined ", kRuler);
    }
    // Required as soon as an options block exists; without the block it stays 0 and no rows are
    // dropped.
    skipRows = RequiredInt(optionText, "skiprows");
    if (skipRows < 0) {
      Fatal(log, 1299, "data assimilation: \"skiprows\" must not be negative (here ", skipRows,
            ") in the reservoir rule of [data_assimilation]:\n", definition);
    }
  }
  listFile.open(listFileName);
  if (!listFile) {
    Fatal(log, 1200, kHead, "error opening input list file ", listFileName,
          " for reservoir-type data assimilation for reservoir ", lakeId, kRuler);
  }
  std::getline(listFile, title);
  if (!title.empty() && title.back() == '\r') title.pop_back();
  std::string word;
  // With the title this makes three header lines for "bafu"; the other layout has twenty words
  // after the title.
  if (IsBafu()) {
    std::getline(listFile, word);
    std::getline(listFile, word);
  } else {
    for (int i = 0; i < 4 * 5 && listFile >> word; ++i) {
    }
  }
  // While this is set, ReadEntry stops the run on a line too short for the date; afterwards such a
  // line just ends the list. It must be cleared before the first Apply.
  positioning = true;
  PositionOnStart();
  positioning = false;
  LogEntry(log, "INFO: ", "data assimilation: the level list ", listFileName, " of reservoir ", lakeId,
           entryHeld ? " starts at the entry of " + EntryDateText() : std::string(" holds no entry from the start on"));
}

bool data_assimilation_reservoir_entity::ParseBafuLine(const std::string& line, std::int64_t& year, std::int64_t& month,
                                                       std::int64_t& day, std::int64_t& hour, double& level) {
  if (line.size() < 35) return false;
  if (!ColumnInt(line, 22, 25, year) || !ColumnInt(line, 27, 28, month) || !ColumnInt(line, 30, 31, day) ||
      !ColumnInt(line, 33, 34, hour)) {
    return false;
  }
  // The level begins at column 39, so 40 characters are enough; the field may be shorter than ten.
  // The date arguments are already filled when this returns false.
  if (line.size() <= 39) return false;
  const std::string field = line.substr(39, 10);
  char* end = nullptr;
  errno = 0;
  // Unlike the date fields, text after the number is ignored.
  const double v = std::strtod(field.c_str(), &end);
  if (end == field.c_str() || errno != 0) return false;
  level = v;
  return true;
}

bool data_assimilation_reservoir_entity::ReadEntry() {
  if (IsBafu()) {
    const std::streamoff at = listFile.tellg();
    // Remembers where the line begins before it is read; a failed position query keeps the former
    // mark.
    if (at >= 0) entryStart = at;
    if (!std::getline(listFile, currentLine)) return false;
    if (!currentLine.empty() && currentLine.back() == '\r') currentLine.pop_back();
    if (ParseBafuLine(currentLine, entryYear, entryMonth, entryDay, entryHour, entryLevel)) return true;
    if (positioning && currentLine.size() < 35) {
      Fatal(log, 1299, "data assimilation: the line \"", currentLine, "\" of ", listFileName, " (reservoir ", lakeId,
            ") does not reach the hour columns 33 to 34 of the \"bafu\" format");
    }
    // A line too short for the hour columns ends the list; a date that is there must be read.
    entryUnreadable = currentLine.size() >= 35;
    return false;
  }
  MarkEntryStart();
  return ReadEntryDate() && ReadEntryNumber(entryLevel);
}

void data_assimilation_reservoir_entity::EntryInvalid() {
  Fatal(log, 1205, kHead, "error reading datetime format in ", listFileName, " at line ", EntryLine(),
        " for reservoir-type data assimilation for reservoir ", lakeId, kRuler);
}

void data_assimilation_reservoir_entity::Apply(std::int64_t hour, std::int64_t day, std::int64_t month,
                                               std::int64_t year) {
  stepTime = Instant(year, month, day, hour);
  if (!EntryDueAt(stepTime)) return;
  // A level at or below nodata leaves the lake alone, but the entry is still used up. With a
  // nodata of -9999, a level of -5 is set and -9999 is not.
  if (entryLevel > owner.nodata) reservoir->SetLakeLevel(lakeId, entryLevel);
  // In the word-by-word layout the first line read ends the line of the entry just applied.
  std::string dropped;
  // In the "bafu" layout every dropped row is a full line, so 23 skipped rows make an hourly list
  // count once a day.
  for (int i = 0; i < skipRows && std::getline(listFile, dropped); ++i) {
  }
  Advance();
}

}  // namespace kalmo
