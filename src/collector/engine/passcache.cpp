#include "collector/engine/passcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string_view>

#include "base/fs.h"
#include "base/fsat.h"

namespace dovrel::collector {

namespace {

// Changes closer than this to the planning may share a timestamp with a later change: file
// system times advance in ticks of the coarse clock (at most 10 ms on Linux), and the
// margin leaves room for that.
constexpr int64_t kRacyMarginNs = 100'000'000;

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileIdentity IdentityOfStat(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim)};
}

// The identity of rel below the folder open as rootFd ("." for the folder itself), links
// followed as stat follows them. Looked up from the folder, a path costs the kernel only
// its own elements, not the folder's whole path again.
std::optional<FileIdentity> IdentityAt(int rootFd, const std::string& rel) {
  struct stat st;
  if (::fstatat(rootFd, rel.c_str(), &st, 0) != 0) return std::nullopt;
  return IdentityOfStat(st);
}

int64_t NowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return Ns(t);
}

std::string_view LastElement(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

template <size_t N>
bool IsElementOf(const std::array<std::string_view, N>& paths, std::string_view name) {
  return std::any_of(paths.begin(), paths.end(), [&](std::string_view p) {
    for (size_t start = 0;;) {
      const size_t slash = p.find('/', start);
      if (p.substr(start, slash - start) == name) return true;
      if (slash == std::string_view::npos) return false;
      start = slash + 1;
    }
  });
}

// A link the planning would follow under this name: project files (whether a build folder
// is generated), the wiki and documentation folders it looks for, ".git" and ".gitignore".
bool FollowedLinkName(std::string_view name) {
  return isProjectManifestFile(name) || name == ".git" || name == ".gitignore" ||
         IsElementOf(curatedWikiCandidates, name) || IsElementOf(docDirCandidates, name);
}

// A wiki folder is searched for Markdown through every folder below it that is not hidden,
// packages and caches included.
bool BelowWiki(std::string_view rel) {
  for (std::string_view rest = rel;;) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    if (rest.substr(0, slash) == "wiki") return true;
    rest.remove_prefix(slash + 1);
  }
}

// Every folder the planning of root may list or look into, and every .gitignore it may read,
// with their identities taken now; none when the plan about to be made could not be trusted
// later (a folder that cannot be read, a followed link, a change too recent to tell apart).
// Taken before planning, so a change that lands while the plan is made shows as a
// different identity at the next pass.
std::optional<std::vector<std::pair<std::string, FileIdentity>>> WatchList(const std::string& root) {
  const int64_t notBefore = NowNs() - kRacyMarginNs;
  std::vector<std::pair<std::string, FileIdentity>> out;
  fs::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return std::nullopt;
  bool trusted = true;
  auto look = [&](const std::string& p) {
    auto id = IdentityAt(rootFd.get(), p);
    if (!id || id->mtimeNs >= notBefore || id->ctimeNs >= notBefore) {
      trusted = false;
      return;
    }
    out.emplace_back(p, *id);
  };
  auto visit = [&](const fs::WalkEntry& e) {
    if (e.rel == ".") {
      look(e.rel);
    } else {
      const std::string_view name = LastElement(e.rel);
      if (e.type == fs::FileType::Symlink) {
        if (FollowedLinkName(name)) trusted = false;
      } else if (e.type == fs::FileType::Directory) {
        if (name.starts_with('.') || (isDependencyDirName(name) && !BelowWiki(e.rel))) {
          return fs::WalkAction::SkipDir;
        }
        look(e.rel);
      } else if (name == ".gitignore") {
        look(e.rel);
      }
    }
    return trusted ? fs::WalkAction::Continue : fs::WalkAction::Stop;
  };
  auto onError = [&](const fs::WalkEntry&, const Error&) {
    trusted = false;
    return fs::WalkAction::Stop;
  };
  if (!fs::Walk(root, visit, onError) || !trusted) return std::nullopt;
  return out;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOfStat(st);
}

std::optional<Manifest> PassCache::TakeManifest(const std::string& manifestPath, const std::string& root) {
  auto it = manifests_.find(manifestPath);
  if (it == manifests_.end()) return std::nullopt;
  if (IdentityOf(manifestPath) != it->second.file) {
    manifests_.erase(it);
    return std::nullopt;
  }
  std::optional<Manifest> m;
  m.swap(it->second.spare);
  if (!m) m = it->second.manifest;
  m->root = root;
  ++manifestsReused_;
  return m;
}

