/*
 * Works out, cell by cell, how much of a step's water can enter a soil that rain is crusting over,
 * and turns the rest into direct runoff, with dissolved tracers carried along. RunTimeStep drives
 * it: SiltingUpRows does the work in parallel over the rows, then a second, serial pass fills the
 * member cells of response units and feeds the statistics, and the grids are written last. The
 * water input grid is both source and result, since each computed cell's input is replaced by the
 * part that is not runoff. Failures inside the parallel loop are recorded and raised only after
 * it.
 */
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "framework/diagnostics_log.h"
#include "lateral/expression_parser.h"
#include "lateral/silting_up_kernels.h"
#include "lateral/siltingupclass.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

namespace {

// Reads a variable assigned by the user's expressions; 0 when none assigned it.
double Assigned(const VariableList& variables, const char* name) {
  double value = 0.0;
  variables.GetValue(name, value);
  return value;
}

}  // namespace

// With response units switched on, only cells that have a value in masterHruGrid are computed; the
// others get their values later from CopyToUnitMembers. A null mpiRegions means that cells are not
// divided by region.
bool siltingupclass::ComputedCell(int row, int col) const {
  if (zoneGrid[row][col] == nodata) return false;
  if (mpiRegions && mpiRegions[row][col] != mpiRank) return false;
  if (hruMode != 0 && masterHruGrid[row][col] == nodata) return false;
  return true;
}

int siltingupclass::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (teilmodellklasse::RunTimeStep(hour, day, month, year) == 0) return 0;
  // The lookup is made once and its result kept, so a grid registered after the first step is not
  // noticed.
  if (!surfaceRoutingLookedUp) {
    surfaceRoutingActive = FindGrid("SurfaceRoutingWeights") > 0;
    surfaceRoutingLookedUp = true;
  }
  if (!waterInput) SelectWaterInput(interceptionFirst);
  dispositionStatistics->ResetStep();
  directRunoffStatistics->ResetStep();
  for (int t = 1; t <= tracerCount; ++t) tracerStates[static_cast<std::size_t>(t)].statistic->ResetStep();

  // Code 0 means "no failure yet" to recordFailure, so it has to be cleared before the rows run.
  stepFailureCode = 0;
  stepFailureMessage.clear();
  SiltingUpRows(static_cast<int>(day), static_cast<int>(month), static_cast<int>(year));

  // This comes before the second pass because a row stops at its failed cell, and the cells after
  // it still hold values from earlier.
  ThrowFirstFailureOfAnyProcess(stepFailureCode, stepFailureMessage);

  // Copying has to wait until all rows are done: a unit's master cell may lie in a later row than
  // its members.
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c) {
      if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      if (hruMode != 0 && masterHruGrid[r][c] == nodata) CopyToUnitMembers(r, c);
      const int code = static_cast<int>(zoneGrid[r][c]);
      // A zone code outside the rank table is passed on as rank -1 instead of indexing past the
      // table.
      const int zone = code >= 0 && code < static_cast<int>(ZoneRankTable->size()) ? (*ZoneRankTable)[code] : -1;
      dispositionStatistics->AddValue(r, c, zone, grids[kDisposition][r][c], 1.0);
      const double qd = grids[kDirectRunoff][r][c];
      directRunoffStatistics->AddValue(r, c, zone, qd, 1.0);
      // The flux grid holds a concentration, so qd takes the place of the 1.0 used for the water
      // grids. SiltingUpRows does not rewrite that concentration in a cell without runoff, where
      // qd is 0.
      for (int t = 1; t <= tracerCount; ++t) {
        TracerState& state = tracerStates[static_cast<std::size_t>(t)];
        state.statistic->AddValue(r, c, zone, state.fluxGrid[r][c], qd);
      }
    }
  }
  CompleteSteps({dispositionStatistics.get(), directRunoffStatistics.get()}, static_cast<long>(currentYear),
                static_cast<long>(currentMonth), static_cast<long>(currentDay), static_cast<long>(currentHour));
  for (int k : {kDisposition, kRainPause, kKineticEnergy, kTimeSinceTillage, kDirectRunoff})
    WritePeriodicGrid(gridIndices[k], 1, false);
  for (int t = 1; t <= tracerCount; ++t) {
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    state.statistic->CompleteStep(static_cast<long>(currentYear), static_cast<long>(currentMonth),
                                  static_cast<long>(currentDay), static_cast<long>(currentHour), 1);
    WritePeriodicGrid(state.fluxIndex, 1, false);
    // The tracer held in the surface water goes on into the next step: a warm start reads it.
    WritePeriodicGrid(state.storageIndex, 1, false);
  }
  return 1;
}

