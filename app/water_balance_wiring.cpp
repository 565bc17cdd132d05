// The per-run water balance: which grid of which sub-model fills which term.

#include <mpi.h>

#include <string>
#include <tuple>

#include "app/modell_application.h"
#include "app/water_balance_report.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "lateral/gwflowclass.h"
#include "lateral/surfaceroutingclass.h"
#include "routing/abflussmodellklasse.h"
#include "routing/irrigationclass.h"
#include "snow/schneemodellklasse.h"
#include "snow/snow_kernels.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

GridMatrix NamedGrid(const GridTable& table, const std::string& name) {
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    if (!table[i].IsFree() && table[i].name == name) return table[i].grid;
  }
  return nullptr;
}

// The snow on the cells (over the part `part`). The snow model steps from its solid and liquid
// water and sums them into the total grid only at the end of a step, and a warm start reads the
// three grids each rounded on its own: the total of a warm start is not the water the run holds.
// With layered snow the pack is the soil model's layers, which the end of a step sums into the
// grids; a warm start reads them apart from the grids as well.
void AddCellSnow(WaterBalanceReport& balance, const GridTable& table, const unsatzonmodellklasse* layers, double nodata,
                 WaterBalanceReport::Part part) {
  using W = WaterBalanceReport;
  GridMatrix solid = NamedGrid(table, "snowstorage_solid"), liquid = NamedGrid(table, "snowstorage_liquid");
  if (!solid || !liquid) {
    if (GridMatrix total = NamedGrid(table, "snow_storage_total")) balance.AddCellSource(W::kSnow, total, 1.0, part);
    return;
  }
  if (!layers) {
    balance.AddCellSource(W::kSnow, solid, 1.0, part);
    balance.AddCellSource(W::kSnow, liquid, 1.0, part);
    return;
  }
  balance.AddCellState(
      W::kSnow,
      [layers, solid, liquid, nodata](int r, int c) {
        double mm = 0.0;
        if (layers->SnowLayerWaterMm(r, c, mm)) return mm;
        const double s = solid[r][c], l = liquid[r][c];
        return (s == nodata ? 0.0 : s) + (l == nodata ? 0.0 : l);
      },
      "the snow layers' water", part);
}

