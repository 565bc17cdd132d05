/*
 * Turns the control file's section into a list of file objects and passes the time loop's calls on
 * to them. The constructor reads the count and then one block per file; each file parses its own
 * block, buffers its own rows and writes them when its buffer is full. Creating files and closing
 * a step involve all processes, so the list must have the same order everywhere.
 */
#include "app/special_output_class.h"

#include <exception>
#include <stdexcept>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"

namespace kalmo {

SpecialOutputClass::SpecialOutputClass(int& errorCodeOut, const SubmodelContext& context, int substepCountIn)
    : teilmodellklasse(errorCodeOut, "special_output", context, substepCountIn, false) {
  *errorCode = 0;
  // From here on a failure ends up in errorCodeOut instead of leaving the constructor, so the
  // caller has to test that code.
  try {
    if (moduleFlag == 0) return;
    if (!mpiRegions) {
      const int index = FindGrid("MPIRegions");
      if (index > 0) mpiRegions = (*gridTable)[index].grid;
    }
    if (!mpiHelper) {
      const int index = FindGrid("MPIHelper");
      if (index > 0) mpiHelper = (*gridTable)[index].grid;
    }
    *log << "file "
         << "teilmod"
         << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    ReadFiles();
  } catch (int code) {
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

SpecialOutputClass::~SpecialOutputClass() = default;

std::string SpecialOutputClass::GatherFileBlock(int number) {
  std::string line;
  // Blank lines before a block belong to no block.
  do {
    if (!ReadLine(line)) {
      Fatal(*log, kUnclosedBlockCode, "Error in section [special_output]: file block ", number, " of ", numfiles,
            " is missing (the control file ends before it)");
    }
  } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
  std::string text = line;
  // The depth starts at 1 for the block's opening line, whose braces are not counted. The lines
  // "{", "entity {", "ID = a;", "}", "}" give the depths 1, 2, 2, 1, 0. A later line counts once
  // for each kind of brace, so an entity opened and closed on one line leaves the depth unchanged.
  int depth = 1;
  while (text.find('}') == std::string::npos || depth > 0) {
    if (!ReadLine(line)) {
      Fatal(*log, kUnclosedBlockCode, "Error in section [special_output]: file block ", number,
            " is not closed by \"}\" before the end of the control file");
    }
    if (line.find('{') != std::string::npos) ++depth;
    if (line.find('}') != std::string::npos) --depth;
    text += "\n" + line;
  }
  return text;
}

void SpecialOutputClass::ReadFiles() {
  std::string line;
  // A missing line is treated as an empty one, which leads to the message about numfiles below.
  if (!ReadLine(line)) line.clear();
  try {
    ExtractKeyInt(line, "numfiles", numfiles);
  } catch (const std::out_of_range&) {
    Fatal(*log, SpecialOutputEntity::kMissingKeyCode,
          "Error in section [special_output]: the line after the time step must hold numfiles = <count>; (found: ",
          line, ")");
  }
  if (numfiles < 0) {
    Fatal(*log, SpecialOutputEntity::kMissingKeyCode, "Error in section [special_output]: numfiles = ", numfiles,
          " is negative");
  }
  for (int f = 1; f <= numfiles; ++f) {
    const std::string block = GatherFileBlock(f);
    auto file = std::make_unique<SpecialOutputFile>();
    file->ReadFileBlock(this, log, block, gridTable, ncols, xllcorner, yllcorner, cellsize, nrows, firstRow, lastRow,
                        outputDirectory, substepCount);
    // A file joins the list only after its block was read without failure.
    files.push_back(std::move(file));
  }
  CloseControlFile();
}

void SpecialOutputClass::CollectSpecialOutput(std::int64_t hour, std::int64_t day, std::int64_t month,
                                              std::int64_t year, bool afterSubstep, int substep) {
  for (auto& file : files) file->Collect(hour, day, month, year, afterSubstep, substep);
}

void SpecialOutputClass::FlushSpecialOutput() {
  for (auto& file : files) {
    if (file->BufferedRows() > 0) file->Flush();
  }
}

void SpecialOutputClass::DeleteModule() {
  // The buffered rows live in the file objects, so they must be written before the list is
  // cleared.
  FlushSpecialOutput();
  files.clear();
  modelobject::DeleteModule();
}

}  // namespace kalmo
