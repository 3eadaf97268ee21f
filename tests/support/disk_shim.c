/* The disks users keep documents on, as a test can ask for them: loaded into a process by
 * LD_PRELOAD (the collector as a child, or a test binary that runs collector code itself),
 * it answers the file system calls the collector makes as a disk of that kind would, and
 * stops or kills the process at an exact moment of its writes. Every setting is read from
 * the environment at each call, so an in-process test can change the disk between two steps
 * with setenv/unsetenv; with none set, every call is the real one.
 *
 * What the disk lacks (any value turns it on):
 *   DOVREL_TEST_NO_BIRTH          statx answers without a birth time (no STATX_BTIME, zeroed),
 *                                 as ext4 with 128-byte inodes and many network file systems do
 *   DOVREL_TEST_NO_GENERATION     ioctl FS_IOC_GETVERSION fails with ENOTTY (no inode generation)
 *   DOVREL_TEST_NO_TMPFILE        an unnamed file (O_TMPFILE) is refused with EOPNOTSUPP
 *   DOVREL_TEST_NO_RENAME_FLAGS   renameat2 with any flag fails with EINVAL (flags 0 works)
 *   DOVREL_TEST_NO_LINKS          link and linkat fail with EPERM
 *   DOVREL_TEST_DISK_FULL         every new file (O_CREAT of a name that is free, O_CREAT|O_EXCL,
 *                                 O_TMPFILE, creat) fails with ENOSPC
 *   DOVREL_TEST_DEV_SHIFT=<n>     every stat-family answer and statx reports the device's minor
 *                                 number plus n, as the same disk mounted again may get
 *
 * Moments ("<text>:<n>": the n-th call whose name holds <text>; an empty <text> matches any
 * name; each kind counted apart, from the process's start or since the setting last changed):
 *   DOVREL_TEST_KILL_AT_RENAME    SIGKILL right before that rename (rename, renameat,
 *                                 renameat2), by its source or target name
 *   DOVREL_TEST_KILL_AT_LINK      SIGKILL right before that hard link (link, linkat), by its
 *                                 target name: an unnamed file gets its first name that way
 *   DOVREL_TEST_KILL_AT_UNLINK    SIGKILL right before that unlink or unlinkat
 *   DOVREL_TEST_STOP_AT_RENAME    SIGSTOP right before that rename: the process waits there
 *                                 until it is sent SIGCONT, and the rename happens then
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

/* Whether the shim is in this process: a test binary looks for it before it runs. */
__attribute__((visibility("default"))) int dovrel_disk_shim_loaded = 1;

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static int on(const char* var) { return getenv(var) != NULL; }

/* ---- moments ---------------------------------------------------------------------------- */

struct moment {
  const char* var;
  char spec[300];  /* the setting the count belongs to */
  int seen;
};

static struct moment killRename = {"DOVREL_TEST_KILL_AT_RENAME", "", 0};
static struct moment killLink = {"DOVREL_TEST_KILL_AT_LINK", "", 0};
static struct moment killUnlink = {"DOVREL_TEST_KILL_AT_UNLINK", "", 0};
static struct moment stopRename = {"DOVREL_TEST_STOP_AT_RENAME", "", 0};

/* Whether this call, about the names from (may be NULL) and to, is the moment m names. */
static int isMoment(struct moment* m, const char* from, const char* to) {
  const char* spec = getenv(m->var);
  if (!spec || !*spec) return 0;
  if (strncmp(spec, m->spec, sizeof m->spec) != 0) {
    snprintf(m->spec, sizeof m->spec, "%s", spec);
    m->seen = 0;
  }
  const char* colon = strrchr(spec, ':');
  if (!colon) return 0;
  char text[256];
  const size_t len = (size_t)(colon - spec);
  if (len >= sizeof text) return 0;
  memcpy(text, spec, len);
  text[len] = '\0';
  if (len > 0 && !(from && strstr(from, text)) && !(to && strstr(to, text))) return 0;
  return ++m->seen == atoi(colon + 1);
}

