// The self-update from check to restart, against a loopback release server and an installed
// Dovrel.app in a temp folder.
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app_fixture.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "support/fake_child.h"
#include "support/fake_worker.h"
#include "support/process.h"
#include "support/tls_front.h"
#include "support/zip_builder.h"

namespace dovrel::app {
namespace {

using namespace std::chrono_literals;
using testing::JsonReply;
using testing::Reply;
using testing::TextReply;
using testing::ZipBuilder;
namespace stdfs = std::filesystem;

// Everything below a folder: relative path → type letter, permission bits and contents.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = fmt::format("{}{:o} ", S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f',
                                st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) v += testing::ReadFile(e.path());
    out[rel] = v;
  }
  return out;
}

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Type, mode and a digest of the contents (a link's target) of everything below root: a
// whole tree compared at once, and readable where it differs.
std::map<std::string, std::string> TreeDigest(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) v += fs::Sha256FileHex(e.path()).value_or("unreadable");
    if (S_ISLNK(st.st_mode)) v += stdfs::read_symlink(e.path()).string();
    out[stdfs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// What the executable prints for `--collector version`, as the app checks that it starts.
std::string VersionOf(const std::string& exe) {
  return testing::RunCommand(testing::ShellQuote(exe) + " --collector version").out;
}

// The first bytes of a program built for another system: no shell line, no ELF header.
const std::string kForeignProgram = std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(64, '\0');

// A release mirror that answers the manifest and then sends a whole package without ending
// the reply (it promises more bytes than it sends and holds the connection), as a broken or
// hostile mirror may: the client gives up at its time-out with every byte received.
class StallingMirror {
 public:
  StallingMirror(std::string manifest, std::string package)
      : manifest_(std::move(manifest)), package_(std::move(package)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "mirror: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingMirror() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits until fd is readable or the mirror stops; false when it stopped.
  bool Readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && Readable(c)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const bool manifest = head.find("/manifest.json") != std::string::npos;
      const std::string& body = manifest ? manifest_ : package_;
      const std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n",
                                            body.size() + (manifest ? 0 : 1000),
                                            manifest ? "Connection: close\r\n" : "") + body;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // The package reply never ends: hold on until the client hangs up.
      while (!manifest && Readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::string manifest_, package_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr const char* kNewVersion = "0.18.40";
constexpr const char* kNewExe = "#!/bin/sh\necho 0.18.40\n";

// The new release's bundle as a package: executable, a changed file, a new folder.
ZipBuilder NewBundle() {
  ZipBuilder z;
  z.AddUnix("Dovrel.app/", "", S_IFDIR | 0755)
      .AddUnix("Dovrel.app/Contents/", "", S_IFDIR | 0755)
      .AddUnix("Dovrel.app/Contents/MacOS/dovrel", kNewExe, S_IFREG | 0755)
      .AddUnix("Dovrel.app/Contents/Info.plist", "<plist>0.18.40</plist>", S_IFREG | 0644)
      .AddUnix("Dovrel.app/Contents/Resources/new/page.html", "<p>new</p>", S_IFREG | 0644);
  return z;
}

class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) unsetenv(v);
    umask(022);
    net.timeout = 5s;
    net.downloadTimeout = 5s;
    // The installed app: an old executable, a file the new release changes and one it lacks.
    testing::WriteFile(Bundle() + "/Contents/MacOS/dovrel", "#!/bin/sh\necho 0.18.36\n");
    ::chmod((Bundle() + "/Contents/MacOS/dovrel").c_str(), 0755);
    testing::WriteFile(Bundle() + "/Contents/Info.plist", "<plist>0.18.36</plist>");
    testing::WriteFile(Bundle() + "/Contents/Resources/old-only.txt", "old");
    exe = Bundle() + "/Contents/MacOS/dovrel";
  }

  std::string Bundle() const { return install / "Dovrel.app"; }
  std::string Updates() const { return AppDir() + "/updates"; }

  std::unique_ptr<App> Make() {
    AppOptions o;
    const std::string h = home.path();
    o.paths.home = [h] { return h; };
    o.now = [this] { return timeutil::FromUnix(now); };
    o.engineBackoff = std::chrono::hours(1);
    o.binPath = [this] { return exe; };
    o.version = "0.18.36";
    o.net = net;
    o.updateLocation = location.empty() ? releases.BaseURL() + "/app" : location;
    o.relaunch = [this](const std::string& path) -> Status {
      launched.push_back(path);
      if (!relaunchFails.empty()) return Fail(relaunchFails);
      return {};
    };
    if (copier) o.bundleCopier = copier;
    o.packageChecked = packageChecked;
    o.versionCheckTime = versionCheckTime;
    return std::make_unique<App>(std::move(o));
  }

  // The release server offers version with the package at <location>/<file>.
  void Offer(const std::string& version, const std::string& file, const std::string& bytes,
             std::optional<std::string> sha = std::nullopt, std::optional<Reply> packageReply = std::nullopt) {
    nlohmann::json mac = {{"file", file}, {"sha256", sha ? *sha : hash::Sha256Hex(bytes)}};
    releases.SetDefault("GET", "/app/manifest.json",
                        JsonReply(200, {{"daemon", {{"version", version}, {"notes", "新版"}, {"mac", mac}}}}));
    releases.SetDefault("GET", "/app/" + file,
                        packageReply ? *packageReply : Reply{200, bytes, "application/zip", {}});
  }

  // A staged package in the updates folder as a finished download leaves it.
  std::string Stage(const std::string& name, const std::string& bytes) {
    const std::string pkg = Updates() + "/" + name;
    testing::WriteFile(pkg, bytes);
    testing::WriteFile(Updates() + "/staged.json",
                       nlohmann::json{{"version", kNewVersion},
                                      {"zip_path", pkg},
                                      {"ready", true},
                                      {"sha256", hash::Sha256Hex(bytes)}}
                           .dump());
    return pkg;
  }

  Result<std::string> Call(App& app, const std::string& op) { return app.operations().CallText(op, "[]"); }
  nlohmann::json CallInfo(App& app, const std::string& op) {
    auto r = Call(app, op);
    EXPECT_TRUE(r) << r.error().text();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  testing::TempDir install;
  testing::FakeWorker releases;
  std::string location;  // another release location than `releases`
  std::string exe;
  std::vector<std::string> launched;
  std::string relaunchFails;
  FileCopier copier;
  std::function<void(const std::string&)> packageChecked;
  std::chrono::milliseconds versionCheckTime{0};
};

// While it lives, a file written by this process past `bytes` fails to grow, as on a full
// disk ("file too large"; the signal that would end the process is ignored meanwhile).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{bytes, old_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0) << std::strerror(errno);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  sighandler_t handler_ = SIG_DFL;
};

TEST_F(UpdateTest, TheNineOperationsAreRegistered) {
  auto app = Make();
  for (const char* op : {"Connect", "PortalLogin", "ListApps", "GetApp", "RunAppAction", "CheckUpdate",
                         "DownloadUpdate", "ApplyUpdate", "ExportDiagnostics"}) {
    EXPECT_TRUE(app->operations().Has(op)) << op;
  }
}

// Check, download and apply through the page's table: the installed bundle is replaced file
// by file while its executable is running, and the new copy is started once.
TEST_F(UpdateTest, CheckDownloadApplyReplacesTheRunningBundle) {
  // The installed executable is a real program, running while it is replaced: writing it in
  // place would fail with "text file busy".
  stdfs::copy_file("/bin/sleep", exe, stdfs::copy_options::overwrite_existing);
  ::chmod(exe.c_str(), 0755);
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    execl(exe.c_str(), "dovrel", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{running};
  ASSERT_TRUE(testing::WaitFor([&] {
    std::error_code ec;
    return stdfs::read_symlink("/proc/" + std::to_string(running) + "/exe", ec) == exe;
  }, 10s));
  struct stat before {};
  ::stat(exe.c_str(), &before);

  const std::string pkg = NewBundle().Build();
  Offer(kNewVersion, "mac/Dovrel-0.18.40.zip", pkg);
  auto app = Make();

  EXPECT_EQ(CallInfo(*app, "CheckUpdate"),
            nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":false})"));
  EXPECT_EQ(CallInfo(*app, "DownloadUpdate"),
            nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":true})"));
  const auto pkgRequests = releases.RequestsTo("/app/mac/Dovrel-0.18.40.zip");
  ASSERT_EQ(pkgRequests.size(), 1u);
  EXPECT_EQ(pkgRequests[0].query, "t=" + std::to_string(now));
  const std::string staged = Updates() + "/0.18.40-Dovrel-0.18.40.zip";
  EXPECT_EQ(testing::ReadFile(staged), pkg);
  EXPECT_EQ(ModeOf(staged), 0644);  // 0666 less the umask
  EXPECT_EQ(testing::ReadFile(Updates() + "/staged.json"),
            R"({"version":"0.18.40","zip_path":")" + staged + R"(","ready":true,"sha256":")" +
                hash::Sha256Hex(pkg) + R"("})");
  EXPECT_TRUE(CallInfo(*app, "CheckUpdate")["staged"].get<bool>());

  auto applied = Call(*app, "ApplyUpdate");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, "null");

  EXPECT_EQ(launched, std::vector<std::string>{exe});
  const auto after = Snapshot(Bundle());
  const std::map<std::string, std::string> want = {
      {"Contents", "d755 "},
      {"Contents/Info.plist", "f644 <plist>0.18.40</plist>"},
      {"Contents/MacOS", "d755 "},
      {"Contents/MacOS/dovrel", std::string("f755 ") + kNewExe},
      {"Contents/Resources", "d755 "},
      {"Contents/Resources/new", "d755 "},
      {"Contents/Resources/new/page.html", "f644 <p>new</p>"},
      {"Contents/Resources/old-only.txt", "f644 old"},  // as ditto does, what only the old had stays
  };
  EXPECT_EQ(after, want);
  // A new file took the executable's name; the running program still has the old one.
  struct stat now_ {};
  ::stat(exe.c_str(), &now_);
  EXPECT_NE(now_.st_ino, before.st_ino);
  EXPECT_EQ(kill(running, 0), 0);
  // The package and what was unpacked from it are of no more use: nothing of the update is
  // left in the updates folder.
  EXPECT_EQ(NamesIn(Updates()), std::vector<std::string>{});

  // The new executable is the one that runs now.
  FILE* p = popen(exe.c_str(), "r");
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(buf), "0.18.40\n");

  // Nothing is staged any more.
  auto again = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "沒有已備妥的更新——請再檢查一次更新");
  EXPECT_EQ(launched.size(), 1u);
}

