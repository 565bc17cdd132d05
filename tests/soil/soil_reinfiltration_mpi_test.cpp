// Re-infiltration along river links across process borders on the small basin at any process
// count: two links run down columns 2 and 4 through the bands of every process, one computed
// by the first process and one by the last. The cell state travels to the link's process and
// back unchanged, lands in its halo row in link order (a cell of the link process's own band
// stays in its row), and a packed cell unpacks to itself.

#include <gtest/gtest.h>
#include <mpi.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "framework/river_link.h"
#include "soil/soil_model_fixture.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

const char* const kTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n";

// The river links and the per-partner lists the domain decomposition would hand the model.
struct Links {
  Links() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const int size = SoilModelFixture::Size();
    Add(1, 2, 6, 0);
    Add(3, 4, 5, size - 1);
    receive.assign(static_cast<std::size_t>(size), {});
    for (const auto& link : links) {
      for (const RiverLinkCell& c : link->cells) {
        if (c.bandOwner == rank) {
          if (static_cast<int>(send.size()) <= c.linkOwner) send.resize(static_cast<std::size_t>(c.linkOwner) + 1);
          send[static_cast<std::size_t>(c.linkOwner)].push_back(c);
        }
        if (c.linkOwner == rank) receive[static_cast<std::size_t>(c.bandOwner)].push_back(c);
      }
    }
  }

  // A link down `column` from `lowestRow` (the highest cell) to row 1.
  void Add(int code, int column, int lowestRow, int owner) {
    auto link = std::make_unique<RiverLink>();
    link->linkNumber = code;
    link->linkOwner = owner;
    for (int r = lowestRow, i = 0; r >= 1; --r, ++i) {
      RiverLinkCell c;
      c.row = r;
      c.column = column;
      c.linkNumber = code;
      c.bandOwner = SoilModelFixture::OwnerOfRow(r);
      c.linkOwner = owner;
      c.elevation = SoilModelFixture::Elevation(r, column);
      c.index = i;
      link->AddCell(c);
    }
    links.push_back(std::move(link));
  }

  std::vector<std::unique_ptr<RiverLink>> links;
  std::vector<std::vector<RiverLinkCell>> send, receive;
};

struct LinkedBasin {
  // `shortSend`: the process sends one cell fewer than its link process expects.
  explicit LinkedBasin(const std::string& name, int tracers = 0, bool shortSend = false, int interaction = 2)
      : f(name) {
    if (shortSend) links.send[0].pop_back();
    f.AddBasinGrids(1, false);
    f.AddGrid("flow_times", [](int, int) { return 1800.0; });
    f.AddGrid("precipitation", [](int r, int c) { return 2.0 + r + 0.5 * c; });
    if (tracers > 0) f.AddGrid("concflux_tracer_1_input", [](int, int) { return 0.0; });
    f.linkLists = SoilRiverLinkLists{&links.links, &links.send, &links.receive};
    SoilRun run;
    run.subbasinTable = kTable;
    run.surfaceWater = interaction;
    EXPECT_EQ(f.Make(run), 0);
    f.model->SelectWaterInputGrid(false);
    table.resize(2);
    table[1].name = "tri";
    table[1].path = f.dir.Path().string() + "/";
    table[1].statext = "sta";
    table[1].gridext = "mit";
    int code = 0;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->InitTracers(code, tracers, &table, f.registry.Entries(), f.registry.Capacity());
    std::filesystem::current_path(previous);
    EXPECT_EQ(code, 0);
  }

  // Distinct water contents in every own cell, so that a cell put in the wrong place shows.
  void MarkCells() {
    unsatzonmodellklasse& m = *f.model;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        for (int k = 0; k <= m.LayerCount(); ++k) m.theta[r][c][k] = 0.01 * r + 0.001 * c + 1e-5 * k;
      }
    }
  }

  void Step(int hour) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    f.model->BeginTimeStep(hour, 1, 5, 2000);
    f.model->RunTimeStep(hour, 1, 5, 2000);
    f.model->EndTimeStep();
    std::filesystem::current_path(previous);
  }

  std::vector<double> Packed(int r, int c) const {
    std::vector<double> run(static_cast<std::size_t>(f.model->CellStateSize()));
    EXPECT_EQ(f.model->PackCellState(r, c, run.data(), 0), f.model->CellStateSize());
    return run;
  }

  // A cell state of values from -1e6 to 1e6, one per item of every grid and stack.
  std::vector<double> RandomState(std::mt19937& random) const {
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    std::vector<double> state(static_cast<std::size_t>(f.model->CellStateSize()));
    for (double& v : state) v = value(random);
    return state;
  }

  Links links;
  SoilModelFixture f;
  TracerTable table;
};

