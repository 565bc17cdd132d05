// Layered snow of the soil model: the sections "[LayeredSnowModel]" and
// "[LayeredSnowProperties]" with the snow types, and the snow-layer grids and stacks that
// carry each cell's snow pack on top of its soil column.

#include <algorithm>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"
#include "tables/soil_table_reader.h"

namespace kalmo {

namespace {

const char* const kSnowGridDescriptions[unsatzonmodellklasse::kSnowGridLineCount][2] = {
    {"name of the SWES-stack in ", "Writecode swes-stack in "},
    {"name of the SWEL-stack in ", "Writecode swel-stack in "},
    {"name of the temperSnow-stack in ", "Writecode temperSnow-stack in "},
    {"name of the thetaSnow-stack in ", "Writecode thetaSnow-stack in "},
    {"name of the hhydSnow-stack in ", "Writecode hhydSnow-stack in "},
    {"name of the hgeoSnow-stack in ", "Writecode hgeoSnow-stack in "},
    {"name of the quSnow-stack in ", "Writecode quSnow-stack in "},
    {"name of the thickSnow-stack in ", "Writecode thickSnow-stack in "},
    {"name of the densSnow-stack in ", "Writecode densSnow-stack in "},
    {"name of the upperIndexSnow_grid in ", "Writecode upperIndexSnow_writegrid in "}};

bool StartsBlock(const std::string& line) {
  return line.find("MultipleHorizons") != std::string::npos || line.find("method") != std::string::npos ||
         line.find('{') != std::string::npos;
}

}  // namespace

void unsatzonmodellklasse::CloseControlFileChecked() {
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "control file \"", controlFileName, "\" cannot be closed");
  controlFile.clear();
}

int unsatzonmodellklasse::ReadLayeredSnowModel() {
  OpenControlFile();
  if (!FindSection("[LayeredSnowModel]", false)) {
    CloseControlFileChecked();
    return layeredSnowSwitch;
  }
  ReadValue(layeredSnowSwitch, "");
  if (layeredSnowSwitch > 0 && heatSwitch <= 0) {
    *log << "ERROR:\n-----------------\n Error in model configuration: when using [LayeredSnowModel], "
            "[heat_transfer] must be used as well.\n"
         << "It is currently not implemented to rout water through the snow without accounting\n"
         << "for the temperature of the snow pack. So you need to either switch heat_transfer on or "
            "LayeredSnowModel off\n-----------------\n"
         << "[end-entry]";
    throw 1041;
  }
  if (layeredSnowSwitch > 0) {
    ReadValue(layeredSnowMethod, " method of layered snow model ");
    ReadValue(dLayeredSnowMaxDensity[0], " dLayeredSnowMaxDensity");
    ReadValue(dLayeredSnowMaxDensity[1], " dLayeredSnowMaxDensity");
    ReadValue(dTOffsetFreshSnow, " dTOffsetFreshSnow");
    ReadValue(dDrainageDensitiySnow, " dDrainageDensitiySnow");
    ReadValue(dWaterHoldingCapacity, " dWaterHoldingCapacity");
    ReadValue(dSEeffectiveness, " dSEeffectiveness");
    ReadValue(dSEeffectivenessSoil, " dSEeffectivenessSoil");
    for (int i = 0; i < kSnowGridLineCount; ++i) {
      FileAndCode& f = snowGridFiles[static_cast<std::size_t>(i)];
      ReadValue(f.name, kSnowGridDescriptions[i][0]);
      ReadValue(f.code, kSnowGridDescriptions[i][1]);
    }
    // Optional last entry: the grid of the standing water that froze into the pack's base.
    // Control files that end the section before it stay valid and write nothing.
    const std::streampos beforeEntry = controlFile.tellg();
    std::string line;
    std::size_t first = std::string::npos;
    while (first == std::string::npos && ReadLine(line)) first = line.find_first_not_of(" \t\f\v");
    const bool given = first != std::string::npos && line[first] != '[';
    controlFile.clear();
    controlFile.seekg(beforeEntry);
    if (given) {
      ReadValue(standingFrozenFile.name, "name of the standing_water_frozen grid in ");
      ReadValue(standingFrozenFile.code, "Writecode standing_water_frozen grid in ");
    }
  }
  CloseControlFileChecked();
  return layeredSnowSwitch;
}

