// Temporary files that prove themselves. Each atomic write of ours puts its new bytes in a
// temporary file beside the file it replaces and renames it over that file; a process killed
// in between leaves the temporary file behind, and a later pass removes it. A name proves
// nothing (anyone may name a file anything), so the name of our temporary file carries the
// file's own identity: "<prefix><16 lower-case hex digits>.tmp", the digits being the first
// 8 bytes of a SHA-256 over a tag, the file's inode and what tells that inode's life apart
// (FileStamp). A file is ours only while its name is what it is: a user's file of that
// shape, a copy of ours (another inode), a file renamed there, fail the check and are never
// deleted for their name.
//
// Where the file system allows it, the file is made unnamed (O_TMPFILE), its identity taken,
// its bytes written, and only then linked under its proven name: a kill before the link
// leaves nothing at all, one after it a temporary file that proves itself. Where unnamed
// files are refused, it is made under a first name of the same shape taken from its folder
// and the second it is made in (and a try number), its identity taken, and renamed to its
// proven name before a byte is written: a kill in between leaves an empty file whose name
// its folder and its own birth (or, without one, change) time give, which proves it ours
// as well. Where the rename cannot
// refuse to replace, a second name (a link) is made and the first removed; a kill in between
// leaves the file under both, and the first one goes with its proven twin. The writer holds
// a lock on its temporary file until the file's name is gone, so another process sweeping the
// same folder never takes it for a leftover.
//
// On a file system that keeps neither birth times nor inode generations, the proof of a
// temporary file's name is its inode number alone: once one of ours is gone, a file that
// later receives that number and is given its very name is taken for it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsat.h"

namespace dovrel::fs {

// What makes a file that very file while it lives. An inode number alone does not: a
// file system hands a freed number to the next new file, so beside it goes what tells that
// inode's lives apart, the strongest the file system keeps:
//   "<seconds>.<9 digits>"   its birth time;
//   "g<number>"              else its generation (FS_IOC_GETVERSION), new at each reuse;
//   "m<seconds>.<9 digits>.<16 hex digits>"
//                            else its last modification and a digest of its first MiB: a
//                            weak proof, since an edit makes the file another one (a copy
//                            keeping the time, landing on the freed number, would pass).
// The device number is kept but proves nothing: a remount or a drive plugged in again gives
// the same disk another one.
struct FileStamp {
  uint64_t ino = 0;
  uint64_t dev = 0;
  std::string born;
  // The part that lasts the file's whole life: born unless it is the weak form.
  std::string_view lasting() const;
};

// The stamp of the regular file open as fd (read from it, not through a path); none for
// anything else, or when it cannot be read.
std::optional<FileStamp> StampOfFd(int fd);
// The stamp of the regular file name in the folder open as dirFd, a link not followed; none
// for anything else, or when it cannot be read.
std::optional<FileStamp> StampAt(int dirFd, const std::string& name);
// Whether the file stamped now is the file expected names: the same inode, and the same
// proof of its life. An expected stamp without one (written by an older version on a disk
// without birth times) proves nothing.
bool IsSameFile(const FileStamp& expected, const FileStamp& now);

// Renames the file from (in the folder open as fromDir) to to (in toDir), never over an
// existing entry:
// with RENAME_NOREPLACE; where the file system refuses the flag, by a second name (a link)
// and the removal of from by name, so from must be a name of ours no one else puts a file
// at (random or identity digits); where links are refused too, by a look and a plain rename
// (a file put at to between the two would be replaced: to carries such digits too, or is a
// name a build may take). 0, or -1 with errno (EEXIST when to is taken).
int RenameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// Whether name is prefix, 16 lower-case hex digits and ".tmp": the shape of our temporary
// files, which proves nothing by itself.
bool HasTempShape(std::string_view name, std::string_view prefix);

// The one name a temporary file of prefix with that stamp carries.
std::string ProvenTempName(std::string_view prefix, const FileStamp& stamp);

struct WrittenTemp {
  std::string name;  // its proven name, in the folder it was written in
  FileStamp stamp;   // as written in full
  // Open and locked while the caller still means to rename it: a sweep by another process
  // leaves a locked temporary file alone. Reset it once the name is gone (or to hold
  // nothing open while it waits, where the folder's own lock keeps other sweeps out).
  UniqueFd held;
};

// Writes data to a new temporary file of prefix in the folder open as dirFd (mode less the
// umask) and gives it its proven name; the file is closed on return, and on a failure
// nothing of it stays. sync: its bytes reach the disk before the name shows. A failure names
// shown (the file being written), never the hidden temporary name.
Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, std::string_view data, mode_t mode, bool sync,
                                const std::string& shown);
// The same, the bytes written by write into the descriptor it is given (a large file a
// piece at a time).
Result<WrittenTemp> WriteTempAt(int dirFd, std::string_view prefix, const std::function<Status(int fd)>& write,
                                mode_t mode, bool sync, const std::string& shown);

// Whether the entry name in the folder open as dirFd is a temporary file of ours with that
// prefix that its writer left: a regular file (a link is not followed) whose name is its own
// ProvenTempName, and which no live writer holds.
bool IsOwnTempAt(int dirFd, const std::string& name, std::string_view prefix);
// The same for the entry name of the folder dir, reached without following a link at dir.
bool IsOwnTemp(const std::string& dir, const std::string& name, std::string_view prefix);
// The stamp the check of IsOwnTempAt took; none where the file is not ours.
std::optional<FileStamp> OwnTempStampAt(int dirFd, const std::string& name, std::string_view prefix);

// Deleting a name deletes whatever file holds it when the kernel gets there, not the file a
// check looked at: a file renamed onto the name in between would go in its place. So the
// name is first renamed aside, never over anything, to a private name beside it, and only the
// file found there is judged: deleted when it is the file expected, otherwise renamed back.
// The private name is "<kRemovingPrefix><16 random hex digits>-<16 hex digits>.tmp", the
// random part making it a name no one can put a file at in advance and the last digits the
// expected file's identity as in ProvenTempName: a kill while our file stands there leaves a
// temporary file that proves itself (RemovingStampAt) and goes at the next look at its
// folder; a kill while another file stands there leaves one that does not, kept for good.
inline constexpr std::string_view kRemovingPrefix = ".removing-";

enum class RemoveOutcome {
  Removed,  // the expected file's name is gone
  Absent,   // nothing held the name
  Kept,     // another file (or folder, or link) held it, and is kept
  Failed,   // errno says why; nothing was deleted
};
struct Removal {
  RemoveOutcome outcome = RemoveOutcome::Failed;
  // Kept: where the file stays. Its own name, unless another file took that name meanwhile:
  // then "<name>.kept" ("<name>.kept-2", … where that is taken too), and as a last resort the
  // private name (which proves nothing, so nothing ever deletes it).
  std::string keptAs;
  int err = 0;
};

// Deletes the entry name of the folder open as dirFd only if the file it deletes is the one
// expected (IsSameFile), as described above. aside, for tests, runs once the name has been
// renamed aside, before the file there is judged.
Removal RemoveIfStill(int dirFd, const std::string& name, const FileStamp& expected,
                      const std::function<void()>& aside = {});

// Whether name has the shape of a private name of RemoveIfStill.
bool HasRemovingShape(std::string_view name);
// The stamp of the entry name when it is a private name of RemoveIfStill that a kill left
// holding the file it names; none otherwise.
std::optional<FileStamp> RemovingStampAt(int dirFd, const std::string& name);
// The same for the entry name of the folder dir, reached without following a link at dir.
bool IsRemovingLeftover(const std::string& dir, const std::string& name);

}  // namespace dovrel::fs
