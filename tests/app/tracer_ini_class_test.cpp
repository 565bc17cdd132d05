/*
 * Checks how the tracer section of a control file becomes a table of tracer records, and which
 * error codes and messages faulty input gives. Read writes a control file from a count line and
 * tracer lines, constructs tracer_ini_class on it and returns the code the constructor set. The
 * constructor also sets the fixture's tracerCount and tracerTable, which the tests check together
 * with the captured console text. The table belongs to the tracer object, so tracerTable can be
 * used only while that object lives.
 */
#include "app/tracer_ini_class.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The items every tracer line needs apart from the two key words and half_time.
const std::string kItems =
    " min_conc = 0.5 soilini = 1.5 gwini = 2.5 statcode = 5 gridcode = 12 path = out/ statext = .st gridext = .gr"
    " max_conc = 3";

// An object is shut down with DeleteModule before it is replaced or the test ends, even when its
// constructor reported a fault, since the object exists in that case too.
class TracerTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  void TearDown() override {
    if (tracers) tracers->DeleteModule();
  }

  // Reads [substance_transport] with the given count line and tracer lines; returns the error code.
  int Read(const std::string& count, const std::vector<std::string>& lines) {
    // Another section stands in front, so the reader has to search for its own. A blank line and
    // [end] follow the tracer lines, so a count that is too high finds no further tracer.
    std::string text = "[other]\n1\n\n[substance_transport]\n" + count + "\n";
    for (const auto& l : lines) text += l + "\n";
    test::WriteFile(dir.File("run.ctl.intern"), text + "\n[end]\n");
    if (tracers) tracers->DeleteModule();
    // Emptied just before the construction, so that Logged sees only the messages of this read.
    console.str("");
    // No successful read leaves -1 or null behind, so a test can tell whether the constructor set
    // these two. The old pointer would also refer to the table of the object that is about to be
    // replaced.
    tracerCount = -1;
    tracerTable = nullptr;
    int errorCode = 0;
    // Faults come back through errorCode and not as an exception, so the new object is stored even
    // after a fault. The previous one is destroyed only when the new one is complete.
    tracers = std::make_unique<tracer_ini_class>(errorCode, log.get(), dir.File("run.ctl.intern"), tracerCount,
                                                 tracerTable, false, false, false, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, 0, nullptr);
    return errorCode;
  }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // The log is declared before the tracer object and therefore outlives it, which matters because
  // the object is given a plain pointer to the log.
  test::ScratchDir dir{"tracer_ini"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<tracer_ini_class> tracers;
  int tracerCount = -1;
  TracerTable* tracerTable = nullptr;
};

TEST_F(TracerTest, ReadsEveryItemInAnyOrder) {
  // The lines vary the order of the items, the blanks around the equals sign and the blank before
  // the d of half_time. kItems ends with max_conc = 3, so the Kg/Kg added to the third line is the
  // unit of that value, accepted in mixed case.
  ASSERT_EQ(Read("3 number of tracers",
                 {"Chlorid non_radioactive half_time = 5 d evaporating min_conc = 0.0 soilini = 0.1 gwini=0.2 "
                  "statcode = 5 gridcode = 1 path = /data/out/ statext = .chl gridext = .cgrd max_conc = 2.5",
                  "  N gridext = g statext = s path = p gridcode = 21 statcode = 0 soilini = 5 gwini = 4 "
                  "max_conc = 3 mg/l min_conc=1 non_evaporating half_time = 12.5d radioactive",
                  "TRITIUM radioactive half_time=4500 d evaporating" + kItems + " Kg/Kg"}),
            0);
  ASSERT_EQ(tracerCount, 3);
  ASSERT_EQ(tracerTable, &tracers->Table());
  // Tracers are numbered from 1, so three of them need four elements, and element 0 stays blank.
  ASSERT_EQ(tracerTable->size(), 4u);
  const TracerRecord& empty = (*tracerTable)[0];
  EXPECT_TRUE(empty.name.empty());
  EXPECT_EQ(empty.half_time, 0.0);

  const TracerRecord& a = (*tracerTable)[1];
  // The name is turned to lower case and cut to three characters; a shorter one is filled up with
  // underscores, so Chlorid becomes chl and N becomes n__.
  EXPECT_EQ(a.name, "chl");
  EXPECT_EQ(a.radioactive, 0);
  EXPECT_EQ(a.half_time, -9999.0);  // not radioactive, whatever the line says
  EXPECT_EQ(a.evaporating, 1);
  EXPECT_EQ(a.min_conc, 0.0);
  EXPECT_EQ(a.max_conc, 2.5);  // no unit: kg/kg
  EXPECT_EQ(a.soilini, 0.1);
  EXPECT_EQ(a.gwini, 0.2);
  EXPECT_EQ(a.statcode, 5);
  EXPECT_EQ(a.gridcode, 1);
  EXPECT_EQ(a.path, "/data/out/");
  EXPECT_EQ(a.statext, ".chl");
  EXPECT_EQ(a.gridext, ".cgrd");
  EXPECT_EQ(a.decayFactor, 0.0);

  const TracerRecord& b = (*tracerTable)[2];
  EXPECT_EQ(b.name, "n__");
  EXPECT_EQ(b.radioactive, 1);
  EXPECT_EQ(b.half_time, 12.5);
  EXPECT_EQ(b.evaporating, 0);
  EXPECT_EQ(b.min_conc, 1.0);
  EXPECT_EQ(b.max_conc, 3.0);  // as written, the unit is not converted
  EXPECT_EQ(b.soilini, 5.0);
  EXPECT_EQ(b.gwini, 4.0);
  EXPECT_EQ(b.gridcode, 21);
  EXPECT_EQ(b.path, "p");

  EXPECT_EQ((*tracerTable)[3].name, "tri");
  EXPECT_EQ((*tracerTable)[3].half_time, 4500.0);
  EXPECT_TRUE(Logged("reading parameters for tracer 3 ..."));
  EXPECT_TRUE(Logged("done."));
}

