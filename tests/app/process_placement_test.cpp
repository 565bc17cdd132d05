#include "app/process_placement.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

cpu_set_t Cores(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

TEST(ProcessPlacement, ReadsTheKernelsCpuLists) {
  struct Case {
    std::string text;
    bool valid;
    cpu_set_t cores;
  };
  const Case cases[] = {
      {"0", true, Cores({0})},
      {"0-3,6", true, Cores({0, 1, 2, 3, 6})},
      {"2,4-5\n", true, Cores({2, 4, 5})},
      {"", false, {}},
      {"a", false, {}},
      {"3-1", false, {}},
      {"0,", false, {}},
      {"0-", false, {}},
      {"-1", false, {}},
      {"0;1", false, {}},
      {"99999", false, {}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseCpuList(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << '"' << c.text << '"';
    if (c.valid) {
      EXPECT_TRUE(CPU_EQUAL(&*parsed, &c.cores)) << '"' << c.text << '"';
    }
  }
}

TEST(ProcessPlacement, KeepsToTheLaunchersCoresOnlyWhereItsOwnAreWider) {
  // Open MPI's socket binding gives every process all eight cores; mpirun ran on two.
  const auto narrowed = CoresWithinLauncher(Cores({0, 1, 2, 3, 4, 5, 6, 7}), Cores({0, 1}));
  ASSERT_TRUE(narrowed.has_value());
  const cpu_set_t two = Cores({0, 1});
  EXPECT_TRUE(CPU_EQUAL(&*narrowed, &two));
  // Bound to one core of the launcher's or to the same cores: the process keeps its own.
  EXPECT_FALSE(CoresWithinLauncher(Cores({1}), Cores({0, 1})).has_value());
  EXPECT_FALSE(CoresWithinLauncher(Cores({0, 1}), Cores({0, 1})).has_value());
  // Bound to cores the launcher may not use (Open MPI binds a run of one or two processes to
  // cores 0 and 1, whatever taskset left mpirun): the launcher's cores.
  const auto moved = CoresWithinLauncher(Cores({0, 1}), Cores({4}));
  ASSERT_TRUE(moved.has_value());
  const cpu_set_t four = Cores({4});
  EXPECT_TRUE(CPU_EQUAL(&*moved, &four));

  EXPECT_EQ(DefaultThreads(8, 4), 2);
  EXPECT_EQ(DefaultThreads(2, 4), 1);
  EXPECT_EQ(DefaultThreads(1, 1), 1);
}

// Forks a launcher confined to `launcher` that forks a process bound to `bound`; that process
// keeps within its launcher's cores and must end bound to `expected`, as it reports.
void ExpectPlacementOfAChild(const cpu_set_t& launcher, const cpu_set_t& bound, const cpu_set_t& expected) {
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (sched_setaffinity(0, sizeof(launcher), &launcher) != 0) _exit(10);
    const pid_t child = fork();
    if (child < 0) _exit(11);
    if (child == 0) {
      if (sched_setaffinity(0, sizeof(bound), &bound) != 0) _exit(12);
      const cpu_set_t kept = KeepWithinLaunchersCores();
      cpu_set_t now;
      sched_getaffinity(0, sizeof(now), &now);
      _exit(CPU_EQUAL(&kept, &expected) && CPU_EQUAL(&now, &expected) ? 0 : 13);
    }
    int status = 0;
    waitpid(child, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
  }
  int status = 0;
  waitpid(parent, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child given more cores than its parent has, as Open MPI does, keeps to the parent's; a
// child bound to a core its parent may not use, as Open MPI binds a run of one or two
// processes under taskset, moves to the parent's cores.
TEST(ProcessPlacement, AChildKeepsToItsParentsCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two cores";
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int second = first + 1;
  while (!CPU_ISSET(second, &all)) ++second;
  const cpu_set_t one = Cores({first}), other = Cores({second});
  ExpectPlacementOfAChild(one, all, one);      // widened to every core
  ExpectPlacementOfAChild(other, one, other);  // bound outside its launcher's core
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo
