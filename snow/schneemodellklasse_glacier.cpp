// Set-up of the glacier part of the snow model: "[ice_firn]", the checks of the glacier grids,
// the glacier grids and statistics, the per-sub-basin glacier shares and the glacier list.

#include "snow/schneemodellklasse_glacier.h"

#include <mpi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

constexpr const char* kGlacierSection = "[ice_firn]";

}  // namespace

// 0 stands for a model without a glacier part.
int schneemodellklasse::GlacierMethod() const { return glacier ? glacier->method : 0; }

// Null on every process but rank 0 and for the static methods, because BuildGlacierList fills the
// list only there. The pointer leads into the glacier part and is dead after FreeGlacierPart.
const GlacierList* schneemodellklasse::Glaciers() const {
  return glacier && glacier->dynamic && mpiRank == 0 ? &glacier->list : nullptr;
}

// The vector is empty until ComputeSubbasinGlacierShares has run; after that each process holds
// the same records. Like the glacier list, it goes away with FreeGlacierPart.
const std::vector<glacier::SubbasinGlacierShare>* schneemodellklasse::GlacierShares() const {
  return glacier ? &glacier->shares : nullptr;
}

// Whether `glacier` is set is the switch for the whole glacier part: if neither share grid is
// present it stays null, and most other methods here then return at once. The method number read
// first decides which grids are required and how many lines of the section follow, so the static
// and the dynamic methods expect sections of different length.
void schneemodellklasse::ReadGlacierSection() {
  if (FindGrid("ice_firn") <= 0 && FindGrid("GlacierizedCells") <= 0) return;
  glacier = std::make_unique<GlacierPart>();
  GlacierPart& G = *glacier;
  OpenControlFile();
  const std::string s = kGlacierSection;
  FindSection(s, true);
  ReadValue(G.method, "Glacier-Method for " + s);
  if (!glacier::IsValidMethod(G.method)) {
    Fatal(*log, 80,
          "FATAL: \n-----------Fatal Error:----------\nMethod for glacier melt must be 1(resp 11 for dynamic model; "
          "t-index)\n or 2 (resp. 12 for dynamic model; t-index with correction by radiation) or 13 (dynamic glaciers "
          "with T-Index for ice and firn and the melt method used for snow as in the snow model)");
  }
  G.dynamic = glacier::IsDynamicMethod(G.method);
  G.melt.method = G.method;
  // The debris grid is optional: without it G.debris keeps its initial value and no error is
  // raised.
  if (const int i = FindGrid("debris_on_glaciers"); i > 0) G.debris = (*gridTable)[i].grid;
  // The static methods take the share from "ice_firn". The dynamic ones need "GlacierizedCells"
  // together with a code grid, since area changes are worked out glacier by glacier.
  if (!G.dynamic) {
    G.shareIndex = RequireGrid("ice_firn");
  } else {
    G.shareIndex = RequireGrid("GlacierizedCells");
    G.codeIndex = RequireGrid("GlacierCodes");
    G.code = (*gridTable)[G.codeIndex].grid;
  }
  G.share = (*gridTable)[G.shareIndex].grid;
  if (glacier::UsesRadiation(G.method)) {
    G.radiation = (*gridTable)[RequireOneOfThreeGrids("global_radiation", "Ieff_max", "!!_no_entry_!!")].grid;
  }
  if (G.dynamic && mpiRank == 0) {
    // Rank 0 holds the read grids whole.
    bool anyShare = false, anyCode = false;
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const double sh = G.share[r][c];
        // A share needs the code of its glacier (above 0): a share under 0 or nodata belongs to no
        // glacier, and the yearly update would count it nowhere.
        const double code = G.code[r][c];
        // A nodata code stops the run for a positive share anywhere in the grid, while a code of 0
        // or below does so only inside a sub-basin. A share of 0.4 with code 0 is thus refused
        // inside and accepted outside the basin. The negated comparison treats a NaN code like 0.
        if (sh > 0.0 && (code == nodata || (subbasinGrid[r][c] != nodata && !(code > 0.0)))) {
          Fatal(*log, 80,
                "FATAL: \n-----------Fatal Error:----------\nThere is a cell in the GlacierizedCells-grid having no "
                "valid value in \n",
                "GlacierCodes", " (must be an integer ID for each separate glacier) at row ", r, " and col ", c,
                " (share ", sh, ", code ", code, "): a glacier share needs the code of its glacier, above 0");
        }
        anyShare = anyShare || sh > 0.0;
        // Only codes inside a sub-basin count here, whereas anyShare looks at the whole grid.
        anyCode = anyCode || (subbasinGrid[r][c] != nodata && G.code[r][c] > 0.0);
      }
    }
    if (!anyShare) {
      Fatal(*log, 80,
            "FATAL: \n-----------Fatal Error:----------\nThere are no glacierized cells in GlacierizedCells-grid (all "
            "nodata or equal to 0)!");
    }
    // The loop already demands a code above 0 for every share inside a sub-basin. What is left for
    // this test is a grid whose shares all lie outside the sub-basins, with no usable code inside
    // them either.
    if (!anyCode) {
      Fatal(*log, 80, "\n----------- Fatal Error: ----------\nThe ", "GlacierCodes", " grid (",
            (*gridTable)[G.codeIndex].fileName, ")contains nodata values only. \n",
            "Dynamic glacier modelling will not be possible without \n", "distinct glacier codes for each glacier");
    }
  }
  // The reads follow the line order of the section. A read that is added, dropped or moved shifts
  // what all later ones receive.
  ReadValue(G.melt.DDFice, "DDFice  for " + s);
  ReadValue(G.melt.DDFfirn, "DDFfirn for " + s);
  ReadValue(G.melt.DDFsnow, "DDFsnow for " + s);
  ReadValue(G.melt.MF, "MF  for " + s);
  ReadValue(aiceMin, "Aice_min for " + s);
  ReadValue(aiceMax, "Aice_max for " + s);
  ReadValue(asnowMin, "Asnow_min for " + s);
  ReadValue(asnowMax, "Asnow_max for " + s);
  ReadValue(G.kice, "kice_els for " + s);
  ReadValue(G.kfirn, "kfirn_els " + s);
  ReadValue(G.ksnow, "ksnow_els for " + s);
  double q0[3] = {0, 0, 0};
  ReadValue(q0[0], "initial Qice_els for " + s);
  ReadValue(q0[1], "initial Qfirn_els " + s);
  ReadValue(q0[2], "initial Qsnow_els for " + s);
  // Each sub-basin starts from the same three values. The vectors have one entry more than
  // subbasinCount, the same size as the share records and the statistics zones.
  Qice_slr.assign(static_cast<std::size_t>(subbasinCount) + 1, q0[0]);
  Qfirn_slr.assign(static_cast<std::size_t>(subbasinCount) + 1, q0[1]);
  Qsnow_slr.assign(static_cast<std::size_t>(subbasinCount) + 1, q0[2]);
  ReadValue(G.firnMelt.file, "name of the firn grid for " + s);
  ReadValue(G.firnMelt.code, "write code for firn grid for " + s);
  ReadTwoValues(G.firnStat.file, G.firnStat.code, "name of the qfirn-statistic-file for " + s);
  ReadValue(G.iceMelt.file, "name of the ice grid for " + s);
  ReadValue(G.iceMelt.code, "write code for ice grid for " + s);
  ReadTwoValues(G.iceStat.file, G.iceStat.code, "name of the qice-statistic-file for " + s);
  ReadTwoValues(G.glacStat.file, G.glacStat.code, "name of the qglac-statistic-file for " + s);
  // The static section has no line for snow on glaciers, so the file name is derived from that of
  // the total glacier melt and the write code is shared with it. The dynamic section names its own
  // file.
  if (!G.dynamic) {
    G.snowOnIceStat.file = glacier::SnowOnGlacierStatisticName(G.glacStat.file);
    G.snowOnIceStat.code = G.glacStat.code;
  } else {
    ReadTwoValues(G.snowOnIceStat.file, G.snowOnIceStat.code, "name of the qSnowOnGlac-statistic-file for " + s);
    // Only the value 1 makes RegisterGlacierGrids read the stored glacier state; with any other
    // value the run starts afresh.
    ReadValue(G.readGrid, "read grid parameter for glacier model " + s);
    const char* first = "FATAL: \n------------- Fatal Error: -------------\n";
    std::string line;
    std::vector<double> v;
    // Each value is one whole word of its kind: "2.5" is no level count, "0,1" no gradient.
    const auto readLine = [&](const char* kinds) {
      if (!ReadLine(line)) line.clear();
      std::string bad, why;
      if (NumbersOnLine(line, kinds, v, bad, why) == static_cast<int>(std::string(kinds).size())) return std::string();
      return (bad.empty() ? std::string(": the line \"") + line + "\" holds too few numbers"
                          : std::string(": \"") + bad + "\" " + why) +
             " (control file " + ControlFilePlace() + ")";
    };
    if (const std::string problem = readLine("dff"); !problem.empty()) {
      Fatal(*log, 80, first, "Could not read the three parameters firn_levels (int),\n",
            "firn_base (double), and deltafirnper100m (double)  \n", "for dynamic glacier modelling ", problem);
    }
    // v holds doubles throughout. The "d" kind has already refused fractions, so the casts to int
    // here and below cut nothing off.
    G.firnLevels = static_cast<int>(v[0]);
    G.firnBase = v[1];
    G.deltaFirn = v[2];
    if (const std::string problem = readLine("dd"); !problem.empty()) {
      Fatal(*log, 80, first, "Could not read the two parameters GMBEvalDay (int 1...31)\n",
            "and GMBEvalMonth (int 1..12) for dynamic glacier modelling ", problem);
    }
    G.evalDay = static_cast<int>(v[0]);
    G.evalMonth = static_cast<int>(v[1]);
    GlacierListSettings& L = G.listSettings;
    if (const std::string problem = readLine("ffdd"); !problem.empty()) {
      Fatal(*log, 80, first,
            "Could not read the four parameters VAscaling, VAexponent, numElevBands and extraWeightFactorBand0\n",
            "for Volume-Area-Relation in dynamic glacier modelling ", problem);
    }
    L.VAscaling = v[0];
    L.VAexponent = v[1];
    L.numElevBands = static_cast<int>(v[2]);
    L.extraWeightFactorBand0 = static_cast<int>(v[3]);
    // Without a band the yearly update can place no change of glacier area and only runs out of
    // iterations.
    if (L.numElevBands <= 0) {
      Fatal(*log, 80, "numElevBands in ", s, " must be at least 1. Here: ", L.numElevBands);
    }
    // A negative level count would size the firn stack from garbage.
    if (G.firnLevels < 0) Fatal(*log, 80, "firn_levels in ", s, " must not be negative. Here: ", G.firnLevels);
    ReadValue(G.firnStack.file, "name of the firn stack for " + s);
    ReadValue(G.firnStack.code, "write code for the firn stack in " + s);
    ReadTwoValues(G.firnWEStat.file, G.firnWEStat.code, "name of the firn-statistic-file for " + s);
    ReadValue(G.massBalance.file, "name of the glacier mass balance grid for " + s);
    ReadValue(G.massBalance.code, "write code for glacier mass balance grid in " + s);
    ReadValue(G.oldMassBalance.file, "name of the glacier mass balance grid (old reference) for " + s);
    ReadValue(G.oldMassBalance.code, "write code for glacier mass balance grid (old reference) in " + s);
    ReadTwoValues(G.mb1Stat.file, G.mb1Stat.code, "name of the glacier mass balance statistics file (1) for " + s);
    ReadTwoValues(G.mb2Stat.file, G.mb2Stat.code, "name of the glacier mass balance statistics file (2) for " + s);
    ReadValue(G.melt.debrisScaling,
              "global debris scaling factor (requirede when using a debris_on_glaciers grid) " + s);
    ReadTwoValues(G.noGlacierStat.file, G.noGlacierStat.code,
                  "name of the snow statistics for snow on glacier for " + s);
    const std::string part = "glacierized fraction of cell) ";
    ReadValue(G.solid.file, "name of the snow storage grid (solid fraction of WE, " + part + "for " + s);
    ReadValue(G.solid.code, "write code for snow storage grid (solid fraction of WE, " + part + "in " + s);
    ReadValue(G.liquid.file, "name of the snow storage grid (liquid fraction of WE, " + part + "for " + s);
    ReadValue(G.liquid.code, "write code for snow storage grid (liquid fraction of WE, " + part + "in " + s);
    ReadValue(G.total.file, "name of the snow storage grid (total on " + part + "for " + s);
    ReadValue(G.total.code, "write code for snow storage grid (total on " + part + "in " + s);
    ReadValue(G.snowMelt.file, "name of the snow snow melt grid (incl. rain, total on " + part + "for " + s);
    ReadValue(G.snowMelt.code, "write code for snow melt grid (incl. rain, total on " + part + "in " + s);
    ReadValue(G.surf.file, "name of the snow surface temperature grid (incl. rain, total on " + part + "for " + s);
    ReadValue(G.surf.code, "write code for snow surface temperature  (incl. rain, total on " + part + "in " + s);
    ReadValue(G.temp.file, "name of the snow temperature grid (incl. rain, total on " + part + "for " + s);
    ReadValue(G.temp.code, "write code for snow temperature grid (incl. rain, total on " + part + "in " + s);
    ReadValue(G.evaporation.file, "name of the snow evaporation grid (incl. rain, total on " + part + "for " + s);
    ReadValue(G.evaporation.code, "write code for snow evaporation grid (incl. rain, total on " + part + "in " + s);
    // Optional: a line without numbers keeps the defaults; a number that is there must be one.
    if (!ReadLine(line)) line.clear();
    std::string bad, why;
    const int got = NumbersOnLine(line, "ff", v, bad, why);
    if (!bad.empty()) {
      const char* begin = bad.c_str();
      char* end = nullptr;
      // strtod tells a mistyped number from plain text. For "0,25" it gets past the 0, so end
      // differs from begin and the run stops; for a word such as "none" it consumes nothing and
      // the defaults apply.
      std::strtod(begin, &end);
      if (end != begin) {
        Fatal(*log, 80, first,
              "Could not read the two optional parameters maxSnowPackToCreateGlacier (double),\n"
              "and relSizeNewGlacier (double) for dynamic glacier modelling: \"",
              bad, "\" ", why, " (control file ", ControlFilePlace(), ")");
      }
    }
    if (got >= 1) G.maxSnowPack = v[0];
    if (got >= 2) G.listSettings.relSizeNewGlacier = v[1];
    // A single number on the line is still used: "800" sets maxSnowPack to 800, while
    // relSizeNewGlacier keeps its default and the warning is written.
    if (got < 2) {
      *log << "WARNING: \n------------- warning: -------------\n"
           << "Could not read the two optional parameters maxSnowPackToCreateGlacier (double),\n"
           << "and relSizeNewGlacier (double) for dynamic glacier modelling that will be used for creating new "
              "glaciers\n"
           << "Setting default values of 1000 and 0.25, i.e. 1000 mm SWE will rmain on a cell that is partly "
              "glacierized already, the rest is put into the glacier.\n"
           << "For cells with no existing glacier, the amount > 1000 will be used to create a glacier that "
              "encompasses 25% of the cell"
           << "[end-entry]";
    }
    // The share of a new glacier cell divides its snow: 0 or more than a whole cell is no share.
    const double r = G.listSettings.relSizeNewGlacier;
    // The test is negated so that NaN fails too. 0.25 and 1 pass, 0 and 1.5 do not, and the
    // default goes through the same check as a value that was read.
    if (!(r > 0.0 && r <= 1.0)) {
      Fatal(*log, 80, "relSizeNewGlacier in ", s, " must lie in (0...1]. Here: ", r);
    }
  }
  // The optional line may have run into the end of the file and left error flags on the stream.
  // close() does not reset them, so without clear() the test below would report a failed close
  // that never happened.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "cannot close ", controlFileName);
  if (G.dynamic) {
    // Rank 0 keeps the state grids whole for the yearly glacier step; every process reads whole.
    wholeGrid = true;
    stateFirst = mpiRank == 0 ? 1 : firstRow;
    stateLast = mpiRank == 0 ? nrows : lastRow;
  }
}

