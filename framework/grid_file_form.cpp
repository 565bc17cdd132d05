/*
 * Decides by modification time which of two forms of a grid file to read, and words the messages
 * about that decision. ChooseGridFile fills a GridFileChoice, which the two text functions turn
 * into a warning or an error. Callers must look at tie first, since path is set even when neither
 * file can be chosen.
 */
#include "framework/grid_file_form.h"

#include <sys/stat.h>

#include <filesystem>

#include "framework/netcdf_io.h"

namespace kalmo {

namespace {

bool ModificationTime(const std::string& path, timespec& time) {
  struct stat s {};
  if (stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  time = s.st_mtim;
  return true;
}

}  // namespace

GridFileChoice ChooseGridFile(const std::string& name) {
  GridFileChoice choice;
  choice.path = name;
  const std::string netcdf = NetcdfFileName(name);
  timespec plainTime{}, netcdfTime{};
  std::error_code error;
  // Without a regular netCDF file the plain name is returned, whether or not that file exists.
  if (!ModificationTime(netcdf, netcdfTime)) return choice;
  // A missing plain file (or a directory of its name, which the reader refuses) leaves the name.
  if (!std::filesystem::exists(name, error)) {
    choice.path = netcdf;
    return choice;
  }
  if (!ModificationTime(name, plainTime)) return choice;
  if (plainTime.tv_sec == netcdfTime.tv_sec && plainTime.tv_nsec == netcdfTime.tv_nsec) {
    choice.passedOver = netcdf;
    choice.tie = true;
    return choice;
  }
  const bool netcdfLater = netcdfTime.tv_sec > plainTime.tv_sec ||
                           (netcdfTime.tv_sec == plainTime.tv_sec && netcdfTime.tv_nsec > plainTime.tv_nsec);
  // A plain file at 100 s and 5 ns against netCDF at 100 s and 7 ns picks the netCDF file.
  choice.path = netcdfLater ? netcdf : name;
  choice.passedOver = netcdfLater ? name : netcdf;
  return choice;
}

std::string GridFileChoiceWarning(const GridFileChoice& choice) {
  if (choice.passedOver.empty() || choice.tie) return {};
  return "the grid " + choice.path + " and " + choice.passedOver + " both exist: " + choice.path +
         " is read, the later written of the two; remove the other one if it is the one meant";
}

std::string GridFileTieProblem(const GridFileChoice& choice) {
  return "the grid " + choice.path + " exists also as " + choice.passedOver +
         ", both written at the same moment: which of the two holds the state cannot be told. Remove the one "
         "that is not meant";
}

}  // namespace kalmo
