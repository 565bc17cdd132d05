/*
 * Checks how a control file is compiled: definitions are collected and taken out, uses of symbols
 * replaced, comments cut and the // joins removed. The text cases go through CompileText on a
 * fresh compiler and compare the result, the thrown code and the console. The file cases go
 * through CompileSymbols, which writes a .tmp file and ends with the .intern copy, and the last
 * test uses the collective CompileControlFile on one process. A fault in the text throws 17, a
 * file that cannot be opened 28, and a copy that cannot be completed 11.
 */
#include "app/control_file_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// The line break in front belongs to the rule, so ErrorEntry adds none before it.
const std::string kRule = "\n-----------------------------------------------------------";

// The console form of one control-file error entry (prefix stripped, entry closed).
std::string ErrorEntry(const std::string& what, int lineNumber, const std::string& line) {
  // The entry ends with the prefix of the next one, "(mpi-rank  0) ", because the log writes it as
  // soon as an entry is closed. A caller passes line with its own line break where the message
  // quotes a source line, and without one where it quotes a symbol's value.
  return kRule + "\npossible error in control file!\n" + what + std::to_string(lineNumber) + ":\n" + line + "\n" +
         kRule + "\n\n(mpi-rank  0) ";
}

// compiled stays empty when the compilation throws, because the assignment is then not reached.
struct Outcome {
  std::string compiled;
  int code = 0;
  std::string console;
};

class ControlFileCompilerTest : public testing::Test {
 protected:
  // Compiler, log and console are made anew for each call, so no symbol or message of an earlier
  // source reaches the next result.
  Outcome CompileText(const std::string& source) {
    Outcome out;
    std::ostringstream console;
    DiagnosticsLog log(dir.File("diag.xml"), kDebug);
    log.SetConsole(&console);
    try {
      out.compiled = ControlFileCompiler(log).CompileText(source);
    } catch (int code) {
      out.code = code;
    }
    out.console = console.str();
    return out;
  }

  ScratchDir dir{"control_file_compiler"};
};

TEST_F(ControlFileCompilerTest, ControlFileCompilesToItsInternCopy) {
  const std::string source =
      "# model run for the test basin\n"
      "$set $base = /data/basin/\n"
      "$set $grids = $base//grids/\n"
      "$set $dt = 60\n"
      "  $set $kept = indented\n"
      "[model_time]\n"
      "0 0 0 $dt    # start\n"
      "$grids//dem.asc   elevation model\n"
      "$grids//zones.asc; zone grid\n"
      "rate 1.5# note directly after text\n"
      "http://example.org//x\n";
  // The # takes one blank or tab in front of it along: the four blanks after $dt leave three,
  // while "1.5#" loses nothing but the note. Joins are removed without regard to meaning, so both
  // // of the web address vanish.
  const std::string expected =
      "  $set $kept = indented\n"
      "[model_time]\n"
      "0 0 0 60   \n"
      "/data/basin/grids/dem.asc   elevation model\n"
      "/data/basin/grids/zones.asc; zone grid\n"
      "rate 1.5\n"
      "http:example.orgx\n";
  const std::string name = dir.File("run.ctl");
  WriteFile(name, source);
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("diag.xml"), kDebug);
    log.SetConsole(&console);
    ControlFileCompiler compiler(log);
    EXPECT_EQ(compiler.CompileSymbols(name), name + ".intern");
    // The fourth symbol is $kept: an indented definition defines its symbol and is copied as well,
    // while one in the first column is left out of the copy.
    ASSERT_EQ(compiler.Symbols().size(), 4u);
    EXPECT_EQ(compiler.Symbols()[1].name, "$grids");
    // Values are stored with earlier symbols already replaced: $base//grids/ became /data/basin/
    // plus grids/.
    EXPECT_EQ(compiler.Symbols()[1].value, "/data/basin/grids/");
    // The compiled lines come from lines 5 to 11 of the source: comments and definitions
    // in the first column leave no line.
    EXPECT_EQ(compiler.SourceLines(), (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
  }
  EXPECT_EQ(ReadFile(name + ".intern"), expected);
  EXPECT_EQ(console.str(), "compiling symbols in control file " + name + "\n(mpi-rank  0) ");
  EXPECT_FALSE(std::filesystem::exists(name + ".intern.tmp"));

  // The same file with a use of a symbol it never defines.
  WriteFile(name, source + "$missing//x.asc\n");
  console.str("");
  int code = 0;
  {
    DiagnosticsLog log(dir.File("diag.xml"), kDebug);
    log.SetConsole(&console);
    try {
      ControlFileCompiler(log).CompileSymbols(name);
    } catch (int c) {
      code = c;
    }
  }
  EXPECT_EQ(code, 17);
  EXPECT_EQ(console.str(), "compiling symbols in control file " + name + "\n(mpi-rank  0) " +
                               ErrorEntry("undefined symbol at line ", 12, " $missing//x.asc\n"));
  // The log puts the rank into the name of its file, so diag.xml is found as diag_0.xml.
  EXPECT_NE(ReadFile(dir.File("diag_0.xml")).find("<line level=\"0\" description= \";--"), std::string::npos);
}

