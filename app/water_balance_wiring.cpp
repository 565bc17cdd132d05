// The per-run water balance: which grid of which sub-model fills which term.

#include <mpi.h>

#include <string>

#include "app/modell_application.h"
#include "app/water_balance_report.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "lateral/gwflowclass.h"
#include "lateral/surfaceroutingclass.h"
#include "routing/abflussmodellklasse.h"
#include "routing/irrigationclass.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

GridMatrix NamedGrid(const GridTable& table, const std::string& name) {
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    if (!table[i].IsFree() && table[i].name == name) return table[i].grid;
  }
  return nullptr;
}

}  // namespace

void ModellApplication::StartWaterBalance() {
  const GridTable& table = *gridTable;
  GridMatrix zones = NamedGrid(table, "zonegrid_soilmodel");
  if (!zones) return;
  waterBalance = std::make_unique<WaterBalanceReport>(
      log, zones, NamedGrid(table, "RelCellArea"), NamedGrid(table, "MPIRegions"), settings.firstRow, settings.lastRow,
      settings.ncols, settings.cellsize, settings.nodata, MPI_COMM_WORLD);
  using W = WaterBalanceReport;
  auto add = [&](W::Term t, const char* name, double factor = 1.0) {
    if (GridMatrix g = NamedGrid(table, name)) waterBalance->AddCellSource(t, g, factor);
  };
  add(W::kPrecipitation, "precipitation");
  add(W::kEvapotranspiration, "real_transpiration0");
  add(W::kInterception, "interception_storage0");
  add(W::kSnow, "snow_storage_total");
  add(W::kPonding, "ponding_storage");
  // Snow held on the canopy, and what of it sublimates.
  add(W::kInterception, "Snow_canopy_load");
  add(W::kEvapotranspiration, "Snow_canopy_sublim");
  if (soilModel && soilModel->GetModuleFlag() != 0) {
    // Water the soil takes back from the rivers (mm per sub-step).
    add(W::kInflow, "river_infiltration", substepCount);
    const unsatzonmodellklasse* soil = soilModel.get();
    waterBalance->AddCellState(W::kSoil, [soil](int r, int c) { return soil->ProfileWaterMm(r, c); });
  }
  if (RoutedSurface()) {
    const surfaceroutingclass* surface = surfaceRouting.get();
    waterBalance->AddCellState(W::kSurfaceRouting, [surface](int r, int c) { return surface->SurfaceWaterMm(r, c); });
    surfaceRouting->SumLateralFlows();
    waterBalance->AddCellState(W::kInflow, [surface](int r, int c) { return surface->LateralInflowMm(r, c); });
  }
  if (groundwaterFlow && groundwaterFlow->GetModuleFlag() != 0 && soilModel && soilModel->GetModuleFlag() != 0) {
    // Layer 1 of groundwater flow is the soil's groundwater: what it gave as "baseflow" and the
    // soil has not taken yet is still in the soil, but already counted by groundwater flow.
    const gwflowclass* gw = groundwaterFlow.get();
    const unsatzonmodellklasse* soil = soilModel.get();
    soilModel->SumGroundwaterExchange();
    groundwaterFlow->SumBalanceTerms();
    waterBalance->AddCellState(W::kInflow, [gw](int r, int c) { return gw->LateralInflowMm(r, c); });
    waterBalance->AddCellState(W::kGroundwater, [gw, soil](int r, int c) {
      return gw->LowerLayerStorageChangeMm(r, c) - gw->BaseflowGivenMm(r, c) + soil->GroundwaterTakenMm(r, c);
    });
  }
  if (irrigation && irrigation->GetModuleFlag() != 0) {
    // Irrigation water joins the precipitation grid: it is taken out of the precipitation again.
    const irrigationclass* water = irrigation.get();
    irrigation->SumIrrigation();
    waterBalance->AddCellState(W::kIrrigation, [water](int r, int c) { return water->IrrigatedMm(r, c); });
    waterBalance->AddCellState(W::kPrecipitation, [water](int r, int c) { return -water->IrrigatedMm(r, c); });
  }
  BookRunoffInTransit(false);
  if (RoutedRivers()) {
    routingModel->StartWaterBooking();
    BookRoutedWater(false);
  }
  waterBalance->Start();
}

