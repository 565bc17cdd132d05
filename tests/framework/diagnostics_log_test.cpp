#include "framework/diagnostics_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::ReadFile;
using test::ScratchDir;

// The `line` elements between the start and the end line.
std::vector<std::string> EntryLines(const std::string& xml) {
  std::vector<std::string> lines;
  std::istringstream in(xml);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\t<line", 0) == 0 && line.find("Kalmo start at") == std::string::npos &&
        line.find("Kalmo finished at") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(DiagnosticsLog, FileNameGetsRankBeforeLastDot) {
  ScratchDir dir("diag_names");
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {dir.File("a.b.xml"), dir.File("a.b_0.xml")},
      {dir.File("run.diag"), dir.File("run_0.xml")},
      {dir.File("diag"), dir.File("diag_0.xml")},
  };
  for (const auto& c : cases) {
    DiagnosticsLog log(c.given, 4);
    EXPECT_EQ(log.FileName(), c.expected);
  }
}

TEST(DiagnosticsLog, EmptyNameUsesDefault) {
  std::ostringstream console;
  {
    DiagnosticsLog log("", 4);
    EXPECT_EQ(log.FileName(), "Kalmo_Diag_0.xml");
  }
  std::remove("Kalmo_Diag_0.xml");
}

TEST(DiagnosticsLog, UnopenableNameFallsBackToDefaultWithoutRank) {
  std::remove("Kalmo_Diag.xml");
  {
    DiagnosticsLog log("no/such/dir/x.xml", 4);
    EXPECT_EQ(log.FileName(), "Kalmo_Diag.xml");
  }
  EXPECT_NE(ReadFile("Kalmo_Diag.xml").find("</Diag>"), std::string::npos);
  std::remove("Kalmo_Diag.xml");
}

TEST(DiagnosticsLog, ConsoleAndFileFormsOfAnEntry) {
  ScratchDir dir("diag_forms");
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("d.xml"), 4);
    log.SetConsole(&console);
    log << "WARNING: a\nb" << "[end-entry]";
    log << "INFO: x & y < z \"q\" 'a' ----------" << "[end-entry]";
  }
  EXPECT_EQ(console.str(), "a\nb\n(mpi-rank  0) x & y < z \"q\" 'a' ----------\n(mpi-rank  0) ");
  const auto lines = EntryLines(ReadFile(dir.File("d_0.xml")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\t<line level=\"2\" description= \"a;b\"/>");
  EXPECT_EQ(lines[1], "\t<line level=\"3\" description= \"x &amp; y &lt; z &quot;q&quot; &apos;a&apos; --\"/>");
}

TEST(DiagnosticsLog, LevelFilterKeepsExactlyTheEntriesItShould) {
  struct Fragment {
    const char* text;
    bool isNumber = false;
  };
  const struct Case {
    const char* name;
    int maxLevel;
    std::vector<Fragment> fragments;
    std::vector<std::string> expected;
  } cases[] = {
      {"debug hidden at 3", 3, {{"DEBUG: hidden[end-entry]"}, {"INFO: shown[end-entry]"}},
       {"\t<line level=\"3\" description= \"shown\"/>"}},
      {"number opens debug", 4, {{"", true}, {"[end-entry]"}}, {"\t<line level=\"4\" description= \"42\"/>"}},
      {"lone end marker", 4, {{"[end-entry]"}}, {"\t<line level=\"4\" description= \"\"/>"}},
      {"prefix closes previous", 4, {{"ERROR: e"}, {"INFO: i"}, {"[end-entry]"}},
       {"\t<line level=\"1\" description= \"e\"/>", "\t<line level=\"3\" description= \"i\"/>"}},
      {"skip never in file", 4, {{"SKIP: s[end-entry]"}, {"FATAL: f[end-entry]"}},
       {"\t<line level=\"0\" description= \"f\"/>"}},
      {"fatal only", 0, {{"ERROR: e[end-entry]"}, {"FATAL: f[end-entry]"}, {"WARNING: w[end-entry]"}},
       {"\t<line level=\"0\" description= \"f\"/>"}},
      {"prefix only at start", 4, {{"INFO: an ERROR: inside[end-entry]"}},
       {"\t<line level=\"3\" description= \"an ERROR: inside\"/>"}},
      {"continuation keeps level", 2, {{"WARNING: w "}, {"more"}, {"[end-entry]"}, {"INFO: i[end-entry]"}},
       {"\t<line level=\"2\" description= \"w more\"/>"}},
  };
  ScratchDir dir("diag_filter");
  for (const Case& c : cases) {
    std::ostringstream console;
    {
      DiagnosticsLog log(dir.File("f.xml"), c.maxLevel);
      log.SetConsole(&console);
      for (const Fragment& f : c.fragments) {
        if (f.isNumber) {
          log << 42;
        } else {
          log << f.text;
        }
      }
    }
    EXPECT_EQ(EntryLines(ReadFile(dir.File("f_0.xml"))), c.expected) << c.name;
  }
}

