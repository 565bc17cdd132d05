// Flow-travel-time zones, linear storages and the total runoff of surface routing, and its
// section of the storage file: hand-worked storages and zone shifts, the set-up refusals,
// an exact restart, and the refusals of sections that do not fit the run.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lateral/surface_routing_fixture.h"
#include "lateral/surfaceroutingclass.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

SurfaceShape Plane(int method) {
  SurfaceShape s;
  s.elevation = [](int r, int c) { return 100.0 + 0.5 * (6 - c) + 0.1 * r; };
  s.river = [](int, int c) { return c == 6; };
  s.riverNodataElsewhere = method == 6;
  return s;
}

// The model with its borrowed soil arrays: baseflow and the two storage coefficients.
struct Routed {
  Routed(SurfaceBasin& basin, int method, double kd, double ki, int tracers = 1) {
    omp_set_num_threads(1);
    SurfaceBasin::Settings s;
    s.method = method;
    basin.WriteControlFile(SurfaceBasin::Section(s));
    model = std::make_unique<surfaceroutingclass>(code, basin.context, 1);
    if (code != 0) return;
    model->InitTracers(code, tracers, &basin.tracers, nullptr, 0);
    if (code != 0) return;
    baseflow.assign(static_cast<std::size_t>(tracers) + 1, std::vector<double>(2, 0.0));
    kelsqd = {0.0, kd};
    kelsqi = {0.0, ki};
    model->SetBaseflow(&baseflow);
    model->SetDirectRunoffStorageCoefficients(&kelsqd);
    model->SetInterflowStorageCoefficients(&kelsqi);
    model->SetInitialized(1);
  }
  ~Routed() {
    if (model && code == 0) model->FinishRun(false);
  }
  // One model step of one sub-step with the given inputs on every cell.
  const SurfaceRunoffArray& Step(SurfaceBasin& basin, int k, double direct, double inter, double concQD = 0.0,
                                 double concQI = 0.0) {
    for (int r = 1; r <= basin.shape.rows; ++r)
      for (int c = 1; c <= basin.shape.cols; ++c) {
        basin.directflow[r][c] = direct;
        basin.interflow[r][c] = inter;
        basin.concQD[r][c] = concQD;
        basin.concQI[r][c] = concQI;
      }
    model->BeginTimeStep(k % 24, 1 + k / 24, 6, 2001);
    model->RunTimeStep(k % 24, 1 + k / 24, 6, 2001);
    model->EndTimeStep();
    return *model->GetTotalRunoff();
  }
  int code = -1;
  std::unique_ptr<surfaceroutingclass> model;
  SurfaceRunoffArray baseflow;
  std::vector<double> kelsqd, kelsqi;
};

TEST(SurfaceRoutingZones, LinearStoragesOfOneHourWithOneHourCoefficients) {
  ScratchDir dir("surface_storages");
  SurfaceShape shape = Plane(1);
  shape.river = [](int, int) { return true; };  // every cell keeps what falls on it
  SurfaceBasin basin(dir, shape);
  Routed m(basin, 1, 60.0, 60.0);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  EXPECT_EQ(m.model->MaxZeit()[1], 1.0);
  EXPECT_EQ(m.model->ZonesQD()[0][1][1].rel, 1.0);
  m.baseflow[0][1] = 0.1;
  m.baseflow[1][1] = 0.0;
  // 1 mm of direct runoff and of interflow from empty storages: 1 - exp(-1) of it comes out.
  const SurfaceRunoffArray& qg = m.Step(basin, 1, 1.0, 1.0, 2.0, 3.0);
  const double first = 1.0 - std::exp(-1.0);
  EXPECT_NEAR(first, 0.63212, 1e-5);
  EXPECT_NEAR(m.model->StorageOutflowQD()[0][1], first, 1e-9);
  EXPECT_NEAR(m.model->StorageOutflowQI()[0][1], first, 1e-12);
  EXPECT_NEAR(qg[0][1], 2 * first + 0.1, 1e-9);
  // Tracer: the flow-weighted mix of baseflow (0), interflow (3) and direct runoff (2).
  EXPECT_NEAR(m.model->StorageOutflowQI()[1][1], 3.0, 1e-12);
  EXPECT_NEAR(m.model->StorageOutflowQD()[1][1], 2.0, 1e-9);
  EXPECT_NEAR(qg[1][1], (first * 3.0 + first * 2.0) / (2 * first + 0.1), 1e-9);
  // Without input the storages recede by exp(-1) per step.
  m.Step(basin, 2, 0.0, 0.0);
  EXPECT_NEAR(m.model->StorageOutflowQD()[0][1], first * std::exp(-1.0), 1e-9);
  EXPECT_EQ(qg.size(), 2u);
  EXPECT_EQ(qg[0].size(), 2u);
}