static void atRename(const char* from, const char* to) {
  if (isMoment(&killRename, from, to)) kill(getpid(), SIGKILL);
  if (isMoment(&stopRename, from, to)) raise(SIGSTOP);
}

/* ---- renames and links ------------------------------------------------------------------ */

int rename(const char* from, const char* to) {
  atRename(from, to);
  return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  atRename(from, to);
  return REAL("renameat", int (*)(int, const char*, int, const char*))(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (flags != 0 && on("DOVREL_TEST_NO_RENAME_FLAGS")) {
    errno = EINVAL;
    return -1;
  }
  atRename(from, to);
  return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromDir, from, toDir, to, flags);
}

static int refusedLink(const char* to) {
  if (isMoment(&killLink, NULL, to)) kill(getpid(), SIGKILL);
  if (!on("DOVREL_TEST_NO_LINKS")) return 0;
  errno = EPERM;
  return 1;
}

int link(const char* from, const char* to) {
  if (refusedLink(to)) return -1;
  return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (refusedLink(to)) return -1;
  return REAL("linkat", int (*)(int, const char*, int, const char*, int))(fromDir, from, toDir, to, flags);
}

int unlink(const char* name) {
  if (isMoment(&killUnlink, NULL, name)) kill(getpid(), SIGKILL);
  return REAL("unlink", int (*)(const char*))(name);
}

int unlinkat(int dir, const char* name, int flags) {
  if (isMoment(&killUnlink, NULL, name)) kill(getpid(), SIGKILL);
  return REAL("unlinkat", int (*)(int, const char*, int))(dir, name, flags);
}

/* ---- new files -------------------------------------------------------------------------- */

static int takesMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/* Whether an open with these flags is refused, errno set: an unnamed file where the disk has
 * none, a new file where it is full. An O_CREAT of a name already taken makes nothing, and a
 * full disk opens it as usual. */
