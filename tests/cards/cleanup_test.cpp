// Cleanup: what a plan deletes and keeps over fixture trees, applying with failed deletes
// and with the tree changing under it, the command's report and JSON, and a property run
// over random trees: whatever a user put there survives byte for byte.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/json.h"
#include "base/path.h"
#include "collector/cards/cleanup.h"
#include "collector/cards/cleanup_cli.h"
#include "collector/cards/wiki_manifest.h"
#include "collector/sync/repoguard.h"
#include "support/process.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

// ---- Fixture texts ------------------------------------------------------------------------

const std::string kWsMarker(workspaceIgnoreMarker);
// Both markers are built from the collector's own constants, so the fixtures write exactly the
// bytes the planner compares against.
const std::string kWikiMarker(wikiIgnoreMarker);

// The evidence and reason texts below are the exact strings the planner attaches; EvidenceTag and
// ReasonTag map each back to a short name, so a single changed byte shows up in a failure as a "?"
// tag with the full text.
const std::string kEvWorkspace = "目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「整個資料夾可以安全刪除」）";
const std::string kEvWikiMarker =
    "目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）";
const std::string kEvWikiManifest = "目錄裡有我們寫的 manifest.json（wiki 帳本，記著每張卡對應哪份原稿）";
const std::string kEvMarked = "檔名帶 dovrel- 標記——daemon 產生的每個檔都帶這個前綴（machinemark 規約）";

const std::string kWhyWatched = "這個資料夾也還在同步清單裡，它底下的東西留給它自己管";
const std::string kWhyStillWatched =
    "這個資料夾（或包著它的資料夾）還在別的同步清單裡（另一個知識庫帳號或另一個看守資料夾還在用），裡面的東西一個都不刪";
const std::string kWhyOwn =
    "這是 Dovrel RAG 自己的資料夾（設定檔、帳本、同步狀態都在這裡），不管清理哪個資料夾都不碰它和裡面的任何東西";
const std::string kWhyHoldsOwn = "這個目錄裡面有 Dovrel RAG 自己的資料夾（設定檔、帳本、同步狀態），所以整個留著不動";
const std::string kWhyAppFiles =
    "這個 .dovrel-rag 裡有 Dovrel RAG 自己的檔案（設定檔、帳本、同步狀態或機器識別），是某個 Dovrel RAG "
    "的資料夾，不管清理哪個資料夾都不碰它和裡面的任何東西";
const std::string kWhyWsUnproven =
    "這個 .dovrel-rag 目錄裡沒有我們寫的 .gitignore 宣告，認不出是不是我們建的，所以不動它";
const std::string kWhyLegacy =
    "這裡面是以前從你的資料夾搬進來的檔案（不是我們產生的），所有權判不了，一律留著讓你自己處理";
const std::string kWhySymlink = "這是一條捷徑（symlink），不碰";
const std::string kWhyWikiUnproven =
    "這個 .wiki 目錄裡既沒有我們寫的 .gitignore、也沒有我們的 manifest.json，認不出是不是我們建的，所以不動它";
const std::string kWhyForeign = "這個檔不在我們的帳本上、也沒有 dovrel- 標記——可能是你自己放進來的，留著";
const std::string kWhyForeignDir = "這是一個資料夾——我們在 .wiki 裡只寫檔案，它不是我們建的，整個留著";

// The failure text apply reports when it finds a link where a planned entry was.
const std::string kFailSymlink = "這是一條捷徑（symlink），沒有刪";

// A wiki manifest as our writer saves it, listing one document with the given cards.
std::string Manifest(const std::vector<std::string>& cards) {
  // The document id comes from docIDOf over node and path, so the record passes the strict checks
  // ManifestProof exercises; the cards are written as given, which lets cases list paths that
  // climb out or are blank.
  wikiManifest m;
  wikiDoc d;
  d.node = "(根)";
  d.path = "a.md";
  d.doc_id = docIDOf(d.node, d.path);
  d.status = "extracted";
  d.cards = cards;
  m.docs.push_back(d);
  return encodeWikiManifest(m);
}

// ---- Tree building ----------------------------------------------------------------------

struct Tree {
  std::string root;
  // Every helper joins rel to the root with a slash, so an empty rel names the root itself; link
  // and fifo create the parent folders first because symlink and mkfifo do not.
  void file(const std::string& rel, const std::string& data) const { testing::WriteFile(root + "/" + rel, data); }
  void dir(const std::string& rel) const { std::filesystem::create_directories(root + "/" + rel); }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    // An ASSERT failing here returns only from this helper; the calling test goes on.
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  void fifo(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    ASSERT_EQ(::mkfifo((root + "/" + rel).c_str(), 0644), 0) << rel;
  }
  bool exists(const std::string& rel) const { return fs::Exists(root + "/" + rel); }
};

// A proven wiki folder holding only our own files.
void OwnWiki(const Tree& t, const std::string& dir) {
  // These three files make a folder proven by the marker and holding nothing foreign, which the
  // planner removes as one wiki-dir item.
  t.file(dir + "/.gitignore", kWikiMarker);
  t.file(dir + "/00-INDEX.md", "# 00-INDEX\n\n## 文件\n");
  t.file(dir + "/dovrel-card.md", "card\n");
}

// ---- Plan summaries: every text is compared whole, so a changed byte shows as "?" -------

std::string EvidenceTag(const std::string& e) {
  if (e == kEvWorkspace) return "ws";
  if (e == kEvWikiMarker) return "marker";
  if (e == kEvWikiManifest) return "manifest";
  if (e == kEvMarked) return "mark";
  return "?" + e;
}

// The unreadable reason embeds the read error, so it is matched only by its fixed start and end.
std::string ReasonTag(const std::string& r) {
  if (r == kWhyWatched) return "watched";
  if (r == kWhyStillWatched) return "still-watched";
  if (r == kWhyOwn) return "own";
  if (r == kWhyHoldsOwn) return "holds-own";
  if (r == kWhyAppFiles) return "app-files";
  if (r == kWhyWsUnproven) return "ws-unproven";
  if (r == kWhyLegacy) return "legacy";
  if (r == kWhySymlink) return "symlink";
  if (r == kWhyWikiUnproven) return "wiki-unproven";
  if (r == kWhyForeign) return "foreign";
  if (r == kWhyForeignDir) return "foreign-dir";
  if (r.starts_with("讀不到這個目錄的內容（") && r.ends_with("），所以不動它")) return "unreadable";
  return "?" + r;
}

std::vector<std::string> Removes(const CleanupPlan& p) {
  std::vector<std::string> out;
  for (const auto& i : p.Remove) {
    // Each removal becomes "rel kind dir|file tag", for example ".dovrel-rag workspace dir ws", so
    // rows compare as whole strings in plan order.
    out.push_back(i.Rel + " " + i.Kind + (i.IsDir ? " dir " : " file ") + EvidenceTag(i.Evidence));
  }
  return out;
}

std::vector<std::string> Keeps(const CleanupPlan& p) {
  std::vector<std::string> out;
  // Each kept entry becomes "rel tag", for example "w watched".
  for (const auto& k : p.Keep) out.push_back(k.Rel + " " + ReasonTag(k.Reason));
  return out;
}

// ---- The planning table -----------------------------------------------------------------

struct PlanCase {
  std::string name;
  std::function<void(const Tree&)> build;
  // Watched folders for this case; a keep path inside the root shows up as "watched", one at or
  // above the root as "still-watched".
  std::vector<std::string> keep;  // relative to the root; "/abs" passes as is
  std::vector<std::string> removes;
  std::vector<std::string> keeps;
};

