// The groundwater model on a 5 x 5 aquifer: its sections and their errors, the grids it
// registers, the steady profile between two fixed heads by SOR and by the line solver, the
// cell balances, the base flow, the control-point table, the thread count and the tracers.

#include "lateral/gwflowclass.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_record.h"
#include "lateral/groundwater_model_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using B = GroundwaterBasin;

// Two threads: the sweeps run many short parallel loops, which crawl on a loaded machine with
// a thread per core (the thread test sets its own counts).
std::unique_ptr<gwflowclass> Make(GroundwaterBasin& basin, int& code) {
  omp_set_num_threads(2);
  return std::make_unique<gwflowclass>(code, basin.context);
}

// Linear profile between the fixed heads of columns 1 and 5.
double Linear(int c) { return B::kLeft + (B::kRight - B::kLeft) * (c - 1) / (B::kCols - 1); }

void RunSteps(gwflowclass& model, int steps) {
  for (int s = 0; s < steps; ++s) {
    model.BeginTimeStep(s % 24 + 1, 1, 1, 2001);
    model.RunTimeStep(s % 24 + 1, 1, 1, 2001);
  }
}

// A band of rows holds only its rows, at the whole grid's index: rows 3 to 5 of a 10 x 4 grid
// are 12 values, row r column c is data()[(r - 1) * 4 + c - 1] and Matrix()[r][c] alike, and
// the rows of other processes have no row pointer.
TEST(FlatGrid, HoldsItsBandAtTheWholeGridsIndex) {
  struct Case {
    int first, last;
    std::size_t values;
  };
  for (const Case& k : {Case{3, 5, 12}, Case{1, 10, 40}, Case{0, 11, 40}, Case{7, 7, 4}}) {
    SCOPED_TRACE("rows " + std::to_string(k.first) + ".." + std::to_string(k.last));
    FlatGrid g;
    g.Allocate(k.first, k.last, 10, 4, -1.0);
    EXPECT_EQ(g.Size(), k.values);
    const int first = std::max(k.first, 1), last = std::min(k.last, 10);
    for (int r = 1; r <= 10; ++r) {
      const bool held = r >= first && r <= last;
      ASSERT_EQ(g.Matrix()[r] != nullptr, held) << "row " << r;
      if (!held) continue;
      for (int c = 1; c <= 4; ++c) {
        EXPECT_EQ(g.Matrix()[r][c], -1.0);
        g.data()[(r - 1) * 4 + c - 1] = 10.0 * r + c;
        EXPECT_EQ(g.Matrix()[r][c], 10.0 * r + c);
      }
    }
    g.Release();
    EXPECT_TRUE(g.Empty());
    EXPECT_EQ(g.data(), nullptr);
  }
}