bool PassCache::Holds(const std::string& manifestPath, const Manifest& m) const {
  auto it = manifests_.find(manifestPath);
  return it != manifests_.end() && it->second.manifest == m && IdentityOf(manifestPath) == it->second.file;
}

void PassCache::KeepManifest(const std::string& manifestPath, const Manifest& m) {
  auto id = IdentityOf(manifestPath);
  if (!id) {
    manifests_.erase(manifestPath);
    return;
  }
  manifests_.insert_or_assign(manifestPath, KeptManifest{m, *id, std::nullopt});
}

void PassCache::GiveBack(const std::string& manifestPath, Manifest&& m) {
  auto it = manifests_.find(manifestPath);
  // The size is only a guard against a caller that broke the promise; a full comparison
  // is what the promise saves.
  if (it == manifests_.end() || it->second.manifest.entries.size() != m.entries.size()) return;
  it->second.spare = std::move(m);
}

int64_t FileClockNs() { return NowNs(); }

const std::map<std::string, DirStamp>* PassCache::WikiDirsSeen(const std::string& root) const {
  auto it = wikiDirs_.find(root);
  return it == wikiDirs_.end() ? nullptr : &it->second;
}

namespace {

// Whether a time of the scan's folder or file lies too close to the walk (begun at
// walkStartNs) to be told apart from a later change in the same tick: from just before the
// walk to just after now. One later than that was set by someone, not by a change now.
bool racyTime(int64_t ns, int64_t walkStartNs, int64_t nowNs) {
  return ns >= walkStartNs - kRacyMarginNs && ns <= nowNs + kRacyMarginNs;
}

std::map<std::string, DirStamp> trustedStamps(const std::map<std::string, DirStamp>& dirs, int64_t walkStartNs) {
  const int64_t now = NowNs();
  std::map<std::string, DirStamp> kept;
  for (const auto& [node, stamp] : dirs) {
    // A stamp no folder has: it differs from whatever the next scan meets there.
    const bool racy = racyTime(stamp.mtimeNs, walkStartNs, now) || racyTime(stamp.ctimeNs, walkStartNs, now);
    kept.emplace(node, racy ? DirStamp{0, 0, -1, -1} : stamp);
  }
  return kept;
}

}  // namespace

void PassCache::KeepWikiDirs(const std::string& root, const std::map<std::string, DirStamp>& dirs,
                             int64_t walkStartNs) {
  wikiDirs_[root] = trustedStamps(dirs, walkStartNs);
  unreadableTries_.erase(root);
}

void PassCache::KeepUnreadableTry(const std::string& root, const std::map<std::string, DirStamp>& dirs,
                                  int64_t walkStartNs, const std::optional<FileIdentity>& manifest) {
  std::optional<FileIdentity> file = manifest;
  const int64_t now = NowNs();
  if (file && (racyTime(file->mtimeNs, walkStartNs, now) || racyTime(file->ctimeNs, walkStartNs, now))) {
    file = FileIdentity{0, 0, -1, -1, -1};
  }
  unreadableTries_[root] = UnreadableTry{trustedStamps(dirs, walkStartNs), file};
}

bool PassCache::SameUnreadableTry(const std::string& root, const std::map<std::string, DirStamp>& dirs,
                                  const std::optional<FileIdentity>& manifest) const {
  auto it = unreadableTries_.find(root);
  return it != unreadableTries_.end() && it->second.dirs == dirs && it->second.manifest == manifest;
}

void PassCache::ForgetManifest(const std::string& manifestPath) { manifests_.erase(manifestPath); }

IngestPlan PassCache::Plan(const std::string& root) {
  if (auto it = plans_.find(root); it != plans_.end()) {
    const auto& watched = it->second.watched;
    fs::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool same = rootFd.valid() && std::all_of(watched.begin(), watched.end(), [&](const auto& w) {
                        return IdentityAt(rootFd.get(), w.first) == w.second;
                      });
    if (same) return it->second.plan;
    plans_.erase(it);
  }
  auto watched = WatchList(root);
  IngestPlan plan = PlanIngest(root);
  ++plansMade_;
  if (watched) plans_.insert_or_assign(root, KeptPlan{plan, std::move(*watched)});
  return plan;
}

}  // namespace dovrel::collector