static int refusedOpen(int dir, const char* path, int flags) {
  const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if (unnamed && on("DOVREL_TEST_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return 1;
  }
  if (!on("DOVREL_TEST_DISK_FULL") || !(unnamed || (flags & O_CREAT))) return 0;
  if (!unnamed && !(flags & O_EXCL)) {
    struct stat st;
    const int saved = errno;
    int (*real)(int, const char*, struct stat*, int) = REAL("fstatat", int (*)(int, const char*, struct stat*, int));
    const int taken = real(dir, path, &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    errno = saved;
    if (taken) return 0;
  }
  errno = ENOSPC;
  return 1;
}

/* The mode an open of flags passes after them, read in the variadic function itself. */
#define MODE_OF(flags, mode)  \
  mode_t mode = 0;            \
  if (takesMode(flags)) {     \
    va_list ap;               \
    va_start(ap, flags);      \
    mode = va_arg(ap, mode_t); \
    va_end(ap);               \
  }

#define OPENAT_VIA(name, dir, path, flags)                                          \
  do {                                                                              \
    MODE_OF(flags, mode)                                                            \
    if (refusedOpen(dir, path, flags)) return -1;                                   \
    return REAL(name, int (*)(int, const char*, int, ...))(dir, path, flags, mode); \
  } while (0)

#define OPEN_VIA(name, path, flags)                                           \
  do {                                                                        \
    MODE_OF(flags, mode)                                                      \
    if (refusedOpen(AT_FDCWD, path, flags)) return -1;                        \
    return REAL(name, int (*)(const char*, int, ...))(path, flags, mode);     \
  } while (0)

int openat(int dir, const char* path, int flags, ...) { OPENAT_VIA("openat", dir, path, flags); }
int openat64(int dir, const char* path, int flags, ...) { OPENAT_VIA("openat64", dir, path, flags); }
int open(const char* path, int flags, ...) { OPEN_VIA("open", path, flags); }
int open64(const char* path, int flags, ...) { OPEN_VIA("open64", path, flags); }

/* What _FORTIFY_SOURCE calls in place of open/openat when it cannot check the flags at
 * compile time; these never create a file with a mode. */
int __openat_2(int dir, const char* path, int flags) {
  if (refusedOpen(dir, path, flags)) return -1;
  return REAL("__openat_2", int (*)(int, const char*, int))(dir, path, flags);
}
int __openat64_2(int dir, const char* path, int flags) {
  if (refusedOpen(dir, path, flags)) return -1;
  return REAL("__openat64_2", int (*)(int, const char*, int))(dir, path, flags);
}
int __open_2(const char* path, int flags) {
  if (refusedOpen(AT_FDCWD, path, flags)) return -1;
  return REAL("__open_2", int (*)(const char*, int))(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (refusedOpen(AT_FDCWD, path, flags)) return -1;
  return REAL("__open64_2", int (*)(const char*, int))(path, flags);
}

int creat(const char* path, mode_t mode) {
  if (refusedOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC)) return -1;
  return REAL("creat", int (*)(const char*, mode_t))(path, mode);
}
int creat64(const char* path, mode_t mode) {
  if (refusedOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC)) return -1;
  return REAL("creat64", int (*)(const char*, mode_t))(path, mode);
}

/* ---- what a file is --------------------------------------------------------------------- */

static unsigned int devShift(void) {
  const char* v = getenv("DOVREL_TEST_DEV_SHIFT");
  return v ? (unsigned int)strtoul(v, NULL, 10) : 0;
}

static dev_t shifted(dev_t dev, unsigned int n) { return makedev(major(dev), minor(dev) + n); }

/* Every stat-family answer passes here: struct stat and struct stat64 are one layout on the
 * machines this runs on, and st_dev is where the device is told. */
static int told(int rc, struct stat* st) {
  const unsigned int n = devShift();
  if (rc == 0 && n != 0) st->st_dev = shifted(st->st_dev, n);
  return rc;
}

int stat(const char* path, struct stat* st) {
  return told(REAL("stat", int (*)(const char*, struct stat*))(path, st), st);
}
int lstat(const char* path, struct stat* st) {
  return told(REAL("lstat", int (*)(const char*, struct stat*))(path, st), st);
}
int fstat(int fd, struct stat* st) { return told(REAL("fstat", int (*)(int, struct stat*))(fd, st), st); }
int fstatat(int dir, const char* path, struct stat* st, int flags) {
  return told(REAL("fstatat", int (*)(int, const char*, struct stat*, int))(dir, path, st, flags), st);
}
int stat64(const char* path, struct stat64* st) {
  return told(REAL("stat64", int (*)(const char*, struct stat64*))(path, st), (struct stat*)st);
}
int lstat64(const char* path, struct stat64* st) {
  return told(REAL("lstat64", int (*)(const char*, struct stat64*))(path, st), (struct stat*)st);
}
int fstat64(int fd, struct stat64* st) {
  return told(REAL("fstat64", int (*)(int, struct stat64*))(fd, st), (struct stat*)st);
}
int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  return told(REAL("fstatat64", int (*)(int, const char*, struct stat64*, int))(dir, path, st, flags),
              (struct stat*)st);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* sx) {
  const int rc = REAL("statx", int (*)(int, const char*, int, unsigned int, struct statx*))(dir, path, flags, mask, sx);
  if (rc != 0) return rc;
  if (on("DOVREL_TEST_NO_BIRTH")) {
    sx->stx_mask &= ~(unsigned int)STATX_BTIME;
    memset(&sx->stx_btime, 0, sizeof sx->stx_btime);
  }
  const unsigned int n = devShift();
  if (n != 0) sx->stx_dev_minor += n;
  return rc;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == (unsigned long)FS_IOC_GETVERSION && on("DOVREL_TEST_NO_GENERATION")) {
    errno = ENOTTY;
    return -1;
  }
  return REAL("ioctl", int (*)(int, unsigned long, ...))(fd, request, arg);
}
