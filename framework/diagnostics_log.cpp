/*
 * Writes diagnostic entries to the console and, on rank 0, to an XML file, from fragments streamed
 * in one by one. A text beginning with a level prefix opens an entry, later fragments extend it
 * and the end marker closes it, so entry state lasts between calls while the mutex guards each
 * single call. Other ranks only capture FATAL entries and print them on standard error. With a
 * deferred file the entries gather in memory until AttachFile; SetupCompleted then moves the new
 * log over an earlier run's. The closing methods attach a file still deferred, write the
 * document's end and close it.
 */
#include "framework/diagnostics_log.h"

#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace kalmo {

namespace {

// Expected as the last characters of a text, since it is cut off by its length from the end.
constexpr std::string_view kEndMarker = "[end-entry]";
constexpr const char* kDefaultName = "Kalmo_Diag.xml";
constexpr const char* kNamespace = "http://www.example.org/kalmo/diagnostics";
constexpr const char* kSchemaLocation = "http://www.example.org/kalmo/diagnostics/pi_diag.xsd";

struct Prefix {
  std::string_view text;
  int level;
};

// Order in which the console strips a prefix.
constexpr std::array<Prefix, 6> kConsolePrefixes{{{"SKIP: ", kSkip},
                                                  {"DEBUG: ", kDebug},
                                                  {"INFO: ", kInfo},
                                                  {"WARNING: ", kWarning},
                                                  {"ERROR: ", kError},
                                                  {"FATAL: ", kFatal}}};
// Order in which the file recognises a prefix.
constexpr std::array<Prefix, 6> kFilePrefixes{{{"FATAL: ", kFatal},
                                               {"ERROR: ", kError},
                                               {"WARNING: ", kWarning},
                                               {"INFO: ", kInfo},
                                               {"DEBUG: ", kDebug},
                                               {"SKIP: ", kSkip}}};

template <std::size_t N>
const Prefix* FindPrefix(std::string_view text, const std::array<Prefix, N>& table) {
  for (const Prefix& p : table) {
    if (text.substr(0, p.text.size()) == p.text) return &p;
  }
  return nullptr;
}

// Name with everything from its last dot replaced by "_<rank>.xml".
std::string RankedName(const std::string& name, int rank) {
  std::string base = name;
  const auto dot = base.rfind('.');
  // "run.log" on rank 3 becomes "run_3.xml"; a name without a dot just gains the ending.
  if (dot != std::string::npos) base.erase(dot);
  return base + "_" + std::to_string(rank) + ".xml";
}

}  // namespace

std::string DiagTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

int DiagLevelFromWord(const std::string& word) {
  std::string upper = word;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "FATAL") return kFatal;
  if (upper == "ERROR") return kError;
  if (upper == "WARNING") return kWarning;
  if (upper == "INFO") return kInfo;
  // An unknown word is no error: it counts as DEBUG.
  return kDebug;
}

DiagnosticsLog::DiagnosticsLog() : console(&std::cout), errorStream(&std::cerr) {
  Open(kDefaultName, kDebug, false, false);
}

DiagnosticsLog::DiagnosticsLog(const std::string& name, int maxLevelIn, bool deferFile)
    : console(&std::cout), errorStream(&std::cerr) {
  Open(name.empty() ? std::string(kDefaultName) : name, maxLevelIn, true, deferFile);
}

namespace {

// Whether the file could be written, without changing it: an existing file is opened for
// appending and left as it is; a missing one is created empty (`created`).
bool ProbeWritable(const std::string& name, bool& created) {
  struct stat s {};
  const bool existed = ::stat(name.c_str(), &s) == 0;
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  created = !existed;
  return true;
}

}  // namespace

