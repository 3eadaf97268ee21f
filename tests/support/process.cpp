/*
 * Starts the built program as a child, with standard output on a pipe and standard error in a
 * temporary file, and lets a test read output until a condition holds, wait for the exit or send
 * signals. The destructor kills and reaps a child that no wait saw exit, and removes the error
 * file. RunCommand runs a shell line and captures both streams through files, ShellQuote makes
 * text one shell word, and JsonValues splits concatenated JSON values.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace dovrel::testing {

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& given) {
  // The map lets a later entry replace an earlier one and sorts the result by name. A given entry
  // without '=' becomes that name with an empty value.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : given) {
    const size_t eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char tmpl[] = "/tmp/dovrel-child-err-XXXXXX";
  const int errFd = mkstemp(tmpl);
  if (errFd < 0) throw std::runtime_error("mkstemp");
  errPath_ = tmpl;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the executed program, except the copy dup2 puts on
  // descriptor 1. The read end therefore sees end of file once the child's output is closed.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<std::string> argv = {DOVREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());

  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], 1);
    dup2(errFd, 2);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envStrings) ev.push_back(e.data());
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    // 127 marks an exec that failed, as a shell does.
    _exit(127);
  }
  close(pipeFds[1]);
  close(errFd);
  outFd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  // status_ stays negative until Wait or WaitExit has reaped the child, so only a child not yet
  // reaped is killed here.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  unlink(errPath_.c_str());
}

bool ChildProcess::ReadUntil(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(out_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {outFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(outFd_, buf, sizeof buf);
    // End of file or a read error means the output is closed, so the predicate gets one last look
    // at everything that came.
    if (n <= 0) return pred(out_);
    out_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int ChildProcess::Wait() {
  char buf[65536];
  ssize_t n;
  while ((n = read(outFd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  int st = 0;
  waitpid(pid_, &st, 0);
  // A child ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(20000);
  }
}

void ChildProcess::Kill(int sig) { kill(pid_, sig); }

std::string ChildProcess::Err() const {
  std::ifstream f(errPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CommandOutcome RunCommand(const std::string& commandLine) {
  char tmpl[] = "/tmp/dovrel-cmd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = tmpl;
  // The parentheses make both redirections apply to the whole line, even one holding several
  // commands.
  const std::string full = "( " + commandLine + " ) >" + dir + "/out 2>" + dir + "/err";
  const int raw = std::system(full.c_str());
  CommandOutcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  o.out = slurp(dir + "/out");
  o.err = slurp(dir + "/err");
  unlink((dir + "/out").c_str());
  unlink((dir + "/err").c_str());
  rmdir(dir.c_str());
  return o;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<nlohmann::json> JsonValues(const std::string& stream) {
  std::vector<nlohmann::json> out;
  int depth = 0;
  bool inString = false, escaped = false;
  size_t start = std::string::npos;
  // Nesting is counted outside strings only, so brackets inside string values, including after an
  // escaped quote, do not split a value. A value starts where depth leaves 0 and is parsed when
  // depth returns to 0. Text between values is skipped. With exceptions off, a value that fails to
  // parse is kept as a discarded json.
  for (size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 0) start = i;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      out.push_back(nlohmann::json::parse(stream.substr(start, i - start + 1), nullptr, false));
    }
  }
  return out;
}

}  // namespace dovrel::testing
