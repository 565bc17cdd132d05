#include "app/control_file_compiler.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"

namespace kalmo {

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr const char* kRule = "\n-----------------------------------------------------------";
// Code a failure other than a thrown int reaches the other processes with.
constexpr int kOtherFailureCode = 103;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Lines with their "\n"; a last line without one is a line too, an empty rest is not.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

// The first four white-space separated words; missing ones stay empty.
std::vector<std::string> FirstFourWords(const std::string& line) {
  std::vector<std::string> words(4);
  std::size_t pos = 0;
  for (std::string& word : words) {
    const std::size_t begin = line.find_first_not_of(kWhiteSpace, pos);
    if (begin == std::string::npos) break;
    const std::size_t end = line.find_first_of(kWhiteSpace, begin);
    word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (end == std::string::npos) break;
    pos = end;
  }
  return words;
}

// The word after the first four (empty when there is none).
std::string FifthWord(const std::string& line) {
  std::size_t pos = 0;
  for (int word = 0; word < 5; ++word) {
    const std::size_t begin = line.find_first_not_of(kWhiteSpace, pos);
    if (begin == std::string::npos) return {};
    const std::size_t end = line.find_first_of(kWhiteSpace, begin);
    if (word == 4) return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (end == std::string::npos) return {};
    pos = end;
  }
  return {};
}

// Values that only look alike because they are numbers, or infinities and NaNs, do not warn.
bool MayBeAnAccidentalCopy(const std::string& value) {
  for (const char* special : {"inf", "nan", "INF", "NAN", "Inf", "Nan"}) {
    if (value.find(special) != std::string::npos) return false;
  }
  char* end = nullptr;
  std::strtod(value.c_str(), &end);
  return *end != '\0';
}

std::string ReadWholeFile(DiagnosticsLog& log, const std::string& name) {
  FileHandle file(std::fopen(name.c_str(), "rb"));
  if (!file) Fatal(log, kControlFileOpenCode, "error opening ", name);
  std::string text;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  if (std::ferror(file.get())) Fatal(log, kControlFileOpenCode, "error opening ", name);
  if (std::fclose(file.release()) != 0) Fatal(log, kControlFileCloseCode, "error closing ", name);
  return text;
}

// Writes under a temporary name and renames, so `name` never holds a partial copy.
void WriteWholeFile(DiagnosticsLog& log, const std::string& name, const std::string& text) {
  const SigintIgnoredScope noInterrupt(false);
  const std::string temporary = name + ".tmp";
  FileHandle file(std::fopen(temporary.c_str(), "wb"));
  if (!file) Fatal(log, kControlFileOpenCode, "error opening ", name);
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  const bool flushed = std::fflush(file.get()) == 0;
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !flushed || !closed || std::rename(temporary.c_str(), name.c_str()) != 0) {
    std::remove(temporary.c_str());
    Fatal(log, kControlFileCloseCode, "error closing ", name);
  }
}

}  // namespace

std::string CompiledControlFileName(const std::string& controlFileName) { return controlFileName + ".intern"; }

void ControlFileCompiler::ControlFileError(int lineNumber, const std::string& line, const std::string& what) const {
  Fatal(log, kControlFileErrorCode, kRule, "\npossible error in control file!\n", what, lineNumber, ":\n", line, "\n",
        kRule, "\n");
}

