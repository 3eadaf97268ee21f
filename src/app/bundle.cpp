#include "app/bundle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "base/zip.h"
#include "supervisor/process_tree.h"

namespace dovrel::app {

namespace {

ToolFailure Failure(std::string err, std::string output) {
  return ToolFailure{std::move(err), std::move(output)};
}
ToolFailure Failure(const Error& e, std::string output) {
  return ToolFailure{e.text(), std::move(output), false, e.kind()};
}

// A failure that lies in the archive itself.
ToolFailure Refused(std::string err, std::string output) {
  return ToolFailure{std::move(err), std::move(output), true};
}

// The entry's place below the unpack folder ("a/b", no trailing "/"), "" for the folder
// itself, or the reason the name may not be unpacked.
std::expected<std::string, std::string> EntryPath(std::string_view name) {
  if (name.empty()) return std::unexpected("壓縮檔裡有沒有名稱的項目");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      return std::unexpected("項目名稱含有不允許的字元");
    }
  }
  if (name.front() == '/') return std::unexpected("項目名稱是絕對路徑，不解開");
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::unexpected("項目會落在解壓資料夾外面，不解開");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

struct PlannedEntry {
  size_t index = 0;
  std::string rel;
  bool dir = false;
  mode_t perm = 0644;
};

// The folder rel below dest, made where missing, reached without following a link.
std::expected<fs::UniqueFd, ToolFailure> OpenDir(const std::string& dest, std::string_view rel) {
  fs::DirChainOptions opts;
  opts.create = true;
  fs::DirChain chain = fs::OpenDirChain(dest, rel, opts);
  if (!chain.ok()) {
    return std::unexpected(Failure(fs::ChainError(chain, chain.mkdirFailed ? "mkdir" : "open"),
                                   std::string(rel)));
  }
  return std::move(chain.dir);
}

constexpr std::string_view kTempMark = ".dovrel-new-";
constexpr size_t kTempHexBytes = 6;

// A name beside the target name, hidden and unlikely to be taken: ".<name>.dovrel-new-<hex>".
Result<std::string> BesideName(const std::string& name) {
  auto hex = random::Hex(kTempHexBytes);
  if (!hex) return Fail(hex.error());
  return "." + name + std::string(kTempMark) + *hex;
}

// The folder of rel ("a/b" for "a/b/c", "" for "c") below the bundle open as root.
std::expected<fs::UniqueFd, ToolFailure> OpenParentIn(int root, const std::string& rootShown,
                                                      const std::string& rel) {
  const std::string dir = path::Dir(rel) == "." ? "" : path::Dir(rel);
  fs::DirChain c = fs::OpenDirChainAt(root, rootShown, dir);
  if (!c.ok()) return std::unexpected(Failure(fs::ChainError(c, "open"), rel));
  return std::move(c.dir);
}

// Why entry e cannot be unpacked beside the entries planned before it (their files and
// folders, the folders above them included), if it cannot: a name given twice, or a file
// where a folder must be. Folders named twice are one folder.
std::optional<std::string> Clash(const PlannedEntry& e, std::unordered_set<std::string>& files,
                                 std::unordered_set<std::string>& dirs) {
  constexpr std::string_view kFileAndFolder = "壓縮檔裡同一個名稱既是檔案又是資料夾，不解開";
  for (size_t slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1)) {
    std::string above = e.rel.substr(0, slash);
    if (files.contains(above)) return std::string(kFileAndFolder);
    dirs.insert(std::move(above));
  }
  if (e.dir) {
    if (files.contains(e.rel)) return std::string(kFileAndFolder);
    dirs.insert(e.rel);
    return std::nullopt;
  }
  if (dirs.contains(e.rel)) return std::string(kFileAndFolder);
  if (!files.insert(e.rel).second) return std::string("壓縮檔裡有重複的項目名稱，不解開");
  return std::nullopt;
}

}  // namespace

