// Plausibility checks of a soil column, their repair, the dump counter shared by threads, the
// dump file names and the binary layout of a dump file.

#include "soil/column_dump.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "soil/column_work.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The name is built in a fixed order: process number, one part for each failed check, row, column,
// substep, then year, month, day and hour as one number. Month, day and hour are padded to two
// digits, row, column and substep are not: 2003, 7, 15, 6 gives 2003071506.
TEST(ColumnDump, FileNameNamesEveryFailedCheck) {
  PlausibilityResult r;
  r.thetaLayer = 3;
  r.groundwater = true;
  EXPECT_EQ(DumpFileBase(0, r, 12, 40, 2, 2003, 7, 15, 6),
            "MPI_0_theta(3)_dgw_dump_row_12_col_40_substep_2_2003071506");
  // With two failed layer checks the heat part comes before the water-content part, and the checks
  // left at their defaults add nothing to the name.
  PlausibilityResult h;
  h.heatLayer = 1;
  h.thetaLayer = 2;
  EXPECT_EQ(DumpFileBase(3, h, 1, 1, 10, 1999, 12, 1, 0),
            "MPI_3_heat(1)_theta(2)_dump_row_1_col_1_substep_10_1999120100");
}

TEST(ColumnDump, WaterContentAndBaseflowLimits) {
  // Slot 0 of each soil array stands for the surface, so the layers are 1 to 3 and the limit of
  // slot 0 does not matter.
  const double thetaS[4] = {0, 0.4, 0.4, 0.4};
  struct Case {
    double theta2;
    int expected;
  };
  // The two limits differ in tolerance. Above saturation 0.001 is allowed, so 0.401 passes and
  // 0.4015 fails; below zero nothing is allowed, so -1e-9 already fails. The value -9999 marks a
  // layer without data and is passed over, although it is negative.
  for (const Case c : {Case{0.2, kNoFailedLayer}, Case{-9999, kNoFailedLayer}, Case{-0.5, 2},
                       Case{0.4 + 0.001, kNoFailedLayer}, Case{0.4015, 2}, Case{0.0, kNoFailedLayer}, Case{-1e-9, 2}}) {
    const double theta[4] = {0, 0.3, c.theta2, 0.3};
    EXPECT_EQ(FirstImplausibleWaterContent(3, theta, thetaS), c.expected) << c.theta2;
  }
  // The limits of ±10 belong to the plausible range, which matters because the repair sets an
  // implausible base flow to exactly such a limit: a repaired value passes the same check.
  for (const double b : {-10.0, 0.0, 10.0}) EXPECT_FALSE(BaseflowImplausible(b)) << b;
  for (const double b : {-10.0001, 10.0001, 1e9}) EXPECT_TRUE(BaseflowImplausible(b)) << b;

  PlausibilityResult r;
  r.groundwater = true;
  // Only the first failed layer is recorded, but the repair goes through the whole column: layer 1
  // rises from -0.2 to 0, and layer 2, which is not named here, drops from 0.5 to its saturation
  // of 0.4. The temperature arrays may be null because the heat check did not fail.
  r.thetaLayer = 1;
  double baseflow = -12;
  double theta[4] = {0.9, -0.2, 0.5, 0.3};
  RepairColumn(r, baseflow, 3, theta, thetaS, nullptr, nullptr, 0);
  EXPECT_EQ(baseflow, -10);
  EXPECT_EQ(theta[0], 0.9);  // the surface is no layer
  EXPECT_EQ(theta[1], 0.0);
  EXPECT_EQ(theta[2], 0.4);
  EXPECT_EQ(theta[3], 0.3);
}

