// Set-up, wiring and the step of the irrigation sub-model.
#include "routing/irrigationclass.h"

#include <mpi.h>

#include <algorithm>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/state_range.h"
#include "framework/text_helpers.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

// The sub-model is set up only when the module is on and the mode is not spin-up. Otherwise
// methods that test active return at once, while the wiring setters test moduleFlag and so still
// store their pointers in the spin-up mode.
irrigationclass::irrigationclass(int& errorCodeOut, const SubmodelContext& context,
                                 const std::vector<IrrigationTableEntry>* tableIn, StatisticsRegistryEntry* registry,
                                 int registrySize)
    : teilmodellklasse(errorCodeOut, "irrigation", context, 1, true) {
  *errorCode = 0;
  // In the spin-up mode the model reads, computes and writes nothing.
  active = moduleFlag != 0 && context.hruMode != 1;
  if (!active) {
    if (moduleFlag != 0) CloseControlFile();
    return;
  }
  table = tableIn;
  ConstructGuarded(*errorCode, [&] { Construct(registry, registrySize); });
}

irrigationclass::~irrigationclass() = default;

void irrigationclass::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  *log << "INFO: module " << moduleName << " (source module irrigate) is active[end-entry]";
  if (!mpiRegions) {
    if (const int r = FindGrid("MPIRegions"); r > 0) mpiRegions = (*gridTable)[r].grid;
    if (const int h = FindGrid("MPIHelper"); h > 0) mpiHelper = (*gridTable)[h].grid;
  }
  std::string groundwaterFile, surfaceFile;
  int groundwaterCode = 0, surfaceCode = 0;
  ReadTwoValues(groundwaterFile, groundwaterCode, "Name des GWSTANDstatfiles fuer " + moduleName);
  ReadTwoValues(surfaceFile, surfaceCode, "Name des GWSTANDstatfiles fuer " + moduleName);
  // Flags left by the reading, such as end of file, are cleared first so that the test below
  // reports only a failed close.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
  auto grid = [&](const char* name) { return (*gridTable)[RequireGrid(name)].grid; };
  precipitation = grid("precipitation");
  codes = grid("irrigation_codes");
  maxPumping = grid("Max_Pumping");
  amountsIndex = RequireGrid("irrigation_amounts");
  amounts = (*gridTable)[amountsIndex].grid;
  sb1 = grid("SB_1_grid");
  sbLow = grid("SBLOW_grid");
  sbHigh = grid("SBHIGH_grid");
  etr2etp = grid("ETR2ETP");
  rootDepth = grid("root_depth1");
  if (const int i = FindGrid("RelCellArea"); i > 0) relCellArea = (*gridTable)[i].grid;
  if (const int i = FindGrid("snow_storage_total"); i > 0) snowStorage = (*gridTable)[i].grid;
  if (const int i = FindGrid("Soil_Temperature_Stack"); i > 0) soilTemperature = (*gridTable)[i].stack;
  MakeStatistic(groundwater, groundwaterFile, groundwaterCode, "irrigation water amount from groundwater [mm]",
                registry, registrySize);
  MakeStatistic(surface, surfaceFile, surfaceCode, "irrigation water amount from  surface water [mm]", registry,
                registrySize);
  underWay = matrix(firstRow, lastRow, 1, ncols, nrows);
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c) underWay[r][c] = zoneGrid[r] && zoneGrid[r][c] > nodata ? 0.0 : nodata;
  underWayIndex = RegisterGridAtFreeIndex("irrigation_under_way", underWay, nullptr, 1, "irrigation_under_way", 0,
                                          firstRow, lastRow);
  // The copy takes over the zonenwert and rel values filled in by MakeStatistic, so it has to
  // follow the two calls above. From here on demand is separate storage of fixed size, which keeps
  // the pointer given out by GetSurfaceWaterIrrigation valid until DeleteModule.
  demand = groundwater.zones;
  demandResidues.assign(3 * demand.size(), 0.0);
  scale.assign(static_cast<std::size_t>(zoneCount) + 1, 1.0);
  initialized = 0;
}