// A failure while the new files are written leaves the installed bundle exactly as it was,
// without a temporary file or a new folder, and the update still staged.
TEST_F(UpdateTest, AFailedWriteLeavesTheOldBundleWhole) {
  const auto before = Snapshot(install.path());
  struct Case {
    std::string what;
    int failAt;  // the copy that fails, counted from 1; 0: none
    ZipBuilder package;
    std::string wantPrefix;
  };
  std::vector<Case> cases;
  cases.push_back({"first file", 1, NewBundle(), "覆蓋失敗（可能需要權限）：disk full Contents/Info.plist"});
  cases.push_back({"last file", 3, NewBundle(), "覆蓋失敗（可能需要權限）：disk full Contents/Resources/new/page.html"});
  {
    // The installed bundle has a folder where the new one has a file, and the reverse: found
    // before anything is written.
    ZipBuilder z;
    z.AddUnix("Dovrel.app/Contents/MacOS/dovrel", kNewExe, S_IFREG | 0755)
        .AddUnix("Dovrel.app/Contents/Resources", "file", S_IFREG | 0644);
    cases.push_back({"folder to file", 0, std::move(z),
                     "覆蓋失敗（可能需要權限）：已安裝的版本在這裡是資料夾 Contents/Resources"});
  }
  {
    ZipBuilder z;
    z.AddUnix("Dovrel.app/Contents/MacOS/dovrel", kNewExe, S_IFREG | 0755)
        .AddUnix("Dovrel.app/Contents/Info.plist/", "", S_IFDIR | 0755)
        .AddUnix("Dovrel.app/Contents/Info.plist/x", "x", S_IFREG | 0644);
    cases.push_back({"file to folder", 0, std::move(z),
                     "覆蓋失敗（可能需要權限）：已安裝的版本在這裡不是資料夾 Contents/Info.plist"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int copies = 0;
    copier = [&](const std::string& from, const NewFileAt& to, mode_t mode) -> Status {
      if (++copies == c.failAt) {
        // Part of the file is already there when the disk fills up.
        const int fd = ::openat(to.dirFd, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_EQ(::write(fd, "half", 4), 4);
        ::close(fd);
        return Fail("disk full");
      }
      return copyFileExclusive(from, to, mode);
    };
    Stage("0.18.40-Dovrel.zip", c.package.Build());
    auto app = Make();
    auto r = Call(*app, "ApplyUpdate");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
    EXPECT_EQ(Snapshot(install.path()), before);
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(stdfs::exists(Updates() + "/staged.json"));
  }
}

// Every refusal before the copy leaves the installed bundle untouched, starts nothing and
// keeps staged.json for another try.
TEST_F(UpdateTest, ApplyRefusesBeforeTouchingTheInstalledBundle) {
  const auto before = Snapshot(install.path());
  auto zipOf = [](std::vector<std::tuple<std::string, std::string, uint32_t>> entries) {
    ZipBuilder z;
    z.AddUnix("Dovrel.app/Contents/MacOS/dovrel", kNewExe, S_IFREG | 0755);
    for (auto& [name, data, mode] : entries) z.AddUnix(name, data, mode);
    return z.Build();
  };
  // A package with one entry whose name holds a byte the zip writer refuses: written under
  // a stand-in of the same length, then the stand-in is replaced in the headers.
  auto zipNamed = [&](const std::string& standIn, const std::string& name) {
    std::string bytes = zipOf({{standIn, "x", S_IFREG | 0644}});
    for (size_t at = bytes.find(standIn); at != std::string::npos; at = bytes.find(standIn, at + 1)) {
      bytes.replace(at, name.size(), name);
    }
    return bytes;
  };
  std::string bomb = zipOf({{"Dovrel.app/Contents/big.bin", std::string(4096, '\0'), S_IFREG | 0644}});
  ASSERT_EQ(testing::SetDeclaredSize(bomb, "Dovrel.app/Contents/big.bin", 0xFFFFFFF0u), 2);

  struct Case {
    std::string what, name, bytes, want;
    bool noStaged = false;
    std::string exe = "";  // "" keeps the installed one, "-" is none
  };
  const std::string good = NewBundle().Build();
  // A package that cannot be unpacked into an app fails the same way at every try.
  const std::string dropped = "——這份更新檔本身不能用，已丟棄；要等更新伺服器放出修正過的版本，現在再試也一樣";
  const std::vector<Case> cases = {
      {"nothing staged", "", "", "沒有已備妥的更新——請再檢查一次更新", true},
      {"package gone", "", "", "更新檔不見了，請再檢查一次更新"},
      {"disk image", "0.18.40-Dovrel.DMG", good,
       "掛載 DMG 失敗：這台電腦無法掛載磁碟映像，請改用 .zip 更新檔 0.18.40-Dovrel.DMG" + dropped},
      {"other format", "0.18.40-Dovrel.Tar", good, "不認得的更新檔格式（.Tar）：非 .dmg 也非 .zip" + dropped},
      {"no extension", "latest-Dovrel", good, "不認得的更新檔格式（）：非 .dmg 也非 .zip" + dropped},
      {"empty package", "0.18.40-Dovrel.zip", "", "解壓失敗：Not a zip archive 0.18.40-Dovrel.zip" + dropped},
      {"not a zip", "0.18.40-Dovrel.zip", "PK but not really a zip archive",
       "解壓失敗：Not a zip archive 0.18.40-Dovrel.zip" + dropped},
      {"no Dovrel.app", "0.18.40-Dovrel.zip", ZipBuilder().AddUnix("Other.app/Contents/x", "x", S_IFREG | 0644).Build(),
       "更新檔內容不符（找不到 Dovrel.app）" + dropped},
      // Applied, it would restart the old executable and call that an update.
      {"Dovrel.app without its executable", "0.18.40-Dovrel.zip",
       ZipBuilder().AddUnix("Dovrel.app/Contents/Info.plist", "<plist/>", S_IFREG | 0644).Build(),
       "更新檔內容不符（找不到 Dovrel.app）" + dropped},
      {"executable that is a folder", "0.18.40-Dovrel.zip",
       ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel/", "", S_IFDIR | 0755).Build(),
       "更新檔內容不符（找不到 Dovrel.app）" + dropped},
      {"parent name", "0.18.40-Dovrel.zip", zipOf({{"Dovrel.app/../../../evil", "x", S_IFREG | 0644}}),
       "解壓失敗：項目會落在解壓資料夾外面，不解開 Dovrel.app/../../../evil" + dropped},
      {"absolute name", "0.18.40-Dovrel.zip", zipOf({{"/tmp/dovrel-evil", "x", S_IFREG | 0644}}),
       "解壓失敗：項目名稱是絕對路徑，不解開 /tmp/dovrel-evil" + dropped},
      {"backslash name", "0.18.40-Dovrel.zip", zipOf({{"Dovrel.app\\..\\..\\evil", "x", S_IFREG | 0644}}),
       "解壓失敗：項目名稱含有不允許的字元 Dovrel.app\\..\\..\\evil" + dropped},
      {"line break in a name", "0.18.40-Dovrel.zip", zipNamed("Dovrel.app/Contents/aQb", "Dovrel.app/Contents/a\nb"),
       "解壓失敗：項目名稱含有不允許的字元 \"Dovrel.app/Contents/a\\nb\"" + dropped},
      {"escape in a name", "0.18.40-Dovrel.zip", zipNamed("Dovrel.app/Q[2Jx", "Dovrel.app/\x1b[2Jx"),
       "解壓失敗：項目名稱含有不允許的字元 \"Dovrel.app/\\x1b[2Jx\"" + dropped},
      {"delete in a name", "0.18.40-Dovrel.zip", zipNamed("Dovrel.app/aQ", "Dovrel.app/a\x7f"),
       "解壓失敗：項目名稱含有不允許的字元 \"Dovrel.app/a\\x7f\"" + dropped},
      {"symbolic link", "0.18.40-Dovrel.zip", zipOf({{"Dovrel.app/Contents/link", "/etc", S_IFLNK | 0777}}),
       "解壓失敗：壓縮檔裡有符號連結，不解開 Dovrel.app/Contents/link" + dropped},
      {"fifo", "0.18.40-Dovrel.zip", zipOf({{"Dovrel.app/Contents/fifo", "", S_IFIFO | 0644}}),
       "解壓失敗：壓縮檔裡有不是一般檔案的項目，不解開 Dovrel.app/Contents/fifo" + dropped},
      {"zip bomb", "0.18.40-Dovrel.zip", bomb,
       "解壓失敗：解壓後的大小超過上限（2048 MiB） Dovrel.app/Contents/big.bin" + dropped},
      {"not started from a bundle", "0.18.40-Dovrel.zip", good,
       "這份 Dovrel RAG 不是從 .app 啟動的（" + install.path() + "/opt）⇒ 請改用下載頁的 .app 版本再更新",
       false, install / "opt/bin/lib/dovrel"},
      {"bundle in upper case", "0.18.40-Dovrel.zip", good,
       "這份 Dovrel RAG 不是從 .app 啟動的（" + install.path() + "/Dovrel.APP）⇒ 請改用下載頁的 .app 版本再更新",
       false, install / "Dovrel.APP/Contents/MacOS/dovrel"},
      {"no executable path", "0.18.40-Dovrel.zip", good, "找不到自己的執行檔位置：讀不到執行檔的路徑", false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(Updates());
    if (!c.noStaged) {
      const std::string pkg = Stage(c.name.empty() ? "0.18.40-Dovrel.zip" : c.name, c.bytes);
      if (c.name.empty()) stdfs::remove(pkg);
    }
    exe = c.exe.empty() ? Bundle() + "/Contents/MacOS/dovrel" : c.exe == "-" ? "" : c.exe;
    auto app = Make();
    auto r = Call(*app, "ApplyUpdate");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(Snapshot(install.path()), before);
    EXPECT_TRUE(launched.empty());
    // A package that cannot be unpacked into an app is dropped: kept, it would be offered
    // for apply again and again. One refused for where the app runs from stays staged.
    const bool packageRefused = c.want.ends_with(dropped);
    EXPECT_EQ(stdfs::exists(Updates() + "/staged.json"), !c.noStaged && !packageRefused);
    // What the page offers next: the apply again only while the package waits for it.
    EXPECT_EQ(Call(*app, "UpdateStaged").value_or("no answer"),
              !c.noStaged && !packageRefused && !c.name.empty() ? "true" : "false");
    // Nothing was unpacked from a refused archive, inside unpack/ or anywhere else.
    EXPECT_FALSE(stdfs::exists(Updates() + "/evil"));
    EXPECT_FALSE(stdfs::exists("/tmp/dovrel-evil"));
    EXPECT_FALSE(stdfs::exists(AppDir() + "/evil"));
    if (c.want.starts_with("解壓失敗：項") || c.want.starts_with("解壓失敗：壓")) {
      EXPECT_FALSE(stdfs::exists(Updates() + "/unpack")) << "what was unpacked goes with the package";
    }
  }
}

// A staged.json pointing outside the updates folder is not an update we downloaded.
TEST_F(UpdateTest, StagedRecordOutsideTheUpdatesFolderIsNotApplied) {
  testing::WriteFile(home / "elsewhere.zip", NewBundle().Build());
  testing::WriteFile(Updates() + "/staged.json",
                     R"({"version":"0.18.40","zip_path":")" + home / "elsewhere.zip" + R"(","ready":true})");
  auto app = Make();
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "沒有已備妥的更新——請再檢查一次更新");
  EXPECT_TRUE(launched.empty());
}

TEST_F(UpdateTest, RelaunchFailureComesAfterTheBundleWasReplaced) {
  relaunchFails = "No such file or directory";
  Stage("0.18.40-Dovrel.zip", NewBundle().Build());
  auto app = Make();
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "重新啟動失敗：No such file or directory " + exe + "——新版已經裝好，請自己重新開啟 Dovrel RAG");
  EXPECT_EQ(launched, std::vector<std::string>{exe});
  EXPECT_EQ(testing::ReadFile(exe), kNewExe);
  EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
}

// Packages whose executable cannot start as the release they name, and an installed bundle
// with a link where a folder goes: the update stops before anything installed changes, the
// bundle stays byte for byte as it was, and the installed app still starts.
TEST_F(UpdateTest, AnUpdateThatWouldNotStartLeavesTheInstalledAppAsItWas) {
  stdfs::copy_file(DOVREL_BINARY, exe, stdfs::copy_options::overwrite_existing);
  ::chmod(exe.c_str(), 0755);
  ASSERT_TRUE(VersionOf(exe).starts_with("0.18.36")) << VersionOf(exe);
  testing::TempDir outside;  // where a folder link in the bundle points
  const std::string newExe = Updates() + "/unpack/Dovrel.app/Contents/MacOS/dovrel";
  constexpr auto kStore = ZipBuilder::Method::Store;
  // The new release's bundle with the given executable.
  auto bundleWithExe = [&](const std::string& data, uint32_t mode, bool unixModes = true) {
    ZipBuilder z;
    z.AddUnix("Dovrel.app/Contents/Info.plist", "<plist>0.18.40</plist>", S_IFREG | 0644)
        .AddUnix("Dovrel.app/Contents/Resources/new/page.html", "<p>new</p>", S_IFREG | 0644);
    if (unixModes) {
      z.AddUnix("Dovrel.app/Contents/MacOS/dovrel", data, mode, kStore);
    } else {
      z.Add("Dovrel.app/Contents/MacOS/dovrel", data, kStore);
    }
    return z;
  };
  const std::string wontRun = "新版本無法執行，已安裝的版本沒有變動：";
  struct Case {
    std::string what;
    ZipBuilder package;
    std::string wantPrefix;
    bool linkResources = false;
  };
  std::vector<Case> cases;
  cases.push_back({"no execute bit, a program of another system", bundleWithExe(kForeignProgram, S_IFREG | 0644),
                   wontRun + "新版程式不是這台電腦能執行的程式"});
  cases.push_back({"no Unix modes, a program of another system", bundleWithExe(kForeignProgram, 0, false),
                   wontRun + "新版程式不是這台電腦能執行的程式"});
  cases.push_back({"mode 0000, naming another release",
                   bundleWithExe("#!/bin/sh\necho '0.18.36 (build 20260824-1817)'\n", S_IFREG),
                   wontRun + "新版程式說它是 \"0.18.36 (build 20260824-1817)\" 版，不是這次要裝的 \"0.18.40\" 版"});
  cases.push_back({"an executable that exits 1", bundleWithExe("#!/bin/sh\necho 0.18.40\nexit 1\n", S_IFREG | 0755),
                   wontRun + "新版程式試跑時回報失敗"});
  cases.push_back({"a link in the installed bundle where a folder goes", NewBundle(),
                   "覆蓋失敗（可能需要權限）：已安裝的版本在這裡是符號連結，不寫進去 Contents/Resources", true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.linkResources) {
      stdfs::remove_all(Bundle() + "/Contents/Resources");
      stdfs::create_directory_symlink(outside.path(), Bundle() + "/Contents/Resources");
    }
    stdfs::remove_all(Updates());
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", c.package.Build());
    auto app = Make();
    ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
    const auto before = TreeDigest(install.path());

    auto r = Call(*app, "ApplyUpdate");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
    EXPECT_EQ(TreeDigest(install.path()), before);
    // A package that failed its check is dropped; one refused by the installed bundle stays
    // staged for a retry once the bundle is mended.
    EXPECT_EQ(stdfs::exists(Updates() + "/staged.json"), c.linkResources);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(VersionOf(exe).starts_with("0.18.36 ")) << VersionOf(exe);
  }
}

// An executable that lost its execute bit on the way (a zip tool without Unix modes, or a
// package made carelessly) is still the release: it gets 0755, starts and is installed.
TEST_F(UpdateTest, AMissingExecuteBitIsGivenBack) {
  const std::string script = "#!/bin/sh\necho '0.18.40 (build 20260901-0900)'\n";
  struct Case {
    std::string what;
    ZipBuilder package;
  } cases[] = {
      {"0644", ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel", script, S_IFREG | 0644)},
      {"0000", ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel", script, S_IFREG)},
      {"no Unix modes", ZipBuilder().Add("Dovrel.app/Contents/MacOS/dovrel", script)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    launched.clear();
    stdfs::remove_all(Updates());
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", c.package.Build());
    auto app = Make();
    ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
    auto r = Call(*app, "ApplyUpdate");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(launched, std::vector<std::string>{exe});
    EXPECT_EQ(ModeOf(exe), 0755);
    EXPECT_EQ(VersionOf(exe), "0.18.40 (build 20260901-0900)\n");
  }
}

// A package changed in updates/ after its download was checked (swapped by someone else, or
// damaged on disk) is not unpacked: the record and the package go, nothing is installed.
TEST_F(UpdateTest, TheStagedPackageIsCheckedAgainAtApply) {
  const std::string good = NewBundle().Build();
  const std::string evil =
      ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel", "#!/bin/sh\necho 0.18.40\n", S_IFREG | 0755).Build();
  const std::string staged = Updates() + "/0.18.40-Dovrel.zip";
  struct Case {
    std::string what;
    std::function<void()> change;
  } cases[] = {
      {"swapped for another package", [&] { testing::WriteFile(staged, evil); }},
      {"one byte damaged",
       [&] {
         std::string bytes = good;
         bytes[bytes.size() / 2] ^= 1;
         testing::WriteFile(staged, bytes);
       }},
  };
  const auto before = TreeDigest(install.path());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(Updates());
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", good);
    auto app = Make();
    ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
    c.change();
    auto r = Call(*app, "ApplyUpdate");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "檔案校驗不符（可能下載不完整），已丟棄——請再檢查一次更新，重新下載");
    EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_FALSE(stdfs::exists(Updates() + "/unpack/Dovrel.app"));
    EXPECT_EQ(TreeDigest(install.path()), before);
    EXPECT_TRUE(launched.empty());
    EXPECT_FALSE(CallInfo(*app, "CheckUpdate")["staged"].get<bool>());
  }
}

// A package swapped under its name after its digest was checked (between the check and the
// unpacking) is never the one unpacked: what is installed is the package that was checked.
TEST_F(UpdateTest, ThePackageUnpackedIsTheOneChecked) {
  const std::string good = NewBundle().Build();
  const std::string evil = ZipBuilder()
                               .AddUnix("Dovrel.app/Contents/MacOS/dovrel", kNewExe, S_IFREG | 0755)
                               .AddUnix("Dovrel.app/Contents/evil.txt", "evil", S_IFREG | 0644)
                               .Build();
  Offer(kNewVersion, "Dovrel.zip", good);
  int swaps = 0;
  packageChecked = [&](const std::string& package) {
    ++swaps;
    testing::WriteFile(package + ".other", evil);
    stdfs::rename(package + ".other", package);
  };
  auto app = Make();
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(testing::ReadFile(Updates() + "/0.18.40-Dovrel.zip"), evil);  // the swap did happen
  EXPECT_FALSE(stdfs::exists(Updates() + "/unpack/Dovrel.app/Contents/evil.txt"));
  EXPECT_FALSE(stdfs::exists(Bundle() + "/Contents/evil.txt"));
  EXPECT_EQ(testing::ReadFile(Bundle() + "/Contents/Resources/new/page.html"), "<p>new</p>");
  EXPECT_EQ(testing::ReadFile(exe), kNewExe);
}

// A staged.json an older build wrote (no digest) is not a download this build can vouch for:
// the check reports nothing staged and drops it, so the page offers the download again, and
// an apply says nothing is staged instead of refusing the package as damaged.
TEST_F(UpdateTest, AStagedRecordWithoutADigestIsNotStaged) {
  const std::string good = NewBundle().Build();
  const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
  auto writeOldRecord = [&] {
    testing::WriteFile(pkg, good);
    testing::WriteFile(Updates() + "/staged.json",
                       nlohmann::json{{"version", kNewVersion}, {"zip_path", pkg}, {"ready", true}}.dump());
  };
  Offer(kNewVersion, "Dovrel.zip", good);
  const auto before = TreeDigest(install.path());

  writeOldRecord();
  auto app = Make();
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "沒有已備妥的更新——請再檢查一次更新");
  EXPECT_EQ(TreeDigest(install.path()), before);

  const auto info = CallInfo(*app, "CheckUpdate");
  EXPECT_TRUE(info["available"].get<bool>()) << info.dump();
  EXPECT_FALSE(info["staged"].get<bool>()) << info.dump();
  EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
  EXPECT_FALSE(stdfs::exists(pkg));

  // Downloaded again, it is staged with its digest and applies.
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  EXPECT_TRUE(CallInfo(*app, "CheckUpdate")["staged"].get<bool>());
  auto applied = Call(*app, "ApplyUpdate");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(testing::ReadFile(exe), kNewExe);
}

// A refused package's program that starts a process of its own in a new session, which
// outlives the program: once the apply has refused it, nothing it started is running.
TEST_F(UpdateTest, ARefusedProgramLeavesNoProcessBehind) {
  testing::TempDir d;
  const std::string sleeper = d / ("sleeper-" + std::to_string(::getpid()) + "-apply");
  stdfs::copy_file("/bin/sleep", sleeper);
  const std::string started = d / "started";
  testing::WriteFile(started, "");
  const std::string program = fmt::format(
      "#!/bin/sh\n"
      "setsid sh -c 'echo up >> \"$1\"; exec \"$0\" 600' '{}' '{}' </dev/null >/dev/null 2>&1 &\n"
      "while [ ! -s '{}' ]; do sleep 0.01; done\n"
      "echo 0.18.39\n",
      sleeper, started, started);
  Offer(kNewVersion, "Dovrel.zip",
        ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel", program, S_IFREG | 0755).Build());
  auto app = Make();
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "新版本無法執行，已安裝的版本沒有變動：新版程式說它是 \"0.18.39\" 版，不是這次要裝的 \"0.18.40\" 版"
            "——這份更新檔本身不能用，已丟棄；要等更新伺服器放出修正過的版本，現在再試也一樣");
  EXPECT_EQ(testing::ReadFile(started), "up\n");  // the process did start
  const auto left = testing::ProcessesNaming(sleeper);
  EXPECT_TRUE(left.empty()) << left.size() << " left running";
  for (pid_t p : left) ::kill(p, SIGKILL);
}

// An apply killed while it renamed its files leaves hidden temporary files in the bundle;
// the next apply and the next start remove exactly those, and nothing that only looks alike.
TEST_F(UpdateTest, TemporaryFilesOfAnInterruptedApplyAreRemoved) {
  testing::TempDir outside;
  testing::WriteFile(outside / ".x.dovrel-new-0123456789ab", "outside");
  const std::vector<std::string> ours = {
      "Contents/MacOS/.dovrel.dovrel-new-0123456789ab",
      "Contents/.Info.plist.dovrel-new-fedcba987654",
      "Contents/Resources/new/.page.html.dovrel-new-00aa11bb22cc",
  };
  const std::vector<std::string> notOurs = {
      "Contents/MacOS/.dovrel.dovrel-new-0123",          // too short
      "Contents/MacOS/dovrel.dovrel-new-0123456789ab",   // not hidden
      "Contents/MacOS/.dovrel.dovrel-new-0123456789AB",  // not ours: upper case
      "Contents/MacOS/.dovrel.dovrel-new-0123456789abc",
      "Contents/MacOS/..dovrel-new-0123456789ab",  // no target name
      "Contents/.user.dovrel-new-0123456789ab/kept.txt",  // a folder of that name
  };
  struct Case {
    std::string what;
    std::function<void(App&)> run;
  } cases[] = {
      {"at start-up", [](App& app) { app.startSupervisor(); }},
      {"at the next apply",
       [&](App& app) {
         Stage("0.18.40-Dovrel.zip", NewBundle().Build());
         auto r = Call(app, "ApplyUpdate");
         ASSERT_TRUE(r) << r.error().text();
       }},
  };
  stdfs::create_directories(AppDir());  // where app.log goes
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& rel : ours) testing::WriteFile(Bundle() + "/" + rel, "half");
    for (const auto& rel : notOurs) testing::WriteFile(Bundle() + "/" + rel, "user");
    stdfs::remove(Bundle() + "/Contents/linked");
    stdfs::create_directory_symlink(outside.path(), Bundle() + "/Contents/linked");
    stdfs::remove(Bundle() + "/Contents/.l.dovrel-new-0123456789ab");
    stdfs::create_symlink(outside / ".x.dovrel-new-0123456789ab", Bundle() + "/Contents/.l.dovrel-new-0123456789ab");

    auto app = Make();
    c.run(*app);
    for (const auto& rel : ours) EXPECT_FALSE(stdfs::exists(Bundle() + "/" + rel)) << rel;
    for (const auto& rel : notOurs) EXPECT_EQ(testing::ReadFileOr(Bundle() + "/" + rel), "user") << rel;
    EXPECT_TRUE(stdfs::is_symlink(Bundle() + "/Contents/.l.dovrel-new-0123456789ab"));
    EXPECT_EQ(testing::ReadFileOr(outside / ".x.dovrel-new-0123456789ab"), "outside");
    EXPECT_EQ(CountInLog("清掉上次更新中斷留下的 3 個暫存檔：" + Bundle()), 1);
    stdfs::remove(AppDir() + "/app.log");
  }
}

