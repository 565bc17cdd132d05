/*
 * Keeps two process-wide tables behind one mutex: where each compiled control file came from, and
 * which sections readers have looked for. A file's line table has to be recorded first; messages
 * then turn a compiled name and line into the place in the written file. A name without a record
 * falls back to itself. LineAtOffset stands apart: it reads the file and uses no shared state.
 */
#include "framework/control_file_origin.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kalmo {

namespace {

struct Origin {
  std::string sourceName;
  std::vector<int> sourceLines;
};

// A local static is built on first use, so the lock and the tables also work during static
// initialisation.
std::mutex& OriginLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Origin>& Origins() {
  static std::map<std::string, Origin> origins;
  return origins;
}

std::set<std::string>& SectionsSought() {
  static std::set<std::string> sections;
  return sections;
}

}  // namespace

void NoteSectionSought(const std::string& token) {
  const std::lock_guard<std::mutex> guard(OriginLock());
  SectionsSought().insert(token);
}

bool SectionSought(const std::string& token) {
  const std::lock_guard<std::mutex> guard(OriginLock());
  return SectionsSought().count(token) > 0;
}

void ClearSectionsSought() {
  const std::lock_guard<std::mutex> guard(OriginLock());
  SectionsSought().clear();
}

void SetControlFileOrigin(const std::string& compiledName, const std::string& sourceName,
                          std::vector<int> sourceLines) {
  const std::lock_guard<std::mutex> guard(OriginLock());
  // Replaces an earlier record of the same name.
  Origins()[compiledName] = Origin{sourceName, std::move(sourceLines)};
}

void ClearControlFileOrigins() {
  const std::lock_guard<std::mutex> guard(OriginLock());
  Origins().clear();
}

std::string UserControlFileName(const std::string& compiledName) {
  const std::lock_guard<std::mutex> guard(OriginLock());
  const auto it = Origins().find(compiledName);
  return it == Origins().end() ? compiledName : it->second.sourceName;
}

std::string ControlFileLocation(const std::string& compiledName, std::int64_t compiledLine) {
  const std::lock_guard<std::mutex> guard(OriginLock());
  const auto it = Origins().find(compiledName);
  if (it == Origins().end()) {
    return compiledLine > 0 ? compiledName + ", line " + std::to_string(compiledLine) : compiledName;
  }
  const std::vector<int>& lines = it->second.sourceLines;
  if (compiledLine < 1 || compiledLine > static_cast<std::int64_t>(lines.size())) return it->second.sourceName;
  return it->second.sourceName + ", line " + std::to_string(lines[static_cast<std::size_t>(compiledLine - 1)]);
}

std::int64_t LineAtOffset(const std::string& fileName, std::int64_t offset) {
  if (offset < 0) return 0;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return 0;
  std::int64_t line = 1;
  char buffer[65536];
  std::int64_t left = offset;
  while (left > 0 && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min<std::int64_t>(left, sizeof buffer)));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    // Only bytes before `offset` count, so a line break belongs to the line it ends; an offset
    // past the end gives the last line reached.
    for (std::streamsize i = 0; i < got; ++i) line += buffer[i] == '\n' ? 1 : 0;
    left -= got;
  }
  return line;
}

}  // namespace kalmo
