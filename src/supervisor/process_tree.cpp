#include "supervisor/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

extern char** environ;

namespace dovrel::supervisor {

namespace {

// Everything up to SpawnChild runs in forked children, before exec: only calls that are safe
// after fork in a process with many threads (plain system calls, no locks, no allocation).

// The app's handlers would not survive an exec anyway; its ignored and blocked signals would,
// and the child must not start with SIGPIPE or SIGTERM ignored.
void DefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled =
        (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    // SIGCHLD ignored would reap our own children before we could hear how they ended.
    const bool reset = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE ||
                       sig == SIGQUIT || sig == SIGCHLD;
    if (handled || (reset && sa.sa_handler == SIG_IGN)) {
      sa = {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
  }
}

[[noreturn]] void ReportAndExit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// A child of a forked child: made with the bare system call, so no fork handler of a library
// runs in a process that holds none of the locks those handlers would take.
pid_t ForkBare() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Sets up the program's process and runs it. parent is its parent's pid as it sees it (1 under
// the first process of a namespace); another parent means the one it was started by ended
// before the tie was made. Returns only on failure, through the report pipe.
[[noreturn]] void ExecChild(const char* path, char* const argv[], int out, int err,
                            const SpawnOptions& options, pid_t parent, bool ownGroup, int report) {
  DefaultSignals();
  if (options.noNetwork && ::unshare(CLONE_NEWNET) != 0) {
    (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
  }
  if ((ownGroup && ::setpgid(0, 0) != 0) || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    ReportAndExit(report, errno);
  }
  if (::getppid() != parent) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) ReportAndExit(report, errno);
  if ((in != 0 && (::dup2(in, 0) < 0 || ::close(in) != 0)) || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    ReportAndExit(report, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, options.envp ? options.envp : environ);
  ReportAndExit(report, errno);
}

// Waits for child, reaping whatever else of ours ends meanwhile; child's wait status, or -1.
int ReapUntil(pid_t child) {
  for (;;) {
    int st = 0;
    const pid_t got = ::waitpid(-1, &st, 0);
    if (got == child) return st;
    if (got < 0 && errno != EINTR) return -1;
  }
}

// Kills every child we have until none is left. We are the subreaper of the program's tree:
// whatever it left running, in any group or session, became our child when its parent ended,
// and what those started becomes ours as each of them ends.
void KillChildren() {
  for (int round = 0; round < 10000; ++round) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return;
    pid_t found[512];
    size_t count = 0;
    long v = -1;
    for (ssize_t i = 0; i <= n; ++i) {
      if (i < n && buf[i] >= '0' && buf[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (buf[i] - '0');
      } else if (v > 0) {
        if (count < sizeof found / sizeof found[0]) found[count++] = static_cast<pid_t>(v);
        v = -1;
      }
    }
    if (count == 0) return;
    for (size_t i = 0; i < count; ++i) ::kill(found[i], SIGKILL);
    for (size_t i = 0; i < count; ++i) {
      while (::waitpid(found[i], nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Ends this process the way st says the program ended: with its exit status, or by its signal
// (without a core file: this process is a copy of the app).
[[noreturn]] void EndAs(int st) {
  if (st != -1 && WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
  if (st != -1 && WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// The process SpawnChild starts for a program that must leave nothing behind: it stands for
// the program (its exit status or signal is the program's), and once the program has ended
// nothing it started is left. In a process namespace of its own, when the system allows one,
// the program runs under a first process that ends with it, and the kernel then ends the
// whole namespace; elsewhere, as the subreaper of the program's tree, this process kills what
// the program left behind.
[[noreturn]] void SuperviseChild(const char* path, char* const argv[], int out, int err,
                                 const SpawnOptions& options, pid_t parent, int report) {
  DefaultSignals();
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(report, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ReportAndExit(report, errno);
  const pid_t self = ::getpid();
  const bool ownPids = ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
  // How the program ended, from the namespace's first process, which cannot end by a signal
  // of its own choosing.
  int status[2] = {-1, -1};
  if (ownPids && ::pipe2(status, O_CLOEXEC) != 0) ReportAndExit(report, errno);
  const pid_t child = ForkBare();
  if (child < 0) ReportAndExit(report, errno);
  if (child == 0 && !ownPids) ExecChild(path, argv, out, err, options, self, false, report);
  if (child == 0) {
    // The namespace's first process (1 in it). Its parent is out of its sight: the status
    // pipe losing its reader tells that the parent ended before the tie was made.
    ::close(status[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(report, errno);
    pollfd p{status[1], POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLERR)) ::_exit(127);
    const pid_t program = ForkBare();
    if (program < 0) ReportAndExit(report, errno);
    if (program == 0) ExecChild(path, argv, out, err, options, 1, false, report);
    ::close(report);
    const int st = ReapUntil(program);
    while (::write(status[1], &st, sizeof st) < 0 && errno == EINTR) {
    }
    ::_exit(0);  // and with it, everything else in the namespace
  }
  ::close(report);
  int st = ReapUntil(child);
  if (ownPids) {
    ::close(status[1]);
    int programSt = 0;
    ssize_t n;
    while ((n = ::read(status[0], &programSt, sizeof programSt)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof programSt)) st = programSt;
  }
  KillChildren();
  EndAs(st);
}

// Calls f(pid) for every process in /proc but our own.
template <typename F>
void ForEachProcess(F&& f) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* rest = nullptr;
    const long pid = std::strtol(e->d_name, &rest, 10);
    if (pid <= 0 || *rest != '\0' || pid == self) continue;
    f(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
}

// The parent of pid from /proc/<pid>/stat ("pid (comm) state ppid …"; comm may hold any
// byte, so the fields are read after its last ')').
pid_t ParentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  int ppid = -1;
  if (!close || std::sscanf(close + 1, " %*c %d", &ppid) != 1) return -1;
  return ppid;
}

std::string PipeLink(int readEnd) {
  struct stat st {};
  if (::fstat(readEnd, &st) != 0) return "";
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// True when one of pid's open descriptors names one of the links.
bool Holds(pid_t pid, const std::vector<std::string>& links) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = ::opendir(path);
  if (!fds) return false;
  bool found = false;
  char target[64];
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    if (std::find(links.begin(), links.end(), link) != links.end()) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

pid_t SpawnChild(const char* path, char* const argv[], int out, int err, SpawnFailure& failed,
                 const SpawnOptions& options) {
  // The child's start is reported through a pipe that its exec closes: nothing read means
  // it runs the program, an errno means it could not.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failed = {errno, "pipe"};
    return -1;
  }
  // No handler of the app may run in the child between fork and exec.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0 && options.leaveNothing) SuperviseChild(path, argv, out, err, options, parent, report[1]);
  if (pid == 0) ExecChild(path, argv, out, err, options, parent, true, report[1]);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    failed = {forkError, "fork"};
    return -1;
  }
  int childError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    failed = {childError, "exec"};
    return -1;
  }
  return pid;
}

void KillTree(pid_t root) {
  std::unordered_set<pid_t> tree = {root};
  ::kill(root, SIGSTOP);
  // Each pass stops the children of what is already stopped; a few passes reach any depth
  // a child builds in the moment before its own stop lands.
  for (int pass = 0; pass < 16; ++pass) {
    std::vector<pid_t> found;
    ForEachProcess([&](pid_t pid) {
      if (!tree.contains(pid) && tree.contains(ParentOf(pid))) found.push_back(pid);
    });
    if (found.empty()) break;
    for (pid_t pid : found) ::kill(pid, SIGSTOP);
    tree.insert(found.begin(), found.end());
  }
  ::kill(-root, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
}

bool PipesClosed(std::initializer_list<int> readEnds) {
  for (int fd : readEnds) {
    pollfd p = {fd, 0, 0};
    if (::poll(&p, 1, 0) < 0 || !(p.revents & POLLHUP)) return false;
  }
  return true;
}

void KillPipeHolders(std::initializer_list<int> readEnds) {
  std::vector<std::string> links;
  for (int fd : readEnds) {
    if (std::string l = PipeLink(fd); !l.empty()) links.push_back(std::move(l));
  }
  if (links.empty()) return;
  ForEachProcess([&](pid_t pid) {
    if (!Holds(pid, links)) return;
    // Signal through a descriptor of the process, after seeing it still holds the pipe
    // through that handle, so a number reused meanwhile is never hit.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    if (Holds(pid, links)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  });
}

}  // namespace dovrel::supervisor