// A symbol's word ends at a blank, a tab, a semicolon, a carriage return, the line end or //, and
// of these the // is the one that is not copied. x$e//y with an empty $e thus gives xy, and a////b
// holds two joins and gives ab.
TEST_F(ControlFileCompilerTest, WorkedCases) {
  // The long case has 2397 characters before the use of $a and more than 3000 after it; it must
  // still come out as one line with the symbol replaced and the comment cut.
  const std::string longHead(2397, 'y');
  const std::string longTail(3000, 'w');
  const struct {
    const char* name;
    std::string source;
    std::string compiled;
  } cases[] = {
      {"join after a symbol", "$set $dir = /data/in/\n$dir//grid.asc\n", "/data/in/grid.asc\n"},
      {"semicolon ends the word and stays", "$set $n = 5\nvalue $n; rest\n", "value 5; rest\n"},
      {"blank and comment end the line", "$set $v = abc\n$v # note\n", "abc\n"},
      {"comment-only lines vanish", "# one\nx\n   # indented\n#\n", "x\n  \n"},
      {"hash right after text keeps the text", "2020#note\n", "2020\n"},
      {"hash right after a tab", "2020\t# note\n", "2020\n"},
      {"first definition wins", "$set $a = one\n$set $a = two\n$a\n", "one\n"},
      {"redefinition may use the first", "$set $a = one\n$set $a = $a//x\n$a\n", "one\n"},
      {"no symbols: comments cut, joins removed", "a//b # c\nhttp://x\na////b\n", "ab\nhttp:x\nab\n"},
      {"indented definition is copied", "  $set $a = 1\n$a\n", "  $set $a = 1\n1\n"},
      {"definition with a comment is left out", "$set $a = x # c\n$a\n", "x\n"},
      {"values use earlier symbols", "$set $r = /r/\n$set $in = $r//in/\n$in//f\n", "/r/in/f\n"},
      {"several uses in one line", "$set $a = 1\n$set $b = 2\n$a $b\t$a\n", "1 2\t1\n"},
      {"empty value", "$set $e\nx$e//y\n", "xy\n"},
      {"last line without line end", "$set $a = x\n$a", "x"},
      {"empty lines stay", "\n\nx\n", "\n\nx\n"},
      {"a UTF-8 byte-order mark is dropped", "\xEF\xBB\xBF[model_time]\n", "[model_time]\n"},
      {"a byte-order mark before a definition", "\xEF\xBB\xBF$set $a = x\n$a\n", "x\n"},
      {"carriage return ends a word", "$set $a = x\r\n$a\r\n", "x\r\n"},
      {"a line containing $set is not substituted", "$set $a = 1\nkeep $a $set\n", "keep $a $set\n"},
      {"long line is one line", "$set $a = X\n" + longHead + " $a z" + longTail + " # c\n",
       longHead + " X z" + longTail + "\n"},
  };
  for (const auto& c : cases) {
    const Outcome out = CompileText(c.source);
    EXPECT_EQ(out.code, 0) << c.name << "\n" << out.console;
    EXPECT_EQ(out.compiled, c.compiled) << c.name;
  }
}

