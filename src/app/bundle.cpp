#include "app/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/random.h"
#include "base/utf8.h"
#include "base/zip.h"

namespace dovrel::app {

namespace {

ToolFailure Failure(std::string err, std::string output) {
  return ToolFailure{std::move(err), std::move(output)};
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
    return std::unexpected(Failure(fs::ChainError(chain, chain.mkdirFailed ? "mkdir" : "open").text(),
                                   std::string(rel)));
  }
  return std::move(chain.dir);
}

// A name beside path, hidden and unlikely to be taken: ".<base>.dovrel-new-<hex>".
Result<std::string> BesideName(const std::string& target) {
  auto hex = random::Hex(6);
  if (!hex) return Fail(hex.error());
  return path::Join(path::Dir(target), "." + path::Base(target) + ".dovrel-new-" + *hex);
}

}  // namespace

ToolStatus unpackZip(const std::string& package, const std::string& dest,
                     const UnpackLimits& limits) {
  const std::string shownPackage = path::Base(package);
  auto archive = zip::Archive::OpenFile(package, limits.maxEntries);
  if (!archive) return std::unexpected(Failure(archive.error().text(), shownPackage));
  const zip::Archive& a = **archive;

  // Everything is judged before the first byte is written, so a refused package leaves
  // nothing half unpacked behind.
  std::vector<PlannedEntry> plan;
  uint64_t declared = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string name = a.Name(i);
    const std::string shown = utf8::QuoteUnlessPrintable(name);
    auto rel = EntryPath(name);
    if (!rel) return std::unexpected(Failure(rel.error(), shown));
    auto info = a.Info(i);
    if (!info) return std::unexpected(Failure(info.error().text(), shown));
    PlannedEntry e;
    e.index = i;
    e.rel = *rel;
    e.dir = name.back() == '/';
    if (info->unixMode) {
      const mode_t type = info->mode & S_IFMT;
      if (type == S_IFLNK) return std::unexpected(Failure("壓縮檔裡有符號連結，不解開", shown));
      if (type == S_IFDIR) {
        e.dir = true;
      } else if (type != 0 && type != S_IFREG) {
        return std::unexpected(Failure("壓縮檔裡有不是一般檔案的項目，不解開", shown));
      }
      // Only permission bits: a downloaded file never becomes set-id.
      e.perm = info->mode & 0777;
      if (e.perm == 0) e.perm = 0644;
    }
    if (e.rel.empty()) {
      if (!e.dir) return std::unexpected(Failure("項目會落在解壓資料夾外面，不解開", shown));
      continue;  // the unpack folder itself
    }
    if (!e.dir) {
      declared += info->declaredSize;
      if (declared > limits.maxTotalBytes) {
        return std::unexpected(Failure(zip::EntryTooLargeText(limits.maxTotalBytes), shown));
      }
    }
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
      return std::unexpected(Failure(fs::ErrnoError("open", shown, errno).text(), e.rel));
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
      // The cap Stream was given is what is left of the whole package's bound.
      const std::string why = streamed.error().is(ErrorKind::TooLarge)
                                  ? zip::EntryTooLargeText(limits.maxTotalBytes)
                                  : streamed.error().text();
      return std::unexpected(Failure(why, e.rel));
    }
    if (writeErr) return std::unexpected(Failure(writeErr->text(), e.rel));
    if (auto s = out.Close(shown); !s) return std::unexpected(Failure(s.error().text(), e.rel));
  }
  return {};
}

Status copyFileExclusive(const std::string& from, const std::string& to, mode_t mode) {
  fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return Fail(fs::ErrnoError("open", to, errno));
  std::optional<Error> writeErr;
  auto read = fs::ReadChunks(from, true, [&](std::string_view piece) {
    if (writeErr) return;
    if (auto s = fs::WriteAllFd(out.get(), piece, to); !s) writeErr = s.error();
  });
  if (!read) return Fail(read.error());
  if (writeErr) return Fail(*writeErr);
  // Renamed into place later: its contents must be on disk before its name is.
  if (::fsync(out.get()) != 0) return Fail(fs::ErrnoError("fsync", to, errno));
  return out.Close(to);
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
        Item it{w.rel, w.type == fs::FileType::Directory, 0644};
        if (!it.dir) {
          auto info = fs::Lstat(w.path);
          if (!info) {
            walkErr = Failure(info.error().text(), w.rel);
            return fs::WalkAction::Stop;
          }
          it.perm = info->mode & 0777;
        }
        items.push_back(std::move(it));
        return fs::WalkAction::Continue;
      },
      [&](const fs::WalkEntry& w, const Error& e) {
        walkErr = Failure(e.text(), w.rel);
        return fs::WalkAction::Stop;
      });
  if (!walked) return std::unexpected(Failure(walked.error().text(), from));
  if (walkErr) return std::unexpected(*walkErr);

  // What stands in the installed bundle must take the new entry's place without a
  // folder turning into a file or back: found before anything is written.
  std::vector<std::string> missingDirs;
  for (const Item& it : items) {
    const std::string target = it.rel == "." ? to : path::Join(to, it.rel);
    if (it.dir) {
      auto st = fs::Stat(target);
      if (!st && st.error().is(ErrorKind::NotExist) && !fs::Exists(target)) {
        missingDirs.push_back(target);  // parents come before their contents
        continue;
      }
      if (!st) return std::unexpected(Failure(st.error().text(), it.rel));
      if (!st->isDir()) return std::unexpected(Failure("已安裝的版本在這裡不是資料夾", it.rel));
    } else {
      auto st = fs::Lstat(target);
      if (st && st->isDir()) return std::unexpected(Failure("已安裝的版本在這裡是資料夾", it.rel));
      if (!st && !st.error().is(ErrorKind::NotExist)) {
        return std::unexpected(Failure(st.error().text(), it.rel));
      }
    }
  }

  // Writing: each new file beside its target. Any failure takes back everything written.
  std::vector<std::string> madeDirs;
  std::vector<std::pair<std::string, std::string>> written;  // temporary name, target
  auto undo = [&] {
    for (const auto& [tmp, target] : written) (void)fs::Remove(tmp);
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) (void)fs::Remove(*it);
  };
  for (const std::string& dir : missingDirs) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      const int err = errno;
      undo();
      return std::unexpected(Failure(fs::ErrnoError("mkdir", dir, err).text(), dir));
    }
    madeDirs.push_back(dir);
  }
  for (const Item& it : items) {
    if (it.dir) continue;
    const std::string target = path::Join(to, it.rel);
    auto tmp = BesideName(target);
    if (!tmp) {
      undo();
      return std::unexpected(Failure(tmp.error().text(), it.rel));
    }
    if (auto s = copy(path::Join(from, it.rel), *tmp, it.perm); !s) {
      written.emplace_back(*tmp, target);  // a half-written file goes too
      undo();
      return std::unexpected(Failure(s.error().text(), it.rel));
    }
    written.emplace_back(*tmp, target);
  }

  // Everything is written: now each name moves over its target in one step.
  for (size_t i = 0; i < written.size(); ++i) {
    if (auto s = fs::Rename(written[i].first, written[i].second); !s) {
      for (size_t j = i; j < written.size(); ++j) (void)fs::Remove(written[j].first);
      return std::unexpected(Failure(s.error().text(), written[i].second));
    }
  }
  return {};
}

ToolFailure mountDiskImage(const std::string& image, const std::string& /*mountPoint*/) {
  return Failure("這台電腦無法掛載磁碟映像，請改用 .zip 更新檔", path::Base(image));
}

}  // namespace dovrel::app