// Gives the statistic its own zone records, one per sub-basin plus entry 0, and copies only the
// code, the size and the cell sum from the sub-basin table. The running sums therefore start fresh
// for each statistic.
void schneemodellklasse::MakeSubbasinStatistic(Stat& st, const std::string& fileName, int code, int decimals,
                                               const std::string& title, StatisticsRegistryEntry* registry,
                                               int registrySize) {
  st.zones.assign(static_cast<std::size_t>(subbasinCount) + 1, ZoneRecord{});
  // Both sizes bound the loop: records past the end of `subbasins` keep their default values.
  for (std::size_t r = 0; r < st.zones.size() && r < subbasins.size(); ++r) {
    st.zones[r].zonenwert = subbasins[r].zonenwert;
    st.zones[r].rel = subbasins[r].rel;
    st.zones[r].RelCellSum = subbasins[r].RelCellSum;
  }
  st.fileName = fileName;
  // The constructor reports an error through `failed`, which is thrown on as an int. The new
  // object is still local then, so st.statistic keeps what it had, although zones and file name
  // are already replaced.
  int failed = 0;
  // The constructor receives a raw pointer to the zone records, so st.zones should not be resized
  // while the statistic is in use.
  auto z = std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, st.zones.data(), subbasinCount,
                                            code, decimals, st.fileName, outputDirectory, 0, nullptr);
  if (failed != 0) throw failed;
  z->WriteHeader(title, moduleName, registry, registrySize);
  st.statistic = std::move(z);
}

