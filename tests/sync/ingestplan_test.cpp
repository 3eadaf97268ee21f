/*
 * Tests PlanIngest, which looks at a folder tree and returns an IngestPlan in one of three modes:
 * "all", "docs-only" or "curated-wiki". Each test builds a tree in a temporary directory with
 * MakeTree and plans it. It then queries the plan through SkipsDir and SkipsDirWhy, KeepsFile and
 * OverridesTemplateOwned, checking which directories are skipped, under which reason constant, and
 * which files are kept. ExpectDirs asks every directory question both by path alone and from an
 * open descriptor of the parent folder, and requires the same answer both ways.
 */
#include "collector/sync/ingestplan.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::ScopedEnv;
using testing::TempDir;

// A package.json and 20 source files: a software project.
std::vector<std::string> Project(std::vector<std::string> more = {}) {
  // The manifest plus 20 .ts files is the shape these tests use for a development project; entries
  // in `more` are appended after it, so a case can add wiki or docs paths on top.
  std::vector<std::string> out = {"package.json"};
  for (int i = 0; i < 20; ++i) out.push_back("src/f" + std::to_string(i) + ".ts");
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The evidence phrase the reason text is expected to quote for a tree built by Project with
// nothing extra; the count 20 in it must match the loop in Project.
const std::string kEvidence = "我看到 package.json 這類專案檔，還有 20 個原始碼檔";

// One expected plan. An empty `reason` means the case does not check the reason text, and docs and
// others are compared as ordered vectors, so their order is part of the expectation.
struct ModeCase {
  const char* name;
  std::vector<std::string> tree;
  std::string mode;
  std::string wiki;
  std::vector<std::string> docs;
  std::vector<std::string> others;
  std::string reason;
};

TEST(IngestPlan, Modes) {
  std::vector<std::string> notes;
  // Five hundred markdown files and no manifest: a notes folder with no project evidence, expected
  // to plan "all".
  for (int i = 0; i < 500; ++i) notes.push_back("n" + std::to_string(i) + ".md");
  // system-dev/wiki wins over docs/wiki, and docs/wiki over wiki; the .MD extension counts
  // whatever its case. A wiki holding only .markdown or hidden .md files is not curated.
  // Documentation folders come out as docs, doc, documentation whatever order the tree lists them.
  // Other wikis come back sorted, leaving out those under dependency, hidden, worktree or build
  // folders, those nested in another wiki and those with no .md file.
  const ModeCase cases[] = {
      {"a notes folder", notes, "all", "", {}, {}, std::string(kPlanReasonAll)},
      {"a small project reads all", {"package.json", "a.go", "docs/a.md"}, "all", "", {}, {}, std::string(kPlanReasonAll)},
      {"docs/wiki comes before wiki",
       Project({"docs/wiki/a.md", "wiki/b.md"}),
       "curated-wiki",
       "docs/wiki",
       {},
       {},
       "這是一個開發專案（" + kEvidence + "），而且你已經整理好一份知識庫（docs/wiki）——" +
           "我直接讀那一份就好，不再把整個專案的原始碼與零散檔案重萃一次。"},
      {"system-dev/wiki first of all", Project({"system-dev/wiki/x/a.MD", "docs/wiki/b.md"}), "curated-wiki",
       "system-dev/wiki", {}, {}, ""},
      {"only .markdown is no curated wiki",
       Project({"system-dev/wiki/a.markdown", "system-dev/wiki/.h.md"}),
       "docs-only",
       "",
       {},
       {},
       "這是一個開發專案（" + kEvidence + "），我只讀文件、不讀程式碼。"},
      {"documentation folders in table order",
       Project({"documentation/", "doc/", "docs/"}),
       "docs-only",
       "",
       {"docs", "doc", "documentation"},
       {},
       "這是一個開發專案（" + kEvidence + "），我只讀文件（docs、doc、documentation）與根目錄的說明檔，不讀程式碼。"},
      {"other wiki folders",
       Project({"pkg/wiki/a.md", "lib/x/wiki/b.md", "pkg/wiki/sub/wiki/c.md", "node_modules/wiki/d.md",
                ".hidden/wiki/e.md", "wt/.git=gitdir: x", "wt/wiki/f.md", "nested/.git/", "nested/wiki/g.md",
                "empty/wiki/readme.txt", "dist/wiki/h.md", "wikis/wiki/.i.md"}),
       "docs-only",
       "",
       {},
       {"lib/x/wiki", "nested/wiki", "pkg/wiki"},
       ""},
  };
  // Each case gets a fresh TempDir, so one case's tree never affects the next.
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    const IngestPlan p = PlanIngest(d.path());
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.wiki_rel_dir, c.wiki) << c.name;
    EXPECT_EQ(p.doc_rel_dirs, c.docs) << c.name;
    EXPECT_EQ(p.other_wiki_dirs, c.others) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(p.reason, c.reason) << c.name;
    }
    // Every planned mode carries a rules object; the bare plan in MissingFolderPlansNothing is the
    // one built without any.
    EXPECT_NE(p.rules, nullptr) << c.name;
  }
}