void DiagnosticsLog::Open(const std::string& name, int maxLevelIn, bool allowFallback, bool deferFile) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processCount);
  maxLevel = maxLevelIn;
  fileName = RankedName(name, rank);
  if (rank != 0) return;

  const auto openFile = [&] {
    if (!deferFile) {
      file.open(fileName, std::ios::out | std::ios::trunc);
      return file.is_open();
    }
    return ProbeWritable(fileName, createdByProbe);
  };
  bool opened = openFile();
  if (!opened && allowFallback) {
    *console << "(mpi-rank " << std::setw(2) << rank << ") "
             << "\n ----- Warning -----\n error opening diagnostics output file " << fileName << "\n";
    *console << "(mpi-rank " << std::setw(2) << rank << ") "
             << "\nusing default name Kalmo_Diag.xml in actual working directory\n -------------------\n\n"
             << "\n";
    // Used as it stands, without the rank ending that RankedName gives.
    fileName = kDefaultName;
    opened = openFile();
  }
  if (!opened) {
    *console << "(mpi-rank " << std::setw(2) << rank << ") "
             << "Error opening diagnostics output file " << fileName << "\n";
    throw kNoDiagnosticsFileCode;
  }
  if (deferFile) {
    deferred = true;
    // Points the stream at the memory buffer through the base class, because the file stream's own
    // rdbuf hides the overload that sets a buffer. Writes to `file` then gather in `pending` until
    // AttachFileLocked.
    file.std::basic_ios<char>::rdbuf(&pending);
  }
  file << "<?xml version='1.0' encoding='UTF-8'?>\n"
       << "<Diag version=\"1.2\" xmlns=\"" << kNamespace << "\" \n"
       << "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" \n"
       << "xsi:schemaLocation=\"" << kNamespace << " " << kSchemaLocation << "\">\n"
       << "\t<line level=\"3\" description= \"Kalmo start at " << DiagTimeStamp() << "\"/>\n";
  file.flush();
}

DiagnosticsLog::~DiagnosticsLog() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0) return;
  // A run that ends before AttachFile still gets its gathered entries written; a withheld file
  // stays closed, and the check below returns.
  AttachFileLocked();
  if (!file.is_open()) return;
  WriteFileEnd();
  if (besideEarlierFile) {
    *console << "\n(the diagnostics file " << fileName << " of the run before is kept; this run's entries are in "
             << SetupFileName(fileName) << ")\n";
    console->flush();
  }
}

void DiagnosticsLog::AttachFile() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank == 0) AttachFileLocked();
}

// Expects the caller to hold the mutex and to be on rank 0. Clearing `deferred` makes a second
// call do nothing.
void DiagnosticsLog::AttachFileLocked() {
  if (!deferred || withheld) return;
  deferred = false;
  const std::string text = pending.str();
  pending.str(std::string());
  // `file.rdbuf()` still names the stream's own file buffer; setting it here also clears the error
  // state. It must come before `file << text`, or the text would go back into `pending`.
  file.std::basic_ios<char>::rdbuf(file.rdbuf());
  // The log of the run before is kept until this run's set-up has completed: a mistyped rerun
  // must not cost the good run's warnings and balance notes.
  besideEarlierFile = !createdByProbe;
  // The probe creates the file only if none was there, so a file it did not create is an earlier
  // one and is kept.
  const std::string name = besideEarlierFile ? SetupFileName(fileName) : fileName;
  file.open(name, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    besideEarlierFile = false;
    *console << "(mpi-rank " << std::setw(2) << rank << ") "
             << "Error opening diagnostics output file " << name << ": its entries reach the console only\n";
    return;
  }
  file << text;
  file.flush();
}

// "out/run_0.xml" becomes "out/run_0.setup.xml" in the same folder, so SetupCompleted can rename
// it without moving it elsewhere.
std::string DiagnosticsLog::SetupFileName(const std::string& name) {
  const std::filesystem::path path(name);
  std::filesystem::path beside = path;
  beside.replace_filename(path.stem().string() + ".setup" + path.extension().string());
  return beside.string();
}

// Call it after AttachFile: the flag it tests is set when the file is attached, so an earlier call
// does nothing and the log keeps its set-up name.
void DiagnosticsLog::SetupCompleted() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0 || !besideEarlierFile) return;
  besideEarlierFile = false;
  file.flush();
  // The open stream goes on writing into the renamed file.
  const std::string setupName = SetupFileName(fileName);
  // On POSIX systems rename replaces an existing target in one step, so the earlier log is there
  // until the new one takes its place.
  if (std::rename(setupName.c_str(), fileName.c_str()) != 0) {
    *console << "(mpi-rank " << std::setw(2) << rank << ") "
             << "Error renaming the diagnostics file " << setupName << " to " << fileName << ": "
             << std::strerror(errno) << "; the run's entries are in " << setupName << "\n";
  }
}

