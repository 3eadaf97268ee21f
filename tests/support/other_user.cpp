/*
 * Runs a function as user and group 65534 in a forked child, whose reply text comes back through a
 * pipe, and hands a file tree to that user so such a child meets ordinary permission checks.
 */
#include "other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace dovrel::testing {

std::string AsOtherUser(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // This default is kept when any step of giving up root fails. Groups go first and the user
    // last, since once the user has changed the child could no longer change its groups.
    std::string said = "could not become the other user";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
      said = work();
    }
    const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child did not finish: " + said;
  }
  return said;
}

bool GiveToOtherUser(const std::string& path) {
  if (::lchown(path.c_str(), kOtherUser, kOtherGroup) != 0) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(e.path().c_str(), kOtherUser, kOtherGroup) != 0) return false;
  }
  return true;
}

}  // namespace dovrel::testing