TEST(SoilReinfiltration, SetUpSendsEveryLinkCellAndGetsItBackUnchanged) {
  LinkedBasin b("reinfiltration_round_trip");
  unsatzonmodellklasse& m = *b.f.model;
  b.MarkCells();
  // Before the set-up the layout is not known yet: collect the cells' water contents.
  std::vector<std::vector<double>> before;
  for (const auto& list : b.links.send) {
    for (const RiverLinkCell& c : list) before.emplace_back(m.theta[c.row][c.column], m.theta[c.row][c.column] + 11);
  }
  const std::int64_t size = m.prepareMPIReinfiltration();
  ASSERT_GT(size, 0);
  EXPECT_TRUE(m.HaloExchangeActive());
  std::size_t i = 0;
  for (const auto& list : b.links.send) {
    for (const RiverLinkCell& c : list) {
      EXPECT_EQ(std::vector<double>(m.theta[c.row][c.column], m.theta[c.row][c.column] + 11), before[i++])
          << "cell " << c.row << " " << c.column;
    }
  }
  // No fill value of the exchange is left in any grid or stack of the band.
  for (int index = 1; index < GridTable::kFullIndex; ++index) {
    const GridTableEntry& e = b.f.table[index];
    if (e.IsFree()) continue;
    for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        std::vector<double> values;
        if (e.grid && e.grid[r]) values.push_back(e.grid[r][c]);
        if (e.stack && e.stack[r]) values.insert(values.end(), e.stack[r][c], e.stack[r][c] + m.LayerCount() + 1);
        for (double v : values) {
          EXPECT_NE(v, -987654321.0) << e.name << " " << r << " " << c;
          EXPECT_NE(v, 123456789.0) << e.name << " " << r << " " << c;
        }
      }
    }
  }
}

TEST(SoilReinfiltration, HaloRowHoldsTheOwnLinksFromTheUpperToTheLowerEnd) {
  LinkedBasin b("reinfiltration_halo_order");
  unsatzonmodellklasse& m = *b.f.model;
  b.MarkCells();
  ASSERT_GT(m.prepareMPIReinfiltration(), 0);
  const int rank = b.f.rank;
  const int size = SoilModelFixture::Size();
  // Link 1 (6 cells) belongs to the first process, link 3 (5 cells) to the last.
  const int expected = (rank == 0 ? 6 : 0) + (rank == size - 1 ? 5 : 0);
  ASSERT_EQ(m.HaloWidth(), expected);
  m.ExchangeHaloBeforeStep();
  const std::vector<RiverLinkCell>& halo = m.HaloCells();
  ASSERT_EQ(static_cast<int>(halo.size()), expected);
  GridMatrix elevation = b.f.table[2].grid;
  // Link 1 first when this process has both; each from its highest cell down.
  std::vector<std::pair<int, int>> order;
  if (rank == 0) {
    for (int r = 6; r >= 1; --r) order.emplace_back(1, r);
  }
  if (rank == size - 1) {
    for (int r = 5; r >= 1; --r) order.emplace_back(3, r);
  }
  for (int k = 0; k < expected; ++k) {
    const RiverLinkCell& c = halo[static_cast<std::size_t>(k)];
    EXPECT_EQ(c.linkNumber, order[static_cast<std::size_t>(k)].first);
    EXPECT_EQ(c.row, order[static_cast<std::size_t>(k)].second);
    const auto [r, column] = m.HaloCellPlace(k);
    EXPECT_DOUBLE_EQ(elevation[r][column], SoilModelFixture::Elevation(c.row, c.column));
    EXPECT_DOUBLE_EQ(m.theta[r][column][3], 0.01 * c.row + 0.001 * c.column + 3e-5);
    // What the pass leaves in the halo column goes back to the cell, wherever its band lies.
    m.theta[r][column][4] = -c.row - 0.1 * c.linkNumber;
  }
  m.ExchangeHaloAfterStep();
  // The own rows keep their cells; the link cells of the band take their halo-row results.
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    EXPECT_DOUBLE_EQ(m.theta[r][2][3], 0.01 * r + 0.002 + 3e-5);
    EXPECT_DOUBLE_EQ(m.theta[r][2][4], -r - 0.1) << "row " << r;
    if (r <= 5) {
      EXPECT_DOUBLE_EQ(m.theta[r][4][4], -r - 0.3) << "row " << r;
    }
  }
}