// Has an effect only while the file is still deferred, so it must come before AttachFile. A path
// that cannot be resolved leaves the log as it was.
void DiagnosticsLog::WithholdFileInside(const std::string& folder) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0 || !deferred || withheld) return;
  std::error_code error;
  std::filesystem::path dir = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, error);
  if (error) return;
  // A folder given as "out/" ends in an empty component, which would match no part of the log's
  // path.
  if (!dir.has_filename()) dir = dir.parent_path();
  const std::filesystem::path own =
      std::filesystem::weakly_canonical(std::filesystem::absolute(fileName, error).parent_path(), error);
  if (error) return;
  // Compares whole path components: "/a/out" contains "/a/out/logs" but not "/a/out2", which a
  // plain text comparison would accept.
  const auto [d, o] = std::mismatch(dir.begin(), dir.end(), own.begin(), own.end());
  if (d != dir.end()) return;
  withheld = true;
  if (createdByProbe) ::unlink(fileName.c_str());
  *console << "\n(the diagnostics file " << fileName
           << " is left as it is: it lies in the output folder of the run that holds it)\n";
  console->flush();
}

// Remembers the former state instead of assuming it was off, so scopes can nest: the inner one
// ends and the outer stays quiet.
DiagnosticsLog::QuietScope::QuietScope(DiagnosticsLog& logIn) : log(logIn) {
  const std::lock_guard<std::mutex> lock(log.mutex);
  wasQuiet = log.quiet;
  log.quiet = true;
}

DiagnosticsLog::QuietScope::~QuietScope() {
  const std::lock_guard<std::mutex> lock(log.mutex);
  log.quiet = wasQuiet;
}

// The caller holds the mutex. After the close `is_open` is false, which keeps the destructor from
// writing a second end.
void DiagnosticsLog::WriteFileEnd() {
  if (FileGood()) {
    if (entryOpen && !suppressed) file << "\"/>\n";
    file << "\t<line level=\"3\" description= \"Kalmo finished at " << DiagTimeStamp() << "\"/>\n"
         << "</Diag>\n";
  }
  file.close();
}

// Runs on each rank. Gathers the parts of a FATAL entry and returns true when this text ends it;
// the caller then calls EndFatalCapture, at the point where its own output is done.
bool DiagnosticsLog::CaptureFatal(std::string_view text) {
  const bool ends = text.find(kEndMarker) != std::string_view::npos && text.size() >= kEndMarker.size();
  if (ends) text.remove_suffix(kEndMarker.size());
  if (const Prefix* p = FindPrefix(text, kFilePrefixes)) {
    // A new prefix also ends a FATAL entry that never got its end marker, so its text is not lost.
    if (capturingFatal) EndFatalCapture();
    if (p->level == kFatal) {
      capturingFatal = true;
      fatalText.str("");
      fatalText.clear();
      text.remove_prefix(p->text.size());
    }
  }
  if (!capturingFatal) return false;
  fatalText << text;
  return ends;
}

void DiagnosticsLog::EndFatalCapture() {
  capturingFatal = false;
  // One line, so that it stays whole among the lines of the other processes.
  std::string text = fatalText.str();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto first = text.find_first_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  // Written in one piece: the processes share the stream, and mpirun forwards what each
  // write brings.
  std::ostringstream line;
  line << "(mpi-rank " << std::setw(2) << rank << ") FATAL: " << text << "\n";
  const std::string whole = line.str();
  errorStream->write(whole.data(), static_cast<std::streamsize>(whole.size()));
  errorStream->flush();
  // Rank 0 has them in its file already; a failure that keeps producing entries keeps its first.
  constexpr std::size_t kKeptTexts = 32;
  if (rank != 0 && fatalTexts.size() < kKeptTexts) fatalTexts.push_back(std::move(text));
}

// Hands the texts over and leaves the list empty, so none is reported twice. On rank 0 the result
// is empty, as EndFatalCapture keeps none there.
std::vector<std::string> DiagnosticsLog::TakeFatalTexts() {
  const std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> texts;
  texts.swap(fatalTexts);
  return texts;
}

