// bench_scan gen <root> <files>          writes a watched folder of that many files: notes and
//                                        documents of varied sizes, a software project with its
//                                        packages and build output, .gitignore'd and hidden folders
// bench_scan first <root> <manifest>     plans and scans against an empty manifest, saves it
// bench_scan rescan <root> <manifest> [passes]
//                                        plans and scans against the saved manifest (nothing
//                                        changed, so nothing may be reported); more passes in
//                                        one process, each on a fresh copy, for profiling
// bench_scan list <root> <manifest> <out> writes the tracked files NUL-separated; prints bytes
// first and rescan print one line of JSON with their own timings.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "collector/sync/ingestplan.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"

namespace {

using namespace dovrel;
using Clock = std::chrono::steady_clock;

int Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// Generation stops at the first failed write.
#define TRY(expr)                \
  do {                           \
    if (auto st_ = (expr); !st_) \
      return st_;                \
  } while (false)

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes the tree. Contents are slices of two shared pools behind a unique first line, so
// every file hashes differently and generation stays disk-bound.
class Generator {
 public:
  Generator(std::string root, long files) : root_(std::move(root)), files_(files), rng_(20240601) {
    binPool_.reserve(kPool);
    while (binPool_.size() < kPool) {
      const uint64_t v = rng_();
      binPool_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    static const char* words[] = {"看板", "團隊", "交付", "週期", "meeting", "在製品", "流程", "roadmap ",
                                  "改善", "每週", "限制", "狀態", " 3.5 ", "2024", "。", "，", "\n",
                                  "# 標題\n", "- item ", "[[連結]] ", "the quarterly plan ", "預算"};
    constexpr size_t nWords = sizeof words / sizeof *words;
    while (textPool_.size() < kPool) textPool_ += words[rng_() % nWords];
  }

  Status Run() {
    const long n = files_;
    auto share = [&](double f) { return static_cast<long>(f * static_cast<double>(n)); };
    // Fractions of the whole; notes take what is left.
    const long journal = share(0.06), txt = share(0.08), docx = share(0.08), pdf = share(0.04),
               sheets = share(0.02), images = share(0.03), legacy = share(0.01), ignored = share(0.04),
               hidden = share(0.03), appDocs = share(0.005), appSrc = share(0.08), modules = share(0.14),
               buildOut = share(0.03), nested = share(0.01);
    long notes = n - (journal + txt + docx + pdf + sheets + images + legacy + ignored + hidden + appDocs +
                      appSrc + modules + buildOut + nested);

    // Root .gitignore: names, suffixes, an anchored folder, a negation, a deep glob.
    TRY(Put(".gitignore",
                   "# local clutter\n*.log\n!important.log\ntmp/\n/archive/private/\n*.bak\n"
                   "drafts/**/secret-*\n.DS_Store\n*.sw[op]\n"));
    // Project files, written one per folder before the counted files.
    TRY(Put("code/app/package.json", "{\n  \"name\": \"app\",\n  \"version\": \"1.0.0\"\n}\n"));
    TRY(Put("code/app/tsconfig.json", "{ \"compilerOptions\": { \"strict\": true } }\n"));
    TRY(Put("code/app/README.md", "# app\n\nThe team's internal dashboard.\n"));
    TRY(Put("code/app/package-lock.json", "{}\n"));
    TRY(Put("code/app/.gitignore", "node_modules/\ndist/\n*.tmp\ncoverage/\n"));
    TRY(Put("code/old-lib/.git/HEAD", "ref: refs/heads/main\n"));

    for (long i = 0; i < notes; ++i) {
      TRY(Text(fmt::format("notes/area-{:02}/topic-{:02}/note-{:05}.md", i % 20, (i / 20) % 17, i),
                      200, 12000));
    }
    for (long i = 0; i < journal; ++i) {
      TRY(Text(fmt::format("日記/{}/{:02}月/{:02}日-{:04}.md", 2015 + i % 10, 1 + (i / 10) % 12,
                                  1 + (i / 120) % 28, i),
                      100, 4000));
    }
    for (long i = 0; i < txt; ++i) {
      TRY(Text(fmt::format("docs/{}/{:02}/report-{:05}.txt", 2016 + i % 9, 1 + (i / 9) % 12, i), 1000,
                      24000));
    }
    for (long i = 0; i < docx; ++i) {
      TRY(Bin(fmt::format("office/dept-{:02}/proj-{:02}/file-{:05}.docx", i % 12, (i / 12) % 15, i),
                     "PK\x03\x04", 10000, 250000));
    }
    for (long i = 0; i < pdf; ++i) {
      TRY(Bin(fmt::format("papers/topic-{:02}/paper-{:05}.pdf", i % 40, i), "%PDF-1.7\n", 20000,
                     1000000));
    }
    static const char* sheetExts[] = {".csv", ".xlsx", ".pptx"};
    for (long i = 0; i < sheets; ++i) {
      const char* ext = sheetExts[i % 3];
      const std::string rel = fmt::format("office/sheets/q{}/data-{:05}{}", i % 8, i, ext);
      TRY(ext[1] == 'c' ? Text(rel, 500, 50000) : Bin(rel, "PK\x03\x04", 8000, 300000));
    }
    // Seen by the scan but not hashed.
    for (long i = 0; i < images; ++i) {
      TRY(Bin(fmt::format("notes/area-{:02}/attachments/img-{:05}.png", i % 20, i), "\x89PNG", 5000,
                     150000));
    }
    static const char* legacyExts[] = {".doc", ".rtf", ".key", ".epub"};
    for (long i = 0; i < legacy; ++i) {
      TRY(Bin(fmt::format("office/legacy/old-{:05}{}", i, legacyExts[i % 4]), "", 2000, 60000));
    }
    // Excluded by the root .gitignore.
    for (long i = 0; i < ignored; ++i) {
      switch (i % 4) {
        case 0: TRY(Text(fmt::format("tmp/scratch-{:02}/t-{:05}.md", i % 30, i), 100, 3000)); break;
        case 1: TRY(Text(fmt::format("notes/area-{:02}/sync-{:05}.log", i % 20, i), 100, 3000)); break;
        case 2: TRY(Text(fmt::format("archive/private/{:02}/p-{:05}.txt", i % 25, i), 100, 3000)); break;
        default: TRY(Text(fmt::format("docs/backup/r-{:05}.md.bak", i), 100, 3000)); break;
      }
    }
    // Hidden folders and files.
    for (long i = 0; i < hidden; ++i) {
      switch (i % 3) {
        case 0: TRY(Text(fmt::format(".obsidian/plugins/p-{:03}/data-{:05}.json", i % 60, i), 50, 2000)); break;
        case 1: TRY(Text(fmt::format(".trash/{:02}/deleted-{:05}.md", i % 30, i), 100, 4000)); break;
        default: TRY(Text(fmt::format("notes/area-{:02}/.cache/c-{:05}.md", i % 20, i), 50, 1000)); break;
      }
    }
    // The software project: its docs and sources are walked; packages and build output are not.
    for (long i = 0; i < appDocs; ++i) {
      TRY(Text(fmt::format("code/app/docs/guide-{:04}.md", i), 500, 8000));
    }
    static const char* srcExts[] = {".ts", ".tsx", ".ts", ".css", ".json"};
    for (long i = 0; i < appSrc; ++i) {
      TRY(Text(fmt::format("code/app/src/module-{:02}/part-{:02}/unit-{:05}{}", i % 25, (i / 25) % 16, i,
                                  srcExts[i % 5]),
                      200, 6000));
    }
    static const char* pkgFiles[] = {"index.js", "README.md", "package.json", "lib/core.js", "lib/util.js",
                                     "lib/types.d.ts", "CHANGELOG.md", "LICENSE"};
    for (long i = 0; i < modules; ++i) {
      TRY(Text(fmt::format("code/app/node_modules/pkg-{:04}/{}", i / 8, pkgFiles[i % 8]), 100, 6000));
    }
    for (long i = 0; i < buildOut; ++i) {
      TRY(Text(fmt::format("code/app/build/static/chunk-{:05}.js", i), 500, 20000));
    }
    for (long i = 0; i < nested; ++i) {
      TRY(Text(fmt::format("code/old-lib/{}/f-{:05}.md", i % 2 == 0 ? "docs" : "src", i), 100, 3000));
    }
    return {};
  }

  long written() const { return written_; }
  uint64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kPool = 8 << 20;

  // Sizes spread evenly on a log scale: many small files, a few large ones.
  size_t Size(size_t lo, size_t hi) {
    std::uniform_real_distribution<double> d(std::log(static_cast<double>(lo)), std::log(static_cast<double>(hi)));
    return static_cast<size_t>(std::exp(d(rng_)));
  }

  Status Text(const std::string& rel, size_t lo, size_t hi) { return Fill(rel, "", textPool_, lo, hi); }
  Status Bin(const std::string& rel, std::string_view magic, size_t lo, size_t hi) {
    return Fill(rel, magic, binPool_, lo, hi);
  }

  Status Fill(const std::string& rel, std::string_view magic, const std::string& pool, size_t lo, size_t hi) {
    std::string body(magic);
    body += fmt::format("{}\n", rel);
    const size_t want = std::max(Size(lo, hi), body.size());
    size_t left = want - body.size();
    while (left > 0) {
      const size_t take = std::min(left, pool.size() / 2);
      const size_t at = rng_() % (pool.size() - take);
      body.append(pool, at, take);
      left -= take;
    }
    return Put(rel, body);
  }

  Status Put(const std::string& rel, std::string_view body) {
    const std::string abs = path::Join(root_, rel);
    const std::string dir = path::Dir(abs);
    if (dir != lastDir_) {
      TRY(fs::MkdirAll(dir));
      lastDir_ = dir;
    }
    TRY(fs::WriteFile(abs, body, 0644));
    ++written_;
    bytes_ += body.size();
    return {};
  }

  std::string root_;
  long files_;
  std::mt19937_64 rng_;
  std::string binPool_, textPool_;
  std::string lastDir_;
  long written_ = 0;
  uint64_t bytes_ = 0;
};

struct Pass {
  double planMs = 0, scanMs = 0;
  dovrel::collector::TriggerPayload payload;
};

// One pass as the collector runs it: plan the folder, then scan it against the manifest.
Result<Pass> PlanAndScan(const std::string& root, const std::string& manifestPath, collector::Manifest& m) {
  Pass p;
  const auto t0 = Clock::now();
  collector::ScanOptions opts;
  opts.SkipAbs = {manifestPath, path::Join(root, "CLAUDE.md")};
  opts.Plan = collector::PlanIngest(root);
  const auto t1 = Clock::now();
  auto payload = collector::Scan(root, m, std::move(opts));
  const auto t2 = Clock::now();
  if (!payload) return Fail(payload.error());
  p.planMs = Ms(t0, t1);
  p.scanMs = Ms(t1, t2);
  p.payload = std::move(*payload);
  return p;
}

int Report(const Pass& p, const collector::Manifest& m, double loadMs, double saveMs) {
  uint64_t bytes = 0;
  for (const auto& [rel, e] : m.entries) bytes += static_cast<uint64_t>(e.size);
  json::OrderedJson o = json::OrderedJson::object();
  o["mode"] = p.payload.Plan.mode;
  o["tracked"] = m.entries.size();
  o["bytes"] = bytes;
  o["events"] = p.payload.events.size();
  o["warnings"] = p.payload.warnings.size();
  o["excluded_dirs"] = p.payload.ExcludedDirCount;
  o["excluded_by_plan"] = p.payload.ExcludedByPlan;
  o["skipped_other"] = p.payload.SkippedOther;
  o["load_ms"] = loadMs;
  o["plan_ms"] = p.planMs;
  o["scan_ms"] = p.scanMs;
  o["save_ms"] = saveMs;
  std::printf("%s\n", o.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) {
    Generator g(argv[2], std::stol(argv[3]));
    if (auto st = g.Run(); !st) return Die(st.error().text());
    std::printf("%ld %llu\n", g.written(), static_cast<unsigned long long>(g.bytes()));
    return 0;
  }
  if ((mode == "first" && argc == 4) || (mode == "rescan" && (argc == 4 || argc == 5))) {
    const std::string root = argv[2], manifestPath = argv[3];
    const auto t0 = Clock::now();
    auto m = collector::LoadManifest(manifestPath, root);
    if (!m) return Die(m.error().text());
    const auto t1 = Clock::now();
    if (mode == "first" && !m->entries.empty()) return Die("first scan needs an absent manifest");
    if (mode == "rescan" && m->entries.empty()) return Die("rescan needs the first scan's manifest");
    const long passes = argc == 5 ? std::stol(argv[4]) : 1;
    for (long i = 1; i < passes; ++i) {
      collector::Manifest copy = *m;
      if (auto p = PlanAndScan(root, manifestPath, copy); !p) return Die(p.error().text());
    }
    auto pass = PlanAndScan(root, manifestPath, *m);
    if (!pass) return Die(pass.error().text());
    double saveMs = 0;
    if (mode == "first") {
      // Every file counts as sent, as after the pass that follows a first scan; a file never
      // sent would be announced again by every later pass.
      for (const auto& [rel, e] : m->entries) m->MarkIngestedBy(rel, e.content_hash, 1717200000, "workers-ai");
      const auto s0 = Clock::now();
      if (auto st = m->Save(manifestPath); !st) return Die(st.error().text());
      saveMs = Ms(s0, Clock::now());
    } else if (!pass->payload.events.empty()) {
      return Die(fmt::format("unchanged folder reported {} events", pass->payload.events.size()));
    }
    return Report(*pass, *m, Ms(t0, t1), saveMs);
  }
  if (mode == "list" && argc == 5) {
    const std::string root = argv[2];
    auto m = collector::LoadManifest(argv[3], root);
    if (!m) return Die(m.error().text());
    std::string out;
    uint64_t bytes = 0;
    for (const auto& [rel, e] : m->entries) {
      out += path::Join(root, rel);
      out += '\0';
      bytes += static_cast<uint64_t>(e.size);
    }
    if (auto st = fs::WriteFile(argv[4], out, 0644); !st) return Die(st.error().text());
    std::printf("%zu %llu\n", m->entries.size(), static_cast<unsigned long long>(bytes));
    return 0;
  }
  return Die(
      "usage: bench_scan gen <root> <files> | first <root> <manifest> | rescan <root> <manifest> | "
      "list <root> <manifest> <out>");
}
