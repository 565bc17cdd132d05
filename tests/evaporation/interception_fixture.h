/*
 * Sets up what a test of the interception model needs: tables, named grids and the text of a
 * control-file section. InterceptionRun registers its grids in a RegionGridModel and puts its
 * tables into that model's context; Construct passes both on to a new interception model. SetStep
 * overwrites water input and demands in place and is meant to be called before each step. The
 * section text comes from the two free functions, and the class does not write it anywhere itself.
 */
#pragma once
// The interception model on the small grid of the meteorological tests (9 x 6 cells, two
// zones, rows dealt out to the processes): the land-use table, the per-layer land-use and
// evapotranspiration grids and the meteorological grids under the names the model looks
// for, and a control-file section made for any method.

#include <mpi.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "meteo/region_grid_fixture.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo::test {

// Values of the section after the time step, one per line, for a method.
inline std::vector<std::string> InterceptionSectionValues(int method, int readgrid = 0) {
  // The values are told apart by position, so their order matters. Methods up to 20 get these 12
  // lines; above 20 come 10 x 3 + 3 more, making 45, and above 30 another 4 x 3, making 57.
  std::vector<std::string> v = {
      std::to_string(method) + " method", "tf.asc name outflow grid",          "0 write code",
      "tf.sta 2001 statistics",           "ie.asc name evaporation grid",      "0 write code",
      "ie.sta 2001 statistics",           "is.asc name storage grid",          "0 write code",
      "is.sta 2001 statistics",           "0.2 maximum water layer thickness", std::to_string(readgrid) + " readgrid"};
  const char* canopy[] = {"sct", "scrh", "scrad", "scwind", "scload", "scage", "scalb", "scsub", "scuns", "scunl"};
  if (method > 20) {
    for (const char* name : canopy) {
      v.push_back(std::string(name) + ".asc grid");
      v.push_back("0 write code");
      v.push_back(std::string(name) + ".sta 2001 statistics");
    }
    v.push_back("0.5 LAI threshold");
    v.push_back("0.05 z0 threshold");
    v.push_back("1.0 LAI scaling");
  }
  const char* balance[] = {"ceb", "cebt", "cebto", "cebd"};
  if (method > 30) {
    for (const char* name : balance) {
      v.push_back(std::string(name) + ".asc grid");
      v.push_back("0 write code");
      v.push_back(std::string(name) + ".sta 2001 statistics");
    }
  }
  return v;
}

// Takes the values as a list so that a test can change or drop single lines before they are joined
// into the text.
inline std::string InterceptionSection(const std::vector<std::string>& values, int stepMinutes = 60) {
  std::string text = "[interception_model]\n1 flow control\n" + std::to_string(stepMinutes) + " time interval\n";
  for (const std::string& line : values) text += line + "\n";
  return text;
}

class InterceptionRun {
 public:
  using Model = RegionGridModel;

  InterceptionRun(const std::string& name, int layersIn) : dir(name), model(dir), layers(layersIn) {
    // The land-use codes 1 and 2 serve as indices, so the table needs three entries; entry 0 is
    // not used by any cell.
    landuse.resize(3);
    // Cell (1, 2) of layer 1 has land use 1 and a leaf area index of 2.5, which with the section's
    // thickness of 0.2 makes a capacity of 0.5.
    landuse[1].IntercepCap = -1.0;  // LAI x thickness
    landuse[2].IntercepCap = 0.3;
    // The context keeps the address of this member, so the run must not be copied or moved while
    // the context is in use.
    model.context.landuseTable = &landuse;
    if (layers > 1) {
      multilayer.resize(2);
      multilayer[1].layerCount = layers;
      model.context.multilayerLanduseTable = &multilayer;
    }
    model.AddGrid("[elevation_model]", [](int r, int c) { return 300.0 + 10 * r + c; });
    for (int l = 1; l <= layers; ++l) {
      const std::string k = std::to_string(l);
      model.AddGrid("landuse" + k, [l](int r, int c) { return LanduseCode(r, c, l); });
      model.AddGrid("leaf_area_index" + k, [l](int r, int c) { return Lai(r, c, l); });
      model.AddGrid("vegetation_coverage_degree" + k, [l](int r, int c) { return 0.1 * ((r + 2 * c + l) % 11); });
      model.AddGrid("RoughnessLength" + k, [l](int r, int c) { return 0.1 * ((r + c + l) % 5); });
      model.AddGrid("SurfaceCanopyResistance" + k, [](int r, int) { return 100.0 + r; });
      model.AddGrid("SurfaceIntercepResistance" + k, [](int, int c) { return 50.0 + c; });
    }
    // Counting starts at 0 here, unlike the land-use grids above, so that the position in the
    // vectors equals the number in the grid's name.
    for (int l = 0; l <= layers; ++l) {
      const std::string k = std::to_string(l);
      potTranspiration.push_back(model.AddGrid("pot_transpiration" + k, [](int, int) { return 0.0; }));
      potInterception.push_back(model.AddGrid("potential_InterceptionEvap" + k, [](int, int) { return 0.0; }));
      model.AddGrid("real_transpiration" + k, [](int, int) { return 0.0; });
    }
    precipitation = model.AddGrid("precipitation", [](int, int) { return 0.0; });
  }

  // Land use 1 or 2; one cell of layer 1 without vegetation.
  static double LanduseCode(int r, int c, int l) {
    if (l == 1 && r == 3 && c == 2) return -9999.0;
    // The gap of layer 2 lies in another cell than that of layer 1, so with two layers both cells
    // keep one layer with a valid code.
    if (l == 2 && r == 6 && c == 2) return -9999.0;
    return 1.0 + (r + c + l) % 2;
  }
  // Runs from 1.0 to 4.0 and so stays above the section's LAI threshold of 0.5.
  static double Lai(int r, int c, int l) { return 1.0 + 0.5 * ((r * c + l) % 7); }

  // The demands and the water input of step s.
  void SetStep(int s) {
    for (int r = 1; r <= Model::kRows; ++r) {
      for (int c = 1; c <= Model::kCols; ++c) {
        // Runs from 0 to 4.0 in steps of 0.5: cell (1, 1) gets 3.0 in step 1, and cells where the
        // sum is a multiple of 9 stay dry. The values depend on s alone, not on earlier calls.
        precipitation[r][c] = Model::InDomain(r, c) ? 0.5 * ((3 * r + c + 2 * s) % 9) : -9999.0;
        for (int l = 0; l <= layers; ++l) {
          potTranspiration[static_cast<std::size_t>(l)][r][c] = 0.1 * ((r + c + s + l) % 6);
          potInterception[static_cast<std::size_t>(l)][r][c] = 0.15 * ((2 * r + c + s + l) % 5);
        }
      }
    }
  }

  // The returned pointer is not null even when the constructor reports an error, so code has to be
  // checked before the model is used.
  std::unique_ptr<interzeptionsmodellklasse> Construct(int& code) {
    return std::make_unique<interzeptionsmodellklasse>(code, model.context, model.registry.Entries(),
                                                       model.registry.Capacity());
  }

  // Must stay declared before model: members are initialised in this order and model is built from
  // dir.
  ScratchDir dir;
  RegionGridModel model;
  int layers = 1;
  std::vector<LanduseTableEntry> landuse;
  std::vector<MultilayerLanduseEntry> multilayer;
  std::vector<GridMatrix> potTranspiration, potInterception;
  GridMatrix precipitation = nullptr;
};

}  // namespace kalmo::test
