#include "framework/periodic_state.h"

namespace kalmo {

namespace {

// One run per process at a time; set and cleared by the time loop between the sub-models' calls.
std::string& CurrentFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

void PeriodicState::SetFolder(const std::string& folder) { CurrentFolder() = folder; }

const std::string& PeriodicState::Folder() { return CurrentFolder(); }

std::string PeriodicState::NameInFolder(const std::string& fileName) {
  const auto slash = fileName.rfind('/');
  return CurrentFolder() + (slash == std::string::npos ? fileName : fileName.substr(slash + 1));
}

}  // namespace kalmo
