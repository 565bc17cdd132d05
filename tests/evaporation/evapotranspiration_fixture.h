/*
 * The fixture builds an evapotranspiration model in two stages. EtModel's constructor registers
 * the input grids and fills the land-use tables, context and settings, and Construct then writes
 * the control file and creates the model from them. Between the two, a test can change grids,
 * tables or context; EtSection::Text supplies the matching control section. Grids, tables and
 * model share storage by pointer, so later writes through Set or Named reach the registered grids
 * directly.
 */
#pragma once
// The evapotranspiration model on the small grid of the meteorological tests: the inputs of
// every method as uniform grids (so that every cell has the same result), one or two land-use
// layers, and a section written from a few choices.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/verdunstungsmodellklasse.h"
#include "meteo/region_grid_fixture.h"
#include "support/thrown_code.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo::test {

struct EtSection {
  int method = 1;
  double stepMinutes = 60;
  int pecCount = 12;
  std::string c = "0.2 0.3 0.3 0.2";
  std::string cs = "0.072 -0.808 1.749 -0.239";
  std::string dayFraction = "0.6 0.1";
  std::string cloudinessLine = "cloud.stat 2001";
  std::string lastLine = "HamonCorrectionOpenWater = 1.3";
  std::string extra;  // further sections

  std::string Text() const {
    std::ostringstream s;
    // The line break after the sixth monthly value gives two lines of six. With pecCount = 5 the
    // first line holds five numbers and one word, the second six words.
    s << "[evapotranspiration]\n1 switch\n" << stepMinutes << " minutes\n" << method << " method\n";
    // A missing monthly value: a word where the number should be.
    for (int i = 0; i < 12; ++i) s << (i < pecCount ? "0.8" : "missing") << (i == 5 ? "\n" : " ");
    s << "\n0.3 0.3 0.3 0.3 0.3 0.3\n0.3 0.3 0.3 0.3 0.3 0.3\n1.0 fk\n"
         "etp.asc\n0\netp.stat 2001\netr.asc\n0\netr.stat 2001\nevap.asc\n0\nevap.stat 2001\n"
         "evar.asc\n0\nevar.stat 2001\nsnev.asc\n0\nsnev.stat 2001\neip.asc\n0\neip.stat 2001\nrgex.stat 2001\n"
      << c << "\n"
      << cs << "\n0.7 0.05\n1500\n2 3 4 5 6 7 7 6 5 4 3 2\n"
      << dayFraction << "\n"
      << cloudinessLine << "\n"
      << lastLine << "\n"
      << extra;
    return s.str();
  }
};

class EtModel {
 public:
  static constexpr double kNodata = RegionGridModel::kNodata;

  EtModel(const std::string& name, int layers) : dir(name), model(dir) {
    layerCount = layers;
    // Entry 0 is filler, so that the codes 1 and 2 index the table directly. The layer grids below
    // all hold 1.
    landuse.resize(3);
    landuse[1].ETPHamonFactor = 1.0;
    landuse[2].ETPHamonFactor = 0.8;
    if (layers > 1) {
      // Entry 1 matches the 1 that the "landuse" grid holds in the domain. With a single layer
      // neither this table nor that grid is set up.
      multilayer.resize(2);
      multilayer[1].layerCount = layers;
      multilayer[1].k_extinct = 0.5;
      multilayer[1].LAI_scale = 8;
      model.context.multilayerLanduseTable = &multilayer;
      model.AddGrid("landuse", [](int r, int c) { return Inside(r, c) ? 1.0 : kNodata; });
    }
    model.context.landuseTable = &landuse;
    model.context.latitude = 47;
    model.context.longitude = 8.5;
    model.context.referenceMeridian = 15;
    // Indexed by month 1 to 12 with a zero at both ends; February has 29 days, as in a leap year.
    model.context.daysPerMonth = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
    settings.registry = model.registry.Entries();
    settings.registrySize = model.registry.Capacity();
    Uniform("[elevation_model]", 500);
    Uniform("temperature", 20);
    Uniform("temperature_14", 20);
    Uniform("wind_speed", 2);
    Uniform("air_humidity", 0.6);
    Uniform("air_humidity_14", 0.5);
    Uniform("global_radiation", 400);
    Uniform("sunshine_duration", 0.5);
    Uniform("albedo", 0.2);
    Uniform("SurfaceEvaporationResistance", 150);
    for (int k = 1; k <= layers; ++k) {
      const std::string n = std::to_string(k);
      Uniform("landuse" + n, 1);
      Uniform("leaf_area_index" + n, k == 1 ? 4.0 : 2.0);
      Uniform("root_depth" + n, 0.5);
      Uniform("vegetation_coverage_degree" + n, 0.8);
      Uniform("SurfaceCanopyResistance" + n, 60);
      Uniform("SurfaceIntercepResistance" + n, 5);
      Uniform("RoughnessLength" + n, k == 1 ? 0.8 : 0.1);
    }
  }