TEST(SurfaceRoutingZones, WaterOfTheFarZoneArrivesAStepLater) {
  ScratchDir dir("surface_zone_shift");
  SurfaceShape shape = Plane(1);
  shape.flowTimes = [](int, int c) { return c <= 3 ? 1.0 : 2.0; };
  SurfaceBasin basin(dir, shape);
  Routed m(basin, 1, 1e-9, 1e-9);  // storages that pass their input on
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  EXPECT_EQ(m.model->MaxZeit()[1], 2.0);
  EXPECT_DOUBLE_EQ(m.model->ZonesQI()[0][1][1].rel, 0.5);
  EXPECT_DOUBLE_EQ(m.model->ZonesQI()[0][1][2].zonenwert, 2.0);
  // 1 mm of interflow everywhere in the first step only. The outlet zone starts with the
  // weight of the whole sub-basin, so its first step sees half the sub-basin's water; the far
  // half arrives in the second step over the weight of the whole sub-basin again.
  const double expected[4] = {0.5, 0.5, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) {
    m.Step(basin, k + 1, 0.0, k == 0 ? 1.0 : 0.0);
    EXPECT_NEAR(m.model->StorageOutflowQI()[0][1], expected[k], 1e-12) << "step " << k + 1;
  }
}

TEST(SurfaceRoutingZones, FlowTimeGridsThatCannotWork) {
  ScratchDir dir("surface_zone_refused");
  const struct {
    std::function<double(int, int)> zones;
    int code;
    std::string message;
  } cases[] = {
      // The entry says what to change.
      {[](int, int) { return 2.0; }, 61,
       "the first time zone of subbasin 1 has no cells! A cell's time zone is its flow time in flow_times.asc in "
       "time steps of 3600 s, rounded up: zone 1 holds the flow times up to 3600 s, and the shortest of this "
       "subbasin lies above 3600 s. Give the cells next to the subbasin's outlet a flow time of at most 3600 s"},
      {[](int, int) { return 0.0; }, 6, "all cells in flow_times.asc, subbasin 1 are NODATA!"},
      {[](int r, int c) { return r == 3 && c == 4 ? -9999.0 : 1.0; }, 6, "cell r=3 c=4 has the zone -9999"},
      {[](int r, int c) { return r == 2 && c == 5 ? -1.0 : 1.0; }, 6, "cell r=2 c=5 has the zone -1"},
  };
  for (const auto& c : cases) {
    SurfaceShape shape = Plane(1);
    shape.flowTimes = c.zones;
    SurfaceBasin basin(dir, shape);
    Routed m(basin, 1, 60.0, 60.0);
    EXPECT_EQ(m.code, c.code) << c.message;
    EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
    if (m.code != 0 && m.model) m.model->FinishRun(false);
  }
}

// Inputs that change from step to step, on a plane with three zones and a tracer.
void RunSteps(SurfaceBasin& basin, Routed& m, int from, int to, std::vector<std::vector<double>>& qg) {
  for (int k = from; k <= to; ++k) {
    const SurfaceRunoffArray& q = m.Step(basin, k, 2.0 + std::sin(k), 0.3 * (k % 3), 1.0 + 0.1 * k, 2.0);
    qg.push_back({q[0][1], q[1][1]});
  }
}

SurfaceShape ZonedPlane(int method) {
  SurfaceShape shape = Plane(method);
  shape.flowTimes = [](int, int c) { return c >= 5 ? 1.0 : c >= 3 ? 2.0 : 3.0; };
  return shape;
}