TEST(GwflowclassSetup, SectionsControlCellPondFlagAndLakeCheck) {
  struct Case {
    const char* what;
    std::string control;
    std::string pondLine;
    std::string extra;
    bool lakeGrids;
    int code;
    int pondFlag;
    const char* message = "";
    bool emptyFirstRow = false;
  };
  // A control cell that is no cell of the basin would write no table, without a word: rows and
  // columns count from 1, "0 0" is none.
  const std::vector<Case> cases = {
      {"no control cell, no pond line", "0 0", "", "", false, 0, 0},
      {"row 0 with a column (counted from 0)", "0 3", "0 # ponds\n", "", false, 8, 0,
       "the control point (row 0, column 3, control file "},
      {"row beyond the grid", "6 1", "", "", false, 8, 0,
       ") lies outside the grid's rows 1 .. 5; rows are counted from 1 at the northern edge"},
      {"negative row", "-1 1", "", "", false, 8, 0},
      {"column beyond the grid", "1 6", "", "", false, 9, 0, ") lies outside the grid's columns 1 .. 5"},
      {"column 0", "2 0", "", "", false, 9, 0},
      {"nodata in the zone grid", "1 2", "", "", false, 8, 0,
       ") lies outside the basin: the zone grid holds nodata there (the grid has rows 1 .. 5 and columns 1 .. 5", true},
      {"a fraction", "2 3.5", "", "", false, 17, 0, "\"3.5\" is not a whole number"},
      {"a word after the digits", "2x 3", "", "", false, 17, 0, "\"2x\" is not a whole number"},
      {"pond flag 1 without a pond grid", "0 0", "1\n", "", false, 0, 1},
      {"lake method 2", "0 0", "1\n", "[lake_model]\n1\n2\n", true, 0, 1},
      {"lake method 3", "0 0", "1\n", "[lake_model]\n1\n3\n", true, 214, 1},
      {"lakes without ponds", "0 0", "0\n", "[lake_model]\n1\n2\n", true, 214, 0},
      {"lake switch off", "0 0", "0\n", "[lake_model]\n0\n3\n", true, 0, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    ScratchDir dir("gw_setup");
    GroundwaterBasin basin(dir, 2, 1e-4, false, t.emptyFirstRow);
    if (t.lakeGrids) {
      basin.AddGrid("lake_codes", [](int, int) { return 0.0; });
      basin.AddGrid("ponding_storage", [](int, int) { return 0.0; });
    }
    basin.WriteControlFile(basin.Section(basin.Settings(1, t.control), t.pondLine) + t.extra);
    int code = -1;
    auto model = Make(basin, code);
    EXPECT_EQ(code, t.code) << basin.log.Text();
    if (*t.message != '\0' && GroundwaterBasin::Rank() == 0) {
      EXPECT_NE(basin.log.Text().find(t.message), std::string::npos) << basin.log.Text();
    }
    if (t.code != 0) continue;
    EXPECT_EQ(model->PondFlag(), t.pondFlag);
    EXPECT_EQ(model->PondsUsed(), t.lakeGrids && t.pondFlag == 1);
    // The layer names are read the same whether the pond line is there or not.
    EXPECT_EQ(model->HeadFileName(2), "heads2.asc");
    EXPECT_EQ(model->OldHeadFileName(2), "heads2_old.asc");
    EXPECT_FALSE(std::ifstream(dir.File("gwcontrol.txt")).good());
    model->DeleteModule();
  }
}

// A parameter no aquifer can have (a typing error, another tool's nodata marker) is refused
// at set-up naming the grid's file and the first such cell; every value a basin can have
// passes, and nodata marks a cell without the parameter.
TEST(GwflowclassSetup, ParameterGridsOutOfRangeAreRefusedByCell) {
  struct Case {
    const char* grid;
    double value;
    const char* says;  // what the message says of the value; empty: the set-up passes
  };
  const Case cases[] = {
      {"gw_k_x_1", 1e308, "1e+308 lies outside 0 .. 10"},
      {"gw_k_y_2", -1e-5, "-1e-05 lies outside 0 .. 10"},
      {"aquifer_thickness_2", -3, "-3 lies outside 0 .. 10000"},
      {"aquifer_thickness_1", -0.5, "-0.5 lies outside 0 .. 10000"},  // as read, before the soil's depth
      {"gw_storage_coeff_2", -0.1, "-0.1 lies outside 0 .. 1"},
      {"gw_storage_coeff_1", 1.5, "1.5 lies outside 0 .. 1"},
      {"gw_kolmation_1", 1e308, "1e+308 lies outside 0 .. 1"},
      {"gw_k_x_2", std::nan(""), "nan is not a finite number"},
      // A coarse gravel, a 3 km deep aquifer, an open water table, a leaky bed: all pass.
      {"gw_k_x_1", 0.5, ""},
      {"aquifer_thickness_2", 3000, ""},
      {"gw_storage_coeff_2", 0.35, ""},
      {"gw_kolmation_1", 1e-3, ""},
      {"gw_storage_coeff_2", GroundwaterBasin::kNodata, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.grid) + " = " + std::to_string(t.value));
    ScratchDir dir("gw_parameter_range");
    GroundwaterBasin basin(dir, 2, 1e-4);
    basin.Grid(t.grid)[4][3] = t.value;
    basin.WriteControlFile(basin.Section(basin.Settings(1)));
    int code = -1;
    auto model = Make(basin, code);
    if (*t.says == '\0') {
      EXPECT_EQ(code, 0) << basin.log.Text();
      model->DeleteModule();
      continue;
    }
    EXPECT_EQ(code, 22);
    EXPECT_TRUE(basin.log.Contains(std::string("parameter grid ") + t.grid + ".asc (" + t.grid +
                                   "), row 4, column 3: " + t.says))
        << basin.log.Text();
  }
}