  static bool Inside(int r, int c) { return RegionGridModel::InDomain(r, c); }

  // A grid with `value` in the domain and nodata outside; returned for changes.
  GridMatrix Uniform(const std::string& name, double value) {
    GridMatrix g = model.AddGrid(name, [value](int r, int c) { return Inside(r, c) ? value : kNodata; });
    // The handle is kept for Named and Set. "landuse" is added without this step, so Named returns
    // null for it.
    named.emplace_back(name, g);
    return g;
  }
  GridMatrix Named(const std::string& name) const {
    for (const auto& [n, g] : named)
      if (n == name) return g;
    return nullptr;
  }
  // The name must have been registered through Uniform, because the handle is used without a null
  // check. Cells outside the domain keep their nodata value.
  void Set(const std::string& name, double value) {
    GridMatrix g = Named(name);
    for (int r = 1; r <= RegionGridModel::kRows; ++r)
      for (int c = 1; c <= RegionGridModel::kCols; ++c)
        if (Inside(r, c)) g[r][c] = value;
  }

  // The code the construction leaves, 0 on success.
  int Construct(const std::string& text) {
    model.WriteControlFile(text);
    int code = 0;
    // A thrown code takes precedence over one reported through the reference. If the constructor
    // throws, the assignment does not happen and et keeps its previous value.
    const int thrown =
        ThrownCode([&] { et = std::make_unique<verdunstungsmodellklasse>(code, model.context, settings); });
    return thrown != 0 ? thrown : code;
  }
  // An own cell of this process (the first one found), for the checks of single cells.
  bool OwnCell(int& row, int& col) const {
    // A process that owns no cell gets false, and row and col stay as the caller set them.
    for (int r = 1; r <= RegionGridModel::kRows; ++r)
      for (int c = 1; c <= RegionGridModel::kCols; ++c)
        if (model.IsOwn(r, c)) {
          row = r;
          col = c;
          return true;
        }
    return false;
  }
  int FindGrid(const std::string& name) const { return model.registrar.FindGrid(name); }
  GridMatrix TableGrid(const std::string& name) const {
    // Only an index above 0 counts as found; otherwise the result is null.
    const int i = FindGrid(name);
    return i > 0 ? model.table[i].grid : nullptr;
  }

  ~EtModel() {
    // DeleteModule runs while the grids, tables and context are still alive, since members are
    // destroyed after this body.
    if (et) et->DeleteModule();
  }

  int layerCount = 1;
  // Declared before model, which is constructed from it; et comes last and is therefore destroyed
  // first.
  ScratchDir dir;
  RegionGridModel model;
  std::vector<LanduseTableEntry> landuse;
  std::vector<MultilayerLanduseEntry> multilayer;
  EvapotranspirationSettings settings;
  std::vector<std::pair<std::string, GridMatrix>> named;
  std::unique_ptr<verdunstungsmodellklasse> et;
};

}  // namespace kalmo::test
