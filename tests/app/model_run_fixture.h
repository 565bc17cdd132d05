#pragma once
// Whole model runs for the tests of the time loop: a small basin written by the test, and
// the program started as a child process whose console, standard input, signals and exit
// status the test controls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/setup_fixture.h"
#include "support/test_files.h"

namespace kalmo::test {

// A basin of 6 x 5 cells of 1 km in two zones, three stations with hourly temperature and
// precipitation from 0 h on 1 May 2020 for `days` days (on into June beyond 31), and a
// special-output file of three points ("output/points.txt").
struct SmallRun {
  int days = 2;
  int meteoCount = 2;               // 0: no meteorological input at all
  bool precipitationFirst = false;  // the order of [meteo_names]
  std::string extraSections;
  std::string specialOutput;  // empty: the three points of temperature and precipitation
  // Records dated with the hour their step ends (1 .. 24), so that every day ends.
  bool hoursEndTheDay = false;
  // A temperature of every station and step instead of the daily course.
  std::optional<double> constantTemperature;
  // The entries of [landuse_table] (count line and entries); empty: one old-format meadow.
  std::string landuseTable;
  // The end day (May) of [model_time]; 0: the last day of the data.
  int modelEndDay = 0;
  // More lines of [standard_grids] (their files are the test's to write into grids/).
  std::vector<std::string> extraStandardGrids;
  // Daily steps from 1 January of this year for `days` days, each record dated 24 h, with
  // the month's number as every station's precipitation; 0: the hourly records from 1 May 2020.
  int dailyFromYear = 0;
  // The write code of the precipitation grid.
  int precipitationWriteCode = 0;
};

// The date `day` days after 1 January of `year` (day 0 is 1 January).
inline std::chrono::year_month_day DayFromNewYear(int year, int day) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::year{year} / 1 / 1} + std::chrono::days{day}};
}

// Month and day of the `day`-th day counted from 1 May 2020 (1 is 1 May, 32 is 1 June).
struct MonthDay {
  int month, day;
};
inline MonthDay DayFromFirstOfMay(int day) {
  int month = 5;
  for (const int length : {31, 30, 31, 31, 30, 31, 30, 31}) {
    if (day <= length) break;
    day -= length;
    ++month;
  }
  return {month, day};
}

inline std::string SmallRunControlFile(const SmallRun& run) {
  const MonthDay end = DayFromFirstOfMay(run.modelEndDay > 0 ? run.modelEndDay : run.days);
  const bool daily = run.dailyFromYear > 0;
  const char* step = daily ? "1440" : "60";
  std::ostringstream c;
  c << "# small basin of the time-loop tests\n"
       "[output_interval]\n1 log interval\n0 no search-radius warnings\n1 discharge unit\n0 min_to_int_end\n"
       "InitialStateDirectory = grids/\nDefaultOutputDirectory = output/\nWriteAsciiGrids = 1\n\n"
       "[output_list]\n1\n1\n"
       "[coordinates]\n47.0\n8.5\n15\n0\n"
       "[meteo_data_count]\n"
    << run.meteoCount << "\n[meteo_names]\n";
  if (run.meteoCount > 0)
    c << (run.precipitationFirst ? "precipitation\ntemperature\n" : "temperature\nprecipitation\n");
  if (daily) {
    const auto last = DayFromNewYear(run.dailyFromYear, run.days - 1);
    c << "[model_time]\n24\n1\n1\n"
      << run.dailyFromYear << "\n24\n"
      << static_cast<unsigned>(last.day()) << "\n"
      << static_cast<unsigned>(last.month()) << "\n"
      << static_cast<int>(last.year()) << "\n";
  } else {
    c << "[model_time]\n"
      << (run.hoursEndTheDay ? 1 : 0) << "\n1\n5\n2020\n"
      << (run.hoursEndTheDay ? 24 : 23) << "\n"
      << end.day << "\n"
      << end.month << "\n2020\n";
  }
  c << "[radiation_correction]\n0\n"
    << step
    << "\n"
       "[snow_model]\n0\n"
    << step
    << "\n"
       "[zone_grid]\nzones.asc\n[elevation_model]\ndem.asc\n"
       "[standard_grids]\n"
    << 2 + run.extraStandardGrids.size()
    << "\n"
       "landuse.asc landuse fillcode=1 readcode=1 writecode=0\n"
       "soils.asc soil_types fillcode=1 readcode=1 writecode=0\n";
  for (const std::string& line : run.extraStandardGrids) c << line << "\n";
  c << "\n"
       "[region_transition_distance]\n500\n"
       "[variable_grids]\n1\nalbedo.asc albedo 2 0.2\n0\n0\n"
       "[landuse_table]\n"
    << (run.landuseTable.empty() ? "1 land use\n" + LanduseLine(1, "meadow") : run.landuseTable)
    << "[soil_table]\n1 soil\n"
    << SoilBlock(1, "loam", 4) << "[irrigation]\n0\n[substance_transport]\n0\n";
  if (run.meteoCount > 0) {
    for (const char* name : {"temperature", "precipitation"}) {
      c << "[" << name << "]\n1\nmeteo/" << name << ".dat\nunused.reg\n"
        << name << ".asc\n"
        << (std::string(name) == "temperature" ? 2 : run.precipitationWriteCode) << "\n1.0\n"
        << name << ".stat 2001\n9999\n2\n0.25\n50000\n0\n1\n-100\n-100\n1000\n1000\n0\n";
    }
  }
  c << "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n"
       "[RegionalSuperposition]\n0\n"
    << step << "\n";
  if (run.specialOutput.empty()) {
    c << "[special_output]\n1\n"
      << step
      << "\nnumfiles = 1;\n"
         "{ filename = points.txt; header = three_points;\n"
         "  entity { ID = temperature; Symbol = T; Xcoords = 500, 5500; Ycoords = 4500, 500; }\n";
    if (run.meteoCount > 0) c << "  entity { ID = precipitation; Symbol = P; Xcoords = 2500; Ycoords = 2500; }\n";
    c << "}\n";
  } else {
    c << run.specialOutput;
  }
  c << run.extraSections;
  return c.str();
}

