/*
 * Reads one time step of a three-dimensional netCDF variable into a column-ordered grid with its
 * northern row first. ReadVariable splits the request, OpenOrReuse supplies the file from the map
 * of open ones, and ReadStep works out the layout, reads the raw values and then sorts, scales and
 * masks them. Problems met on the way, whether thrown by the library or as ReadProblem, come
 * together in ReadVariable, which reports them with the file name. NetcdfStateVariable stands
 * apart from the cache: it opens a file briefly to choose the variable a later request can name.
 */
#include "framework/netcdf_reader_cache.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <netcdf>

#include "framework/classic_netcdf_header.h"
#include "framework/diagnostics_log.h"
#include "framework/netcdf_io.h"

namespace kalmo {

namespace {

using netCDF::NcDim;
using netCDF::NcFile;
using netCDF::NcVar;

constexpr int kMalformedRequestCode = 50;
constexpr int kReadFailureCode = 26;
constexpr int kTooManyFilesCode = 1100;

// The reasons of read failures found here rather than by the library; they are reported
// like the library's own.
struct ReadProblem {
  std::string reason;
};

// Trims blanks, then demands that the whole rest is a number: " 12\r" gives 12, while "", "3x" and
// "-1" give false. A number too large for the type shows up in `ec`.
bool ParseTimeIndex(const std::string& text, long long& index) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin &&
         (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  if (begin == end) return false;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  const auto [ptr, ec] = std::from_chars(first, last, index);
  return ec == std::errc() && ptr == last && index >= 0;
}

double FirstAttributeValue(const netCDF::NcVarAtt& att) {
  const std::size_t length = att.getAttLength();
  // An empty attribute would leave no values[0] to return.
  if (length == 0) throw ReadProblem{"attribute " + att.getName() + " holds no value"};
  std::vector<double> values(length);  // the library writes every value of the attribute
  att.getValues(values.data());
  return values[0];
}

// Which of the two spatial dimensions (1 or 2) of a (t, ., .) variable runs along the columns.
int ColumnDimension(const std::string& first, const std::string& second) {
  // The exact name "x" goes before a name that merely contains the letter: ("xc", "yc") gives 1.
  // When both names contain it, or neither does, the layout is taken as (t, y, x).
  if (first == "x") return 1;
  if (second == "x") return 2;
  const bool firstX = first.find('x') != std::string::npos;
  const bool secondX = second.find('x') != std::string::npos;
  if (firstX && !secondX) return 1;
  return 2;
}

// True when the rows are stored south first and must be turned round.
bool RowsAscend(const NcFile& file, const std::string& rowDimensionName, std::size_t nrows) {
  // The axis is the variable named like the row dimension, else "y". With no one-dimensional axis
  // at all, the rows are taken as south first and get turned round.
  NcVar axis = file.getVar(rowDimensionName);
  if (axis.isNull() || axis.getDimCount() != 1) axis = file.getVar("y");
  if (axis.isNull() || axis.getDimCount() != 1) return true;
  // A single row or axis value shows no direction, so the order is left as stored.
  if (nrows < 2 || axis.getDim(0).getSize() < 2) return false;
  // Doubles: an axis in degrees has sub-unit spacing, which whole numbers would flatten.
  double first[2] = {0.0, 0.0};
  // Start 0, count 2: the first two values decide for the whole axis, and equal ones count as
  // ascending.
  axis.getVar(std::vector<std::size_t>{0}, std::vector<std::size_t>{2}, first);
  return first[1] >= first[0];
}

}  // namespace

NetcdfReaderCache::NetcdfReaderCache(DiagnosticsLog* log) : log(log) {}

NetcdfReaderCache::~NetcdfReaderCache() { CloseAll(); }

void NetcdfReaderCache::CloseAll() {
  // Points into the map, so it is reset before the files it could refer to are destroyed.
  currentFile = nullptr;
  openFiles.clear();  // each NcFile closes its file when destroyed
}

template <typename... Fragments>
void NetcdfReaderCache::Fail(int code, const Fragments&... fragments) const {
  if (log) Fatal(*log, code, fragments...);
  // Keeps the function from returning when there is no log. The handlers in ReadVariable do not
  // catch an int, so a failure raised inside its try block keeps its own code.
  throw code;
}

void NetcdfReaderCache::ReadVariable(std::vector<double>& values, const std::string& spec, int& nrows, int& ncols,
                                     double nodata, const std::string* inputDirectory) {
  // For "in/temp.nc<temp>12" the brackets stand at 10 and 15, which gives the file "in/temp.nc",
  // the variable "temp" and the index 12. A ">" ahead of the "<" makes the request malformed.
  const auto open = spec.find('<');
  const auto close = spec.find('>');
  long long timeIndex = 0;
  if (open == std::string::npos || open == 0 || close == std::string::npos || close < open ||
      !ParseTimeIndex(spec.substr(close + 1), timeIndex)) {
    Fail(kMalformedRequestCode, "Give netcdf input files as filename<varname>timestep.");
  }
  std::string fileName = spec.substr(0, open);
  const std::string variableName = spec.substr(open + 1, close - open - 1);
  if (variableName.empty()) Fail(kReadFailureCode, "No variable name given for reading from netCDF.");
  // fileName[0] exists because a request starting with "<" was refused above. The directory is
  // joined without a separator, so it must bring its own at the end.
  if (inputDirectory && !inputDirectory->empty() && fileName[0] != '/' && fileName[0] != '~') {
    fileName = *inputDirectory + fileName;
  }

  std::string failure;
  try {
    NcFile& file = OpenOrReuse(fileName);
    ReadStep(file, fileName, variableName, timeIndex, nodata, values, nrows, ncols);
  } catch (const netCDF::exceptions::NcException& e) {
    failure = e.what();
  } catch (const ReadProblem& problem) {
    failure = problem.reason;
  }
  if (!failure.empty()) {
    Fail(kReadFailureCode, "exception occured when reading from netCDF file ", fileName,
         ". Internal message is: ", failure);
  }
}

NcFile& NetcdfReaderCache::OpenOrReuse(const std::string& fileName) {
  // The key is the name as text, after the directory was added: two spellings of one file take two
  // places.
  auto found = openFiles.find(fileName);
  if (found == openFiles.end()) {
    if (openFiles.size() >= kNetcdfMaxOpenFiles) {
      Fail(kTooManyFilesCode,
           "more than 200 different netCDF files can not be hold open at the same time. If you read time series "
           "of input grids from netCDF, please put all the single nc files into one large file or into some "
           "groups of files");
    }
    // A damaged classic header would make the library allocate what it claims.
    std::string reason;
    if (!ClassicNetcdfHeader::Fits(fileName, reason)) {
      Fail(kReadFailureCode, "cannot read netCDF file ", fileName, ": ", reason);
    }
    // The entry is made only after the file has opened; if the constructor throws, the map stays
    // as it was.
    auto file = std::make_unique<NcFile>(fileName, NcFile::read);
    found = openFiles.emplace(fileName, std::move(file)).first;
  }
  // The map owns the file through a pointer, so this address stays valid while other files are
  // added, until CloseAll.
  currentFile = found->second.get();
  return *currentFile;
}

void NetcdfReaderCache::ReadStep(NcFile& file, const std::string& fileName, const std::string& variableName,
                                 long long timeIndex, double nodata, std::vector<double>& values, int& nrows,
                                 int& ncols) {
  const NcVar var = file.getVar(variableName);
  if (var.isNull()) {
    Fail(kReadFailureCode, "cannot find variable ", variableName, " in file ", fileName, " for reading from netCDF.");
  }
  const std::vector<NcDim> dims = var.getDims();
  if (dims.size() != 3) {
    throw ReadProblem{"variable " + variableName + " has " + std::to_string(dims.size()) +
                      " dimensions instead of (t, x, y) or (t, y, x)"};
  }
  const std::size_t steps = dims[0].getSize();
  // The cast cannot wrap: ParseTimeIndex lets no negative index through.
  if (static_cast<unsigned long long>(timeIndex) >= steps) {
    throw ReadProblem{"time index " + std::to_string(timeIndex) + " beyond the " + std::to_string(steps) +
                      " steps of variable " + variableName};
  }
  const int columnDim = ColumnDimension(dims[1].getName(), dims[2].getName());
  const std::size_t columns = dims[static_cast<std::size_t>(columnDim)].getSize();
  // 3 - columnDim is the other spatial dimension: 1 for 2, and 2 for 1.
  const std::size_t rows = dims[static_cast<std::size_t>(3 - columnDim)].getSize();
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // The sizes go back to the caller as int, and rows * columns must not overflow before it sizes
  // the buffers. The test on columns also guards the division.
  if (columns > limit || rows > limit || (columns > 0 && rows > std::numeric_limits<std::size_t>::max() / columns)) {
    throw ReadProblem{"grid of variable " + variableName + " too large"};
  }

  double scale = 1.0;
  double offset = 0.0;
  std::vector<double> missing;
  for (const auto& [name, att] : var.getAtts()) {
    // Scale and offset match any attribute whose name contains the word, the last match winning,
    // while the missing values need the exact name.
    if (name.find("scale_factor") != std::string::npos) {
      scale = FirstAttributeValue(att);
    } else if (name.find("add_offset") != std::string::npos) {
      offset = FirstAttributeValue(att);
    } else if (name == "missing_value" || name == "_FillValue") {
      missing.push_back(FirstAttributeValue(att));
    }
  }
  const bool flip = RowsAscend(file, dims[static_cast<std::size_t>(3 - columnDim)].getName(), rows);

  const std::size_t cells = rows * columns;
  std::vector<double> raw(cells);
  const std::vector<std::size_t> start{static_cast<std::size_t>(timeIndex), 0, 0};
  // The count keeps the file's own order of dimensions; the loop below does the reordering.
  const std::vector<std::size_t> count{1, dims[1].getSize(), dims[2].getSize()};
  if (cells > 0) {
    if (var.getType() == netCDF::ncDouble) {
      var.getVar(start, count, raw.data());
    } else {
      // Other types pass through float; a missing value is compared at that precision too.
      std::vector<float> narrow(cells);
      var.getVar(start, count, narrow.data());
      for (std::size_t i = 0; i < cells; ++i) raw[i] = narrow[i];
      for (double& m : missing) m = static_cast<float>(m);
    }
  }

  // The caller's results are touched only from here on, so a read that failed above leaves them
  // unchanged.
  values.assign(cells, nodata);
  for (std::size_t k = 0; k < cells; ++k) {
    // k counts in storage order; find the cell it belongs to.
    const std::size_t r = columnDim == 1 ? k % rows : k / columns;
    const std::size_t c = columnDim == 1 ? k / rows : k % columns;
    // Example with (t, y, x), 2 rows and 3 columns: k = 4 gives r = 4 / 3 = 1 and c = 4 % 3 = 1,
    // so the target is 1 * 2 + 1 = 3, or 1 * 2 + 0 = 2 when the rows are turned round.
    const std::size_t target = c * rows + (flip ? rows - 1 - r : r);
    const double v = raw[k];
    // Compared before scaling, since the missing values are in stored units. NaN equals nothing,
    // itself included, and needs its own test.
    bool isMissing = std::isnan(v);
    for (const double m : missing) isMissing = isMissing || v == m;
    values[target] = isMissing ? nodata : v * scale + offset;
  }
  nrows = static_cast<int>(rows);
  ncols = static_cast<int>(columns);
}

std::string NetcdfStateVariable(const std::string& fileName, const std::string& preferred, long long& steps,
                                std::string& reason) {
  reason.clear();
  if (!ClassicNetcdfHeader::Fits(fileName, reason)) return {};
  std::string chosen;
  try {
    // Opened on its own and closed again: the reads that follow go through the cache.
    const NcFile file(fileName, NcFile::read);
    if (!file.getVar(preferred).isNull()) {
      chosen = preferred;
    } else {
      int grids = 0;
      for (const auto& [name, candidate] : file.getVars()) {
        // Axes and latitude or longitude grids have one or two dimensions and do not count.
        // `chosen` keeps the last candidate found, which is meaningful only if it was the only
        // one.
        if (candidate.getDimCount() != 3) continue;
        ++grids;
        chosen = name;
      }
      if (grids != 1) {
        reason = "it holds no variable " + preferred + " (the name the writer gives a file of this name) and " +
                 std::to_string(grids) + " grid variables; name one as filename<varname>timestep";
        return {};
      }
    }
    const NcVar var = file.getVar(chosen);
    // The preferred variable was taken without a look at its dimensions; if it has not three,
    // steps becomes 0 and it is refused below.
    steps = var.getDimCount() == 3 ? static_cast<long long>(var.getDim(0).getSize()) : 0;
    if (steps < 1) {
      reason = "its variable " + chosen + " holds no step";
      return {};
    }
  } catch (const netCDF::exceptions::NcException& e) {
    reason = e.what();
    return {};
  }
  return chosen;
}

}  // namespace kalmo
