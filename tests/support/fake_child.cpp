/*
 * Helpers for tests that run child processes: writing an executable shell script, polling until a
 * condition holds, and inspecting processes through Linux /proc. ProcessesNaming scans /proc for
 * numeric entries whose cmdline contains the text, and keeps only the pids that ProcessLives still
 * counts as running.
 */
#include "support/fake_child.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/support.h"

namespace dovrel::testing {

std::string WriteScript(const std::string& path, const std::string& body) {
  // The script works in its own folder, whatever the test's working folder is.
  WriteFile(path, "#!/bin/sh\ncd \"$(dirname \"$0\")\" || exit 99\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The deadline is checked only after pred fails, so pred runs at least once even with a zero
    // time-out.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool ProcessLives(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // "pid (comm) S …": the state follows the last ')'.
  const auto close = line.rfind(')');
  // The state letter sits two characters after ')', past a space. A short or malformed line counts
  // as not alive.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::vector<int> ProcessesNaming(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    // Arguments in cmdline are separated by NUL bytes, so text without a NUL can only match inside
    // a single argument.
    const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int pid = std::stoi(name);
    if (cmdline.find(text) != std::string::npos && ProcessLives(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace dovrel::testing
