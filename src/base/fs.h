// File-system helpers. Reads take regular files only (a FIFO or device never blocks us);
// writes that another process may read midway go through a temporary file and a rename;
// walks never follow symbolic links. They are built on descriptor-relative file work
// (base/fsat.h, which comes with this header: the reads of an open file, and ErrnoError, the
// text of every failure here) and on temporary files that prove themselves (base/owntemp.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsat.h"

namespace dovrel::fs {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;
  int64_t mtimeSec = 0;  // Unix seconds
  int64_t mtimeNsec = 0;
  mode_t mode = 0;       // permission bits
  bool isRegular() const { return type == FileType::Regular; }
  bool isDir() const { return type == FileType::Directory; }
  bool isSymlink() const { return type == FileType::Symlink; }
};

// The type a stat mode (st_mode) names.
FileType TypeOfMode(mode_t mode);

// Stat follows links, Lstat does not. An absent path has ErrorKind::NotExist.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// True when something (even a dangling link) exists at path.
bool Exists(const std::string& path);

// Whole contents of a regular file (links followed). Anything else is an error.
Result<std::string> ReadFile(const std::string& path);
// The same, refusing a symbolic link at the last element.
Result<std::string> ReadFileNoFollow(const std::string& path);
// The same, reading no more than the first max_bytes bytes.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes);

// Streams a regular file's bytes to sink in chunks, never the whole file at once; onSize,
// when given, hears the size first. Anything but a regular file is an error.
Status ReadChunks(const std::string& path, bool noFollow,
                  const std::function<void(std::string_view)>& sink,
                  const std::function<void(int64_t)>& onSize = nullptr);

// Streams a regular file through SHA-256; the 64 hex digits. With noFollow a symbolic link
// at the last element is refused instead of read through.
Result<std::string> Sha256FileHex(const std::string& path, bool noFollow = false);

// Writes in place; a new file gets `mode` (less the umask).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary file of tmpPrefix beside path with `mode` (one that proves itself,
// base/owntemp.h), then renames it over path: readers see the old or the new contents,
// never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tmpPrefix = ".tmp-");

// Creates path and its missing parents with mode (less the umask).
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or an empty folder; absent is NotExist.
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // of the entry itself, links not followed
};
// Entries of a folder sorted by name in byte order, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

enum class WalkAction { Continue, SkipDir, Stop };
struct WalkEntry {
  std::string path;  // root joined with rel
  std::string rel;   // "/"-separated, "." for the root
  FileType type = FileType::Other;
  // The folder the entry was listed in, open for the length of the visit (-1 for the root):
  // reach the entry from it by its last element, never by path, and what a link swapped in
  // for a folder above since the listing points at stays out of reach.
  int dirFd = -1;
};
// Walks root in lexical order, the folder before its contents, never following links (a
// link is reported as a Symlink entry and not entered). Every folder is opened from its
// parent's descriptor, so one swapped for a link midway is not entered either but reported
// ("open <path>: is a symbolic link"). A folder that cannot be read is reported to onError,
// whose action decides (SkipDir by default from the caller's view). Returns the first error
// of the root itself.
Status Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
            const std::function<WalkAction(const WalkEntry&, const Error&)>& onError = nullptr);
// The same for the folder relDir below root, reached from root without following a link at
// any element (root itself as given); entries are relative to that folder. A link, a file
// or nothing on the way there is the returned error, and nothing is visited.
Status WalkBelow(const std::string& root, std::string_view relDir,
                 const std::function<WalkAction(const WalkEntry&)>& visit,
                 const std::function<WalkAction(const WalkEntry&, const Error&)>& onError = nullptr);

// The user's home folder: $HOME, else the password database; "" when unknown.
std::string HomeDir();

}  // namespace dovrel::fs