// The package's file is asked for as the manifest wrote it: an escape already there
// ("%20") stays one, and what an address cannot carry (a blank, a non-ASCII letter, a "%"
// that starts no escape) is escaped on the way.
TEST_F(UpdateTest, APackageNameIsEncodedInTheAddress) {
  const std::string pkg = NewBundle().Build();
  Offer(kNewVersion, "mac/Dovrel%20App 0.18.40 é %.zip", pkg);
  releases.SetDefault("GET", "/app/mac/Dovrel%20App%200.18.40%20%C3%A9%20%25.zip", Reply{200, pkg, "application/zip", {}});
  auto app = Make();
  const auto info = CallInfo(*app, "DownloadUpdate");
  EXPECT_TRUE(info["staged"].get<bool>()) << info.dump();
  EXPECT_EQ(releases.RequestsTo("/app/mac/Dovrel%20App%200.18.40%20%C3%A9%20%25.zip").size(), 1u);
  EXPECT_EQ(testing::ReadFileOr(Updates() + "/0.18.40-Dovrel%20App 0.18.40 é %.zip"), pkg);
}

TEST_F(UpdateTest, DownloadFailuresLeaveNothingStaged) {
  const std::string pkg = NewBundle().Build();
  const std::string name = "0.18.40-Dovrel.zip";
  struct Case {
    std::string what, version, file;
    std::optional<std::string> sha;
    std::optional<Reply> reply;
    std::string want;
    bool fileStays = false;  // a package of that name staged before stays as it was
  };
  Reply hanging;
  hanging.body = pkg;
  hanging.delay = 10s;
  std::string upper = hash::Sha256Hex(pkg);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A failure says whether a retry may pass: not before the release itself is mended.
  const std::string later = "——稍後再試一次";
  const std::string mended = "——這要等更新伺服器那邊修正，現在再試也一樣";
  const std::vector<Case> cases = {
      {"no digest", kNewVersion, "Dovrel.zip", "", std::nullopt, "下載失敗：" + std::string(kNoDigest) + mended, true},
      {"upper-case digest", kNewVersion, "Dovrel.zip", upper, std::nullopt, "下載失敗：檔案校驗不符（可能下載不完整），已丟棄" + later,
       true},
      {"wrong digest", kNewVersion, "Dovrel.zip", hash::Sha256Hex("other"), std::nullopt,
       "下載失敗：檔案校驗不符（可能下載不完整），已丟棄" + later, true},
      // The server answered: it has no such file, which no retry changes; or it is in trouble
      // of its own for the moment.
      {"not found", kNewVersion, "Dovrel.zip", std::nullopt, TextReply(404, "gone"),
       "下載失敗：更新伺服器上沒有這份更新檔" + mended, true},
      {"refused", kNewVersion, "Dovrel.zip", std::nullopt, TextReply(403, "no"), "下載失敗：更新伺服器拒絕提供這份更新檔" + mended,
       true},
      {"server trouble", kNewVersion, "Dovrel.zip", std::nullopt, TextReply(503, "busy"),
       "下載失敗：更新伺服器暫時出了問題，沒有提供這份更新檔" + later, true},
      {"hanging server", kNewVersion, "Dovrel.zip", std::nullopt, hanging,
       "下載失敗：等太久沒有回應（逾時）" + later, true},
      {"version with a slash", "../0.18.40", "Dovrel.zip", std::nullopt, std::nullopt,
       "下載失敗：更新清單的版本號 \"../0.18.40\" 不能當檔名" + mended},
      {"version with a backslash", "0.18\\40", "Dovrel.zip", std::nullopt, std::nullopt,
       "下載失敗：更新清單的版本號 \"0.18\\\\40\" 不能當檔名" + mended},
      {"file climbing out", kNewVersion, "../../Dovrel.zip", std::nullopt, std::nullopt,
       "下載失敗：更新清單的安裝檔路徑 \"../../Dovrel.zip\" 不安全，不下載" + mended},
      {"absolute file", kNewVersion, "/Dovrel.zip", std::nullopt, std::nullopt,
       "下載失敗：更新清單的安裝檔路徑 \"/Dovrel.zip\" 不安全，不下載" + mended},
      {"dots in the name", kNewVersion, "mac/..zip", std::nullopt, std::nullopt,
       "下載失敗：更新清單的安裝檔路徑 \"mac/..zip\" 不安全，不下載" + mended},
      {"no file", kNewVersion, "", std::nullopt, std::nullopt, "下載失敗：更新清單沒有 macOS 的安裝檔" + mended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(Updates());
    testing::WriteFile(Updates() + "/" + name, "staged before");
    releases.ClearScript();
    releases.ClearRequests();
    Offer(c.version, c.file, pkg, c.sha, c.reply);
    // Only the hanging server meets the short time-out: a package that does come may take
    // longer than that on a busy machine.
    net.downloadTimeout = c.reply && c.reply->delay > 0s ? 300ms : 5s;
    auto app = Make();
    const auto info = CallInfo(*app, "DownloadUpdate");
    EXPECT_EQ(info.value("err", ""), c.want);
    EXPECT_FALSE(info["staged"].get<bool>());
    EXPECT_EQ(info["latest"], c.version);
    EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
    if (c.fileStays) {
      EXPECT_EQ(testing::ReadFileOr(Updates() + "/" + name), "staged before");
    }
    // The only things in the updates folder are what the test put there.
    for (const auto& e : stdfs::directory_iterator(Updates())) {
      EXPECT_EQ(e.path().filename(), name);
    }
    EXPECT_FALSE(stdfs::exists(AppDir() + "/Dovrel.zip"));
    EXPECT_FALSE(stdfs::exists(home / "Dovrel.zip"));
  }

  // An unreachable release server and a location that is not https say so in the record.
  Reply slowManifest = JsonReply(200, {{"daemon", {{"version", "1"}}}});
  slowManifest.delay = 10s;
  releases.ClearScript();
  releases.SetDefault("GET", "/app/manifest.json", slowManifest);
  net.timeout = 300ms;
  auto app = Make();
  EXPECT_EQ(CallInfo(*app, "DownloadUpdate")["err"], "暫時連不上更新伺服器：等太久沒有回應（逾時）——稍後再試一次");
  EXPECT_EQ(CallInfo(*app, "CheckUpdate")["err"], "暫時連不上更新伺服器：等太久沒有回應（逾時）——稍後再試一次");
  daemonRelease r;
  r.version = kNewVersion;
  r.mac = {"Dovrel.zip", hash::Sha256Hex(pkg)};
  auto plain = downloadUpdate("http://releases.example.com/app", r, Updates(), now, net);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().error.text(), "更新位置必須是 https 網址");
}