TEST_F(ControlFileCompilerTest, ControlFileErrors) {
  const std::string x300(300, 'x');
  const std::string x299(299, 'x');
  const std::string x200(200, 'x');
  const std::string x100(100, 'x');
  const std::string longHead(2500, 'y');
  // A single slash does not end a symbol's word, so $dir/grid.asc is looked up whole and is
  // undefined. In $set $a = x$a the value is quoted after one replacement, as xx$a. $a//$a with a
  // value of 200 characters is short as written but makes 400 after substitution, over the limit
  // of 299. The NUL source gives its length, 28, because the constructor from a plain literal
  // would stop at the NUL.
  const struct {
    const char* name;
    std::string source;
    std::string expectedEntry;
  } cases[] = {
      {"word runs to the next blank", "$set $dir = /data/in/\n$dir/grid.asc\n",
       ErrorEntry("undefined symbol at line ", 2, " $dir/grid.asc\n")},
      {"no symbols at all", "# c\na = $x; b\n", ErrorEntry("undefined symbol at line ", 2, " a = $x; b\n")},
      {"value uses a later symbol", "$set $a = $b\n$set $b = 1\n", ErrorEntry("undefined symbol at line ", 1, "$b")},
      {"line numbers count long lines once", "\n" + longHead + "\n" + longHead + " $u\n",
       ErrorEntry("undefined symbol at line ", 3, " " + longHead + " $u\n")},
      {"symbol using itself", "$set $a = x$a\n", ErrorEntry("symbol $a refers to itself at line ", 1, "xx$a")},
      {"two symbols using each other", "$set $v = $set$w\n$set $set$w = $v\n",
       ErrorEntry("symbol $v refers to itself at line ", 2, "$v")},
      {"over-long name", "$set $" + x300 + " = 1\n",
       ErrorEntry("symbol name longer than 299 characters at line ", 1, "$set $" + x300 + " = 1\n")},
      {"over-long value", "\n$set $a = " + x300 + "\n",
       ErrorEntry("symbol value longer than 299 characters at line ", 2, "$set $a = " + x300 + "\n")},
      {"value over-long after substitution", "$set $a = " + x200 + "\n$set $b = $a//$a\n",
       ErrorEntry("symbol value longer than 299 characters after substitution at line ", 2, "$set $b = $a//$a\n")},
      {"over-long keyword", "$set" + x100 + " $a = 1\n",
       ErrorEntry("definition keyword longer than 99 characters at line ", 1, "$set" + x100 + " $a = 1\n")},
      {"over-long third word", "$set $a " + x100 + " 1\n",
       ErrorEntry("third word of a definition longer than 99 characters at line ", 1, "$set $a " + x100 + " 1\n")},
      // A NUL byte would end a number early ("0<NUL>.5" read as 0).
      {"NUL byte in a number", std::string("[coordinates]\n0\0.5 latitude\n", 28),
       ErrorEntry("a NUL byte (character code 0) at line ", 2, "0<NUL>.5 latitude\n")},
      // A value is one word: the rest would be lost, "out" becoming the prefix of every output.
      {"path with a blank", "# run\n$set $outpath = out put/\n",
       ErrorEntry("the value of symbol $outpath is more than one word (a value holds no blanks) at line ", 2,
                  "$set $outpath = out put/\n")},
      {"list of numbers", "$set $pec = 0.50 0.60 0.70 # note\n",
       ErrorEntry("the value of symbol $pec is more than one word (a value holds no blanks) at line ", 1,
                  "$set $pec = 0.50 0.60 0.70 # note\n")},
  };
  for (const auto& c : cases) {
    const Outcome out = CompileText(c.source);
    EXPECT_EQ(out.code, 17) << c.name;
    // Some values of the erroneous line's symbols still warn or log before the failure.
    const std::string tail =
        out.console.substr(out.console.size() - std::min(out.console.size(), c.expectedEntry.size()));
    EXPECT_EQ(tail, c.expectedEntry) << c.name;
  }

  // The longest name and value still pass.
  const Outcome longest = CompileText("$set $" + x299.substr(1) + " = " + x299 + "\n$" + x299.substr(1) + "\n");
  // The limit of 299 counts the $ of a name: 298 x and the $ just fit.
  EXPECT_EQ(longest.code, 0) << longest.console;
  EXPECT_EQ(longest.compiled, x299 + "\n");
}

