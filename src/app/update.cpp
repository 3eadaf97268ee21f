#include "app/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/owntemp.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"

namespace dovrel::app {

namespace {

constexpr size_t kManifestCap = 4 * 1024 * 1024;

// A cause this machine or its network brought, in the user's words; none for any other.
std::optional<std::string_view> KnownCause(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoSpace:
      return "磁碟空間不夠";
    case ErrorKind::HostUnknown:
      return "找不到伺服器的位址（網路可能沒有連上）";
    case ErrorKind::NoConnection:
      return "連不上伺服器，或連線中途斷了";
    case ErrorKind::Timeout:
      return "等太久沒有回應（逾時）";
    default:
      return std::nullopt;
  }
}

// "<step><cause>", the cause in the user's words where it is one of those.
std::string StepFailed(std::string_view step, const Error& cause) {
  const auto known = KnownCause(cause.kind());
  return std::string(step) + std::string(known ? *known : std::string_view(cause.text()));
}

// A step's failure as the user reads it; where the user's words replace the system's, the
// system's are kept for the log.
ReleaseFailure StepFailure(std::string_view step, const Error& cause, bool releaseAtFault) {
  return {Error(StepFailed(step, cause), cause.kind()), releaseAtFault,
          KnownCause(cause.kind()) ? cause.text() : std::string()};
}

// An exchange with the server that ended before it answered, in the user's words: the
// client's own texts (a certificate refused, a reply broken off) mean nothing to a user, and
// go to the log.
ReleaseFailure Unanswered(std::string_view step, const Error& cause) {
  const auto known = KnownCause(cause.kind());
  return {Error(std::string(step) + std::string(known ? *known : "連線出了問題"), cause.kind()), false, cause.text()};
}

// A reply other than 200 is the server's answer, not a network that failed: what it says of
// `what` in the user's words, and whether it stays so until the release is mended. The
// status itself is for the log.
ReleaseFailure ServerAnswered(std::string_view step, int status, std::string_view what,
                              std::string_view asked) {
  std::string said;
  bool atFault = true;
  if (status == 404 || status == 410) {
    said = fmt::format("更新伺服器上沒有{}", what);
  } else if (status == 401 || status == 403) {
    said = fmt::format("更新伺服器拒絕提供{}", what);
  } else if ((status >= 500 && status <= 599) || status == 408 || status == 429) {
    // Down, overloaded or asking to be left alone for a while: its own trouble, for the moment.
    said = fmt::format("更新伺服器暫時出了問題，沒有提供{}", what);
    atFault = false;
  } else {
    said = fmt::format("更新伺服器的回應不對，沒有提供{}", what);
  }
  return {Error(std::string(step) + said), atFault, fmt::format("{} 回了 HTTP {}", asked, status)};
}

// A failure as the app's log keeps it: the user's words and, after them, the system's.
std::string ForLog(const ReleaseFailure& f) {
  return f.error.text() + (f.detail.empty() ? "" : "（" + f.detail + "）");
}

// What to do before a retry of a failure that may pass next time.
std::string_view RetryAdvice(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NoSpace:
      return "清出一些空間後再試一次";
    case ErrorKind::HostUnknown:
    case ErrorKind::NoConnection:
      return "確認網路連上了再試一次";
    default:
      return "稍後再試一次";
  }
}

// A release the server must mend fails the same at every try.
constexpr std::string_view kReleaseAtFault = "——這要等更新伺服器那邊修正，現在再試也一樣";

// Whether a retry of a check or a download may pass, and what it needs.
std::string WhatARetryDoes(const ReleaseFailure& f) {
  return f.releaseAtFault ? std::string(kReleaseAtFault) : "——" + std::string(RetryAdvice(f.error.kind()));
}
constexpr std::string_view kPackageDropped =
    "——這份更新檔本身不能用，已丟棄；要等更新伺服器放出修正過的版本，現在再試也一樣";

Status ReadPackage(const json::Json& obj, std::string_view key, releasePackage& p) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(json::TypeError(key, "object", *it));
  if (auto s = json::Read(*it, "file", p.file); !s) return s;
  return json::Read(*it, "sha256", p.sha256);
}

}  // namespace

json::OrderedJson ToJson(const UpdateInfo& u) {
  json::OrderedJson o = json::OrderedJson::object();
  o["current"] = u.current;
  o["latest"] = u.latest;
  o["available"] = u.available;
  if (!u.notes.empty()) o["notes"] = u.notes;
  o["staged"] = u.staged;
  if (!u.err.empty()) o["err"] = u.err;
  return o;
}

