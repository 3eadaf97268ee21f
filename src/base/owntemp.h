// Temporary files that prove themselves. Each atomic write of ours puts its new bytes in a
// temporary file beside the file it replaces and renames it over that file; a process killed
// in between leaves the temporary file behind, and a later pass removes it. A name proves
// nothing (anyone may name a file anything), so the name of our temporary file carries the
// file's own identity: "<prefix><16 lower-case hex digits>.tmp", the digits being the first
// 8 bytes of a SHA-256 over a tag, the file's inode, device and birth time. A file is ours
// only while its name is what it is: a user's file of that shape, a copy of ours (another
// inode), a file renamed there, fail the check and are never deleted for their name.
//
// Where the file system allows it, the file is made unnamed (O_TMPFILE), its identity taken,
// its bytes written, and only then linked under its proven name: a kill before the link
// leaves nothing at all, one after it a temporary file that proves itself. Where unnamed
// files are refused, it is made under a random name of the same shape, its identity taken,
// and renamed to its proven name before a byte is written: a kill in that small window leaves
// a file that does not prove itself and is therefore kept for good (a small leak, never a
// loss). Nothing stays open once the temporary file has its name.
//
// On a file system that keeps no birth time the identity is inode and device alone: once one
// of our temporary files is gone, a file that later receives its inode number and is given
// its very name (a copy of it put back where it was) is taken for it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::fs {

// What makes a file that very file while it lives.
struct FileStamp {
  uint64_t ino = 0;
  uint64_t dev = 0;
  std::string born;  // "<seconds>.<9 digits>", empty where the file system keeps no birth time
};

// The stamp of the file open as fd; none when it cannot be read.
std::optional<FileStamp> StampOfFd(int fd);
// The stamp a statx of STATX_INO and STATX_BTIME tells.
FileStamp StampOfStatx(const struct statx& sx);

// Whether name is prefix, 16 lower-case hex digits and ".tmp": the shape of our temporary
// files, which proves nothing by itself.
bool HasTempShape(std::string_view name, std::string_view prefix);

// The one name a temporary file of prefix with that stamp carries.
std::string ProvenTempName(std::string_view prefix, const FileStamp& stamp);

struct WrittenTemp {
  std::string name;  // its proven name, in the folder it was written in
  FileStamp stamp;
};

// Writes data to a new temporary file of prefix in the folder open as dirFd (mode less the
// umask) and gives it its proven name; the file is closed on return, and on a failure
// nothing of it stays. sync: its bytes reach the disk before the name shows. A failure to
// make or name the file names shownDir joined with it; one to write it names shown.
Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, std::string_view data, mode_t mode, bool sync,
                                const std::string& shownDir, const std::string& shown);
// The same, the bytes written by write into the descriptor it is given (a large file a
// piece at a time).
Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, const std::function<Status(int fd)>& write,
                                mode_t mode, bool sync, const std::string& shownDir, const std::string& shown);

// Whether the entry name in the folder open as dirFd is a temporary file of ours with that
// prefix: a regular file (a link is not followed) whose name is its own ProvenTempName.
bool IsOwnTempAt(int dirFd, const std::string& name, std::string_view prefix);
// The same for the entry name of the folder dir, reached without following a link at dir.
bool IsOwnTemp(const std::string& dir, const std::string& name, std::string_view prefix);

}  // namespace dovrel::fs
