// A state grid copied as netCDF beside the plain grid of the same name (the set-up's cold start
// grid) must not lose to it: of two forms the one written later is read, and two written at the
// same moment are refused rather than guessed.

#include "framework/grid_file_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

namespace fs = std::filesystem;

TEST(GridFileForm, TheLaterWrittenOfTwoFormsIsRead) {
  struct Case {
    std::string name;
    std::optional<int> plainSeconds, netcdfSeconds;  // modification times; none: no such file
    bool netcdfRead;
    bool bothNamed;
    bool tie;
  };
  const std::vector<Case> cases{
      {"plain only", 100, std::nullopt, false, false, false},
      {"netCDF only", std::nullopt, 100, true, false, false},
      {"netCDF written later", 100, 200, true, true, false},
      {"plain written later", 200, 100, false, true, false},
      {"both at one moment", 100, 100, false, true, true},
      {"neither", std::nullopt, std::nullopt, false, false, false},
  };
  test::ScratchDir dir("grid_file_form");
  const auto epoch = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = dir.File(std::to_string(&c - cases.data()) + "_surface_storage.asc");
    const std::string netcdf = plain + ".nc";
    for (const auto& [file, seconds] : {std::pair{plain, c.plainSeconds}, std::pair{netcdf, c.netcdfSeconds}}) {
      if (!seconds) continue;
      test::WriteFile(file, "grid\n");
      fs::last_write_time(file, epoch + std::chrono::seconds(*seconds));
    }
    const GridFileChoice choice = ChooseGridFile(plain);
    EXPECT_EQ(choice.path, c.netcdfRead ? netcdf : plain);
    EXPECT_EQ(choice.tie, c.tie);
    EXPECT_EQ(choice.passedOver.empty(), !c.bothNamed);
    if (c.bothNamed && !c.tie) {
      EXPECT_EQ(GridFileChoiceWarning(choice), "the grid " + choice.path + " and " + choice.passedOver +
                                                   " both exist: " + choice.path +
                                                   " is read, the later written of the two; remove the other one if "
                                                   "it is the one meant");
      EXPECT_EQ(choice.passedOver, c.netcdfRead ? plain : netcdf);
    }
    if (c.tie) EXPECT_NE(GridFileTieProblem(choice).find(plain + " exists also as " + netcdf), std::string::npos);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