// Needs the file names and write codes from ReadGlacierSection. The first four statistics exist
// for all glacier methods, the rest only for the dynamic ones, so code that uses those has to test
// `dynamic` first.
void schneemodellklasse::CreateGlacierStatistics(StatisticsRegistryEntry* reg, int size) {
  if (!glacier) return;
  GlacierPart& G = *glacier;
  MakeSubbasinStatistic(G.sFirn, G.firnStat.file, G.firnStat.code, 5, "glacier_melt_from_firn_areas__", reg, size);
  MakeSubbasinStatistic(G.sIce, G.iceStat.file, G.iceStat.code, 5, "glacier_melt_from_ice_areas__", reg, size);
  MakeSubbasinStatistic(G.sSnowOnIce, G.snowOnIceStat.file, G.snowOnIceStat.code, 5, "snow_melt_from_ice_areas__", reg,
                        size);
  MakeSubbasinStatistic(G.sGlac, G.glacStat.file, G.glacStat.code, 5, "glacier_melt_total(firn+ice)__", reg, size);
  if (G.dynamic) {
    // The only one here that goes through MakeStatistic and not through the sub-basin variant.
    MakeStatistic(G.sNoGlacier, G.noGlacierStat.file, G.noGlacierStat.code, 3, "snow_storage_in_mm_WITHOUT_GLACIERS_",
                  reg, size);
    MakeSubbasinStatistic(G.sFirnWE, G.firnWEStat.file, G.firnWEStat.code, 4, "WE_in_firn_[mm_per_subbasin]", reg,
                          size);
    MakeSubbasinStatistic(G.sMb1, G.mb1Stat.file, G.mb1Stat.code, 5, "glacier_mass_balance_[mm_per_subbasin]", reg,
                          size);
    MakeSubbasinStatistic(G.sMb2, G.mb2Stat.file, G.mb2Stat.code, 5, "glacier_mass_balance_[mm_GlacierPartOfSubbasin]",
                          reg, size);
  }
}

