// Descriptor-relative file work. A folder is opened once and everything below it is reached
// from that descriptor one name at a time, never through a symbolic link, so a link planted
// inside a watched folder (even while we work there) cannot carry a read, a write or a
// delete somewhere else. Error texts follow fs::ErrnoError: "<op> <path>: <cause>".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::fs {

// Owns one file descriptor (or none, -1) and closes it when dropped. Moves, never copies.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; closing it becomes the caller's business.
  int release();
  // Closes the held descriptor (a failed close goes unheard) and takes fd instead.
  void reset(int fd = -1);
  // Closes now and reports a failed close as "close <shown>: …"; a file just written is
  // only known complete once this succeeds.
  Status Close(const std::string& shown);

 private:
  int fd_;
};

// Writes all of data to fd, going on after interrupted and short writes. A failure reads
// "write <shown>: …".
Status WriteAllFd(int fd, std::string_view data, const std::string& shown);

// Streams the bytes of the file open as fd to sink in chunks, never the whole file at once;
// onSize, when given, hears the size first. Anything but a regular file fails with
// "read <shown>: not a regular file".
Status ReadChunksFd(int fd, const std::string& shown,
                    const std::function<void(std::string_view)>& sink,
                    const std::function<void(int64_t)>& onSize = nullptr);

// The first max_bytes bytes of the open regular file fd; shown names it in errors.
Result<std::string> ReadFdUpTo(int fd, const std::string& shown, size_t max_bytes);

// Whole contents of the regular file `name` in the folder open as dirFd. A symbolic link
// there is refused ("open <shown>: is a symbolic link"), an absent file fails with
// ErrorKind::NotExist, and opening never waits for a FIFO's writer.
Result<std::string> ReadAtNoFollow(int dirFd, const std::string& name, const std::string& shown);

// errno as an error text, e.g. "open /x: no such file or directory"; an absent file has
// ErrorKind::NotExist, a full disk (or quota, or a file grown past its limit) NoSpace.
Error ErrnoError(std::string_view op, const std::string& path, int err);

// The errno text of a step that refused to follow a link: ELOOP reads
// "<op> <path>: is a symbolic link", anything else as ErrnoError.
Error NoFollowError(std::string_view op, const std::string& path, int err);

struct DirChainOptions {
  // Make missing folders (mode 0755 less the umask) instead of stopping at them.
  bool create = false;
  // The root is the caller's own choice, so a link there is followed; below it never.
  bool followRootLink = true;
  // O_PATH descriptors: enough to reach, stat and remove entries, not to read or list.
  bool pathOnly = false;
};

// Where a walk down a chain of folders ended. On success `dir` holds the last folder and
// err is 0; otherwise err is the errno of the failed step and the flags say which it was.
// Callers turn this into their own words, which differ on purpose.
struct DirChain {
  UniqueFd dir;
  int err = 0;
  std::string shown;         // the root joined with the elements reached, the failed one last
  bool atRoot = false;       // the root itself (or the copy of dirFd) could not be opened
  bool mkdirFailed = false;  // making a missing element failed; err is mkdir's
  bool isLink = false;       // the element that could not be opened is a symbolic link
                             // (the root only when its link is not to be followed)
  bool ok() const { return err == 0; }
};

// Opens root, then each "/"-separated element of rel below it ("" or "." is the root
// itself), refusing to follow a link at any element below root.
DirChain OpenDirChain(const std::string& root, std::string_view rel, const DirChainOptions& opts = {});
// The same from a folder already open as dirFd (shown as dirShown), which stays the
// caller's; followRootLink has nothing to decide here.
DirChain OpenDirChainAt(int dirFd, const std::string& dirShown, std::string_view rel,
                        const DirChainOptions& opts = {});

// The error of a chain that stopped: "<op> <shown>: is a symbolic link" for a link, the
// errno text (NotExist for an absent element) otherwise.
Error ChainError(const DirChain& c, std::string_view op);

// Opens the regular file at rel below root for reading: root as the caller gave it, every
// element below it without following a link, never waiting for a FIFO. A link at any
// element fails with "open <root/…>: is a symbolic link"; an absent one with NotExist;
// anything but a regular file with "read <root/rel>: not a regular file".
Result<UniqueFd> OpenFileBelow(const std::string& root, std::string_view rel);
// Contents of the regular file at rel below root, reached as OpenFileBelow does: all of it,
// or no more than the first max_bytes bytes.
Result<std::string> ReadFileBelow(const std::string& root, std::string_view rel);
Result<std::string> ReadFileBelow(const std::string& root, std::string_view rel, size_t max_bytes);
// Deletes the regular file at rel below root through folders opened without following a
// link. A link or anything else at the last element stays ("remove <root/rel>: not a
// regular file"); a link on the way is refused as above; an absent file is NotExist.
Status RemoveFileBelow(const std::string& root, std::string_view rel);

// An exclusive advisory lock (flock) on a folder itself, so nothing is written into it; taken
// without waiting, held while `held` lives, dropped by the kernel when the process ends.
struct FolderLock {
  UniqueFd held;      // valid while the lock is ours
  bool busy = false;  // another open descriptor of the folder (another process) holds it
};
// A folder that cannot be opened, or a file system without such locks, yields neither: the
// caller goes on unlocked. A shared lock fails only against an exclusive one, so those who
// merely must not meet a pass (a cleanup around its folder) do not stop each other.
enum class LockMode { Exclusive, Shared };
FolderLock TryLockFolder(const std::string& path, LockMode mode = LockMode::Exclusive);

// For one who works in a folder and everything below it: the folder's exclusive lock and a
// shared one on every folder above it. One working in a folder inside or around it meets one
// of them and finds it busy; folders side by side do not stop each other. When any lock is
// held against us, busy is set and none is kept.
struct FolderTreeLock {
  std::vector<FolderLock> held;
  bool busy = false;
};
FolderTreeLock TryLockFolderTree(const std::string& path);

}  // namespace dovrel::fs
