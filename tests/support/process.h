// Runs the built executable as a child process for tests that check the process as a whole:
// its exit status, its standard output read while it runs, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrel::testing {

// This process's environment with the given "NAME=value" entries in place of (or beside)
// the inherited ones: with two entries of one name, getenv finds the first.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& given);

class ChildProcess {
 public:
  // Starts DOVREL_BINARY with args; env entries "NAME=value" are added to (or replace) the
  // test's own environment. Standard error goes to a file, standard output to a pipe.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output until pred(all output so far) holds or the time-out passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
  // Reads the rest of standard output and waits for the exit; the exit status, or 128+signal.
  int Wait();
  // Waits for the exit without reading standard output (a grandchild may keep it open);
  // the exit status, or -1 when the child still runs after the time-out.
  int WaitExit(std::chrono::milliseconds timeout);
  void Kill(int sig);
  pid_t pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string errPath_;
  std::string out_;
  int status_ = -1;
};

// What a finished command left: its exit status and both output streams.
struct CommandOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line to its end, capturing standard output and error.
CommandOutcome RunCommand(const std::string& commandLine);

// Single-quotes text for a shell command line.
std::string ShellQuote(const std::string& s);

// Splits a stream of concatenated JSON values (the round records) into values; an
// incomplete trailing value is left out.
std::vector<nlohmann::json> JsonValues(const std::string& stream);

}  // namespace dovrel::testing
