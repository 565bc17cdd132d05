// The control point of a sub-model: a cell named by its row and column in the control file,
// whose values go to tables of their own each step.
#include <mpi.h>

#include <cstdlib>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "framework/patient_wait.h"

namespace kalmo {

std::string modelobject::ReadControlCell(const std::string& description, int& row, int& column) {
  std::string line;
  do {
    if (!ReadLine(line)) ControlFileError(description, moduleName);
  } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
  // Both must be whole numbers: "3.5 4" is no cell.
  std::istringstream words(line);
  std::string rowWord, columnWord;
  if (!(words >> rowWord >> columnWord)) ControlFileError(description, moduleName);
  for (const std::string* word : {&rowWord, &columnWord}) {
    const std::string why = NumberWordProblem(*word, true);
    if (!why.empty()) {
      Fatal(*log, 17, "error in control file, ", description, ": \"", *word, "\" ", why, " (control file ",
            ControlFilePlace(), ")");
    }
  }
  row = static_cast<int>(std::strtol(rowWord.c_str(), nullptr, 10));
  column = static_cast<int>(std::strtol(columnWord.c_str(), nullptr, 10));
  return ControlFilePlace();
}

void modelobject::CheckControlCell(int row, int column, const std::string& place, bool ownCellInBasin) {
  // "0 0" asks for no control point. Any other cell must be one of the basin's, or none of the
  // control-point tables would be written, without a word.
  if (row == 0 && column == 0) return;
  const auto where = [&] {
    return "in modul " + moduleName + ":\nthe control point (row " + std::to_string(row) + ", column " +
           std::to_string(column) + ", control file " + place + ")";
  };
  const std::string counting =
      "; rows are counted from 1 at the northern edge, columns from 1 at the western "
      "edge (\"0 0\": no control point)";
  // Every process holds the same row and column: all stop here together, or none does.
  if (row < 1 || row > nrows) Fatal(*log, 8, where(), " lies outside the grid's rows 1 .. ", nrows, counting);
  if (column < 1 || column > ncols) {
    Fatal(*log, 9, where(), " lies outside the grid's columns 1 .. ", ncols, counting);
  }
  int own = ownCellInBasin ? 1 : 0;
  int inBasin = own;
  patient::Allreduce(&own, &inBasin, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (inBasin == 0) {
    Fatal(*log, 8, where(), " lies outside the basin: the zone grid holds nodata there (the grid has rows 1 .. ", nrows,
          " and columns 1 .. ", ncols, counting, ")");
  }
}

}  // namespace kalmo