Status releaseLocationSafe(std::string_view location) {
  auto parts = http::ParseURL(location);
  if (!parts || !(parts->scheme == "https" ||
                  (parts->scheme == "http" && http::IsLoopbackHost(parts->host)))) {
    return Fail("更新位置必須是 https 網址");
  }
  return {};
}

std::string manifestURLNoCache(std::string_view location, int64_t unixNow) {
  return fmt::format("{}/manifest.json?t={}", location, unixNow);
}

std::string downloadURLFor(std::string_view location, std::string_view file, int64_t unixNow) {
  // The file is put into the address as written: a name the release service already escaped
  // ("Dovrel%20App.zip") must reach it unchanged. Only what an address path cannot hold is
  // escaped: blanks, control characters, non-ASCII bytes, "#", "?", the other characters no
  // path may carry, and a "%" that does not start an escape.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
  };
  std::string path;
  for (size_t i = 0; i < file.size(); ++i) {
    const char c = file[i];
    if (allowed(c)) {
      path += c;
    } else if (c == '%' && i + 2 < file.size() && hex(file[i + 1]) && hex(file[i + 2])) {
      path += '%';
    } else {
      path += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return fmt::format("{}/{}?t={}", location, path, unixNow);
}

ReleaseResult<daemonRelease> fetchLatestRelease(std::string_view location, int64_t unixNow,
                                                const NetOptions& net) {
  // "Unreachable" only for a server that never answered; one that did was reached, and what
  // failed is what it gave.
  constexpr std::string_view kNoRelease = "查不到新版本：";
  if (auto s = releaseLocationSafe(location); !s) {
    return std::unexpected(ReleaseFailure{Wrap(kNoRelease, s.error()), true});
  }
  http::Request req;
  req.url = manifestURLNoCache(location, unixNow);
  req.timeout = net.timeout;
  req.maxBody = kManifestCap;
  req.caFile = net.caFile;
  auto resp = http::Do(req);
  if (!resp) return std::unexpected(Unanswered("暫時連不上更新伺服器：", resp.error()));
  if (resp->status != 200) {
    return std::unexpected(ServerAnswered(kNoRelease, resp->status, "更新清單", "manifest.json"));
  }
  // Which part of the manifest is wrong helps whoever mends the release, not the user.
  auto unreadable = [&](std::string detail) {
    return std::unexpected(
        ReleaseFailure{Error(std::string(kNoRelease) + "更新伺服器給的更新清單讀不懂"), true, std::move(detail)});
  };
  constexpr std::string_view kUnreadable = "更新清單讀不懂：";
  auto v = json::Parse(resp->body);
  if (!v) return unreadable(Wrap(kUnreadable, v.error()).text());
  daemonRelease r;
  bool hasDaemon = false;
  if (!v->is_null()) {
    if (!v->is_object()) return unreadable(fmt::format("{}manifest is a {}, not an object", kUnreadable, v->type_name()));
    auto d = v->find("daemon");
    if (d != v->end() && !d->is_null()) {
      if (!d->is_object()) return unreadable(Wrap(kUnreadable, json::TypeError("daemon", "object", *d)).text());
      hasDaemon = true;
      for (auto [key, into] : {std::pair<const char*, std::string*>{"version", &r.version},
                               {"built", &r.built},
                               {"notes", &r.notes}}) {
        if (auto s = json::Read(*d, key, *into); !s) return unreadable(Wrap(kUnreadable, s.error()).text());
      }
      if (auto s = ReadPackage(*d, "mac", r.mac); !s) return unreadable(Wrap(kUnreadable, s.error()).text());
      if (auto s = ReadPackage(*d, "win", r.win); !s) return unreadable(Wrap(kUnreadable, s.error()).text());
    }
  }
  if (!hasDaemon || utf8::IsBlank(r.version)) {
    return std::unexpected(
        ReleaseFailure{Error(std::string(kNoRelease) + "更新清單裡沒有寫新版本的版本號"), true, "manifest 沒有 daemon 版本欄位"});
  }
  return r;
}

bool newerThanCurrent(std::string_view current, std::string_view latest) {
  const std::string_view cur = utf8::TrimSpace(current);
  if (cur.empty() || cur == "dev") return false;
  return utf8::TrimSpace(latest) != cur;
}

stagedUpdate loadStaged(const std::string& updatesDir) {
  stagedUpdate s;
  auto text = fs::ReadFile(updatesDir + "/staged.json");
  if (!text) return s;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return s;
  stagedUpdate read;
  if (!json::Read(*v, "version", read.version) || !json::Read(*v, "zip_path", read.zip_path) ||
      !json::Read(*v, "ready", read.ready) || !json::Read(*v, "sha256", read.sha256)) {
    return s;
  }
  return read;
}

Status saveStaged(const std::string& updatesDir, const stagedUpdate& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["version"] = s.version;
  o["zip_path"] = s.zip_path;
  o["ready"] = s.ready;
  o["sha256"] = s.sha256;
  if (auto d = fs::MkdirAll(updatesDir, 0755); !d) return d;
  return fs::WriteFileAtomic(updatesDir + "/staged.json", json::Compact(o), 0644);
}

bool stagedUsable(const stagedUpdate& s) { return s.ready && !s.zip_path.empty() && !s.sha256.empty(); }

bool insideUpdates(const std::string& updatesDir, std::string_view path) {
  const std::string prefix = updatesDir + "/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void clearStaleStaged(const std::string& updatesDir, const stagedUpdate& s) {
  // staged.json is only ours to trust for files we put into the updates folder.
  if (insideUpdates(updatesDir, s.zip_path)) (void)fs::Remove(s.zip_path);
  (void)fs::Remove(updatesDir + "/staged.json");
}

namespace {

// A name part that must stay one plain file name inside the updates folder.
bool UnsafeNamePart(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
         s.find("..") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::string> packageNameFor(const daemonRelease& r) {
  if (UnsafeNamePart(r.version)) {
    return Fail(fmt::format("更新清單的版本號 {} 不能當檔名", utf8::Quote(r.version)));
  }
  const std::string& file = r.mac.file;
  if (utf8::IsBlank(file)) return Fail("更新清單沒有 macOS 的安裝檔");
  // mac.file is a relative path under the location, element by element.
  bool plain = !file.starts_with("/");
  for (unsigned char c : file) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') plain = false;
  }
  size_t start = 0;
  std::string_view last;
  while (plain && start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    last = std::string_view(file).substr(start, end - start);
    if (last.empty() || last == "." || last == "..") plain = false;
    start = end + 1;
  }
  if (!plain || UnsafeNamePart(last)) {
    return Fail(fmt::format("更新清單的安裝檔路徑 {} 不安全，不下載", utf8::Quote(file)));
  }
  return r.version + "-" + std::string(last);
}

Result<std::string> updateStagePath(const std::string& updatesDir, std::string_view name) {
  if (auto s = fs::MkdirAll(updatesDir, 0755); !s) return Fail(s.error());
  return updatesDir + "/" + std::string(name);
}

ReleaseResult<std::string> downloadUpdate(std::string_view location, const daemonRelease& r,
                                          const std::string& updatesDir, int64_t unixNow,
                                          const NetOptions& net) {
  // A release without a digest or with names that would leave the updates folder is refused
  // until the release itself is mended; what else fails may pass on a retry.
  auto releaseFault = [](Error e) { return std::unexpected(ReleaseFailure{std::move(e), true}); };
  auto passing = [](Error e) { return std::unexpected(ReleaseFailure{std::move(e), false}); };
  if (auto s = releaseLocationSafe(location); !s) return releaseFault(s.error());
  // Without a digest nothing vouches for what would be unpacked and started.
  if (utf8::IsBlank(r.mac.sha256)) return releaseFault(Error(std::string(kNoDigest)));
  auto name = packageNameFor(r);
  if (!name) return releaseFault(name.error());
  auto pkg = updateStagePath(updatesDir, *name);
  if (!pkg) return passing(pkg.error());

  // The bytes go to a name of their own and take the package's name only once their digest
  // matched: a package staged before under the same name (staged.json still calls it ready)
  // is never truncated or overwritten by a download that then fails, so apply never meets
  // bytes nobody checked. The file is made only once a 200 reply starts.
  auto suffix = random::Hex(6);
  if (!suffix) return passing(suffix.error());
  const std::string part = updatesDir + "/." + *name + ".part-" + *suffix;
  fs::UniqueFd out;
  hash::Sha256 digest;
  std::optional<Error> fileErr;
  int refusedStatus = 0;
  auto openPackage = [&]() -> bool {
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) fileErr = fs::ErrnoError("open", *pkg, errno);
    return out.valid();
  };
  struct DropPart {
    const std::string& path;
    bool keep = false;
    ~DropPart() {
      if (!keep) (void)fs::Remove(path);
    }
  } drop{part};
  http::Request req;
  req.url = downloadURLFor(location, r.mac.file, unixNow);
  req.timeout = net.downloadTimeout;
  req.caFile = net.caFile;
  req.bodySink = [&](int status, std::string_view piece) {
    if (status != 200) {
      refusedStatus = status;
      return false;
    }
    if (!out.valid() && !openPackage()) return false;
    if (auto s = fs::WriteAllFd(out.get(), piece, *pkg); !s) {
      fileErr = s.error();
      return false;
    }
    digest.Update(piece);
    return true;
  };
  auto resp = http::Do(req);
  const int status = refusedStatus != 0 ? refusedStatus : resp ? resp->status : 0;
  if (status != 0 && status != 200) {
    return std::unexpected(ServerAnswered("", status, "這份更新檔", r.mac.file));
  }
  if (fileErr) return std::unexpected(StepFailure("", *fileErr, false));
  if (!resp) return std::unexpected(Unanswered("", resp.error()));
  if (!out.valid() && !openPackage()) return std::unexpected(StepFailure("", *fileErr, false));  // an empty package
  if (auto s = out.Close(*pkg); !s) return std::unexpected(StepFailure("", s.error(), false));
  // Exact text: a digest written in upper case never matches. A transfer spoilt on the way
  // comes whole at the next try.
  if (digest.HexDigest() != r.mac.sha256) return passing(Error(std::string(kDigestMismatch)));
  if (auto s = fs::Rename(part, *pkg); !s) return std::unexpected(StepFailure("", s.error(), false));
  drop.keep = true;
  return *pkg;
}

namespace {

// A failure the package itself brings, the same at every apply; detail is for the log.
std::unexpected<ReleaseFailure> PackageFault(std::string text, std::string detail = {}) {
  return std::unexpected(ReleaseFailure{Error(std::move(text)), true, std::move(detail)});
}
// A failure of this machine or this moment; the package may pass next time.
std::unexpected<ReleaseFailure> Passing(Error e, std::string detail = {}) {
  return std::unexpected(ReleaseFailure{std::move(e), false, std::move(detail)});
}

}  // namespace

ReleaseResult<std::string> extractAppFrom(const std::string& package, int packageFd,
                                          const std::string& unpackDir,
                                          const UnpackLimits& limits) {
  const std::string ext = path::Ext(path::Base(package));
  const std::string lower = utf8::AsciiLower(ext);
  if (lower == ".dmg") return extractAppFromDMG(package, unpackDir);
  if (lower != ".zip") {
    return PackageFault(fmt::format("不認得的更新檔格式（{}）：非 .dmg 也非 .zip", ext));
  }
  if (auto s = unpackZipFd(packageFd, package, unpackDir, limits); !s) {
    const ToolFailure& f = s.error();
    return std::unexpected(StepFailure("解壓失敗：", Error(fmt::format("{} {}", f.err, f.output), f.kind), f.inputAtFault));
  }
  const std::string app = path::Join(unpackDir, kAppBundleName);
  auto st = fs::Lstat(app);
  // A bundle without its executable would restart the old one and call that an update.
  auto exe = fs::Lstat(path::Join(app, kBundleExecutable));
  if (!st || !st->isDir() || !exe || !exe->isRegular()) {
    return PackageFault("更新檔內容不符（找不到 Dovrel.app）");
  }
  return app;
}

ReleaseResult<std::string> extractAppFromDMG(const std::string& package, const std::string& unpackDir) {
  const std::string mnt = path::Join(unpackDir, "mnt");
  if (auto s = fs::MkdirAll(mnt, 0755); !s) return Passing(s.error());
  const ToolFailure f = mountDiskImage(package, mnt);
  return std::unexpected(
      ReleaseFailure{Error(fmt::format("掛載 DMG 失敗：{} {}", f.err, f.output)), f.inputAtFault});
}

Result<fs::UniqueFd> openCheckedPackage(const stagedUpdate& s) {
  if (s.sha256.empty()) return Fail(std::string(kDigestMismatch));
  // O_NONBLOCK: a FIFO under the package's name never holds the open; it is no regular file.
  fs::UniqueFd fd(::open(s.zip_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(std::string(kDigestMismatch));
  hash::Sha256 digest;
  auto read = fs::ReadChunksFd(fd.get(), s.zip_path, [&](std::string_view piece) { digest.Update(piece); });
  if (!read || digest.HexDigest() != s.sha256) return Fail(std::string(kDigestMismatch));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(fs::ErrnoError("lseek", s.zip_path, errno));
  return fd;
}

ReleaseResult<void> checkNewExecutable(const std::string& app, std::string_view version,
                                       std::chrono::milliseconds limit) {
  constexpr std::string_view kWontRun = "新版本無法執行，已安裝的版本沒有變動：";
  const std::string exe = path::Join(app, kBundleExecutable);
  auto says = [&](std::string_view what) { return std::string(kWontRun) + std::string(what); };
  {
    // Zip tools that keep no Unix modes, or a package made with the bit missing, leave an
    // executable nobody could start; the mode is ours to give, the file stays as checked.
    constexpr std::string_view kCannotOpen = "打不開新版程式";
    fs::DirChain dir = fs::OpenDirChain(app, path::Dir(std::string(kBundleExecutable)));
    if (!dir.ok()) {
      const Error e = fs::ChainError(dir, "open");
      return Passing(Error(says(kCannotOpen), e.kind()), e.text());
    }
    fs::UniqueFd fd(::openat(dir.dir.get(), path::Base(std::string(kBundleExecutable)).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
      const int err = errno;
      const Error e = fs::NoFollowError("open", exe, err);
      // A link in the program's place is the package's; nothing else here is.
      if (err == ELOOP) return PackageFault(says("更新檔裡的新版程式是個連結，不是程式本身"), e.text());
      return Passing(Error(says(kCannotOpen), e.kind()), e.text());
    }
    if (::fstat(fd.get(), &st) != 0) {
      const Error e = fs::ErrnoError("stat", exe, errno);
      return Passing(Error(says(kCannotOpen), e.kind()), e.text());
    }
    if (!S_ISREG(st.st_mode)) {
      return PackageFault(says("更新檔裡的新版程式不是一般檔案"), fmt::format("{} 不是一般檔案", exe));
    }
    if (::fchmod(fd.get(), 0755) != 0) {
      const Error e = fs::ErrnoError("chmod", exe, errno);
      return Passing(Error(says("沒辦法把新版程式設成可以執行"), e.kind()), e.text());
    }
  }
  // What the page says is what the new program did; the command that asked it goes to the log.
  const std::string asked = exe + " --collector version";
  bool notAProgram = false;
  auto ran = runCmd(exe, {"--collector", "version"}, limit, &notAProgram);
  if (!ran) {
    if (notAProgram) return PackageFault(says("新版程式不是這台電腦能執行的程式"), ran.error().text());
    return Passing(Error(says("新版程式沒能啟動"), ran.error().kind()), ran.error().text());
  }
  if (ran->timedOut) {
    // A busy machine can hold back an answer the same program gives in time on a retry.
    return Passing(Error("新版本在時限內沒有回應，已安裝的版本沒有變動：試跑新版本時等太久了，可能是電腦正忙",
                         ErrorKind::Timeout),
                   fmt::format("{} 在 {} 毫秒內沒有結束", asked, limit.count()));
  }
  const std::string_view out = ran->output;
  const std::string_view first = out.substr(0, out.find('\n'));
  if (ran->signal != 0) {
    // A fault of the program's own code is its answer; a signal sent from outside (a kill, a
    // machine out of memory) says nothing about the package.
    const int sig = ran->signal;
    const bool own = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
                     sig == SIGSYS || sig == SIGTRAP;
    std::string detail = fmt::format("{} 被訊號 {} 結束", asked, sig);
    if (own) return PackageFault(says("新版程式試跑時當掉了"), std::move(detail));
    return Passing(Error(says("新版程式試跑到一半被系統或別的程式停掉了")), std::move(detail));
  }
  if (ran->exitCode != 0) {
    return PackageFault(says("新版程式試跑時回報失敗"),
                        fmt::format("{} 的結束碼是 {}，印出 {}", asked, ran->exitCode,
                                    utf8::Quote(utf8::Cut(first, 200))));
  }
  // "0.18.40" must not pass for "0.18.4": the version is followed by the end or a blank.
  const std::string_view want = utf8::TrimSpace(version);
  const bool named = !want.empty() && out.starts_with(want) &&
                     (out.size() == want.size() || std::isspace(static_cast<unsigned char>(out[want.size()])));
  if (!named) {
    const std::string shown = utf8::Quote(utf8::Cut(first, 200));
    std::string detail = fmt::format("{} 回報的是 {}，不是 {}", asked, shown, utf8::Quote(want));
    if (utf8::IsBlank(first)) return PackageFault(says("新版程式試跑時沒有說出它的版本"), std::move(detail));
    return PackageFault(says(fmt::format("新版程式說它是 {} 版，不是這次要裝的 {} 版", shown, utf8::Quote(want))),
                        std::move(detail));
  }
  return {};
}

Result<std::string> runningAppBundlePath(std::string_view exe) {
  if (exe.empty()) return Fail("找不到自己的執行檔位置：讀不到執行檔的路徑");
  std::string resolved(exe);
  if (char* real = ::realpath(resolved.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  const std::string bundle = path::Dir(path::Dir(path::Dir(resolved)));
  if (path::Ext(bundle) != ".app") {
    return Fail(fmt::format("這份 Dovrel RAG 不是從 .app 啟動的（{}）⇒ 請改用下載頁的 .app 版本再更新",
                            bundle));
  }
  return bundle;
}

std::string App::updateLocation() const {
  if (!opts_.updateLocation.empty()) return opts_.updateLocation;
  if (const char* env = std::getenv(kUpdateLocationEnv); env != nullptr && *env != '\0') {
    return env;
  }
  return std::string(kUpdateLocation);
}

std::string App::updatesDir() const { return paths().appDir() + "/updates"; }

namespace {

// Reads the manifest into info (latest, notes, available), or its failure into err.
std::optional<daemonRelease> ReadOffer(const App& app, UpdateInfo& info, std::string_view location,
                                       int64_t unixNow, const NetOptions& net) {
  auto rel = fetchLatestRelease(location, unixNow, net);
  if (!rel) {
    const ReleaseFailure& f = rel.error();
    app.Log("讀不到更新清單：" + ForLog(f));
    // A location that is not https stays refused whatever the server does.
    info.err = f.error.text() + (releaseLocationSafe(location) ? WhatARetryDoes(f) : "——現在再試也一樣");
    return std::nullopt;
  }
  info.latest = rel->version;
  info.notes = rel->notes;
  info.available = newerThanCurrent(info.current, info.latest);
  return std::move(*rel);
}

}  // namespace

UpdateInfo App::CheckUpdate() {
  UpdateInfo info;
  info.current = opts_.version;
  auto rel = ReadOffer(*this, info, updateLocation(), nowUnix(), opts_.net);
  if (!rel) return info;
  const std::string dir = updatesDir();
  const stagedUpdate staged = loadStaged(dir);
  if (staged.ready) {
    // A release put out again under the same version comes with another digest: the package
    // staged before is not the one offered now, and applying it would install what was
    // withdrawn.
    if (!stagedUsable(staged) || !info.available || staged.version != info.latest ||
        staged.sha256 != rel->mac.sha256) {
      clearStaleStaged(dir, staged);
    } else {
      info.staged = true;
    }
  }
  return info;
}

namespace {

// Holds the one running download or apply of this app; the other waits for nothing and is
// refused, since both work on the same files in the updates folder.
class UpdateTurn {
 public:
  UpdateTurn(std::atomic<int>& busy, int mine) : busy_(busy) {
    int expected = 0;
    held_ = busy_.compare_exchange_strong(expected, mine);
    other_ = held_ ? 0 : expected;
  }
  ~UpdateTurn() {
    if (held_) busy_.store(0);
  }
  UpdateTurn(const UpdateTurn&) = delete;
  UpdateTurn& operator=(const UpdateTurn&) = delete;
  bool held() const { return held_; }
  int other() const { return other_; }

 private:
  std::atomic<int>& busy_;
  bool held_ = false;
  int other_ = 0;
};

constexpr int kDownloading = 1;
constexpr int kApplying = 2;

}  // namespace

UpdateInfo App::DownloadUpdate() {
  UpdateInfo info;
  info.current = opts_.version;
  UpdateTurn turn(updateBusy_, kDownloading);
  if (!turn.held()) {
    info.err = std::string(turn.other() == kApplying ? kApplyRunning : kDownloadRunning);
    return info;
  }
  const std::string location = updateLocation();
  auto rel = ReadOffer(*this, info, location, nowUnix(), opts_.net);
  if (!rel) return info;
  auto pkg = downloadUpdate(location, *rel, updatesDir(), nowUnix(), opts_.net);
  if (!pkg) {
    Log("下載更新失敗：" + ForLog(pkg.error()));
    info.err = "下載失敗：" + pkg.error().error.text() + WhatARetryDoes(pkg.error());
    return info;
  }
  (void)saveStaged(updatesDir(), {rel->version, *pkg, true, rel->mac.sha256});
  info.staged = true;
  return info;
}

Status App::ApplyUpdate() {
  UpdateTurn turn(updateBusy_, kApplying);
  if (!turn.held()) {
    return Fail(std::string(turn.other() == kDownloading ? kApplyWhileDownloading : kApplyRunning));
  }
  return applyStagedAndRestart();
}

namespace {

// What an apply cut short by a kill left in the installed bundle: its temporary files, which
// nothing else would ever remove. The caller holds the update turn.
void RemoveLeftoversIn(const App& app, const std::string& bundle) {
  if (const size_t n = removeBundleTemps(bundle); n > 0) {
    app.Log(fmt::format("清掉上次更新中斷留下的 {} 個暫存檔：{}", n, bundle));
  }
}

Status RemoveContentsAt(int dirFd, const std::string& shown);

// Deletes the entry name of the folder open as parentFd (shown as `shown`) and, for a folder,
// everything below it, each reached from its folder's descriptor by name: a folder is entered
// without following a link, and only while it is the folder looked at; anything else (a link
// too) is deleted itself, never what it points to. With `only`, the entry is deleted only
// while it is that very folder; anything else there stays, and says so. Nothing there is no
// failure. Goes on past a failure below and returns the first.
Status RemoveTreeAt(int parentFd, const std::string& name, const std::string& shown,
                    const struct stat* only = nullptr) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(fs::ErrnoError("lstat", shown, errno));
  }
  auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
  if (only != nullptr && (!S_ISDIR(st.st_mode) || !same(st, *only))) {
    return Fail(fmt::format("{} 已經不是這次更新解壓用的資料夾，留著沒刪", shown));
  }
  if (S_ISDIR(st.st_mode)) {
    fs::UniqueFd sub(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return Fail(fs::NoFollowError("open", shown, errno));
    struct stat opened {};
    if (::fstat(sub.get(), &opened) != 0) return Fail(fs::ErrnoError("stat", shown, errno));
    if (!same(opened, st)) return Fail(fmt::format("{} 在刪的時候被換掉了，留著沒刪", shown));
    if (auto s = RemoveContentsAt(sub.get(), shown); !s) return s;
    sub.reset();
    // Only an empty folder goes: whatever was put into it meanwhile stays with it.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(fs::ErrnoError("remove", shown, errno));
    }
    return {};
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(fs::ErrnoError("remove", shown, errno));
  }
  return {};
}

// Deletes everything in the folder open as dirFd as RemoveTreeAt does.
Status RemoveContentsAt(int dirFd, const std::string& shown) {
  std::vector<std::string> names;
  {
    const int listed = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return Fail(fs::ErrnoError("open", shown, errno));
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
      const int err = errno;
      ::close(listed);
      return Fail(fs::ErrnoError("open", shown, err));
    }
    ::rewinddir(d);
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(fs::ErrnoError("read", shown, err));
  }
  Status first;
  for (const std::string& n : names) {
    if (auto s = RemoveTreeAt(dirFd, n, shown + "/" + n); !s && first) first = s;
  }
  return first;
}

constexpr std::string_view kUnpackName = "unpack";

// After an apply put the new bundle in place: the package that was checked (open as
// packageFd) and the folder this apply unpacked into (as fstat saw it when it was made) leave
// the updates folder (open as updatesFd). Only those very ones: another file put at the
// package's name since, or another folder at the unpack folder's, stays. The update is
// installed, so what could not go costs disk space, not the update: it is logged.
void TidyAfterApply(const App& app, int updatesFd, const std::string& package, int packageFd,
                    const std::string& unpack, const struct stat& unpacked) {
  constexpr std::string_view kUntidy = "更新已經裝好，但 updates 資料夾沒清乾淨：";
  if (auto s = RemoveTreeAt(updatesFd, std::string(kUnpackName), unpack, &unpacked); !s) {
    app.Log(std::string(kUntidy) + s.error().text());
  }
  const auto stamp = fs::StampOfFd(packageFd);
  if (!stamp) {
    app.Log(fmt::format("{}認不出更新檔是不是當初檢查過的那一份，留著沒刪：{}", kUntidy, package));
    return;
  }
  const fs::Removal r = fs::RemoveIfStill(updatesFd, path::Base(package), *stamp);
  if (r.outcome == fs::RemoveOutcome::Kept) {
    app.Log(fmt::format("{}更新檔的位置換成了別的檔案，留著沒刪：{}", kUntidy,
                        path::Join(path::Dir(package), r.keptAs)));
  } else if (r.outcome == fs::RemoveOutcome::Failed) {
    app.Log(std::string(kUntidy) + fs::ErrnoError("remove", package, r.err).text());
  }
}

}  // namespace

void App::removeUpdateLeftovers() {
  UpdateTurn turn(updateBusy_, kApplying);
  if (!turn.held()) return;  // an apply running now has temporary files of its own
  auto bundle = runningAppBundlePath(opts_.binPath ? opts_.binPath() : collectorBinPath());
  if (bundle) RemoveLeftoversIn(*this, *bundle);
}

Status App::applyStagedAndRestart() {
  const std::string dir = updatesDir();
  const stagedUpdate staged = loadStaged(dir);
  // Only a package our own download put into the updates folder was checked against its
  // digest.
  if (!stagedUsable(staged) || !insideUpdates(dir, staged.zip_path)) {
    return Fail(std::string(kNothingStaged) + "——請再檢查一次更新");
  }
  if (!fs::Stat(staged.zip_path)) return Fail(std::string(kStagedPackageGone));
  // Checked again right before it is unpacked: the file in updates/ may have been swapped
  // or damaged since its download. What is unpacked is the file that was checked.
  auto package = openCheckedPackage(staged);
  if (!package) {
    clearStaleStaged(dir, staged);
    return Fail(package.error().text() + "——請再檢查一次更新，重新下載");
  }
  if (opts_.packageChecked) opts_.packageChecked(staged.zip_path);

  // The updates folder is the app's own choice; below it nothing is reached through a link.
  const std::string unpack = path::Join(dir, kUnpackName);
  const std::string unpackName(kUnpackName);
  fs::DirChain updates = fs::OpenDirChain(dir, "");
  struct stat unpacked {};
  bool made = false;
  // What was unpacked goes at once (on a full disk it holds the space a retry needs). The
  // package goes too only when it can never work (kept, it would be offered for apply again
  // and again, and only a download can bring a mended one); after anything else it stays
  // staged for the retry, and the text says which.
  auto dropUnpacked = [&] {
    if (!made) return;
    if (auto s = RemoveTreeAt(updates.dir.get(), unpackName, unpack, &unpacked); !s) {
      Log("清不掉這次更新解壓出來的檔案：" + s.error().text());
    }
  };
  auto failed = [&](const ReleaseFailure& f) {
    dropUnpacked();
    Log("套用更新失敗：" + ForLog(f));
    if (f.releaseAtFault) {
      clearStaleStaged(dir, staged);
      return Fail(f.error.text() + std::string(kPackageDropped));
    }
    return Fail(f.error.text() + "——更新檔留著，" + std::string(RetryAdvice(f.error.kind())));
  };
  if (!updates.ok()) return failed(StepFailure("解壓失敗：", fs::ChainError(updates, "open"), false));
  // What an apply cut short left unpacked is that apply's, and in the way of this one.
  if (auto s = RemoveTreeAt(updates.dir.get(), unpackName, unpack); !s) {
    return failed(StepFailure("解壓失敗：", s.error(), false));
  }
  if (::mkdirat(updates.dir.get(), unpackName.c_str(), 0755) != 0) {
    return failed(StepFailure("解壓失敗：", fs::ErrnoError("mkdir", unpack, errno), false));
  }
  {
    // The folder as made, by which it is known again when it goes.
    fs::UniqueFd fd(::openat(updates.dir.get(), unpackName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &unpacked) != 0) {
      return failed(StepFailure("解壓失敗：", fs::NoFollowError("open", unpack, errno), false));
    }
  }
  made = true;
  auto app = extractAppFrom(staged.zip_path, package->get(), unpack);
  if (!app) return failed(app.error());
  const auto checkTime = opts_.versionCheckTime.count() > 0 ? opts_.versionCheckTime
                                                            : std::chrono::milliseconds(kVersionCheckTime);
  if (auto s = checkNewExecutable(*app, staged.version, checkTime); !s) return failed(s.error());

  auto bundle = runningAppBundlePath(opts_.binPath ? opts_.binPath() : collectorBinPath());
  if (!bundle) {
    // Its text says what to do instead; the package stays for an app started as it should be.
    dropUnpacked();
    return Fail(bundle.error());
  }
  RemoveLeftoversIn(*this, *bundle);
  const FileCopier& copier = opts_.bundleCopier ? opts_.bundleCopier : FileCopier(copyFileExclusive);
  if (auto s = copyBundle(*app, *bundle, copier); !s) {
    const ToolFailure& f = s.error();
    // A full disk is no matter of permissions.
    return failed(StepFailure(KnownCause(f.kind) ? "覆蓋失敗：" : "覆蓋失敗（可能需要權限）：",
                              Error(fmt::format("{} {}", f.err, f.output), f.kind), false));
  }
  (void)fs::Remove(dir + "/staged.json");
  TidyAfterApply(*this, updates.dir.get(), staged.zip_path, package->get(), unpack, unpacked);

  const std::string exe = path::Join(*bundle, kBundleExecutable);
  Status started = opts_.relaunch ? opts_.relaunch(exe) : Status(Fail("沒有可以啟動新版本的方式"));
  if (!started) {
    return Fail(fmt::format("重新啟動失敗：{} {}——新版已經裝好，請自己重新開啟 Dovrel RAG", started.error().text(), exe));
  }
  return {};
}

bool App::UpdateStaged() const {
  const std::string dir = updatesDir();
  const stagedUpdate staged = loadStaged(dir);
  if (!stagedUsable(staged) || !insideUpdates(dir, staged.zip_path)) return false;
  auto st = fs::Lstat(staged.zip_path);
  return st && st->isRegular();
}

}  // namespace dovrel::app