// A check or a download that meets this machine's or the network's trouble names it in the
// user's words and says what a retry needs; the system's own text goes to the log.
TEST_F(UpdateTest, ANetworkOrDiskFailureNamesItsCauseAndWhatARetryNeeds) {
  // A package of 1 MiB as it travels: its big file is stored, not compressed.
  ZipBuilder big = NewBundle();
  big.AddUnix("Dovrel.app/Contents/Resources/big.bin", std::string(1 << 20, 'b'), S_IFREG | 0644,
              ZipBuilder::Method::Store);
  std::optional<FileSizeCap> cap;
  struct Case {
    std::string what, location, op, want;
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      // A name under .invalid never resolves; without a network no name does.
      {"the server's name does not resolve", "https://releases.invalid/app", "CheckUpdate",
       "暫時連不上更新伺服器：找不到伺服器的位址（網路可能沒有連上）——確認網路連上了再試一次"},
      {"nothing answers at the server", "http://127.0.0.1:1/app", "CheckUpdate",
       "暫時連不上更新伺服器：連不上伺服器，或連線中途斷了——確認網路連上了再試一次"},
      {"the same, downloading", "http://127.0.0.1:1/app", "DownloadUpdate",
       "暫時連不上更新伺服器：連不上伺服器，或連線中途斷了——確認網路連上了再試一次"},
      {"the disk fills while downloading", "", "DownloadUpdate", "下載失敗：磁碟空間不夠——清出一些空間後再試一次",
       [&] { cap.emplace(256 << 10); }},
      {"a location that is not https", "http://releases.example.com/app", "CheckUpdate",
       "查不到新版本：更新位置必須是 https 網址——現在再試也一樣"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(Updates());
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", big.Build());
    location = c.location;
    // A resolver that never answers gives up on its own within this.
    net.timeout = 120s;
    auto app = Make();
    c.before();
    const auto info = CallInfo(*app, c.op);
    cap.reset();
    EXPECT_EQ(info.value("err", ""), c.want);
    EXPECT_FALSE(info["staged"].get<bool>());
    EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
  }
  EXPECT_EQ(CountInLog("下載更新失敗：磁碟空間不夠（write "), 1) << "the system's words are in the log";
}

// A release server that answered was reached: a check that gets a status other than 200 or a
// manifest it cannot use says so in the user's words, never "unreachable", and whether a retry
// may pass: not before the release is mended when the server has no manifest, refuses it or
// gives one that cannot be read; later when the server is in trouble of its own. The status
// and what was wrong with the manifest are in the log.
TEST_F(UpdateTest, AServerThatAnsweredIsNotCalledUnreachable) {
  const std::string mended = "——這要等更新伺服器那邊修正，現在再試也一樣";
  const std::string later = "——稍後再試一次";
  Reply moved = TextReply(301);
  moved.headers.push_back({"Location", "https://elsewhere.example/app/manifest.json"});
  struct Case {
    std::string what;
    Reply reply;
    std::string want, logged;
  };
  const std::vector<Case> cases = {
      {"no manifest", TextReply(404, "not found"), "查不到新版本：更新伺服器上沒有更新清單" + mended,
       "manifest.json 回了 HTTP 404"},
      {"gone for good", TextReply(410), "查不到新版本：更新伺服器上沒有更新清單" + mended, "manifest.json 回了 HTTP 410"},
      {"refused", TextReply(403), "查不到新版本：更新伺服器拒絕提供更新清單" + mended, "manifest.json 回了 HTTP 403"},
      {"server error", TextReply(500), "查不到新版本：更新伺服器暫時出了問題，沒有提供更新清單" + later,
       "manifest.json 回了 HTTP 500"},
      {"unavailable", TextReply(503), "查不到新版本：更新伺服器暫時出了問題，沒有提供更新清單" + later,
       "manifest.json 回了 HTTP 503"},
      {"too many requests", TextReply(429), "查不到新版本：更新伺服器暫時出了問題，沒有提供更新清單" + later,
       "manifest.json 回了 HTTP 429"},
      // A check follows no redirect: the location is the release's own.
      {"moved", moved, "查不到新版本：更新伺服器的回應不對，沒有提供更新清單" + mended, "manifest.json 回了 HTTP 301"},
      {"not JSON", TextReply(200, "<html>maintenance</html>"), "查不到新版本：更新伺服器給的更新清單讀不懂" + mended,
       "更新清單讀不懂："},
      {"no version", JsonReply(200, {{"daemon", {{"notes", "x"}}}}), "查不到新版本：更新清單裡沒有寫新版本的版本號" + mended,
       "manifest 沒有 daemon 版本欄位"},
  };
  stdfs::create_directories(AppDir());  // where app.log goes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove(AppDir() + "/app.log");
    releases.ClearScript();
    releases.SetDefault("GET", "/app/manifest.json", c.reply);
    auto app = Make();
    for (const char* op : {"CheckUpdate", "DownloadUpdate"}) {
      SCOPED_TRACE(op);
      const auto info = CallInfo(*app, op);
      const std::string err = info.value("err", "");
      EXPECT_EQ(err, c.want);
      // No status code, no English: the user's words alone.
      EXPECT_TRUE(std::none_of(err.begin(), err.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
          << err;
      EXPECT_FALSE(info["available"].get<bool>());
      EXPECT_FALSE(info["staged"].get<bool>());
    }
    EXPECT_EQ(CountInLog("讀不到更新清單：" + c.want.substr(0, c.want.find("——")) + "（"), 2) << AppLog();
    EXPECT_EQ(CountInLog(c.logged), 2) << AppLog();
  }
}

// A package staged before keeps its name and bytes until a new download of the same name
// was checked: staged.json still calls it ready, so anything written over it would be
// applied unchecked.
TEST_F(UpdateTest, AFailedDownloadNeverTouchesTheCheckedPackage) {
  const std::string good = NewBundle().Build();
  const std::string evil =
      ZipBuilder().AddUnix("Dovrel.app/Contents/MacOS/dovrel", "#!/bin/sh\necho evil\n", S_IFREG | 0755).Build();
  const nlohmann::json manifest = {
      {"daemon", {{"version", kNewVersion}, {"mac", {{"file", "Dovrel.zip"}, {"sha256", hash::Sha256Hex(good)}}}}}};
  StallingMirror mirror(manifest.dump(), evil);
  struct Case {
    std::string what, location, want;
  } cases[] = {
      {"other bytes, then the reply stalls", mirror.BaseURL() + "/app",
       "下載失敗：等太久沒有回應（逾時）——稍後再試一次"},
      {"other bytes under the checked digest", "", "下載失敗：檔案校驗不符（可能下載不完整），已丟棄——稍後再試一次"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(Updates());
    location.clear();
    releases.ClearScript();
    net.downloadTimeout = 5s;
    Offer(kNewVersion, "Dovrel.zip", good);
    ASSERT_TRUE(CallInfo(*Make(), "DownloadUpdate")["staged"].get<bool>());
    const std::string staged = Updates() + "/0.18.40-Dovrel.zip";

    location = c.location;
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", evil, hash::Sha256Hex(good));
    // Only the stalling mirror meets the short time-out: a package that does come may take
    // longer than that on a busy machine.
    net.downloadTimeout = c.location.empty() ? 5s : 300ms;
    auto app = Make();
    const auto info = CallInfo(*app, "DownloadUpdate");
    EXPECT_EQ(info.value("err", ""), c.want);
    EXPECT_TRUE(testing::ReadFile(staged) == good) << "the checked package changed";
    EXPECT_EQ(NamesIn(Updates()), (std::vector<std::string>{"0.18.40-Dovrel.zip", "staged.json"}));

    auto applied = Call(*app, "ApplyUpdate");
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(testing::ReadFile(exe), kNewExe);
  }
}

// The package also comes over https, checked against a test-made certificate.
TEST_F(UpdateTest, DownloadOverHttps) {
  testing::TempDir certDir;
  const auto cert = testing::MakeTestCert(certDir.path());
  testing::TlsFront front(cert, releases.Port());
  net.caFile = cert.certFile;
  const std::string pkg = NewBundle().Build();
  Offer(kNewVersion, "Dovrel.zip", pkg);
  daemonRelease r;
  r.version = kNewVersion;
  r.mac = {"Dovrel.zip", hash::Sha256Hex(pkg)};
  auto got = downloadUpdate(front.BaseURL() + "/app", r, Updates(), now, net);
  ASSERT_TRUE(got) << got.error().error.text();
  EXPECT_EQ(*got, Updates() + "/0.18.40-Dovrel.zip");
  EXPECT_EQ(testing::ReadFile(*got), pkg);
}

TEST_F(UpdateTest, ASecondDownloadWhileOneRunsIsRefused) {
  const std::string pkg = NewBundle().Build();
  Reply held{200, pkg, "application/zip", {}};
  held.latch = std::make_shared<testing::Latch>();
  Offer(kNewVersion, "Dovrel.zip", pkg, std::nullopt, held);
  auto app = Make();
  nlohmann::json first;
  std::thread t([&] { first = CallInfo(*app, "DownloadUpdate"); });
  ASSERT_TRUE(testing::WaitFor([&] { return !releases.RequestsTo("/app/Dovrel.zip").empty(); }, 10s));

  const auto second = CallInfo(*app, "DownloadUpdate");
  EXPECT_EQ(second.value("err", ""), "已經有一份更新正在下載，請等它完成");
  EXPECT_FALSE(second["staged"].get<bool>());
  auto apply = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().text(), "更新還在下載，請等下載完成再套用");

  held.latch->Open();
  t.join();
  EXPECT_TRUE(first["staged"].get<bool>()) << first.dump();
  EXPECT_EQ(releases.RequestsTo("/app/Dovrel.zip").size(), 1u);
  // Once it is done, the next one may run.
  EXPECT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
}

TEST_F(UpdateTest, CheckDropsAStagedUpdateTheManifestNoLongerOffers) {
  struct Case {
    std::string staged, offered;
    std::string offeredBytes;  // the package the manifest names now; "zip" was staged
    bool keep;
  } cases[] = {
      {kNewVersion, kNewVersion, "zip", true},
      {kNewVersion, "0.18.41", "zip", false},
      {kNewVersion, "0.18.36", "zip", false},  // the running version: nothing to apply
      // The release put out again under its version, mended: another digest.
      {kNewVersion, kNewVersion, "zip, mended", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " " + c.offeredBytes);
    const std::string pkg = Updates() + "/" + c.staged + "-Dovrel.zip";
    testing::WriteFile(pkg, "zip");
    testing::WriteFile(Updates() + "/staged.json",
                       nlohmann::json{{"version", c.staged}, {"zip_path", pkg}, {"ready", true}, {"sha256", hash::Sha256Hex("zip")}}
                           .dump());
    Offer(c.offered, "Dovrel.zip", c.offeredBytes);
    auto app = Make();
    EXPECT_EQ(CallInfo(*app, "CheckUpdate")["staged"].get<bool>(), c.keep);
    EXPECT_EQ(stdfs::exists(pkg), c.keep);
    EXPECT_EQ(stdfs::exists(Updates() + "/staged.json"), c.keep);
  }
}

// A release whose new executable fails its check at apply, then put out again under the same
// version with a mended package: the failed apply drops what it staged, the next check offers
// the download, and the download fetches the mended package, which applies.
TEST_F(UpdateTest, AReleaseThatFailedItsCheckIsFetchedAgainOnceMended) {
  ZipBuilder broken;
  broken.AddUnix("Dovrel.app/Contents/MacOS/dovrel", "#!/bin/sh\necho 0.18.40\nexit 1\n", S_IFREG | 0755);
  const std::string brokenPkg = broken.Build();
  const std::string mendedPkg = NewBundle().Build();
  const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
  const auto installed = TreeDigest(install.path());

  Offer(kNewVersion, "Dovrel.zip", brokenPkg);
  auto app = Make();
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "新版本無法執行，已安裝的版本沒有變動：新版程式試跑時回報失敗"
            "——這份更新檔本身不能用，已丟棄；要等更新伺服器放出修正過的版本，現在再試也一樣");
  EXPECT_EQ(CountInLog("/Dovrel.app/Contents/MacOS/dovrel --collector version 的結束碼是 1，印出 \"0.18.40\""), 1)
      << "what the program did is in the log";
  EXPECT_EQ(TreeDigest(install.path()), installed);
  EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
  EXPECT_FALSE(stdfs::exists(pkg));

  // Nothing is left to apply; the check offers the download again.
  auto again = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "沒有已備妥的更新——請再檢查一次更新");
  EXPECT_EQ(CallInfo(*app, "CheckUpdate"),
            nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":false})"));

  Offer(kNewVersion, "Dovrel.zip", mendedPkg);
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  EXPECT_EQ(testing::ReadFile(pkg), mendedPkg);
  EXPECT_EQ(releases.RequestsTo("/app/Dovrel.zip").size(), 2u);
  auto applied = Call(*app, "ApplyUpdate");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(testing::ReadFile(exe), kNewExe);
}

