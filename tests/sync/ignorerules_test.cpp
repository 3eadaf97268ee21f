/*
 * Tests for the gitignore loader and matcher. LoadIgnoreRules reads .gitignore files under a root
 * into ordered sets, each tied to its folder, and Ignores answers for a relative path with a
 * folder flag. Below that, compileIgnorePattern turns one line into flags and RE2 expressions
 * through globToRegexp. The tests also check that the fast paths (shortcuts and the literal
 * filter) always agree with the expressions. Further tests cover limits: hostile lines, an
 * overlong line, and non-regular .gitignore entries.
 */
#include "collector/sync/ignorerules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "folder_tree.h"

namespace dovrel::collector {
namespace {

using testing::MakeTree;
using testing::TempDir;

// One query against loaded rules: a path relative to the root, whether it is asked about as a
// folder, and the expected answer.
struct Probe {
  std::string rel;
  bool isDir;
  bool ignored;
};

struct RuleCase {
  const char* name;
  std::vector<std::string> tree;  // .gitignore files and anything else
  std::vector<Probe> probes;
};

TEST(IgnoreRules, Table) {
  // Among the rules pinned here: a trailing slash matches folders only, yet files beneath a
  // matched folder are still ignored. A slash anywhere but the end anchors the pattern to its
  // set's folder, and the last matching line wins. Brackets pass through to RE2, so [!a] matches
  // the characters ! or a. A line starting with a backslash is dropped. Leading spaces are kept,
  // but trailing spaces and carriage returns are stripped.
  const RuleCase cases[] = {
      {"a folder pattern",
       {".gitignore=build/\n"},
       {{"build", true, true},
        {"a/b/build", true, true},
        {"build", false, false},
        {"a/build", false, false},
        {"build/x.md", false, true},
        {"a/build/deep/x.md", false, true}}},
      {"anchored at the top", {".gitignore=/secret.md\n"}, {{"secret.md", false, true}, {"a/secret.md", false, false}}},
      {"a name at every depth", {".gitignore=secret.md\n"}, {{"secret.md", false, true}, {"a/b/secret.md", false, true}}},
      {"a slash anchors",
       {".gitignore=docs/*.md\n"},
       {{"docs/a.md", false, true}, {"docs/sub/a.md", false, false}, {"x/docs/a.md", false, false}}},
      {"negation, last match wins",
       {".gitignore=*.log\n!keep.log\n"},
       {{"keep.log", false, false}, {"a.log", false, true}, {"d/keep.log", false, false}, {"d/b.log", false, true}}},
      {"negation first loses", {".gitignore=!keep.log\n*.log\n"}, {{"keep.log", false, true}}},
      {"double star prefix", {".gitignore=**/tmp\n"}, {{"tmp", true, true}, {"a/b/tmp", false, true}}},
      {"double star middle",
       {".gitignore=a/**/b\n"},
       {{"a/b", false, true}, {"a/x/b", false, true}, {"a/x/y/b", true, true}, {"c/a/b", false, false}}},
      {"double star end", {".gitignore=logs/**\n"}, {{"logs/a", false, true}, {"logs/a/b", false, true}, {"logs", true, false}}},
      {"single star stays in one folder", {".gitignore=/a*b\n"}, {{"axb", false, true}, {"ax/b", false, false}}},
      {"question mark", {".gitignore=?.txt\n"}, {{"a.txt", false, true}, {"ab.txt", false, false}, {"/.txt", false, false}}},
      {"everything below a folder, not the folder",
       {"sub/.gitignore=*\n"},
       {{"sub", true, false}, {"sub/a.md", false, true}, {"sub/x/y", true, true}, {"other/a.md", false, false}}},
      {"a set never applies to its own folder", {"sub/.gitignore=sub\n"}, {{"sub", true, false}, {"sub/sub", true, true}}},
      {"deeper overrides shallower",
       {".gitignore=*.md\n", "keep/.gitignore=!*.md\n"},
       {{"a.md", false, true}, {"keep/a.md", false, false}, {"keep/x/a.md", false, false}, {"keepx/a.md", false, true}}},
      {"a folder ignored by the root still has its own file read",
       {".gitignore=priv/\n", "priv/.gitignore=!open.md\n"},
       {{"priv/open.md", false, false}, {"priv/other.md", false, true}}},
      {"Chinese names", {".gitignore=草稿/\n"}, {{"草稿", true, true}, {"筆記/草稿/a.md", false, true}, {"草", true, false}}},
      {"a backslash line yields nothing", {".gitignore=\\#notes.md\n"}, {{"#notes.md", false, false}, {"notes.md", false, false}}},
      {"leading white space stays, no comment",
       {".gitignore=   #x\n"},
       {{"   #x", false, true}, {"#x", false, false}}},
      {"comments and blank lines", {".gitignore=# a.md\n\n  \t\na.md \t \n"}, {{"a.md", false, true}, {"# a.md", false, false}}},
      {"carriage returns", {".gitignore=a.md\r\nb.md\r\n"}, {{"a.md", false, true}, {"b.md", false, true}}},
      {"no final line feed", {".gitignore=a.md\nb.md"}, {{"b.md", false, true}}},
      {"brackets copied, ! is literal",
       {".gitignore=[!a].md\n[0-9]*.log\n"},
       {{"!.md", false, true}, {"b.md", false, false}, {"7x.log", false, true}, {"x.log", false, false}}},
      {"an unclosed bracket matches itself", {".gitignore=a[b\n"}, {{"a[b", false, true}, {"ab", false, false}}},
      {"metacharacters are literal", {".gitignore=a+b(c).md\n"}, {{"a+b(c).md", false, true}, {"aab(c).md", false, false}}},
      {"dots are literal", {".gitignore=*.md\n"}, {{"amd", false, false}, {".md", false, true}}},
      {"case matters", {".gitignore=Secret.md\n"}, {{"secret.md", false, false}, {"Secret.md", false, true}}},
      {"invalid lines are dropped, the rest kept",
       {".gitignore=[z-a]\n\xff\xfe.md\nok.md\n"},
       {{"ok.md", false, true}, {"z", false, false}}},
      {"depth three is read, four is not",
       {"a/b/c/.gitignore=x.md\n", "a/b/c/d/.gitignore=y.md\n"},
       {{"a/b/c/x.md", false, true}, {"a/b/c/d/y.md", false, false}}},
      {"dependency and hidden folders are not read",
       {"node_modules/.gitignore=x.md\n", ".hidden/.gitignore=x.md\n", "a/.cache/.gitignore=x.md\n"},
       {{"node_modules/x.md", false, false}, {".hidden/x.md", false, false}, {"a/.cache/x.md", false, false}}},
      {"linked folders are not visited", {"real/.gitignore=x.md\n", "ln->real"}, {{"ln/x.md", false, false}, {"real/x.md", false, true}}},
  };
  // Each case gets a fresh TempDir, so no .gitignore from one case leaks into another.
  for (const auto& c : cases) {
    TempDir d;
    MakeTree(d.path(), c.tree);
    auto rules = LoadIgnoreRules(d.path());
    ASSERT_NE(rules, nullptr);
    for (const auto& p : c.probes) {
      // The message carries the case name and the probe path, with a trailing slash for folder
      // probes, so a failing table row can be found.
      EXPECT_EQ(rules->Ignores(p.rel, p.isDir), p.ignored) << c.name << ": " << p.rel << (p.isDir ? "/" : "");
    }
  }
}

TEST(IgnoreRules, SetsInReadingOrder) {
  TempDir d;
  MakeTree(d.path(), {".gitignore=a\n", "b/.gitignore=a\n", "a/z/.gitignore=a\n", "a/.gitignore=a\n",
                      "c/.gitignore=# only a comment\n"});
  // Sets come out sorted by folder path, so "a/z" precedes "b" whatever order the files were
  // written in. A file holding only a comment, as in c, yields no set.
  auto rules = LoadIgnoreRules(d.path());
  std::vector<std::string> dirs;
  for (const auto& s : rules->sets) dirs.push_back(s.dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "a", "a/z", "b"}));
  // A default IgnoreRules with no sets ignores nothing.
  EXPECT_FALSE(IgnoreRules{}.Ignores("anything", false));
  // A missing root still returns rules, just with no sets; the test dereferences the result
  // directly.
  EXPECT_TRUE(LoadIgnoreRules(d / "missing")->sets.empty());
}

