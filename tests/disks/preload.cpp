// This binary runs collector code on the disks of support/disk_shim.c, so the shim must be
// in the process before anything runs, however the binary was started (ctest, gtest's test
// listing, a developer's shell): without it, the binary starts itself again with the shim
// preloaded and the same arguments.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* kRestarted = "DOVREL_DISK_SHIM_RESTARTED";

__attribute__((constructor)) void preloadDiskShim(int /*argc*/, char** argv, char** /*envp*/) {
  if (dlsym(RTLD_DEFAULT, "dovrel_disk_shim_loaded") != nullptr) {
    unsetenv(kRestarted);
    return;
  }
  if (std::getenv(kRestarted) != nullptr) {
    std::fprintf(stderr, "the disk shim %s did not load (LD_PRELOAD=%s)\n", DOVREL_DISK_SHIM_LIB,
                 std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "");
    std::_Exit(1);
  }
  std::string preload = DOVREL_DISK_SHIM_LIB;
  if (const char* had = std::getenv("LD_PRELOAD"); had != nullptr && *had != '\0') preload += std::string(":") + had;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kRestarted, "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("exec /proc/self/exe");
  std::_Exit(1);
}

}  // namespace