// A package that cannot be unpacked into an app (no Dovrel.app inside) fails its apply the
// same way every time: it is dropped with what was unpacked, and the check offers the
// download again.
TEST_F(UpdateTest, APackageThatCannotBeUnpackedIsDroppedAtApply) {
  ZipBuilder empty;
  empty.AddUnix("README.txt", "no app here\n", S_IFREG | 0644);
  const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
  Offer(kNewVersion, "Dovrel.zip", empty.Build());
  auto app = Make();
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  auto r = Call(*app, "ApplyUpdate");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("更新檔內容不符")) << r.error().text();
  EXPECT_FALSE(stdfs::exists(Updates() + "/staged.json"));
  EXPECT_FALSE(stdfs::exists(pkg));
  EXPECT_FALSE(stdfs::exists(Updates() + "/unpack"));
  EXPECT_EQ(CallInfo(*app, "CheckUpdate"),
            nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":false})"));
}

// An apply that fails for a reason of this machine or this moment (the new executable's
// check runs out of time on a busy machine, the disk fills while unpacking or copying) keeps
// the downloaded package and staged.json: the check still offers the apply, and the retry,
// once the moment has passed, installs that very package without downloading it again.
TEST_F(UpdateTest, AFailureThatMayPassNextTimeKeepsThePackageForTheRetry) {
  testing::TempDir d;
  const std::string calm = d / "calm";  // the machine has time again
  const std::string slowExe = fmt::format("#!/bin/sh\n[ -e '{}' ] || exec sleep 600\necho 0.18.40\n", calm);
  ZipBuilder slow;
  slow.AddUnix("Dovrel.app/Contents/MacOS/dovrel", slowExe, S_IFREG | 0755);
  ZipBuilder big = NewBundle();
  big.AddUnix("Dovrel.app/Contents/Resources/big.bin", std::string(1 << 20, 'b'), S_IFREG | 0644);
  bool diskFull = false;
  copier = [&](const std::string& from, const NewFileAt& to, mode_t mode) -> Status {
    if (diskFull) return Fail(fs::ErrnoError("write", to.shown, ENOSPC));
    return copyFileExclusive(from, to, mode);
  };
  std::optional<FileSizeCap> cap;
  struct Case {
    std::string what;
    ZipBuilder package;
    std::string exeAfter;
    std::function<void()> busy, calmAgain;
    std::string want;    // names the cause in the user's words and what a retry needs
    std::string logged;  // the system's words for it, in the app's log
  };
  std::vector<Case> cases;
  cases.push_back({"the check runs out of time", slow, slowExe, [&] { versionCheckTime = 300ms; },
                   [&] {
                     testing::WriteFile(calm, "");
                     versionCheckTime = 0ms;
                   },
                   "新版本在時限內沒有回應，已安裝的版本沒有變動：試跑新版本時等太久了，可能是電腦正忙"
                   "——更新檔留著，稍後再試一次",
                   "/Dovrel.app/Contents/MacOS/dovrel --collector version 在 300 毫秒內沒有結束"});
  cases.push_back({"the disk fills while unpacking", big, kNewExe, [&] { cap.emplace(256 << 10); },
                   [&] { cap.reset(); }, "解壓失敗：磁碟空間不夠——更新檔留著，清出一些空間後再試一次",
                   ": file too large Dovrel.app/Contents/Resources/big.bin"});
  cases.push_back({"the disk fills while copying", NewBundle(), kNewExe, [&] { diskFull = true; },
                   [&] { diskFull = false; }, "覆蓋失敗：磁碟空間不夠——更新檔留著，清出一些空間後再試一次",
                   ": no space left on device"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    launched.clear();
    stdfs::remove_all(Updates());
    releases.ClearScript();
    const std::string bytes = c.package.Build();
    Offer(kNewVersion, "Dovrel.zip", bytes);
    const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
    ASSERT_TRUE(CallInfo(*Make(), "DownloadUpdate")["staged"].get<bool>());
    const size_t downloads = releases.RequestsTo("/app/Dovrel.zip").size();
    const std::string stagedRecord = testing::ReadFile(Updates() + "/staged.json");
    const auto installed = TreeDigest(install.path());

    c.busy();
    auto r = Call(*Make(), "ApplyUpdate");
    c.calmAgain();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(CountInLog(c.logged), 1) << c.logged;
    EXPECT_EQ(TreeDigest(install.path()), installed);
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(testing::ReadFileOr(Updates() + "/staged.json"), stagedRecord);
    EXPECT_EQ(testing::ReadFileOr(pkg), bytes);
    EXPECT_FALSE(stdfs::exists(Updates() + "/unpack/Dovrel.app")) << "what was unpacked is gone";
    auto app = Make();
    // The page offers the apply again at once, from the updates folder alone.
    EXPECT_EQ(Call(*app, "UpdateStaged").value_or("no answer"), "true");
    EXPECT_EQ(CallInfo(*app, "CheckUpdate"),
              nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":true})"));

    auto retried = Call(*app, "ApplyUpdate");
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(testing::ReadFile(exe), c.exeAfter);
    EXPECT_EQ(launched, std::vector<std::string>{exe});
    EXPECT_EQ(releases.RequestsTo("/app/Dovrel.zip").size(), downloads) << "the retry downloads nothing";
  }
}