std::vector<PlanCase> PlanCases() {
  // Each row builds a tree, then lists in plan order what is removed and what is kept with its
  // reason; a tree with nothing of ours yields neither list, not even keep entries for the user's
  // files.
  return {
      {"user files only", [](const Tree& t) {
         t.file("notes/a.md", "a");
         t.file("system-dev/wiki/cards/mine.md", "unmarked");
         // A marked name outside the root's cards folder is not ours.
         t.file("dovrel-top.md", "a marked name outside the cards folder");
       }, {}, {}, {}},

      {"workspace with the exact marker", [](const Tree& t) {
         // With the exact marker the workspace goes as one item, whatever is inside it.
         t.file(".dovrel-rag/.gitignore", kWsMarker);
         t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "p");
       }, {}, {".dovrel-rag workspace dir ws"}, {}},
      {"workspace marker one byte short", [](const Tree& t) {
         // A marker off by one byte in length or content proves nothing, so the whole workspace is
         // kept as unproven rather than partly deleted.
         t.file(".dovrel-rag/.gitignore", kWsMarker.substr(0, kWsMarker.size() - 1));
       }, {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace marker one byte long", [](const Tree& t) {
         t.file(".dovrel-rag/.gitignore", kWsMarker + "\n");
       }, {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace marker one byte changed", [](const Tree& t) {
         std::string m = kWsMarker;
         m[m.size() - 2] = '?';
         t.file(".dovrel-rag/.gitignore", m);
       }, {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace without a marker", [](const Tree& t) { t.file(".dovrel-rag/state.json", "{}"); },
       {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace marker reached through a link", [](const Tree& t) {
         t.file("elsewhere/.gitignore", kWsMarker);
         // A marker reached through a symlink, or a FIFO in the marker's place, proves nothing
         // either.
         t.link(".dovrel-rag/.gitignore", t.root + "/elsewhere/.gitignore");
       }, {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace marker that is a FIFO", [](const Tree& t) { t.fifo(".dovrel-rag/.gitignore"); },
       {}, {}, {".dovrel-rag ws-unproven"}},
      {"workspace with an empty legacy-template", [](const Tree& t) {
         t.file(".dovrel-rag/.gitignore", kWsMarker);
         // An empty legacy-template does not stop the workspace going whole.
         t.dir(".dovrel-rag/legacy-template");
       }, {}, {".dovrel-rag workspace dir ws"}, {}},
      {"workspace with a legacy-template file", [](const Tree& t) {
         t.file(".dovrel-rag/.gitignore", kWsMarker);
         // A file in legacy-template splits the workspace: each other top-level entry is planned
         // on its own, while the legacy folder and the link stay.
         t.file(".dovrel-rag/legacy-template/CLAUDE.md", "moved here by tidying");
         t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "p");
         t.file(".dovrel-rag/state.json", "{}");
         t.link(".dovrel-rag/shortcut", "/");
       }, {},
       {".dovrel-rag/.gitignore work-file file ws", ".dovrel-rag/state.json work-file file ws",
        ".dovrel-rag/wiki work-file dir ws"},
       {".dovrel-rag/legacy-template legacy", ".dovrel-rag/shortcut symlink"}},

      {"wiki with the marker and only own files", [](const Tree& t) {
         OwnWiki(t, "docs/.wiki");
         // A timestamped backup of one of our cards is ours too, so the folder still goes whole.
         t.file("docs/.wiki/dovrel-card.md.bak-1712345678901234567", "old card");
       }, {}, {"docs/.wiki wiki-dir dir marker"}, {}},
      {"wiki proven by its manifest alone", [](const Tree& t) {
         // A valid manifest alone proves the folder, and the evidence then names the manifest.
         t.file(".wiki/manifest.json", Manifest({".wiki/Concept.md"}));
         t.file(".wiki/Concept.md", "listed in the manifest");
         t.file(".wiki/00-INDEX.md", "# 00-INDEX\n");
       }, {}, {".wiki wiki-dir dir manifest"}, {}},
      {"wiki with one user file", [](const Tree& t) {
         OwnWiki(t, "docs/.wiki");
         // One foreign file turns the whole-folder item into one item per own file, in name order,
         // with the foreign file kept.
         t.file("docs/.wiki/my-notes.md", "mine");
       }, {},
       {"docs/.wiki/.gitignore wiki-file file marker", "docs/.wiki/00-INDEX.md wiki-file file marker",
        "docs/.wiki/dovrel-card.md wiki-file file marker"},
       {"docs/.wiki/my-notes.md foreign"}},
      {"wiki with a subfolder", [](const Tree& t) {
         OwnWiki(t, ".wiki");
         // A subfolder inside a wiki is never ours, even under a marked name.
         t.file(".wiki/dovrel-sub/x.md", "x");
       }, {},
       {".wiki/.gitignore wiki-file file marker", ".wiki/00-INDEX.md wiki-file file marker",
        ".wiki/dovrel-card.md wiki-file file marker"},
       {".wiki/dovrel-sub foreign-dir"}},
      {"wiki whose marker the user deleted, without a manifest", [](const Tree& t) {
         // Without marker or manifest, the cards inside prove nothing and the whole wiki is kept.
         t.file("sub/.wiki/00-INDEX.md", "# 00-INDEX\n");
         t.file("sub/.wiki/dovrel-card.md", "card");
       }, {}, {}, {"sub/.wiki wiki-unproven"}},
      {"wiki marker one byte short", [](const Tree& t) {
         t.file(".wiki/.gitignore", kWikiMarker.substr(1));
         t.file(".wiki/dovrel-card.md", "card");
       }, {}, {}, {".wiki wiki-unproven"}},
      {"wiki marker one byte long", [](const Tree& t) {
         t.file(".wiki/.gitignore", kWikiMarker + " ");
       }, {}, {}, {".wiki wiki-unproven"}},
      {"wiki marker and manifest that are FIFOs", [](const Tree& t) {
         t.fifo(".wiki/.gitignore");
         t.fifo(".wiki/manifest.json");
       }, {}, {}, {".wiki wiki-unproven"}},
      {"wiki with a wrong marker but our manifest", [](const Tree& t) {
         // A wrong .gitignore is foreign, but a valid manifest still proves the folder, so the
         // evidence switches to the manifest and the .gitignore stays.
         t.file(".wiki/.gitignore", "*\n");
         t.file(".wiki/manifest.json", Manifest({}));
         t.file(".wiki/dovrel-card.md", "card");
       }, {},
       {".wiki/dovrel-card.md wiki-file file manifest", ".wiki/manifest.json wiki-file file manifest"},
       {".wiki/.gitignore foreign"}},

      {"backups with and without their card", [](const Tree& t) {
         OwnWiki(t, ".wiki");
         // A .bak- backup, with digits or none, is ours when its card's name is ours;
         // gone.md.bak-17 has neither a card nor the mark, so it stays, while
         // dovrel-gone.md.bak-18 carries the mark itself.
         t.file(".wiki/dovrel-card.md.bak-17", "older");
         t.file(".wiki/gone.md.bak-17", "its card is gone");
         t.file(".wiki/dovrel-gone.md.bak-18", "marked itself");
         t.file(".wiki/dovrel-card.md.bak-", "no digits");
       }, {},
       {".wiki/.gitignore wiki-file file marker", ".wiki/00-INDEX.md wiki-file file marker",
        ".wiki/dovrel-card.md wiki-file file marker", ".wiki/dovrel-card.md.bak- wiki-file file marker",
        ".wiki/dovrel-card.md.bak-17 wiki-file file marker", ".wiki/dovrel-gone.md.bak-18 wiki-file file marker"},
       {".wiki/gone.md.bak-17 foreign"}},
      {"a user's folder named like a backup", [](const Tree& t) {
         OwnWiki(t, ".wiki");
         t.file(".wiki/Concept.md", "listed");
         t.file(".wiki/manifest.json", Manifest({".wiki/Concept.md"}));
         // A folder named like a backup is the user's; Concept.md goes because the manifest lists
         // it, and with both proofs present the marker is named as evidence.
         t.file(".wiki/Concept.md.bak-20240101/keep-me.txt", "a user's folder");
       }, {},
       {".wiki/.gitignore wiki-file file marker", ".wiki/00-INDEX.md wiki-file file marker",
        ".wiki/Concept.md wiki-file file marker", ".wiki/dovrel-card.md wiki-file file marker",
        ".wiki/manifest.json wiki-file file marker"},
       {".wiki/Concept.md.bak-20240101 foreign-dir"}},
      {"a link named like a backup", [](const Tree& t) {
         OwnWiki(t, ".wiki");
         t.file("elsewhere.md", "target");
         // A link is never removed inside a wiki, even under a backup's name.
         t.link(".wiki/dovrel-card.md.bak-5", t.root + "/elsewhere.md");
       }, {},
       {".wiki/.gitignore wiki-file file marker", ".wiki/00-INDEX.md wiki-file file marker",
        ".wiki/dovrel-card.md wiki-file file marker"},
       {".wiki/dovrel-card.md.bak-5 symlink"}},
      {"an index whose first line was changed", [](const Tree& t) {
         t.file(".wiki/.gitignore", kWikiMarker);
         // 00-INDEX.md is ours only when its first line is exactly "# 00-INDEX"; a changed
         // heading, or one cut short, keeps the file.
         t.file(".wiki/00-INDEX.md", "# My index\n");
         t.file("a/.wiki/.gitignore", kWikiMarker);
         t.file("a/.wiki/00-INDEX.md", "# 00-INDE");
       }, {},
       {".wiki/.gitignore wiki-file file marker", "a/.wiki/.gitignore wiki-file file marker"},
       {".wiki/00-INDEX.md foreign", "a/.wiki/00-INDEX.md foreign"}},
      {"manifest cards make unmarked files own, but never climb out", [](const Tree& t) {
         // The root manifest's card paths are matched as listed after trimming spaces, so
         // Concept.md becomes ours; paths with `..`, absolute paths and blanks prove nothing, so
         // Two.md stays foreign.
         t.file(".wiki/manifest.json",
                Manifest({" docs/.wiki/Concept.md ", "../outside.md", "/etc/passwd", "docs/.wiki/../.wiki/Two.md", ""}));
         t.file("docs/.wiki/.gitignore", kWikiMarker);
         t.file("docs/.wiki/Concept.md", "listed");
         t.file("docs/.wiki/Two.md", "listed only through ..");
       }, {},
       {".wiki wiki-dir dir manifest", "docs/.wiki/.gitignore wiki-file file marker",
        "docs/.wiki/Concept.md wiki-file file marker"},
       {"docs/.wiki/Two.md foreign"}},

      {"marked cards in the root's cards folder only", [](const Tree& t) {
         // Marked cards go only under the root's own system-dev/wiki/cards, at any depth; the mark
         // is case-sensitive, and links and FIFOs there are passed over without a keep entry.
         t.file("system-dev/wiki/cards/dovrel-a.md", "a");
         t.file("system-dev/wiki/cards/deep/dovrel-b.md", "b");
         t.file("system-dev/wiki/cards/mine.md", "unmarked: not ours, not listed");
         t.file("system-dev/wiki/cards/Dovrel-c.md", "the mark counts letter case");
         t.file("sub/system-dev/wiki/cards/dovrel-d.md", "a sub-folder's cards folder");
         t.file("elsewhere.md", "target");
         t.link("system-dev/wiki/cards/dovrel-link.md", t.root + "/elsewhere.md");
         t.fifo("system-dev/wiki/cards/dovrel-fifo");
       }, {},
       {"system-dev/wiki/cards/deep/dovrel-b.md marked-card file mark",
        "system-dev/wiki/cards/dovrel-a.md marked-card file mark"},
       {}},
      {"hidden folders are never entered", [](const Tree& t) {
         // Nothing under a hidden folder is planned, proven or not, and nothing there is listed as
         // kept.
         OwnWiki(t, ".hidden/.wiki");
         t.file(".hidden/.dovrel-rag/.gitignore", kWsMarker);
         t.file(".hidden/system-dev/wiki/cards/dovrel-a.md", "a");
       }, {}, {}, {}},
      {"wiki and workspace that are links", [](const Tree& t) {
         // Links named .wiki, .dovrel-rag or system-dev are not followed; the real folders are
         // found under their own paths instead.
         OwnWiki(t, "real/.wiki");
         t.file("real/.dovrel-rag/.gitignore", kWsMarker);
         t.link(".wiki", t.root + "/real/.wiki");
         t.link(".dovrel-rag", t.root + "/real/.dovrel-rag");
         t.link("system-dev", t.root + "/real");
       }, {}, {"real/.dovrel-rag workspace dir ws", "real/.wiki wiki-dir dir marker"}, {}},

      {"a nested watched folder is kept whole", [](const Tree& t) {
         // The watched folder w stays whole with its workspace, and w/inner, lying inside w, adds
         // no entry of its own.
         OwnWiki(t, "w/.wiki");
         t.file("w/.dovrel-rag/.gitignore", kWsMarker);
         OwnWiki(t, "x/.wiki");
       }, {"w", "w/inner"}, {"x/.wiki wiki-dir dir marker"}, {"w watched"}},
      {"keep entries beside the root have no effect", [](const Tree& t) {
         // Keep paths beside the root change nothing inside it.
         OwnWiki(t, ".wiki");
       }, {"../elsewhere", "../root-other"}, {".wiki wiki-dir dir marker"}, {}},
      // Another account's pass still files cards here and lists them in these manifests.
      {"the root watched by another account is kept whole", [](const Tree& t) {
         // Keeping the root itself keeps everything below it, even a manifest-proven wiki and
         // marked cards.
         OwnWiki(t, ".wiki");
         t.file(".wiki/manifest.json", Manifest({".wiki/Concept.md"}));
         t.file(".wiki/Concept.md", "another account's card");
         t.file("system-dev/wiki/cards/dovrel-p.md", "p");
       }, {"."}, {}, {". still-watched"}},
      {"a watched folder holding the root keeps it whole", [](const Tree& t) {
         OwnWiki(t, "docs/.wiki");
       }, {"..", "/"}, {}, {". still-watched"}},
  };
}

