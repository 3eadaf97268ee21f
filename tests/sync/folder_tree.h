// Fixture trees for the folder-model tests: a list of entries built under a temp folder,
// and HOME pointed where a test needs it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/support.h"

namespace dovrel::testing {

// "a/b/" makes a folder; "a/f.md" a file holding "x"; "a/f.md=text" a file holding text;
// "a/l->target" a symbolic link to target (taken as it is written).
inline void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
  namespace sfs = std::filesystem;
  for (const std::string& e : entries) {
    if (const size_t arrow = e.find("->"); arrow != std::string::npos) {
      const std::string link = root + "/" + e.substr(0, arrow);
      sfs::create_directories(sfs::path(link).parent_path());
      sfs::create_symlink(e.substr(arrow + 2), link);
    } else if (e.ends_with('/')) {
      sfs::create_directories(root + "/" + e);
    } else if (const size_t eq = e.find('='); eq != std::string::npos) {
      WriteFile(root + "/" + e.substr(0, eq), e.substr(eq + 1));
    } else {
      WriteFile(root + "/" + e, "x");
    }
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

inline bool PathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace dovrel::testing