// Ends the file on rank 0 with the given rank's failure as its last entries. Attaching first puts
// the entries gathered so far before them; with no texts, a line with the exit code stands in.
void DiagnosticsLog::CloseWithFailureOf(int failingRank, int code, const std::vector<std::string>& texts) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0) return;
  AttachFileLocked();
  std::vector<std::string> lines = texts;
  if (lines.empty()) lines.push_back("Program aborted with exit code " + std::to_string(code));
  for (const std::string& text : lines) {
    *console << "\nFATAL on mpi-rank " << failingRank << ": " << text << "\n(mpi-rank " << std::setw(2) << 0 << ") ";
  }
  console->flush();
  if (!file.is_open()) return;
  if (FileGood()) {
    // An entry this process had begun is closed first; its rest reaches the console only.
    if (entryOpen && !suppressed) file << "\"/>\n";
    // Cleared so that WriteFileEnd does not close the same entry again.
    entryOpen = false;
    for (const std::string& text : lines) {
      file << "\t<line level=\"0\" description= \""
           << EscapeFragment("mpi-rank " + std::to_string(failingRank) + ": " + text) << "\"/>\n";
    }
  }
  WriteFileEnd();
}

// Takes the same steps as CloseWithFailureOf, with one warning as the last entry; later texts find
// the file closed.
void DiagnosticsLog::CloseWithWarning(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0) return;
  AttachFileLocked();
  *console << "\n" << text << "\n";
  console->flush();
  if (!file.is_open()) return;
  if (FileGood()) {
    if (entryOpen && !suppressed) file << "\"/>\n";
    entryOpen = false;
    file << "\t<line level=\"" << kWarning << "\" description= \"" << EscapeFragment(text) << "\"/>\n";
  }
  WriteFileEnd();
}

void DiagnosticsLog::Flush() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (rank != 0) return;
  console->flush();
  if (FileGood()) file.flush();
}

// Makes a text fit for a quoted XML attribute. The replacements touch ASCII bytes only, so
// multi-byte characters reach ValidUtf8 whole.
std::string DiagnosticsLog::EscapeFragment(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\n': out += ';'; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '-':
        // Runs of three or more hyphens shrink to two.
        if (out.size() >= 2 && out[out.size() - 1] == '-' && out[out.size() - 2] == '-') break;
        out += c;
        break;
      default: {
        // Unsigned, because a byte from 0x80 up may be negative as `char` and would then pass for
        // a control character.
        const auto u = static_cast<unsigned char>(c);
        // Control characters other than tab and carriage return are not allowed in XML 1.0.
        out += (u < 0x20 && c != '\t' && c != '\r') || u == 0x7f ? '?' : c;
      }
    }
  }
  return ValidUtf8(out);
}

std::string DiagnosticsLog::ValidUtf8(std::string_view text) {
  // The file is declared UTF-8: a byte that starts no valid sequence (a Latin-1 name, a
  // cut sequence) is taken as the Latin-1 letter it most likely is, so the file parses.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // C1 control characters are allowed in XML 1.0 but say nothing: '?'.
    if (b < 0xA0) {
      out += '?';
    } else {
      // Latin-1 0xE9 becomes the two bytes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
    // Moves on by one byte only, so a valid sequence right after a broken start is still found.
    ++i;
  }
  return out;
}

// Length in bytes of the valid multi-byte sequence at the start of `text`, or 0. `text` must not
// be empty, as its first byte is read unchecked.
std::size_t DiagnosticsLog::Utf8SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(0);
  std::size_t length = 0;
  unsigned code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(k) & 0x3Fu);
  }
  // Overlong forms, surrogates, code points beyond Unicode and the two non-characters XML
  // excludes are not valid.
  const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
  // `least` is indexed by length: the bytes 0xE0 0x80 0x80 give code 0, below the 0x800 that three
  // bytes need, and are refused.
  if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF || code == 0xFFFE ||
      code == 0xFFFF) {
    return 0;
  }
  return length;
}

// A level number above `maxLevel` suppresses the entry in the file; the console still shows it.
// The entry counts as open either way, so its later fragments share its fate.
void DiagnosticsLog::OpenEntry(int entryLevel) {
  level = entryLevel;
  suppressed = entryLevel > maxLevel;
  if (!suppressed && FileGood()) file << "\t<line level=\"" << entryLevel << "\" description= \"";
  entryOpen = true;
}