// Expects the share, code, elevation and sub-basin grids to be filled already, because the first
// firn stack and the old-state copies are computed from them. Melt grids cover the rows of this
// process, while state grids of the dynamic methods cover stateFirst to stateLast, which is the
// whole grid on rank 0.
void schneemodellklasse::RegisterGlacierGrids() {
  if (!glacier) return;
  GlacierPart& G = *glacier;
  MakeGrid(G.gFirnMelt, "melt_from_firn", G.firnMelt.file, G.firnMelt.code, firstRow, lastRow, false, 0, false, false);
  MakeGrid(G.gIceMelt, "melt_from_ice", G.iceMelt.file, G.iceMelt.code, firstRow, lastRow, false, 0, false, false);
  // One flat array by row and column, with ncols + 1 places per row because columns count from 1:
  // 25 rows of 10 columns need 275 entries. A process whose lastRow lies below firstRow is left
  // out, as a negative row count would turn into a huge size.
  if (!G.dynamic && lastRow >= firstRow) {
    G.staticSnowIn.assign(static_cast<std::size_t>(lastRow - firstRow + 1) * static_cast<std::size_t>(ncols + 1), 0.0);
  }
  if (G.dynamic) {
    const bool read = G.readGrid == 1;
    const int f = stateFirst, l = stateLast;
    // Firn stack: the grid part holds level 0, the total.
    G.firnFirst = f;
    G.firnLast = l;
    if (read) {
      // The level count found in the stack file replaces firn_levels of the control file. All
      // later loops over the levels must use G.firnLevels for that reason.
      int levels = ReadStack(G.firnStack.file, G.firn, true);
      // Water equivalents of firn; cells without glacier hold nodata.
      StateRange firn = StorageRange("firn_WE_stack");
      firn.holesAllowed = true;
      CheckStateStack(G.firn, 0, levels, G.firnStack.file, firn);
      G.firnLevels = levels;
      G.firnFirst = mpiRank == 0 ? 1 : firstRow;
      G.firnLast = mpiRank == 0 ? nrows : lastRow;
    } else {
      G.firn = Matrix3D(f, l, 1, ncols, G.firnLevels, nrows);
    }
    // A matrix of its own, not a view of level 0. It is filled with a copy below, so a later
    // change to level 0 of the stack has to be carried over to it separately.
    G.firnTotal = matrix(G.firnFirst, G.firnLast, 1, ncols, nrows);
    for (int r = G.firnFirst; r <= G.firnLast; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        double* col = G.firn[r][c];
        const bool glacierCell = subbasinGrid[r][c] != nodata && G.share[r][c] > 0.0;
        if (read && subbasinGrid[r][c] == nodata) {
          // Outside the basin the stack holds nodata, as in a fresh start; the read leaves
          // level 0 of the cells another process dealt out at 0.
          for (int k = 0; k <= G.firnLevels; ++k) col[k] = nodata;
        } else if (!read) {
          // Every level starts with the same amount, which grows with height above firnBase. At
          // elevation 3000 with a base of 2800 and a deltaFirn of 0.5, each level gets 100, and
          // four levels make a total of 400. Glacier cells below the base get 0 and not a negative
          // amount.
          const double level = glacierCell ? std::max(0.0, (elevation[r][c] - G.firnBase) * G.deltaFirn) : nodata;
          double sum = 0.0;
          for (int k = 1; k <= G.firnLevels; ++k) {
            col[k] = level;
            sum += glacierCell ? level : 0.0;
          }
          // 0 means a glacier cell without firn, nodata a cell without glacier; the two must stay
          // apart.
          col[0] = glacierCell ? sum : nodata;
        }
        G.firnTotal[r][c] = col[0];
      }
    }
    // The positive index is also the sign for FreeGlacierPart that the stack and its total have to
    // be freed.
    G.firnIndex = RegisterGridAtFreeIndex(G.firnStack.file, G.firnTotal, G.firn, G.firnLevels, "firn_WE_stack",
                                          G.firnStack.code, G.firnFirst, G.firnLast);
    // Cells without glacier may hold nodata in every glacier state grid.
    auto glacierState = [](StateRange range) {
      range.holesAllowed = true;
      return range;
    };
    const StateRange balance = glacierState(FiniteRange("GlacierMassBalance")),
                     oldBalance = glacierState(FiniteRange("OldGlacierMassBalance")),
                     solid = glacierState(StorageRange("SolidSnowStorage_onGlacier")),
                     liquid = glacierState(StorageRange("LiquidSnowStorage_onGlacier")),
                     total = glacierState(StorageRange("TotalSnowStorage_onGlacier")),
                     surface = glacierState(KelvinTemperatureRange("surftemp_onGlacier")),
                     pack = glacierState(KelvinTemperatureRange("snowtemp_onGlacier"));
    MakeGrid(G.gMassBalance, "GlacierMassBalance", G.massBalance.file, G.massBalance.code, f, l, false, 0, read, true,
             &balance);
    MakeGrid(G.gOldMassBalance, "OldGlacierMassBalance", G.oldMassBalance.file, G.oldMassBalance.code, f, l, false, 0,
             read, true, &oldBalance);
    MakeGrid(G.gSolid, "SolidSnowStorage_onGlacier", G.solid.file, G.solid.code, f, l, false, 0, read, true, &solid);
    MakeGrid(G.gLiquid, "LiquidSnowStorage_onGlacier", G.liquid.file, G.liquid.code, f, l, false, 0, read, true,
             &liquid);
    MakeGrid(G.gTotal, "TotalSnowStorage_onGlacier", G.total.file, G.total.code, f, l, false, 0, read, true, &total);
    // The temperature and energy grids exist only for energy-balance methods, so any use of them
    // needs the same test. The two temperatures can be read from a stored state, the energy
    // balance is not.
    if (snow::IsEnergyBalanceMethod(method)) {
      MakeGrid(G.gSurf, "surftemp_onGlacier", G.surf.file, G.surf.code, f, l, !read, read ? 2 : 0, read, false,
               &surface);
      MakeGrid(G.gTemp, "snowtemp_onGlacier", G.temp.file, G.temp.code, f, l, !read, read ? 2 : 0, read, false, &pack);
      MakeGrid(G.gEnergy, "EnergyBalance_onGlacier", "EnergyBalance_onGlacier", 0, f, l, true, 0, false, false);
    }
    // Old share and code start as copies of the current grids, so a first comparison of old and
    // new finds no change.
    MakeGrid(G.gShareOld, "GlacierizedCellsOld", "GlacierizedCellsOld", 0, f, l, false, 0, false, false);
    MakeGrid(G.gCodeOld, "GlacierCodesOld", "GlacierCodesOld", 0, f, l, false, 0, false, false);
    // The bounds come from the grid table entry, so the copy covers the rows the new grid really
    // has.
    const int rf = (*gridTable)[G.gShareOld.index].firstRow, rl = (*gridTable)[G.gShareOld.index].lastRow;
    for (int r = rf; r <= rl; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        G.gShareOld.grid[r][c] = G.share[r][c];
        G.gCodeOld.grid[r][c] = G.code[r][c];
      }
    }
    // Melt and evaporation belong to a single step and are no state: they are not read back, and
    // each process holds only its own rows.
    MakeGrid(G.gSnowMelt, "SnowMelt_onGlacier", G.snowMelt.file, G.snowMelt.code, firstRow, lastRow, false, 0, false,
             false);
    MakeGrid(G.gEvaporation, "SnowEvaporation_onGlacier", G.evaporation.file, G.evaporation.code, firstRow, lastRow,
             false, 0, false, false);
  }
}