TEST(ColumnDump, TemperatureRangeAndNeighbours) {
  struct Case {
    double t2;
    bool implausible;
  };
  // Layer 2 between 1 °C and 3 °C (now and at the start of the step).
  for (const Case c : {Case{2, false}, Case{3.001, false}, Case{3.0011, true}, Case{0.999, false}, Case{0.9989, true},
                       Case{70.5, true}}) {
    const double t[4] = {0, 1, c.t2, 3};
    const double t0[4] = {0, 1, 2, 3};
    EXPECT_EQ(TemperatureImplausible(2, 3, t, t0, 0.5), c.implausible) << c.t2;
  }
  // Range alone: -70 and 70 pass, beyond fails even between like neighbours.
  const double hot[3] = {0, 70, 70}, hot0[3] = {0, 70, 70};
  EXPECT_FALSE(TemperatureImplausible(1, 2, hot, hot0, 70));
  // All values are alike, so the neighbour comparison cannot fail and only the range can. Both
  // layers lie below -70, and the first of them is reported.
  const double cold[3] = {0, -70.01, -70.01}, cold0[3] = {0, -70.01, -70.01};
  EXPECT_EQ(FirstImplausibleTemperature(2, cold, cold0, -70.01), 1);
  // Layer 1 without data is passed over and does not make its neighbour fail either: layer 2 at 5
  // °C stays plausible.
  const double nodata[3] = {0, -9999, 5}, nodata0[3] = {0, -9999, 5};
  EXPECT_EQ(FirstImplausibleTemperature(2, nodata, nodata0, 5), kNoFailedLayer);

  PlausibilityResult r;
  r.heatLayer = 2;
  // Two kinds of repair meet here. Layer 2 at 9 °C is inside the range but above its neighbours,
  // so it gets their largest value; layer 3 at -80 °C is set to the range limit of -70, not to a
  // neighbour value.
  double t[4] = {0, 1, 9, -80};
  const double t0[4] = {0, 1, 2, 3};
  double baseflow = 0;
  const double ts[4] = {0, 1, 1, 1};
  double th[4] = {0, 0.5, 0.5, 0.5};
  RepairColumn(r, baseflow, 3, th, ts, t, t0, 0.5);
  EXPECT_EQ(t[2], 3);  // the largest neighbour value (T0 of layer 3)
  EXPECT_EQ(t[3], -70);
  EXPECT_EQ(th[1], 0.5);  // the water-content check did not fail
}