void siltingupclass::CopyToUnitMembers(int r, int c) {
  const double unitValue = hruGrid[r][c];
  const int units = hruList ? static_cast<int>(hruList->size()) : 0;
  // The negated form also catches NaN, for which both comparisons are false, before the value is
  // cast to an index. A null unit list gives units = 0, so every value fails here.
  if (!(unitValue >= 0 && unitValue < units)) {
    Fatal(*log, kUnexpectedErrorCode, "hydrologic response unit ", unitValue, " of cell (", r, ", ", c,
          ") is not in the list of units of ", moduleName);
  }
  const HydrologicResponseUnit& unit = (*hruList)[static_cast<std::size_t>(unitValue)];
  const int mr = unit.masterRow, mc = unit.masterColumn;
  // The master cell is read from this process's own grids, so its row must be one of those held
  // here.
  if (mr < firstRow || mr > lastRow || mc < 1 || mc > ncols) {
    Fatal(*log, kUnexpectedErrorCode, "the master cell (", mr, ", ", mc, ") of hydrologic response unit ", unitValue,
          " lies outside the rows of this process in ", moduleName);
  }
  // Both the array and the loop variable hold copies of the GridMatrix objects, so this depends on
  // a copy referring to the same cells as the original.
  GridMatrix copied[7] = {surfaceStorage,        grids[kTimeSinceTillage], grids[kRainPause],
                          grids[kKineticEnergy], grids[kDisposition],      waterInput,
                          grids[kDirectRunoff]};
  for (GridMatrix g : copied) g[r][c] = g[mr][mc];
}