TEST(DiagnosticsLog, SkipGoesToConsoleWithoutPrefix) {
  ScratchDir dir("diag_skip");
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("s.xml"), 4);
    log.SetConsole(&console);
    log << "SKIP: quiet" << "[end-entry]";
  }
  EXPECT_EQ(console.str(), "quiet\n(mpi-rank  0) ");
}

TEST(DiagnosticsLog, FileIsWellFormedXml) {
  ScratchDir dir("diag_xml");
  {
    DiagnosticsLog log(dir.File("w.xml"), 4);
    std::ostringstream console;
    log.SetConsole(&console);
    log << "FATAL: & < > ' \" \n line two --- \x01 end" << "[end-entry]";
    log << "WARNING: name " << std::string("file<&>.asc") << " value " << 3.5 << std::setw(5) << 7
        << "[end-entry]";
    // Latin-1 station and file names, a cut sequence, an overlong form, a surrogate, and
    // valid UTF-8 that must stay as it is.
    log << "WARNING: station "
        << std::string(
               "M\xfcnchen \xc4u\xdf"
               "ere")
        << " file "
        << std::string(
               "d\xe9"
               "bit.asc \xc3 \xe2\x82 \xc0\xaf \xed\xa0\x80 \x85 \xff")
        << " kept " << std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa7") << "[end-entry]";
    log << "INFO: left open";
  }
  const std::string xml = ReadFile(dir.File("w_0.xml"));
  EXPECT_NE(xml.find("station M\xc3\xbcnchen \xc3\x84u\xc3\x9f"
                     "ere file d\xc3\xa9"
                     "bit.asc \xc3\x83 \xc3\xa2?"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(" kept \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xa7"), std::string::npos) << xml;
  EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='UTF-8'?>\n<Diag version=\"1.2\" xmlns=\"", 0), 0u);
  EXPECT_NE(xml.find("description= \"left open\"/>\n\t<line level=\"3\" description= \"Kalmo finished at "),
            std::string::npos);
  const std::string cmd = "xmllint --noout '" + dir.File("w_0.xml") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << xml;
}

// A FATAL entry is one line on the error stream as well, with the rank, its numbers and its
// text over several lines; no other level goes there. A process's own entries are in its file
// already, so rank 0 keeps none to hand on.
TEST(DiagnosticsLog, FatalEntryIsOneLineOnTheErrorStream) {
  ScratchDir dir("diag_fatal_stderr");
  std::ostringstream console, errors;
  DiagnosticsLog log(dir.File("d.xml"), 4);
  log.SetConsole(&console);
  log.SetErrorStream(&errors);
  log << "WARNING: not this" << "[end-entry]";
  log << "FATAL: value " << 1200 << " in\nline " << std::string("x.txt") << " [end-entry]";
  log << "ERROR: nor this" << "[end-entry]";
  log << "FATAL: first" << "INFO: second";
  log << "[end-entry]";
  EXPECT_EQ(errors.str(), "(mpi-rank  0) FATAL: value 1200 in line x.txt\n(mpi-rank  0) FATAL: first\n");
  EXPECT_TRUE(log.TakeFatalTexts().empty());
}

// On a console where standard output and error meet, each FATAL's two copies stand on lines
// of their own: the console copy ends its line before the copy on standard error is written.
TEST(DiagnosticsLog, FatalCopiesOnASharedConsoleKeepToTheirLines) {
  ScratchDir dir("diag_fatal_shared_console");
  std::ostringstream terminal;
  DiagnosticsLog log(dir.File("d.xml"), 4);
  log.SetConsole(&terminal);
  log.SetErrorStream(&terminal);
  log << "INFO: start" << "[end-entry]";
  log << "FATAL: no cell in " << std::string("zones.asc") << " (4 .. 8)" << "[end-entry]";
  log << "INFO: after" << "[end-entry]";
  EXPECT_EQ(terminal.str(),
            "start\n(mpi-rank  0) no cell in zones.asc (4 .. 8)\n(mpi-rank  0) FATAL: no cell in zones.asc (4 .. 8)\n"
            "(mpi-rank  0) after\n(mpi-rank  0) ");
}