TEST(SoilReinfiltration, HaloRowHoldsOnlyOtherProcessesCells) {
  LinkedBasin b("reinfiltration_halo_slots");
  unsatzonmodellklasse& m = *b.f.model;
  ASSERT_GT(m.prepareMPIReinfiltration(), 0);
  // A cell of the own band is computed in its row; the others fill the halo row from its start.
  int foreign = 0;
  for (int k = 0; k < m.HaloWidth(); ++k) {
    const RiverLinkCell& c = m.HaloCells()[static_cast<std::size_t>(k)];
    const std::pair<int, int> own{c.row, c.column}, slot{0, foreign};
    EXPECT_EQ(m.HaloCellPlace(k), c.bandOwner == b.f.rank ? own : slot) << "halo column " << k;
    if (c.bandOwner != b.f.rank) ++foreign;
  }
  // Without such cells (one process, for one) there is no halo row at all.
  if (foreign == 0) {
    EXPECT_EQ(m.theta[0], nullptr);
    EXPECT_EQ(b.f.table[2].grid[0], nullptr);
  } else {
    ASSERT_NE(m.theta[0], nullptr);
    EXPECT_NE(m.theta[0][foreign - 1], nullptr);
  }
}

TEST(SoilReinfiltration, ExchangeCarriesEveryItemOfEachLinkCellBothWays) {
  LinkedBasin b("reinfiltration_every_item");
  unsatzonmodellklasse& m = *b.f.model;
  ASSERT_GT(m.prepareMPIReinfiltration(), 0);
  std::mt19937 random(29 + b.f.rank);
  // A different random state in every grid and stack of every link cell of the band, whichever
  // process computes its link: a value that lands in another item or cell shows.
  std::map<std::pair<int, int>, std::vector<double>> sent;
  for (const auto& list : b.links.send) {
    for (const RiverLinkCell& c : list) {
      std::vector<double> state = b.RandomState(random);
      m.UnpackCellState(c.row, c.column, state.data(), 0);
      sent[{c.row, c.column}] = b.Packed(c.row, c.column);  // the items bound twice hold one value
    }
  }
  m.ExchangeHaloBeforeStep();
  const std::vector<RiverLinkCell>& halo = m.HaloCells();
  std::vector<std::vector<double>> computed;
  for (int k = 0; k < m.HaloWidth(); ++k) {
    const RiverLinkCell& c = halo[static_cast<std::size_t>(k)];
    const auto [r, column] = m.HaloCellPlace(k);
    if (c.bandOwner == b.f.rank) {
      EXPECT_EQ(b.Packed(r, column), sent.at({c.row, c.column})) << "halo column " << k;
    }
    // The pass's results, as random as the cells it was given.
    std::vector<double> state = b.RandomState(random);
    m.UnpackCellState(r, column, state.data(), 0);
    computed.push_back(b.Packed(r, column));
  }
  m.ExchangeHaloAfterStep();
  // Each process checks the cells of its links that lie in its own band; the others'
  // arrive at their owners through the same unpacking.
  for (int k = 0; k < m.HaloWidth(); ++k) {
    const RiverLinkCell& c = halo[static_cast<std::size_t>(k)];
    if (c.bandOwner != b.f.rank) continue;
    EXPECT_EQ(b.Packed(c.row, c.column), computed[static_cast<std::size_t>(k)]) << "cell " << c.row << " " << c.column;
  }
}

TEST(SoilReinfiltration, PackAndUnpackAreTheIdentityOnRandomCellStates) {
  LinkedBasin b("reinfiltration_pack");
  unsatzonmodellklasse& m = *b.f.model;
  ASSERT_GT(m.prepareMPIReinfiltration(), 0);
  std::mt19937 random(17 + b.f.rank);
  std::vector<std::pair<int, int>> cells = {{b.f.firstRow, 1}, {b.f.lastRow, 2}};
  for (int k = 0; k < m.HaloWidth(); ++k) cells.push_back(m.HaloCellPlace(k));
  for (const auto& [r, c] : cells) {
    const std::vector<double> state = b.RandomState(random);
    EXPECT_EQ(m.UnpackCellState(r, c, state.data(), 0), m.CellStateSize());
    EXPECT_EQ(b.Packed(r, c), state) << "cell " << r << " " << c;
  }
  // A list packs its cells one after another.
  for (const auto& list : b.links.send) {
    if (list.empty()) continue;
    std::vector<double> run(list.size() * static_cast<std::size_t>(m.CellStateSize()));
    EXPECT_EQ(m.PackCellList(list, run.data(), 0), static_cast<std::int64_t>(run.size()));
    const std::vector<double> last = b.Packed(list.back().row, list.back().column);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), run.end() - static_cast<std::ptrdiff_t>(last.size())));
  }
}

