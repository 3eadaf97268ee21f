// Helpers every test binary shares.
#pragma once

#include <string>

namespace dovrel::testing {

// A fresh empty folder under the system temp folder (outside any git work tree, since
// vault and repository detection walk upwards). Removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

// Writes a file (creating parent folders) / reads one whole; test-only, aborts on failure.
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
// The file's contents, or "" when it cannot be read.
std::string ReadFileOr(const std::string& path);

}  // namespace dovrel::testing
