#include "app/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/http.h"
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
PackageFailure StepFailure(std::string_view step, const Error& cause, bool packageAtFault) {
  return {Error(StepFailed(step, cause), cause.kind()), packageAtFault,
          KnownCause(cause.kind()) ? cause.text() : std::string()};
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

Result<daemonRelease> fetchLatestRelease(std::string_view location, int64_t unixNow,
                                         const NetOptions& net) {
  if (auto s = releaseLocationSafe(location); !s) return Fail(s.error());
  http::Request req;
  req.url = manifestURLNoCache(location, unixNow);
  req.timeout = net.timeout;
  req.maxBody = kManifestCap;
  req.caFile = net.caFile;
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("manifest HTTP {}", resp->status));
  constexpr std::string_view kUnreadable = "更新清單讀不懂：";
  auto v = json::Parse(resp->body);
  if (!v) return Fail(Wrap(kUnreadable, v.error()));
  daemonRelease r;
  bool hasDaemon = false;
  if (!v->is_null()) {
    if (!v->is_object()) return Fail(fmt::format("{}manifest is a {}, not an object", kUnreadable, v->type_name()));
    auto d = v->find("daemon");
    if (d != v->end() && !d->is_null()) {
      if (!d->is_object()) return Fail(Wrap(kUnreadable, json::TypeError("daemon", "object", *d)));
      hasDaemon = true;
      for (auto [key, into] : {std::pair<const char*, std::string*>{"version", &r.version},
                               {"built", &r.built},
                               {"notes", &r.notes}}) {
        if (auto s = json::Read(*d, key, *into); !s) return Fail(Wrap(kUnreadable, s.error()));
      }
      if (auto s = ReadPackage(*d, "mac", r.mac); !s) return Fail(Wrap(kUnreadable, s.error()));
      if (auto s = ReadPackage(*d, "win", r.win); !s) return Fail(Wrap(kUnreadable, s.error()));
    }
  }
  if (!hasDaemon || utf8::IsBlank(r.version)) return Fail("manifest 沒有 daemon 版本欄位");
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

Result<std::string> downloadUpdate(std::string_view location, const daemonRelease& r,
                                   const std::string& updatesDir, int64_t unixNow,
                                   const NetOptions& net) {
  if (auto s = releaseLocationSafe(location); !s) return Fail(s.error());
  // Without a digest nothing vouches for what would be unpacked and started.
  if (utf8::IsBlank(r.mac.sha256)) return Fail(std::string(kNoDigest));
  auto name = packageNameFor(r);
  if (!name) return Fail(name.error());
  auto pkg = updateStagePath(updatesDir, *name);
  if (!pkg) return Fail(pkg.error());

  // The bytes go to a name of their own and take the package's name only once their digest
  // matched: a package staged before under the same name (staged.json still calls it ready)
  // is never truncated or overwritten by a download that then fails, so apply never meets
  // bytes nobody checked. The file is made only once a 200 reply starts.
  auto suffix = random::Hex(6);
  if (!suffix) return Fail(suffix.error());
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
  if (refusedStatus != 0) return Fail(fmt::format("下載 HTTP {}", refusedStatus));
  if (fileErr) return Fail(*fileErr);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("下載 HTTP {}", resp->status));
  if (!out.valid() && !openPackage()) return Fail(*fileErr);  // an empty package
  if (auto s = out.Close(*pkg); !s) return Fail(s.error());
  // Exact text: a digest written in upper case never matches.
  if (digest.HexDigest() != r.mac.sha256) return Fail(std::string(kDigestMismatch));
  if (auto s = fs::Rename(part, *pkg); !s) return Fail(s.error());
  drop.keep = true;
  return *pkg;
}

namespace {

// A failure the package itself brings, the same at every apply.
std::unexpected<PackageFailure> PackageFault(std::string text) {
  return std::unexpected(PackageFailure{Error(std::move(text)), true});
}
// A failure of this machine or this moment; the package may pass next time.
std::unexpected<PackageFailure> Passing(Error e) { return std::unexpected(PackageFailure{std::move(e), false}); }

}  // namespace

