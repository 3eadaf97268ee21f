/* Loaded into the collector by tests (LD_PRELOAD): a real kill at an exact moment of its
 * writes. DOVREL_TEST_KILL_AT_RENAME is "<text>:<n>": the process kills itself (SIGKILL)
 * right before the n-th rename whose source or target name holds <text>. Every other rename
 * is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int seen;

static int matches(const char* from, const char* to) {
  const char* spec = getenv("DOVREL_TEST_KILL_AT_RENAME");
  if (!spec || !*spec) return 0;
  const char* colon = strrchr(spec, ':');
  if (!colon) return 0;
  char text[256];
  const size_t len = (size_t)(colon - spec);
  if (len == 0 || len >= sizeof text) return 0;
  memcpy(text, spec, len);
  text[len] = '\0';
  if (!strstr(from, text) && !strstr(to, text)) return 0;
  return ++seen == atoi(colon + 1);
}

static void killHere(const char* from, const char* to) {
  if (matches(from, to)) kill(getpid(), SIGKILL);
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
