// bench_pass gen <root> <documents>   writes a watched folder of notes and office documents
//                                      in nested folders, with some pictures and a .gitignore
// bench_pass prep <config.json> [<folder>]
//                                      brings every watched folder of the configuration to
//                                      its idle state: each document recorded as extracted
//                                      and ingested, its cards (a document and a concept
//                                      card) filed in its folder's `.wiki`, the folder and
//                                      inventory cards posted (without the pauses between
//                                      posts), so the next pass finds nothing; the documents
//                                      below <folder> (relative) are extracted by the worker
//                                      and filed by the real build in that pass instead
// bench_pass queue <config.json> <n>  queues n takedowns of old names (as a reorganised tree
//                                      leaves them) in every watched folder's manifest
// Prints one line: files written and bytes (gen), tracked documents (prep), or the queue's
// length (queue).
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/timeutil.h"
#include "collector/cards/foldercards.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/cards/wikiindex.h"
#include "collector/engine/direct.h"
#include "collector/sync/config.h"
#include "collector/sync/ingestplan.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"

namespace {

using namespace dovrel;

int Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int Gen(const std::string& root, long docs) {
  std::mt19937_64 rng(20240601);
  static const char* exts[] = {".md", ".md", ".md", ".md", ".txt", ".docx", ".pdf", ".csv"};
  long written = 0;
  uint64_t bytes = 0;
  std::string lastDir;
  auto put = [&](const std::string& rel, const std::string& body) -> bool {
    const std::string abs = path::Join(root, rel);
    if (const std::string dir = path::Dir(abs); dir != lastDir) {
      if (!fs::MkdirAll(dir)) return false;
      lastDir = dir;
    }
    if (!fs::WriteFile(abs, body, 0644)) return false;
    ++written;
    bytes += body.size();
    return true;
  };
  if (!put(".gitignore", "*.log\ntmp/\n")) return Die("cannot write " + root);
  // Twenty documents a folder, in three levels, as a notes library grows.
  for (long i = 0; i < docs; ++i) {
    const std::string dir = fmt::format("area-{:02}/topic-{:03}", (i / 20) % 20, i / 400);
    const std::string rel = fmt::format("{}/doc-{:06}{}", dir, i, exts[rng() % 8]);
    std::string body = fmt::format("# {}\n\n", rel);
    body.append(200 + rng() % 4000, 'x');
    if (!put(rel, body)) return Die("cannot write " + rel);
    if (i % 20 == 0 && !put(fmt::format("{}/img-{:06}.png", dir, i), std::string(3000, 'p'))) {
      return Die("cannot write a picture");
    }
  }
  std::printf("%ld %llu\n", written, static_cast<unsigned long long>(bytes));
  return 0;
}

// Calls edit(sub, root, manifest path, manifest) for every watched folder of the config and
// saves each manifest it changed; the first failure's text, or nothing.
template <typename Edit>
std::optional<std::string> EditManifests(const collector::DirectConfig& cfg, Edit&& edit) {
  for (const auto& acct : cfg.EffectiveAccounts()) {
    const collector::DirectConfig sub = cfg.makeAccountSubConfig(acct);
    for (const auto& folder : sub.Folders()) {
      auto root = path::Abs(folder);
      if (!root) return root.error().text();
      auto manifestPath = path::Abs(sub.manifestPathFor(*root));
      if (!manifestPath) return manifestPath.error().text();
      auto m = collector::LoadManifest(*manifestPath, *root);
      if (!m) return m.error().text();
      if (auto failed = edit(sub, *root, *manifestPath, *m)) return failed;
      if (auto st = m->Save(*manifestPath); !st) return st.error().text();
    }
  }
  return std::nullopt;
}

// Files the document as a build would have, with a document card and a concept card listed
// under their identities; the first failure's text, or nothing.
std::optional<std::string> FileCards(const std::string& root, const std::string& rel, const std::string& hash,
                                     const std::string& day, collector::wikiManifest& wiki) {
  const collector::DocPlace place = collector::docNodeAndPath(root, rel);
  collector::wikiDoc d;
  d.node = place.label();
  d.path = place.path;
  d.doc_id = collector::docIDOf(d.node, d.path);
  d.sha256 = hash.substr(hash.find(':') + 1);  // the manifest's hashes carry their algorithm
  d.status = std::string(collector::kWikiExtracted);
  const std::string base = path::Base(place.path);
  d.card = base.substr(0, base.rfind('.'));
  d.gloss = "筆記庫裡的一份文件。";
  d.tags = {"筆記"};
  d.created = d.updated = day;
  d.concepts = {d.card + " 的主題"};
  for (const std::string& name : {d.card, d.concepts.front()}) {
    const std::string card = collector::wikiCardPath(place.node, name);
    const std::string body = fmt::format("# {}\n\n{}\n", name, d.gloss);
    std::string id;
    if (auto st = collector::writeWikiFile(root, path::Join(root, card), body, &id); !st) return st.error().text();
    d.cards.push_back(card);
    d.card_ids[card] = id;
  }
  wiki.docs.push_back(std::move(d));
  return std::nullopt;
}

int Prep(const std::string& configPath, const std::string& filed) {
  auto loaded = collector::LoadDirectConfig(configPath);
  if (!loaded) return Die(loaded.error().text());
  collector::DirectConfig& cfg = *loaded;
  const int64_t now = timeutil::UnixSeconds(timeutil::SystemNow());
  size_t tracked = 0;
  auto failed = EditManifests(cfg, [&](const collector::DirectConfig& sub, const std::string& root,
                                       const std::string& manifestPath,
                                       collector::Manifest& m) -> std::optional<std::string> {
    collector::ScanOptions opts;
    opts.SkipAbs = {manifestPath, path::Join(root, "CLAUDE.md")};
    opts.Plan = collector::PlanIngest(root);
    auto payload = collector::Scan(root, m, std::move(opts));
    if (!payload) return payload.error().text();
    auto wiki = collector::loadWikiManifest(root);
    if (!wiki) return wiki.error().text();
    const std::string day = timeutil::LocalDate(now);
    for (const auto& [rel, e] : m.entries) {
      if (!filed.empty() && rel.starts_with(filed + "/")) continue;
      if (auto failed = FileCards(root, rel, e.content_hash, day, *wiki)) return failed;
      m.MarkIngestedBy(rel, e.content_hash, now, sub.extractor);
    }
    if (auto st = collector::saveWikiManifest(root, *wiki); !st) return st.error().text();
    if (auto st = collector::regenerateWikiIndexes(root, *wiki); !st) return st.error().text();
    tracked += m.entries.size();
    return std::nullopt;
  });
  if (failed) return Die(*failed);
  // One pass in this process posts the generated cards and files the documents left for it
  // (the worker answers at once); the real collector then finds their hashes stored.
  collector::DirectEnv env;
  env.pacer.delay = std::chrono::milliseconds::zero();
  std::FILE* sink = std::fopen("/dev/null", "w");
  env.out = sink;
  const collector::RunOutcome run = collector::RunDirectOnce(cfg, false, env);
  std::fclose(sink);
  if (run.exitStatus != 0) return Die("the settling pass failed");
  // A pass posts a limited number of folder cards and leaves the rest for the next pass that
  // sees a change: posted now, they are not paid for by the first change a bench measures.
  failed = EditManifests(cfg, [&](const collector::DirectConfig& sub, const std::string& root, const std::string&,
                                  collector::Manifest& m) -> std::optional<std::string> {
    collector::DirectConfig posting = sub;
    for (bool more = true; more;) {
      more = false;
      for (const auto& r : collector::syncFolderCards(posting, root, m, true, false, env.pacer)) {
        if (r.status == collector::result_status::kFailed) return "a folder card was refused: " + r.error;
        more = more || r.status == collector::result_status::kSkipped;
      }
    }
    return std::nullopt;
  });
  if (failed) return Die(*failed);
  std::printf("%zu\n", tracked);
  return 0;
}

int Queue(const std::string& configPath, long n) {
  auto loaded = collector::LoadDirectConfig(configPath);
  if (!loaded) return Die(loaded.error().text());
  collector::DirectConfig& cfg = *loaded;
  size_t queued = 0;
  auto failed = EditManifests(cfg, [&](const collector::DirectConfig&, const std::string&, const std::string&,
                                       collector::Manifest& m) -> std::optional<std::string> {
    for (long i = 0; i < n; ++i) {
      const std::string rel = fmt::format("old-layout/area-{:02}/doc-{:06}.md", i % 20, i);
      m.QueueTakedown(rel, collector::pageNameOf(rel));
    }
    queued += m.pending_takedowns.size();
    return std::nullopt;
  });
  if (failed) return Die(*failed);
  std::printf("%zu\n", queued);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 4) return Gen(argv[2], std::stol(argv[3]));
  if (cmd == "prep" && (argc == 3 || argc == 4)) return Prep(argv[2], argc == 4 ? argv[3] : "");
  if (cmd == "queue" && argc == 4) return Queue(argv[2], std::stol(argv[3]));
  return Die("usage: bench_pass gen <root> <documents> | prep <config.json> [<folder>] | queue <config.json> <n>");
}