TEST(CleanupPlan, Table) {
  for (const PlanCase& c : PlanCases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const Tree t{d / "root"};
    // The empty rel creates the root folder before the case builds into it.
    t.dir("");
    c.build(t);
    std::vector<std::string> keep;
    // Relative keep entries are joined to the root; entries starting with a slash pass unchanged.
    for (const auto& k : c.keep) keep.push_back(k.starts_with("/") ? k : t.root + "/" + k);
    auto plan = PlanCleanup(t.root, keep);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->Root, t.root);
    EXPECT_THAT(Removes(*plan), ElementsAreArray(c.removes));
    EXPECT_THAT(Keeps(*plan), ElementsAreArray(c.keeps));
  }
}

TEST(CleanupPlan, MarkerConstantsHaveTheirSizes) {
  // These pin the marker lengths, on which the byte counts in CountsFilesAndBytes and the Json
  // test rely.
  EXPECT_EQ(kWsMarker.size(), 281u);
  EXPECT_EQ(kWikiMarker.size(), 169u);
}

// Which manifests prove a wiki folder: the record's types are checked strictly, the version
// must be at least 1 as written, and each document names its node and id.
TEST(CleanupPlan, ManifestProof) {
  // A document record that passes on its own; the cases extend it or break one field.
  const std::string doc = R"j({"node":"(根)","path":"a.md","doc_id":"0123456789abcdef","status":"extracted")j";
  struct Case {
    std::string text;
    bool ours;
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"docs":[]})", true},
      {R"({"version":1})", true},
      {R"({"version":2,"docs":null,"extra":{"x":[1]}})", true},
      {R"({"version":1,"docs":[)" + doc + R"(,"tags":["t"],"concepts":[],"cards":[".wiki/x.md"],"future":1}]})", true},
      {R"({"version":0,"docs":[]})", false},
      {R"({"docs":[]})", false},
      {R"({"version":"1","docs":[]})", false},
      {R"({"version":1.5,"docs":[]})", false},
      {R"({"version":1,"docs":{}})", false},
      {R"({"version":1,"docs":[)" + doc + R"(,"cards":".wiki/x.md"}]})", false},
      {R"({"version":1,"docs":[)" + doc + R"(,"tags":[1]}]})", false},
      {R"({"version":1,"docs":[)" + doc + R"(,"gloss":7}]})", false},
      {R"({"version":1,"docs":[{"node":"","path":"a.md","doc_id":"0123456789abcdef"}]})", false},
      {R"j({"version":1,"docs":[{"node":"(根)","path":"a.md"}]})j", false},
      {R"([{"version":1}])", false},
      {R"({"version":1,"docs":[]} trailing)", false},
      {"null", false},
  };
  // Each manifest sits alone in a .wiki at the root, so it is the only possible proof: an accepted
  // one removes the folder whole, a rejected one keeps it and removes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir d;
    const Tree t{d.path()};
    t.file(".wiki/manifest.json", c.text);
    auto plan = PlanCleanup(t.root, {});
    ASSERT_TRUE(plan);
    if (c.ours) {
      EXPECT_THAT(Removes(*plan), ElementsAre(".wiki wiki-dir dir manifest"));
    } else {
      EXPECT_THAT(Keeps(*plan), ElementsAre(".wiki wiki-unproven"));
      EXPECT_THAT(plan->Remove, IsEmpty());
    }
  }
}

// A loose card the wiki manifest records is ours while it is the very file it recorded: cleanup
// deletes it with the rest of the `.wiki`, while a copy of it beside it, or a record of
// another file, proves nothing and the file is kept. A malformed record proves nothing either,
// and takes no proof away from the rest of the manifest.
TEST(CleanupPlan, LooseCardsAreOursWhileTheyAreTheRecordedFile) {
  testing::TempDir d;
  const Tree t{d.path()};
  t.file("sub/a.md", "doc");
  t.file("sub/.wiki/.gitignore", kWikiMarker);
  t.file("sub/.wiki/卡.md", "card");
  t.file("sub/.wiki/副本.md", "card");
  t.file("sub/.wiki/別的.md", "other");
  // The id is read from the file as it is now; the same id recorded under another path proves
  // nothing, and the copy with the same bytes is recorded nowhere, so both stay foreign.
  const std::string id = *wikiFileIdAt(t.root, "sub/.wiki/卡.md");
  const std::string other = *wikiFileIdAt(t.root, "sub/.wiki/卡.md");  // recorded at another path
  nlohmann::json manifest = {{"version", 1},
                             {"docs", nlohmann::json::array()},
                             {"loose_cards", {{"sub/.wiki/卡.md", id}, {"sub/.wiki/別的.md", other}}}};
  t.file(".wiki/manifest.json", manifest.dump());
  auto plan = PlanCleanup(t.root, {});
  ASSERT_TRUE(plan);
  // The marked folder also holds foreign files, so it is split and the recorded card goes with the
  // marker as evidence.
  EXPECT_THAT(Removes(*plan), Contains("sub/.wiki/卡.md wiki-file file marker"));
  EXPECT_THAT(Keeps(*plan), IsSupersetOf({"sub/.wiki/副本.md foreign", "sub/.wiki/別的.md foreign"}));

  // loose_cards as an array instead of an object proves none of its cards, yet the manifest stays
  // valid and still proves the root .wiki.
  manifest["loose_cards"] = nlohmann::json::array({"sub/.wiki/卡.md"});
  t.file(".wiki/manifest.json", manifest.dump());
  plan = PlanCleanup(t.root, {});
  ASSERT_TRUE(plan);
  EXPECT_THAT(Removes(*plan), Contains(".wiki wiki-dir dir manifest")) << "still a manifest of ours";
  EXPECT_THAT(Keeps(*plan), Contains("sub/.wiki/卡.md foreign"));
}

TEST(CleanupPlan, RootMustBeAFolderItself) {
  testing::TempDir d;
  testing::WriteFile(d / "real/.wiki/.gitignore", kWikiMarker);
  testing::WriteFile(d / "file", "x");
  ASSERT_EQ(::symlink((d / "real").c_str(), (d / "link").c_str()), 0);

  // A root reached through a link, or a plain file, is refused as an invalid argument before
  // anything is planned.
  for (const std::string name : {"link", "file"}) {
    auto plan = PlanCleanup(d / name, {});
    ASSERT_FALSE(plan) << name;
    EXPECT_EQ(plan.error().text(), "cleanup " + (d / name) + ": invalid argument");
  }
  auto missing = PlanCleanup(d / "missing", {});
  ASSERT_FALSE(missing);
  // A missing root fails at its lstat, and the error names the path.
  EXPECT_EQ(missing.error().text(), "lstat " + (d / "missing") + ": no such file or directory");
  // Apply through the link also fails and leaves the real folder's marker in place.
  auto applied = ApplyCleanup(d / "link", {});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(fs::Exists(d / "real/.wiki/.gitignore"));

  // A relative folder is made absolute and cleaned.
  const auto cwd = std::filesystem::current_path();
  // The working folder is process-wide, so it is restored right after the call and before any
  // assertion could return early.
  std::filesystem::current_path(d.path());
  auto rel = PlanCleanup("./real/../real/", {});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel);
  // "./real/../real/" is made absolute from the working folder and cleaned to the temp folder's
  // real.
  EXPECT_EQ(rel->Root, d / "real");
}

