#pragma once
// An output name is a file name inside the output folder the run holds: one that climbs out of
// it ("..") or starts elsewhere ("/", "~") would write where the folder's lock does not reach.

#include <string>

namespace kalmo {

inline bool OutputNameLeavesFolder(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '~' || name[0] == '\\') return true;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t end = name.find_first_of("/\\", at);
    const std::size_t stop = end == std::string::npos ? name.size() : end;
    if (stop - at == 2 && name.compare(at, 2, "..") == 0) return true;
    at = stop + 1;
  }
  return false;
}

// The FATAL text's tail after the name and what it is.
inline constexpr const char* kOutputNameAdvice =
    "Outputs stay inside the folder this run holds, where no other run writes: give a name without \"..\" and "
    "without a leading \"/\" or \"~\" (a sub-folder of the output folder is fine).";

}  // namespace kalmo
