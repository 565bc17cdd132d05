#pragma once
// The process's one channel for messages: console copy plus an XML diagnostics file,
// both written by rank 0 only. Entries are chains of fragments opened by a level
// prefix ("FATAL: " ... "SKIP: ") and closed by "[end-entry]".
//
// A FATAL entry is in addition written at once, as one line with the process's rank, to the
// standard error of whichever process writes it: the console and the file are rank 0's, and a
// failure on another process would otherwise go unseen. The other processes keep their FATAL
// texts until the entry point hands them to rank 0 (`TakeFatalTexts`), which writes them into
// its file (`CloseWithFailureOf`). A lock lets that happen from another thread of rank 0.

#include <fstream>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kalmo {

enum DiagLevel : int { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kSkip = 5 };

// Error code thrown when no diagnostics file can be opened on rank 0.
inline constexpr int kNoDiagnosticsFileCode = 320;

class DiagnosticsLog {
 public:
  using Manipulator = DiagnosticsLog& (*)(DiagnosticsLog&);
  using Width = decltype(std::setw(0));

  DiagnosticsLog();
  // With `deferFile` the file is not touched until `AttachFile` (or the log's end): entries wait
  // in memory, so that a program refused by the lock of its output folder never truncates the
  // file of the run that holds it.
  DiagnosticsLog(const std::string& fileName, int maxLevel, bool deferFile = false);
  ~DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  DiagnosticsLog& operator<<(const char* text);
  DiagnosticsLog& operator<<(const std::string& text);
  DiagnosticsLog& operator<<(std::string_view text) { return *this << std::string(text); }
  DiagnosticsLog& operator<<(int v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(long v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(long long v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(unsigned v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(unsigned long v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(unsigned long long v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(char v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(double v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(float v) { return WriteValue(static_cast<double>(v)); }
  DiagnosticsLog& operator<<(const void* v) { return WriteValue(v); }
  DiagnosticsLog& operator<<(Width w);
  DiagnosticsLog& operator<<(Manipulator f) { return f(*this); }

  // Where the console copy goes (standard output unless a test redirects it).
  void SetConsole(std::ostream* stream) { console = stream; }
  std::ostream& Console() { return *console; }
  const std::string& FileName() const { return fileName; }
  int Rank() const { return rank; }
  int ProcessCount() const { return processCount; }
  int MaxLevel() const { return maxLevel; }
  void Flush();

  // Rank 0: a deferred file is opened (truncated), gets the entries so far and from now on is
  // written as it goes. Does nothing when the file is open already or withheld. Where a file of
  // the name exists (the log of the run before), the entries go to SetupFileName() beside it
  // until SetupCompleted: a set-up that fails leaves that run's log as it was.
  void AttachFile();
  // Rank 0, once every process has completed its set-up: the entries written beside the file of
  // the run before replace that file, and the log goes on in it.
  void SetupCompleted();
  // The name of the file the entries go to now.
  std::string WrittenFileName() const { return besideEarlierFile ? SetupFileName(fileName) : fileName; }
  // "<name>.setup<extension>" beside the file `name` ("kalmo_0.setup.xml" for "kalmo_0.xml").
  static std::string SetupFileName(const std::string& name);
  // Rank 0: a deferred file that lies inside `folder` is never opened: that folder belongs to
  // another run. Entries then reach the console only.
  void WithholdFileInside(const std::string& folder);

  // While a QuietScope lives, entries without a level prefix above DEBUG (the "write ..." lines
  // of routine table flushes) are dropped; FATAL to INFO entries pass as ever.
  class QuietScope {
   public:
    explicit QuietScope(DiagnosticsLog& log);
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

   private:
    DiagnosticsLog& log;
    bool wasQuiet;
  };

  // The texts of the FATAL entries this process has written since the last call (without
  // "FATAL: ", one per entry), oldest first.
  std::vector<std::string> TakeFatalTexts();
  // Rank 0: the FATAL entries of process `failingRank`, which ends the program with `code`,
  // written to the console and the file; then the file is closed as at destruction, so that
  // it is whole even if this process is killed next. Later fragments reach the console only.
  void CloseWithFailureOf(int failingRank, int code, const std::vector<std::string>& texts);
  // Rank 0: the WARNING `text` written to the console and the file, which is then closed as at
  // destruction; for a run that ends at once. Later fragments reach the console only.
  void CloseWithWarning(const std::string& text);
  // Where the FATAL lines of this process go (standard error unless a test redirects it).
  void SetErrorStream(std::ostream* stream) { errorStream = stream; }

  // The file form of a fragment: XML-escaped, one line, hyphen runs shrunk to two.
  static std::string EscapeFragment(std::string_view text);
  // `text` with every byte outside a valid UTF-8 sequence taken as Latin-1.
  static std::string ValidUtf8(std::string_view text);
  // Bytes of the valid UTF-8 sequence of two to four bytes at the start of `text`, or 0.
  static std::size_t Utf8SequenceLength(std::string_view text);

 private:
  template <typename T>
  DiagnosticsLog& WriteValue(const T& v) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (capturingFatal) fatalText << v;
    if (rank != 0 || DropsUnprefixed()) return *this;
    *console << v;
    BeginValueFragment();
    if (!suppressed && FileGood()) file << v;
    return *this;
  }

  void Open(const std::string& name, int maxLevel, bool allowFallback, bool deferFile);
  void WriteXmlFragment(std::string_view text);
  void BeginValueFragment();
  void OpenEntry(int entryLevel);
  bool FileGood() const { return (deferred || file.is_open()) && file.good(); }
  // Quiet: a fragment that would open an entry of its own, or continues a dropped one, is dropped.
  bool DropsUnprefixed() {
    if (!quiet && !dropping) return false;
    if (!entryOpen) dropping = true;
    return dropping;
  }
  void AttachFileLocked();
  // A text fragment's part in the FATAL capture: a level prefix starts or ends it, the end
  // marker ends it. True when the end marker ends it: the caller then writes its line
  // (EndFatalCapture), after the console copy.
  bool CaptureFatal(std::string_view text);
  void EndFatalCapture();
  void WriteFileEnd();

  int rank = 0;
  int processCount = 1;
  std::ofstream file;
  std::ostream* console;
  bool entryOpen = false;
  bool suppressed = false;
  int level = 0;
  std::string fragment;
  std::string fileName;
  int maxLevel = kDebug;
  std::ostream* errorStream;
  bool capturingFatal = false;
  std::ostringstream fatalText;
  std::vector<std::string> fatalTexts;
  std::mutex mutex;
  bool quiet = false;
  bool dropping = false;  // the current entry is dropped (quiet)
  // Deferred: the stream writes into `pending` until the file is attached.
  bool deferred = false;
  bool withheld = false;
  bool createdByProbe = false;
  // The file is written under SetupFileName(fileName) until the set-up has completed.
  bool besideEarlierFile = false;
  std::stringbuf pending;
  std::string startStamp;
};

// Local time as 2019-03-07T08:05:00.
std::string DiagTimeStamp();

// Maps the word of "-diaglevel:" to a level: FATAL 0, ERROR 1, WARNING 2, INFO 3, anything else 4.
int DiagLevelFromWord(const std::string& word);

namespace detail {
inline void AppendFragments(DiagnosticsLog&) {}
template <typename First, typename... Rest>
void AppendFragments(DiagnosticsLog& log, const First& first, const Rest&... rest) {
  log << first;
  AppendFragments(log, rest...);
}
}  // namespace detail

// Writes one "FATAL: ..." entry made of the given fragments, closes it and throws the code.
template <typename... Fragments>
[[noreturn]] void Fatal(DiagnosticsLog& log, int code, const Fragments&... fragments) {
  log << "FATAL: ";
  detail::AppendFragments(log, fragments...);
  log << "[end-entry]";
  throw code;
}

// Writes one entry with the given prefix ("WARNING: ", "INFO: " ...) and closes it.
template <typename... Fragments>
void LogEntry(DiagnosticsLog& log, const char* prefix, const Fragments&... fragments) {
  log << prefix;
  detail::AppendFragments(log, fragments...);
  log << "[end-entry]";
}

}  // namespace kalmo
