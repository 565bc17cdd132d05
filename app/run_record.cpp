/*
 * Builds the text that identifies a run, shares it between processes and keeps it in a record file
 * with one keyed entry per line. IdentifyRun gathers the values; RunIdentityLines and
 * ParseRunIdentity are the two directions of one format, used both for the broadcast in
 * ShareRunIdentity and for the file. RunRecordText gives the record without an end time,
 * AppendRunEnd adds that later, and ReadRunRecord reads the whole back.
 */
#include "app/run_record.h"

#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kalmo {

namespace {

constexpr const char* kControlFileKey = "control file ";
constexpr const char* kHashKey = "control file hash ";
constexpr const char* kStartedKey = "started ";
constexpr const char* kProcessKey = "process ";
constexpr const char* kStartedNsKey = "lock time ns ";
constexpr const char* kKeptKey = "kept ";
constexpr const char* kOwnKey = "own ";
constexpr const char* kEndedNsKey = "ended ns ";
// ReadRunRecord compares the first line with this whole text, so a changed wording makes it refuse
// records already written.
constexpr const char* kRecordTitle =
    "Kalmo run record: the run writing into this folder, and the files it found here and left alone "
    "(every other file here is that run's)";

std::string After(const std::string& line, const char* key) {
  const std::string k(key);
  return line.rfind(k, 0) == 0 ? line.substr(k.size()) : std::string();
}

}  // namespace

RunIdentity IdentifyRun(const std::string& controlFileName, const std::string& compiledName) {
  RunIdentity run;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(controlFileName, error);
  run.controlFile = error ? controlFileName : absolute.lexically_normal().string();
  std::uint64_t hash = 1469598103934665603ULL;
  std::ifstream in(compiledName, std::ios::binary);
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    // Without the cast, a byte from 0x80 up could be sign-extended and would flip the upper bits
    // of the hash as well. A file that cannot be opened yields no bytes and leaves the start
    // value.
    hash ^= static_cast<unsigned char>(*it);
    hash *= 1099511628211ULL;
  }
  char hex[17] = {};
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  run.hash = hex;
  const std::time_t now = std::time(nullptr);
  char date[32] = {};
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  run.started = date;
  char host[256] = {};
  // One byte less than the buffer, so the last one stays 0 and a name cut short is still
  // terminated.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  run.process = std::string(host[0] ? host : "unknown host") + ":" + std::to_string(getpid());
  return run;
}

std::string RunIdentityLines(const RunIdentity& run) {
  return std::string(kControlFileKey) + run.controlFile + "\n" + kHashKey + run.hash + "\n" + kStartedKey +
         run.started + "\n" + kProcessKey + run.process + "\n";
}

bool ParseRunIdentity(const std::vector<std::string>& lines, RunIdentity& run) {
  // One bit for each key: 1, 2, 4 and 8 make 15. Without a process line the sum is 7 and the
  // result false, though the other fields are already set. Of repeated lines the last one counts.
  int found = 0;
  for (const std::string& line : lines) {
    // The hash's key begins with the control file's: it is looked at first.
    if (line.rfind(kHashKey, 0) == 0) {
      run.hash = After(line, kHashKey);
      found |= 2;
    } else if (line.rfind(kControlFileKey, 0) == 0) {
      run.controlFile = After(line, kControlFileKey);
      found |= 1;
    } else if (line.rfind(kStartedKey, 0) == 0) {
      run.started = After(line, kStartedKey);
      found |= 4;
    } else if (line.rfind(kProcessKey, 0) == 0) {
      run.process = After(line, kProcessKey);
      found |= 8;
    }
  }
  return found == 15;
}

std::string DescribeRun(const RunIdentity& run) {
  return "the run of " + run.controlFile + " (control file hash " + run.hash + ", started " + run.started + ", " +
         run.process + ")";
}

void ShareRunIdentity(RunIdentity& run) {
  std::string text = RunIdentityLines(run);
  // The length travels first, because the other processes must size their text before they can
  // receive it.
  int length = static_cast<int>(text.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  text.resize(static_cast<std::size_t>(length));
  MPI_Bcast(text.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  ParseRunIdentity(lines, run);
}

// Appends to the lists in record, so it needs one whose lists are still empty.
bool ReadRunRecord(const std::string& path, RunRecord& record) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kRecordTitle) return false;
  std::vector<std::string> lines;
  bool timed = false;
  while (std::getline(in, line)) {
    if (line.rfind(kKeptKey, 0) == 0) {
      record.kept.push_back(After(line, kKeptKey));
    } else if (line.rfind(kOwnKey, 0) == 0) {
      record.own.push_back(After(line, kOwnKey));
    } else if (line.rfind(kEndedNsKey, 0) == 0) {
      const std::string value = After(line, kEndedNsKey);
      // An unreadable number leaves endedNs as it was, which in a new record is 0, as for a run
      // that has not ended.
      std::from_chars(value.data(), value.data() + value.size(), record.endedNs);
    } else if (line.rfind(kStartedNsKey, 0) == 0) {
      const std::string value = After(line, kStartedNsKey);
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), record.startedNs);
      // The whole value has to be a number: 12x is refused, and without a valid start time the
      // function returns false.
      timed = error == std::errc() && end == value.data() + value.size();
    } else {
      lines.push_back(line);
    }
  }
  return timed && ParseRunIdentity(lines, record.run);
}

// The text ends with a newline and holds no end time, so the line from AppendRunEnd can simply
// follow it.
std::string RunRecordText(const RunRecord& record) {
  std::string text = std::string(kRecordTitle) + "\n" + RunIdentityLines(record.run) + kStartedNsKey +
                     std::to_string(record.startedNs) + "\n";
  for (const std::string& name : record.kept) text += kKeptKey + name + "\n";
  for (const std::string& name : record.own) text += kOwnKey + name + "\n";
  return text;
}

void AppendRunEnd(const std::string& path) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s%lld\n", kEndedNsKey,
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  // Without O_CREAT a missing record is not created, and O_NOFOLLOW makes the call fail when the
  // path is a symbolic link.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (n > 0 && write(fd, line, static_cast<std::size_t>(n)) < 0) {
    // The next run then takes the folder's later files for this run's, as after a kill.
  }
  close(fd);
}

}  // namespace kalmo