// Once the new bundle is in place, the package and the folder the apply unpacked into go, and
// nothing else: a user's file beside them, a file put at the package's name after its check,
// a folder or a link put at the unpack folder's name while the apply ran, and whatever a link
// inside what was unpacked points to all stay. What could not go costs disk space, not the
// update: the apply succeeds and the log says what stayed.
TEST_F(UpdateTest, ASuccessfulApplyTakesAwayOnlyWhatItPutInTheUpdatesFolder) {
  testing::TempDir outside;
  testing::WriteFile(outside / "kept.txt", "outside");
  const auto outsideBefore = TreeDigest(outside.path());
  const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
  const std::string unpack = Updates() + "/unpack";
  const std::string aside = Updates() + "/unpack-of-the-apply";  // the apply's own folder, moved away
  const std::string notOurs = "更新已經裝好，但 updates 資料夾沒清乾淨：";
  struct Case {
    std::string what;
    std::function<void()> before, meanwhile;  // before the apply; once it copied its last file
    std::vector<std::string> left;            // what stays in the updates folder
    std::map<std::string, std::string> kept;  // files there and their contents
    std::string logged;                       // the line about what stayed, after notOurs
  };
  const std::vector<Case> cases = {
      {"a file of the user's beside the package", [&] { testing::WriteFile(Updates() + "/notes.txt", "mine"); },
       [] {}, {"notes.txt"}, {{Updates() + "/notes.txt", "mine"}}, ""},
      {"links in what was unpacked", [] {},
       [&] {
         stdfs::create_directory_symlink(outside.path(), unpack + "/Dovrel.app/Contents/to-folder");
         stdfs::create_symlink(outside / "kept.txt", unpack + "/Dovrel.app/Contents/to-file");
       },
       {}, {}, ""},
      {"another file at the package's name", [] {},
       [&] {
         testing::WriteFile(pkg + ".other", "other");
         stdfs::rename(pkg + ".other", pkg);
       },
       {"0.18.40-Dovrel.zip"}, {{pkg, "other"}}, "更新檔的位置換成了別的檔案，留著沒刪：" + pkg},
      {"another folder at the unpack folder's name", [] {},
       [&] {
         stdfs::rename(unpack, aside);
         testing::WriteFile(unpack + "/theirs.txt", "theirs");
       },
       {"unpack", "unpack-of-the-apply"}, {{unpack + "/theirs.txt", "theirs"}},
       unpack + " 已經不是這次更新解壓用的資料夾，留著沒刪"},
      {"a link at the unpack folder's name", [] {},
       [&] {
         stdfs::rename(unpack, aside);
         stdfs::create_directory_symlink(outside.path(), unpack);
       },
       {"unpack", "unpack-of-the-apply"}, {}, unpack + " 已經不是這次更新解壓用的資料夾，留著沒刪"},
  };
  const Case* current = nullptr;
  copier = [&](const std::string& from, const NewFileAt& to, mode_t mode) -> Status {
    auto s = copyFileExclusive(from, to, mode);
    if (from.ends_with("/page.html")) current->meanwhile();  // the last file of the new bundle
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c;
    launched.clear();
    stdfs::remove_all(Updates());
    stdfs::remove(AppDir() + "/app.log");
    releases.ClearScript();
    Offer(kNewVersion, "Dovrel.zip", NewBundle().Build());
    auto app = Make();
    ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
    c.before();

    auto r = Call(*app, "ApplyUpdate");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(launched, std::vector<std::string>{exe});
    EXPECT_EQ(testing::ReadFile(exe), kNewExe);
    EXPECT_EQ(NamesIn(Updates()), c.left);
    for (const auto& [file, bytes] : c.kept) EXPECT_EQ(testing::ReadFileOr(file), bytes) << file;
    EXPECT_EQ(TreeDigest(outside.path()), outsideBefore);
    if (c.logged.empty()) {
      EXPECT_EQ(CountInLog(notOurs), 0) << AppLog();
    } else {
      EXPECT_EQ(CountInLog(notOurs + c.logged), 1) << AppLog();
    }
  }
  EXPECT_TRUE(stdfs::is_symlink(unpack)) << "the link put there stays a link";
}