TEST_F(ControlFileCompilerTest, EqualSymbolTextsWarnUnlessNumbers) {
  // earlier and later follow the order of definition. With three equal values $b is compared with
  // $a, then $c with $a and $b, which makes three warnings.
  const auto warning = [](const std::string& earlier, const std::string& later, const std::string& value) {
    return "\n------------------------ WARNING --------------------------\npossible error in control file!\n"
           "content of symbol " +
           earlier + " is the same as symbol " + later + ", \n (which is: " + value +
           ").\nthis may lead to collusions!\n-----------------------------------------------------------\n\n"
           "(mpi-rank  0) ";
  };
  // Values are compared after substitution, $d//x giving the same /d/x as $a. Equal numbers do not
  // warn, nan and -Inf counting as numbers, and neither do empty values.
  const struct {
    const char* name;
    std::string source;
    std::string console;
  } cases[] = {
      {"same text", "$set $a = abc\n$set $b = abc\n", warning("$a", "$b", "abc")},
      {"three alike warn once, then twice", "$set $a = p\n$set $b = p\n$set $c = p\n",
       warning("$a", "$b", "p") + warning("$a", "$c", "p") + warning("$b", "$c", "p")},
      {"same after substitution", "$set $a = /d/x\n$set $d = /d/\n$set $b = $d//x\n", warning("$a", "$b", "/d/x")},
      {"numbers", "$set $a = 5\n$set $b = 5\n$set $c = 1e3\n$set $d = 1e3\n", ""},
      {"nan and inf", "$set $a = nan\n$set $b = nan\n$set $c = -Inf\n$set $d = -Inf\n", ""},
      {"empty values", "$set $a\n$set $b\n", ""},
      {"different texts", "$set $a = abc\n$set $b = abd\n", ""},
  };
  for (const auto& c : cases) {
    const Outcome out = CompileText(c.source);
    EXPECT_EQ(out.code, 0) << c.name;
    EXPECT_EQ(out.console, c.console) << c.name;
  }
}

// A second definition of a name changes no use; it is told with both lines, as it is most
// likely meant to change the value.
TEST_F(ControlFileCompilerTest, SymbolDefinedTwiceIsToldWithBothLines) {
  const Outcome out = CompileText("$set $dt = 60\n# later\n$set $dt = 1440 # daily\nstep $dt\n");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.compiled, "step 60\n");
  EXPECT_NE(out.console.find("control file: the symbol $dt is defined again at line 3 (first at line 1); every use "
                             "takes the value of line 1, the definition of line 3 is not used"),
            std::string::npos)
      << out.console;
  // A comment after a one-word value is no second word, and a symbol defined once does not warn.
  const Outcome once = CompileText("$set $a = 1 # one\n$set $b = x\t# two\n$a $b\n");
  EXPECT_EQ(once.code, 0) << once.console;
  EXPECT_EQ(once.compiled, "1 x\n");
  EXPECT_EQ(once.console.find("defined again"), std::string::npos) << once.console;
}