std::string ControlFileCompiler::SubstituteSymbols(std::string line, int lineNumber) const {
  // A "#" cuts the line. A blank in front of it becomes the line end; text directly in
  // front of it stays whole ("2020#note" is "2020").
  const std::size_t hash = line.find('#');
  if (hash != std::string::npos && hash > 0) {
    const char before = line[hash - 1];
    if (before == ' ' || before == '\t') {
      line[hash - 1] = '\n';
      line.resize(hash);
    } else {
      line.resize(hash);
      line.push_back('\n');
    }
  }
  if (line.find("$set") != std::string::npos) return line;

  // Expansions still being scanned: a symbol met again inside its own expansion would
  // be replaced for ever.
  struct Expansion {
    std::size_t symbol;
    std::size_t end;
  };
  std::vector<Expansion> open;
  std::size_t pos = 0;
  // Text before `pos` holds no "$" any more, so the search goes on from there.
  while ((pos = line.find('$', pos)) != std::string::npos) {
    std::string word = line.substr(pos, line.find_first_of(kWhiteSpace, pos) - pos);
    word = word.substr(0, word.find("//"));
    word = word.substr(0, word.find(';'));
    const auto found = firstByName.find(word);
    if (found == firstByName.end()) ControlFileError(lineNumber, line, "undefined symbol at line ");
    const std::size_t index = found->second;

    while (!open.empty() && open.back().end <= pos) open.pop_back();
    for (const Expansion& e : open) {
      if (e.symbol == index) ControlFileError(lineNumber, line, "symbol " + word + " refers to itself at line ");
    }
    const std::string& value = symbols[index].value;
    line.replace(pos, word.size(), value);
    for (Expansion& e : open) e.end = e.end + value.size() - word.size();
    open.push_back({index, pos + value.size()});
  }

  std::size_t join = 0;
  while ((join = line.find("//")) != std::string::npos) line.erase(join, 2);
  return line;
}

void ControlFileCompiler::CollectSymbol(const std::string& line, int lineNumber) {
  const std::vector<std::string> words = FirstFourWords(line);
  const struct {
    const std::string& word;
    std::size_t limit;
    const char* what;
  } checks[] = {{words[0], kMaxDefinitionWord, "definition keyword longer than 99 characters at line "},
                {words[1], kMaxSymbolText, "symbol name longer than 299 characters at line "},
                {words[2], kMaxDefinitionWord, "third word of a definition longer than 99 characters at line "},
                {words[3], kMaxSymbolText, "symbol value longer than 299 characters at line "}};
  for (const auto& c : checks) {
    if (c.word.size() > c.limit) ControlFileError(lineNumber, line, c.what);
  }
  // A value is one word: the words after it would be lost without a trace ("out put/" would
  // put every output file behind the prefix "out"). A comment may follow.
  if (words[3].find('#') == std::string::npos) {
    const std::string fifth = FifthWord(line);
    if (!fifth.empty() && fifth[0] != '#') {
      ControlFileError(lineNumber, line,
                       "the value of symbol " + words[1] + " is more than one word (a value holds no blanks) at line ");
    }
  }

  // The value may use every symbol defined above it, itself included (which is a cycle).
  symbols.push_back({words[1], words[3], lineNumber});
  WarnAboutRedefinition(symbols.back());
  firstByName.emplace(words[1], symbols.size() - 1);
  std::string value = SubstituteSymbols(words[3], lineNumber);
  if (value.size() > kMaxSymbolText) {
    ControlFileError(lineNumber, line, "symbol value longer than 299 characters after substitution at line ");
  }
  symbols.back().value = std::move(value);
  WarnAboutEqualValues(symbols.back());
  byValue[symbols.back().value].push_back(symbols.size() - 1);
}

void ControlFileCompiler::WarnAboutRedefinition(const ControlSymbol& symbol) const {
  const auto first = firstByName.find(symbol.name);
  if (first == firstByName.end()) return;
  // Every use takes the first definition; a later one that was meant to change the value
  // would be passed over without a trace.
  const int firstLine = symbols[first->second].line;
  LogEntry(log, "WARNING: ", "control file: the symbol ", symbol.name, " is defined again at line ", symbol.line,
           " (first at line ", firstLine, "); every use takes the value of line ", firstLine,
           ", the definition of line ", symbol.line, " is not used");
}

void ControlFileCompiler::WarnAboutEqualValues(const ControlSymbol& symbol) const {
  if (!MayBeAnAccidentalCopy(symbol.value)) return;
  const auto same = byValue.find(symbol.value);
  if (same == byValue.end()) return;
  for (const std::size_t i : same->second) {
    LogEntry(log, "INFO: ", "\n------------------------ WARNING --------------------------",
             "\npossible error in control file!\n", "content of symbol ", symbols[i].name, " is the same as symbol ",
             symbol.name, ", \n (which is: ", symbol.value, ").\n", "this may lead to collusions!",
             "\n-----------------------------------------------------------\n");
  }
}