// One directory question and its expected answer; `reason` is empty when the directory is not
// skipped.
struct Ask {
  std::string rel;
  bool skip;
  std::string reason;
};

// Checks each Ask three ways: SkipsDirWhy by path, SkipsDir's bool against it, and SkipsDirWhy
// again from the parent's descriptor, as a directory walk would ask.
void ExpectDirs(const IngestPlan& p, const std::string& root, const std::vector<Ask>& asks, const char* name) {
  for (const auto& a : asks) {
    // Both the path relative to the root and the absolute path root + "/" + rel are passed.
    const auto [skip, why] = p.SkipsDirWhy(a.rel, root + "/" + a.rel);
    EXPECT_EQ(skip, a.skip) << name << ": " << a.rel;
    EXPECT_EQ(why, a.reason) << name << ": " << a.rel;
    EXPECT_EQ(p.SkipsDir(a.rel, root + "/" + a.rel), a.skip) << name << ": " << a.rel;
    // Asked by a walk, from the folder that lists the directory: the same answer.
    const size_t slash = a.rel.rfind('/');
    // For "docs/guide" the parent is root + "/docs"; for "docs", with no slash, it is the root
    // itself.
    const std::string parent = slash == std::string::npos ? root : root + "/" + a.rel.substr(0, slash);
    // O_DIRECTORY makes the open fail when the parent is absent or not a folder.
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // asked of a folder the tree does not hold: no walk could ask so
    const auto [skipAt, whyAt] = p.SkipsDirWhy(a.rel, root + "/" + a.rel, fd);
    ::close(fd);
    EXPECT_EQ(skipAt, a.skip) << name << ": " << a.rel << " (from its folder)";
    EXPECT_EQ(whyAt, a.reason) << name << ": " << a.rel << " (from its folder)";
  }
}

// The reason constants are copied into strings so EXPECT_EQ compares their text with the returned
// reason, and the Ask lists can hold them.
const std::string kIgnored(kSkipIgnored), kDep(kSkipDependency), kBuild(kSkipBuildOutput), kTpl(kSkipTemplate),
    kWt(kSkipWorktree), kRepo(kSkipNestedRepo), kDocs(kSkipOutsideDocs);

TEST(IngestPlan, DocsOnlyDirectoriesAndFiles) {
  TempDir d;
  // The root .gitignore ignores docs/private/ and *.secret. wt holds a .git file, a worktree,
  // while nested holds a .git folder, a nested repository.
  MakeTree(d.path(), Project({".gitignore=docs/private/\n*.secret\n", "docs/guide/", "docs/private/", "dist/",
                              "sub/dist/", "system-dev/", "wt/.git=gitdir: x", "nested/.git/", "node_modules/"}));
  const IngestPlan p = PlanIngest(d.path());
  // The later expectations only make sense in docs-only mode, so the test stops here if the mode
  // differs.
  ASSERT_EQ(p.mode, "docs-only");
  ASSERT_EQ(p.doc_rel_dirs, std::vector<std::string>{"docs"});
  // node_modules is a dependency folder even inside docs, while dist counts as build output at the
  // top and sub/dist is simply outside docs.
  ExpectDirs(p, d.path(),
             {{"docs", false, ""},
              {"docs/guide", false, ""},
              {"docs/private", true, kIgnored},
              {"src", true, kDocs},
              {"node_modules", true, kDep},
              {"docs/node_modules", true, kDep},
              {"dist", true, kBuild},
              {"sub/dist", true, kDocs},
              {"system-dev", true, kTpl},
              {"wt", true, kWt},
              {"nested", true, kRepo}},
             "docs-only");
  // The root README.md is kept, but a .md under src is not. Lock files are dropped even inside
  // docs, *.secret matches at any depth, and docsx is no match for the docs folder.
  const std::pair<const char*, bool> files[] = {
      {"README.md", true},       {"docs/a.md", true},         {"docs/guide/b.md", true}, {"src/notes.md", false},
      {"yarn.lock", false},      {"docs/go.sum", false},      {"a.secret", false},       {"docs/x.secret", false},
      {"docsx/a.md", false},     {"pnpm-workspace.yaml", false},
  };
  for (const auto& [rel, keep] : files) EXPECT_EQ(p.KeepsFile(rel), keep) << rel;
  // In docs-only mode no docs file overrides template ownership.
  EXPECT_FALSE(p.OverridesTemplateOwned("docs/a.md"));
}

TEST(IngestPlan, DocsOnlyWithoutDocumentationFoldersSkipsEverySubfolder) {
  TempDir d;
  MakeTree(d.path(), Project({"notes/"}));
  const IngestPlan p = PlanIngest(d.path());
  ASSERT_EQ(p.mode, "docs-only");
  // With no documentation folder every subfolder is outside docs; only root files such as
  // README.md remain.
  ExpectDirs(p, d.path(), {{"notes", true, kDocs}, {"src", true, kDocs}}, "no docs");
  EXPECT_TRUE(p.KeepsFile("README.md"));
  EXPECT_FALSE(p.KeepsFile("notes/a.md"));
}

