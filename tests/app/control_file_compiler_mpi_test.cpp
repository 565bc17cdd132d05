/*
 * Runs the control file compiler collectively under MPI and checks that the ranks agree, both on
 * the compiled copy and on the code thrown when rank 0 fails. Rank 0 writes the source, a barrier
 * makes the others wait for it, and then every rank calls CompileControlFile with the same name.
 * The success case compares each rank's copy with a fingerprint broadcast from rank 0 and goes on
 * to read it through a modelobject. The ranks have to make the same collective calls in the same
 * order.
 */
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "app/control_file_compiler.h"
#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "support/mpi_world.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// FNV-1a, enough to tell two copies of a small text apart.
std::uint64_t Fingerprint(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    // The XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1; the
    // unsigned product wraps modulo 2^64, as the hash requires.
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Rank 0 writes the control file; every rank then compiles collectively.
int CompileEverywhere(const ScratchDir& dir, const std::string& name, const std::string& text,
                      std::string& compiledName) {
  if (Rank() == 0) WriteFile(dir.File(name), text);
  // Without the barrier a rank could start compiling before the file is there or complete.
  MPI_Barrier(MPI_COMM_WORLD);
  std::ostringstream console;
  DiagnosticsLog log(dir.File("diag.xml"), kDebug);
  log.SetConsole(&console);
  try {
    compiledName = CompileControlFile(log, dir.File(name));
  } catch (int code) {
    return code;
  }
  return 0;
}

TEST(ControlFileCompilerMpi, EveryRankReadsTheSameCompiledCopy) {
  ScratchDir dir("control_file_compiler_mpi");
  std::string compiledName;
  const int code = CompileEverywhere(dir, "run.ctl",
                                     "# test run\n"
                                     "$set $in = /data/in/\n"
                                     "$set $dt = 60\n"
                                     "[model_time]\n"
                                     "$in//dem.asc $dt; elevation\n"
                                     "x//y # note\n",
                                     compiledName);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(compiledName, dir.File("run.ctl.intern"));
  const std::string text = ReadFile(compiledName);
  EXPECT_EQ(text, "[model_time]\n/data/in/dem.asc 60; elevation\nxy\n");

  std::uint64_t mine = Fingerprint(text);
  std::uint64_t rootCopy = mine;
  // The broadcast overwrites rootCopy on the other ranks; mine keeps the local value to compare it
  // with.
  MPI_Bcast(&rootCopy, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  EXPECT_EQ(mine, rootCopy) << "rank " << Rank();

  // Every rank's messages name the file that was written and its line, not the compiled copy.
  std::ostringstream console;
  DiagnosticsLog log(dir.File("reader.xml"), kDebug);
  log.SetConsole(&console);
  modelobject reader(&log, compiledName, 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                     nullptr);
  reader.moduleName = "test";
  reader.OpenControlFile();
  reader.FindSection("[model_time]", true);
  int step = 0;
  EXPECT_EQ(test::ThrownCode([&] { reader.ReadValue(step, "time step in "); }), 17);
  EXPECT_EQ(ControlFileLocation(compiledName, 2), dir.File("run.ctl") + ", line 5") << "rank " << Rank();
  // The console copy is written by rank 0.
  if (Rank() == 0) {
    EXPECT_NE(console.str().find("error in control file, time step in ; test: \"/data/in/dem.asc\" is not a whole number (control file " +
                                 dir.File("run.ctl") + ", line 5)"),
              std::string::npos)
        << console.str();
  }
}

TEST(ControlFileCompilerMpi, FailureOnRankZeroReachesEveryRank) {
  ScratchDir dir("control_file_compiler_mpi_fail");
  std::string compiledName;
  EXPECT_EQ(CompileEverywhere(dir, "bad.ctl", "$set $a = 1\n$b\n", compiledName), 17);
  EXPECT_EQ(CompileEverywhere(dir, "cycle.ctl", "$set $a = $a\n", compiledName), 17);

  // CompileEverywhere would write the file first, so the missing one is compiled here directly.
  std::ostringstream console;
  DiagnosticsLog log(dir.File("diag.xml"), kDebug);
  log.SetConsole(&console);
  int code = 0;
  try {
    CompileControlFile(log, dir.File("missing.ctl"));
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 28);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