TEST(IgnoreRules, GlobTranslation) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.md", "[^/]*\\.md"},
      {"**/x", "(?:.*/)?x"},
      {"a/**", "a\\/.*"},
      {"a/**/b", "a\\/(?:.*/)?b"},
      {"?", "[^/]"},
      {"[!a]b", "[!a]b"},
      {"[a", "\\[a"},
      {"[a]b]", "[a]b\\]"},
      {"草稿", "草稿"},
      {"a.b+c", "a\\.b\\+c"},
      // Runs of "**" fold into one.
      {"**/**/**/x", "(?:.*/)?x"},
      {"**/**", ".*"},
      {"******", ".*"},
      {"a/**/**/b", "a\\/(?:.*/)?b"},
      {"**/a/**/b", "(?:.*/)?a\\/(?:.*/)?b"},
  };
  for (const auto& [glob, want] : cases) EXPECT_EQ(globToRegexp(glob), want) << glob;
}

TEST(IgnoreRules, CompileLine) {
  // The ! sets negate, and the trailing slash sets dirOnly, before either is removed. raw keeps
  // the line untouched.
  auto p = compileIgnorePattern("!/keep/");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->negate);
  EXPECT_TRUE(p->dirOnly);
  EXPECT_EQ(p->raw, "!/keep/");
  // re matches the path itself. reUnder matches anything beneath it, which is how files inside an
  // ignored folder are caught.
  EXPECT_EQ(p->re->pattern(), "^keep$");
  EXPECT_EQ(p->reUnder->pattern(), "^keep/.*$");
  p = compileIgnorePattern("x");
  ASSERT_TRUE(p);
  // A pattern without an inner slash may match at any depth, hence the optional folder prefix.
  EXPECT_EQ(p->re->pattern(), "^(?:.*/)?x$");
  // Empty remainders, escaped lines, and "[]", which no engine compiles.
  for (const char* none : {"!", "/", "//", "!/", "\\x", "!\\x", "[]"}) {
    EXPECT_FALSE(compileIgnorePattern(none)) << none;
  }
}