TEST(IngestPlan, AllModeDirectoriesAndFiles) {
  TempDir d;
  // notes/.gitignore holds a rule relative to notes, so it ignores notes/drafts and its files.
  MakeTree(d.path(), {"notes/dist/", "system-dev/", "a/.git/", "notes/.gitignore=drafts/\n", "notes/drafts/"});
  const IngestPlan p = PlanIngest(d.path());
  ASSERT_EQ(p.mode, "all");
  // dist is not skipped in this mode. system-dev is skipped at any depth, and __pycache__ counts
  // as a dependency. x does not exist, so those questions are asked by path only.
  ExpectDirs(p, d.path(),
             {{"notes", false, ""},
              {"notes/dist", false, ""},
              {"system-dev", true, kTpl},
              {"x/system-dev", true, kTpl},
              {"a", true, kRepo},
              {"notes/drafts", true, kIgnored},
              {"x/__pycache__", true, kDep}},
             "all");
  // Lock and workspace files are dropped in "all" mode too.
  EXPECT_FALSE(p.KeepsFile("yarn.lock"));
  EXPECT_FALSE(p.KeepsFile("pnpm-workspace.yaml"));
  EXPECT_FALSE(p.KeepsFile("notes/drafts/a.md"));
  EXPECT_TRUE(p.KeepsFile("notes/deep/a.md"));
  // The tree holds only folders and a .gitignore, so all three counts are zero; the empty wiki and
  // list fields are not written at all.
  EXPECT_EQ(json::Compact(ToJson(p)), R"({"mode":"all","shape":{"manifest_count":0,"code_files":0,"doc_files":0},"reason":")" +
                                          std::string(kPlanReasonAll) + "\"}");
}

TEST(IngestPlan, CuratedWikiDirectoriesAndFiles) {
  TempDir d;
  MakeTree(d.path(), Project({"system-dev/wiki/a.md", "system-dev/docs/", "system-dev/wiki/sub/", "docs/",
                              "system-dev/wiki/node_modules/", "lib/wiki/b.md"}));
  const IngestPlan p = PlanIngest(d.path());
  ASSERT_EQ(p.mode, "curated-wiki");
  ASSERT_EQ(p.wiki_rel_dir, "system-dev/wiki");
  // The skip reason for anything outside the wiki is a fixed prefix followed by the wiki's
  // relative path.
  const std::string outside = std::string(kSkipOutsideWikiPrefix) + "system-dev/wiki";
  EXPECT_EQ(outside, "這次只讀你整理好的 system-dev/wiki");
  ExpectDirs(p, d.path(),
             {{"system-dev", false, ""},
              {"system-dev/wiki", false, ""},
              {"system-dev/wiki/sub", false, ""},
              {"system-dev/wiki/node_modules", true, kDep},
              {"system-dev/docs", true, outside},
              {"docs", true, outside},
              {"src", true, outside},
              {"lib/system-dev", true, kTpl}},
             "curated");
  // In curated mode even the root README.md is dropped, and system-dev/wikis.md shares the wiki's
  // prefix as text but lies outside the folder.
  EXPECT_FALSE(p.KeepsFile("README.md"));
  EXPECT_TRUE(p.KeepsFile("system-dev/wiki/a.md"));
  EXPECT_FALSE(p.KeepsFile("system-dev/wikis.md"));
  // Only files strictly inside the wiki override template ownership; the wiki path itself does
  // not.
  EXPECT_TRUE(p.OverridesTemplateOwned("system-dev/wiki/a.md"));
  EXPECT_FALSE(p.OverridesTemplateOwned("system-dev/wiki"));
  EXPECT_FALSE(p.OverridesTemplateOwned("system-dev/guide.md"));
  // Wikis other than the chosen one are still reported in this mode.
  EXPECT_EQ(p.other_wiki_dirs, std::vector<std::string>{"lib/wiki"});
  const auto j = ToJson(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order ToJson writes its keys, with wiki_rel_dir after shape and other_wiki_dirs last.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "shape", "wiki_rel_dir", "reason", "other_wiki_dirs"}));
}

TEST(IngestPlan, MissingFolderPlansNothing) {
  TempDir d;
  // Planning a path that does not exist gives "all" with zero counts and keeps any file.
  const IngestPlan p = PlanIngest(d / "gone");
  EXPECT_EQ(p.mode, "all");
  EXPECT_EQ(p.shape.manifest_count + p.shape.code_files + p.shape.doc_files, 0);
  EXPECT_TRUE(p.KeepsFile("a.md"));
  IngestPlan bare;  // no rules at all ignore nothing
  bare.mode = "all";
  // The folder d / "x" need not exist for this question.
  EXPECT_FALSE(bare.SkipsDir("x", d / "x"));
}

}  // namespace
}  // namespace dovrel::collector