TEST(SoilReinfiltration, TracersAreRefusedWithTheBorderExchange) {
  LinkedBasin b("reinfiltration_tracers", 1);
  EXPECT_EQ(ThrownCode([&] { b.f.model->prepareMPIReinfiltration(); }), 1150);
  if (b.f.rank == 0) {
    EXPECT_TRUE(b.f.Logged("prepareMPIReinfiltration() doesn't allow tracers yet"));
  }
}

TEST(SoilReinfiltration, MessageOfTheWrongLengthIsFatal) {
  if (SoilModelFixture::Size() != 1) GTEST_SKIP() << "a message to itself";
  LinkedBasin b("reinfiltration_length", 0, true);
  EXPECT_EQ(ThrownCode([&] { b.f.model->prepareMPIReinfiltration(); }), 1);
  EXPECT_TRUE(b.f.Logged("re-infiltration exchange before the sub-step: process 0 received"));
}

TEST(SoilReinfiltration, LinkCellsAreComputedOnceWithOrWithoutTheExchange) {
  // Without groundwater flow the river takes no part, so a link cell computed in the halo row
  // of its link's process ends exactly as the same cell computed in its own row.
  LinkedBasin ordinary("reinfiltration_rows", 0, false, 1);
  LinkedBasin halo("reinfiltration_halo", 0, false, 2);
  EXPECT_EQ(ordinary.f.model->prepareMPIReinfiltration(), 0);
  ASSERT_GT(halo.f.model->prepareMPIReinfiltration(), 0);
  const int L = ordinary.f.model->LayerCount();
  std::vector<std::vector<double>> start;
  for (const auto& list : ordinary.links.send) {
    for (const RiverLinkCell& c : list) {
      start.emplace_back(ordinary.f.model->theta[c.row][c.column], ordinary.f.model->theta[c.row][c.column] + L + 1);
    }
  }
  for (int hour = 1; hour <= 2; ++hour) {
    ordinary.Step(hour);
    halo.Step(hour);
  }
  std::size_t i = 0;
  for (const auto& list : ordinary.links.send) {
    for (const RiverLinkCell& c : list) {
      const std::vector<double> rows(ordinary.f.model->theta[c.row][c.column],
                                     ordinary.f.model->theta[c.row][c.column] + L + 1);
      const std::vector<double> inHalo(halo.f.model->theta[c.row][c.column],
                                       halo.f.model->theta[c.row][c.column] + L + 1);
      EXPECT_NE(rows, start[i++]) << "link cell " << c.row << " " << c.column << " not computed";
      EXPECT_EQ(inHalo, rows) << "link cell " << c.row << " " << c.column;
    }
  }
  // Every other cell too.
  for (int r = halo.f.firstRow; r <= halo.f.lastRow; ++r) {
    EXPECT_EQ(std::vector<double>(halo.f.model->theta[r][1], halo.f.model->theta[r][1] + L + 1),
              std::vector<double>(ordinary.f.model->theta[r][1], ordinary.f.model->theta[r][1] + L + 1));
  }
}

TEST(SoilReinfiltration, BelowInteractionTwoNothingIsSetUp) {
  Links links;
  SoilModelFixture f("reinfiltration_off");
  f.AddBasinGrids(1, false);
  f.AddGrid("flow_times", [](int, int) { return 1800.0; });
  f.AddGrid("precipitation", [](int, int) { return 0.0; });
  f.linkLists = SoilRiverLinkLists{&links.links, &links.send, &links.receive};
  SoilRun run;
  run.subbasinTable = kTable;
  run.surfaceWater = 1;
  ASSERT_EQ(f.Make(run), 0);
  EXPECT_EQ(f.model->prepareMPIReinfiltration(), 0);
  EXPECT_FALSE(f.model->HaloExchangeActive());
  EXPECT_EQ(f.model->HaloWidth(), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