namespace {

ToolStatus UnpackArchive(const zip::Archive& a, const std::string& dest, const UnpackLimits& limits) {
  // Everything is judged before the first byte is written, so a refused package leaves
  // nothing half unpacked behind.
  std::vector<PlannedEntry> plan;
  std::unordered_set<std::string> files, dirs;
  uint64_t declared = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string name = a.Name(i);
    const std::string shown = utf8::QuoteUnlessPrintable(name);
    auto rel = EntryPath(name);
    if (!rel) return std::unexpected(Refused(rel.error(), shown));
    auto info = a.Info(i);
    if (!info) return std::unexpected(Refused(info.error().text(), shown));
    PlannedEntry e;
    e.index = i;
    e.rel = *rel;
    e.dir = name.back() == '/';
    if (info->unixMode) {
      const mode_t type = info->mode & S_IFMT;
      if (type == S_IFLNK) return std::unexpected(Refused("壓縮檔裡有符號連結，不解開", shown));
      if (type == S_IFDIR) {
        e.dir = true;
      } else if (type != 0 && type != S_IFREG) {
        return std::unexpected(Refused("壓縮檔裡有不是一般檔案的項目，不解開", shown));
      }
      // Only permission bits: a downloaded file never becomes set-id.
      e.perm = info->mode & 0777;
      if (e.perm == 0) e.perm = 0644;
    }
    if (e.rel.empty()) {
      if (!e.dir) return std::unexpected(Refused("項目會落在解壓資料夾外面，不解開", shown));
      continue;  // the unpack folder itself
    }
    if (!e.dir) {
      declared += info->declaredSize;
      if (declared > limits.maxTotalBytes) {
        return std::unexpected(Refused(zip::EntryTooLargeText(limits.maxTotalBytes), shown));
      }
    }
    // Found here, a name clash would otherwise stop the writing halfway and pass for a
    // failure of this machine.
    if (auto clash = Clash(e, files, dirs)) return std::unexpected(Refused(*clash, shown));
    plan.push_back(std::move(e));
  }

  uint64_t written = 0;
  for (const PlannedEntry& e : plan) {
    if (e.dir) {
      auto dir = OpenDir(dest, e.rel);
      if (!dir) return std::unexpected(dir.error());
      continue;
    }
    auto dir = OpenDir(dest, path::Dir(e.rel) == "." ? "" : path::Dir(e.rel));
    if (!dir) return std::unexpected(dir.error());
    const std::string base = path::Base(e.rel);
    const std::string shown = path::Join(dest, e.rel);
    fs::UniqueFd out(::openat(dir->get(), base.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.perm));
    if (!out.valid()) {
      return std::unexpected(Failure(fs::ErrnoError("open", shown, errno), e.rel));
    }
    std::optional<Error> writeErr;
    auto streamed = a.Stream(e.index, limits.maxTotalBytes - written, [&](std::string_view piece) {
      if (auto s = fs::WriteAllFd(out.get(), piece, shown); !s) {
        writeErr = s.error();
        return false;
      }
      written += piece.size();
      return true;
    });
    if (!streamed) {
      // The cap Stream was given is what is left of the whole package's bound. The archive
      // was read whole for its digest just before: what fails here is its own data.
      const std::string why = streamed.error().is(ErrorKind::TooLarge)
                                  ? zip::EntryTooLargeText(limits.maxTotalBytes)
                                  : streamed.error().text();
      return std::unexpected(Refused(why, e.rel));
    }
    if (writeErr) return std::unexpected(Failure(*writeErr, e.rel));
    if (auto s = out.Close(shown); !s) return std::unexpected(Failure(s.error(), e.rel));
  }
  return {};
}

}  // namespace

ToolStatus unpackZip(const std::string& package, const std::string& dest,
                     const UnpackLimits& limits) {
  auto archive = zip::Archive::OpenFile(package, limits.maxEntries);
  if (!archive) return std::unexpected(Refused(archive.error().text(), path::Base(package)));
  return UnpackArchive(**archive, dest, limits);
}

ToolStatus unpackZipFd(int fd, const std::string& package, const std::string& dest,
                       const UnpackLimits& limits) {
  auto archive = zip::Archive::OpenFd(fd, limits.maxEntries);
  if (!archive) return std::unexpected(Refused(archive.error().text(), path::Base(package)));
  return UnpackArchive(**archive, dest, limits);
}