bool ModellApplication::RoutedRivers() const { return routingModel && routingModel->GetModuleFlag() != 0; }

void ModellApplication::BookRoutedWater(bool atEnd) {
  // Rank 0 alone routes; the other ranks find no sub-basins here.
  const abflussmodellklasse& routing = *routingModel;
  if (!routing.StepWater()) return;
  for (int i = 1; i <= routing.zoneCount; ++i) {
    const int code = routing.ZoneCodeOfIndex(i);
    waterBalance->BookZoneStorage(WaterBalanceReport::kChannel, code, routing.ChannelWaterM3(i), 0.0, atEnd);
    waterBalance->BookZoneStorage(WaterBalanceReport::kReservoir, code, routing.ReservoirWaterM3(i), 0.0, atEnd);
  }
}

bool ModellApplication::RoutedSurface() const {
  return surfaceRouting && surfaceRouting->GetModuleFlag() != 0 && soilModel && soilModel->GetModuleFlag() != 0;
}

void ModellApplication::BookRunoffInTransit(bool atEnd) {
  if (!soilModel || soilModel->GetModuleFlag() == 0) return;
  // With surface routing the soil model's runoff concentration is a parallel account of the
  // same water: surface routing's zones and storages hold what goes on to the outlet.
  if (RoutedSurface()) {
    for (const auto& t : surfaceRouting->RunoffInTransitOfProcess()) {
      waterBalance->BookZoneStorage(WaterBalanceReport::kSurfaceRouting, t.code, t.m3, t.mm, atEnd);
    }
    return;
  }
  for (const auto& t : soilModel->RunoffInTransitOfProcess()) {
    waterBalance->BookZoneStorage(WaterBalanceReport::kSoil, t.code, t.m3, t.mm, atEnd);
  }
}

void ModellApplication::StepWaterBalance() {
  if (!waterBalance) return;
  waterBalance->Step();
  if (RoutedRivers()) {
    // The runoff handed to the routing stays in the sub-basin, in its rivers; what leaves is
    // what the routing passes on at the outlet, abstracts, or hands to other sub-basins.
    if (const RoutedWater* water = routingModel->StepWater()) {
      using W = WaterBalanceReport;
      for (int i = 1; i < static_cast<int>(water->outlet.size()); ++i) {
        const auto ii = static_cast<std::size_t>(i);
        const int code = routingModel->ZoneCodeOfIndex(i);
        waterBalance->BookZoneFlux(W::kOutletDischarge, code, water->outlet[ii]);
        waterBalance->BookZoneFlux(W::kInflow, code, water->inflow[ii]);
        waterBalance->BookZoneFlux(W::kAbstraction, code, water->abstraction[ii]);
      }
      waterBalance->BookBasinTransfer(W::kOutletDischarge, W::kInflow, water->passedOn);
      waterBalance->BookBasinTransfer(W::kAbstraction, W::kInflow, water->handedOn);
    }
  } else if (soilModel && soilModel->GetModuleFlag() != 0) {
    for (const auto& [code, mm] : RoutedSurface() ? surfaceRouting->StepRunoffMm() : soilModel->StepRunoffMm()) {
      waterBalance->BookZoneFlux(WaterBalanceReport::kOutletDischarge, code, 0.0, mm);
    }
  }
}

void ModellApplication::FinishWaterBalance() {
  if (!waterBalance) return;
  BookRunoffInTransit(true);
  if (RoutedRivers()) BookRoutedWater(true);
  if (soilModel) soilModel->ReduceGroundwaterExchange();
  const std::string* dir = settings.OutputDirectory();
  waterBalance->Finish((dir ? *dir : std::string()) + "water_balance.txt");
}

}  // namespace kalmo
