// The app's self-update from the release file location: one manifest names the latest
// release; its macOS package is downloaded (hashed as it streams to disk) into
// ~/.dovrel-rag/updates and recorded in staged.json; applying unpacks it, copies the new
// Dovrel.app over the running one and starts the new copy, after which the app ends.
//
// What comes from the release location is checked before it is used: the location is https
// (loopback http for tests), a package must come with its SHA-256 (checked again at apply),
// a package's local name stays inside updates/, unpacking stays inside updates/unpack/
// without links, and the new executable must run and name the release's version before
// anything of the installed bundle changes. A staged package no longer offered (another
// version, or the same version put out again with another digest) or that can never work (no
// app inside, a program that refuses to run as the release) is dropped, so the page offers the
// download again; after any other failure of an apply (a time-out, a full disk) it stays
// staged, and the retry uses it as it is. Once an apply has put the new bundle in place, the
// package and what was unpacked from it leave the updates folder: only the very file that was
// checked and the very folder the apply made, reached from the updates folder without
// following a link. The update is installed by then, so a tidy that fails is only logged.
//
// Every failure the page shows is in the user's words and says what a retry can do: pass once
// the disk has room, the network is back or the server is over its trouble, or not before the
// release itself is mended. A cause this machine or its network brought (a full disk, a host
// name that does not resolve, no connection, a time-out) is named in the user's words, a
// server that answered is never called unreachable, and the command that was run, the status
// the server answered with and the system's own words for a cause named so go to the app's
// log instead of the page.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/bundle.h"
#include "app/portal.h"
#include "base/error.h"
#include "base/fsat.h"
#include "base/json.h"

namespace dovrel::app {

inline constexpr std::string_view kUpdateLocation = "https://releases.dovrel.app/app";
// Test seam for the release file location.
inline constexpr const char* kUpdateLocationEnv = "DOVREL_APP_UPDATE_URL";

struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;
  std::string notes;  // omitted when empty
  bool staged = false;
  std::string err;  // omitted when empty
};
json::OrderedJson ToJson(const UpdateInfo& u);

struct releasePackage {
  std::string file;
  std::string sha256;
};
struct daemonRelease {
  std::string version;
  std::string built;
  std::string notes;
  releasePackage mac;
  releasePackage win;
};

struct stagedUpdate {
  std::string version;
  std::string zip_path;
  bool ready = false;
  std::string sha256;  // the digest the download was checked against, checked again at apply
};

// The installed app: a bundle folder of this name with the executable at this place in it.
inline constexpr std::string_view kAppBundleName = "Dovrel.app";
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/dovrel";

inline constexpr std::string_view kNothingStaged = "沒有已備妥的更新";
inline constexpr std::string_view kStagedPackageGone = "更新檔不見了，請再檢查一次更新";
inline constexpr std::string_view kDigestMismatch = "檔案校驗不符（可能下載不完整），已丟棄";
inline constexpr std::string_view kNoDigest =
    "更新清單沒有附上安裝檔的 SHA-256 校驗碼，無法確認檔案完整，不下載";
inline constexpr std::string_view kDownloadRunning = "已經有一份更新正在下載，請等它完成";
inline constexpr std::string_view kApplyRunning = "更新正在套用中，請稍候";
inline constexpr std::string_view kApplyWhileDownloading = "更新還在下載，請等下載完成再套用";

// Refuses a release location that is not https (plain http only to a loopback host).
Status releaseLocationSafe(std::string_view location);
// <location>/manifest.json?t=<unixNow>
std::string manifestURLNoCache(std::string_view location, int64_t unixNow);
// <location>/<file>?t=<unixNow>, file as written but for what an address path cannot hold
// (blanks, control characters, non-ASCII bytes, "#", "?" and the like, a "%" that starts no
// escape), which is percent-encoded; an escape already in file ("%20") stays as it is.
std::string downloadURLFor(std::string_view location, std::string_view file, int64_t unixNow);
// Why a step of an update failed, in the user's words, and whether the release itself is at
// fault: its location, its manifest, the server's answer that it has no such file or will not
// give it, or its package (it holds no app, is no archive this system can unpack, or its
// program refuses to run as the release). Such a failure is the same at every try until the
// release is mended. Any other (the network, a server in trouble for the moment, a time-out, a
// full disk) may pass on a retry with the very same release.
struct ReleaseFailure {
  Error error;
  bool releaseAtFault = false;
  // The system's own words for the cause, for the app's log, where error names it in the
  // user's (a full disk, a status the server answered with, a command that ran out of time);
  // empty when error says all there is.
  std::string detail = {};
};
template <class T>
using ReleaseResult = std::expected<T, ReleaseFailure>;