TEST(SurfaceRoutingStorage, TwentyStepsEqualTenARestartAndTen) {
  ScratchDir dir("surface_restart");
  for (int method : {6, 2}) {
    const std::string state = dir.File("state_" + std::to_string(method) + "_0");
    std::vector<std::vector<double>> whole, split;
    std::string wholeSection;
    {
      SurfaceBasin basin(dir, ZonedPlane(method));
      Routed m(basin, method, 120.0, 240.0);
      ASSERT_EQ(m.code, 0) << basin.log.Text();
      RunSteps(basin, m, 1, 20, whole);
      wholeSection = m.model->StorageSectionText();
    }
    {
      SurfaceBasin basin(dir, ZonedPlane(method));
      Routed m(basin, method, 120.0, 240.0);
      ASSERT_EQ(m.code, 0) << basin.log.Text();
      m.model->ReadStorageSection(&state, 0);  // keeps the name, reads nothing
      RunSteps(basin, m, 1, 10, split);
    }  // the end of the run writes the section
    {
      SurfaceBasin basin(dir, ZonedPlane(method));
      Routed m(basin, method, 120.0, 240.0);
      ASSERT_EQ(m.code, 0) << basin.log.Text();
      m.model->ReadStorageSection(&state, 1);
      EXPECT_FALSE(basin.log.Contains("storage content file")) << basin.log.Text();
      EXPECT_FALSE(basin.log.Contains("error looking")) << basin.log.Text();
      RunSteps(basin, m, 11, 20, split);
      EXPECT_EQ(m.model->StorageSectionText(), wholeSection) << "method " << method;
    }
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t k = 0; k < whole.size(); ++k) {
      EXPECT_EQ(split[k], whole[k]) << "method " << method << ", step " << k + 1;
    }
    EXPECT_GT(whole[19][0], 0.0);
  }
}

// A section written by a run of the zoned plane, for the reader to choke on.
std::string WrittenSection(ScratchDir& dir) {
  SurfaceBasin basin(dir, ZonedPlane(1));
  Routed m(basin, 1, 120.0, 240.0);
  std::vector<std::vector<double>> qg;
  RunSteps(basin, m, 1, 3, qg);
  return m.model->StorageSectionText();
}

