#include "supervisor/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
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

// In the forked child, before exec: only calls that are safe after fork in a process with
// many threads (plain system calls, no locks, no allocation). Returns only on failure.
[[noreturn]] void ExecChild(const char* path, char* const argv[], int out, int err,
                            const SpawnOptions& options, pid_t parent, int report) {
  int error = 0;
  // The app's handlers would not survive the exec anyway; its ignored and blocked signals
  // would, and the child must not start with SIGPIPE or SIGTERM ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled =
        (sa.sa_flags & SA_SIGINFO) || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    const bool reset =
        sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE || sig == SIGQUIT;
    if (handled || (reset && sa.sa_handler == SIG_IGN)) {
      sa = {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  if (options.noNetwork && ::unshare(CLONE_NEWNET) != 0) {
    (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
  }
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != parent) {
    ::_exit(127);  // the app ended before the tie was made
  } else if (const int in = ::open("/dev/null", O_RDONLY); in < 0) {
    error = errno;
  } else if ((in != 0 && (::dup2(in, 0) < 0 || ::close(in) != 0)) || ::dup2(out, 1) < 0 ||
             ::dup2(err, 2) < 0) {
    error = errno;
  } else {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, options.envp ? options.envp : environ);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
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
  if (pid == 0) ExecChild(path, argv, out, err, options, parent, report[1]);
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
