// The superposition sub-model's section: entity count, switch, region grid and the
// failures at construction, which leave nothing behind in the grid table.
#include "meteo/regional_superposition_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meteo/region_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CapturedLog;
using test::RegionGridModel;

// A complete block named warm that takes one input, temperature, with weight 2 for region code 1.
// It fits the setup in SuperpositionRun, where code 1 is the one known region, so a section that
// holds this block and a count of 1 can be built.
const std::string kEntity =
    "warm {\n entityinputgrid = temperature;\n regions = 1;\n weights = 2;\n"
    " outputgrid = warm.asc;\n writecode = 0;\n outputtable = warm.stat;\n statcode = 2001;\n}\n";

// Holds what one construction needs. The order of the members matters: model is built from dir,
// and rs comes last so that it is destroyed first, while the context, settings and rank table it
// was built with still exist. Region code and region weight are 1 in every cell, so an output cell
// is simply input times entity weight.
struct SuperpositionRun {
  explicit SuperpositionRun(const std::string& name) : dir(name), model(dir) {
    model.AddGrid("regression_regions", [](int, int) { return 1.0; });
    model.AddGrid("regression_weights1", [](int, int) { return 1.0; });
    model.AddGrid("temperature", [](int r, int c) { return r + 0.25 * c; });
    settings.registry = model.registry.Entries();
    settings.registrySize = model.registry.Capacity();
    settings.regionCount = 1;
    settings.maxRegionCode = 1;
    // Points at the member below, so a run must stay where it was created; a copy would still
    // refer to the first object's table. Code 1 has rank 1, and entry 0 only fills the place of
    // code 0.
    settings.regionRankTable = &rankOfCode;
  }
  // The code thrown by the construction from `section`, 0 when it succeeds.
  int Construct(const std::string& section) {
    model.WriteControlFile(section);
    // The control file has to be written first because the constructor reads it. When the
    // constructor throws, the assignment does not happen and rs stays null, so rs may be used only
    // after a result of 0.
    return test::ThrownCode([&] { rs = std::make_unique<RegionalSuperposition>(model.context, settings); });
  }
  test::ScratchDir dir;
  RegionGridModel model;
  std::vector<int> rankOfCode{0, 1};
  RegionalSuperpositionSettings settings;
  std::unique_ptr<RegionalSuperposition> rs;
};

TEST(RegionalSuperpositionModel, SwitchAndEntityCount) {
  {
    // Switched off: the blocks are not read (here they could not be) and nothing is registered.
    SuperpositionRun run("rs_off");
    // The open block would give code 17 if it were read, as in the failure cases below, so a
    // result of 0 shows that the switch is looked at first.
    ASSERT_EQ(run.Construct("[RegionalSuperposition]\n0\n60\nNumberOfEntities = 1;\nbroken {\n"), 0)
        << run.model.log.Text();
    EXPECT_EQ(run.rs->EntityCount(), 0);
    EXPECT_EQ(run.rs->RunTimeStep(1, 2, 3, 2000), 0);
    EXPECT_EQ(run.rs->currentDay, 2);  // the date is stored all the same
    EXPECT_EQ(run.model.registrar.FindGrid("broken"), 0);
  }
  {
    SuperpositionRun run("rs_zero");
    ASSERT_EQ(run.Construct("[RegionalSuperposition]\n1\n60\nNumberOfEntities = 0;\n"), 0) << run.model.log.Text();
    EXPECT_EQ(run.rs->EntityCount(), 0);
    // These two calls have no expected value: they must get through an empty entity list without
    // throwing.
    run.rs->RunTimeStep(1, 2, 3, 2000);
    run.rs->WriteOutput();
  }
  {
    SuperpositionRun run("rs_one");
    ASSERT_EQ(run.Construct("[RegionalSuperposition]\n1\n60\nNumberOfEntities = 1;\n" + kEntity), 0)
        << run.model.log.Text();
    // FindGrid gives 0 for an unknown name, so valid indices start at 1. The index is kept because
    // the slot is looked at again after DeleteModule.
    const int index = run.model.registrar.FindGrid("warm");
    ASSERT_GT(index, 0);
    EXPECT_EQ(run.model.table[index].fileName, "warm.asc");
    run.rs->RunTimeStep(1, 2, 3, 2000);
    // Temperature in cell (2, 2) is 2 + 0.25 * 2 = 2.5; times region weight 1 and entity weight 2
    // this gives 5.
    EXPECT_DOUBLE_EQ(run.rs->Entity(0).OutputGrid()[2][2], 2.0 * (2 + 0.5));
    run.rs->DeleteModule();
    EXPECT_EQ(run.rs->EntityCount(), 0);
    EXPECT_TRUE(run.model.table[index].IsFree());
  }
}

TEST(RegionalSuperpositionModel, FailuresAtConstruction) {
  const struct {
    const char* name;
    std::string section;
    int code;
    std::string text;
  } cases[] = {
      {"no section", "[other]\n1\n", 17, "[RegionalSuperposition]"},
      {"no entity count", "[RegionalSuperposition]\n1\n60\nEntities = 1;\n" + kEntity, 133,
       "could not read \"NumberOfEntities\" keyword in section [RegionalSuperposition]\n\n"},
      {"block without its end", "[RegionalSuperposition]\n1\n60\nNumberOfEntities = 1;\nwarm {\n regions = 1;\n", 17,
       "closing \"}\" "},
      {"second block fails",
       "[RegionalSuperposition]\n1\n60\nNumberOfEntities = 2;\n" + kEntity +
           "cold {\n entityinputgrid = temperature;\n regions = 2;\n weights = 1;\n}\n",
       134, "region on position 1 was read as 2"},
  };
  for (const auto& c : cases) {
    // c refers into the array, so the difference is its index and the cases get the names
    // rs_fail_0 to rs_fail_3.
    SuperpositionRun run(std::string("rs_fail_") + std::to_string(&c - cases));
    EXPECT_EQ(run.Construct(c.section), c.code) << c.name << run.model.log.Text();
    EXPECT_TRUE(run.model.log.Contains(c.text)) << c.name << run.model.log.Text();
    // The first entity of a failing section is taken back with its grid and statistics.
    EXPECT_EQ(run.model.registrar.FindGrid("warm"), 0) << c.name;
    EXPECT_TRUE(run.model.registry.Entries()[0].IsFree()) << c.name;
  }
}

TEST(RegionalSuperpositionModel, SwitchedOnWithoutRegionGridStopsAtConstruction) {
  // Two forms of a missing region grid: a count of 0 with no rank table, and a count of 1 whose
  // rank table is empty. Both must end in the same code.
  for (int regionCount : {0, 1}) {
    SuperpositionRun run("rs_noregion_" + std::to_string(regionCount));
    std::vector<int> none;
    run.settings.regionCount = regionCount;
    run.settings.maxRegionCode = 0;
    run.settings.regionRankTable = regionCount == 0 ? nullptr : &none;
    EXPECT_EQ(run.Construct("[RegionalSuperposition]\n1\n60\nNumberOfEntities = 1;\n" + kEntity),
              RegionalSuperposition::kNoRegionGridCode);
    EXPECT_TRUE(run.model.log.Contains("has no region grid (regression_regions)")) << run.model.log.Text();
    EXPECT_EQ(run.model.registrar.FindGrid("warm"), 0);
  }
  // Without entities there is nothing to weight: no failure.
  SuperpositionRun run("rs_noregion_empty");
  run.settings.regionCount = 0;
  run.settings.regionRankTable = nullptr;
  EXPECT_EQ(run.Construct("[RegionalSuperposition]\n1\n60\nNumberOfEntities = 0;\n"), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