// The element shortcuts must give the expressions' answer, whatever the path.
TEST(IgnoreRules, ShortcutsAgreeWithTheExpressions) {
  // Every line here must get a shortcut. The paths include edge forms: empty, a doubled slash,
  // embedded newlines, and raw high bytes.
  const char* lines[] = {"secret.md", "node_modules/", "*.log", "*", "/build", "/docs/private/", "a.b", "草稿/",
                         "*.md/", "!keep.log", "*稿", "/a/b/c", "dir/"};
  const std::string paths[] = {
      "secret.md", "a/secret.md", "secret.md/x", "xsecret.md", "node_modules", "a/node_modules/b.js", "x.log",
      "a/b.log/c", "log", "build", "build/x", "a/build", "docs/private", "docs/private/a", "docs/privatex",
      "草稿", "筆記/草稿/a", "a/b/c", "a/b/c/d", "dir", "a/dir", "dir/a", "", "a//b", "axb",
      "bad\xff.log", "a\nb/secret.md", "line\n.log", "build/\n", "\xe8\x8d.md",
  };
  for (const char* line : lines) {
    const auto pat = compileIgnorePattern(line);
    ASSERT_TRUE(pat) << line;
    EXPECT_NE(pat->shortcut, ignorePattern::Shortcut::None) << line;
    for (const auto& path : paths) {
      for (bool isDir : {false, true}) {
        // Both the file and folder answers are compared, since dirOnly lines differ between them.
        EXPECT_EQ(pat->matches(path, isDir), pat->matchesRegexp(path, isDir))
            << line << " vs " << path << (isDir ? "/" : "");
      }
    }
  }
  // An inner wildcard or a bracket class leaves no shortcut, so these fall to the slower path.
  EXPECT_EQ(compileIgnorePattern("a*b")->shortcut, ignorePattern::Shortcut::None);
  EXPECT_EQ(compileIgnorePattern("*.[ch]")->shortcut, ignorePattern::Shortcut::None);
}

// Lines without a shortcut first look for their longest literal run; the answer must still
// be the expressions' answer.
TEST(IgnoreRules, LiteralFilterAgreesWithTheExpressions) {
  // These lines all lack a shortcut, as the ASSERT_EQ below enforces. They cover stars inside
  // literals, double stars in every position, and bracket forms, so that the literal run picked by
  // matchesPlain never rejects a path the expression would accept.
  const char* lines[] = {"a*b", "*.[ch]", "**/x", "a/**/b", "drafts/**/secret-*", "*.sw[op]", "[a]b]",
                         "[a*", "x?y.md", "**/**/z", "草*稿", "doc/**", "a/b*/c", "*a*", "/**/x/", "?",
                         "b]*", "**x", "x**/y", "[x]/**/ab?"};
  const std::string paths[] = {"x", "a/x", "ax", "xa", "ab", "a/b", "a/c/b", "b", "drafts/secret-1",
                               "drafts/a/b/secret-x", "a/drafts/secret-1", "f.swp", "d/f.swo/g", "f.sw",
                               "ab]", "[ab", "[a-z", "xzy.md", "d/xzy.md", "z", "a/z", "草稿", "筆記/草原稿",
                               "doc", "doc/a", "a/bc/c", "a/b/c", "", "x/", "y", "xy", "x/y", "xa/y", "b]",
                               "b]c/d", "x/ab1", "x/q/ab1"};
  for (const char* line : lines) {
    const auto pat = compileIgnorePattern(line);
    ASSERT_TRUE(pat) << line;
    ASSERT_EQ(pat->shortcut, ignorePattern::Shortcut::None) << line;
    for (const auto& path : paths) {
      for (bool isDir : {false, true}) {
        EXPECT_EQ(pat->matchesPlain(path, isDir), pat->matchesRegexp(path, isDir))
            << line << " vs " << path << (isDir ? "/" : "");
      }
    }
  }
}