void unsatzonmodellklasse::ReadLayeredSnowProperties() {
  OpenControlFile();
  FindSection("[LayeredSnowProperties]", true);
  int count = 0;
  ReadValue(count, "number of snow types in [LayeredSnowProperties]");
  if (count < 1) Fatal(*log, 29, "[LayeredSnowProperties] must describe at least one snow type (here ", count, ")");
  snowTypeTable.clear();
  snowTypeTable.emplace_back(count);
  for (int i = 1; i <= count; ++i) {
    SoilTableEntry entry(i);
    std::string line;
    const std::int64_t openedAt = static_cast<std::int64_t>(controlFile.tellg());
    if (!ReadLine(line)) {
      Fatal(*log, 29, "the section [LayeredSnowProperties] ends after ", i - 1, " of ", count, " snow types");
    }
    if (!StartsBlock(line)) {
      Fatal(*log, 30,
            "entries in [LayeredSnowProperties] must use the MultipleHorizons syntax, i.e. no very-old-style soil "
            "table entries are allowed here\n\n");
    }
    const std::string text =
        ReadBlockText(*this, line, openedAt, "snow type number " + std::to_string(i) + " of [LayeredSnowProperties]");
    entry.blockLineName = block_text::ControlFileBlockLines(controlFileName, openedAt);
    entry.ParseBlock(*log, text, "MultipleHorizons", "[LayeredSnowProperties] snow type");
    entry.blockLineName = nullptr;
    if (i >= 2) {
      const SoilTableEntry& previous = snowTypeTable.back();
      if (entry.LayerCount != previous.LayerCount) {
        Fatal(*log, 30, "the numbers of snow layers has to be equal for all snow types\n(here: snow type ", i, ": ",
              entry.LayerCount, " layers, but snow type ", i - 1, ": ", previous.LayerCount, " layers)\n\n");
      }
    }
    snowTypeTable.push_back(std::move(entry));
  }
  CloseControlFileChecked();
  CompleteThermalSoilParameters(snowTypeTable, heat);
  // A snow type's density is the density of every layer at the start of a step and of the snow
  // that falls into it: one outside what snow can have (a type without DryDensity takes the soil's,
  // 1500 kg/m3 or so) would make layers denser than ice.
  for (int i = 1; i <= count; ++i) {
    const SoilTableEntry& e = snowTypeTable[static_cast<std::size_t>(i)];
    for (int k = 1; k <= e.LayerCount; ++k) {
      const double rho = e.DryDensity[static_cast<std::size_t>(k)];
      if (!(rho >= kLeastSnowDensity * 1000) || !(rho <= kMostSnowDensity * 1000)) {
        Fatal(*log, 30, "snow type ", i, " of [LayeredSnowProperties], layer ", k, ": DryDensity ", rho,
              " kg/m3 lies outside 50 .. 550 kg/m3, the densities snow can have\n\n");
      }
    }
  }
  snowTypes = &snowTypeTable;
}

StackMatrix unsatzonmodellklasse::ReadSnowStack(const std::string& fileName, bool thetaWording, StateRange range) {
  StackMatrix s = nullptr;
  const int levels = ReadStack(fileName, s, false);
  if (levels != snowLayerCount) {
    if (s) FreeMatrix3D(s, firstRow, lastRow);
    Fatal(*log, 13, thetaWording ? "wrong number of snow levels in stack " : "wrong number of levels in stack ",
          fileName, " (there are ", levels, " level, it must be ", snowLayerCount);
  }
  // An empty layer holds the nodata marker; level 0 the totals or the surface.
  range.holesAllowed = true;
  CheckStateStack(s, 0, levels, fileName, range);
  return s;
}