std::string ControlFileCompiler::CompileText(std::string_view source) {
  symbols.clear();
  firstByName.clear();
  byValue.clear();
  // Editors on some systems begin a UTF-8 text with the byte-order mark EF BB BF; it would
  // stick to the first word (a section name or "$set") and hide it from every reader.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(source);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line(lines[i]);
    // A control file is text: the readers would end a number at a NUL byte ("0<NUL>.5" as 0)
    // and read on.
    if (line.find('\0') != std::string::npos) {
      std::string shown;
      for (const char c : line) shown += c == '\0' ? std::string("<NUL>") : std::string(1, c);
      ControlFileError(static_cast<int>(i + 1), shown, "a NUL byte (character code 0) at line ");
    }
    if (line[0] == '#' || line.find("$set") == std::string::npos) continue;
    CollectSymbol(line, static_cast<int>(i + 1));
  }

  // Every line is compiled behind one added blank, so a line that is only a comment
  // vanishes and a definition starting in the first column is left out; an indented
  // definition is kept.
  std::string compiled;
  compiled.reserve(source.size());
  sourceLines.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Appended, not " " + text: GCC 12 at -O3 misreads the latter as an overlapping copy.
    std::string padded(1, ' ');
    padded.append(lines[i]);
    const std::string line = SubstituteSymbols(std::move(padded), static_cast<int>(i + 1));
    if (line.size() > 1 && line[1] == '$') continue;
    compiled.append(line, 1);
    // A line that vanished (a comment) adds no line; a last line without its end adds one.
    const std::size_t ends = static_cast<std::size_t>(std::count(line.begin() + 1, line.end(), '\n'));
    const bool openEnd = line.size() > 1 && line.back() != '\n';
    sourceLines.insert(sourceLines.end(), ends + (openEnd ? 1 : 0), static_cast<int>(i + 1));
  }
  return compiled;
}

std::string ControlFileCompiler::CompileSymbols(const std::string& sourceName) {
  log << "compiling symbols in control file " << sourceName << "[end-entry]";
  const std::string target = CompiledControlFileName(sourceName);
  const std::string source = ReadWholeFile(log, sourceName);
  WriteWholeFile(log, target, CompileText(source));
  return target;
}

std::string CompileControlFile(DiagnosticsLog& log, const std::string& controlFileName) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int outcome[2] = {0, 0};  // failed, code
  std::exception_ptr failure;
  std::vector<int> sourceLines;
  if (rank == 0) {
    try {
      ControlFileCompiler compiler(log);
      compiler.CompileSymbols(controlFileName);
      sourceLines = compiler.SourceLines();
    } catch (int code) {
      outcome[0] = 1;
      outcome[1] = code;
    } catch (...) {
      outcome[0] = 1;
      outcome[1] = kOtherFailureCode;
      failure = std::current_exception();
    }
  }
  // Rank 0 sends only once the compiled copy is complete under its name, so this
  // broadcast is also the barrier before anyone reads it.
  patient::Bcast(outcome, 2, MPI_INT, 0, MPI_COMM_WORLD);
  if (failure) std::rethrow_exception(failure);
  if (outcome[0] != 0) throw outcome[1];
  int lineCount = static_cast<int>(sourceLines.size());
  patient::Bcast(&lineCount, 1, MPI_INT, 0, MPI_COMM_WORLD);
  sourceLines.resize(static_cast<std::size_t>(lineCount));
  patient::Bcast(sourceLines.data(), lineCount, MPI_INT, 0, MPI_COMM_WORLD);
  const std::string compiledName = CompiledControlFileName(controlFileName);
  SetControlFileOrigin(compiledName, controlFileName, std::move(sourceLines));
  return compiledName;
}

}  // namespace kalmo