// A control file generated with many symbols compiles in time proportional to its length: each
// definition and each use finds its symbol directly, not by comparing it with every symbol above
// it (10^5 symbols took a minute that way). The process's CPU time of four times the symbols
// stays well below the sixteen times that a search through them all would take.
TEST_F(ControlFileCompilerTest, CompileTimeGrowsInProportionToTheSymbols) {
  // Returns the processor time of one compilation; the source is built before the clock starts.
  const auto cpuSeconds = [&](int symbols) {
    std::string source;
    // The values all differ, so that no warning about equal texts is raised and timed.
    for (int i = 0; i < symbols; ++i) source += "$set $s" + std::to_string(i) + " = v" + std::to_string(i) + "/\n";
    for (int i = 0; i < symbols; ++i) source += "$s" + std::to_string(i) + "//file.asc\n";
    std::ostringstream console;
    DiagnosticsLog log(dir.File("diag.xml"), kDebug);
    log.SetConsole(&console);
    const std::clock_t start = std::clock();
    const std::string compiled = ControlFileCompiler(log).CompileText(source);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(compiled.substr(0, 12), "v0/file.asc\n");
    return seconds;
  };
  cpuSeconds(20000);  // the allocator's first growth is not part of the measure
  const double small = cpuSeconds(20000), large = cpuSeconds(80000);
  // Linear growth gives a factor of 4 and a quadratic search 16; the bound of 8 lies between them.
  // The floor of 0.01 s keeps the limit at 0.08 s or more where the clock is too coarse to measure
  // the small run.
  EXPECT_LT(large, 8.0 * std::max(small, 0.01)) << small << " s for 2e4 symbols, " << large << " s for 8e4";
}

TEST_F(ControlFileCompilerTest, FileFailures) {
  std::ostringstream console;
  DiagnosticsLog log(dir.File("diag.xml"), kDebug);
  log.SetConsole(&console);
  // Clears the console first, so a message found afterwards belongs to this call.
  const auto codeOf = [&](const std::string& name) {
    console.str("");
    try {
      ControlFileCompiler(log).CompileSymbols(name);
    } catch (int code) {
      return code;
    }
    return 0;
  };

  const std::string missing = dir.File("missing.ctl");
  EXPECT_EQ(codeOf(missing), 28);
  EXPECT_NE(console.str().find("error opening " + missing + "\n"), std::string::npos) << console.str();

  // The compiled name is taken by a directory: the copy cannot be completed and no
  // temporary file is left behind.
  const std::string blocked = dir.File("blocked.ctl");
  WriteFile(blocked, "x\n");
  // The directory is not empty, so it can be neither replaced by the finished file nor removed as
  // an empty one. The failure comes after the temporary file was opened, hence 11 instead of 28.
  std::filesystem::create_directories(blocked + ".intern/inside");
  EXPECT_EQ(codeOf(blocked), 11);
  EXPECT_NE(console.str().find("error closing " + blocked + ".intern\n"), std::string::npos) << console.str();
  EXPECT_FALSE(std::filesystem::exists(blocked + ".intern.tmp"));

  // The temporary name is taken by a directory: the copy cannot be opened.
  const std::string noTemp = dir.File("notemp.ctl");
  WriteFile(noTemp, "x\n");
  std::filesystem::create_directories(noTemp + ".intern.tmp");
  EXPECT_EQ(codeOf(noTemp), 28);
  // The message names the .intern file and not the temporary one that could not be opened.
  EXPECT_NE(console.str().find("error opening " + noTemp + ".intern\n"), std::string::npos) << console.str();
  EXPECT_FALSE(std::filesystem::exists(noTemp + ".intern"));

  // A control file that is a directory cannot be read.
  std::filesystem::create_directories(dir.File("adir.ctl"));
  // On Linux a directory can be opened as an input stream and fails at the first read; this has to
  // end in 28 as well.
  EXPECT_EQ(codeOf(dir.File("adir.ctl")), 28);
}

TEST_F(ControlFileCompilerTest, CollectiveCompileOnOneProcess) {
  const std::string name = dir.File("single.ctl");
  WriteFile(name, "$set $a = 1\nv $a\n");
  DiagnosticsLog log(dir.File("diag.xml"), kDebug);
  std::ostringstream console;
  log.SetConsole(&console);
  // With a single process the collective call must give the same name and copy as CompileSymbols,
  // and a missing file must still throw its code as an int.
  EXPECT_EQ(CompileControlFile(log, name), name + ".intern");
  EXPECT_EQ(ReadFile(name + ".intern"), "v 1\n");
  EXPECT_THROW(CompileControlFile(log, dir.File("none.ctl")), int);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