// Sizes and fills the zone records before their data pointer goes to the statistic. Record 0 is
// the whole domain and 1..zoneCount are the sub-basins, hence the extra record. A non-zero code is
// thrown as an int and ends Construct.
void irrigationclass::MakeStatistic(Statistic& s, const std::string& name, int code, const std::string& title,
                                    StatisticsRegistryEntry* registry, int registrySize) {
  s.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  for (std::size_t k = 0; ZoneTable && k < s.zones.size() && k < ZoneTable->size(); ++k) {
    s.zones[k].zonenwert = (*ZoneTable)[k].zonenwert;
    s.zones[k].rel = (*ZoneTable)[k].rel;  // entry 0: the domain's area in km2
  }
  s.fileName = name;
  int failed = 0;
  s.statistic = std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, s.zones.data(), zoneCount,
                                                 code, 4, s.fileName, outputDirectory, 0, nullptr);
  if (failed != 0) throw failed;
  s.statistic->WriteHeader(title, moduleName, registry, registrySize);
}

// --- wiring ---------------------------------------------------------------------------------------

void irrigationclass::LinkTotalRunoff(const FlowArray* runoff) {
  if (moduleFlag) totalRunoff = runoff;
}

ZoneRecord* irrigationclass::GetSurfaceWaterIrrigation() { return active ? demand.data() : nullptr; }

void irrigationclass::SetRiverRecords(SubbasinRiverRecord* records) {
  if (moduleFlag) riverRecords = records;
}

// Both arrays are kept by pointer and must outlive the steps: RunTimeStep reads the water per
// sub-basin from row 0 and writes it back there after the sharing. Rows 1 and up of the river
// array are read as tracer concentrations.
void irrigationclass::SetAvailableWater(FlowArray* river, FlowArray* reservoirs) {
  if (!moduleFlag) return;
  if (!river)
    Fatal(*log, kNoRoutingCode, "if irrigation is modelled, also routing has to be modelled!",
          "\n(Adress of array maxirrig[] is NULL\n");
  if (!reservoirs)
    Fatal(*log, kNoRoutingCode, "if irrigation is modelled, also routing has to be modelled!",
          "\n(Adress of array maxirrigFromReservoirs[] is NULL\n");
  maxirrig = river;
  maxirrigFromReservoirs = reservoirs;
}

void irrigationclass::SetRoutingTargets(const RoutingNetwork* networkIn) {
  if (!moduleFlag) return;
  if (!networkIn)
    Fatal(*log, kNoRoutingCode, "if irrigation is modelled, also routing has to be modelled! ",
          "\n(Adress of array routing-target is NULL)\n");
  network = networkIn;
}

void irrigationclass::SetRelativeAreas(const RelativeAreaArrays* areas) {
  if (!moduleFlag) return;
  if (!areas)
    Fatal(*log, kNoRoutingCode, "if irrigation is modelled, also routing has to be modelled!",
          " \n(Adress of array abfrel is NULL)\n");
  abfrel = areas;
}

void irrigationclass::InitTracers(int& errorCodeOut, int count, TracerTable* tableIn, StatisticsRegistryEntry* registry,
                                  int registrySize) {
  errorCodeOut = 0;
  if (!active) return;
  teilmodellklasse::InitTracers(errorCodeOut, count, tableIn, registry, registrySize);
  if (errorCodeOut != 0) return;
  for (int i = 1; i <= tracerCount; ++i) {
    const int g = FindGrid(FormatText("concflux_tracer_%1d_%s", i, "input"));
    tracerStates[static_cast<std::size_t>(i)].inputGrid = g > 0 ? (*gridTable)[g].grid : nullptr;
  }
}

