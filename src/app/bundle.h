// Our stand-ins for the system tools a macOS self-update runs: `ditto -x -k` (unpack a ZIP
// package), `ditto` (copy a new app bundle over the installed one) and `hdiutil attach`
// (mount a disk image, which this platform cannot do). An installed app is a folder
// "Dovrel.app" with its executable at Contents/MacOS/dovrel.
//
// A failure says what went wrong and, where the tool's own output would, which entry or path
// it concerns, so the caller can put both into its message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::app {

struct ToolFailure {
  std::string err;     // the reason
  std::string output;  // the entry or path concerned
  // The input itself is at fault (an archive refused or broken): tried again as it is, it
  // fails the same way. False for a failure of this machine (a full disk), which may pass.
  bool inputAtFault = false;
  ErrorKind kind = ErrorKind::None;  // the reason's kind, as the error it came from had it
};
using ToolStatus = std::expected<void, ToolFailure>;

// Bounds on what one package may unpack to, so a hostile archive is refused instead of
// filling the disk. Generous for an app bundle: 20,000 entries and 2 GiB in all, counted
// both as declared (before anything is written) and as actually inflated.
struct UnpackLimits {
  size_t maxEntries = 20000;
  uint64_t maxTotalBytes = uint64_t{2} << 30;
};

// ditto -x -k: unpacks the ZIP archive at package into the existing folder dest. Entries with
// an absolute name, a ".." element, a backslash or a control character, symbolic links and
// other special files, a name given twice and a file where another entry needs a folder are
// refused before anything is written, so a failure while writing is always this machine's
// (inputAtFault false); permission bits are kept (set-id and sticky bits never).
ToolStatus unpackZip(const std::string& package, const std::string& dest,
                     const UnpackLimits& limits = {});
// The same for the package open as fd (which stays the caller's), named `package` in failures:
// what is unpacked is that file, whatever its name points to meanwhile.
ToolStatus unpackZipFd(int fd, const std::string& package, const std::string& dest,
                       const UnpackLimits& limits = {});

// Where copyBundle wants a new file: `name` in the folder open as dirFd, shown as `shown`.
struct NewFileAt {
  int dirFd = -1;
  std::string name;
  std::string shown;
};
// Writes the new file `to` (which must not exist yet) with the contents of the regular file
// `from` and the permission bits `mode`, flushed to disk before it returns.
using FileCopier = std::function<Status(const std::string& from, const NewFileAt& to, mode_t mode)>;
Status copyFileExclusive(const std::string& from, const NewFileAt& to, mode_t mode);

// ditto <from> <to>: puts every file of the bundle folder `from` into the bundle folder `to`,
// with its permission bits; files only in `to` stay. Everything below `to` is reached from it
// one name at a time without following a link, and a link where a folder must be is refused
// before anything is written (a link where a file goes is replaced, never written through).
// Every new file is first written beside its target under a temporary name through `copy`,
// and only once all are written are they renamed into place: a running executable is never
// written in place, and a failure while writing removes what was written (and the folders
// made for it), leaving `to` as it was.
ToolStatus copyBundle(const std::string& from, const std::string& to,
                      const FileCopier& copy = copyFileExclusive);

// True for the name copyBundle gives a new file beside its target:
// ".<target name>.dovrel-new-<12 lower-case hex digits>".
bool isBundleTempName(std::string_view name);
// Deletes the temporary files an interrupted copyBundle left in the bundle folder: regular
// files with such a name anywhere below it, reached without following a link. How many went.
size_t removeBundleTemps(const std::string& bundle);

// What a command run by runCmd did.
struct CmdResult {
  std::string output;   // standard output and error together, the first 64 KiB
  int exitCode = -1;    // -1 unless it exited on its own
  int signal = 0;       // the signal that ended it, 0 for none
  bool timedOut = false;
};
// Runs the program at path with args (argv[0] is path), reading /dev/null, with only PATH in
// its environment, in a process group of its own and, where the system allows one, a network
// namespace of its own without any interface up. Nothing it starts outlives it, in any group
// or session: where the system allows a process namespace it runs in one of its own, which
// ends with it; elsewhere what it left running is killed as it ends (see SpawnOptions). Past
// timeout it is killed with everything it started. An error only when it could not be started;
// then *notAProgram, when given, tells whether the system cannot run the file at all (no
// program for this system, or its interpreter is missing), which no second try mends.
Result<CmdResult> runCmd(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, bool* notAProgram = nullptr);

// hdiutil attach: disk images cannot be mounted on this platform, so this always fails with
// the reason.
ToolFailure mountDiskImage(const std::string& image, const std::string& mountPoint);

}  // namespace dovrel::app