// Hostile files must stay cheap, drop what does not compile and stay silent: nothing may
// reach standard error, where every line becomes the app's "last error".
TEST(IgnoreRules, HostileFilesAreSilentAndBounded) {
  TempDir d;
  std::string deep;
  while (deep.size() < 60000) deep += "**/";
  deep += "deep.md";
  const std::string brackets(60000, '[');
  std::string classes;
  // [z-a] is an invalid range, so this line of 2,000 such classes must be dropped.
  for (int i = 0; i < 2000; ++i) classes += "[z-a]";
  std::string stars;  // a program too big for the budget
  for (int i = 0; i < 20000; ++i) stars += "*a";
  const std::string file = "first.md\n" + deep + "\n" + brackets + "\n" + classes + "\n" + stars + "\n" +
                           "[[:nope:]]\n\xc3\x28\nlast.md\n";
  MakeTree(d.path(), {".gitignore=" + file});
  ::testing::internal::CaptureStderr();
  auto rules = LoadIgnoreRules(d.path());
  const bool first = rules->Ignores("first.md", false);
  const bool last = rules->Ignores("sub/last.md", false);
  const bool deepHit = rules->Ignores("a/b/c/deep.md", false);
  const bool bracketHit = rules->Ignores(brackets, false);
  // A long path matching no kept pattern must not be ignored.
  const bool other = rules->Ignores(std::string(2000, 'a') + "/" + std::string(2000, 'b'), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first);
  EXPECT_TRUE(last);
  EXPECT_TRUE(deepHit) << "a deep glob folds to one \"**/\"";
  EXPECT_TRUE(bracketHit) << "unclosed brackets match themselves";
  EXPECT_FALSE(other);
  std::vector<std::string> kept;
  for (const auto& p : rules->sets.at(0).pats) kept.push_back(p.raw.size() > 20 ? p.raw.substr(0, 3) : p.raw);
  EXPECT_EQ(kept, (std::vector<std::string>{"first.md", "**/", "[[[", "last.md"}));
  // Nothing may reach standard error, neither from loading nor from matching.
  EXPECT_EQ(err, "");
}

TEST(IgnoreRules, ALineOverTheLimitEndsTheReading) {
  TempDir d;
  const std::string longLine(kMaxIgnoreLine + 1, 'a');
  const std::string justFits(kMaxIgnoreLine, 'b');
  // A line of exactly kMaxIgnoreLine characters is kept. The next, one character longer, ends the
  // reading, so c.md after it is never parsed.
  MakeTree(d.path(), {"one/.gitignore=a.md\n" + justFits + "\nb.md\n" + longLine + "\nc.md\n"});
  const auto pats = parseIgnoreFile(d / "one/.gitignore");
  std::vector<std::string> raws;
  // The kept kMaxIgnoreLine-length line is shown as "long", so the expected list stays short.
  for (const auto& p : pats) raws.push_back(p.raw.size() > 10 ? "long" : p.raw);
  EXPECT_EQ(raws, (std::vector<std::string>{"a.md", "long", "b.md"}));
}

TEST(IgnoreRules, OnlyRegularFilesAreRead) {
  TempDir d;
  // A folder named .gitignore and a link to a regular file are set up; the FIFO is made next,
  // inside fifo/.
  MakeTree(d.path(), {"fifo/", "dir/.gitignore/", "linked/real=a.md\n", "linked/.gitignore->real"});
  ASSERT_EQ(::mkfifo((d / "fifo/.gitignore").c_str(), 0644), 0);
  // A FIFO, a folder and a missing path all give no patterns, while a link to a regular file is
  // followed and read.
  EXPECT_TRUE(parseIgnoreFile(d / "fifo/.gitignore").empty());  // and does not block
  EXPECT_TRUE(parseIgnoreFile(d / "dir/.gitignore").empty());
  EXPECT_TRUE(parseIgnoreFile(d / "missing/.gitignore").empty());
  EXPECT_EQ(parseIgnoreFile(d / "linked/.gitignore").size(), 1u);
}

}  // namespace
}  // namespace dovrel::collector
