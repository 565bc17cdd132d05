/*
 * Builds the surroundings a routing description needs and hands out descriptions that point into
 * them. Each one made in a test shares the fixture's log, area arrays and code table, so an area
 * check by one changes what the next one reads. Messages land in a string stream, where tests can
 * search them.
 */
#pragma once
// A routing description on its own: sub-basin codes 10, 20, 30, 40 with indices 1..4 and
// area fractions 0.1..0.4 of a 100 km2 domain.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"
#include "support/test_files.h"

namespace kalmo::test {

// Sub-basin codes 10, 20, 30, 40 have indices 1..4.
class RoutingClassTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    settings.log = log.get();
    codeIndex.assign(41, 0);
    for (int i = 1; i <= 4; ++i) codeIndex[static_cast<std::size_t>(10 * i)] = i;
    abfrel.areaFraction = {100.0, 0.1, 0.2, 0.3, 0.4};
    abfrel.relativeAreaFactor.assign(5, 1.0);
  }

  std::unique_ptr<routingclass> Make(RoutingElementCounts counts, int code = 40, double area = 100.0,
                                     double factor = 1.0, double timeStep = 60.0, int tracers = 0) {
    // Starts at -1, so that the check for 0 fails if the constructor leaves it unset.
    int error = -1;
    auto r = std::make_unique<routingclass>(error, log.get(), settings, 4, timeStep, area, factor, counts, code,
                                            &abfrel, &codeIndex, tracers, tracers > 0 ? &tracerTable : nullptr, 0, 0);
    EXPECT_EQ(error, 0);
    r->reportDirectory = dir.Path().string() + "/";
    return r;
  }

  static ChannelValues Channel(double depth = 0.5) { return {2, 5, 4, 20, depth, 30, 15, 0.001, 5000, 25}; }

  // Declared before the log and so destroyed after it: directory and console stream outlive the
  // log that uses them.
  ScratchDir dir{"routingclass"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  SubmodelContext settings;
  std::vector<int> codeIndex;
  RelativeAreaArrays abfrel;
  TracerTable tracerTable;  // handed over when a routing has tracers
};

}  // namespace kalmo::test