// The soil storages must already be registered as grids when this runs, and tracerCount must be
// set, so it belongs after InitTracers. MixTracers reads these pointers for groundwater
// irrigation.
void irrigationclass::LinkTracerStorages() {
  if (!active) return;
  soilTracerStorage.assign(static_cast<std::size_t>(tracerCount) + 1, nullptr);
  for (int i = 1; i <= tracerCount; ++i)
    soilTracerStorage[static_cast<std::size_t>(i)] =
        (*gridTable)[RequireGrid(FormatText("concstor_tracer_%d_%s", i, "unsatzon_model"))].grid;
}

int irrigationclass::FreeTracers() {
  if (!active) return 0;
  soilTracerStorage.clear();
  return teilmodellklasse::FreeTracers();
}

void irrigationclass::FlushBuffers() {
  if (!active) return;
  for (Statistic* s : {&groundwater, &surface})
    if (s->statistic) s->statistic->Flush();
  for (TracerState& t : tracerStates)
    if (t.statistic) t.statistic->Flush();
}

// What is released is also reset, so this block finds nothing left to free on a second call. The
// statistic goes before its zone records because it was built on their data pointer. The base
// class comes last, since ReleaseGrid and the row bounds used here are inherited from it.
void irrigationclass::DeleteModule() {
  if (moduleFlag != 0 && active) {
    for (Statistic* s : {&groundwater, &surface}) {
      if (s->statistic) s->statistic->Free();
      s->statistic.reset();
      s->zones.clear();
      s->fileName.clear();
    }
    demand.clear();
    if (underWay) FreeMatrix(underWay, firstRow, lastRow, 1, ncols, nrows);
    underWay = nullptr;
    if (underWayIndex > 0) ReleaseGrid(underWayIndex);
    underWayIndex = 0;
  }
  teilmodellklasse::DeleteModule();
}

// --- step -----------------------------------------------------------------------------------------

bool irrigationclass::IsOwnCell(int r, int c) const {
  // The negated comparison makes a NaN zone value count as outside too. Without mpiRegions, each
  // zone cell of the band belongs to this process.
  if (!(zoneGrid[r][c] > nodata)) return false;
  return !mpiRegions || static_cast<int>(mpiRegions[r][c]) == mpiRank;
}

// Translates a cell's zone code to its sub-basin number. The result is 0 when there is no table or
// the code lies outside it; SumSurfaceWater and the scaling loop skip such cells.
int irrigationclass::SubbasinOf(int r, int c) const {
  const int code = static_cast<int>(zoneGrid[r][c]);
  if (!ZoneRankTable || code < 0 || code >= static_cast<int>(ZoneRankTable->size())) return 0;
  return (*ZoneRankTable)[static_cast<std::size_t>(code)];
}

// With allOrigins false, groundwater cells and cells without a table entry add an amount of 0 but
// still add their cell fraction, so they lower the later mean, and cells of other origins are left
// out altogether. With true, the amount of each cell with an entry counts. Example: two whole
// cells, 4 mm from surface water and 3 mm from groundwater, give sx = 4 and RelCellSum = 2, or sx
// = 7 when allOrigins is true.
void irrigationclass::SumSurfaceWater(bool allOrigins) {
  for (ZoneRecord& z : demand) z.n = z.sx = z.RelCellSum = 0;
  std::fill(demandResidues.begin(), demandResidues.end(), 0.0);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      if (s < 1 || s > zoneCount) continue;
      const IrrigationTableEntry* entry = IrrigationEntry(*table, codes[r][c]);
      double value = 0;
      if (entry && !allOrigins) {
        if (entry->origin != kFromGroundwater && entry->origin != kFromSurfaceWater) continue;
        if (entry->origin == kFromSurfaceWater) value = amounts[r][c];
      } else if (entry) {
        value = amounts[r][c];
      }
      const double f = relCellArea && relCellArea[r][c] > nodata ? relCellArea[r][c] : 1.0;
      ZoneRecord& z = demand[static_cast<std::size_t>(s)];
      double* residue = &demandResidues[3 * static_cast<std::size_t>(s)];
      AddCompensated(z.n, residue[0], 1.0);
      AddCompensated(z.sx, residue[1], value * f);
      AddCompensated(z.RelCellSum, residue[2], f);
    }
  }
  // A collective call: all processes have to reach it, even those without a cell in some
  // sub-basin. The rounding residues travel along with the sums.
  ReduceZoneRecordsToRoot(demand.data(), zoneCount + 1, demandResidues.data(), MPI_COMM_WORLD);
}