// The broken package was staged but never applied when the mended one came out: the check
// drops the staged one by its digest, and the download fetches the mended one.
TEST_F(UpdateTest, ARepublishedReleaseReplacesTheOneStagedBefore) {
  ZipBuilder broken;
  broken.AddUnix("Dovrel.app/Contents/MacOS/dovrel", "#!/bin/sh\nexit 1\n", S_IFREG | 0755);
  const std::string mendedPkg = NewBundle().Build();
  const std::string pkg = Updates() + "/0.18.40-Dovrel.zip";
  Offer(kNewVersion, "Dovrel.zip", broken.Build());
  auto app = Make();
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  ASSERT_TRUE(CallInfo(*app, "CheckUpdate")["staged"].get<bool>());

  Offer(kNewVersion, "Dovrel.zip", mendedPkg);
  EXPECT_EQ(CallInfo(*app, "CheckUpdate"),
            nlohmann::json::parse(R"({"current":"0.18.36","latest":"0.18.40","available":true,"notes":"新版","staged":false})"));
  EXPECT_FALSE(stdfs::exists(pkg));
  ASSERT_TRUE(CallInfo(*app, "DownloadUpdate")["staged"].get<bool>());
  EXPECT_EQ(testing::ReadFile(pkg), mendedPkg);
  auto applied = Call(*app, "ApplyUpdate");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(testing::ReadFile(exe), kNewExe);
}

