/*
 * Tests for InspectFolder, which walks a folder and returns a FolderShape holding project-file
 * names and a count of them, source and document counts, and a truncated flag. Each test builds a
 * fixture tree under a fresh TempDir with MakeTree and checks the counts, IsSoftwareProject, the
 * JSON from ToJson and the text from Evidence. groupThousands and looksGenerated are also called
 * directly. The entry cap is checked with small explicit caps and with the default cap.
 */
#include "collector/sync/foldershape.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::TempDir;

// n files named prefix0ext, prefix1ext, …
std::vector<std::string> Files(const std::string& prefix, const std::string& ext, int n) {
  // Names run from prefix0ext to prefix(n-1)ext, so Files("src/f", ".go", 2) gives src/f0.go and
  // src/f1.go.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ext);
  return out;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FolderShape, SoftwareProjectThresholds) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    bool project;
  };
  // The thresholds bracketed here are a project file plus at least 20 sources, and no more than
  // four documents per source: 80 documents against 20 sources passes, 81 fails. A project file
  // under a hidden folder does not count.
  const Case cases[] = {
      {"notes only", Files("notes/n", ".md", 500), false},
      {"19 source files", Concat({{"package.json"}, Files("src/f", ".go", 19)}), false},
      {"20 source files", Concat({{"package.json"}, Files("src/f", ".go", 20)}), true},
      {"81 documents to 20 sources", Concat({{"go.mod"}, Files("src/f", ".go", 20), Files("d/n", ".md", 81)}), false},
      {"80 documents to 20 sources", Concat({{"go.mod"}, Files("src/f", ".go", 20), Files("d/n", ".md", 80)}), true},
      {"no project file", Files("src/f", ".go", 50), false},
      {"project file in a hidden folder", Concat({{".x/package.json"}, Files("src/f", ".go", 20)}), false},
  };
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    EXPECT_EQ(InspectFolder(d.path()).IsSoftwareProject(), c.project) << c.name;
  }
}

TEST(FolderShape, WhatCountsAndWhereTheWalkGoes) {
  TempDir d;
  MakeTree(d.path(), {
                         "a/package.json", "b/go.mod", "c/Makefile", "d/Cargo.toml",  // four project files
                         "pnpm-workspace.yaml",                                       // a project file, not a document
                         "UP.GO", "x.Sh", ".hidden.go",                               // two sources; hidden not counted
                         "n.MD", "t.txt", "r.rst", "data.json",                       // three documents
                         "node_modules/m.go", ".git/h.go",                            // never entered
                         "a/dist/gen.go",                                             // beside a/package.json
                         "e/dist/own.md",                                             // no project file beside
                     });
  const FolderShape s = InspectFolder(d.path());
  // Five project files are counted but only three names are listed, so the list holds at most
  // three while manifest_count keeps the full total.
  EXPECT_EQ(s.manifest_files, (std::vector<std::string>{"a/package.json", "b/go.mod", "c/Makefile"}));
  EXPECT_EQ(s.manifest_count, 5);
  // UP.GO and x.Sh count, so extensions match without regard to case. a/dist/gen.go is skipped
  // because a project file sits beside dist, while e/dist/own.md is counted.
  EXPECT_EQ(s.code_files, 2);
  EXPECT_EQ(s.doc_files, 4);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(json::Compact(ToJson(s)),
            R"({"manifest_files":["a/package.json","b/go.mod","c/Makefile"],"manifest_count":5,"code_files":2,"doc_files":4})");
  // An empty shape leaves manifest_files out of the JSON, while the three counts are always
  // written.
  EXPECT_EQ(json::Compact(ToJson(FolderShape{})), R"({"manifest_count":0,"code_files":0,"doc_files":0})");
}

TEST(FolderShape, Evidence) {
  FolderShape one{{"package.json"}, 1, 1234, 10, false};
  // The count is grouped with commas. One listed name reads as "package.json 這類", and several
  // names are joined with 、.
  EXPECT_EQ(one.Evidence(), "我看到 package.json 這類專案檔，還有 1,234 個原始碼檔");
  FolderShape many{{"a/go.mod", "b/go.mod", "c/go.mod"}, 7, 20, 0, true};
  EXPECT_EQ(many.Evidence(), "我看到 a/go.mod、b/go.mod、c/go.mod 等專案檔，還有 20 個原始碼檔");
  FolderShape notes{{"package.json"}, 1, 19, 0, false};
  // With 19 sources, below the project threshold, Evidence returns an empty string.
  EXPECT_EQ(notes.Evidence(), "");
  const std::pair<int64_t, const char*> groups[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const auto& [n, want] : groups) EXPECT_EQ(groupThousands(n), want);
}

TEST(FolderShape, CapCountsEveryEntryTheRootIncluded) {
  TempDir d;
  MakeTree(d.path(), {".h/", "a.go", "b.go", "node_modules/"});  // 5 entries with the root
  EXPECT_FALSE(InspectFolder(d.path(), 5).truncated);
  // The root counts as an entry, and .h is entered as the second entry before a.go. So a cap of 3
  // stops after one source and sets truncated.
  const FolderShape cut = InspectFolder(d.path(), 3);  // root, .h, a.go
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.code_files, 1);
}

TEST(FolderShape, SixtyThousandEntries) {
  TempDir d;
  // 60,000 files and the root: one entry over the cap.
  for (int i = 0; i < 60000; ++i) {
    const std::string p = d / ("f" + std::to_string(i) + ".go");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // With the root, 60,001 entries exceed the default cap by one, so only 59,999 files are counted.
  FolderShape s = InspectFolder(d.path());
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.code_files, 59999);
  std::filesystem::remove(d / "f0.go");
  // At exactly 60,000 entries the walk is not truncated, and the count stays at 59,999.
  s = InspectFolder(d.path());
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.code_files, 59999);
}

TEST(FolderShape, LooksGenerated) {
  TempDir d;
  MakeTree(d.path(), {"p/Makefile", "p/build/", "q/build/", "r/CMakeLists.txt/", "s/go.mod->nowhere", "s/out/",
                      "real.toml", "t/Cargo.toml->../real.toml", "t/target/"});
  // A folder looks generated when a project file exists in its parent. The project file may be a
  // folder, as in r, or a link to a real file, as in t, but a dangling link does not count.
  EXPECT_TRUE(looksGenerated(d / "p/build"));
  EXPECT_FALSE(looksGenerated(d / "q/build"));
  EXPECT_TRUE(looksGenerated(d / "r/x")) << "any kind of entry";
  EXPECT_FALSE(looksGenerated(d / "s/out")) << "a dangling link does not exist";
  EXPECT_TRUE(looksGenerated(d / "t/target"));
}

}  // namespace
}  // namespace dovrel::collector