TEST(CleanupPlan, CountsFilesAndBytes) {
  testing::TempDir d;
  const Tree t{d.path()};
  t.file(".dovrel-rag/.gitignore", kWsMarker);          // 281
  t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "12345"); // 5
  t.dir(".dovrel-rag/empty");
  t.link(".dovrel-rag/out", "/tmp");                      // a link counts with its own size: 4
  t.file("system-dev/wiki/cards/dovrel-a.md", "abc");     // 3
  auto plan = PlanCleanup(t.root, {});
  ASSERT_TRUE(plan);
  // The workspace item counts its regular files and the link, 3 in all, at 281 + 5 + 4 bytes; the
  // empty folder adds nothing; totals are 4 files and 290 + 3 bytes.
  ASSERT_EQ(plan->Remove.size(), 2u);
  EXPECT_EQ(plan->Remove[0].Files, 3);
  EXPECT_EQ(plan->Remove[0].Bytes, 281 + 5 + 4);
  EXPECT_EQ(plan->Remove[1].Files, 1);
  EXPECT_EQ(plan->Remove[1].Bytes, 3);
  EXPECT_EQ(plan->Files, 4);
  EXPECT_EQ(plan->Bytes, 293);
}

TEST(CleanupPlan, JsonHasEveryKeyAndNullForEmptyLists) {
  CleanupPlan empty;
  empty.Root = "/r";
  // Empty lists are written as null, not [], and every key is present in a fixed order.
  EXPECT_EQ(json::Compact(ToJson(empty)), R"({"root":"/r","remove":null,"keep":null,"files":0,"bytes":0})");
  CleanupResult none;
  EXPECT_EQ(json::Compact(ToJson(none)), R"({"removed":null,"failed":null,"files":0,"bytes":0})");

  // 5000000000 does not fit in 32 bits, so this checks byte counts survive as 64-bit integers.
  CleanupPlan p{"/r", {CleanupItem{".wiki", true, "wiki-dir", "e", 2, 5000000000, {}}}, {CleanupKeep{"k", "why"}}, 2,
                5000000000};
  EXPECT_EQ(json::Compact(ToJson(p)),
            R"({"root":"/r","remove":[{"rel":".wiki","is_dir":true,"kind":"wiki-dir","evidence":"e","files":2,)"
            R"("bytes":5000000000}],"keep":[{"rel":"k","reason":"why"}],"files":2,"bytes":5000000000})");
  CleanupResult r{{"a", "b"}, {CleanupFailure{"c", "boom"}}, 3, 9};
  EXPECT_EQ(json::Compact(ToJson(r)),
            R"({"removed":["a","b"],"failed":[{"rel":"c","error":"boom"}],"files":3,"bytes":9})");
}

// ---- Applying ---------------------------------------------------------------------------

// The real disk, with hooks that fail a call or change the tree just before it.
class HookDisk : public CleanupDisk {
 public:
  // A message fails that folder's listing with it; nullopt lets the real disk answer.
  std::function<std::optional<std::string>(const std::string& dir)> onReadDir;
  // Runs before each check of a planned entry, so a test can change the tree after planning but
  // before the check.
  std::function<void(const std::string& rel)> beforeLstat;
  // Runs after failRemove and just before the real delete, so a change lands after the check.
  std::function<void(const std::string& rel)> beforeRemove;
  // A message fails that delete without touching the disk.
  std::function<std::optional<std::string>(const std::string& rel)> failRemove;
  // Every delete attempt in call order, failed ones included.
  std::vector<std::string> removeCalls;

  Result<std::vector<fs::DirEntry>> ReadDir(const std::string& dir) override {
    if (onReadDir) {
      if (auto e = onReadDir(dir)) return Fail(*e);
    }
    // The real disk does the work; the hook only decides whether it is reached.
    return SystemCleanupDisk().ReadDir(dir);
  }
  Result<fs::FileInfo> LstatBelow(const std::string& root, const std::string& rel) override {
    if (beforeLstat) beforeLstat(rel);
    return SystemCleanupDisk().LstatBelow(root, rel);
  }
  Status RemoveBelow(const std::string& root, const std::string& rel, bool tree,
                     const std::set<std::string>& listed) override {
    removeCalls.push_back(rel);
    if (failRemove) {
      if (auto e = failRemove(rel)) return Fail(*e);
    }
    if (beforeRemove) beforeRemove(rel);
    // The listed set is forwarded as given.
    return SystemCleanupDisk().RemoveBelow(root, rel, tree, listed);
  }
};

TEST(CleanupApply, DeletesOnlyWhatThePlanListsDeepestFirst) {
  testing::TempDir d;
  const Tree t{d / "root"};
  t.file(".dovrel-rag/.gitignore", kWsMarker);
  t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "p");
  t.file("outside/keep.txt", "outside");
  t.link(".dovrel-rag/out", d / "root/outside");  // goes as a link, its target stays
  OwnWiki(t, "docs/.wiki");
  t.file("docs/.wiki/mine.md", "mine");
  t.file("docs/report.pdf", "user");
  t.file("system-dev/wiki/cards/dovrel-a.md", "a");

  HookDisk disk;
  // ApplyCleanup makes its own plan and returns it beside the result, so the two can be compared.
  auto r = ApplyCleanup(t.root, {}, disk);
  ASSERT_TRUE(r) << r.error().text();
  // Removed follows plan order, while the delete calls run longest path first.
  EXPECT_THAT(r->result.Removed,
              ElementsAre(".dovrel-rag", "docs/.wiki/.gitignore", "docs/.wiki/00-INDEX.md",
                          "docs/.wiki/dovrel-card.md", "system-dev/wiki/cards/dovrel-a.md"));
  EXPECT_THAT(r->result.Failed, IsEmpty());
  EXPECT_EQ(r->result.Files, r->plan.Files);
  EXPECT_EQ(r->result.Bytes, r->plan.Bytes);
  // Deleting in falling path length reaches deeper entries before any folder that could hold them.
  for (size_t i = 1; i < disk.removeCalls.size(); ++i) {
    EXPECT_GE(disk.removeCalls[i - 1].size(), disk.removeCalls[i].size());
  }
  EXPECT_FALSE(t.exists(".dovrel-rag"));
  // The link .dovrel-rag/out went with the workspace, but the folder it pointed at stays with its
  // file.
  EXPECT_EQ(testing::ReadFile(t.root + "/outside/keep.txt"), "outside");
  EXPECT_EQ(testing::ReadFile(t.root + "/docs/.wiki/mine.md"), "mine");
  EXPECT_EQ(testing::ReadFile(t.root + "/docs/report.pdf"), "user");
  // Only the marked card goes; the cards folder it sat in stays.
  EXPECT_TRUE(t.exists("system-dev/wiki/cards"));
}

TEST(CleanupApply, FailedDeletesAreReportedAndTheRestGoesOn) {
  testing::TempDir d;
  const Tree t{d.path()};
  OwnWiki(t, ".wiki");
  t.file(".wiki/mine.md", "mine");
  t.file("system-dev/wiki/cards/dovrel-a.md", "a");
  t.file("system-dev/wiki/cards/dovrel-bb.md", "bb");

  HookDisk disk;
  // Both failures come back with this message and leave their files on disk.
  disk.failRemove = [](const std::string& rel) -> std::optional<std::string> {
    if (rel == ".wiki/00-INDEX.md" || rel == "system-dev/wiki/cards/dovrel-bb.md") return "remove " + rel + ": busy";
    return std::nullopt;
  };
  auto r = ApplyCleanup(t.root, {}, disk);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result.Failed.size(), 2u);
  // In the order tried: the longer path first.
  EXPECT_EQ(r->result.Failed[0].Rel, "system-dev/wiki/cards/dovrel-bb.md");
  EXPECT_EQ(r->result.Failed[0].Error, "remove system-dev/wiki/cards/dovrel-bb.md: busy");
  EXPECT_EQ(r->result.Failed[1].Rel, ".wiki/00-INDEX.md");
  EXPECT_THAT(r->result.Removed,
              ElementsAre(".wiki/.gitignore", ".wiki/dovrel-card.md", "system-dev/wiki/cards/dovrel-a.md"));
  // Three files were removed: the marker, the 5-byte "card\n" and the 1-byte "a"; the two failed
  // files count for nothing.
  EXPECT_EQ(r->result.Files, 3);
  EXPECT_EQ(r->result.Bytes, static_cast<int64_t>(kWikiMarker.size()) + 5 + 1);
  EXPECT_TRUE(t.exists(".wiki/00-INDEX.md"));
  EXPECT_TRUE(t.exists("system-dev/wiki/cards/dovrel-bb.md"));
}

TEST(CleanupApply, UnreadableProvenWikiIsKept) {
  testing::TempDir d;
  const Tree t{d.path()};
  OwnWiki(t, "a/.wiki");
  HookDisk disk;
  // The planner lists a proven wiki to see what it holds; if the listing fails, the folder is kept
  // with the error inside its reason and nothing is removed.
  disk.onReadDir = [&](const std::string& dir) -> std::optional<std::string> {
    if (dir == t.root + "/a/.wiki") return "open " + dir + ": permission denied";
    return std::nullopt;
  };
  auto r = ApplyCleanup(t.root, {}, disk);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->plan.Keep.size(), 1u);
  EXPECT_EQ(r->plan.Keep[0].Rel, "a/.wiki");
  EXPECT_EQ(r->plan.Keep[0].Reason, "讀不到這個目錄的內容（open " + t.root + "/a/.wiki: permission denied），所以不動它");
  EXPECT_THAT(r->result.Removed, IsEmpty());
  EXPECT_TRUE(t.exists("a/.wiki/dovrel-card.md"));
}