// Rank 0 counts over the whole grid and broadcasts the result, so every process has to call this,
// and `glacier` must be set. A first count classifies the sub-basins; a recount keeps the
// glacierised flags as they are and renews the cell sums of the flagged ones only.
void schneemodellklasse::ComputeSubbasinGlacierShares(bool recount) {
  GlacierPart& G = *glacier;
  // Done on every process, since the broadcast needs a buffer of the same length everywhere.
  G.shares.resize(static_cast<std::size_t>(subbasinCount) + 1);
  if (mpiRank == 0) {
    if (recount) {
      for (glacier::SubbasinGlacierShare& s : G.shares) {
        // Sub-basins without the flag are neither reset nor counted again, so they keep the values
        // of the first count.
        if (s.glacierised) s.glacierCells = s.openCells = 0.0;
      }
    } else {
      for (glacier::SubbasinGlacierShare& s : G.shares) s = glacier::SubbasinGlacierShare{};
    }
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        const double sb = subbasinGrid[r][c];
        if (sb == nodata) continue;
        const int code = static_cast<int>(sb);
        // subbasinRank translates the code in the grid to a record index. A code outside that
        // table is passed over without an error.
        if (code < 0 || code >= static_cast<int>(subbasinRank.size())) continue;
        glacier::SubbasinGlacierShare& rec =
            G.shares[static_cast<std::size_t>(subbasinRank[static_cast<std::size_t>(code)])];
        if (!recount) {
          glacier::AddCellShare(rec, G.share[r][c]);
        } else if (rec.glacierised) {
          // Each cell is split between the two sums, which together always give the cell count.
          // Shares of 1, 0.25 and 0 make 1.25 glacier cells and 1.75 open ones.
          const double q = glacier::ClippedShare(G.share[r][c]);
          rec.glacierCells += q;
          rec.openCells += 1.0 - q;
        }
      }
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  // {BOOL, DOUBLE, DOUBLE} at 0, 8 and 16, records 24 bytes apart.
  const int lengths[3] = {1, 1, 1};
  // The offsets are written out by hand, so a field added to SubbasinGlacierShare or moved within
  // it has to be followed here, or the other processes receive shifted values.
  const MPI_Aint offsets[3] = {0, 8, 16};
  const MPI_Datatype types[3] = {MPI_CXX_BOOL, MPI_DOUBLE, MPI_DOUBLE};
  MPI_Datatype record = MPI_DATATYPE_NULL, sized = MPI_DATATYPE_NULL;
  MPI_Type_create_struct(3, lengths, offsets, types, &record);
  // Sets the extent to the size of the struct, so that MPI finds record i at i times that size.
  // Only this type is committed, because the plain one serves as its building block and is never
  // sent.
  MPI_Type_create_resized(record, 0, sizeof(glacier::SubbasinGlacierShare), &sized);
  MPI_Type_commit(&sized);
  patient::Bcast(G.shares.data(), static_cast<int>(G.shares.size()), sized, 0, MPI_COMM_WORLD);
  MPI_Type_free(&sized);
  MPI_Type_free(&record);
}

