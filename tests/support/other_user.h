// Work done as another user (nobody) in a child process. Tests run as root, which reads every
// file, so the file system's own refusal of a folder or a file is met only as someone else.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace dovrel::testing {

inline constexpr uid_t kOtherUser = 65534;  // nobody
inline constexpr gid_t kOtherGroup = 65534;

// Runs work in a forked child that has become kOtherUser and returns what it said; when the
// child could not become that user or did not finish, a text saying so, which no expected
// value of a test equals.
std::string AsOtherUser(const std::function<std::string()>& work);

// Everything at and below path becomes kOtherUser's, links themselves included; false when a
// change of owner failed.
bool GiveToOtherUser(const std::string& path);

}  // namespace dovrel::testing