PackageResult<std::string> extractAppFrom(const std::string& package, int packageFd,
                                          const std::string& unpackDir, const UnpackLimits& limits) {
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

PackageResult<std::string> extractAppFromDMG(const std::string& package, const std::string& unpackDir) {
  const std::string mnt = path::Join(unpackDir, "mnt");
  if (auto s = fs::MkdirAll(mnt, 0755); !s) return Passing(s.error());
  const ToolFailure f = mountDiskImage(package, mnt);
  return std::unexpected(
      PackageFailure{Error(fmt::format("掛載 DMG 失敗：{} {}", f.err, f.output)), f.inputAtFault});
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

PackageResult<void> checkNewExecutable(const std::string& app, std::string_view version,
                                       std::chrono::milliseconds limit) {
  constexpr std::string_view kWontRun = "新版本無法執行，已安裝的版本沒有變動：";
  const std::string exe = path::Join(app, kBundleExecutable);
  {
    // Zip tools that keep no Unix modes, or a package made with the bit missing, leave an
    // executable nobody could start; the mode is ours to give, the file stays as checked.
    fs::DirChain dir = fs::OpenDirChain(app, path::Dir(std::string(kBundleExecutable)));
    if (!dir.ok()) return Passing(Wrap(kWontRun, fs::ChainError(dir, "open")));
    fs::UniqueFd fd(::openat(dir.dir.get(), path::Base(std::string(kBundleExecutable)).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
      const int err = errno;
      Error e = Wrap(kWontRun, fs::NoFollowError("open", exe, err));
      // A link in the program's place is the package's; nothing else here is.
      if (err == ELOOP) return PackageFault(e.text());
      return Passing(std::move(e));
    }
    if (::fstat(fd.get(), &st) != 0) return Passing(Wrap(kWontRun, fs::ErrnoError("stat", exe, errno)));
    if (!S_ISREG(st.st_mode)) return PackageFault(fmt::format("{}{} 不是一般檔案", kWontRun, exe));
    if (::fchmod(fd.get(), 0755) != 0) return Passing(Wrap(kWontRun, fs::ErrnoError("chmod", exe, errno)));
  }
  bool notAProgram = false;
  auto ran = runCmd(exe, {"--collector", "version"}, limit, &notAProgram);
  if (!ran) return std::unexpected(PackageFailure{Wrap(kWontRun, ran.error()), notAProgram});
  if (ran->timedOut) {
    // A busy machine can hold back an answer the same program gives in time on a retry.
    return Passing(Error(fmt::format("新版本在時限內沒有回應，已安裝的版本沒有變動："
                                     "--collector version 在 {} 毫秒內沒有結束",
                                     limit.count())));
  }
  if (ran->signal != 0) {
    // A fault of the program's own code is its answer; a signal sent from outside (a kill, a
    // machine out of memory) says nothing about the package.
    const int sig = ran->signal;
    const bool own = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
                     sig == SIGSYS || sig == SIGTRAP;
    std::string text = fmt::format("{}--collector version 被訊號 {} 結束", kWontRun, sig);
    if (own) return PackageFault(std::move(text));
    return Passing(Error(std::move(text)));
  }
  if (ran->exitCode != 0) {
    return PackageFault(fmt::format("{}--collector version 的結束碼是 {}", kWontRun, ran->exitCode));
  }
  // "0.18.40" must not pass for "0.18.4": the version is followed by the end or a blank.
  const std::string_view want = utf8::TrimSpace(version);
  const std::string_view out = ran->output;
  const bool named = !want.empty() && out.starts_with(want) &&
                     (out.size() == want.size() || std::isspace(static_cast<unsigned char>(out[want.size()])));
  if (!named) {
    const std::string_view first = out.substr(0, out.find('\n'));
    return PackageFault(fmt::format("{}--collector version 回報的是 {}，不是 {}", kWontRun,
                                    utf8::Quote(utf8::Cut(first, 200)), utf8::Quote(want)));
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
    app.Log("讀不到更新清單：" + rel.error().text());
    info.err = StepFailed("暫時連不上更新伺服器：", rel.error());
    // A location that is not https stays refused whatever the server does.
    info.err += releaseLocationSafe(location) ? "——" + std::string(RetryAdvice(rel.error().kind()))
                                              : "——現在再試也一樣";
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
    Log("下載更新失敗：" + pkg.error().text());
    // A release without a digest or with names that would leave the updates folder is refused
    // until the release itself is mended.
    const bool releaseAtFault = utf8::IsBlank(rel->mac.sha256) || !packageNameFor(*rel);
    info.err = StepFailed("下載失敗：", pkg.error()) +
               (releaseAtFault ? std::string(kReleaseAtFault) : "——" + std::string(RetryAdvice(pkg.error().kind())));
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

  const std::string unpack = dir + "/unpack";
  std::error_code ignored;
  // What was unpacked goes at once (on a full disk it holds the space a retry needs). The
  // package goes too only when it can never work (kept, it would be offered for apply again
  // and again, and only a download can bring a mended one); after anything else it stays
  // staged for the retry, and the text says which.
  auto failed = [&](const PackageFailure& f) {
    std::filesystem::remove_all(unpack, ignored);
    Log("套用更新失敗：" + f.error.text() + (f.detail.empty() ? "" : "（" + f.detail + "）"));
    if (f.packageAtFault) {
      clearStaleStaged(dir, staged);
      return Fail(f.error.text() + std::string(kPackageDropped));
    }
    return Fail(f.error.text() + "——更新檔留著，" + std::string(RetryAdvice(f.error.kind())));
  };
  std::filesystem::remove_all(unpack, ignored);
  if (auto s = fs::MkdirAll(unpack, 0755); !s) {
    return failed(StepFailure("解壓失敗：", s.error(), false));
  }
  auto app = extractAppFrom(staged.zip_path, package->get(), unpack);
  if (!app) return failed(app.error());
  const auto checkTime = opts_.versionCheckTime.count() > 0 ? opts_.versionCheckTime
                                                            : std::chrono::milliseconds(kVersionCheckTime);
  if (auto s = checkNewExecutable(*app, staged.version, checkTime); !s) return failed(s.error());

  auto bundle = runningAppBundlePath(opts_.binPath ? opts_.binPath() : collectorBinPath());
  if (!bundle) {
    // Its text says what to do instead; the package stays for an app started as it should be.
    std::filesystem::remove_all(unpack, ignored);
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