TEST(GwflowclassSetup, TuningSectionWithEitherLineEnd) {
  for (const char* end : {"\n", "\r\n"}) {
    std::istringstream in(std::string("  frozenDepthScaling = 0.25") + end + "\tother = 3" + end + "[next]" + end +
                          "frozenDepthScaling = 9" + end);
    double scaling = 1.0;
    EXPECT_EQ(ReadGroundwaterTuningLines(in, scaling), 1);
    EXPECT_DOUBLE_EQ(scaling, 0.25);
  }
  std::istringstream last("frozenDepthScaling=0.5");  // the end of the file ends the section too
  double scaling = 1.0;
  EXPECT_EQ(ReadGroundwaterTuningLines(last, scaling), 1);
  EXPECT_DOUBLE_EQ(scaling, 0.5);

  ScratchDir dir("gw_tuning");
  GroundwaterBasin basin(dir, 1, 1e-4);
  basin.WriteControlFile(basin.Section(basin.Settings(1)) + "[groundwater_tuning]\nfrozenDepthScaling = 0.75\n");
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  EXPECT_DOUBLE_EQ(model->FrozenDepthScaling(), 0.75);
}

TEST(GwflowclassSetup, OldHeadNamesAndBufferSize) {
  EXPECT_EQ(GroundwaterControlBuffer::CapacityFor(10), 4032u);  // 520 bytes a row
  EXPECT_EQ(GroundwaterControlBuffer::CapacityFor(1), 2097152u / 88u);

  ScratchDir dir("gw_names");
  GroundwaterBasin basin(dir, 2, 1e-4);
  std::string text = basin.Section(basin.Settings(2));
  text.replace(text.find("heads1.asc"), 10, "heads");
  basin.WriteControlFile(text);
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  EXPECT_EQ(model->OldHeadFileName(1), "heads_old");
  // Registered names and the first layer's thickness from the soil profile (0.5 + 1.5 m).
  for (const char* name :
       {"gw_head_2", "gw_head_old_2", "gw_head_old_old_2", "gw_transmissivity_x_2", "gw_transmissivity_y_2",
        "gw_flow_x_2", "gw_flow_y_2", "gw_balance2", "gw_leakage_2", "aquifer_upper_limit2"}) {
    EXPECT_NE(basin.Grid(name), nullptr) << name;
  }
  EXPECT_DOUBLE_EQ(basin.Grid("aquifer_thickness_1")[3][3], 2.0);
  EXPECT_DOUBLE_EQ(basin.Grid("aquifer_upper_limit2")[3][3], 98.0);
  // Start heads: the soil model's table, in every layer.
  EXPECT_DOUBLE_EQ(basin.Grid("gw_head_2")[2][3], 105.0);
  EXPECT_NE(model->GridIndex(2, gwflowclass::kHeadPrev), model->GridIndex(2, gwflowclass::kHeadIter));
  model->DeleteModule();
  EXPECT_EQ(basin.Grid("gw_head_1"), nullptr);
}

// Both layers reach the straight line between the fixed heads: layer 1 (no storage) in every
// sub-step, layer 2 (confined, S = 1e-4, 4.4 h to spread over the row) after a day of hourly steps.
TEST(GwflowclassStep, SteadyProfileBetweenFixedHeadsBySorAndLineSolver) {
  for (int method : {1, 2}) {
    for (double sor : {1.0, 1.5, 0.0}) {
      if (method == 2 && sor != 1.0) continue;
      SCOPED_TRACE("method " + std::to_string(method) + ", sor " + std::to_string(sor));
      ScratchDir dir("gw_profile");
      GroundwaterBasin basin(dir, 2, 1e-4);
      basin.WriteControlFile(basin.Section(basin.Settings(method, "0 0", sor)));
      int code = -1;
      auto model = Make(basin, code);
      ASSERT_EQ(code, 0) << basin.log.Text();
      RunSteps(*model, 24);
      for (int k = 1; k <= 2; ++k) {
        GridMatrix h = basin.Grid("gw_head_" + std::to_string(k));
        for (int r = 1; r <= B::kRows; ++r)
          for (int c = 1; c <= B::kCols; ++c) EXPECT_NEAR(h[r][c], Linear(c), 1e-6) << k << " " << r << " " << c;
      }
      // Darcy velocity of the gradient 4 m / 400 m with K = 1e-4 m/s; none across the rows.
      EXPECT_NEAR(basin.Grid("gw_flow_x_2")[3][2], 1e-6, 1e-12);
      EXPECT_NEAR(basin.Grid("gw_flow_y_2")[3][2], 0.0, 1e-12);
      model->DeleteModule();
    }
  }
}