int unsatzonmodellklasse::SetupLayeredSnow() {
  auto bound = [&](const char* name) {
    const int index = FindGrid(name);
    return index > 0 ? (*gridTable)[index].grid : nullptr;
  };
  surfaceTemperatureSnow = bound("surftemp");
  surfaceTemperatureGlacier = bound("surftemp_onGlacier");
  energyBalanceSnow = bound("EnergyBalance");
  energyBalanceGlacier = bound("EnergyBalance_onGlacier");
  rainFraction = bound("rain_fraction");
  snowStorageSolid = bound("snowstorage_solid");
  snowStorageLiquid = bound("snowstorage_liquid");
  snowStorageTotal = bound("snow_storage_total");
  meltFromSnowcover = bound("melt_from_snowcover");

  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no more free grids in memeory, (max. ", GridTable::kFullIndex, ")!");
  }
  int n = 0;
  for (std::size_t i = 1; i < snowTypeTable.size(); ++i) n = std::max(n, snowTypeTable[i].LayerCount);
  snowTypeTable[0].LayerCount = n;
  snowLayerCount = n;
  const SoilTableEntry& type = snowTypeTable[1];
  const bool heatOn = heatSwitch > 0;

  // The snow layers live in the columns' layer state; the registered stacks and the uppermost
  // index grid are views of it, which output and state files write as before.
  if (!layerState.Shaped()) layerState.ShapeBand(firstRow, lastRow, ncols, (nrows > 0 ? nrows : lastRow) + 1);
  layerState.ShapeSnow(n, heatOn);
  snowSolid = layerState.SolidStack();
  snowLiquid = layerState.LiquidStack();
  snowThickness = layerState.ThicknessStack();
  snowDensity = layerState.DensityStack();
  snowTemperature = layerState.TemperatureStack();
  upperIndexSnow = layerState.UpperIndexGrid();

  auto file = [&](SnowGridLine line) -> const FileAndCode& { return snowGridFiles[static_cast<std::size_t>(line)]; };
  auto registerStack = [&](StackMatrix stack, SnowGridLine line, const std::string& name, bool owns = true) {
    Register(file(line).name, NewGrid(firstRow, lastRow, true), stack, n, name, file(line).code, firstRow, lastRow,
             owns);
  };
  auto registerState = [&](StackMatrix stack, SnowGridLine line, const std::string& name) {
    registerStack(stack, line, name, false);
  };
  // A layer's water content is its density: "theta_Snow" is the density stack under its own
  // file name and write code, so that the two can never part.
  auto registerWaterContent = [&] { registerState(snowDensity, kThetaSnowStack, "theta_Snow"); };
  auto fill = [&](StackMatrix s, double ownValue) {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const double v = IsOwnCell(r, c) ? ownValue : nodata;
        for (int k = 0; k <= n; ++k) s[r][c][k] = v;
      }
    }
  };
  auto newStack = [&](double ownValue) {
    StackMatrix s = Matrix3D(firstRow, lastRow, 1, ncols, n, nrows);
    fill(s, ownValue);
    return s;
  };
  // A stack read from the state file, copied into the layer state and let go.
  auto adopt = [&](StackMatrix read, StackMatrix into) {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 0; c <= ncols; ++c) std::copy_n(read[r][c], n + 1, into[r][c]);
    }
    FreeMatrix3D(read, firstRow, lastRow);
  };
  auto registerIndexGrid = [&] {
    Register(file(kUpperIndexSnowGrid).name, upperIndexSnow, nullptr, 1, "upperIndexSnow",
             file(kUpperIndexSnowGrid).code, firstRow, lastRow, true, false);
  };

  if (storageMode == 1 || storageMode == 3) {
    // The stored water contents are checked and dropped: the stored densities are the same
    // numbers (a state written before they were one store can hold a residual water content in a
    // layer without snow, or a type density where the column had not run yet; neither is state).
    FreeMatrix3D(ReadSnowStack(file(kThetaSnowStack).name, true, StorageRange("theta_Snow")), firstRow, lastRow);
    adopt(ReadSnowStack(file(kDensSnowStack).name, false, StorageRange("SnowDensity")), snowDensity);
    registerWaterContent();
    geodeticSnow = ReadSnowStack(file(kHgeoSnowStack).name, false, FiniteRange("geodetic_height_Snow"));
    registerStack(geodeticSnow, kHgeoSnowStack, "geodetic_height_Snow");
    hydraulicSnow = ReadSnowStack(file(kHhydSnowStack).name, false, FiniteRange("hydraulic_heads_Snow"));
    registerStack(hydraulicSnow, kHhydSnowStack, "hydraulic_heads_Snow");
    adopt(ReadSnowStack(file(kSwesStack).name, false, StorageRange("SnowWaterEquivalentSolid")), snowSolid);
    registerState(snowSolid, kSwesStack, "SnowWaterEquivalentSolid");
    adopt(ReadSnowStack(file(kSwelStack).name, false, StorageRange("SnowWaterEquivalentLiquid")), snowLiquid);
    registerState(snowLiquid, kSwelStack, "SnowWaterEquivalentLiquid");
    adopt(ReadSnowStack(file(kThickSnowStack).name, false, StorageRange("SnowLayerThickness")), snowThickness);
    registerState(snowThickness, kThickSnowStack, "SnowLayerThickness");
    registerState(snowDensity, kDensSnowStack, "SnowDensity");
    // The first layer of the pack from the top, 1 .. S, or S + 1 without snow.
    StateRange upper{"upperIndexSnow", 1.0, static_cast<double>(n + 1)};
    upper.holesAllowed = true;
    GridMatrix read = ReadStateGrid(file(kUpperIndexSnowGrid).name, firstRow, lastRow, false, &upper);
    for (int r = firstRow; r <= lastRow; ++r) std::copy_n(read[r], ncols + 1, upperIndexSnow[r]);
    FreeMatrix(read, firstRow, lastRow, 1, ncols, nrows);
    registerIndexGrid();
    if (heatOn) {
      adopt(ReadSnowStack(file(kTemperSnowStack).name, false, TemperatureRange("Temperature_Stack_Snow")),
            snowTemperature);
      registerState(snowTemperature, kTemperSnowStack, "Temperature_Stack_Snow");
    }
    snowTemperaturePending = false;
  } else {
    geodeticSnow = newStack(nodata);
    hydraulicSnow = newStack(nodata);
    // No layer holds snow yet, so none has a water content; the heads stand as over layers at
    // the residual water content.
    fill(snowDensity, nodata);
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!IsOwnCell(r, c)) continue;
        double* z = geodeticSnow[r][c];
        double* h = hydraulicSnow[r][c];
        z[n] = elevation[r][c];
        for (int k = n - 1; k >= 0; --k) z[k] = z[k + 1] + type.thickness[static_cast<std::size_t>(k) + 1];
        for (int k = n; k >= 1; --k) {
          h[k] = (z[k - 1] + z[k]) / 2 - type.SuctionFromWaterContent(k, type.theta_res[static_cast<std::size_t>(k)]);
        }
        h[0] = h[1] + type.thickness[1] / 2;
      }
    }
    registerStack(geodeticSnow, kHgeoSnowStack, "geodetic_height_Snow");
    registerWaterContent();
    registerStack(hydraulicSnow, kHhydSnowStack, "hydraulic_heads_Snow");
    fill(snowSolid, 0);
    registerState(snowSolid, kSwesStack, "SnowWaterEquivalentSolid");
    fill(snowLiquid, 0);
    registerState(snowLiquid, kSwelStack, "SnowWaterEquivalentLiquid");
    fill(snowThickness, nodata);
    registerState(snowThickness, kThickSnowStack, "SnowLayerThickness");
    registerState(snowDensity, kDensSnowStack, "SnowDensity");
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) upperIndexSnow[r][c] = IsOwnCell(r, c) ? n : nodata;
    }
    registerIndexGrid();
    if (heatOn) {
      fill(snowTemperature, nodata);
      registerState(snowTemperature, kTemperSnowStack, "Temperature_Stack_Snow");
      snowTemperaturePending = true;
    }
  }
  qDownSnow = newStack(0);
  registerStack(qDownSnow, kQuSnowStack, "q_down_Snow");
  // Water standing on the ground that froze into the pack's base in the time step (mm): the snow
  // model books it as water that came into the pack, not as negative outflow.
  standingFrozen = NewGrid(firstRow, lastRow, true);
  Register(standingFrozenFile.name, standingFrozen, nullptr, 1, "standing_water_frozen", standingFrozenFile.code,
           firstRow, lastRow);
  nextFreeGridIndex = gridTable->FirstFreeIndex();
  return nextFreeGridIndex;
}

}  // namespace kalmo