// Each row is independent and stops at its first failed cell. Within a cell the order matters:
// tracers are mixed with the old storage, the rain pause is updated before the energy, the energy
// before the capacity, and the capacity before the split of the water.
void siltingupclass::SiltingUpRows(int day, int month, int year) {
  const double dt = timeStepMinutes;
  const double hours = dt / 60.0;
  const auto& landuseEntries = *landuseTable;
  const auto& soilEntries = *soilTable;
  const int landuseCount = static_cast<int>(landuseEntries.size());
  const int soilCount = static_cast<int>(soilEntries.size());
  // The soil's terms (three powers) once per soil type, not once per cell.
  soilCrusting.resize(soilEntries.size());
  // Filled before the parallel loop, whose threads then only read it.
  for (std::size_t k = 0; k < soilEntries.size(); ++k) {
    const SoilTableEntry& e = soilEntries[k];
    soilCrusting[k] =
        silting::CrustingOfSoil(parameters, e.sand, e.silt, e.clay, e.stones1, e.stones2, e.stones3, e.stones4);
  }
  // The failure of the first cell in grid order is kept, whatever the order of the threads:
  // every row runs up to its own first failure.
  long failedCell = std::numeric_limits<long>::max();
  // The cell key, code and message must come from the same failure, so they are compared and
  // replaced together in one critical section. With ncols = 100, a failure at row 12, column 3
  // (key 1203) replaces one at row 15, column 7 (key 1507), but not the other way round.
  auto recordFailure = [this, &failedCell](int code, long cell, const std::string& message) {
#pragma omp critical(silting_up_failure)
    {
      if (stepFailureCode == 0 || cell < failedCell) {
        failedCell = cell;
        stepFailureCode = code;
        stepFailureMessage = message;
      }
    }
  };

#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    // The variables and the parser's last answer change from cell to cell, so each row gets its
    // own pair. The list is declared first and so outlives the parser that was given its pointer.
    std::unique_ptr<VariableList> variables;
    std::unique_ptr<ExpressionParser> parser;
    if (method == 3) {
      variables = std::make_unique<VariableList>();
      parser = std::make_unique<ExpressionParser>(variables.get());
    }
    // Evaluates expressions [first, last) for cell (r, c); false after a failure (recorded).
    // A value that is not finite would flow on into the capacity and the water input.
    auto evaluate = [&](std::size_t first, std::size_t last, int c) {
      const long cell = static_cast<long>(r) * ncols + c;
      for (std::size_t k = first; k < last; ++k) {
        const std::string& result = parser->Parse(expressions[k]);
        if (result.find("Error") != std::string::npos) {
          recordFailure(kExpressionErrorCode, cell,
                        "\n-----------------error------------\nin instance " + moduleName + "\nexpression " +
                            expressions[k] + " could not be parsed correctly. Parser message: " + result +
                            " at cell (row " + std::to_string(r) + ", column " + std::to_string(c) + ")");
          return false;
        }
        if (!std::isfinite(parser->Answer())) {
          recordFailure(kExpressionErrorCode, cell,
                        "\n-----------------error------------\nin instance " + moduleName + "\nexpression " +
                            expressions[k] + " gives a value that is not finite (" + result + ") at cell (row " +
                            std::to_string(r) + ", column " + std::to_string(c) + ")");
          return false;
        }
      }
      return true;
    };
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    // An exception may not leave an OpenMP loop iteration, so whatever is thrown in the row is
    // turned into a recorded failure below.
    try {
      for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c) {
        if (!ComputedCell(r, c)) continue;
        double& S = surfaceStorage[r][c];
        // Without surface routing no water is carried over from the step before. This has to come
        // before the tracer mixing, which uses S as the old volume.
        if (!surfaceRoutingActive) S = 0.0;
        // Taken by value, because the same grid cell is overwritten once the runoff is known.
        const double win = waterInput[r][c];

        for (int t = 1; t <= tracerCount; ++t) {
          const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(t)];
          TracerState& state = tracerStates[static_cast<std::size_t>(t)];
          double& cs = state.storageGrid[r][c];
          // Decay comes before mixing, so it reduces only the stored tracer and not what arrives
          // in this step.
          if (tracer.radioactive) cs *= tracer.decayFactor;
          if (win > 0) {
            const double cin = state.inputGrid[r][c];
            // For an evaporating tracer the store holds a concentration, otherwise an amount: 2 in
            // store plus 10 of water at 0.5 gives 7.
            cs = tracer.evaporating ? MixConcentration(cs, cin, S, win) : cs + win * cin;
          }
        }

        const int lu1 = static_cast<int>(landuse[1][r][c]);
        int layer = 1;
        // Finds the highest layer with a land use; layer 1 is the fallback. With three layers and
        // nodata in the third, a code in the second gives layer 2.
        for (int l = layers; l > 1; --l) {
          if (landuse[static_cast<std::size_t>(l)][r][c] != nodata) {
            layer = l;
            break;
          }
        }
        const int luTop = static_cast<int>(landuse[static_cast<std::size_t>(layer)][r][c]);
        const int soil = static_cast<int>(soilTypes[r][c]);
        if (lu1 < 0 || lu1 >= landuseCount || luTop < 0 || luTop >= landuseCount || soil < 0 || soil >= soilCount) {
          recordFailure(kUnexpectedErrorCode, static_cast<long>(r) * ncols + c, "land use " + std::to_string(luTop) + " or soil type " +
                                                  std::to_string(soil) + " of cell (" + std::to_string(r) + ", " +
                                                  std::to_string(c) + ") has no table entry in " + moduleName);
          break;
        }
        const LanduseTableEntry& landuse1 = landuseEntries[static_cast<std::size_t>(lu1)];
        const SoilTableEntry& soilEntry = soilEntries[static_cast<std::size_t>(soil)];

        int tillageCount = 0;
        const int* tillageDays = nullptr;
        landuse1.GetSoilTillageDays(tillageCount, tillageDays);
        // A first tillage day of -9999 marks land that is not tilled. Such land gets TS = 0 and,
        // further down, no direct runoff at all.
        const bool tilledLand = tillageCount > 0 && tillageDays != nullptr && tillageDays[0] != -9999;

        double cover = vegetationCover[static_cast<std::size_t>(layer)][r][c] +
                       landuse1.SR_ResidCovrgAtDate(*log, day, month, year, 1, elevation[r][c], r, c);
        // Plant cover and residue cover are added and can exceed the whole surface: 0.8 + 0.4
        // counts as 1.
        cover = std::min(cover, 1.0);

        const silting::SoilCrusting& crusting = soilCrusting[static_cast<std::size_t>(soil)];
        const double K = crusting.grainSizeIndex;
        const int dayOfYear = landuseEntries[static_cast<std::size_t>(luTop)].DayOfYear(day, month, year);
        const double TS = tilledLand ? silting::TimeSinceTillage(dayOfYear, tillageCount, tillageDays) : 0.0;
        // Water per hour: an input of 5 in a 30-minute step is an intensity of 10.
        const double intensity = win / hours;
        double& RP = grids[kRainPause][r][c];
        // The pause is counted in days, so a dry 60-minute step adds 60 / 1440 = 0.042. An
        // intensity above 0.05 sets it back to 0.
        RP = intensity > 0.05 ? 0.0 : RP + dt / 1440.0;

        double& KE = grids[kKineticEnergy][r][c];
        double Iinf, I0, energyPerMm, Cv;
        if (method != 3) {
          Iinf = crusting.crustedCapacity;
          energyPerMm = silting::RainEnergyPerMm(intensity);
          Cv = silting::DispositionOfSoil(parameters, crusting, TS);
          I0 = parameters.A;
        } else {
          const double su[10] = {soilEntry.SU_PAR01, soilEntry.SU_PAR02, soilEntry.SU_PAR03, soilEntry.SU_PAR04,
                                 soilEntry.SU_PAR05, soilEntry.SU_PAR06, soilEntry.SU_PAR07, soilEntry.SU_PAR08,
                                 soilEntry.SU_PAR09, soilEntry.SU_PAR10};
          static const char* const kParameterNames[10] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
          // The user's expressions see the soil parameters as A to J and the cell's state as K to
          // R. At this point Q is still the energy from before this step.
          for (int k = 0; k < 10; ++k) variables->SetValue(kParameterNames[k], su[k]);
          variables->SetValue("K", K);
          variables->SetValue("L", soilEntry.sand);
          variables->SetValue("M", soilEntry.clay);
          variables->SetValue("N", soilEntry.silt);
          variables->SetValue("O", TS);
          variables->SetValue("P", intensity);
          variables->SetValue("Q", KE);
          variables->SetValue("R", dt);
          if (!evaluate(0, secondGroupStart, c)) break;
          Cv = Assigned(*variables, "Z");
          Iinf = Assigned(*variables, "Y");
          I0 = Assigned(*variables, "X");
          energyPerMm = Assigned(*variables, "W");
        }

        const int zone = (*ZoneRankTable)[static_cast<std::size_t>(zoneGrid[r][c])];
        // The update needs energyPerMm, which the first group of expressions may supply, and it
        // must be finished before the capacity is worked out from KE.
        KE = silting::AccumulatedEnergy(KE, TS, intensity, energyPerMm, cover, dt,
                                        minimumRainPause[static_cast<std::size_t>(zone)], RP);
        double capacity;
        if (method != 3) {
          capacity = silting::StepCapacity(I0, Iinf, Cv, KE, dt);
        } else {
          // The second group sees the updated energy in Q. Values assigned by the first group are
          // still in the list, since it is cleared only at the end of the cell.
          variables->SetValue("Q", KE);
          if (!evaluate(secondGroupStart, expressions.size(), c)) break;
          capacity = Assigned(*variables, "V");
        }

        const double W = win + S;
        S = W;
        // With input 8, storage 2 and capacity 6, W is 10, runoff is 4 and 6 goes back into the
        // water input. On untilled land the whole 10 goes back.
        const double QD = tilledLand ? W - std::min(W, capacity) : 0.0;
        waterInput[r][c] = W - QD;
        grids[kDirectRunoff][r][c] = QD;
        grids[kDisposition][r][c] = Cv;
        grids[kTimeSinceTillage][r][c] = TS;

        // The guard also protects the division by QD below.
        if (QD > 0) {
          for (int t = 1; t <= tracerCount; ++t) {
            const TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(t)];
            TracerState& state = tracerStates[static_cast<std::size_t>(t)];
            double& cs = state.storageGrid[r][c];
            double& cq = state.fluxGrid[r][c];
            if (tracer.evaporating) {
              // Runoff leaves with the concentration of the store, which therefore stays as it is.
              cq = cs;
            } else {
              // The amount leaving is shared by volume and limited by max_conc. With W = 10, QD =
              // 4, cs = 7 and max_conc = 1, m is the smaller of 10 and 70 / 14 = 5, which leaves
              // cs = 2 and cq = 1.25.
              const double m =
                  QD + W > 0 ? std::min(W * tracer.max_conc, W * cs / (QD + W)) : std::min(W * tracer.max_conc, 0.0);
              cs -= m;
              cq = m / QD;
            }
          }
        }
        // Otherwise a variable that the next cell's expressions leave unassigned would keep this
        // cell's value instead of reading as 0.
        if (method == 3) variables->Clear();
      }
    } catch (int code) {
      // The column is not known here, so the key is that of column 0, lower than that of any cell
      // in the row.
      recordFailure(code, static_cast<long>(r) * ncols, "the silting-up step of " + moduleName + " failed in row " + std::to_string(r) +
                              " with the land-use table's code " + std::to_string(code));
    } catch (...) {
      recordFailure(kUnexpectedErrorCode, static_cast<long>(r) * ncols,
                    "the silting-up step of " + moduleName + " failed in row " + std::to_string(r));
    }
  }
}

}  // namespace kalmo