TEST_F(TracerTest, CountLimits) {
  // A count of 0 is valid and still yields a table, which then holds just the blank element 0.
  ASSERT_EQ(Read("0", {}), 0);
  EXPECT_EQ(tracerCount, 0);
  ASSERT_NE(tracerTable, nullptr);
  EXPECT_EQ(tracerTable->size(), 1u);

  std::vector<std::string> nine;
  // The names a to i become a__ to i__ and so differ in their three characters, as they must:
  // equal short names are refused with code 59. Nine is the largest count accepted; 10 gives code
  // 58.
  for (char c = 'a'; c < 'a' + 9; ++c) nine.push_back(std::string(1, c) + " non_radioactive evaporating" + kItems);
  ASSERT_EQ(Read("9", nine), 0);
  EXPECT_EQ(tracerCount, 9);
  EXPECT_EQ((*tracerTable)[9].name, "i__");
}

TEST_F(TracerTest, FaultsGiveTheirEntryAndCode) {
  // A complete valid line for the cases to alter: substr(3) drops abc so that another name can go
  // in front, and text added at the end follows the value of max_conc, as in the case with mg/l
  // and a semicolon.
  const std::string ok = "abc non_radioactive evaporating" + kItems;
  // The longest path accepted has 299 characters: all 300 fail with code 56, while substr(1)
  // leaves 299 and passes.
  const std::string longPath(300, 'p');
  // The word after the max_conc value is taken as its unit, so max_conc = 2 soilini fails on
  // soilini. statcode=5 is refused for want of blanks, although min_conc=1 is accepted. After a
  // valid gridcode a second one, gridcode = x, does no harm. kItems.substr(15) cuts off the
  // leading min_conc = 0.5, so that the case can supply its own faulty value.
  const struct {
    std::string count;
    std::vector<std::string> lines;
    int code;
    std::string message;
  } cases[] = {
      {"10", {}, 58, "not more than 9 tracer species are allowed at one time (they need a very lot of memory!)"},
      {"-1", {}, 17, "error in control file,  number of tracers in ; tracer_ini not found!"},
      {"nine", {}, 17, " number of tracers in ; tracer_ini: \"nine\" is not a whole number"},
      {"2",
       {"Chlorid" + ok.substr(3), "chl" + ok.substr(3)},
       59,
       "substance #2 and substance #1 have the same\nfirst 3 chars (lowercase) in its name (chl <-> chl)"},
      {"1",
       {"abc evaporating" + kItems},
       56,
       "tracer 1:\n need a key word \"radioactive\" or \"non_radioactive\"\n(may be, the number of tracers (1) is "
       "wrong?\n"},
      // one line too few: the missing line lacks every key word
      {"2",
       {ok},
       56,
       "tracer 2:\n need a key word \"radioactive\" or \"non_radioactive\"\n(may be, the number of "
       "tracers (2) is wrong?"},
      {"1",
       {"abc radioactive evaporating" + kItems},
       56,
       "error in tracer_info_table tracer 1: need a \"half_time = xxxx d\" sequence!"},
      {"1",
       {"abc radioactive evaporating" + kItems + " half_time 5 d"},
       56,
       "error reading half_time for tracer 1: no \"half_time =\" found!"},
      {"1", {"abc radioactive half_time = x d evaporating" + kItems}, 56, "error reading half_time for tracer 1"},
      {"1", {"abc radioactive evaporating" + kItems + " half_time = 5"}, 56, "error reading half_time for tracer 1"},
      {"1",
       {"abc radioactive half_time = 5 h evaporating" + kItems},
       56,
       "error reading half_time for tracer 1: no \"d\" for measure found!"},
      {"1",
       {"abc radioactive half_time = 0 d evaporating" + kItems},
       56,
       "error in half_time for tracer 1: must be greater than 0!"},
      {"1", {"abc radioactive half_time = -2 d evaporating" + kItems}, 56, "must be greater than 0!"},
      {"1",
       {"abc non_radioactive" + kItems},
       56,
       "tracer 1:\n need a key word \"evaporating\" or \"non_evaporating\"\n(may be, the number of tracers (1) is "
       "wrong?"},
      {"1",
       {"abc non_radioactive evaporating soilini = 1 gwini = 1 max_conc = 1"},
       56,
       "error reading parameters for tracer 1:\nneed a key word \"min_conc = xxxx\""},
      {"1",
       {"abc non_radioactive evaporating min_conc = y" + kItems.substr(15)},
       56,
       "error reading min_conc for tracer 1"},
      {"1",
       {"abc non_radioactive evaporating statcode = 1 soilini = 1 gwini = 1 max_conc = 1 min_conc"},
       56,
       "error reading min_conc for tracer 1: no \"min_conc =\" found!"},
      {"1",
       {ok + " mg/l;"},
       56,
       "error reading max_conc for tracer 1:\nwrong measure (only mg/l, g/l or kg/kg resp. no measure are "
       "allowed!)\nread here: mg/l;"},
      {"1",
       {"abc non_radioactive evaporating max_conc = 2 soilini = 1 gwini = 1 min_conc = 0"},
       56,
       "read here: soilini"},
      {"1",
       {"abc non_radioactive evaporating min_conc = 0 gwini = 1 soilini = wet max_conc = 2"},
       56,
       "error reading soilini for tracer 1!"},
      {"1",
       {"abc non_radioactive evaporating soilini = 1 gwini = 1 min_conc = 0 statcode=5 max_conc = 1"},
       56,
       "error reading statcode for tracer 1:\nneed a key word \"statcode = xxxx\""},
      {"1", {"abc non_radioactive evaporating" + kItems + " kg/kg gridcode = x"}, 0, ""},
      {"1",
       {"abc non_radioactive evaporating gridcode = x soilini = 1 gwini = 1 min_conc = 0 statcode = 5 "
        "max_conc = 1"},
       56,
       "error reading gridcode for tracer 1!"},
      {"1",
       {"abc non_radioactive evaporating gridcode = 1 soilini = 1 gwini = 1 min_conc = 0 statcode = 5 path = " +
        longPath + " max_conc = 1"},
       56,
       "error reading path for tracer 1!"},
      {"1",
       {"abc non_radioactive evaporating gridcode = 1 soilini = 1 gwini = 1 min_conc = 0 statcode = 5 path = " +
        longPath.substr(1) + " statext = s gridext = g max_conc = 1"},
       0,
       ""},
  };
  // Each case goes through Read, which builds a new object and resets the outputs, so the result
  // of one case does not carry over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Read(c.count, c.lines), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
    if (c.code != 0) {
      // the places stay as they were
      EXPECT_EQ(tracerCount, -1);
      EXPECT_EQ(tracerTable, nullptr);
    }
  }
}

TEST_F(TracerTest, MissingSectionOrFile) {
  // The control file is written directly, since Read would add the section that has to be absent
  // here.
  test::WriteFile(dir.File("run.ctl.intern"), "[other]\n1\n");
  int errorCode = 0;
  tracers =
      std::make_unique<tracer_ini_class>(errorCode, log.get(), dir.File("run.ctl.intern"), tracerCount, tracerTable,
                                         false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(errorCode, 17);
  EXPECT_TRUE(Logged("error in control file, [substance_transport]; (EOF) not found!"));
  // Read is not used in this test, so the first object is shut down by hand before it is replaced;
  // TearDown does it for the second.
  tracers->DeleteModule();

  errorCode = 0;
  tracers =
      std::make_unique<tracer_ini_class>(errorCode, log.get(), dir.File("absent.intern"), tracerCount, tracerTable,
                                         false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  // A control file that cannot be opened has its own code, 28, apart from the 17 for a section not
  // found before the end of the file.
  EXPECT_EQ(errorCode, 28);
  EXPECT_TRUE(Logged("error opening " + dir.File("absent.intern")));
  // The pointer has been null since the fixture was created, so this shows that neither of the two
  // failures set it.
  EXPECT_EQ(tracerTable, nullptr);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
