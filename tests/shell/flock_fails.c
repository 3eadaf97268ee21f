/* Loaded into the app by tests (LD_PRELOAD): flock on a file below any of the folders listed
 * in DOVREL_TEST_FLOCK_FAILS (separated by colons) fails with ENOLCK, as it does on a network
 * file system without a lock service. Every other flock is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int below(const char* path, const char* dir, size_t len) {
  return len > 0 && strncmp(path, dir, len) == 0 && path[len] == '/';
}

int flock(int fd, int operation) {
  const char* dirs = getenv("DOVREL_TEST_FLOCK_FAILS");
  if (dirs && *dirs) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      for (const char* d = dirs; *d;) {
        const char* end = strchr(d, ':');
        const size_t len = end ? (size_t)(end - d) : strlen(d);
        if (below(path, d, len)) {
          errno = ENOLCK;
          return -1;
        }
        d += len;
        if (*d == ':') ++d;
      }
    }
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}