// Collects everything the glacier list works on. It is meaningful only on rank 0 of a dynamic run,
// where the rows 1 to nrows are all present, and only after RegisterGlacierGrids has made the
// firn, balance and old-state grids. The callers below build it anew for every call, so it
// reflects the current grids and level count.
GlacierGrids schneemodellklasse::WholeGlacierGrids() const {
  const GlacierPart& G = *glacier;
  GlacierGrids g;
  g.nrows = nrows;
  g.ncols = ncols;
  g.nodata = nodata;
  g.cellSize = cellsize;
  g.firstColumn.assign(static_cast<std::size_t>(nrows) + 1, 1);
  g.lastColumn.assign(static_cast<std::size_t>(nrows) + 1, ncols);
  for (int r = 1; r <= nrows; ++r) {
    // The bounds start at the full row, unlike the empty 0 to -1 of the time step loops: if
    // ActiveColumns leaves them alone, the row counts as fully active.
    int c0 = 1, c1 = ncols;
    ActiveColumns(r, c0, c1);
    g.firstColumn[static_cast<std::size_t>(r)] = c0;
    g.lastColumn[static_cast<std::size_t>(r)] = c1;
  }
  g.share = G.share;
  g.code = G.code;
  g.shareOld = G.gShareOld.grid;
  g.codeOld = G.gCodeOld.grid;
  g.subbasin = subbasinGrid;
  g.elevation = elevation;
  g.firnTotal = G.firnTotal;
  g.massBalance = G.gMassBalance.grid;
  g.oldMassBalance = G.gOldMassBalance.grid;
  g.firn = G.firn;
  g.firnLevels = G.firnLevels;
  return g;
}

// Does nothing without an error on other ranks and for static methods, so every process may call
// it. Since rank 0 alone goes on into the list, the list's code must not make a collective MPI
// call, which would wait for the others forever. The same guard and rule hold for the five methods
// that follow.
void schneemodellklasse::BuildGlacierList() {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.Build(WholeGlacierGrids(), glacier->listSettings, *log);
}

void schneemodellklasse::AssignChangeableCells(int code) {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.AssignChangeableCells(WholeGlacierGrids(), code);
}

// Works on the list that BuildGlacierList has set up and passes the same settings. Nothing is sent
// to the other processes here.
void schneemodellklasse::UpdateGlaciers() {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.UpdateGlaciers(WholeGlacierGrids(), glacier->listSettings, *log);
}

void schneemodellklasse::RecountGlaciers(int code, bool withRange) {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.RecountGlaciers(WholeGlacierGrids(), glacier->listSettings, code, withRange);
}

void schneemodellklasse::GrowGlacier(int code) {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.GrowGlacier(WholeGlacierGrids(), code);
}

void schneemodellklasse::RedistributeLostMassBalance(int code) {
  if (!glacier || !glacier->dynamic || mpiRank != 0) return;
  glacier->list.RedistributeLostMassBalance(WholeGlacierGrids(), code);
}

// Statistics, grids and the firn stack are released first, since the last line destroys the object
// that holds their pointers. A second call finds `glacier` null and returns.
void schneemodellklasse::FreeGlacierPart() {
  if (!glacier) return;
  GlacierPart& G = *glacier;
  for (Stat* s : G.Statistics()) {
    if (s->statistic) s->statistic->Free();
    s->statistic.reset();
  }
  for (GridSlot* s : G.Slots()) FreeSlot(*s);
  // The firn matrices are made only for dynamic methods and lie outside the slots, so they need
  // this separate step. A static run never sets the index.
  if (G.firnIndex > 0) {
    // The row bounds must be those used for the allocation, which is why they are kept in
    // firnFirst and firnLast.
    FreeMatrix(G.firnTotal, G.firnFirst, G.firnLast, 1, ncols, nrows);
    FreeMatrix3D(G.firn, G.firnFirst, G.firnLast);
    ReleaseGrid(G.firnIndex);
  }
  glacier.reset();
}

}  // namespace kalmo