// Another process's failure closes rank 0's file at once: an entry this process had begun is
// closed, the other process's entries follow with its rank, then the end of the file; what
// this process writes afterwards reaches its console only.
TEST(DiagnosticsLog, FailureOfAnotherProcessClosesTheFile) {
  ScratchDir dir("diag_close_failure");
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("d.xml"), 4);
    log.SetConsole(&console);
    log << "INFO: waiting for ";
    log.CloseWithFailureOf(2, 71, {"bad <value> in a file", "Program aborted with exit code 71"});
    log << "the others" << "[end-entry]";
  }
  const std::string xml = ReadFile(dir.File("d_0.xml"));
  const auto lines = EntryLines(xml);
  ASSERT_EQ(lines.size(), 3u) << xml;
  EXPECT_EQ(lines[0], "\t<line level=\"3\" description= \"waiting for \"/>");
  EXPECT_EQ(lines[1], "\t<line level=\"0\" description= \"mpi-rank 2: bad &lt;value&gt; in a file\"/>");
  EXPECT_EQ(lines[2], "\t<line level=\"0\" description= \"mpi-rank 2: Program aborted with exit code 71\"/>");
  EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
  EXPECT_EQ(xml.find("others"), std::string::npos);
  EXPECT_NE(console.str().find("FATAL on mpi-rank 2: bad <value> in a file"), std::string::npos);
  EXPECT_NE(console.str().find("others"), std::string::npos);
}

// A deferred file is not touched before it is attached: an earlier file of the name keeps its
// bytes; attached, the entries from the start go beside it until the set-up has completed, and
// then replace it. Withheld (it lies in a folder another run holds), it is never written, and a
// file the log had to create for its check goes again.
TEST(DiagnosticsLog, DeferredFileWaitsForAttachOrIsWithheld) {
  ScratchDir dir("diag_deferred");
  std::ostringstream console;
  const std::string earlier = "<?xml version='1.0'?>\n<Diag>\n\t<line level=\"3\" description= \"other run\"/>\n";
  const std::vector<std::string> both = {"\t<line level=\"3\" description= \"before the lock\"/>",
                                         "\t<line level=\"3\" description= \"after the lock\"/>"};
  {
    std::ofstream(dir.File("d_0.xml")) << earlier;
    DiagnosticsLog log(dir.File("d.xml"), 4, true);
    log.SetConsole(&console);
    log << "INFO: before the lock" << "[end-entry]";
    EXPECT_EQ(ReadFile(dir.File("d_0.xml")), earlier);
    log.AttachFile();
    log << "INFO: after the lock" << "[end-entry]";
    EXPECT_EQ(ReadFile(dir.File("d_0.xml")), earlier);
    EXPECT_EQ(EntryLines(ReadFile(dir.File("d_0.setup.xml"))), both);
    log.SetupCompleted();
    EXPECT_FALSE(std::filesystem::exists(dir.File("d_0.setup.xml")));
    EXPECT_EQ(EntryLines(ReadFile(dir.File("d_0.xml"))), both);
  }
  EXPECT_TRUE(ReadFile(dir.File("d_0.xml")).ends_with("</Diag>\n"));

  {
    std::ofstream(dir.File("h_0.xml")) << earlier;
    DiagnosticsLog log(dir.File("h.xml"), 4, true);
    log.SetConsole(&console);
    log.WithholdFileInside(dir.Path().string());
    log << "FATAL: the folder is in use" << "[end-entry]";
    log.AttachFile();
  }
  EXPECT_EQ(ReadFile(dir.File("h_0.xml")), earlier);
  {
    DiagnosticsLog log(dir.File("new.xml"), 4, true);
    log.SetConsole(&console);
    log.WithholdFileInside(dir.Path().string() + "/");
  }
  EXPECT_FALSE(std::ifstream(dir.File("new_0.xml")).good());
  // A folder elsewhere does not withhold it.
  {
    DiagnosticsLog log(dir.File("o.xml"), 4, true);
    log.SetConsole(&console);
    log.WithholdFileInside(dir.File("elsewhere"));
    log << "FATAL: refused" << "[end-entry]";
  }
  EXPECT_NE(ReadFile(dir.File("o_0.xml")).find("refused"), std::string::npos);
  EXPECT_NE(console.str().find("is left as it is"), std::string::npos);
}

// While quiet, entries without a prefix (and DEBUG ones) are dropped from console and file,
// numbers and names inside them too; FATAL to INFO entries pass.
TEST(DiagnosticsLog, QuietScopeDropsOnlyUnprefixedEntries) {
  ScratchDir dir("diag_quiet");
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("q.xml"), 4);
    log.SetConsole(&console);
    {
      const DiagnosticsLog::QuietScope quiet(log);
      log << "write " << std::string("a.stat");
      log << "(" << 40L << " of " << 2097152 << " buffer-bytes)[end-entry]";
      log << "DEBUG: detail" << "[end-entry]";
      log << "WARNING: kept " << 3 << "[end-entry]";
      log << 7 << "[end-entry]";
    }
    log << "write " << std::string("b.stat") << "[end-entry]";
  }
  EXPECT_EQ(console.str(), "kept 3\n(mpi-rank  0) write b.stat\n(mpi-rank  0) ");
  EXPECT_EQ(EntryLines(ReadFile(dir.File("q_0.xml"))),
            (std::vector<std::string>{"\t<line level=\"2\" description= \"kept 3\"/>",
                                      "\t<line level=\"4\" description= \"write b.stat\"/>"}));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