// Without sources the storage change of every free cell is what its neighbours give it, also
// where layer 2 lies below its top and fills with the coefficient of layer 1. A first layer
// below its top has no conductance and no storage: its heads are kept and reported once.
TEST(GwflowclassStep, BalanceOfFreeCellsAndCellsWithoutStorage) {
  for (double distance : {5.0, -3.0}) {
    SCOPED_TRACE("groundwater distance " + std::to_string(distance));
    ScratchDir dir("gw_balance");
    GroundwaterBasin basin(dir, 2, 1e-4);
    for (int r = 1; r <= B::kRows; ++r)
      for (int c = 1; c <= B::kCols; ++c) basin.distance[r][c] = distance;
    basin.WriteControlFile(basin.Section(basin.Settings(1)));
    int code = -1;
    auto model = Make(basin, code);
    ASSERT_EQ(code, 0) << basin.log.Text();
    RunSteps(*model, 1);  // the first hour: layer 2 far from steady
    GridMatrix balance = basin.Grid("gw_balance2");
    GridMatrix h2 = basin.Grid("gw_head_2");
    GridMatrix h2old = basin.Grid("gw_head_old_2");
    double moved = 0;
    for (int r = 1; r <= B::kRows; ++r) {
      for (int c = 2; c < B::kCols; ++c) {
        EXPECT_NEAR(balance[r][c], 0.0, 1e-6) << r << " " << c;
        moved += std::fabs(h2[r][c] - h2old[r][c]);
      }
    }
    EXPECT_GT(moved, 1e-3);  // the heads did move
    // Layer 1 (S = 0) gives no base flow.
    EXPECT_DOUBLE_EQ(basin.baseflow[3][3], 0.0);
    if (distance < 0) {
      EXPECT_GT(model->GuardedCells(), 0);
      EXPECT_DOUBLE_EQ(basin.Grid("gw_head_1")[3][3], 97.0);
      EXPECT_TRUE(basin.log.Contains("(reported once)"));
    } else {
      EXPECT_EQ(model->GuardedCells(), 0);
    }
    model->DeleteModule();
  }
}

// Layer 2 between fixed heads in the first and last row (a gradient across the rows) with
// T = 1e-3 m2/s, S = 2e-4 and 100 m cells: the explicit row exchange of the line solver is
// stable up to 1000 s, an hourly sub-step is 3.6 times that. Both solvers reach the straight
// line between the rows, and on the way there the line solver stays with SOR.
TEST(GwflowclassStep, LineSolverAgreesWithSorAcrossRowsBeyondItsExplicitLimit) {
  std::vector<std::vector<double>> heads;
  for (int method : {1, 2}) {
    SCOPED_TRACE("method " + std::to_string(method));
    ScratchDir dir("gw_rows");
    GroundwaterBasin basin(dir, 2, 2e-4);
    GridMatrix fix = basin.Grid("gw_boundary_fix_h_2");
    for (int r = 1; r <= B::kRows; ++r)
      for (int c = 1; c <= B::kCols; ++c)
        fix[r][c] = r == 1 ? B::kLeft : (r == B::kRows ? B::kRight : WholeGridBasin::kNodata);
    basin.WriteControlFile(basin.Section(basin.Settings(method)));
    int code = -1;
    auto model = Make(basin, code);
    ASSERT_EQ(code, 0) << basin.log.Text();
    std::vector<double> h;
    for (int hours : {6, 42}) {
      RunSteps(*model, hours);
      GridMatrix g = basin.Grid("gw_head_2");
      for (int r = 1; r <= B::kRows; ++r)
        for (int c = 1; c <= B::kCols; ++c) {
          ASSERT_TRUE(std::isfinite(g[r][c])) << r << " " << c;
          h.push_back(g[r][c]);
        }
    }
    // After two days: the straight line from 110 m in row 1 to 106 m in row 5.
    for (int r = 1; r <= B::kRows; ++r)
      for (int c = 1; c <= B::kCols; ++c)
        EXPECT_NEAR(h[static_cast<std::size_t>(B::kRows * B::kCols + (r - 1) * B::kCols + c - 1)], Linear(r), 1e-3)
            << r << " " << c;
    heads.push_back(h);
    model->DeleteModule();
  }
  // After six hours, on the way to the line: the two solvers within 5 cm.
  for (std::size_t i = 0; i < heads[0].size(); ++i) EXPECT_NEAR(heads[1][i], heads[0][i], 0.05) << i;
}

