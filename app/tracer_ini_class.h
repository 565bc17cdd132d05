#pragma once
// Reads the tracer table of [substance_transport] once per run and hands it to the
// application, which passes it to the sub-models.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/tracer_record.h"

namespace kalmo {

class tracer_ini_class : public modelobject {
 public:
  static constexpr int kMaxTracers = 9;
  // The longest path, statext or gridext value.
  static constexpr std::size_t kMaxWordLength = 299;

  // Never throws: on success `tracerCount` and `tracerTable` receive the count and the table
  // (owned by this object); on failure `errorCode` receives the code (103 for anything but an
  // int code) and the two places stay unchanged.
  tracer_ini_class(int& errorCode, DiagnosticsLog* log, const std::string& compiledControlFileName, int& tracerCount,
                   TracerTable*& tracerTable, bool asciiOutput, bool doubleOutput, bool netcdfOutput,
                   const std::string* inputDirectory, const std::string* outputDirectory,
                   std::vector<std::int64_t>* cellCountsPerProcess, HaloStripList* haloSendList,
                   HaloStripList* haloReceiveList, int hruMode, HydrologicResponseUnitList* hruList);

  void DeleteModule() override;

  int Count() const { return count; }
  const TracerTable& Table() const { return table; }

 private:
  void ReadTracers();
  void ReadTracer(int i, const std::string& line);

  int count = 0;
  TracerTable table;
};

}  // namespace kalmo
