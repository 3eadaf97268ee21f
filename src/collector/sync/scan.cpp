#include "collector/sync/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/template_owned.h"
#include "collector/sync/foldershape.h"

namespace dovrel::collector {

namespace {

constexpr size_t kExcludedDirsShown = 20;
constexpr size_t kSkippedOtherNamesShown = 5;
constexpr std::string_view kMassDeleteMessage =
    "本輪偵測到 {}/{} 個檔案消失（超過 {:.0f}% 門檻）——可能是資料夾未掛載或同步半途。本輪全部「不」下架，請確認資料夾完好後再放行。";
constexpr std::string_view kInvalidNameNotice = "檔名不是有效的 UTF-8，已略過：{}\n";

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::string_view LastElement(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

using Entries = std::map<std::string, ManifestEntry>;

// Word, PowerPoint and Excel keep an owner file ("~$" and the rest of the name) beside a
// document while it is open: a few bytes that are no document, gone when the editor closes.
bool OfficeOwnerFile(std::string_view name) { return name.starts_with("~$"); }

// An entry an earlier version made for an owner file, never ingested: nothing to take down,
// so it leaves without a removal (which could hold the mass-delete guard in a small folder).
bool StrayOwnerEntry(const std::string& rel, const ManifestEntry& e) {
  return OfficeOwnerFile(LastElement(rel)) && e.ingested_hash.empty();
}

// A tracked file as the walk found it. One whose size and modification time are those on
// record (with a content hash on record) is only its manifest entry: in a folder where
// nothing changed no path or hash is copied at all. Any other carries its path and state.
struct SeenFile {
  Entries::const_iterator same;  // the unchanged entry, or the manifest's end
  std::string rel;
  fileState st;
};

// What the walk found, before any comparison with the manifest.
struct WalkResult {
  std::vector<SeenFile> seen;  // walk order
  size_t unchanged = 0;
  std::vector<Warning> warnings;
  std::vector<std::string> invalidNames;
  std::vector<SkippedFile> skipped;
  int64_t skippedOther = 0;
  std::vector<std::string> skippedOtherNames;
  int64_t excludedByPlan = 0;
  std::vector<ExcludedDir> excludedDirs;
  std::vector<UnreadablePath> unreadable;
  std::map<std::string, DirStamp> stampedDirs;
  // Met in the listing but gone by the time they were read: files, and folders ("a/b/").
  std::set<std::string> goneFiles;
  std::vector<std::string> goneDirs;
  bool gone(const std::string& rel) const {
    if (goneFiles.contains(rel)) return true;
    return std::any_of(goneDirs.begin(), goneDirs.end(), [&](const std::string& d) { return rel.starts_with(d); });
  }
};

// Whether what the listing showed at path is no longer there as that kind of thing: a file
// deleted, renamed or swapped for a link, a folder deleted or renamed. Anything else (a
// permission problem, an I/O error) is a real failure of the scan.
bool vanished(const std::string& p, fs::FileType listed) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return listed == fs::FileType::Directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode);
}

// Whether the file listed as name in the folder open as dirFd is no longer a plain file
// there: deleted, renamed, or swapped for a link.
bool vanishedAt(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISREG(st.st_mode);
}

constexpr std::string_view kHashPrefix = "sha256:";

bool OurHash(const std::string& h) {
  return h.size() == kHashPrefix.size() + 64 && h.starts_with(kHashPrefix) &&
         h.find_first_not_of("0123456789abcdef", kHashPrefix.size()) == std::string::npos;
}

// The content hash of the regular file name in the folder open as dirFd.
Result<std::string> hashFileAt(int dirFd, const char* name, const std::string& shown) {
  fs::UniqueFd f(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return Fail(fs::NoFollowError("open", shown, errno));
  hash::Sha256 h;
  if (auto st = fs::ReadChunksFd(f.get(), shown, [&](std::string_view chunk) { h.Update(chunk); }); !st) {
    return Fail(st.error());
  }
  return std::string(kHashPrefix) + h.HexDigest();
}

Result<WalkResult> WalkFolder(const std::string& root, const Manifest& manifest, const ScanOptions& opts) {
  WalkResult out;
  out.seen.reserve(manifest.entries.size());
  // Every entry's full path is root + "/" + its relative path: the paths never tracked are
  // asked for by the relative path, which differs from most others in its first bytes.
  std::set<std::string, std::less<>> skipRel;
  const std::string prefix = root + "/";
  for (const auto& abs : opts.SkipAbs) {
    if (abs.size() > prefix.size() && abs.starts_with(prefix)) skipRel.insert(abs.substr(prefix.size()));
  }
  // The walk meets files nearly in the manifest's order, so the entry after the last one
  // found is tried before a search; a search compares long shared prefixes many times over.
  auto cursor = manifest.entries.end();
  std::optional<Error> failure;
  // A folder below the root that cannot be read fails alone: what the manifest holds below
  // it stays as it is, as for a folder gone since the listing, and the walk goes on.
  auto unreadableDir = [&](const std::string& rel, const Error& e) {
    out.unreadable.push_back({rel, true, e.text()});
    out.goneDirs.push_back(rel + "/");
    return fs::WalkAction::SkipDir;
  };
  auto onError = [&](const fs::WalkEntry& dir, const Error& e) {
    if (dir.rel == ".") {
      failure = e;
      return fs::WalkAction::Stop;
    }
    if (vanished(dir.path, fs::FileType::Directory)) {
      out.goneDirs.push_back(dir.rel + "/");
      return fs::WalkAction::SkipDir;
    }
    return unreadableDir(dir.rel, e);
  };
  auto visit = [&](const fs::WalkEntry& e) -> fs::WalkAction {
    if (e.rel == ".") return fs::WalkAction::Continue;
    const std::string_view name = LastElement(e.rel);
    if (e.type == fs::FileType::Directory) {
      if (!opts.StampDirName.empty() && name == opts.StampDirName) {
        struct stat st;
        const char* base = e.rel.c_str() + (e.rel.size() - name.size());
        if (::fstatat(e.dirFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          const std::string holder = e.rel.size() > name.size() ? e.rel.substr(0, e.rel.size() - name.size() - 1) : "";
          out.stampedDirs[holder] = DirStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                             Ns(st.st_mtim), Ns(st.st_ctim)};
        }
      }
      if (name.starts_with('.')) return fs::WalkAction::SkipDir;
      if (opts.SkipDirNames.contains(std::string(name))) return fs::WalkAction::SkipDir;
      // A name we cannot spell would reach the manifest, the status file and the cards.
      if (!utf8::Valid(name)) {
        out.invalidNames.push_back(e.rel);
        return fs::WalkAction::SkipDir;
      }
      if (skipRel.contains(e.rel)) return fs::WalkAction::SkipDir;
      auto [skips, why] = opts.Plan.SkipsDirWhy(e.rel, e.path, e.dirFd);
      if (skips) {
        out.excludedDirs.push_back({e.rel, why});
        return fs::WalkAction::SkipDir;
      }
      if (opts.BeforeRead) opts.BeforeRead(e.rel);
      if (opts.ReadFault) {
        if (auto st = opts.ReadFault(e.rel); !st) return unreadableDir(e.rel, st.error());
      }
      return fs::WalkAction::Continue;
    }
    if (name.starts_with('.') || OfficeOwnerFile(name)) return fs::WalkAction::Continue;
    if (!utf8::Valid(name)) {
      out.invalidNames.push_back(e.rel);
      return fs::WalkAction::Continue;
    }
    if (!opts.Plan.KeepsFile(e.rel)) {
      ++out.excludedByPlan;
      return fs::WalkAction::Continue;
    }
    if (skipRel.contains(e.rel)) return fs::WalkAction::Continue;
    if (TemplateOwns(e.rel) && !opts.Plan.OverridesTemplateOwned(e.rel)) return fs::WalkAction::Continue;
    const std::string ext = lowerExt(name);
    if (isSupportedDocExt(ext)) {
      // Only regular files are tracked: a link may point anywhere (its target must never be
      // read and sent), and a FIFO or device has no content to hash.
      if (e.type != fs::FileType::Regular) return fs::WalkAction::Continue;
      if (opts.BeforeRead) opts.BeforeRead(e.rel);
      // An editor's lock file comes and goes within a second: a file gone since the listing
      // is simply not there this time, it does not fail the folder. The file is reached from
      // the folder it was listed in, never by path: a folder above swapped for a link since
      // the listing leads nowhere outside.
      // The name ends the relative path, so its bytes are already a C string.
      const char* base = e.rel.c_str() + (e.rel.size() - name.size());
      auto goneNow = [&] {
        if (!vanishedAt(e.dirFd, base)) return false;
        out.goneFiles.insert(e.rel);
        return true;
      };
      // A file that cannot be read fails alone; its entry stays as it is.
      auto unreadableFile = [&](const Error& err) {
        out.unreadable.push_back({e.rel, false, err.text()});
        out.goneFiles.insert(e.rel);
        return fs::WalkAction::Continue;
      };
      struct stat info;
      if (::fstatat(e.dirFd, base, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (goneNow()) return fs::WalkAction::Continue;
        return unreadableFile(fs::ErrnoError("lstat", e.path, err));
      }
      if (!S_ISREG(info.st_mode)) {
        out.goneFiles.insert(e.rel);  // no longer a plain file: not read this time
        return fs::WalkAction::Continue;
      }
      fileState st;
      st.size = info.st_size;
      st.mtime = info.st_mtim.tv_sec;
      auto prev = cursor != manifest.entries.end() && cursor->first == e.rel ? cursor : manifest.entries.find(e.rel);
      if (prev != manifest.entries.end()) cursor = std::next(prev);
      // A stored hash that is not one we wrote (a hand-edited manifest) is never reused: the
      // file is read again, and no event is built from the damaged text.
      if (prev != manifest.entries.end() && OurHash(prev->second.content_hash) && prev->second.size == st.size &&
          prev->second.mtime == st.mtime) {
        out.seen.push_back({prev, {}, {}});
        ++out.unchanged;
        return fs::WalkAction::Continue;
      }
      auto readHash = [&]() -> Result<std::string> {
        if (opts.ReadFault) {
          if (auto st = opts.ReadFault(e.rel); !st) return Fail(st.error());
        }
        return hashFileAt(e.dirFd, base, e.path);
      };
      auto h = readHash();
      if (!h) {
        if (goneNow()) return fs::WalkAction::Continue;
        return unreadableFile(h.error());
      }
      st.hash = std::move(*h);
      out.seen.push_back({manifest.entries.end(), e.rel, std::move(st)});
    } else if (In(unsupportedDocExts, ext)) {
      out.skipped.push_back({e.rel, ext});
    } else {
      ++out.skippedOther;
      if (out.skippedOtherNames.size() < kSkippedOtherNamesShown) out.skippedOtherNames.push_back(e.rel);
    }
    return fs::WalkAction::Continue;
  };
  if (auto st = fs::Walk(root, visit, onError); !st) return Fail(st.error());
  if (failure) return Fail(*failure);
  return out;
}

}  // namespace

Result<std::string> hashFile(const std::string& p) {
  auto hex = fs::Sha256FileHex(p, /*noFollow=*/true);
  if (!hex) return Fail(hex.error());
  return std::string(kHashPrefix) + *hex;
}

int formatPriority(std::string_view p) {
  const std::string ext = lowerExt(LastElement(p));
  for (size_t i = 0; i < formatPriorityOrder.size(); ++i) {
    if (formatPriorityOrder[i] == ext) return static_cast<int>(i);
  }
  return static_cast<int>(formatPriorityOrder.size());
}

std::string dedupStemOf(std::string_view p) {
  std::string_view base = LastElement(p);
  const std::string ext = path::Ext(base);
  base.remove_suffix(ext.size());
  return utf8::AsciiLower(base);
}

namespace {

// The last element without its extension: the stem as dedupStemOf spells it before lowering.
std::string_view RawStem(std::string_view p) {
  const std::string_view base = LastElement(p);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t FoldedHash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(FoldAscii(c))) * 1099511628211ull;
  return static_cast<size_t>(h);
}

bool FoldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// detectFormatDuplicates over paths in lexical order. Nearly every stem belongs to one path,
// so the stems are first compared in place (upper and lower case alike, as the lowered stems
// compare) in a table of their own, and only the stems shared by several paths are copied and
// gathered (in lexical order, each with its paths in lexical order).
std::pair<std::map<std::string, std::string>, std::vector<FormatDuplicate>> FormatDuplicatesOf(
    const std::vector<std::string_view>& paths) {
  std::vector<std::string_view> stems;
  stems.reserve(paths.size());
  for (std::string_view p : paths) stems.push_back(RawStem(p));
  size_t cap = 16;
  while (cap < 2 * stems.size()) cap *= 2;
  std::vector<uint32_t> slots(cap, 0);  // index + 1 of the first path with the stem
  std::vector<bool> shared(stems.size(), false);
  for (size_t i = 0; i < stems.size(); ++i) {
    for (size_t at = FoldedHash(stems[i]) & (cap - 1);; at = (at + 1) & (cap - 1)) {
      if (slots[at] == 0) {
        slots[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (FoldedEqual(stems[slots[at] - 1], stems[i])) {
        shared[slots[at] - 1] = true;
        shared[i] = true;
        break;
      }
    }
  }
  std::map<std::string, std::vector<std::string>> byStem;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (shared[i]) byStem[utf8::AsciiLower(stems[i])].emplace_back(paths[i]);
  }
  std::map<std::string, std::string> losers;
  std::vector<FormatDuplicate> records;
  for (auto& [stem, group] : byStem) {
    std::stable_sort(group.begin(), group.end(), [](const std::string& a, const std::string& b) {
      const int pa = formatPriority(a), pb = formatPriority(b);
      return pa != pb ? pa < pb : a < b;
    });
    for (size_t i = 1; i < group.size(); ++i) {
      losers[group[i]] = group[0];
      records.push_back({group[i], group[0], stem});
    }
  }
  return {std::move(losers), std::move(records)};
}

Event ChangeEvent(const char* type, const std::string& rel, const std::string& hash, int64_t size) {
  Event e;
  e.type = type;
  e.path = rel;
  e.source_hash = hash;
  e.size = size;
  e.r2_key = "raw/" + hash.substr(kHashPrefix.size());
  return e;
}

// Fills in what every scan reports besides its events and entries.
void FinishPayload(TriggerPayload& p, WalkResult& w, ScanOptions& opts, std::vector<FormatDuplicate> duplicates,
                   const std::string& root, const Manifest& manifest, const timeutil::Clock& clock) {
  p.folder_id = manifest.folder_id;
  p.root = root;
  p.generated_at = timeutil::UnixSeconds(clock());
  p.warnings = std::move(w.warnings);
  p.InvalidNames = std::move(w.invalidNames);
  p.Unreadable = std::move(w.unreadable);
  p.StampedDirs = std::move(w.stampedDirs);
  std::sort(w.skipped.begin(), w.skipped.end(),
            [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
  p.Skipped = std::move(w.skipped);
  p.SkippedOther = w.skippedOther;
  p.SkippedOtherNames = std::move(w.skippedOtherNames);
  p.DuplicateFormats = std::move(duplicates);
  p.Plan = std::move(opts.Plan);
  p.ExcludedByPlan = w.excludedByPlan;
  std::sort(w.excludedDirs.begin(), w.excludedDirs.end(),
            [](const ExcludedDir& a, const ExcludedDir& b) { return a.path < b.path; });
  p.ExcludedDirCount = static_cast<int64_t>(w.excludedDirs.size());
  if (w.excludedDirs.size() > kExcludedDirsShown) w.excludedDirs.resize(kExcludedDirsShown);
  p.ExcludedDirs = std::move(w.excludedDirs);
}

}  // namespace

std::pair<std::map<std::string, std::string>, std::vector<FormatDuplicate>> detectFormatDuplicates(
    const std::map<std::string, fileState>& tracked) {
  std::vector<std::string_view> paths;
  paths.reserve(tracked.size());
  for (const auto& [rel, st] : tracked) paths.push_back(rel);
  return FormatDuplicatesOf(paths);
}

Result<TriggerPayload> Scan(const std::string& root, Manifest& manifest, ScanOptions opts,
                            const timeutil::Clock& clock) {
  if (opts.MaxRemovedRatio <= 0) opts.MaxRemovedRatio = 0.4;
  if (opts.Plan.mode.empty()) opts.Plan = PlanIngest(root);
  const size_t n = manifest.entries.size();

  auto walked = WalkFolder(root, manifest, opts);
  if (!walked) return Fail(walked.error());
  WalkResult& w = *walked;

  // Every file the manifest knows, unchanged, and nothing else: the entries stay exactly as
  // they are, and the only events are those the entries still owe (not yet sent, or sent
  // with other content).
  if (w.unchanged == w.seen.size() && w.unchanged == n && w.goneFiles.empty() && w.goneDirs.empty()) {
    std::vector<std::string_view> paths;
    paths.reserve(n);
    bool owing = false;
    for (const auto& [rel, e] : manifest.entries) {
      paths.push_back(rel);
      owing = owing || e.ingested_hash != e.content_hash;
    }
    auto [losers, duplicates] = FormatDuplicatesOf(paths);
    TriggerPayload p;
    if (owing) {
      for (const auto& [rel, e] : manifest.entries) {
        if (e.ingested_hash.empty() && !losers.contains(rel)) {
          p.events.push_back(ChangeEvent("added", rel, e.content_hash, e.size));
        }
      }
      for (const auto& [rel, e] : manifest.entries) {
        if (!e.ingested_hash.empty() && e.ingested_hash != e.content_hash && !losers.contains(rel)) {
          p.events.push_back(ChangeEvent("modified", rel, e.content_hash, e.size));
        }
      }
    }
    manifest.root = root;
    FinishPayload(p, w, opts, std::move(duplicates), root, manifest, clock);
    return p;
  }

  // The walk's order is nearly the lexical one.
  std::map<std::string, fileState> tracked;
  for (SeenFile& f : w.seen) {
    if (f.same != manifest.entries.end()) {
      const ManifestEntry& e = f.same->second;
      tracked.emplace_hint(tracked.end(), f.same->first, fileState{e.content_hash, e.size, e.mtime});
    } else {
      tracked.emplace_hint(tracked.end(), std::move(f.rel), std::move(f.st));
    }
  }
  auto [losers, duplicates] = detectFormatDuplicates(tracked);

  // Both maps are in the same order, so one merge gives each tracked path its manifest entry
  // (none when the path is new) and the manifest paths no longer on disk, in order.
  std::vector<const ManifestEntry*> known;
  known.reserve(tracked.size());
  std::vector<std::string> vanished;
  {
    auto mi = manifest.entries.begin();
    for (const auto& [rel, st] : tracked) {
      int c = -1;
      while (mi != manifest.entries.end() && (c = mi->first.compare(rel)) < 0) {
        if (!w.gone(mi->first) && !StrayOwnerEntry(mi->first, mi->second)) vanished.push_back(mi->first);
        ++mi;
      }
      if (mi != manifest.entries.end() && c == 0) {
        known.push_back(&mi->second);
        ++mi;
      } else {
        known.push_back(nullptr);
      }
    }
    for (; mi != manifest.entries.end(); ++mi) {
      if (!w.gone(mi->first) && !StrayOwnerEntry(mi->first, mi->second)) vanished.push_back(mi->first);
    }
  }

  // New paths: tracked, not losers, unknown to the manifest.
  std::vector<std::string> fresh;
  {
    size_t i = 0;
    for (const auto& [rel, st] : tracked) {
      if (known[i++] == nullptr && !losers.contains(rel)) fresh.push_back(rel);
    }
  }

  // Pair each new path with the first unused vanished path of the same content.
  std::map<std::string, std::vector<std::string>> vanishedByHash;
  for (const auto& rel : vanished) vanishedByHash[manifest.entries.at(rel).content_hash].push_back(rel);
  std::map<std::string, std::string> pairedFrom;  // new path → old path
  std::set<std::string> used;
  TriggerPayload p;
  for (const auto& rel : fresh) {
    auto it = vanishedByHash.find(tracked.at(rel).hash);
    if (it == vanishedByHash.end() || it->second.empty()) continue;
    const std::string old = it->second.front();
    it->second.erase(it->second.begin());
    pairedFrom[rel] = old;
    used.insert(old);
    Event e;
    e.type = "renamed";
    e.path = rel;
    e.old_path = old;
    e.source_hash = tracked.at(rel).hash;
    p.events.push_back(std::move(e));
  }

  {
    size_t i = 0;
    for (const auto& [rel, st] : tracked) {
      const ManifestEntry* me = known[i++];
      if (losers.contains(rel)) continue;
      bool added;
      if (auto pr = pairedFrom.find(rel); pr != pairedFrom.end()) {
        added = manifest.entries.at(pr->second).ingested_hash.empty();
      } else if (me != nullptr) {
        added = me->ingested_hash.empty();
      } else {
        added = true;
      }
      if (added) p.events.push_back(ChangeEvent("added", rel, st.hash, st.size));
    }
  }
  {
    size_t i = 0;
    for (const auto& [rel, st] : tracked) {
      const ManifestEntry* me = known[i++];
      if (losers.contains(rel)) continue;
      if (me != nullptr && !me->ingested_hash.empty() && me->ingested_hash != st.hash) {
        p.events.push_back(ChangeEvent("modified", rel, st.hash, st.size));
      }
    }
  }

  std::vector<std::string> removed;
  for (const auto& rel : vanished) {
    if (!used.contains(rel)) removed.push_back(rel);
  }
  // A removal an earlier pass already saw, whose takedown is still owed, waits queued beside
  // its entry: it did not vanish in this scan, so it does not count towards a mass deletion.
  // Removals seen one by one over passes cut short would otherwise add up to a guard that
  // holds for good.
  const size_t r = static_cast<size_t>(std::count_if(removed.begin(), removed.end(), [&](const std::string& rel) {
    return !manifest.pending_takedowns.contains(rel);
  }));
  const bool guard = n > 0 && static_cast<double>(r) > opts.MaxRemovedRatio * static_cast<double>(n);
  if (guard) {
    Warning g;
    g.code = kMassDeleteGuard;
    g.message = fmt::format(kMassDeleteMessage, r, n, opts.MaxRemovedRatio * 100);
    g.removed_count = static_cast<int64_t>(r);
    g.manifest_count = static_cast<int64_t>(n);
    g.threshold_ratio = opts.MaxRemovedRatio;
    w.warnings.push_back(std::move(g));
  } else {
    for (const auto& rel : removed) {
      Event e;
      e.type = "removed";
      e.path = rel;
      e.source_hash = manifest.entries.at(rel).content_hash;
      p.events.push_back(std::move(e));
    }
  }

  // Rebuild the entries: every tracked file (losers too) with the marks of its previous
  // entry; failure marks only while the content is the one that failed.
  std::map<std::string, ManifestEntry> next;
  size_t ti = 0;
  for (auto& [rel, st] : tracked) {
    ManifestEntry e;
    e.content_hash = std::move(st.hash);  // the walk's states are not looked at again
    e.size = st.size;
    e.mtime = st.mtime;
    const ManifestEntry* prev = known[ti++];
    if (auto pr = pairedFrom.find(rel); pr != pairedFrom.end()) prev = &manifest.entries.at(pr->second);
    if (prev != nullptr) {
      e.ingested_hash = prev->ingested_hash;
      e.ingested_at = prev->ingested_at;
      e.extracted_by = prev->extracted_by;
      if (e.content_hash == prev->content_hash) {
        e.fail_count = prev->fail_count;
        e.last_fail_at = prev->last_fail_at;
        e.next_retry = prev->next_retry;
        e.last_error = prev->last_error;
      }
    }
    next.emplace_hint(next.end(), rel, std::move(e));
  }
  if (!w.goneFiles.empty() || !w.goneDirs.empty()) {
    for (const auto& [rel, e] : manifest.entries) {
      if (w.gone(rel)) next.emplace(rel, e);
    }
  }
  if (guard) {
    for (const auto& rel : removed) next.emplace(rel, manifest.entries.at(rel));
  } else {
    for (const auto& rel : removed) p.RemovedEntries.emplace(rel, std::move(manifest.entries.at(rel)));
  }
  manifest.entries = std::move(next);
  manifest.root = root;
  FinishPayload(p, w, opts, std::move(duplicates), root, manifest, clock);
  return p;
}

json::OrderedJson ToJson(const Event& e) {
  json::OrderedJson o = json::OrderedJson::object();
  o["type"] = e.type;
  o["path"] = e.path;
  if (!e.old_path.empty()) o["old_path"] = e.old_path;
  o["source_hash"] = e.source_hash;
  if (e.size) o["size"] = *e.size;
  if (!e.r2_key.empty()) o["r2_key"] = e.r2_key;
  return o;
}

json::OrderedJson ToJson(const Warning& w) {
  json::OrderedJson o = json::OrderedJson::object();
  o["code"] = w.code;
  o["message"] = w.message;
  if (w.removed_count != 0) o["removed_count"] = w.removed_count;
  if (w.manifest_count != 0) o["manifest_count"] = w.manifest_count;
  if (w.threshold_ratio != 0) o["threshold_ratio"] = w.threshold_ratio;
  return o;
}

json::OrderedJson ToJson(const TriggerPayload& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["schema_version"] = p.schema_version;
  o["folder_id"] = p.folder_id;
  if (!p.root.empty()) o["root"] = p.root;
  if (p.generated_at != 0) o["generated_at"] = p.generated_at;
  json::OrderedJson events = json::OrderedJson::array();
  for (const auto& e : p.events) events.push_back(ToJson(e));
  o["events"] = std::move(events);
  if (!p.warnings.empty()) {
    json::OrderedJson ws = json::OrderedJson::array();
    for (const auto& w : p.warnings) ws.push_back(ToJson(w));
    o["warnings"] = std::move(ws);
  }
  return o;
}

void ReportUnreadable(const TriggerPayload& p, std::FILE* err) {
  for (const UnreadablePath& u : p.Unreadable) {
    std::fputs(fmt::format("{}{}\n", u.dir ? kUnreadableDir : kUnreadableFile, u.error).c_str(), err);
  }
}

void InvalidNameNotices::Report(const TriggerPayload& p) {
  for (const std::string& rel : p.InvalidNames) {
    const std::string full = path::Join(p.root, rel);
    if (!told_.insert(full).second) continue;
    std::fputs(fmt::format(kInvalidNameNotice, utf8::Quote(full)).c_str(), err_);
  }
}

}  // namespace dovrel::collector
