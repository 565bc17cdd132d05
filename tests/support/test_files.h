#pragma once
// Small file fixtures for tests.

#include <filesystem>
#include <string>

namespace kalmo::test {

// A fresh directory under the test's working directory, removed when the object dies.
// Under MPI every rank gets the same name (rank 0 creates it; call collectively).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  const std::filesystem::path& Path() const { return path; }
  std::string File(const std::string& name) const { return (path / name).string(); }

 private:
  std::filesystem::path path;
};

std::string ReadFile(const std::string& name);
void WriteFile(const std::string& name, const std::string& text);

}  // namespace kalmo::test