// Opens an entry where needed and leaves the escaped text in `fragment`, which the caller writes.
void DiagnosticsLog::WriteXmlFragment(std::string_view text) {
  if (const Prefix* p = FindPrefix(text, kFilePrefixes)) {
    text.remove_prefix(p->text.size());
    // Closes an entry left without an end marker. This must precede OpenEntry, which overwrites
    // `suppressed` with the new entry's value.
    if (entryOpen && !suppressed && FileGood()) {
      file << "\"/>\n";
      file.flush();
    }
    OpenEntry(p->level);
  } else if (!entryOpen) {
    OpenEntry(kDebug);
  }
  const bool ends = text.find(kEndMarker) != std::string_view::npos && text.size() >= kEndMarker.size();
  if (ends) text.remove_suffix(kEndMarker.size());
  fragment = EscapeFragment(text);
  // Added after the escaping, which would otherwise turn the closing quote into an entity.
  if (ends) fragment += "\"/>";
}

void DiagnosticsLog::BeginValueFragment() {
  if (!entryOpen) OpenEntry(kDebug);
  fragment.clear();
}

DiagnosticsLog& DiagnosticsLog::operator<<(const char* textIn) {
  const std::lock_guard<std::mutex> lock(mutex);
  const std::string_view text = textIn ? textIn : "";
  // Comes before the rank test, since FATAL entries are captured on every rank.
  const bool fatalEnds = CaptureFatal(text);
  if (rank != 0) {
    if (fatalEnds) EndFatalCapture();
    return *this;
  }
  const bool ends = text.find(kEndMarker) != std::string_view::npos;
  // `dropping` is tested besides `quiet`, so an entry dropped at its start stays dropped to its
  // end even when the quiet scope ends in between.
  if (quiet || dropping) {
    const std::string_view body = ends ? text.substr(0, text.size() - kEndMarker.size()) : text;
    if (const Prefix* p = FindPrefix(body, kFilePrefixes)) {
      // Each prefix decides anew: in a quiet scope levels from kDebug up are dropped, the others
      // shown.
      dropping = quiet && p->level >= kDebug;
    } else if (!entryOpen) {
      // Text without a prefix would open a DEBUG entry, so it is dropped like one.
      dropping = true;
    }
    if (dropping) {
      if (ends) dropping = false;
      return *this;
    }
  }
  std::string_view shown = ends ? text.substr(0, text.size() - kEndMarker.size()) : text;
  if (const Prefix* p = FindPrefix(shown, kConsolePrefixes)) shown.remove_prefix(p->text.size());
  if (!shown.empty()) *console << shown;

  WriteXmlFragment(text);
  if (!suppressed && FileGood()) file << fragment;
  if (ends) {
    *console << "\n";
    console->flush();
    // Where standard output and error meet, the console copy of a FATAL has ended its line
    // before the copy on standard error begins, and the next entry's prefix follows that.
    if (fatalEnds) EndFatalCapture();
    *console << "(mpi-rank " << std::setw(2) << 0 << ") ";
    if (!suppressed && FileGood()) {
      file << "\n";
      file.flush();
    }
    entryOpen = false;
    suppressed = false;
  } else if (fatalEnds) {
    EndFatalCapture();
  }
  return *this;
}

DiagnosticsLog& DiagnosticsLog::operator<<(const std::string& text) {
  // Strings are names (files, sections): shown unchanged, never a prefix or an end marker.
  const std::lock_guard<std::mutex> lock(mutex);
  if (capturingFatal) fatalText << text;
  if (rank != 0 || DropsUnprefixed()) return *this;
  *console << text;
  if (!entryOpen) OpenEntry(kDebug);
  fragment = EscapeFragment(text);
  if (!suppressed && FileGood()) file << fragment;
  return *this;
}

// Sent to capture, console and file separately, since each stream keeps its own format state.
DiagnosticsLog& DiagnosticsLog::operator<<(Width w) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (capturingFatal) fatalText << w;
  if (rank != 0 || DropsUnprefixed()) return *this;
  *console << w;
  BeginValueFragment();
  if (!suppressed && FileGood()) file << w;
  return *this;
}

}  // namespace kalmo
