// The parts of the application that read text: the command of a synchronisation file and the
// dump options of the command line.

#include "app/modell_application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meteo/meteo_file_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(SynchronisationFile, CommandOfTheFirstLine) {
  const struct {
    const char* line;
    int state;
  } cases[] = {
      {"Command=SaveAndContinue;", 3},  // also contains "Continue": the longer word decides
      {"Command=Continue;", 0},
      {"Command=Finish;", 1},
      {"Command=StopWithoutSaving;", 2},
      {"some text Command=Finish and more", 1},
      {"Command=Finish_Now;", 1},
      {"Command=Fin;", -1},
      {"Command=;Finish", -1},  // the word ends at the first character that is not a letter, digit or _
      {"Finish", -1},           // no "Command="
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ModellApplication::CommandFromSyncLine(c.line), c.state) << c.line;
}

TEST(DumpOptions, FirstRuleOfEachArgumentDecides) {
  test::ScratchDir dir("dump_options");
  test::CapturedLog log(dir);
  const struct {
    std::vector<std::string> args;
    int dump, close, repair;
    long long max;
    int code;
  } cases[] = {
      {{"run.ctl"}, 0, 0, 0, 0, 0},
      {{"run.ctl", "-dumpmode:7"}, 1, 0, 0, 7, 0},
      {{"-dumpmode", "run.ctl"}, 1, 0, 0, 0, 0},
      {{"-dumpmode-closeAfterDump"}, 1, 0, 0, 0, 0},
      {{"-closeAfterDump", "-repairAfterDump"}, 0, 1, 1, 0, 0},
      {{"-dumpmode:x"}, 1, 0, 0, 0, 1061},
      {{"-dumpmode:"}, 1, 0, 0, 0, 1061},
      {{"-dumpmode:-2"}, 1, 0, 0, 0, 1061},
      {{"-dumpmode:99999999999999999999"}, 1, 0, 0, 0, 1061},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "kalmo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    int dump = 0, close = 0, repair = 0;
    std::int64_t max = 0;
    const int code = test::ThrownCode([&] {
      ModellApplication::ParseDumpOptions(*log, static_cast<int>(argv.size()), argv.data(), dump, close, repair, max);
    });
    EXPECT_EQ(code, c.code) << args.back();
    EXPECT_EQ(dump, c.dump) << args.back();
    EXPECT_EQ(close, c.close) << args.back();
    EXPECT_EQ(repair, c.repair) << args.back();
    if (code == 0) {
      EXPECT_EQ(max, c.max) << args.back();
    }
  }
  EXPECT_TRUE(log.Contains("max dumpfiles given in argument -dumpmode:7 read as 7"));
  EXPECT_TRUE(log.Contains("Error in argument list: invalid number of max dumpfiles given in argument -dumpmode:x"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