TEST(ColumnDump, SharedCounterWritesAtMostTheMaximum) {
  // A maximum of 3 with 10 events: files for 3, 10 counted, DEBUG for the first two and the
  // closing message with the third.
  std::atomic<std::int64_t> counter{0};
  std::vector<DumpDecision> decisions;
  // The counter goes on past the maximum, so it holds the number of events and not the number of
  // files. The decision for an event follows from its place in the count.
  for (int i = 0; i < 10; ++i) decisions.push_back(CountDumpEvent(counter, 3));
  EXPECT_EQ(counter.load(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(decisions[static_cast<std::size_t>(i)].writeFiles, i < 3) << i;
    const RepairMessage expected =
        i < 2 ? RepairMessage::kDebug : (i == 2 ? RepairMessage::kDebugLast : RepairMessage::kNone);
    EXPECT_EQ(decisions[static_cast<std::size_t>(i)].message, expected) << i;
  }
  // A maximum of 0 means no limit on the files: this call still writes although ten events came
  // before it. No message goes with it.
  EXPECT_TRUE(CountDumpEvent(counter, 0).writeFiles);
  EXPECT_EQ(CountDumpEvent(counter, 0).message, RepairMessage::kNone);

  // Threads: every event counted once, exactly the maximum of files.
  std::atomic<std::int64_t> shared{0};
  // Each thread sums its own share of the files and the reduction adds them up, so the atomic
  // counter is the only state the threads share.
  int files = 0;
#pragma omp parallel for num_threads(4) reduction(+ : files)
  for (int i = 0; i < 4000; ++i) files += CountDumpEvent(shared, 100).writeFiles ? 1 : 0;
  EXPECT_EQ(shared.load(), 4000);
  // Which events get a file depends on the timing of the threads, but the number does not. This
  // holds only if counting and deciding use one atomic step; a separate read and increment could
  // give two threads the same place.
  EXPECT_EQ(files, 100);
}

TEST(ColumnDump, BinaryFileHasTheLayoutOfItsItems) {
  const int L = 4, V = 2;
  ColumnWork w(L);
  for (int l = 0; l <= L; ++l) {
    w.theta[l] = 0.1 * l;
    w.thetaS[l] = 0.45;
    // The weights end at layer 2, which gives the root layer count expected as the first integer
    // of the file.
    w.rootWeights[l] = l <= 2 ? 0.5 : 0;
  }
  w.inputRate = 2e-6;
  w.steps = 3;
  w.dt = 1200;
  const double transpiration[V + 1] = {0.1, 0.2, 0.3};
  ColumnSnapshot snap;
  snap.Take(w, L, 0.75, transpiration, V);
  DumpCell cell;
  cell.soilType = 7;
  cell.landuse = {11, 12};
  cell.hour = 6;
  cell.day = 15;
  cell.month = 7;
  cell.year = 2003;
  test::ScratchDir dir("column_dump_layout");
  const std::string path = dir.File("a.dmp");
  ASSERT_TRUE(WriteDumpFile(path, snap, cell));
  EXPECT_EQ(std::filesystem::file_size(path), DumpFileSize(L, V));
  // With 4 layers a vector has 5 slots, the surface included, and takes 40 bytes. The sum is 52
  // bytes ahead of the vectors, 560 for the 14 vectors and 56 behind them, 668 in all.
  EXPECT_EQ(DumpFileSize(L, V), 4u + 24 + 24 + 14 * 40 + 4 + 16 + 16 + 16 + 4);

  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The items are packed without padding, so a double can start at an offset such as 12 that is no
  // multiple of 8. Copying the bytes avoids a misaligned read.
  auto i32 = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  EXPECT_EQ(i32(0), 2);                                // root layers
  EXPECT_EQ(f64(4 + 8), 2e-6);                         // input rate
  EXPECT_EQ(f64(4 + 16), 0.75);                        // base flow
  EXPECT_EQ(f64(28 + 16), 0.3);                        // transpiration of layer 2
  const std::size_t vectors = 52;                      // item 6 starts here
  // The expected value is written as the same product that filled the array. In doubles 0.1 * 3 is
  // not equal to 0.3, and the comparison is exact.
  EXPECT_EQ(f64(vectors + 13 * 40 + 3 * 8), 0.1 * 3);  // θ of layer 3, the last vector
  EXPECT_EQ(f64(vectors + 9 * 40 + 8), 0.45);          // θs of layer 1
  const std::size_t tail = vectors + 14 * 40;
  EXPECT_EQ(i32(tail), 7);
  EXPECT_EQ(f64(tail + 4 + 8), 12);
  EXPECT_EQ(i32(tail + 20), 6);
  EXPECT_EQ(i32(tail + 32), 2003);
  EXPECT_EQ(f64(tail + 36), 3);
  EXPECT_EQ(f64(tail + 44), 1200);

  // A file that cannot be created is reported, not written.
  EXPECT_FALSE(WriteDumpFile(dir.File("missing/dir/b.dmp"), snap, cell));
}

TEST(ColumnDump, LayeredSnowCheckFileItemsAndTextCompanion) {
  // Snow layers 1..3 (1 the top): a wet layer over one without value fails, named by the
  // lower layer's c = level - S.
  struct Case {
    std::vector<double> theta;  // levels 0..3
    int c;
  } cases[] = {
      {{0, 0.1, 0.2, 0.3}, kNoFailedLayer},
      {{0, -9999, -9999, 0.2}, kNoFailedLayer},  // dry above a layer without value is fine
      {{0, 0.1, -9999, 0.2}, -1},
      {{0, -9999, 0.1, -9999}, 0},
      {{0, 0.0, -9999, -9999}, kNoFailedLayer},  // a layer without water is not wet
  };
  // With S = 3, water in level 1 over an empty level 2 gives c = 2 - 3 = -1, and level 2 over an
  // empty level 3 gives 0. Both are real failures, so kNoFailedLayer has to be a different number.
  for (const Case& k : cases) EXPECT_EQ(FirstWetSnowLayerOverEmpty(3, k.theta.data()), k.c);
  // A single snow layer has no layer below it to compare with, so the column that failed with
  // three layers passes.
  EXPECT_EQ(FirstWetSnowLayerOverEmpty(1, cases[2].theta.data()), kNoFailedLayer);
  PlausibilityResult all;
  all.heatLayer = 1;
  all.thetaLayer = 2;
  all.groundwater = true;
  all.snowLayer = -1;
  EXPECT_EQ(DumpFileBase(0, all, 5, 6, 1, 2003, 7, 15, 6),
            "MPI_0_heat(1)_theta(2)_dgw_thetasnow(-1)_dump_row_5_col_6_substep_1_2003071506");

  const int L = 2, V = 1, S = 2;
  ColumnWork w(L);
  const double transpiration[V + 1] = {0, 0};
  ColumnSnapshot snap;
  snap.Take(w, L, 0, transpiration, V);
  snap.snowLayers = S;
  // The order here is solid, liquid, density, thickness, each with a slot 0 ahead of the two
  // layers. The current values further down are given with thickness before density, so the two
  // lists must not be filled alike.
  snap.snow = {std::vector<double>{30, 10, 20}, {1, 0.5, 0.5}, {0, 0.25, 0.3}, {0, 0.04, 0.0666667}};
  snap.snowCell = {1, 30, 1, 31};
  DumpCell cell;
  cell.landuse = {3};
  test::ScratchDir dir("column_dump_snow");
  const std::string path = dir.File("s.dmp");
  ASSERT_TRUE(WriteDumpFile(path, snap, cell));
  ASSERT_EQ(std::filesystem::file_size(path), DumpFileSize(L, V, S));
  // The snow adds four vectors of 3 slots (96 bytes) and four cell values (32 bytes).
  EXPECT_EQ(DumpFileSize(L, V, S), DumpFileSize(L, V) + 4 * 3 * 8 + 4 * 8);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  // The snow block follows directly on the 14 soil vectors: 4 + 24 + 16 + 336 = 380.
  const std::size_t snow = 4 + 24 + 8 * (V + 1) + 14 * 8 * (L + 1);  // item 22 starts here
  EXPECT_EQ(f64(snow + 8), 10.0);                                    // solid of layer 1
  EXPECT_EQ(f64(snow + 3 * 8 + 2 * 8), 0.5);                         // liquid of layer 2
  EXPECT_EQ(f64(snow + 6 * 8 + 8), 0.25);                            // density of layer 1
  EXPECT_EQ(f64(snow + 12 * 8), 1.0);                                // top index
  EXPECT_EQ(f64(snow + 12 * 8 + 3 * 8), 31.0);                       // total snow storage

  const double solid[3] = {32, 11, 21}, liquid[3] = {0, 0.25, 0}, thickness[3] = {0, 0.05, 0.07},
               density[3] = {0, 0.22, 0.3};
  const std::string text = dir.File("s.dmp_asc");
  DumpCurrent current;
  current.snow = {solid, liquid, thickness, density};
  ASSERT_TRUE(WriteDumpTextFile(text, snap, current));
  // Each quantity has a line of current values above a line of stored ones. Slot 0 is left out, so
  // neither 32 nor 30 appears. The whole text is compared, which fixes the spaces, the tab after
  // the last value and the six significant digits.
  EXPECT_EQ(test::ReadFile(text),
            "this file contains some values in human readabel format for layered snow model and heat transfer model\n"
            "     swes 11\t21\t\n"
            "dump.swes 10\t20\t\n"
            "     swel 0.25\t0\t\n"
            "dump.swel 0.5\t0.5\t\n"
            "     thickSnow 0.05\t0.07\t\n"
            "dump.thickSnow 0.04\t0.0666667\t\n"
            "     densSnow 0.22\t0.3\t\n"
            "dump.densSnow 0.25\t0.3\t\n");
  EXPECT_FALSE(WriteDumpTextFile(dir.File("missing/dir/s.dmp_asc"), snap, current));
}

TEST(ColumnDump, HeatTransferItemsAndTextCompanion) {
  const int L = 2, V = 1;
  ColumnWork w(L);
  for (int l = 0; l <= L; ++l) {
    w.theta[l] = 0.3;
    w.liquid[l] = 0.9;
    w.temperature[l] = -1.0 * l;
    w.lambda[l] = 1.5;
    w.latent[l] = 0.0;
    w.heatCapacity[l] = 2e6;
    w.heatFlux[l] = 0.25;
    w.temperatureOld[l] = -2.0;
  }
  const double transpiration[V + 1] = {0, 0};
  ColumnSnapshot snap;
  snap.Take(w, L, 0, transpiration, V);
  snap.heat = true;
  // The position in this list is the position in heatVectors, and the text file labels the vectors
  // by it, so a changed order would put values under wrong names.
  const std::vector<double>* sources[7] = {&w.liquid,       &w.temperature, &w.lambda,        &w.latent,
                                           &w.heatCapacity, &w.heatFlux,    &w.temperatureOld};
  // Exactly L + 1 values are taken, whatever the length of the work vectors, because the file size
  // is computed from L.
  for (std::size_t i = 0; i < 7; ++i) snap.heatVectors[i].assign(sources[i]->begin(), sources[i]->begin() + L + 1);
  snap.heatLength = 600;
  snap.heatSteps = 6;
  snap.heatPerStep = 2;
  snap.airTemperature = -4;
  snap.surfaceTemperature = -4;
  DumpCell cell;
  cell.landuse = {3};
  cell.year = 2001;
  test::ScratchDir dir("column_dump_heat");
  const std::string path = dir.File("h.dmp");
  ASSERT_TRUE(WriteDumpFile(path, snap, cell));
  ASSERT_EQ(std::filesystem::file_size(path), DumpFileSize(L, V, 0, true));
  // Seven vectors of 3 slots take 168 bytes; the step length, the step count, the integer and the
  // two temperatures add 36.
  EXPECT_EQ(DumpFileSize(L, V, 0, true), DumpFileSize(L, V) + 7 * 3 * 8 + 8 + 8 + 4 + 8 + 8);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  const std::size_t heat = 4 + 24 + 8 * (V + 1) + 14 * 8 * (L + 1);  // item 20 starts here
  EXPECT_EQ(f64(heat + 3 * 8 + 2 * 8), -2.0);                        // T0 of layer 2
  EXPECT_EQ(f64(heat + 7 * 3 * 8), 600.0);                           // one heat step
  // The heat items are not in one block. The step length follows the vectors, while the last four
  // items close the file and are easiest to find from its end.
  const std::size_t end = bytes.size();
  EXPECT_EQ(f64(end - 8), -4.0);   // surface temperature
  EXPECT_EQ(f64(end - 16), -4.0);  // air temperature
  std::int32_t perStep = 0;
  std::memcpy(&perStep, bytes.data() + end - 20, 4);
  EXPECT_EQ(perStep, 2);
  EXPECT_EQ(f64(end - 28), 6.0);

  const double theta[3] = {0, 0.31, 0.32}, se[3] = {0, 1, 1}, t[3] = {0, -0.5, -1.5}, lambda[3] = {0, 1.6, 1.7},
               latent[3] = {0, 0, 0}, cap[3] = {0, 2.1e6, 2.2e6};
  DumpCurrent current;
  // Six quantities are compared, one fewer than the stored heat vectors: the heat flux goes to the
  // binary file but has no line in the text. The stored water content comes from Take, not from
  // heatVectors.
  current.heat = {theta, se, t, lambda, latent, cap};
  current.surfaceTemperature = -3.5;
  ASSERT_TRUE(WriteDumpTextFile(dir.File("h.dmp_asc"), snap, current));
  EXPECT_EQ(test::ReadFile(dir.File("h.dmp_asc")),
            "this file contains some values in human readabel format for layered snow model and heat transfer model\n"
            "     theta_sl 0.31\t0.32\t\n"
            "dump.theta_sl 0.3\t0.3\t\n"
            "     SE_sl 1\t1\t\n"
            "dump.SE_sl 0.9\t0.9\t\n"
            "     temper_sl -0.5\t-1.5\t\n"
            "dump.temper_sl -1\t-2\t\n"
            "     lambda_sl 1.6\t1.7\t\n"
            "dump.lambda_sl 1.5\t1.5\t\n"
            "     dEOverdT_sl 0\t0\t\n"
            "dump.dEOverdT_sl 0\t0\t\n"
            "     heatcap_sl 2.1e+06\t2.2e+06\t\n"
            "dump.heatcap_sl 2e+06\t2e+06\t\n"
            "    Tsurf -3.5\t\n"
            "dump.Tsurf -4\t\n");
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