// A head that is not a number (here the soil model's table of one cell) stops the run with a
// FATAL naming the layer and the cell, before "baseflow" hands it on, with either solver and
// without one.
TEST(GwflowclassStep, NonFiniteHeadStopsTheRun) {
  for (int method : {1, 2, 3}) {
    SCOPED_TRACE("method " + std::to_string(method));
    ScratchDir dir("gw_nan");
    GroundwaterBasin basin(dir, 2, 1e-4);
    basin.WriteControlFile(basin.Section(basin.Settings(method)));
    int code = -1;
    auto model = Make(basin, code);
    ASSERT_EQ(code, 0) << basin.log.Text();
    RunSteps(*model, 1);
    basin.distance[3][4] = std::nan("");
    int thrown = 0;
    try {
      RunSteps(*model, 1);
    } catch (int c) {
      thrown = c;
    }
    EXPECT_EQ(thrown, gwflowclass::kNonFiniteHeadCode);
    // The solvers carry the value to the neighbours; without a solution it stays in its cell.
    EXPECT_TRUE(basin.log.Contains(method == 3 ? "the head of layer 1 is not finite at cell (row 3, column 4)"
                                               : "the head of layer 1 is not finite at cell (row "))
        << basin.log.Text();
    EXPECT_TRUE(std::isfinite(basin.baseflow[3][4]));
    model->DeleteModule();
  }
}

// A fixed relaxation factor of 2 or more diverges: refused at set-up, naming section and value.
TEST(GwflowclassSetup, FixedRelaxationFactorBelowTwo) {
  for (double sor : {2.5, 2.0, 1.9, 0.0, -1.0}) {
    SCOPED_TRACE(sor);
    ScratchDir dir("gw_sor");
    GroundwaterBasin basin(dir, 1, 1e-4);
    basin.WriteControlFile(basin.Section(basin.Settings(1, "0 0", sor)));
    int code = -1;
    auto model = Make(basin, code);
    if (sor >= 2.0) {
      EXPECT_EQ(code, 17);
      EXPECT_TRUE(
          basin.log.Contains("section [groundwater_flow]: sor-parameter " + std::string(sor == 2.0 ? "2" : "2.5")))
          << basin.log.Text();
    } else {
      EXPECT_EQ(code, 0) << basin.log.Text();
      model->DeleteModule();
    }
  }
}

// Layer 1 with storage: a cell next to the higher fixed head gains water in the sub-step, and
// "baseflow" (positive when layer 1 loses water) hands the soil model that gain as negative.
TEST(GwflowclassStep, BaseflowIsWhatLayerOneLoses) {
  ScratchDir dir("gw_baseflow");
  GroundwaterBasin basin(dir, 2, 1e-4);
  GridMatrix s1 = basin.Grid("gw_storage_coeff_1");
  for (int r = 1; r <= B::kRows; ++r)
    for (int c = 1; c <= B::kCols; ++c) s1[r][c] = 0.1;
  basin.WriteControlFile(basin.Section(basin.Settings(1)));
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  RunSteps(*model, 1);
  const double rise = basin.Grid("gw_head_1")[3][2] - 105.0;  // from the soil model's table
  EXPECT_GT(rise, 1e-3);
  EXPECT_NEAR(basin.baseflow[3][2], -rise * 0.1 / 3600.0, 1e-15);
  model->DeleteModule();
}

