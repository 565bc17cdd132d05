// GoogleTest main for every Kalmo test program: MPI is initialised once, rank 0 prints
// the usual report, the other ranks report only their failures.
//
// The test files of one folder are built into one program (see tests/CMakeLists.txt); the
// option --kalmo_test_file=<name>_test.cpp runs only the tests of that file.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

class FailureOnlyPrinter : public testing::EmptyTestEventListener {
 public:
  explicit FailureOnlyPrinter(int rank) : rank(rank) {}
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed()) {
      std::printf("[rank %d] %s:%d: Failure\n%s\n", rank, result.file_name() ? result.file_name() : "?",
                  result.line_number(), result.summary());
    }
  }

 private:
  int rank;
};

constexpr std::string_view kFileOption = "--kalmo_test_file=";

// Takes --kalmo_test_file=<name> out of the arguments (GoogleTest's death tests start the
// program again with them) and returns <name>, or "" without it.
std::string TakeFileOption(int& argc, char** argv) {
  std::string file;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kFileOption.size()) == kFileOption) {
      file = std::string(arg.substr(kFileOption.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return file;
}

bool IsFile(const char* path, const std::string& name) {
  const std::string_view p = path ? path : "";
  return p == name || (p.size() > name.size() && p.substr(p.size() - name.size()) == name &&
                       p[p.size() - name.size() - 1] == '/');
}

// The GoogleTest filter that selects the tests defined in the file `name`; "" when the program
// holds none, so that a misspelt name fails instead of passing with no test run.
std::string FilterOfFile(const std::string& name) {
  std::string filter;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (IsFile(info.file(), name)) {
        filter += (filter.empty() ? "" : ":") + std::string(info.test_suite_name()) + "." + info.name();
      }
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = TakeFileOption(argc, argv);
  // As kalmo itself asks: the failure relay's listener thread calls MPI beside the test's own
  // calls, which a single-threaded MPI does not allow.
  int threadLevel = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &threadLevel);
  testing::InitGoogleTest(&argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (!file.empty()) {
    const std::string selected = FilterOfFile(file);
    if (selected.empty()) {
      if (rank == 0) std::fprintf(stderr, "no test of this program is defined in %s\n", file.c_str());
      MPI_Finalize();
      return 1;
    }
    // A filter given by hand as well takes the place of the file's.
    if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, selected);
  }
  if (rank != 0) {
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailureOnlyPrinter(rank));
  }
  const int localResult = RUN_ALL_TESTS();
  int result = 0;
  MPI_Allreduce(&localResult, &result, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  MPI_Finalize();
  return result;
}
