#pragma once
// Turns a control file with "$set" symbols, "$" uses, "#" comments and "//" joins into
// its compiled copy "<name>.intern", which is the only form every reader ever sees.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

// Code of every fault in the control file's text (undefined or circular symbol, over-long word).
inline constexpr int kControlFileErrorCode = 17;
// The source or the compiled copy cannot be opened (or read).
inline constexpr int kControlFileOpenCode = 28;
// The source or the compiled copy cannot be closed (or completed).
inline constexpr int kControlFileCloseCode = 11;

struct ControlSymbol {
  std::string name;  // as written, with its "$"
  std::string value;
  int line = 0;  // of the source, where it is defined
};

class ControlFileCompiler {
 public:
  // Longest symbol name or value, also after the value's own substitution.
  static constexpr std::size_t kMaxSymbolText = 299;
  // Longest definition keyword ("$set") and third word ("=").
  static constexpr std::size_t kMaxDefinitionWord = 99;

  explicit ControlFileCompiler(DiagnosticsLog& log) : log(log) {}

  // Both passes over the text of a control file; returns the compiled text. Throws the
  // int code after its FATAL entry.
  std::string CompileText(std::string_view source);

  // Compiles the file `sourceName` into "<sourceName>.intern" and returns that name.
  // The compiled copy appears under its name only when complete.
  std::string CompileSymbols(const std::string& sourceName);

  // One line through the comment cut, the substitution of the symbols known so far and
  // the removal of "//"; `lineNumber` is only for messages.
  std::string SubstituteSymbols(std::string line, int lineNumber) const;

  // The symbols of the latest compilation, in file order (a name may appear twice; the
  // first definition is the one used).
  const std::vector<ControlSymbol>& Symbols() const { return symbols; }
  // Per line of the latest compiled text, the line of the source it came from.
  const std::vector<int>& SourceLines() const { return sourceLines; }

 private:
  void CollectSymbol(const std::string& line, int lineNumber);
  void WarnAboutEqualValues(const ControlSymbol& symbol) const;
  void WarnAboutRedefinition(const ControlSymbol& symbol) const;
  [[noreturn]] void ControlFileError(int lineNumber, const std::string& line, const std::string& what) const;

  DiagnosticsLog& log;
  std::vector<ControlSymbol> symbols;
  // Indices into `symbols`, so that a use or a definition costs the same however many symbols
  // stand above it: the first definition of each name, and every symbol of each final value.
  std::unordered_map<std::string, std::size_t> firstByName;
  std::unordered_map<std::string, std::vector<std::size_t>> byValue;
  std::vector<int> sourceLines;
};

// Name of the compiled copy of a control file.
std::string CompiledControlFileName(const std::string& controlFileName);

// Collective over MPI_COMM_WORLD: rank 0 compiles the control file, then every process
// waits until the compiled copy is complete and gets its name. A failure on rank 0 is
// thrown on every process with the same code, so no process waits for ever. Every process
// learns which line of the source each compiled line came from (SetControlFileOrigin).
std::string CompileControlFile(DiagnosticsLog& log, const std::string& controlFileName);

}  // namespace kalmo
