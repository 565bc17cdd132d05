/*
 * Builds the list of superposition entities from the module's control-file section while the
 * object is constructed, then passes each time step, output and flush call on to them in the order
 * of their blocks. A module flag of 0 leaves the list empty and turns those calls into no-ops,
 * apart from storing the date. Entities are released before the base class takes the module down.
 */
#include "meteo/regional_superposition_model.h"

#include "framework/diagnostics_log.h"

namespace kalmo {

RegionalSuperposition::RegionalSuperposition(const SubmodelContext& context,
                                             const RegionalSuperpositionSettings& settings)
    : teilmodellklasse(constructionCode, "RegionalSuperposition", context, 1, true) {
  registry = settings.registry;
  registrySize = settings.registrySize;
  regions.count = settings.regionCount;
  regions.maxCode = settings.maxRegionCode;
  if (settings.regionRankTable) regions.rankOfCode = *settings.regionRankTable;
  outputListCount = settings.outputListCount;
  outputListCodes = settings.outputListCodes;
  if (moduleFlag == 0) return;

  try {
    ReadEntities();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so entities read before
    // the failure are released here.
    ReleaseEntities();
    CloseControlFile();
    throw;
  }
}

RegionalSuperposition::~RegionalSuperposition() = default;

void RegionalSuperposition::ReadEntities() {
  std::string line;
  int count = 0;
  if (!ReadLine(line) || !ParseEntityCount(line, count)) {
    Fatal(*log, 133, "could not read \"NumberOfEntities\" keyword in section [", moduleName, "]\n\n");
  }
  // Without a ranked region grid every weight would be looked up for rank 0, which no
  // region has: the sums would be silently wrong.
  if (count > 0 && (regions.count < 1 || regions.rankOfCode.empty() || regions.maxCode < 1)) {
    Fatal(*log, kNoRegionGridCode, "the module ", moduleName, " is switched on with ", count,
          " entities, but the model set-up has no region grid (regression_regions) with ranked region codes;\n",
          "the weights of the entities cannot be assigned to regions.\n");
  }
  for (int i = 0; i < count; ++i) entities.push_back(std::make_unique<cSuperposition>(*this, ReadEntityBlock()));
  // Clears what reading left in the stream state, so that the test below sees only a failure of
  // the close itself.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
}

std::string RegionalSuperposition::ReadEntityBlock() {
  std::string text, line;
  // A block runs through the whole line holding its first closing brace; anything after the brace
  // on that line stays with this entity, so the next block must begin on a new line.
  do {
    if (!ReadLine(line))
      ControlFileError("[" + moduleName + "], entity " + std::to_string(entities.size() + 1), "closing \"}\" ");
    text += line;
    text += '\n';
  } while (text.find('}') == std::string::npos);
  return text;
}

int RegionalSuperposition::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  if (moduleFlag == 0) return 0;
  for (auto& e : entities) e->Compute(hour, day, month, year);
  return 1;
}

void RegionalSuperposition::WriteOutput() {
  if (moduleFlag == 0) return;
  for (auto& e : entities) e->WriteOutput();
}

void RegionalSuperposition::FlushBuffers() {
  if (moduleFlag == 0) return;
  for (auto& e : entities) e->FlushBuffers();
}

void RegionalSuperposition::ReleaseEntities() {
  for (auto& e : entities) e->Release();
  entities.clear();
}

void RegionalSuperposition::DeleteModule() {
  if (moduleFlag != 0) ReleaseEntities();
  modelobject::DeleteModule();
}

}  // namespace kalmo