// Sets the tracer concentrations of the water that reaches the cell. p must be the precipitation
// before the irrigation a is added to it, otherwise the irrigation water would count twice in the
// mix. Groundwater brings the soil storage's value of the same cell, surface water the river's
// value of sub-basin s.
void irrigationclass::MixTracers(int r, int c, int s, const IrrigationTableEntry* entry, double p, double a) {
  for (int t = 1; t <= tracerCount; ++t) {
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    if (!state.fluxGrid) continue;
    const double input = state.inputGrid ? state.inputGrid[r][c] : 0.0;
    double& out = state.fluxGrid[r][c];
    if (a > 0) {
      // The precipitation's concentration and the irrigation water's, each weighted by its amount.
      if (entry && entry->origin == kFromGroundwater && t < static_cast<int>(soilTracerStorage.size()) &&
          soilTracerStorage[static_cast<std::size_t>(t)]) {
        out = MixConcentration(input, soilTracerStorage[static_cast<std::size_t>(t)][r][c], p, a);
      } else if (entry && entry->origin == kFromSurfaceWater) {
        out =
            MixConcentration(input, riverConcentration[static_cast<std::size_t>(t)][static_cast<std::size_t>(s)], p, a);
      }
    } else {
      out = p > 0 ? input : 0.0;
    }
    if (state.statistic) state.statistic->AddValue(r, c, s, out, a + p);
  }
}

// The order matters: cell amounts, sums per sub-basin, sharing on rank 0, scaling, and only then
// the state grid and the precipitation, which must see the final amounts. The broadcasts are
// collective, so all processes have to take part in the same step. Returns 0 when inactive,
// otherwise 1.
int irrigationclass::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (!active) return 0;
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  for (Statistic* s : {&groundwater, &surface}) s->statistic->ResetStep();
  for (TracerState& t : tracerStates)
    if (t.statistic) t.statistic->ResetStep();
  const double dt = timeStepMinutes;

  // 1. The cell rules, each cell from its own values.
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!(zoneGrid[r][c] > nodata)) {
        amounts[r][c] = nodata;
        continue;
      }
      if (mpiRegions && static_cast<int>(mpiRegions[r][c]) != mpiRank) continue;
      // underWay still holds the amount given in the previous step here, which lets an irrigation
      // by demand carry on; it is renewed only after the scaling.
      IrrigationCellInput in{sb1[r][c],       sbLow[r][c],      sbHigh[r][c],  etr2etp[r][c],
                             rootDepth[r][c], maxPumping[r][c], underWay[r][c]};
      if (snowStorage) in.snow = snowStorage[r][c];
      if (soilTemperature) in.topSoilTemperature = soilTemperature[r][c][1];
      amounts[r][c] = IrrigationCellAmount(IrrigationEntry(*table, codes[r][c]), in, dt, month, day);
    }
  }
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      const IrrigationTableEntry* entry = IrrigationEntry(*table, codes[r][c]);
      const int origin = entry ? entry->origin : 0;
      // A groundwater or surface-water cell enters both statistics, with 0 in the one its water
      // does not come from, so both means cover the same cells. Example: two equal cells of a
      // sub-basin, 3 mm from groundwater and 5 mm from surface water, give means of 1.5 and 2.5
      // mm. A cell whose entry has another origin enters neither.
      if (!entry || origin == kFromGroundwater) groundwater.statistic->AddValue(r, c, s, amounts[r][c], 1.0);
      if (!entry || origin == kFromGroundwater) surface.statistic->AddValue(r, c, s, 0.0, 1.0);
      if (origin == kFromSurfaceWater) {
        groundwater.statistic->AddValue(r, c, s, 0.0, 1.0);
        surface.statistic->AddValue(r, c, s, amounts[r][c], 1.0);
      }
    }
  }
  SumSurfaceWater(false);

  // 2. Rank 0 shares the river and reservoir water among the sub-basins.
  const auto n = static_cast<std::size_t>(zoneCount) + 1;
  int shortage = 0;
  // Only rank 0 has the reduced sums. If one of these routing pointers was not set, the sharing is
  // skipped, shortage stays 0 and the amounts are given in full.
  if (mpiRank == 0 && maxirrig && maxirrigFromReservoirs && network && abfrel) {
    IrrigationSupply supply;
    supply.demand.assign(n, 0.0);
    supply.hasDemand.assign(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
      const ZoneRecord& z = demand[i];
      // A sub-basin without weight has no demand (not a division by zero).
      supply.demand[i] = z.RelCellSum > 0 ? z.sx / z.RelCellSum : 0.0;
      supply.hasDemand[i] = z.sx > 0 ? 1.0 : 0.0;
    }
    // The sharing works on copies of row 0, which must hold at least zoneCount + 1 values. Results
    // are copied back from index 1, so entry 0 of both arrays stays as it was.
    supply.river.assign((*maxirrig)[0].begin(), (*maxirrig)[0].begin() + static_cast<std::ptrdiff_t>(n));
    supply.reservoir.assign((*maxirrigFromReservoirs)[0].begin(),
                            (*maxirrigFromReservoirs)[0].begin() + static_cast<std::ptrdiff_t>(n));
    shortage = ShareSurfaceWater(supply, network->target, abfrel->areaFraction, dt, riverRecords) ? 1 : 0;
    std::copy(supply.river.begin() + 1, supply.river.end(), (*maxirrig)[0].begin() + 1);
    std::copy(supply.reservoir.begin() + 1, supply.reservoir.end(), (*maxirrigFromReservoirs)[0].begin() + 1);
    scale = supply.scale;
  }
  // The flag goes out first because each process decides by it whether to join the broadcast of
  // the factors; differing decisions would leave processes waiting in unmatched calls.
  patient::Bcast(&shortage, 1, MPI_INT, 0, MPI_COMM_WORLD);
  scale.resize(n, 1.0);
  if (shortage) patient::Bcast(scale.data(), static_cast<int>(n), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  riverConcentration.assign(static_cast<std::size_t>(tracerCount) + 1, std::vector<double>(n, 0.0));
  for (int t = 1; t <= tracerCount; ++t) {
    std::vector<double>& line = riverConcentration[static_cast<std::size_t>(t)];
    // Row 0 is the water itself, so tracer t needs a row t. If that row does not exist, zeros are
    // sent: the broadcast below still takes place, which keeps the calls matched on all ranks.
    if (mpiRank == 0 && maxirrig && static_cast<int>(maxirrig->size()) > t)
      std::copy((*maxirrig)[static_cast<std::size_t>(t)].begin(),
                (*maxirrig)[static_cast<std::size_t>(t)].begin() + static_cast<std::ptrdiff_t>(n), line.begin());
    patient::Bcast(line.data(), static_cast<int>(n), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }

  // 3. Short of water: every amount of the sub-basin is scaled, whatever its origin.
  if (shortage) {
    // The first pass already entered unscaled amounts, so sums and residues are cleared before the
    // loop adds the scaled ones; otherwise cells would count twice. Record 0 and its three
    // residues are left alone: with 4 sub-basins, residues 3 to 14 are cleared.
    ZoneRecord* zones = surface.statistic->Zones();
    for (int i = 1; i <= zoneCount && zones; ++i) zones[i].n = zones[i].sx = zones[i].RelCellSum = 0;
    if (double* res = surface.statistic->Residues(); res && zones)
      std::fill(res + 3, res + 3 * (static_cast<std::size_t>(zoneCount) + 1), 0.0);
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > 0)) continue;
        const int s = SubbasinOf(r, c);
        if (s < 1 || s > zoneCount) continue;
        amounts[r][c] *= scale[static_cast<std::size_t>(s)];
        surface.statistic->AddValue(r, c, s, amounts[r][c], 1.0);
      }
    }
    // Refills demand from the scaled amounts, so that the records behind GetSurfaceWaterIrrigation
    // no longer hold the sums from before the sharing.
    SumSurfaceWater(true);
  }

  // The amount given, after any scaling, is the irrigation under way of the next step.
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c)) underWay[r][c] = amounts[r][c];

  // 4. The water joins the precipitation, with the tracers mixed in.
  const int entries = table->empty() ? 0 : std::min((*table)[0].code, static_cast<int>(table->size()) - 1);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > 0)) continue;
      const int code = static_cast<int>(codes[r][c]);
      // Entry 0 of the table carries the highest usable code in its code field; cells with a code
      // beyond it, or a negative one, are passed over.
      if (code < 0 || code > entries) continue;
      const double a = amounts[r][c];
      MixTracers(r, c, SubbasinOf(r, c), IrrigationEntry(*table, codes[r][c]), precipitation[r][c], a);
      precipitation[r][c] += a;
      if (!irrigated.empty()) irrigated[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(ncols) + c - 1] += a;
    }
  }

  WritePeriodicGrid(amountsIndex, 1, false);
  CompleteSteps({groundwater.statistic.get(), surface.statistic.get()}, year, month, day, hour);
  for (TracerState& t : tracerStates) {
    if (!t.statistic) continue;
    t.statistic->CompleteStep(year, month, day, hour, 1);
    if (t.fluxIndex > 0) WritePeriodicGrid(t.fluxIndex, 1, false);
  }
  return 1;
}

