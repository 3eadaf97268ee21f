#include "collector/cards/template_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/embed.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kVersionPath = "system-dev/VERSION";

// Walk order: folder by folder, entries of each folder by name. This differs from sorting
// whole paths where a name continues with a byte below "/" ("a.b" against "a/c").
bool WalkLess(std::string_view a, std::string_view b) {
  while (true) {
    const size_t ia = a.find('/');
    const size_t ib = b.find('/');
    const std::string_view ea = a.substr(0, ia);
    const std::string_view eb = b.substr(0, ib);
    if (ea != eb) return ea < eb;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

std::vector<const EmbeddedFile*> FilesInWalkOrder() {
  std::vector<const EmbeddedFile*> files;
  for (const auto& f : embedded::templatefs()) files.push_back(&f);
  std::sort(files.begin(), files.end(),
            [](const EmbeddedFile* x, const EmbeddedFile* y) { return WalkLess(x->path, y->path); });
  return files;
}

// Opens the folder `relDir` below the open folder `root` (whose path is rootPath), creating
// missing elements with 0755. An element that is a symbolic link is refused: the user's
// link may point anywhere, and the template must land inside the folder asked for.
Result<fs::UniqueFd> OpenFolderBelow(int root, const std::string& rootPath, std::string_view relDir) {
  fs::DirChain c = fs::OpenDirChainAt(root, rootPath, relDir, {.create = true});
  if (c.ok()) return std::move(c.dir);
  if (c.mkdirFailed) return Fail(fs::ErrnoError("mkdir", c.shown, c.err));
  if (c.isLink) return Fail("mkdir " + c.shown + ": 是符號連結，範本不經由連結寫入");
  if (c.err == ENOTDIR) return Fail("mkdir " + c.shown + ": not a directory");
  return Fail(fs::ErrnoError("open", c.shown, c.err));
}

enum class Placed { Written, Taken };

// Creates `name` in the open folder `dir` with the bytes, never replacing what is there:
// O_EXCL refuses an existing name (a dangling link included) even when it appears between
// our look and our write.
Result<Placed> PlaceFile(int dir, const std::string& name, const std::string& target,
                         std::string_view data) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Placed::Taken;
  if (errno != ENOENT) return Fail(fs::ErrnoError("lstat", target, errno));
  fs::UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) {
    if (errno == EEXIST) return Placed::Taken;
    return Fail(fs::ErrnoError("open", target, errno));
  }
  auto written = fs::WriteAllFd(file.get(), data, target);
  if (written) written = file.Close(target);
  if (!written) {
    // A cut-short file of ours would be skipped as "existing" by every later run.
    ::unlinkat(dir, name.c_str(), 0);
    return Fail(written.error());
  }
  return Placed::Written;
}

}  // namespace

json::OrderedJson ToJson(const TemplateInstallResult& r) {
  json::OrderedJson o = json::OrderedJson::object();
  o["installed"] = r.installed;
  o["skipped"] = r.skipped;
  o["version"] = r.version;
  return o;
}

std::string TemplateVersion() {
  for (const auto& f : embedded::templatefs()) {
    if (f.path != kVersionPath) continue;
    std::string_view v = f.data;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
  }
  return "unknown";
}

Result<TemplateInstallResult> InstallTemplate(const std::string& dest) {
  TemplateInstallResult result;
  result.version = TemplateVersion();

  auto abs = path::Abs(dest);
  if (!abs) return Fail(abs.error());
  if (auto st = fs::MkdirAll(*abs, 0755); !st) return Fail(Wrap("建目標資料夾失敗：", st.error()));
  // The destination itself is the user's choice, so a link there is followed; below it
  // nothing is.
  fs::UniqueFd root(::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(fs::ErrnoError("open", *abs, errno));

  for (const EmbeddedFile* f : FilesInWalkOrder()) {
    const std::string rel(f->path);
    const std::string target = path::Join(*abs, rel);
    const size_t slash = rel.rfind('/');
    const std::string_view relDir = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);

    auto dir = OpenFolderBelow(root.get(), *abs, relDir);
    if (!dir) return Fail(dir.error());
    auto placed = PlaceFile(dir->get(), name, target, f->data);
    if (!placed) return Fail(placed.error());
    (*placed == Placed::Written ? result.installed : result.skipped).push_back(rel);
  }
  return result;
}

int runTemplateInstall(const std::vector<std::string>& args) {
  flags::FlagSet fset("collector");
  std::string folder;
  fset.String(&folder, "folder", "", "要鋪 template 的資料夾（必填）");
  if (auto outcome = fset.Parse(args); outcome != flags::Outcome::Ok) return flags::ExitStatus(outcome);
  if (folder.empty()) {
    std::fprintf(stderr, "錯誤：--folder 為必填\n");
    return 2;
  }
  auto r = InstallTemplate(folder);
  if (!r) {
    std::fprintf(stderr, "collector template-install: %s\n", r.error().text().c_str());
    return 1;
  }
  std::fputs(fmt::format("template v{}：新鋪 {} 檔、跳過既有 {} 檔 → {}\n", r->version,
                         r->installed.size(), r->skipped.size(), folder)
                 .c_str(),
             stdout);
  return 0;
}

}  // namespace dovrel::collector