// Writes the control file "run.ctl", the grids and the station files into `dir`.
inline void WriteSmallRun(const std::string& dir, const SmallRun& run) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(dir) / "grids");
  fs::create_directories(fs::path(dir) / "meteo");
  fs::create_directories(fs::path(dir) / "output");
  Rows zones, dem, ones;
  for (int r = 0; r < 5; ++r) {
    zones.push_back({});
    dem.push_back({});
    ones.push_back({});
    for (int c = 0; c < 6; ++c) {
      zones.back().push_back(c < 3 ? 1 : 2);
      dem.back().push_back(400.0 + 100.0 * r + 20.0 * c);
      ones.back().push_back(1);
    }
  }
  WriteFile(dir + "/grids/zones.asc", AsciiGrid(zones, 1000.0));
  WriteFile(dir + "/grids/dem.asc", AsciiGrid(dem, 1000.0));
  WriteFile(dir + "/grids/landuse.asc", AsciiGrid(ones, 1000.0));
  WriteFile(dir + "/grids/soils.asc", AsciiGrid(ones, 1000.0));

  const double x[3] = {800.0, 3100.0, 5300.0}, y[3] = {4200.0, 2600.0, 700.0}, z[3] = {420.0, 700.0, 950.0};
  for (const char* name : {"temperature", "precipitation"}) {
    std::ostringstream f;
    f << name << " stations\n";
    for (const double* v : {z, x, y}) f << "YY\tMM\tDD\tHH\t" << v[0] << "\t" << v[1] << "\t" << v[2] << "\n";
    f << "YY\tMM\tDD\tHH\tlow\tmid\thigh\n";
    for (int day = 0; run.dailyFromYear > 0 && day < run.days; ++day) {
      const auto date = DayFromNewYear(run.dailyFromYear, day);
      const unsigned month = static_cast<unsigned>(date.month());
      f << static_cast<int>(date.year()) << "\t" << month << "\t" << static_cast<unsigned>(date.day()) << "\t24";
      for (int s = 0; s < 3; ++s) {
        if (std::string(name) == "temperature") {
          f << "\t" << 5.0 + 10.0 * std::sin(day * 0.0172) - 0.006 * (z[s] - 400.0);
        } else {
          f << "\t" << month;
        }
      }
      f << "\n";
    }
    for (int step = 0; run.dailyFromYear == 0 && step < run.days * 24; ++step) {
      const MonthDay date = DayFromFirstOfMay(1 + step / 24);
      const int hour = step % 24 + (run.hoursEndTheDay ? 1 : 0);
      f << "2020\t" << date.month << "\t" << date.day << "\t" << hour;
      for (int s = 0; s < 3; ++s) {
        const double value = std::string(name) == "temperature"
                                 ? run.constantTemperature
                                       ? *run.constantTemperature
                                       : 12.0 + 4.0 * std::sin(step * 0.26) - 0.006 * (z[s] - 400.0) - s * 0.1
                                 : (step % 17 < 4 ? 0.5 + 0.1 * s + 0.05 * (step % 17) : 0.0);
        f << "\t" << value;
      }
      f << "\n";
    }
    WriteFile(dir + "/meteo/" + name + ".dat", f.str());
  }
  WriteFile(dir + "/run.ctl", SmallRunControlFile(run));
  // The process weight of the domain decomposition, instead of its timed benchmark.
  WriteFile(dir + "/MpiSpeedFactor.dat", "1\n");
}