// The release the manifest names (20 s, at most 4 MiB read). The location must be https
// (loopback http allowed). The failure's text is a whole sentence for the page, which says
// whether the server was reached at all: "暫時連不上更新伺服器：…" only when it was not.
ReleaseResult<daemonRelease> fetchLatestRelease(std::string_view location, int64_t unixNow,
                                                const NetOptions& net);
// Any difference from the running version counts; a "dev" or empty build never updates.
bool newerThanCurrent(std::string_view current, std::string_view latest);

// <updatesDir>/staged.json; missing or unreadable reads as not ready.
stagedUpdate loadStaged(const std::string& updatesDir);
// The record names a checked download this build can apply: ready, a package and the digest
// it was checked against. A record an older build wrote (no digest) is not, so the page
// offers the download again instead of an apply that would refuse it.
bool stagedUsable(const stagedUpdate& s);
// Writes staged.json compactly (0644), replacing it in one step.
Status saveStaged(const std::string& updatesDir, const stagedUpdate& s);
// True when path names a file directly inside updatesDir.
bool insideUpdates(const std::string& updatesDir, std::string_view path);
// Deletes the staged package (only a file directly inside updatesDir) and staged.json.
void clearStaleStaged(const std::string& updatesDir, const stagedUpdate& s);

// "<version>-<last element of mac.file>", refused when either part could leave the updates
// folder (a "/", a backslash, ".." or NUL in the version or the name) or mac.file is not a plain
// relative path under the location.
Result<std::string> packageNameFor(const daemonRelease& r);
// <updatesDir>/<name>, creating updatesDir (0755) when it is missing.
Result<std::string> updateStagePath(const std::string& updatesDir, std::string_view name);
// Downloads the release's macOS package into the updates folder, hashing it while it streams
// to disk under a temporary name, and gives it the package's name only once its SHA-256
// matched (a failure deletes what was written and leaves a package of that name as it was):
// the package's path. A failure's text is its cause, in the system's words where this machine
// or the network brought it.
ReleaseResult<std::string> downloadUpdate(std::string_view location, const daemonRelease& r,
                                          const std::string& updatesDir, int64_t unixNow,
                                          const NetOptions& net);

// Unpacks the package (".zip", or ".dmg" in any case, told by its name) from the file open as
// packageFd into unpackDir, which exists and is empty: the path of the Dovrel.app it held,
// which must hold its executable.
ReleaseResult<std::string> extractAppFrom(const std::string& package, int packageFd,
                                          const std::string& unpackDir,
                                          const UnpackLimits& limits = {});
ReleaseResult<std::string> extractAppFromDMG(const std::string& package, const std::string& unpackDir);
// Opens the staged package (a regular file, no link followed) and checks that its bytes still
// have the digest its download was checked against: the open file, at its start. Unpacking
// from it unpacks the bytes that were checked, whatever is put under the package's name
// meanwhile. A record without a digest (an older build's) vouches for nothing and fails.
Result<fs::UniqueFd> openCheckedPackage(const stagedUpdate& s);
// The unpacked bundle at app can start: its executable is a regular file (reached without
// following a link), is made 0755, and `--collector version` (runCmd, at most `limit`) ends
// with status 0 and prints version first. The package is at fault when the program ran and
// said no (another status, another version, a crash of its own) or is nothing this system
// can run; not when it ran out of time or could not be started for the moment. A failure
// says what the new program did in the user's words; the command, its status or signal, the
// time it was given and the system's words are the failure's detail.
inline constexpr std::chrono::seconds kVersionCheckTime{15};
ReleaseResult<void> checkNewExecutable(const std::string& app, std::string_view version,
                                       std::chrono::milliseconds limit = kVersionCheckTime);
// The bundle folder of the running executable exe (links resolved): three levels up, which
// must end in ".app".
Result<std::string> runningAppBundlePath(std::string_view exe);

}  // namespace dovrel::app