// The tree changes after the fresh plan: a planned path vanishes, or a folder on its way is
// swapped for a link to a look-alike outside the root. Nothing outside is ever deleted.
TEST(CleanupApply, TreeChangingBetweenPlanAndDelete) {
  const std::string card = "docs/.wiki/dovrel-card.md";
  const std::string ignore = "docs/.wiki/.gitignore";
  struct Case {
    std::string name;
    bool atRemove;   // change the tree at the delete call (after the check) instead of the check
    std::string at;  // the item whose check or delete triggers the change
    std::string swap;    // rel replaced by a link to its twin in the decoy ("." for the root)
    std::string vanish;  // rel deleted instead
    std::vector<std::string> removed;
    std::vector<std::string> failed;  // each with the symbolic-link text, in the order tried
  };
  // Removed names follow plan order and failures follow the order tried; a vanished entry is
  // neither removed nor failed, and when the root becomes a link all three items fail, longest
  // path first.
  const std::vector<Case> cases = {
      {"planned file vanished", false, card, "", card, {".dovrel-rag", ignore}, {}},
      {"planned file became a link", false, card, card, "", {".dovrel-rag", ignore}, {card}},
      {"its folder became a link", false, card, "docs/.wiki", "", {".dovrel-rag"}, {card, ignore}},
      {"a folder further up became a link", false, card, "docs", "", {".dovrel-rag"}, {card, ignore}},
      {"its folder became a link after the check", true, card, "docs/.wiki", "", {".dovrel-rag"}, {card, ignore}},
      {"a whole-tree item became a link after the check", true, ".dovrel-rag", ".dovrel-rag", "", {ignore, card},
       {".dovrel-rag"}},
      {"the root became a link", false, card, ".", "", {}, {card, ignore, ".dovrel-rag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    // The same tree twice: the root and a decoy outside it that must come through intact.
    for (const std::string base : {"root", "decoy"}) {
      const Tree t{d / base};
      t.file(".dovrel-rag/.gitignore", kWsMarker);
      t.file(card, "card");
      t.file(ignore, kWikiMarker);
      t.file("docs/.wiki/mine.md", "mine");
    }
    const Tree t{d / "root"};
    // Acts only for the item named in at; a swap renames the real path aside so a link to the
    // decoy can take its name.
    auto change = [&](const std::string& rel) {
      if (rel != c.at) return;
      if (!c.vanish.empty()) std::filesystem::remove(t.root + "/" + c.vanish);
      if (c.swap.empty()) return;
      const std::string p = c.swap == "." ? t.root : t.root + "/" + c.swap;
      std::filesystem::rename(p, p + ".moved");
      // An ASSERT here returns only from the lambda.
      ASSERT_EQ(::symlink((d / "decoy/" + c.swap).c_str(), p.c_str()), 0);
    };
    HookDisk disk;
    (c.atRemove ? disk.beforeRemove : disk.beforeLstat) = change;
    auto r = ApplyCleanup(t.root, {}, disk);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(r->result.Removed, ElementsAreArray(c.removed));
    std::vector<std::string> failed;
    for (const auto& f : r->result.Failed) {
      EXPECT_EQ(f.Error, kFailSymlink) << f.Rel;
      failed.push_back(f.Rel);
    }
    EXPECT_THAT(failed, ElementsAreArray(c.failed));
    // Whatever happened under the root, each decoy file must still be there.
    for (const std::string& rel : std::vector<std::string>{".dovrel-rag/.gitignore", ignore, card, "docs/.wiki/mine.md"}) {
      EXPECT_TRUE(fs::Exists(d / "decoy/" + rel)) << rel;
    }
  }
}

// Someone writes into a folder planned as a whole after the plan was made (at the moment
// it is deleted): what they wrote stays, and with it the folder, reported as a failure;
// everything the plan saw there goes.
TEST(CleanupApply, EntriesThatAppearAfterPlanningAreKept) {
  struct Case {
    std::string name;
    std::string item;     // the whole-folder item being deleted when the entry appears
    std::string written;   // the new file, relative to the root
    std::string reported;  // the unlisted entry the failure names
    std::vector<std::string> gone;  // planned entries that must be deleted
  };
  // A new file in a new sub-folder is reported through the topmost entry the plan did not see, the
  // sub-folder itself.
  const std::vector<Case> cases = {
      {"a user file in a proven wiki", "docs/.wiki", "docs/.wiki/notes.md", "docs/.wiki/notes.md",
       {"docs/.wiki/dovrel-card.md", "docs/.wiki/00-INDEX.md", "docs/.wiki/.gitignore"}},
      {"a user file in a new sub-folder of a proven wiki", "docs/.wiki", "docs/.wiki/mine/notes.md", "docs/.wiki/mine",
       {"docs/.wiki/dovrel-card.md", "docs/.wiki/.gitignore"}},
      {"a file in a planned sub-folder of the workspace", ".dovrel-rag", ".dovrel-rag/wiki/cards/notes.md",
       ".dovrel-rag/wiki/cards/notes.md",
       {".dovrel-rag/wiki/cards/dovrel-p.md", ".dovrel-rag/.gitignore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const Tree t{d.path()};
    t.file(".dovrel-rag/.gitignore", kWsMarker);
    t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "p");
    OwnWiki(t, "docs/.wiki");
    HookDisk disk;
    // The file appears during the delete of the whole-folder item, after planning and after its
    // check.
    disk.beforeRemove = [&](const std::string& rel) {
      if (rel == c.item) t.file(c.written, "written meanwhile");
    };
    auto r = ApplyCleanup(t.root, {}, disk);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->result.Failed.size(), 1u);
    EXPECT_EQ(r->result.Failed[0].Rel, c.item);
    // The failure names the whole item as Rel and the first unlisted entry inside its message.
    EXPECT_EQ(r->result.Failed[0].Error, "列清單之後這裡多了 " + c.reported + "（不在清單上），留著它，這個目錄也沒刪");
    EXPECT_THAT(r->result.Removed, ::testing::Not(::testing::Contains(c.item)));
    EXPECT_EQ(testing::ReadFile(t.root + "/" + c.written), "written meanwhile");
    // Every entry the plan saw under the item is deleted even though the item itself fails.
    for (const std::string& rel : c.gone) EXPECT_FALSE(t.exists(rel)) << rel;
  }
}

// ---- The app's own folders --------------------------------------------------------------

// Sets HOME for the life of the guard.
class HomeIs {
 public:
  // An unset HOME is restored as an empty value, not unset.
  explicit HomeIs(const std::string& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeIs() { setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The app folder as a pass over the watched home folder leaves it: the workspace marker
// beside config.json, the manifests and the rest. Returns its files and their contents.
std::map<std::string, std::string> AppFolder(const Tree& home) {
  // The returned map lets a test check that each of these files survives byte for byte.
  const std::map<std::string, std::string> files = {
      {".dovrel-rag/.gitignore", kWsMarker},
      {".dovrel-rag/config.json", R"({"accounts":[{"namespace":"ns","api_key":"ns"}]})"},
      {".dovrel-rag/manifest-0123456789abcdef.json", R"({"entries":{}})"},
      {".dovrel-rag/status.json", "{}"},
      {".dovrel-rag/machine.json", R"({"id":"m"})"},
      {".dovrel-rag/wiki/cards/dovrel-card.md", "card"},
  };
  for (const auto& [rel, data] : files) home.file(rel, data);
  return files;
}

// The home folder's own leftovers: the wiki and a sub-folder's workspace go, the user's
// note stays.
void HomeLeftovers(const Tree& home) {
  // The home's wiki and the sub-folder's workspace are removed; notes.md must stay.
  OwnWiki(home, ".wiki");
  home.file("proj/.dovrel-rag/.gitignore", kWsMarker);
  home.file("notes.md", "mine");
}

TEST(CleanupPlan, TheAppFolderIsNeverPlannedWhicheverFolderIsCleaned) {
  struct Case {
    std::string name;
    std::string home;  // $HOME, relative to the temp folder
    std::string root;  // the folder cleaned, relative to the temp folder
    std::vector<std::string> own;  // given own folders instead of the home's; relative
    std::vector<std::string> removes;
    std::vector<std::string> keeps;
  };
  // With HOME at the home, its .dovrel-rag is kept as own from any root; with HOME elsewhere and
  // no own folders given, it is still kept, as app-files, for the files it holds; an own folder
  // inside another workspace keeps that workspace whole as holds-own.
  const std::vector<Case> cases = {
      {"the watched home folder", "top/home", "top/home", {},
       {".wiki wiki-dir dir marker", "proj/.dovrel-rag workspace dir ws"}, {".dovrel-rag own"}},
      {"a folder above home", "top/home", "top", {},
       {"home/.wiki wiki-dir dir marker", "home/proj/.dovrel-rag workspace dir ws"}, {"home/.dovrel-rag own"}},
      {"the app folder itself", "top/home", "top/home/.dovrel-rag", {}, {}, {". own"}},
      {"a folder inside the app folder", "top/home", "top/home/.dovrel-rag/wiki", {}, {}, {". own"}},
      {"home reached through a link above it", "top/home", "alias/home", {},
       {".wiki wiki-dir dir marker", "proj/.dovrel-rag workspace dir ws"}, {".dovrel-rag own"}},
      {"an app folder that is a link to the home's", "linked-home", "top/home", {},
       {".wiki wiki-dir dir marker", "proj/.dovrel-rag workspace dir ws"}, {".dovrel-rag own"}},
      {"the manifests' folder named by the configuration", "elsewhere", "top/home", {"top/home/.dovrel-rag"},
       {".wiki wiki-dir dir marker", "proj/.dovrel-rag workspace dir ws"}, {".dovrel-rag own"}},
      {"another home's app folder (cleaned as another user, or with HOME elsewhere)", "elsewhere", "top/home", {},
       {".wiki wiki-dir dir marker", "proj/.dovrel-rag workspace dir ws"}, {".dovrel-rag app-files"}},
      {"a workspace holding an own folder", "elsewhere", "top/home",
       {"top/home/.dovrel-rag", "top/home/proj/.dovrel-rag/state"},
       {".wiki wiki-dir dir marker"}, {".dovrel-rag own", "proj/.dovrel-rag holds-own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const Tree home{d / "top/home"};
    const auto app = AppFolder(home);
    HomeLeftovers(home);
    // This empty folder matters only in the last case, where it is named as an own folder.
    home.dir("proj/.dovrel-rag/state");
    std::filesystem::create_directories(d / "elsewhere");
    // alias reaches the home through a link above it, and linked-home holds a link to the home's
    // app folder.
    std::filesystem::create_symlink(d / "top", d / "alias");
    std::filesystem::create_directories(d / "linked-home");
    std::filesystem::create_symlink(d / "top/home/.dovrel-rag", d / "linked-home/.dovrel-rag");
    HomeIs homeIs(d / c.home);

    CleanupOptions opts;
    if (!c.own.empty()) {
      std::vector<std::string> own;
      for (const auto& o : c.own) own.push_back(d / o);
      // Given own folders replace the ones found through HOME.
      opts.own = OwnFolders(own);
    }
    auto plan = PlanCleanup(d / c.root, {}, SystemCleanupDisk(), opts);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_THAT(Removes(*plan), ElementsAreArray(c.removes));
    EXPECT_THAT(Keeps(*plan), ElementsAreArray(c.keeps));

    // Apply plans again with the same options; it must fail nothing and leave every app file, the
    // note and every kept path in place.
    auto applied = ApplyCleanup(d / c.root, {}, SystemCleanupDisk(), opts);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_THAT(applied->result.Failed, IsEmpty());
    for (const auto& [rel, data] : app) EXPECT_EQ(testing::ReadFileOr(home.root + "/" + rel), data) << rel;
    EXPECT_EQ(testing::ReadFileOr(home.root + "/notes.md"), "mine");
    for (const auto& k : applied->plan.Keep) EXPECT_TRUE(fs::Exists(path::Join(applied->plan.Root, k.Rel))) << k.Rel;
  }
}

// A watched folder's workspace that holds the collector's own files (the manifests' folder
// set inside it, or an app folder found under another HOME) stays whole; any other file in
// a marked workspace is ours to delete.
TEST(CleanupPlan, AWorkspaceHoldingTheCollectorsFilesIsKept) {
  // HOME points elsewhere, so the workspace cannot be recognised as the app folder through HOME.
  const std::string other = "elsewhere";
  struct Case {
    std::string file;
    std::vector<std::string> removes, keeps;
  } cases[] = {
      {"config.json", {}, {"proj/.dovrel-rag app-files"}},
      {"machine.json", {}, {"proj/.dovrel-rag app-files"}},
      {"status.json", {}, {"proj/.dovrel-rag app-files"}},
      {"manifest-0d2329a3.json", {}, {"proj/.dovrel-rag app-files"}},
      {"manifest.json", {}, {"proj/.dovrel-rag app-files"}},
      {"notes.json", {"proj/.dovrel-rag workspace dir ws"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir d;
    const Tree t{d / "root"};
    t.file("proj/.dovrel-rag/.gitignore", kWsMarker);
    t.file("proj/.dovrel-rag/" + c.file, "{}");
    HomeIs homeIs(d / other);
    auto applied = ApplyCleanup(t.root, {});
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_THAT(Removes(applied->plan), ElementsAreArray(c.removes));
    EXPECT_THAT(Keeps(applied->plan), ElementsAreArray(c.keeps));
    // The file survives exactly when the plan removes nothing.
    EXPECT_EQ(t.exists("proj/.dovrel-rag/" + c.file), c.removes.empty());
  }
}

// The command line finds the app folder through HOME, as the app's engine does.
TEST(CleanupCommand, ApplyOnTheHomeFolderKeepsTheAppFolder) {
  testing::TempDir d;
  const Tree home{d / "home"};
  const auto app = AppFolder(home);
  HomeLeftovers(home);
  // HOME is set on the command line itself, so the binary finds the app folder the same way the
  // library call does under HomeIs.
  const auto out = testing::RunCommand("HOME=" + testing::ShellQuote(home.root) + " " + std::string(DOVREL_BINARY) +
                                       " --collector cleanup --apply --folder " + testing::ShellQuote(home.root));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("  留 .dovrel-rag\n      原因：" + kWhyOwn + "\n"), std::string::npos) << out.out;
  // Two items go: the home's .wiki and proj/.dovrel-rag.
  EXPECT_NE(out.out.find("實際刪掉 2 項"), std::string::npos) << out.out;
  for (const auto& [rel, data] : app) EXPECT_EQ(testing::ReadFileOr(home.root + "/" + rel), data) << rel;
  EXPECT_FALSE(home.exists(".wiki"));
  EXPECT_EQ(testing::ReadFileOr(home.root + "/notes.md"), "mine");
}

// What a pass holds while it writes and lists cards in a folder: the folder's lock.
TEST(CleanupApply, ABusyFolderDeletesNothing) {
  testing::TempDir d;
  const Tree t{d.path()};
  OwnWiki(t, ".wiki");
  t.file(".dovrel-rag/.gitignore", kWsMarker);
  const std::string busy = "另一個 collector 正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次";
  {
    // Holding the folder's lock, as a pass does, makes apply fail with the busy message and the
    // command exit with status 1, deleting nothing.
    fs::FolderLock pass = fs::TryLockFolder(t.root);
    ASSERT_TRUE(pass.held.valid());
    auto r = ApplyCleanup(t.root, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), busy);
    const auto cli = testing::RunCommand(std::string(DOVREL_BINARY) + " --collector cleanup --folder " +
                                         testing::ShellQuote(t.root) + " --apply");
    EXPECT_EQ(cli.status, 1);
    EXPECT_EQ(cli.err, "collector cleanup: " + busy + "\n");
    EXPECT_TRUE(t.exists(".wiki/dovrel-card.md"));
    EXPECT_TRUE(t.exists(".dovrel-rag/.gitignore"));

    // The caller that holds the lock itself says so.
    CleanupOptions held;
    // lockHeld tells apply the caller already holds the lock, so it cleans anyway and both items
    // go.
    held.lockHeld = true;
    auto mine = ApplyCleanup(t.root, {}, SystemCleanupDisk(), held);
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_THAT(mine->result.Removed, ElementsAre(".dovrel-rag", ".wiki"));
  }
  // The lock is released with pass at the end of the scope; apply then takes it itself and gives
  // it back, so TryLockFolder succeeds again afterwards.
  OwnWiki(t, ".wiki");
  auto r = ApplyCleanup(t.root, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->result.Removed, ElementsAre(".wiki"));
  // The lock went with the cleanup: a pass can take it again.
  EXPECT_TRUE(fs::TryLockFolder(t.root).held.valid());
}

// A pass locks only the folder it watches: one inside the cleaned folder, or one around it,
// at work is as busy as the cleaned folder itself.
TEST(CleanupApply, APassInAFolderInsideOrAroundDeletesNothing) {
  const std::string busy = "另一個 collector 正在處理這個資料夾，這次什麼都沒刪；等它這一輪做完再清理一次";
  struct Case {
    std::string what, cleaned, locked;  // relative to the temp folder
  } cases[] = {
      {"a watched folder inside", "top", "top/proj"},
      {"a watched folder deeper inside", "top", "top/proj/sub"},
      {"a watched folder around", "top/proj/sub", "top/proj"},
      {"a watched folder two levels around", "top/proj/sub", "top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir d;
    const Tree t{d / "top"};
    OwnWiki(t, "proj/sub/.wiki");
    t.file("proj/sub/.dovrel-rag/.gitignore", kWsMarker);
    {
      // A lock on a folder inside or around the cleaned one blocks apply just as one on the folder
      // itself does.
      fs::FolderLock pass = fs::TryLockFolder(d / c.locked);
      ASSERT_TRUE(pass.held.valid());
      auto r = ApplyCleanup(d / c.cleaned, {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), busy);
      EXPECT_TRUE(t.exists("proj/sub/.wiki/dovrel-card.md"));
      EXPECT_TRUE(t.exists("proj/sub/.dovrel-rag/.gitignore"));
    }
    // Once the lock is gone the same apply removes the wiki.
    auto r = ApplyCleanup(d / c.cleaned, {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(t.exists("proj/sub/.wiki"));
    EXPECT_TRUE(fs::TryLockFolder(d / c.locked).held.valid());
  }
}

// ---- The command ------------------------------------------------------------------------

using Outcome = testing::CommandOutcome;

Outcome RunCleanup(const std::string& args) {
  return testing::RunCommand(std::string(DOVREL_BINARY) + " --collector cleanup " + args);
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from cannot loop.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void ReportTree(const Tree& t) {
  // The text report passes w as a keep so it shows as watched; the JSON test passes none, so
  // w/.wiki is removed too.
  t.file(".dovrel-rag/.gitignore", kWsMarker);
  t.file(".dovrel-rag/wiki/cards/dovrel-p.md", "12345");
  OwnWiki(t, "docs/.wiki");
  t.file("docs/.wiki/mine.md", "mine");
  t.file("w/.wiki/.gitignore", kWikiMarker);
}

// Items appear in plan order with their file counts and evidence lines; the list-only notice
// appears only without --apply.
const std::string kPlanReport =
    "<ROOT>\n"
    "※ 這只是清單，什麼都還沒刪。確認沒問題後，同一行指令加上 --apply 才會真的刪。\n"
    "會刪掉 4 項（共 5 個檔）：\n"
    "  刪 目錄  .dovrel-rag（2 個檔）\n"
    "      依據：目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「整個資料夾可以安全刪除」）\n"
    "  刪 檔  docs/.wiki/.gitignore（1 個檔）\n"
    "      依據：目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）\n"
    "  刪 檔  docs/.wiki/00-INDEX.md（1 個檔）\n"
    "      依據：目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）\n"
    "  刪 檔  docs/.wiki/dovrel-card.md（1 個檔）\n"
    "      依據：目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）\n"
    "留著不動 2 項：\n"
    "  留 docs/.wiki/mine.md\n"
    "      原因：這個檔不在我們的帳本上、也沒有 dovrel- 標記——可能是你自己放進來的，留著\n"
    "  留 w\n"
    "      原因：這個資料夾也還在同步清單裡，它底下的東西留給它自己管\n";

TEST(CleanupCommand, TextReport) {
  testing::TempDir d;
  const Tree t{d.path()};
  ReportTree(t);
  // "-keep=" with one dash and an equals sign is accepted as well as "--keep" followed by a space.
  Outcome plan = RunCleanup("--folder " + t.root + " -keep=" + t.root + "/w");
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  EXPECT_EQ(Replace(plan.out, t.root, "<ROOT>"), kPlanReport);
  EXPECT_TRUE(t.exists("docs/.wiki/dovrel-card.md"));

  Outcome applied = RunCleanup("--apply --folder " + t.root + " --keep " + t.root + "/w");
  EXPECT_EQ(applied.status, 0) << applied.err;
  const std::string applyReport =
      Replace(kPlanReport, "※ 這只是清單，什麼都還沒刪。確認沒問題後，同一行指令加上 --apply 才會真的刪。\n", "") +
      "實際刪掉 4 項 / 5 個檔。\n";
  EXPECT_EQ(Replace(applied.out, t.root, "<ROOT>"), applyReport);
  EXPECT_FALSE(t.exists("docs/.wiki/dovrel-card.md"));
  EXPECT_TRUE(t.exists("w/.wiki/.gitignore"));

  // Again: nothing of ours is left; no "only a list" notice, and the summary says 0.
  Outcome again = RunCleanup("--folder=" + t.root + " --apply --keep " + t.root + "/w");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Replace(again.out, t.root, "<ROOT>"),
            "<ROOT>\n"
            "沒有找到任何 Dovrel RAG 建立的東西——這個資料夾不需要清理。\n"
            "留著不動 2 項：\n"
            "  留 docs/.wiki\n"
            "      原因：這個 .wiki 目錄裡既沒有我們寫的 .gitignore、也沒有我們的 manifest.json，認不出是不是我們建的，所以不動它\n"
            "  留 w\n"
            "      原因：這個資料夾也還在同步清單裡，它底下的東西留給它自己管\n"
            "實際刪掉 0 項 / 0 個檔。\n");
  // Listing w alone shows its wiki as one whole item.
  Outcome listOnly = RunCleanup("--folder " + t.root + "/w");
  EXPECT_EQ(Replace(listOnly.out, t.root, "<ROOT>"),
            "<ROOT>/w\n"
            "※ 這只是清單，什麼都還沒刪。確認沒問題後，同一行指令加上 --apply 才會真的刪。\n"
            "會刪掉 1 項（共 1 個檔）：\n"
            "  刪 目錄  .wiki（1 個檔）\n"
            "      依據：目錄裡的 .gitignore 逐字等於我們寫的那份（自己寫著「這個資料夾是 Dovrel RAG 產生的 wiki，不是你的檔案」）\n");
}

TEST(CleanupCommand, ReportOfFailures) {
  CleanupPlan plan{"/r", {CleanupItem{"a.md", false, "marked-card", "e", 1, 3, {}}}, {}, 1, 3};
  CleanupResult result{{}, {CleanupFailure{"a.md", "remove /r/a.md: busy"}}, 0, 0};
  // Failures are listed after the summary line, each with its path and error.
  EXPECT_EQ(CleanupReport(plan, &result, true),
            "/r\n"
            "會刪掉 1 項（共 1 個檔）：\n"
            "  刪 檔  a.md（1 個檔）\n"
            "      依據：e\n"
            "實際刪掉 0 項 / 0 個檔。\n"
            "  ✗ 刪不掉 a.md（remove /r/a.md: busy）\n");
  // CleanupJSON nests plan and result under two keys, indents by two spaces and ends with a
  // newline.
  EXPECT_EQ(CleanupJSON(plan, &result),
            "{\n  \"plan\": {\n    \"root\": \"/r\",\n    \"remove\": [\n      {\n        \"rel\": \"a.md\",\n"
            "        \"is_dir\": false,\n        \"kind\": \"marked-card\",\n        \"evidence\": \"e\",\n"
            "        \"files\": 1,\n        \"bytes\": 3\n      }\n    ],\n    \"keep\": null,\n    \"files\": 1,\n"
            "    \"bytes\": 3\n  },\n  \"result\": {\n    \"removed\": null,\n    \"failed\": [\n      {\n"
            "        \"rel\": \"a.md\",\n        \"error\": \"remove /r/a.md: busy\"\n      }\n    ],\n"
            "    \"files\": 0,\n    \"bytes\": 0\n  }\n}\n");
}

// File names are the folder's, not ours: an escape sequence or a line break in one must
// reach the terminal quoted, never as a command or a forged report line. Printable names,
// Chinese ones included, stay as they are.
TEST(CleanupCommand, ReportQuotesNamesWithControlCharacters) {
  // Control and bidirectional characters in names and texts are printed in Quote form, for example
  // ESC as \x1b and BEL as \a, while printable Chinese stays unquoted.
  const std::string esc = "\x1b]2;pwned\x07.wiki";
  const std::string forged = "a.md\n實際刪掉 0 項";
  CleanupPlan plan{"/r/\x1b[31m", {CleanupItem{esc, true, "wiki-gitignore", "證據\r", 1, 3, {}}},
                   {CleanupKeep{"筆記\u202e.md", "原因"}}, 1, 3};
  CleanupResult result{{}, {CleanupFailure{forged, "remove busy"}}, 0, 0};
  EXPECT_EQ(CleanupReport(plan, &result, true),
            "\"/r/\\x1b[31m\"\n"
            "會刪掉 1 項（共 1 個檔）：\n"
            "  刪 目錄  \"\\x1b]2;pwned\\a.wiki\"（1 個檔）\n"
            "      依據：\"證據\\r\"\n"
            "留著不動 1 項：\n"
            "  留 \"筆記\\u202e.md\"\n"
            "      原因：原因\n"
            "實際刪掉 0 項 / 0 個檔。\n"
            "  ✗ 刪不掉 \"a.md\\n實際刪掉 0 項\"（remove busy）\n");
}

TEST(CleanupCommand, Json) {
  testing::TempDir d;
  const Tree t{d.path()};
  ReportTree(t);
  Outcome plan = RunCleanup("--json --folder " + t.root);
  EXPECT_EQ(plan.status, 0) << plan.err;
  auto j = json::ParseOrdered(plan.out);
  ASSERT_TRUE(j) << plan.out;
  ASSERT_TRUE(plan.out.ends_with("}\n"));
  EXPECT_FALSE(j->contains("result"));
  EXPECT_EQ((*j)["plan"]["root"], t.root);
  // Six files: the workspace's two, docs/.wiki's three own files, and w/.wiki's marker, since no
  // keep is passed.
  EXPECT_EQ((*j)["plan"]["files"], 6);
  EXPECT_EQ((*j)["plan"]["remove"][0]["kind"], "workspace");
  // The workspace item's bytes are the 281-byte marker plus the 5-byte card.
  EXPECT_EQ((*j)["plan"]["remove"][0]["bytes"], 281 + 5);

  Outcome applied = RunCleanup("--json --apply --folder " + t.root);
  EXPECT_EQ(applied.status, 0);
  auto a = json::ParseOrdered(applied.out);
  ASSERT_TRUE(a);
  // An empty failure list is null in the JSON.
  EXPECT_EQ((*a)["result"]["failed"], nullptr);
  EXPECT_EQ((*a)["result"]["files"], 6);
  EXPECT_EQ((*a)["plan"]["keep"][0]["rel"], "docs/.wiki/mine.md");
}

TEST(CleanupCommand, FlagsAndErrors) {
  testing::TempDir d;
  const Tree t{d / "root"};
  OwnWiki(t, "a/.wiki");
  OwnWiki(t, "b,c/.wiki");
  OwnWiki(t, "d/.wiki");
  OwnWiki(t, "e/.wiki");
  // Three --keep flags pass three folders; a comma stays inside one value.
  Outcome keep = RunCleanup("--folder " + t.root + " --keep " + t.root + "/a --keep '" + t.root + "/b,c' -keep " +
                            t.root + "/d");
  EXPECT_EQ(keep.status, 0) << keep.err;
  EXPECT_THAT(keep.out, ::testing::HasSubstr("會刪掉 1 項（共 3 個檔）：\n  刪 目錄  e/.wiki"));
  EXPECT_THAT(keep.out, ::testing::HasSubstr("留著不動 3 項：\n  留 a\n"));
  EXPECT_THAT(keep.out, ::testing::HasSubstr("  留 b,c\n"));

  // A missing or empty --folder exits with status 2 and the usage error, printing nothing on
  // stdout.
  for (const std::string args : {"", "--folder ''", "--apply"}) {
    Outcome o = RunCleanup(args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.err, "錯誤：--folder 為必填\n") << args;
    EXPECT_EQ(o.out, "");
  }
  // An unknown flag exits with status 2 and the usage text, which names the -keep value; -h prints
  // the same text to stderr and exits 0.
  Outcome bad = RunCleanup("--nope");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("-keep value"));
  Outcome help = RunCleanup("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, ::testing::HasSubstr("要斷連的資料夾（必填）"));

  // Planning errors exit with status 1, carrying the command prefix before the error text.
  Outcome missing = RunCleanup("--folder " + (d / "missing"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "collector cleanup: lstat " + (d / "missing") + ": no such file or directory\n");
  EXPECT_EQ(missing.out, "");
  testing::WriteFile(d / "file", "x");
  Outcome file = RunCleanup("--apply --folder " + (d / "file"));
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "collector cleanup: cleanup " + (d / "file") + ": invalid argument\n");
  // The refused apply on a file touched nothing in the tree.
  EXPECT_TRUE(t.exists("e/.wiki/dovrel-card.md"));
}

// ---- Property: a user's files survive any cleanup ---------------------------------------

// Builds a random tree mixing what we generate with what a user might put anywhere,
// including look-alikes of our names and links to files outside. Returns the user's files
// (relative to the temp folder) with their bytes.
std::map<std::string, std::string> RandomTree(std::mt19937& rng, const std::string& base) {
  std::map<std::string, std::string> user;
  // pick(n) gives a value in 0..n-1 from the shared generator, so one seed fixes every choice.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto bytes = [&]() {
    // Contents are 0 to 39 random bytes, NULs and invalid UTF-8 included, so survival is checked
    // byte for byte.
    std::string s(static_cast<size_t>(pick(40)), '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  // Names that look like ours without being ours: the mark in other letter case, a bare dovrel,
  // backups of cards that do not exist.
  const std::vector<std::string> userNames = {
      "notes.md", "Concept.md", "report.pdf", "Dovrel-x.md", "dovrel", "00-INDEX.txt",
      "x.md.bak-12", "gitignore", "mine.md", "a b.md", "dovrel.md.bak-1"};
  // The root, nested folders, cards folders at and below the root, a hidden folder that is never
  // entered, and w, which the property test keeps.
  const std::vector<std::string> dirs = {"", "docs", "docs/deep", "system-dev/wiki/cards", "system-dev/wiki/cards/sub",
                                         "sub/system-dev/wiki/cards", ".hidden", "w"};
  const Tree t{base + "/root"};
  t.dir("");
  testing::WriteFile(base + "/outside/target.md", "outside");
  user["outside/target.md"] = "outside";

  // Nothing is written through a link the generator made: a user's file lives in one place.
  auto throughLink = [&](const std::string& rel) {
    // Each leading component of rel is checked with lstat, so a path running through a link, where
    // a file would land elsewhere, is reported.
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
      auto info = fs::Lstat(t.root + "/" + rel.substr(0, at));
      if (info && info->isSymlink()) return true;
    }
    return false;
  };
  auto addUser = [&](const std::string& rel) {
    // Names already used or already on disk are skipped, so a user file is never overwritten by a
    // later one or by ours; each is recorded relative to the temp folder.
    if (user.count("root/" + rel) || fs::Exists(t.root + "/" + rel) || throughLink(rel)) return;
    const std::string data = bytes();
    t.file(rel, data);
    user["root/" + rel] = data;
  };
  auto join = [](const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; };

  // Each tree gets 3 to 10 parts.
  const int parts = 3 + pick(8);
  for (int i = 0; i < parts; ++i) {
    const std::string dir = dirs[static_cast<size_t>(pick(static_cast<int>(dirs.size())))];
    switch (pick(7)) {
      case 0:  // a user's file anywhere outside a workspace
        addUser(join(dir, userNames[static_cast<size_t>(pick(static_cast<int>(userNames.size())))]));
        break;
      case 1: {  // a wiki folder: proven or not, own files, backups, a user's files and folders
        const std::string w = join(dir, ".wiki");
        // A wiki that would lie under a link is skipped.
        if (throughLink(w + "/x")) break;
        // Three in four markers are exact; the rest lack their first byte and prove nothing unless
        // the manifest does.
        if (pick(2)) t.file(w + "/.gitignore", pick(4) ? kWikiMarker : kWikiMarker.substr(1));
        if (pick(2)) t.file(w + "/manifest.json", Manifest({join(w, "Listed.md")}));
        if (pick(2)) t.file(w + "/Listed.md", "listed");
        // Two in three indexes have our first line; the rest are foreign.
        if (pick(2)) t.file(w + "/00-INDEX.md", pick(3) ? "# 00-INDEX\n" : "# mine\n");
        t.file(w + "/dovrel-card.md", "card");
        if (pick(2)) t.file(w + "/dovrel-card.md.bak-" + std::to_string(1000 + rng() % 100000), "old");
        if (pick(2)) addUser(w + "/" + userNames[static_cast<size_t>(pick(static_cast<int>(userNames.size())))]);
        if (pick(3) == 0) addUser(w + "/dovrel-card.md.bak-99/inside.md");
        if (pick(3) == 0) addUser(w + "/Listed.md.bak-1/inside.md");
        if (pick(3) == 0 && !fs::Exists(t.root + "/" + w + "/link.md")) {
          t.link(w + "/link.md", base + "/outside/target.md");
        }
        if (pick(3) == 0 && !fs::Exists(t.root + "/" + w + "/dovrel-card.md.bak-5")) {
          t.link(w + "/dovrel-card.md.bak-5", base + "/outside");
        }
        break;
      }
      case 2: {  // a workspace: proven or not, with or without a user's legacy files
        const std::string ws = join(dir, ".dovrel-rag");
        // A workspace is built once, so one verdict covers everything in it.
        if (fs::Exists(t.root + "/" + ws)) break;  // keep one verdict per workspace
        const bool proven = pick(4) != 0;
        // Three in four workspaces are proven; an unproven one also gets a user file, which must
        // survive because the workspace is kept whole.
        t.file(ws + "/.gitignore", proven ? kWsMarker : kWsMarker + "#");
        t.file(ws + "/wiki/cards/dovrel-p.md", "p");
        // A file in legacy-template must survive even in a proven workspace.
        if (pick(2)) addUser(ws + "/legacy-template/CLAUDE.md");
        if (!proven) addUser(ws + "/" + userNames[static_cast<size_t>(pick(static_cast<int>(userNames.size())))]);
        if (pick(3) == 0 && !fs::Exists(t.root + "/" + ws + "/out")) t.link(ws + "/out", base + "/outside");
        break;
      }
      case 3:  // a marked card
        t.file(join(dir, "dovrel-" + std::to_string(pick(100)) + ".md"), "generated");
        break;
      case 4:  // a link to the outside, named like something of ours
        // A .wiki link to a marked wiki outside: following it would delete the outside marker,
        // which is recorded as a user file.
        if (!fs::Exists(t.root + "/" + join(dir, ".wiki"))) {
          std::filesystem::create_directories(base + "/outside/.wiki");
          testing::WriteFile(base + "/outside/.wiki/.gitignore", kWikiMarker);
          user["outside/.wiki/.gitignore"] = kWikiMarker;
          t.link(join(dir, ".wiki"), base + "/outside/.wiki");
        }
        break;
      case 5:  // a user's folder named like a backup of a card
        addUser(join(dir, ".wiki/dovrel-card.md.bak-1/notes.md"));
        break;
      default:  // a user's file below a folder named like a generated one
        addUser(join(dir, "dovrel-folder/mine.md"));
        break;
    }
  }
  return user;
}

TEST(CleanupProperty, UserFilesSurviveByteForByte) {
  // A fixed seed gives the same 300 trees each run, so a failing round can be found again by its
  // number.
  std::mt19937 rng(20240607);
  for (int round = 0; round < 300; ++round) {
    testing::TempDir d;
    const auto user = RandomTree(rng, d.path());
    // w is kept, so everything generated under it stays.
    const std::vector<std::string> keep = {d / "root/w"};
    auto r = ApplyCleanup(d / "root", keep);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(r->result.Failed, IsEmpty()) << "round " << round;
    for (const auto& [rel, data] : user) {
      // Each recorded file is read back without following links and compared whole.
      auto got = fs::ReadFileNoFollow(d / rel);
      ASSERT_TRUE(got) << "round " << round << ": " << rel << " is gone";
      ASSERT_EQ(*got, data) << "round " << round << ": " << rel;
    }
    // Whatever was ours is gone: a second plan finds nothing left to delete.
    auto again = PlanCleanup(d / "root", keep);
    ASSERT_TRUE(again);
    EXPECT_THAT(Removes(*again), IsEmpty()) << "round " << round;
  }
}

}  // namespace
}  // namespace dovrel::collector