Status copyFileExclusive(const std::string& from, const NewFileAt& to, mode_t mode) {
  fs::UniqueFd out(::openat(to.dirFd, to.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return Fail(fs::ErrnoError("open", to.shown, errno));
  std::optional<Error> writeErr;
  auto read = fs::ReadChunks(from, true, [&](std::string_view piece) {
    if (writeErr) return;
    if (auto s = fs::WriteAllFd(out.get(), piece, to.shown); !s) writeErr = s.error();
  });
  if (!read) return Fail(read.error());
  if (writeErr) return Fail(*writeErr);
  // Renamed into place later: its contents must be on disk before its name is.
  if (::fsync(out.get()) != 0) return Fail(fs::ErrnoError("fsync", to.shown, errno));
  return out.Close(to.shown);
}

ToolStatus copyBundle(const std::string& from, const std::string& to, const FileCopier& copy) {
  struct Item {
    std::string rel;
    bool dir = false;
    mode_t perm = 0644;
  };
  std::vector<Item> items;
  std::optional<ToolFailure> walkErr;
  auto walked = fs::Walk(
      from,
      [&](const fs::WalkEntry& w) {
        if (w.type != fs::FileType::Directory && w.type != fs::FileType::Regular) {
          walkErr = Failure("新版本裡有符號連結或特殊檔案，不複製", w.rel);
          return fs::WalkAction::Stop;
        }
        if (w.rel == ".") return fs::WalkAction::Continue;
        Item it{w.rel, w.type == fs::FileType::Directory, 0644};
        if (!it.dir) {
          auto info = fs::Lstat(w.path);
          if (!info) {
            walkErr = Failure(info.error(), w.rel);
            return fs::WalkAction::Stop;
          }
          it.perm = info->mode & 0777;
        }
        items.push_back(std::move(it));
        return fs::WalkAction::Continue;
      },
      [&](const fs::WalkEntry& w, const Error& e) {
        walkErr = Failure(e, w.rel);
        return fs::WalkAction::Stop;
      });
  if (!walked) return std::unexpected(Failure(walked.error(), from));
  if (walkErr) return std::unexpected(*walkErr);

  // The installed bundle is opened once, as found; below it a link is never followed, so a
  // folder swapped for a link cannot carry a new file anywhere else.
  fs::UniqueFd root(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(Failure(fs::ErrnoError("open", to, errno), to));

  // What stands in the installed bundle must take the new entry's place without a folder
  // turning into a file or back, or a link standing for a folder: found before anything is
  // written. The walk lists a folder before its contents.
  std::vector<std::string> missingDirs;  // parents before their contents
  std::unordered_set<std::string> missingSet;
  auto addMissing = [&](const std::string& rel) {
    missingDirs.push_back(rel);
    missingSet.insert(rel);
  };
  for (const Item& it : items) {
    if (missingSet.contains(path::Dir(it.rel))) {
      if (it.dir) addMissing(it.rel);
      continue;
    }
    auto parent = OpenParentIn(root.get(), to, it.rel);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->get(), path::Base(it.rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        if (it.dir) addMissing(it.rel);
        continue;
      }
      return std::unexpected(
          Failure(fs::ErrnoError("lstat", path::Join(to, it.rel), errno), it.rel));
    }
    if (it.dir && S_ISLNK(st.st_mode)) {
      return std::unexpected(Failure("已安裝的版本在這裡是符號連結，不寫進去", it.rel));
    }
    if (it.dir && !S_ISDIR(st.st_mode)) {
      return std::unexpected(Failure("已安裝的版本在這裡不是資料夾", it.rel));
    }
    if (!it.dir && S_ISDIR(st.st_mode)) {
      return std::unexpected(Failure("已安裝的版本在這裡是資料夾", it.rel));
    }
  }

  // Writing: each new file beside its target. Any failure takes back everything written.
  struct Written {
    std::string rel, tmp;
  };
  std::vector<std::string> madeDirs;
  std::vector<Written> written;
  auto removeTemps = [&](size_t first) {
    for (size_t i = first; i < written.size(); ++i) {
      if (auto parent = OpenParentIn(root.get(), to, written[i].rel)) {
        ::unlinkat(parent->get(), written[i].tmp.c_str(), 0);
      }
    }
  };
  auto undo = [&] {
    removeTemps(0);
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) {
      if (auto parent = OpenParentIn(root.get(), to, *it)) {
        ::unlinkat(parent->get(), path::Base(*it).c_str(), AT_REMOVEDIR);
      }
    }
  };
  for (const std::string& rel : missingDirs) {
    auto parent = OpenParentIn(root.get(), to, rel);
    if (!parent) {
      undo();
      return std::unexpected(parent.error());
    }
    if (::mkdirat(parent->get(), path::Base(rel).c_str(), 0755) != 0) {
      const int err = errno;
      undo();
      const std::string shown = path::Join(to, rel);
      return std::unexpected(Failure(fs::ErrnoError("mkdir", shown, err), shown));
    }
    madeDirs.push_back(rel);
  }
  for (const Item& it : items) {
    if (it.dir) continue;
    auto parent = OpenParentIn(root.get(), to, it.rel);
    if (!parent) {
      undo();
      return std::unexpected(parent.error());
    }
    auto tmp = BesideName(path::Base(it.rel));
    if (!tmp) {
      undo();
      return std::unexpected(Failure(tmp.error(), it.rel));
    }
    const NewFileAt target{parent->get(), *tmp, path::Join(to, path::Join(path::Dir(it.rel), *tmp))};
    written.push_back({it.rel, *tmp});  // a half-written file goes too
    if (auto s = copy(path::Join(from, it.rel), target, it.perm); !s) {
      undo();
      return std::unexpected(Failure(s.error(), it.rel));
    }
  }

  // Everything is written: now each name moves over its target in one step.
  for (size_t i = 0; i < written.size(); ++i) {
    const std::string& rel = written[i].rel;
    auto parent = OpenParentIn(root.get(), to, rel);
    if (!parent) {
      removeTemps(i);
      return std::unexpected(parent.error());
    }
    if (::renameat(parent->get(), written[i].tmp.c_str(), parent->get(),
                   path::Base(rel).c_str()) != 0) {
      const int err = errno;
      removeTemps(i);
      const std::string shown = path::Join(to, rel);
      return std::unexpected(Failure(fs::ErrnoError("rename", shown, err), shown));
    }
  }
  return {};
}

bool isBundleTempName(std::string_view name) {
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark < 2 || name.front() != '.') return false;
  const std::string_view hex = name.substr(mark + kTempMark.size());
  if (hex.size() != kTempHexBytes * 2) return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t removeBundleTemps(const std::string& bundle) {
  size_t removed = 0;
  (void)fs::Walk(bundle, [&](const fs::WalkEntry& w) {
    if (w.type == fs::FileType::Regular && w.dirFd >= 0 && isBundleTempName(path::Base(w.rel)) &&
        ::unlinkat(w.dirFd, path::Base(w.rel).c_str(), 0) == 0) {
      ++removed;
    }
    return fs::WalkAction::Continue;
  });
  return removed;
}

Result<CmdResult> runCmd(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, bool* notAProgram) {
  std::vector<std::string> argStore = {path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string pathEnv = "PATH=/usr/bin:/bin";
  char* envp[] = {pathEnv.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(fs::ErrnoError("pipe", path, errno));
  fs::UniqueFd outRead(out[0]), outWrite(out[1]);
  supervisor::SpawnFailure failed;
  const pid_t pid = supervisor::SpawnChild(path.c_str(), argv.data(), out[1], out[1], failed,
                                           {.envp = envp, .noNetwork = true, .leaveNothing = true});
  outWrite.reset();
  if (pid < 0) {
    // The system's own word that the file is nothing it can run; anything else (no memory, no
    // process slot, a file still open for writing) is the moment's.
    if (notAProgram != nullptr) {
      *notAProgram = std::string_view(failed.step) == "exec" &&
                     (failed.error == ENOEXEC || failed.error == ENOENT || failed.error == ELIBBAD);
    }
    return Fail(fs::ErrnoError(failed.step, path, failed.error));
  }
  auto reap = [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  };

  // Output is read while it comes, so a talkative program never blocks on a full pipe; the
  // end is its exit (heard through its pidfd), not the pipe's, which something it started
  // may hold open.
  constexpr size_t kCmdOutputCap = 64 * 1024;
  CmdResult res;
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto drain = [&] {
    char buf[4096];
    ssize_t got;
    while ((got = ::read(outRead.get(), buf, sizeof buf)) > 0) {
      const size_t keep = std::min(static_cast<size_t>(got), kCmdOutputCap - res.output.size());
      res.output.append(buf, keep);
    }
    return got == 0;  // the pipe's end
  };
  bool pipeOpen = true;
  for (;;) {
    if (pipeOpen && drain()) pipeOpen = false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      if (pipeOpen) drain();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    // Without a pidfd (an old kernel) the exit is looked for every 50 ms.
    pollfd fds[2] = {{pipeOpen ? outRead.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const auto slice = pidfd.valid() ? left : std::min(left, std::chrono::milliseconds(50));
    ::poll(fds, 2, static_cast<int>(slice.count()));
  }
  // The exited child is not reaped yet, so its group's number cannot have been reused: what
  // it left running in its group goes with it. Cut short, the child is still watching over
  // the program's tree, which goes whole, stopped first so nothing in it slips away.
  if (res.timedOut) supervisor::KillTree(pid);
  ::kill(-pid, SIGKILL);
  const int st = reap();
  if (!res.timedOut) {
    if (WIFEXITED(st)) res.exitCode = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
  }
  return res;
}

ToolFailure mountDiskImage(const std::string& image, const std::string& /*mountPoint*/) {
  return Refused("這台電腦無法掛載磁碟映像，請改用 .zip 更新檔", path::Base(image));
}

}  // namespace dovrel::app