// A cell with a glacier share g is two parts, each with its storages in mm over its own area:
// the open part (1 - g: the cell's snow, interception and soil) and the glacierized part (g:
// its snow and firn over an ice store of no known size). The glacier term holds that part's
// snow and firn, the ice (less the melt of ice), and the glacier runoff storages of the
// sub-basins (booked with the runoff in transit). Once a year the shares change: the water
// that the new shares add to or take from the storages of both parts is the ice's.
void AddGlacierParts(WaterBalanceReport& balance, const GridTable& table, GridMatrix share, bool dynamic,
                     const unsatzonmodellklasse* layers, double nodata) {
  using W = WaterBalanceReport;
  using P = W::Part;
  balance.SetPartShare(share);
  auto add = [&](W::Term t, const char* name, double factor, P part) {
    if (GridMatrix g = NamedGrid(table, name)) balance.AddCellSource(t, g, factor, part);
  };
  auto flux = [&](W::Term t, const char* name, double factor, P part) {
    if (GridMatrix g = NamedGrid(table, name)) balance.AddStorageFlux(t, g, factor, part);
  };
  AddCellSnow(balance, table, layers, nodata, P::kRest);
  add(W::kInterception, "interception_storage0", 1.0, P::kRest);
  // The glacier part's snow steps from its solid and liquid water too.
  if (NamedGrid(table, "SolidSnowStorage_onGlacier") && NamedGrid(table, "LiquidSnowStorage_onGlacier")) {
    add(W::kGlacier, "SolidSnowStorage_onGlacier", 1.0, P::kShare);
    add(W::kGlacier, "LiquidSnowStorage_onGlacier", 1.0, P::kShare);
  } else {
    add(W::kGlacier, "TotalSnowStorage_onGlacier", 1.0, P::kShare);
  }
  add(W::kGlacier, "firn_WE_stack", 1.0, P::kShare);
  flux(W::kGlacier, "melt_from_ice", -1.0, P::kShareAtStepStart);
  if (!dynamic) {
    // The static glaciers keep no snow on their part: the cell's snow lies on both parts, and
    // its outflow over the glacierized part runs off with the glacier. Their ice and firn take
    // nothing and give their melt (the dynamic ones melt their firn from the firn stack).
    AddCellSnow(balance, table, layers, nodata, P::kShare);
    add(W::kEvapotranspiration, "snow_evaporation", 1.0, P::kShareAtStepStart);
    flux(W::kGlacier, "melt_from_firn", -1.0, P::kShareAtStepStart);
  }
  // The shares change at the end of the snow model's step, after the soil's: the water of the
  // step moved at the shares of its start.
  add(W::kEvapotranspiration, "real_transpiration0", 1.0, P::kRestAtStepStart);
  add(W::kEvapotranspiration, "SnowEvaporation_onGlacier", 1.0, P::kShareAtStepStart);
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
  schneemodellklasse* snow = snowModel && snowModel->GetModuleFlag() != 0 ? snowModel.get() : nullptr;
  const unsatzonmodellklasse* layers = soilModel && soilModel->IsLayeredSnowActive() ? soilModel.get() : nullptr;
  GridMatrix glacierShare = nullptr;
  if (snow && snow->GlacierPartOn()) {
    glacierShare = NamedGrid(table, snow->GlacierMethod() > 10 ? "GlacierizedCells" : "ice_firn");
  }
  if (glacierShare) {
    AddGlacierParts(*waterBalance, table, glacierShare, snow->GlacierMethod() > 10, layers, settings.nodata);
    W* balance = waterBalance.get();
    snow->SetGlacierShareChangeHooks([balance] { balance->BeginShareChange(); },
                                     [balance] { balance->EndShareChange(W::kGlacier); });
  } else {
    add(W::kEvapotranspiration, "real_transpiration0");
    add(W::kInterception, "interception_storage0");
    AddCellSnow(*waterBalance, table, layers, settings.nodata, W::Part::kWhole);
  }
  add(W::kPonding, "ponding_storage");
  // Snow held on the canopy, and what of it sublimates: the canopy stands on the open part.
  if (glacierShare) {
    for (const auto& [t, name, part] : {std::tuple{W::kInterception, "Snow_canopy_load", W::Part::kRest},
                                        std::tuple{W::kEvapotranspiration, "Snow_canopy_sublim",
                                                   W::Part::kRestAtStepStart}}) {
      if (GridMatrix g = NamedGrid(table, name)) waterBalance->AddCellSource(t, g, 1.0, part);
    }
  } else {
    add(W::kInterception, "Snow_canopy_load");
    add(W::kEvapotranspiration, "Snow_canopy_sublim");
  }
  // Slides move snow between the cells of one zone of the snow model: what a cell kept (its
  // deposit and the mobile mass that ended in it) less what it released. Over a sub-basin that
  // is no zone of the snow model, the sum is the snow that slid in from other sub-basins.
  if (snow && snow::IsSlideMethod(snow->GetMethod())) {
    add(W::kInflow, "deposition");
    add(W::kInflow, "mobile_mass");
    add(W::kInflow, "input_mass", -1.0);
  }
  if (soilModel && soilModel->GetModuleFlag() != 0) {
    // Water the soil takes back from the rivers (mm per sub-step).
    add(W::kInflow, "river_infiltration", substepCount);
    const unsatzonmodellklasse* soil = soilModel.get();
    waterBalance->AddCellState(W::kSoil, [soil](int r, int c) { return soil->ProfileWaterMm(r, c); },
                               "the soil model's water in the profile");
  }
  if (RoutedSurface()) {
    const surfaceroutingclass* surface = surfaceRouting.get();
    waterBalance->AddCellState(W::kSurfaceRouting, [surface](int r, int c) { return surface->SurfaceWaterMm(r, c); },
                               "surface routing's water on the cells");
    surfaceRouting->SumLateralFlows();
    waterBalance->AddCellState(W::kInflow, [surface](int r, int c) { return surface->LateralInflowMm(r, c); },
                               "surface routing's lateral inflow");
  }
  if (groundwaterFlow && groundwaterFlow->GetModuleFlag() != 0 && soilModel && soilModel->GetModuleFlag() != 0) {
    // Layer 1 of groundwater flow is the soil's groundwater: what it gave as "baseflow" and the
    // soil has not taken yet is still in the soil, but already counted by groundwater flow.
    const gwflowclass* gw = groundwaterFlow.get();
    const unsatzonmodellklasse* soil = soilModel.get();
    soilModel->SumGroundwaterExchange();
    groundwaterFlow->SumBalanceTerms();
    waterBalance->AddCellState(W::kInflow, [gw](int r, int c) { return gw->LateralInflowMm(r, c); },
                               "groundwater flow's lateral inflow");
    waterBalance->AddCellState(
        W::kGroundwater,
        [gw, soil](int r, int c) {
          return gw->LowerLayerStorageChangeMm(r, c) - gw->BaseflowGivenMm(r, c) + soil->GroundwaterTakenMm(r, c);
        },
        "groundwater flow's storage change");
  }
  if (irrigation && irrigation->GetModuleFlag() != 0) {
    // Irrigation water joins the precipitation grid: it is taken out of the precipitation again.
    const irrigationclass* water = irrigation.get();
    irrigation->SumIrrigation();
    waterBalance->AddCellState(W::kIrrigation, [water](int r, int c) { return water->IrrigatedMm(r, c); },
                               "the irrigation given");
    waterBalance->AddCellState(W::kPrecipitation, [water](int r, int c) { return -water->IrrigatedMm(r, c); },
                               "the irrigation given");
  }
  BookRunoffInTransit(false);
  if (RoutedRivers()) {
    routingModel->StartWaterBooking();
    BookRoutedWater(false);
  }
  waterBalance->NameGrids([&table](GridMatrix g) {
    for (int i = 1; i < GridTable::kFullIndex; ++i) {
      if (!table[i].IsFree() && table[i].grid == g) return table[i].name;
    }
    return std::string();
  });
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
  if (snowModel && snowModel->GetModuleFlag() != 0) {
    for (const auto& [code, mm] : snowModel->GlacierRunoffStorageMm()) {
      waterBalance->BookZoneStorage(WaterBalanceReport::kGlacier, code, 0.0, mm, atEnd);
    }
  }
  if (!soilModel || soilModel->GetModuleFlag() == 0) return;
  // With surface routing the soil model's runoff concentration is a parallel account of the
  // same water: surface routing's zones and storages hold what goes on to the outlet.
  if (RoutedSurface()) {
    for (const auto& t : surfaceRouting->RunoffInTransitOfProcess()) {
      waterBalance->BookZoneStorageOnCells(WaterBalanceReport::kSurfaceRouting, t.code, t.cellMm, t.cellMmResidue,
                                           atEnd);
      waterBalance->BookZoneStorage(WaterBalanceReport::kSurfaceRouting, t.code, 0.0, t.mm, atEnd);
    }
    return;
  }
  for (const auto& t : soilModel->RunoffInTransitOfProcess()) {
    waterBalance->BookZoneStorageOnCells(WaterBalanceReport::kSoil, t.code, t.cellMm, t.cellMmResidue, atEnd);
    waterBalance->BookZoneStorage(WaterBalanceReport::kSoil, t.code, 0.0, t.mm, atEnd);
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
  if (snowModel) snowModel->SetGlacierShareChangeHooks({}, {});
  BookRunoffInTransit(true);
  if (RoutedRivers()) BookRoutedWater(true);
  if (soilModel) soilModel->ReduceGroundwaterExchange();
  const std::string* dir = settings.OutputDirectory();
  waterBalance->Finish((dir ? *dir : std::string()) + "water_balance.txt");
}

}  // namespace kalmo
