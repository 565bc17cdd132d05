#pragma once
// Soil types written as soil-table blocks, and one cell's column (state arrays and the cell
// view) for the column-solver tests.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "soil/soil_column.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

// Van Genuchten parameters: alpha in 1/m, ksat in m/s.
struct SoilKind {
  const char* name;
  double thetaSat, thetaRes, alpha, n, ksat;
};
// Carsel and Parrish (1988).
inline constexpr SoilKind kSand{"sand", 0.43, 0.045, 14.5, 2.68, 712.8 / 100 / 86400};
inline constexpr SoilKind kLoam{"loam", 0.43, 0.078, 3.6, 1.56, 24.96 / 100 / 86400};
inline constexpr SoilKind kSiltLoam{"silt_loam", 0.45, 0.067, 2.0, 1.41, 10.8 / 100 / 86400};
inline constexpr SoilKind kClay{"clay", 0.38, 0.068, 0.8, 1.09, 4.80 / 100 / 86400};

class SoilFactory {
 public:
  SoilFactory() : log(std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4)) { log->SetConsole(&console); }

  // One horizon of `layers` layers of `thickness` m, or two horizons (upper over lower).
  SoilTableEntry Make(const SoilKind& upper, int layers, double thickness, const std::string& extra = "",
                      const SoilKind* lower = nullptr, int lowerLayers = 0) {
    std::ostringstream b;
    b.precision(17);
    const SoilKind& low = lower ? *lower : upper;
    b << "1 " << upper.name << " {\n method = MultipleHorizons;\n layers = " << layers;
    if (lower) b << " " << lowerLayers;
    b << ";\n ksat = " << upper.ksat << " " << low.ksat << ";\n theta_sat = " << upper.thetaSat << " " << low.thetaSat
      << ";\n theta_res = " << upper.thetaRes << " " << low.thetaRes << ";\n alpha = " << upper.alpha << " "
      << low.alpha << ";\n Par_n = " << upper.n << " " << low.n << ";\n thickness = " << thickness << ";\n"
      << extra << "}\n";
    SoilTableEntry e;
    try {
      e.ParseBlock(*log, b.str(), "MultipleHorizons");
    } catch (int code) {
      ADD_FAILURE() << "code " << code << "\n" << console.str();
    }
    return e;
  }

  ScratchDir dir{"soil_column"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

// One column: state arrays of levels 0 .. L and the cell view on them. The surface lies at
// 100 m; heads start in equilibrium with the water contents' own suction.
class TestColumn {
 public:
  TestColumn(const SoilTableEntry& soil, int layers, double theta)
      : theta(layers + 1, theta), heads(layers + 1, 0), geodetic(layers + 1, 0), q(layers + 1, 0) {
    cell.soil = &soil;
    cell.theta = this->theta.data();
    cell.hydraulicHeads = heads.data();
    cell.geodeticHeads = geodetic.data();
    cell.qDown = q.data();
    geodetic[0] = 100;
    for (int l = 1; l <= layers; ++l) geodetic[l] = geodetic[l - 1] - soil.thickness[std::min(l, soil.LayerCount)];
    cell.groundwaterLevel = layers;
    cell.groundwaterDistance = geodetic[layers] - geodetic[0];
    cell.thetaInGwLevel = theta;
    cell.vegetation[1].landuse = &landuse;
    ResetHeads();
  }
  // The cell points to the column's own land use.
  TestColumn(const TestColumn&) = delete;
  TestColumn& operator=(const TestColumn&) = delete;
  void ResetHeads() {
    for (std::size_t l = 1; l < heads.size(); ++l) {
      const int s = std::min(static_cast<int>(l), cell.soil->LayerCount);
      heads[l] = (geodetic[l - 1] + geodetic[l]) / 2 - cell.soil->SuctionFromWaterContent(s, theta[l]);
    }
  }
  int Layers() const { return static_cast<int>(theta.size()) - 1; }

  std::vector<double> theta, heads, geodetic, q;
  VegetationParameters landuse;  // of every land-use layer the test makes valid
  ColumnCell cell;
};

inline ColumnSettings MakeSettings(int layers) {
  ColumnSettings s;
  s.layerCount = layers;
  s.stepMinutes = 60;
  s.substeps = 1;
  s.vegetationLayers = 1;
  s.cellsize = 100;
  return s;
}

}  // namespace kalmo::test
