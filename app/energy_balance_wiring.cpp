// The per-run energy balance of the snow and soil columns: which sub-model keeps which term.

#include <mpi.h>

#include <string>

#include "app/energy_balance_report.h"
#include "app/modell_application.h"
#include "framework/grid_table.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

// Returns the matrix of the first occupied entry with this name. Null stands both for no such
// entry and for an entry without a matrix.
GridMatrix GridNamed(const GridTable& table, const std::string& name) {
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    if (!table[i].IsFree() && table[i].name == name) return table[i].grid;
  }
  return nullptr;
}

}  // namespace

// Without active heat transfer or a zone grid no report is created, and FinishEnergyBalance then
// does nothing.
void ModellApplication::StartEnergyBalance() {
  // Every rank decides alike: the soil model and its heat transfer are set up on all of them.
  unsatzonmodellklasse* soil = soilModel && soilModel->IsHeatTransferActive() ? soilModel.get() : nullptr;
  if (!soil) return;
  const GridTable& table = *gridTable;
  GridMatrix zones = GridNamed(table, "zonegrid_soilmodel");
  if (!zones) return;
  energyBalance = std::make_unique<EnergyBalanceReport>(
      log, zones, GridNamed(table, "RelCellArea"), GridNamed(table, "MPIRegions"), settings.firstRow, settings.lastRow,
      settings.ncols, settings.cellsize, settings.nodata, MPI_COMM_WORLD);
  using E = EnergyBalanceReport;
  using U = unsatzonmodellklasse;
  // Comes before Start() below, which already reads the heat book through the functions registered
  // next.
  soil->StartHeatBook();
  for (const auto& [term, heat] :
       {std::pair{E::kSurface, U::kHeatSurface}, std::pair{E::kLowerBoundary, U::kHeatLower},
        std::pair{E::kRefused, U::kHeatRefused}, std::pair{E::kPackOutflow, U::kHeatPackOutflow},
        std::pair{E::kWaterMoved, U::kHeatWaterMoved}, std::pair{E::kStartProfile, U::kHeatStartProfile},
        std::pair{E::kUnderGlacier, U::kHeatUnderGlacier}, std::pair{E::kFromMaster, U::kHeatFromMaster}}) {
    // Holds a plain pointer, so the soil model has to outlive the last sampling in Finish.
    energyBalance->AddCellValue(term, [soil, heat](int r, int c) { return soil->HeatBookJ(heat, r, c); });
  }
  energyBalance->AddCellValue(E::kHeld, [soil](int r, int c) { return soil->HeldHeatJ(r, c); });
  // Without layered snow these two terms have no function and stay zero in the table.
  if (snowModel && snowModel->GetModuleFlag() != 0 && soil->IsLayeredSnowActive()) {
    const schneemodellklasse* snow = snowModel.get();
    energyBalance->AddCellValue(E::kNewSnow, [snow](int r, int c) { return snow->LayerHeatAddedJ(r, c); });
    energyBalance->AddCellValue(E::kSnowMelt, [snow](int r, int c) { return snow->LayerHeatRemovedJ(r, c); });
  }
  // Has to follow the last AddCellValue: a value registered later would be missing from the start
  // sums, and its whole end value would count as change.
  energyBalance->Start();
}

void ModellApplication::FinishEnergyBalance() {
  if (!energyBalance) return;
  // Runs before Finish, so that what it changes in the soil model is part of the end sample.
  soilModel->GatherLinkCellHeatBook();
  const std::string* dir = settings.OutputDirectory();
  // The name is appended as it is, so the directory has to end with its separator; without a
  // directory the file name stands alone.
  energyBalance->Finish((dir ? *dir : std::string()) + "energy_balance.txt");
}

}  // namespace kalmo