// Two sweeps per sub-step, far from converged, with a stored first layer, leakage and a well in
// layer 2: in every free cell the storage change of both layers (layer 1's as the base flow it
// gives the soil) is what flowed in from the neighbours and the well, as the run's water balance
// books it.
TEST(GwflowclassStep, BalanceTermsCloseWhenTheIterationStopsEarly) {
  ScratchDir dir("gw_balance_terms");
  GroundwaterBasin basin(dir, 2, 1e-4);
  GridMatrix s1 = basin.Grid("gw_storage_coeff_1");
  GridMatrix kolmation = basin.Grid("gw_kolmation_1");
  for (int r = 1; r <= B::kRows; ++r) {
    for (int c = 1; c <= B::kCols; ++c) {
      s1[r][c] = 0.1;
      kolmation[r][c] = 1e-7;
    }
  }
  basin.Grid("gw_boundary_fix_q_2")[3][3] = -1e-6;
  basin.WriteControlFile(basin.Section(basin.Settings(1, "0 0", 1.0, 2)));
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model->SumBalanceTerms();
  RunSteps(*model, 3);
  EXPECT_EQ(model->IterationsOfLastLayer(), 2);
  EXPECT_GT(model->LastChange(), 1e-3);  // far from the tolerance
  double moved = 0.0;
  for (int r = 1; r <= B::kRows; ++r) {
    for (int c = 2; c < B::kCols; ++c) {
      const double lateral = model->LateralInflowMm(r, c);
      const double stored = model->LowerLayerStorageChangeMm(r, c) - model->BaseflowGivenMm(r, c);
      EXPECT_NEAR(stored, lateral, 1e-12 * (std::fabs(lateral) + 1.0)) << r << " " << c;
      moved += std::fabs(stored);
    }
  }
  EXPECT_GT(moved, 1.0);
  model->DeleteModule();
}

TEST(GwflowclassOutput, ControlPointTableOfCornerCell) {
  ScratchDir dir("gw_control");
  GroundwaterBasin basin(dir, 2, 1e-4);
  basin.WriteControlFile(basin.Section(basin.Settings(1, "1 1")));
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  basin.baseflow[1][1] = 0.0;
  RunSteps(*model, 2);
  model->FlushBuffers();
  std::ifstream in(dir.File("gwcontrol.txt"));
  std::string header, row;
  ASSERT_TRUE(std::getline(in, header));
  EXPECT_EQ(header.rfind("YY\tMM\tDD\tHH\tcontrol_point_fluxes[1][1][lr: 1, 1]\t", 0), 0u) << header;
  int rows = 0;
  while (std::getline(in, row)) {
    ++rows;
    std::istringstream words(row);
    std::vector<double> v;
    for (double x; words >> x;) v.push_back(x);
    ASSERT_EQ(v.size(), 4u + 12u) << row;
    EXPECT_EQ(v[0], 2001);
    for (int k = 0; k < 2; ++k) {
      const double* g = &v[4 + 6 * k];
      EXPECT_EQ(g[0], B::kLeft);  // the fixed head of the cell
      EXPECT_EQ(g[1], -8888);     // no row above
      EXPECT_NEAR(g[2], 109, 1e-3 + (k == 1 ? 2.0 : 0.0));
      EXPECT_EQ(g[4], -8888);                 // no column to the left
      EXPECT_EQ(g[5], basin.baseflow[1][1]);  // the control cell's own base flow
    }
  }
  EXPECT_EQ(rows, 2);
  model->DeleteModule();
}

// A stable tracer and a radioactive one whose half-life is one 60-minute step.
TracerTable TwoTracers() {
  TracerTable table(3);
  const char* names[] = {"", "cl_", "h3_"};
  for (int t = 1; t <= 2; ++t) {
    TracerRecord& r = table[static_cast<std::size_t>(t)];
    r.name = names[t];
    r.radioactive = t == 2;
    r.half_time = t == 2 ? 1.0 / 24.0 : -9999.0;
    r.gwini = t == 2 ? 2.0 : 4.0;
    r.statext = "stat";
    r.gridext = "asc";
    r.statcode = 2001;
  }
  return table;
}