// The whole line of `text` that contains `label`, without its end of line.
std::string LineWith(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  const std::size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find('\n', at) - start);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The line of the storage file below that holds `label` first: three lines of another section
// come before the surface-routing section.
int FileLine(const std::string& section, const std::string& label) {
  const std::size_t at = section.find(label);
  EXPECT_NE(at, std::string::npos) << label;
  return 4 + static_cast<int>(std::count(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(SurfaceRoutingStorage, SectionsThatDoNotFitTheRunStopWith71) {
  ScratchDir dir("surface_storage_71");
  const std::string good = WrittenSection(dir);
  const std::string name = dir.File("bad_state");
  const std::string zoneLine = LineWith(good, "(zoneFZT_QD");
  std::istringstream words(zoneLine);
  std::string a, b, c, d;
  words >> a >> b >> c >> d;
  const std::string fourNumbers = a + " " + b + " " + c + " " + d + " ";
  const std::string reading = "error in storage file content reading ";
  auto at = [&](const std::string& label) {
    return "(storage file " + name + ", section [SurfaceRoutingModel], line " + std::to_string(FileLine(good, label));
  };
  auto mismatch = [&](const std::string& label, const std::string& control, const std::string& stored,
                      const std::string& line) {
    return reading + label + ":\nvalue in actual control is:   " + control +
           "\nbut value in storage file is: " + stored + "\n" + at(line) + ")";
  };
  auto value = [&](const std::string& what, const std::string& v, const std::string& line) {
    return "the value of " + what + " (" + v + ") in " + at(line).substr(1);
  };
  const std::string firstQI = LineWith(good, "(zoneFZT_QI");
  const struct {
    std::string text, message;
  } cases[] = {
      {Replaced(good, zoneLine, fourNumbers),
       mismatch("number of fields for zonal statistics QD", "5", "4", "(zoneFZT_QD")},
      {Replaced(good, "1 (number of tracers)", "2 (number of tracers)"),
       mismatch("number of tracers", "1", "2", "(number of tracers)")},
      {Replaced(good, "1 3 (zone 1 and maxzeit)", "1 2 (zone 1 and maxzeit)"),
       mismatch("maxzeit of actual subbasin", "3", "2", "(zone 1 and maxzeit)")},
      {Replaced(good, "1 (number of subasins)", "2 (number of subasins)"),
       mismatch("number of subbasins", "1", "2", "(number of subasins)")},
      {good.substr(0, good.find(LineWith(good, "(QIi[0][1])"))),  // cut short
       reading + "QIi: the section [SurfaceRoutingModel] of storage file " + name + " ends after line " +
           std::to_string(FileLine(good, "(QDd[0][1])"))},
      {Replaced(good, LineWith(good, "(QDd[1][1])"), "abc (QDd[1][1])"),
       reading + "QDd: no number where one is expected\n" + at("(QDd[1][1])") + ": \"abc (QDd[1][1])\")"},
      {Replaced(good, LineWith(good, "(QDd[0][1])"), "nan (QDd[0][1])"), value("QDd", "nan", "(QDd[0][1])")},
      {Replaced(good, LineWith(good, "(QIi[0][1])"), "-1 (QIi[0][1])"), value("QIi", "-1", "(QIi[0][1])")},
      {Replaced(good, firstQI, "1 1e308 1 0.5 1 (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)"),
       value("zoneFZT_QI.sx", "1e+308", "(zoneFZT_QI")},
      {Replaced(good, firstQI, "1 0 1 inf 1 (zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)"),
       value("zoneFZT_QI.rel", "inf", "(zoneFZT_QI")},
  };
  for (const auto& c : cases) {
    SurfaceBasin basin(dir, ZonedPlane(1));
    Routed m(basin, 1, 120.0, 240.0);
    ASSERT_EQ(m.code, 0);
    WriteFile(name, "[unsatzon_model]\n1 (number of subasins)\n# SurfaceRoutingModel comes next\n" + c.text);
    EXPECT_EQ(ThrownCode([&] { m.model->ReadStorageSection(&name, 1); }), 71) << c.message;
    EXPECT_TRUE(basin.log.Contains(c.message)) << c.message << "\n" << basin.log.Text();
  }
}

TEST(SurfaceRoutingStorage, ModesThatDoNotReadMissingSectionsAndAnUnwritableFile) {
  ScratchDir dir("surface_storage_modes");
  const std::string good = WrittenSection(dir);
  const std::string name = dir.File("modes_state");
  for (int mode : {0, 2, 4, 1, 3}) {
    // The module name in another line is not the section. (The end of each run writes the
    // file anew under the kept name.)
    WriteFile(name, "[unsatzon_model]\npath/SurfaceRoutingModel/x\n[SurfaceRoutingModel]\n" +
                        good.substr(good.find('\n') + 1));
    SurfaceBasin basin(dir, ZonedPlane(1));
    Routed m(basin, 1, 120.0, 240.0);
    ASSERT_EQ(m.code, 0);
    const std::string before = m.model->StorageSectionText();
    m.model->ReadStorageSection(&name, mode);
    EXPECT_EQ(m.model->StorageFileName(), name);
    const bool reads = mode == 1 || mode == 3;
    EXPECT_EQ(m.model->StorageSectionText() == good, reads) << "mode " << mode;
    EXPECT_EQ(m.model->StorageSectionText() == before, !reads) << "mode " << mode;
  }
  {
    SurfaceBasin basin(dir, ZonedPlane(1));
    Routed m(basin, 1, 120.0, 240.0);
    const std::string missing = dir.File("no_such_state");
    m.model->ReadStorageSection(&missing, 1);
    EXPECT_TRUE(basin.log.Contains("error opening storage content file " + missing)) << basin.log.Text();
    const std::string other = dir.File("other_state");
    WriteFile(other, "[unsatzon_model]\n1 (number of subasins)\n\n");
    m.model->ReadStorageSection(&other, 1);
    EXPECT_TRUE(basin.log.Contains("error looking for the section [SurfaceRoutingModel] in " + other));
  }
  {
    SurfaceBasin basin(dir, ZonedPlane(1));
    Routed m(basin, 1, 120.0, 240.0);
    const std::string unwritable = dir.File("no_such_dir/state_0");
    m.model->ReadStorageSection(&unwritable, 0);
    EXPECT_EQ(ThrownCode([&] { m.model->FinishRun(true); }), 64);
    EXPECT_TRUE(basin.log.Contains("error opening storage content file " + unwritable + " for writing"));
    m.model.reset();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test