// --- state ----------------------------------------------------------------------------------------

const char* const irrigationclass::kUnderWayStateFile = "irrigation_state";

void irrigationclass::ReadStorageSection(const std::string* name, int mode) {
  // Modes 2 and 4 return before the name is stored, so this call does not enable
  // WriteStorageSection in them. Mode 1 stores the name and reads the state; other modes only
  // store it, so a run can start without a state and still leave one.
  if (!active || !name || mode == 2 || mode == 4) return;
  storageFileName = *name;
  if (mode != 1) return;
  if (!InputFilePresent(kUnderWayStateFile)) {
    *log << "WARNING: " << kUnderWayStateFile << " not found: no irrigation is under way at the start in " << moduleName
         << "[end-entry]";
    return;
  }
  ReadGrid(kUnderWayStateFile, underWay, 0, false, true, 0.0, false, false, false, false, kStateGrid);
  CheckStateGrid(underWay, kUnderWayStateFile, StorageRange("irrigation_under_way"));
}

void irrigationclass::WriteStorageSection() {
  if (!active || storageFileName.empty() || !underWay) return;
  WriteGatheredGrid(underWayIndex, underWay, kUnderWayStateFile);
}

// A repeated call sets the sums back to 0. The vector spans the full grid on each process, but
// RunTimeStep adds only to own cells, so other cells read as 0.
void irrigationclass::SumIrrigation() {
  if (moduleFlag == 0) return;
  irrigated.assign(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), 0.0);
}

double irrigationclass::IrrigatedMm(int r, int c) const {
  if (irrigated.empty() || r < 1 || r > nrows || c < 1 || c > ncols) return 0.0;
  return irrigated[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(ncols) + c - 1];
}

}  // namespace kalmo
