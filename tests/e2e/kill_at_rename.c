/* Loaded into the collector by tests (LD_PRELOAD): a real kill at an exact moment of its
 * writes. DOVREL_TEST_KILL_AT_RENAME is "<text>:<n>": the process kills itself (SIGKILL)
 * right before the n-th rename whose source or target name holds <text>. Every other rename
 * is the real one. DOVREL_TEST_KILL_AT_LINK does the same for hard links (linkat), counted
 * apart, by their target name: an unnamed file gets its first name that way.
 * DOVREL_TEST_NO_TMPFILE (any value) refuses every unnamed file (O_TMPFILE) as a file system
 * without them does, with EOPNOTSUPP. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int renamesSeen, linksSeen;

static int matches(const char* var, int* seen, const char* from, const char* to) {
  const char* spec = getenv(var);
  if (!spec || !*spec) return 0;
  const char* colon = strrchr(spec, ':');
  if (!colon) return 0;
  char text[256];
  const size_t len = (size_t)(colon - spec);
  if (len == 0 || len >= sizeof text) return 0;
  memcpy(text, spec, len);
  text[len] = '\0';
  if (!(from && strstr(from, text)) && !strstr(to, text)) return 0;
  return ++*seen == atoi(colon + 1);
}

static void killHere(const char* from, const char* to) {
  if (matches("DOVREL_TEST_KILL_AT_RENAME", &renamesSeen, from, to)) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  killHere(from, to);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  killHere(from, to);
  int (*real)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  killHere(from, to);
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (matches("DOVREL_TEST_KILL_AT_LINK", &linksSeen, NULL, to)) kill(getpid(), SIGKILL);
  int (*real)(int, const char*, int, const char*, int) =
      (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  return real(fromDir, from, toDir, to, flags);
}

static int refusedUnnamed(int flags) {
  const char* v = getenv("DOVREL_TEST_NO_TMPFILE");
  if (!v || (flags & O_TMPFILE) != O_TMPFILE) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static int openatVia(const char* name, int dir, const char* path, int flags, mode_t mode) {
  if (refusedUnnamed(flags)) return -1;
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, name);
  return real(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return openatVia("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return openatVia("openat64", dir, path, flags, mode);
}