TEST(UpdateNames, PackageNamesStayInsideTheUpdatesFolder) {
  struct Case {
    std::string version, file, want;  // want "" means refused
  } cases[] = {
      {"0.18.40", "Dovrel.zip", "0.18.40-Dovrel.zip"},
      {"0.18.40", "mac/arm64/Dovrel-0.18.40.dmg", "0.18.40-Dovrel-0.18.40.dmg"},
      {" 0.18.40", "Dovrel.zip", " 0.18.40-Dovrel.zip"},
      {"0.18/40", "Dovrel.zip", ""},
      {"..", "Dovrel.zip", ""},
      {std::string("0.18\0", 5), "Dovrel.zip", ""},
      {"0.18.40", "mac/../Dovrel.zip", ""},
      {"0.18.40", "mac//Dovrel.zip", ""},
      {"0.18.40", "mac/", ""},
      {"0.18.40", "./Dovrel.zip", ""},
      {"0.18.40", "Dovrel.zip?x=1", ""},
      {"0.18.40", "mac\\Dovrel.zip", ""},
      {"0.18.40", std::string("Dovrel\0.zip", 11), ""},
      {"0.18.40", "Dovrel\n.zip", ""},
      {"0.18.40", "  ", ""},
  };
  for (const auto& c : cases) {
    daemonRelease r;
    r.version = c.version;
    r.mac.file = c.file;
    auto got = packageNameFor(r);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << utf8::Quote(c.version) << " " << utf8::Quote(c.file) << " → " << *got;
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  struct Address {
    std::string file, want;
  } addresses[] = {
      {"mac/D.zip", "mac/D.zip"},
      {"mac os/D 1+2%~é.zip", "mac%20os/D%201+2%25~%C3%A9.zip"},
      {"Dovrel%20App.zip", "Dovrel%20App.zip"},
      {"a%2fb%C3%a9.zip", "a%2fb%C3%a9.zip"},
      {"100%.zip", "100%25.zip"},
      {"x%4.zip", "x%254.zip"},
      {"x%4", "x%254"},
      {"x%", "x%25"},
      {"a#b?c\td\x7f.zip", "a%23b%3Fc%09d%7F.zip"},
      {"q\"<>\\^`{|}[].zip", "q%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D.zip"},
      {"v1.0_(arm)~!$&'*,;=:@.zip", "v1.0_(arm)~!$&'*,;=:@.zip"},
  };
  for (const auto& a : addresses) {
    EXPECT_EQ(downloadURLFor("https://r.example/app", a.file, 7), "https://r.example/app/" + a.want + "?t=7") << a.file;
  }
}

TEST(UpdateNames, TheRunningBundleIsThreeLevelsUpLinksResolved) {
  testing::TempDir d;
  testing::WriteFile(d / "Real.app/Contents/MacOS/dovrel", "x");
  stdfs::create_directories(d / "bin");
  stdfs::create_symlink(d / "Real.app/Contents/MacOS/dovrel", d / "bin/dovrel");
  EXPECT_EQ(*runningAppBundlePath(d / "bin/dovrel"), d / "Real.app");
  EXPECT_EQ(*runningAppBundlePath(d / "Real.app/Contents/MacOS/dovrel"), d / "Real.app");
  // A path that does not exist is taken as written.
  EXPECT_EQ(*runningAppBundlePath("/Applications/Dovrel.app/Contents/MacOS/dovrel"), "/Applications/Dovrel.app");
  EXPECT_FALSE(runningAppBundlePath("/usr/local/bin/dovrel"));
}

// How runCmd ends a command and what it hands back.
TEST(UpdateRun, RunCmdEndsAndReports) {
  testing::TempDir d;
  setenv("DOVREL_APP_UPDATE_URL", "http://127.0.0.1:1/app", 1);
  struct Case {
    std::string what, body;
    std::chrono::milliseconds limit;
    int exitCode, signal;
    bool timedOut;
    std::string output;  // "*" for any
  } cases[] = {
      {"both streams, one exit status", "echo out; echo err >&2; exit 3", 10s, 3, 0, false, "out\nerr\n"},
      {"only PATH from the app's environment", "echo \"$PATH|$HOME|$DOVREL_APP_UPDATE_URL\"", 10s, 0, 0, false,
       "/usr/bin:/bin||\n"},
      {"no input", "cat; echo done", 10s, 0, 0, false, "done\n"},
      {"killed by a signal", "kill -9 $$", 10s, -1, 9, false, ""},
      {"hangs", "exec sleep 30", 300ms, -1, 0, true, ""},
      // The end is the exit, not the pipe's end, which what it started holds for 30 s.
      {"leaves a child behind", "sleep 30 & echo started", 10s, 0, 0, false, "started\n"},
      {"talks more than is kept", "head -c 200000 /dev/zero | tr '\\0' x", 10s, 0, 0, false, std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = testing::WriteScript(d / "run.sh", c.body);
    auto r = runCmd(script, {"--collector", "version"}, c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->timedOut, c.timedOut);
    EXPECT_EQ(r->output, c.output);
  }
  unsetenv("DOVREL_APP_UPDATE_URL");

  auto missing = runCmd(d / "nothing", {}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec " + d / "nothing" + ": no such file or directory");
}

// Where the system lets a process make a network namespace, the command gets its own.
TEST(UpdateRun, RunCmdHasNoNetwork) {
  const pid_t probe = fork();
  if (probe == 0) {
    _exit(::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(probe, &st, 0), probe);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "no network namespace can be made here";
  testing::TempDir d;
  const std::string script = testing::WriteScript(d / "ns.sh", "readlink /proc/self/ns/net");
  auto r = runCmd(script, {}, 10s);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exitCode, 0) << r->output;
  EXPECT_NE(r->output, stdfs::read_symlink("/proc/self/ns/net").string() + "\n");
  EXPECT_TRUE(r->output.starts_with("net:[")) << r->output;
}

// What a command starts in a session of its own outlives it unless runCmd ends it: as root and
// as another user (in a process namespace of its own), and where no namespace can be made at
// all (unshare refused, as a system without them would).
TEST(UpdateRun, NothingTheCommandStartedOutlivesIt) {
  testing::TempDir d;
  ::chmod(d.path().c_str(), 0755);
  const std::string marker = d / "started";
  struct Case {
    std::string what;
    bool otherUser, noNamespaces;
  } cases[] = {
      {"root", false, false},
      {"another user", true, false},
      {"root, no namespaces", false, true},
      {"another user, no namespaces", true, true},
  };
  int n = 0;
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Becoming another user takes root.
    if (c.otherUser && ::geteuid() != 0) {
      skipped.push_back(c.what);
      continue;
    }
    const std::string sleeper = d / fmt::format("sleeper-{}-{}", ::getpid(), ++n);
    stdfs::copy_file("/bin/sleep", sleeper);
    ::chmod(sleeper.c_str(), 0755);
    testing::WriteFile(marker, "");
    ::chmod(marker.c_str(), 0666);
    const std::string script = testing::WriteScript(
        d / fmt::format("run-{}.sh", n),
        fmt::format("setsid sh -c 'echo up >> \"$1\"; exec \"$0\" 600' '{}' '{}' </dev/null >/dev/null 2>&1 &\n"
                    "while [ ! -s '{}' ]; do sleep 0.01; done\n"
                    "echo ok",
                    sleeper, marker, marker));
    const pid_t child = fork();
    if (child == 0) {
      if (c.noNamespaces) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
          _exit(10);
        }
      }
      if (c.otherUser && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0)) {
        _exit(11);
      }
      if (c.noNamespaces && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) _exit(12);
      auto r = runCmd(script, {}, 60s);
      _exit(!r ? 13 : r->timedOut ? 14 : r->exitCode != 0 ? 15 : r->output != "ok\n" ? 16 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(testing::ReadFile(marker), "up\n");  // the process in its own session did start
    const auto left = testing::ProcessesNaming(sleeper);
    EXPECT_TRUE(left.empty()) << left.size() << " left running";
    for (pid_t p : left) ::kill(p, SIGKILL);
  }
  if (!skipped.empty()) {
    std::string names;
    for (const auto& w : skipped) names += (names.empty() ? "" : "; ") + w;
    GTEST_SKIP() << "not root, so not run: " << names;
  }
}

// The unpacked executable must name exactly the release, within the time given. What the
// page says is what the new program did, in the user's words; the command that was run, its
// status, signal or time and the system's own words are the detail for the log.
TEST(UpdateRun, TheNewExecutableMustNameTheRelease) {
  testing::TempDir d;
  const std::string wontRun = "新版本無法執行，已安裝的版本沒有變動：";
  struct Case {
    std::string what, body;  // body "" makes the executable a link to /bin/echo
    std::chrono::milliseconds limit;
    std::string want;    // "" for success
    std::string detail;  // after "<exe> ", or the whole detail where it starts with "!"
    bool releaseAtFault = false;
  } cases[] = {
      {"the version alone", "echo 0.18.40", 10s, "", ""},
      {"the version and its build", "echo '0.18.40 (build 1)'", 10s, "", ""},
      {"a longer version", "echo 0.18.401", 10s,
       wontRun + "新版程式說它是 \"0.18.401\" 版，不是這次要裝的 \"0.18.40\" 版",
       "--collector version 回報的是 \"0.18.401\"，不是 \"0.18.40\"", true},
      {"nothing printed", "true", 10s, wontRun + "新版程式試跑時沒有說出它的版本",
       "--collector version 回報的是 \"\"，不是 \"0.18.40\"", true},
      {"exits 3", "echo broken; exit 3", 10s, wontRun + "新版程式試跑時回報失敗",
       "--collector version 的結束碼是 3，印出 \"broken\"", true},
      {"a crash of its own", "kill -SEGV $$", 10s, wontRun + "新版程式試跑時當掉了", "--collector version 被訊號 11 結束",
       true},
      // As the kernel ends a process when memory runs out: nothing the program said.
      {"killed from outside", "kill -KILL $$", 10s, wontRun + "新版程式試跑到一半被系統或別的程式停掉了",
       "--collector version 被訊號 9 結束", false},
      {"interpreter missing", "#!/nonexistent/sh\necho 0.18.40", 10s, wontRun + "新版程式不是這台電腦能執行的程式",
       "!exec {exe}: no such file or directory", true},
      {"hangs", "exec sleep 30", 300ms, "新版本在時限內沒有回應，已安裝的版本沒有變動：試跑新版本時等太久了，可能是電腦正忙",
       "--collector version 在 300 毫秒內沒有結束", false},
      {"a link", "", 10s, wontRun + "更新檔裡的新版程式是個連結，不是程式本身", "!open {exe}: is a symbolic link", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = d / (std::to_string(++n) + "/Dovrel.app");
    const std::string exe = app + "/Contents/MacOS/dovrel";
    if (c.body.empty()) {
      stdfs::create_directories(app + "/Contents/MacOS");
      stdfs::create_symlink("/bin/echo", exe);
    } else if (c.body.starts_with("#!")) {
      testing::WriteFile(exe, c.body + "\n");
    } else {
      testing::WriteScript(exe, c.body);
      ::chmod(exe.c_str(), 0600);
    }
    auto r = checkNewExecutable(app, " 0.18.40 ", c.limit);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().error.text();
      EXPECT_EQ(ModeOf(exe), 0755);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.text(), c.want);
    EXPECT_EQ(r.error().releaseAtFault, c.releaseAtFault);
    std::string detail = c.detail.starts_with("!") ? c.detail.substr(1) : exe + " " + c.detail;
    if (const size_t at = detail.find("{exe}"); at != std::string::npos) detail.replace(at, 5, exe);
    EXPECT_EQ(r.error().detail, detail);
  }
}

// The unpacking bounds count what an archive really inflates to, not only what it declares,
// and keep permission bits without set-id bits.
TEST(UpdateUnpack, BoundsAndModes) {
  umask(022);
  testing::TempDir d;
  auto unpack = [&](const std::string& zip, const UnpackLimits& limits) {
    stdfs::remove_all(d / "out");
    stdfs::create_directories(d / "out");
    testing::WriteFile(d / "p.zip", zip);
    return unpackZip(d / "p.zip", d / "out", limits);
  };
  const UnpackLimits small{4, 1 << 20};

  ZipBuilder many;
  for (int i = 0; i < 5; ++i) many.AddUnix("Dovrel.app/f" + std::to_string(i), "x", S_IFREG | 0644);
  auto r = unpack(many.Build(), small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "壓縮檔內的項目太多（5 個，上限 4 個）");
  EXPECT_TRUE(stdfs::is_empty(d / "out"));

  // Two entries that together pass the bound, each honest about its size.
  ZipBuilder two;
  two.AddUnix("a", std::string(600 << 10, 'a'), S_IFREG | 0644).AddUnix("b", std::string(600 << 10, 'b'), S_IFREG | 0644);
  r = unpack(two.Build(), small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "解壓後的大小超過上限（1 MiB）");
  EXPECT_TRUE(stdfs::is_empty(d / "out"));

  // An entry that claims 10 bytes and inflates to 8 MiB stops at the bound.
  std::string liar = ZipBuilder().AddUnix("big", std::string(8 << 20, '\0'), S_IFREG | 0644).Build();
  ASSERT_EQ(testing::SetDeclaredSize(liar, "big", 10), 2);
  r = unpack(liar, small);
  ASSERT_FALSE(r);
  EXPECT_LE(stdfs::file_size(d / "out/big"), uintmax_t{1} << 20);

  ZipBuilder modes;
  modes.AddUnix("Dovrel.app/Contents/MacOS/dovrel", "x", S_IFREG | 04755)
      .AddUnix("Dovrel.app/Contents/tool", "x", S_IFREG | 0700)
      .AddUnix("Dovrel.app/Contents/data", "x", S_IFREG | 0600)
      .AddUnix("Dovrel.app/Contents/plain", "x", S_IFREG);
  ASSERT_TRUE(unpack(modes.Build(), {}));
  EXPECT_EQ(ModeOf(d / "out/Dovrel.app/Contents/MacOS/dovrel"), 0755);
  EXPECT_EQ(ModeOf(d / "out/Dovrel.app/Contents/tool"), 0700);
  EXPECT_EQ(ModeOf(d / "out/Dovrel.app/Contents/data"), 0600);
  EXPECT_EQ(ModeOf(d / "out/Dovrel.app/Contents/plain"), 0644);

  // Names that clash never overwrite each other and are found before anything is written,
  // as the archive's own fault; a folder named twice is one folder.
  std::string dup = ZipBuilder().AddUnix("a/x", "1", S_IFREG | 0644).AddUnix("a/y", "2", S_IFREG | 0644).Build();
  ASSERT_EQ(testing::RenameEntry(dup, "a/y", "a/x"), 2);
  std::string fileThenFolder = ZipBuilder().AddUnix("a/b", "1", S_IFREG | 0644).AddUnix("a/c/d", "2", S_IFREG | 0644).Build();
  ASSERT_EQ(testing::RenameEntry(fileThenFolder, "a/c/d", "a/b/d"), 2);
  const std::string folderThenFile =
      ZipBuilder().AddUnix("a/b/", "", S_IFDIR | 0755).AddUnix("a/./b", "2", S_IFREG | 0644).Build();
  struct Clash {
    std::string what, zip, want, entry;
  } clashes[] = {
      {"the same file twice", dup, "壓縮檔裡有重複的項目名稱，不解開", "a/x"},
      {"a file, then a folder of its name", fileThenFolder, "壓縮檔裡同一個名稱既是檔案又是資料夾，不解開", "a/b/d"},
      {"a folder, then a file of its name", folderThenFile, "壓縮檔裡同一個名稱既是檔案又是資料夾，不解開", "a/./b"},
  };
  for (const auto& c : clashes) {
    SCOPED_TRACE(c.what);
    r = unpack(c.zip, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err, c.want);
    EXPECT_EQ(r.error().output, c.entry);
    EXPECT_TRUE(r.error().inputAtFault);
    EXPECT_TRUE(stdfs::is_empty(d / "out"));
  }
  ZipBuilder twice;
  twice.AddUnix("a/", "", S_IFDIR | 0755).AddUnix("a/x", "1", S_IFREG | 0644).AddUnix("./a/", "", S_IFDIR | 0755);
  ASSERT_TRUE(unpack(twice.Build(), {}));
  EXPECT_EQ(testing::ReadFile(d / "out/a/x"), "1");

  // A write that fails is this machine's, not the archive's.
  {
    FileSizeCap cap(4096);
    r = unpack(ZipBuilder().AddUnix("big", std::string(64 << 10, 'b'), S_IFREG | 0644).Build(), {});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "write " + d / "out/big" + ": file too large");
  EXPECT_FALSE(r.error().inputAtFault);
}

}  // namespace
}  // namespace dovrel::app