// The program as a child process in `dir`: standard input from a pipe the test writes to,
// console output into "console.txt".
class KalmoProcess {
 public:
  // With a `launcher` (mpirun and its options) the program runs under it. With
  // `ownProcessGroup` it leads a process group of its own, as a command started at a
  // terminal does, which `SignalGroup` signals.
  KalmoProcess(const std::string& dirIn, const std::vector<std::string>& args,
               const std::vector<std::string>& launcher = {}, bool ownProcessGroup = false)
      : dir(dirIn) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      if (ownProcessGroup) setpgid(0, 0);
      if (chdir(dir.c_str()) != 0) _exit(127);
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      const int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(out);
      // Nothing of this test's own MPI connections may stay open in the program.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      // A fresh program of its own: nothing of this test's MPI start-up may reach it.
      std::vector<std::string> names;
      for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if ((entry.starts_with("OMPI_") && !entry.starts_with("OMPI_ALLOW") && !entry.starts_with("OMPI_MCA_rmaps")) ||
            entry.starts_with("PMIX_")) {
          names.push_back(entry.substr(0, entry.find('=')));
        }
      }
      for (const std::string& n : names) unsetenv(n.c_str());
      // A few threads are plenty for these small grids (and a busy machine spins less).
      setenv("OMP_NUM_THREADS", "2", 0);
      std::vector<char*> argv;
      std::vector<std::string> copies = launcher;
      copies.push_back(KALMO_EXECUTABLE);
      copies.insert(copies.end(), args.begin(), args.end());
      const std::string program = copies.front();
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // Both sides set the group, so that it exists whichever runs first.
    if (ownProcessGroup) setpgid(pid, pid);
    close(fds[0]);
    input = fds[1];
  }

  ~KalmoProcess() {
    if (input >= 0) close(input);
    if (!finished && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void WriteInput(const std::string& text) const {
    [[maybe_unused]] const ssize_t n = write(input, text.data(), text.size());
  }
  void CloseInput() {
    close(input);
    input = -1;
  }
  void Signal(int number) const { kill(pid, number); }
  // The signal to the program's process group (a Ctrl-C at its terminal).
  void SignalGroup(int number) const { kill(-pid, number); }
  bool Running() {
    if (finished) return false;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) {
      finished = true;
      status = s;
    }
    return !finished;
  }
  // Waits for the end (killing the program after `seconds`); the exit status, or 128 + the
  // signal number.
  int Wait(int seconds = 240) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Running()) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        finished = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits until `condition` holds or the program has ended; false when it ended first.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds patience = std::chrono::milliseconds(240000)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
      if (!Running() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string Console() const { return ReadFile(dir + "/console.txt"); }

  // The process of MPI rank `rank` of a run under mpirun in this folder; -1 while there is none.
  pid_t RankProcess(int rank) const {
    namespace fs = std::filesystem;
    const std::string wanted = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "cwd", error) != fs::path(dir) || error) continue;
      std::string environment;
      try {
        environment = ReadFile((entry.path() / "environ").string());
      } catch (...) {
        continue;
      }
      for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = environment.find('\0', at);
        if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at, wanted) == 0) {
          return static_cast<pid_t>(std::stol(name));
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return -1;
  }

 private:
  std::string dir;
  pid_t pid = -1;
  int input = -1;
  bool finished = false;
  int status = 0;
};

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string Diagnostics(const std::string& dir) { return ReadFile(dir + "/output/kalmo_0.xml"); }

// Rows of the special-output file after its three header lines.
inline std::vector<std::string> PointRows(const std::string& dir) {
  auto lines = Lines(ReadFile(dir + "/output/points.txt"));
  EXPECT_GE(lines.size(), 3u);
  lines.erase(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(lines.size())));
  return lines;
}

inline int DatedTemperatureGrids(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/output")) {
    if (e.path().filename().string().starts_with("temperature_2020")) ++n;
  }
  return n;
}

// The exit status of a run without console input; its console is printed when it fails.
inline int RunToEnd(const std::string& dir, const std::vector<std::string>& extra = {}, bool failureExpected = false) {
  std::vector<std::string> args{"run.ctl", "-diagfile:output/kalmo.xml"};
  args.insert(args.end(), extra.begin(), extra.end());
  KalmoProcess kalmo(dir, args);
  kalmo.CloseInput();
  const int status = kalmo.Wait();
  if ((status != 0) != failureExpected) std::printf("%s\n", kalmo.Console().c_str());
  return status;
}

}  // namespace kalmo::test