// The grids of every tracer and layer in their order, their start values, the decay per
// sub-step, the mixing of a uniform concentration (which stays as it is) and the tracer table,
// then the release.
TEST(GwflowclassTracers, GridsDecayUniformMixingAndTables) {
  ScratchDir dir("gw_tracers");
  GroundwaterBasin basin(dir, 2, 1e-4);
  basin.WriteControlFile(basin.Section(basin.Settings(1)));
  int code = -1;
  auto model = Make(basin, code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  // Stored water needs the first layer's storage coefficient.
  GridMatrix s1 = basin.Grid("gw_storage_coeff_1");
  for (int r = 1; r <= B::kRows; ++r)
    for (int c = 1; c <= B::kCols; ++c) s1[r][c] = 0.1;
  TracerTable table = TwoTracers();
  model->InitTracers(code, 2, &table, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  ASSERT_EQ(model->TracerCount(), 2);
  EXPECT_DOUBLE_EQ(model->TracerDecayFactor(1), 1.0);
  // The half-life constant stands for 1 / ln 2 to ten digits.
  EXPECT_NEAR(model->TracerDecayFactor(2), 0.5, 1e-9);
  model->SetSubstepCount(2);  // half an hour: the square root
  EXPECT_NEAR(model->TracerDecayFactor(2), std::sqrt(0.5), 1e-9);
  EXPECT_DOUBLE_EQ(table[2].decayFactor, model->TracerDecayFactor(2));

  int previous = 0;
  for (int t = 1; t <= 2; ++t) {
    for (int k = 1; k <= 2; ++k) {
      const int index = model->TracerStorageIndex(t, k);
      EXPECT_GT(index, previous);
      previous = index;
      EXPECT_EQ(basin.table[index].name,
                "concstor_tracer_" + std::to_string(t) + "_layer_" + std::to_string(k) + "_groundwater_flow");
      EXPECT_EQ(basin.table[index].grid[3][3], table[static_cast<std::size_t>(t)].gwini);
    }
  }
  EXPECT_GT(model->TracerMixedIndex(1), previous);
  EXPECT_EQ(basin.table[model->TracerMixedIndex(2)].name, "concflux_tracer_2_groundwater_flow");
  EXPECT_EQ(basin.table[model->TracerStorageIndex(1, 2)].fileName, "cl_2grou.asc");

  for (int s = 0; s < 3; ++s) {
    model->BeginTimeStep(s + 1, 1, 1, 2001);
    model->RunTimeStep(s + 1, 1, 1, 2001);
    model->WriteStepOutput(s + 1, 1, 1, 2001);
  }
  for (int k = 1; k <= 2; ++k) {
    GridMatrix stable = basin.table[model->TracerStorageIndex(1, k)].grid;
    GridMatrix decaying = basin.table[model->TracerStorageIndex(2, k)].grid;
    for (int r = 1; r <= B::kRows; ++r) {
      for (int c = 1; c <= B::kCols; ++c) {
        EXPECT_NEAR(stable[r][c], 4.0, 1e-12) << k << " " << r << " " << c;
        EXPECT_NEAR(decaying[r][c], 2.0 * std::pow(0.5, 1.5), 1e-9) << k << " " << r << " " << c;
      }
    }
  }
  model->FlushBuffers();
  std::ifstream in(dir.File("h3_grou2.stat"));
  std::string line, last;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("tracer concentration for tracer 2 in layer 2 (h3_) ", 0), 0u) << line;
  int rows = 0;
  while (std::getline(in, line)) last = line, ++rows;
  EXPECT_EQ(rows, 1 + 3);  // the area fractions, then one row per step
  std::istringstream words(last);
  std::vector<double> v;
  for (double x; words >> x;) v.push_back(x);
  ASSERT_EQ(v.size(), 6u) << last;
  EXPECT_NEAR(v[4], 2.0 * std::pow(0.5, 1.5), 1e-6);  // six digits in the table

  EXPECT_EQ(model->FreeTracers(), 2);
  EXPECT_EQ(basin.Grid("concstor_tracer_1_layer_1_groundwater_flow"), nullptr);
  EXPECT_EQ(basin.Grid("concflux_tracer_2_groundwater_flow"), nullptr);
  // Without tracers nothing is set up.
  model->InitTracers(code, 0, &table, nullptr, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(model->TracerCount(), 0);
  EXPECT_EQ(basin.Grid("concstor_tracer_1_layer_1_groundwater_flow"), nullptr);
  model->DeleteModule();
}

TEST(GwflowclassStep, ThreadCountDoesNotChangeHeads) {
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    ScratchDir dir("gw_threads");
    GroundwaterBasin basin(dir, 2, 1e-4);
    basin.WriteControlFile(basin.Section(basin.Settings(1, "0 0", 0.0, 7)));
    int code = -1;
    auto model = Make(basin, code);
    ASSERT_EQ(code, 0) << basin.log.Text();
    RunSteps(*model, 3);
    std::vector<double> all;
    for (const char* name : {"gw_head_1", "gw_head_2", "gw_balance2", "baseflow"}) {
      GridMatrix g = basin.Grid(name);
      for (int r = 1; r <= B::kRows; ++r)
        for (int c = 1; c <= B::kCols; ++c) all.push_back(g[r][c]);
    }
    results.push_back(all);
    model->DeleteModule();
  }
  omp_set_num_threads(1);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
