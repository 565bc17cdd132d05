/*
 * Turns the first four lines of a station file into one-based coordinate arrays, and measures how
 * far a point lies from a rectangle. The altitude line fixes the station count and the x and y
 * lines must match it, so one index serves all three arrays.
 */
#include "meteo/station_header.h"

#include <cmath>

#include "framework/diagnostics_log.h"
#include "meteo/record_file_reader.h"

namespace kalmo {

StationHeader StationHeader::Read(DiagnosticsLog& log, const std::string& fileName, int additionalColumns,
                                  const std::string& variable) {
  log << "reading station description for " << variable << " from " << fileName << " ..."
      << "[end-entry]";
  RecordFileReader reader(log, "station file", fileName);
  if (!reader.Open(0, 0)) Fatal(log, kMeteoFileErrorCode, "\nerror opening ", fileName);

  // Station values follow these words: with 2 additional columns leading is 6, and station 1 is
  // word 7, counted from one.
  const std::size_t leading = 4 + static_cast<std::size_t>(additionalColumns);
  const char* const kLineNames[3] = {"altitude", "x", "y"};
  StationHeader header;
  std::vector<double>* const targets[3] = {&header.altitude, &header.x, &header.y};
  std::string line;
  RecordFileReader::Fields fields;
  // Consumes the free text line, so that the loop below starts at the altitude line.
  if (!reader.NextLine(line)) reader.LayoutError("the file is empty; a station header needs five lines");
  for (int h = 0; h < 3; ++h) {
    if (!reader.NextLine(line)) {
      reader.LayoutError(std::string("the header ends before its ") + kLineNames[h] + " line");
    }
    RecordFileReader::SplitFields(line, fields);
    // Requires at least one station and keeps the unsigned subtraction below from wrapping.
    if (fields.size() <= leading) {
      reader.LayoutError("the " + std::string(kLineNames[h]) + " line holds " + std::to_string(fields.size()) +
                         " words: 4 date-column headings and " + std::to_string(additionalColumns) +
                         " additional-column headings must be followed by one value per station");
    }
    const std::size_t count = fields.size() - leading;
    if (h == 0) {
      header.stationCount = static_cast<int>(count);
    } else if (count != static_cast<std::size_t>(header.stationCount)) {
      reader.LayoutError("the " + std::string(kLineNames[h]) + " line holds " + std::to_string(count) +
                         " station values, the altitude line " + std::to_string(header.stationCount));
    }
    std::vector<double>& target = *targets[h];
    // Element 0 is a filler that lets station numbers serve as indexes.
    target.assign(count + 1, 0.0);
    for (std::size_t i = 1; i <= count; ++i) target[i] = reader.ParseValue(fields, leading + i);
  }
  reader.Close();
  log << " (" << header.stationCount << ") Stationen "
      << "[end-entry]";
  return header;
}

double DistanceOutsideRectangle(double x, double y, double xmin, double ymin, double xmax, double ymax) {
  // Zero between the two edges, otherwise the gap to the nearer one. For the rectangle 0 to 10 in
  // both directions, the point (13, -4) gives dx 3, dy 4 and the distance 5.
  const double dx = x < xmin ? xmin - x : (x > xmax ? x - xmax : 0.0);
  const double dy = y < ymin ? ymin - y : (y > ymax ? y - ymax : 0.0);
  return std::hypot(dx, dy);
}

}  // namespace kalmo
