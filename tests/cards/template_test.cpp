// The workspace template: the embedded tree, the ownership predicate, installation (never
// replacing anything, never writing through a link), the command, and the behaviour of the
// hook scripts the template ships.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/embed.h"
#include "base/json.h"
#include "collector/cards/lint.h"
#include "collector/cards/template_install.h"
#include "support/process.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file the template holds, in the order installation walks them.
const std::vector<std::string> kTemplateFiles = {
    ".claude/VERSION",
    ".claude/commands/issue-handle.md",
    ".claude/commands/rag-extract-file.md",
    ".claude/commands/sdd-check.md",
    ".claude/commands/wiki-capture.md",
    ".claude/commands/wiki-extract.md",
    ".claude/commands/wiki-init.md",
    ".claude/commands/wiki-recall.md",
    ".claude/commands/wiki-update.md",
    ".claude/hooks/pre-write-guard.sh",
    ".claude/hooks/publish-lag-check.sh",
    ".claude/hooks/sdd-guard.sh",
    ".claude/hooks/session-start-recall.sh",
    ".claude/hooks/subagent-wiki-guard.sh",
    ".claude/hooks/wiki-first-search.sh",
    ".claude/hooks/wiki-secret-scan.sh",
    ".claude/settings.json",
    "CLAUDE.md",
    "scripts/sdd-active-check.sh",
    "system-dev/VERSION",
    "system-dev/docs/2-architecture/decisions/TEMPLATE-adr.md",
    "system-dev/docs/3-specs/SDD-LIFECYCLE.md",
    "system-dev/docs/3-specs/TEMPLATE-sdd/design.md",
    "system-dev/docs/3-specs/TEMPLATE-sdd/tasks.md",
    "system-dev/docs/3-specs/pending-changes.md",
    "system-dev/docs/4-guides/logseq-markers.md",
    "system-dev/docs/README.md",
    "system-dev/docs/SKILL.md",
    "system-dev/wiki/.wikiignore",
    "system-dev/wiki/INDEX.md",
    "system-dev/wiki/TAXONOMY.md",
    "system-dev/wiki/decisions-summary.md",
    "system-dev/wiki/mistakes.md",
    "system-dev/wiki/principles.md",
    "system-dev/wiki/status.md",
    "system-dev/workflows/tasks-project-sync.local.sh",
    "system-dev/workflows/tasks-project-sync.yaml",
};

std::string Embedded(std::string_view rel) {
  for (const auto& f : embedded::templatefs()) {
    if (f.path == rel) return std::string(f.data);
  }
  ADD_FAILURE() << "not in the template: " << rel;
  return "";
}

std::vector<std::string> Without(std::vector<std::string> all, const std::set<std::string>& drop) {
  std::erase_if(all, [&](const std::string& p) { return drop.contains(p); });
  return all;
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Installation modes are checked against a known umask.
class UmaskGuard {
 public:
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(TemplateTree, HoldsTheThirtySevenFilesAndTheVersion) {
  std::vector<std::string> paths;
  for (const auto& f : embedded::templatefs()) paths.emplace_back(f.path);
  std::vector<std::string> expected = kTemplateFiles;
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(paths, ElementsAreArray(expected));
  EXPECT_EQ(templateOwnedPaths(), std::set<std::string>(kTemplateFiles.begin(), kTemplateFiles.end()));

  EXPECT_EQ(TemplateVersion(), "1.18.0");
  EXPECT_EQ(Embedded("system-dev/VERSION"), "1.18.0\n");
  EXPECT_EQ(Embedded(".claude/VERSION"), "1.18.0\n");
}

// The texts point at each other by path; a renamed or missing file would leave the assistant
// following a dead reference.
TEST(TemplateTree, PathsTheTextsMentionExist) {
  const std::set<std::string> files(kTemplateFiles.begin(), kTemplateFiles.end());
  auto isPathChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/';
  };
  size_t mentions = 0;
  for (const auto& f : embedded::templatefs()) {
    const std::string_view text = f.data;
    for (std::string_view root : {".claude/", "system-dev/", "scripts/"}) {
      for (size_t at = text.find(root); at != std::string_view::npos; at = text.find(root, at + 1)) {
        if (at > 0 && isPathChar(text[at - 1]) && text[at - 1] != '/') continue;  // "my-scripts/"
        size_t end = at;
        while (end < text.size() && isPathChar(text[end])) ++end;
        std::string mention(text.substr(at, end - at));
        while (mention.ends_with(".")) mention.pop_back();  // end of a sentence
        // "…/ADR-<編號>.md" names a file the user makes; its folder must exist.
        if (end < text.size() && text[end] == '<') mention.erase(mention.rfind('/') + 1);
        ++mentions;
        const bool isFile = files.contains(mention);
        const bool isFolder = std::any_of(files.begin(), files.end(), [&](const std::string& p) {
          return p.starts_with(mention.ends_with("/") ? mention : mention + "/");
        });
        EXPECT_TRUE(isFile || isFolder) << f.path << " mentions " << mention;
      }
    }
  }
  EXPECT_GT(mentions, 100u);
}

// Each hook carries its own copy of the input reader so that a single file works on its
// own; the copies must stay one text, or a fix to one would miss the others.
TEST(TemplateTree, HooksCarryOneAndTheSameInputReader) {
  const std::string begin = "# ---- hook 輸入（";
  const std::string end = "# ---- hook 輸入到此 ----\n";
  std::string first;
  int hooks = 0;
  for (const auto& f : embedded::templatefs()) {
    if (!f.path.starts_with(".claude/hooks/") || !f.path.ends_with(".sh")) continue;
    ++hooks;
    const size_t b = f.data.find(begin);
    const size_t e = f.data.find(end);
    ASSERT_NE(b, std::string_view::npos) << f.path;
    ASSERT_NE(e, std::string_view::npos) << f.path;
    const std::string block(f.data.substr(b, e + end.size() - b));
    if (first.empty()) {
      first = block;
    } else {
      EXPECT_EQ(block, first) << f.path << " has drifted from the other hooks' input reader";
    }
  }
  EXPECT_EQ(hooks, 7);
}

TEST(TemplateTree, OwnershipCoversTheFilesAndBothTemplateFolders) {
  const struct {
    const char* rel;
    bool owned;
  } cases[] = {
      {"CLAUDE.md", true},
      {".claude/settings.json", true},
      {".claude/hooks/wiki-secret-scan.sh", true},
      {"system-dev/wiki/.wikiignore", true},
      {"system-dev/notes/mine.md", true},  // the user's own file below a template folder
      {"scripts/build.sh", true},
      {"system-dev/", true},
      {"docs/README.md", false},
      {"README.md", false},
      {".claude/other.json", false},
      {"claude.md", false},
      {"system-dev", false},  // the folder name alone is not below it
      {"scripts", false},
      {"my-scripts/x.sh", false},
      {"notes/system-dev/x.md", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateOwns(c.rel), c.owned) << c.rel;
}

TEST(TemplateInstall, EmptyFolderGetsEveryFileWithItsBytesAndModes) {
  UmaskGuard umask;
  testing::TempDir d;
  const std::string dest = d / "new/project";  // missing parents are created
  auto r = InstallTemplate(dest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->installed, ElementsAreArray(kTemplateFiles));
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_EQ(r->version, "1.18.0");
  for (const auto& rel : kTemplateFiles) {
    EXPECT_EQ(testing::ReadFile(dest + "/" + rel), Embedded(rel)) << rel;
    EXPECT_EQ(ModeOf(dest + "/" + rel), 0644u) << rel;
  }
  for (const char* dir : {"", "/.claude/hooks", "/system-dev/docs/3-specs/TEMPLATE-sdd"}) {
    EXPECT_EQ(ModeOf(dest + dir), 0755u) << dir;
  }

  auto again = InstallTemplate(dest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->installed.empty());
  EXPECT_THAT(again->skipped, ElementsAreArray(kTemplateFiles));
}

TEST(TemplateInstall, AnythingAlreadyInPlaceIsSkippedAndLeftAlone) {
  testing::TempDir d;
  const std::string dest = d / "proj";
  testing::WriteFile(dest + "/CLAUDE.md", "my own instructions\n");
  ASSERT_EQ(::mkdir((dest + "/.claude").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dest + "/.claude/settings.json").c_str(), 0755), 0);  // a folder in the way
  // A dangling link: writing "through" it would create a file outside the project.
  ASSERT_EQ(::mkdir((dest + "/system-dev").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "outside-version").c_str(), (dest + "/system-dev/VERSION").c_str()), 0);

  auto r = InstallTemplate(dest);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<std::string> skipped = {".claude/settings.json", "CLAUDE.md", "system-dev/VERSION"};
  EXPECT_THAT(r->skipped, ElementsAreArray(skipped));
  EXPECT_THAT(r->installed, ElementsAreArray(Without(kTemplateFiles, {skipped.begin(), skipped.end()})));
  EXPECT_EQ(testing::ReadFile(dest + "/CLAUDE.md"), "my own instructions\n");
  EXPECT_FALSE(::access((d / "outside-version").c_str(), F_OK) == 0);
  EXPECT_EQ(testing::ReadFile(dest + "/.claude/VERSION"), "1.18.0\n");
}

TEST(TemplateInstall, NeverWritesThroughALinkedFolder) {
  const struct {
    const char* linked;                // folder below the destination that is a link
    std::vector<std::string> written;  // what lands before the link is met
  } cases[] = {
      {".claude", {}},
      {".claude/hooks",
       {".claude/VERSION", ".claude/commands/issue-handle.md", ".claude/commands/rag-extract-file.md",
        ".claude/commands/sdd-check.md", ".claude/commands/wiki-capture.md",
        ".claude/commands/wiki-extract.md", ".claude/commands/wiki-init.md",
        ".claude/commands/wiki-recall.md", ".claude/commands/wiki-update.md"}},
      {"system-dev/wiki",
       std::vector<std::string>(kTemplateFiles.begin(), kTemplateFiles.begin() + 28)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    testing::TempDir d;
    const std::string dest = d / "proj";
    const std::string elsewhere = d / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string link = dest + "/" + c.linked;
    ASSERT_EQ(system(("mkdir -p '" + link.substr(0, link.rfind('/')) + "'").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);

    auto r = InstallTemplate(dest);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(link));
    EXPECT_THAT(r.error().text(), HasSubstr("符號連結"));
    std::vector<std::string> landed;
    for (const auto& rel : kTemplateFiles) {
      if (::access((dest + "/" + rel).c_str(), F_OK) == 0) landed.push_back(rel);
    }
    EXPECT_THAT(landed, ElementsAreArray(c.written));
    EXPECT_EQ(system(("test -z \"$(ls -A '" + elsewhere + "')\"").c_str()), 0) << "wrote through the link";
  }
}

TEST(TemplateInstall, DestinationThatIsAFileFails) {
  testing::TempDir d;
  testing::WriteFile(d / "file", "x");
  for (const std::string& dest : {d / "file", d / "file/below"}) {
    auto r = InstallTemplate(dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_TRUE(r.error().text().starts_with("建目標資料夾失敗：")) << r.error().text();
  }
  EXPECT_EQ(testing::ReadFile(d / "file"), "x");
}

TEST(TemplateInstall, ResultAsJson) {
  TemplateInstallResult r{{"a", "b"}, {}, "1.18.0"};
  EXPECT_EQ(json::Compact(ToJson(r)), R"({"installed":["a","b"],"skipped":[],"version":"1.18.0"})");
}

// ---------------------------------------------------------------------------------------
// The executable as a whole.

using Proc = testing::CommandOutcome;

Proc RunShell(const std::string& cwd, const std::string& cmd) {
  return testing::RunCommand("cd " + testing::ShellQuote(cwd) + " && " + cmd);
}

TEST(TemplateInstallCommand, SummaryLineStatusesAndErrors) {
  testing::TempDir d;
  const std::string bin = DOVREL_BINARY;

  Proc first = RunShell(d.path(), bin + " --collector template-install --folder ws");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "template v1.18.0：新鋪 37 檔、跳過既有 0 檔 → ws\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(testing::ReadFile(d / "ws/system-dev/VERSION"), "1.18.0\n");

  testing::WriteFile(d / "other/CLAUDE.md", "mine");
  Proc partial = RunShell(d.path(), bin + " --collector template-install -folder=" + (d / "other"));
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.out, "template v1.18.0：新鋪 36 檔、跳過既有 1 檔 → " + (d / "other") + "\n");
  EXPECT_EQ(testing::ReadFile(d / "other/CLAUDE.md"), "mine");

  Proc again = RunShell(d.path(), bin + " --collector template-install --folder ws");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "template v1.18.0：新鋪 0 檔、跳過既有 37 檔 → ws\n");

  Proc missing = RunShell(d.path(), bin + " --collector template-install");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "錯誤：--folder 為必填\n");

  Proc badFlag = RunShell(d.path(), bin + " --collector template-install --nope");
  EXPECT_EQ(badFlag.status, 2);
  EXPECT_THAT(badFlag.err, HasSubstr("要鋪 template 的資料夾（必填）"));

  Proc help = RunShell(d.path(), bin + " --collector template-install --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("-folder string"));

  testing::WriteFile(d / "afile", "x");
  Proc onFile = RunShell(d.path(), bin + " --collector template-install --folder afile");
  EXPECT_EQ(onFile.status, 1);
  EXPECT_EQ(onFile.out, "");
  EXPECT_TRUE(onFile.err.starts_with("collector template-install: 建目標資料夾失敗：")) << onFile.err;
  EXPECT_EQ(std::count(onFile.err.begin(), onFile.err.end(), '\n'), 1);
}

// ---------------------------------------------------------------------------------------
// The hook scripts, run the way the assistant runs them: JSON on standard input, the
// project folder in CLAUDE_PROJECT_DIR, exit status 2 with a reason on standard error to
// refuse.

// Runs `bash script args…` in cwd with exactly the given environment.
Proc RunScript(const std::string& script, const std::vector<std::string>& args, const std::string& input,
              const std::string& cwd, const std::map<std::string, std::string>& env) {
  testing::TempDir io;
  testing::WriteFile(io / "in", input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    const int in = ::open((io / "in").c_str(), O_RDONLY);
    const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> argv = {"bash", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve("/bin/bash", cargv.data(), cenv.data());
    _exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::ReadFile(io / "out"), testing::ReadFile(io / "err")};
}

std::string HookInput(const std::string& tool, const json::Json& toolInput, const std::string& session = "s1") {
  json::Json j = {{"session_id", session},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_name", tool},
                  {"tool_input", toolInput}};
  return json::Compact(j);
}

// A project with the template installed, and the environment hooks run in.
class HookProject : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = InstallTemplate(root());
    ASSERT_TRUE(r) << r.error().text();
    env_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", home_.path()},
            {"TMPDIR", tmp_.path()},
            {"CLAUDE_PROJECT_DIR", root()}};
  }
  std::string root() const { return dir_ / "proj"; }
  std::string hook(const std::string& name) const { return root() + "/.claude/hooks/" + name; }
  Proc RunHook(const std::string& name, const std::string& input) const {
    return RunScript(hook(name), {}, input, root(), env_);
  }
  void WriteDesign(const std::string& feature, const std::string& status) const {
    testing::WriteFile(root() + "/system-dev/docs/3-specs/" + feature + "/design.md",
                       "---\ntitle: " + feature + "\nstatus: " + status + "\n---\n\n# " + feature + "\n");
  }

  testing::TempDir dir_, home_, tmp_;
  std::map<std::string, std::string> env_;
};

TEST_F(HookProject, SettingsRegisterEveryHookWhereItBelongs) {
  auto settings = json::Parse(testing::ReadFile(root() + "/.claude/settings.json"));
  ASSERT_TRUE(settings) << settings.error().text();
  // event → matcher → scripts in order
  std::map<std::string, std::map<std::string, std::vector<std::string>>> got;
  for (const auto& [event, groups] : (*settings)["hooks"].items()) {
    for (const auto& g : groups) {
      auto& list = got[event][g["matcher"].get<std::string>()];
      for (const auto& h : g["hooks"]) {
        EXPECT_EQ(h["type"], "command");
        const std::string cmd = h["command"].get<std::string>();
        const std::string prefix = "bash \"$CLAUDE_PROJECT_DIR/.claude/hooks/";
        ASSERT_TRUE(cmd.starts_with(prefix) && cmd.ends_with("\"")) << cmd;
        list.push_back(cmd.substr(prefix.size(), cmd.size() - prefix.size() - 1));
      }
    }
  }
  const std::map<std::string, std::map<std::string, std::vector<std::string>>> want = {
      {"SessionStart", {{"startup|resume|clear", {"session-start-recall.sh", "publish-lag-check.sh"}}}},
      {"PreToolUse",
       {{"Write|Edit", {"sdd-guard.sh", "pre-write-guard.sh", "wiki-secret-scan.sh"}},
        {"Grep|Glob|Read|Bash", {"wiki-first-search.sh"}},
        {"Task", {"subagent-wiki-guard.sh"}}}},
  };
  EXPECT_EQ(got, want);
}

TEST_F(HookProject, EveryScriptParsesAndLetsUnrelatedInputThrough) {
  for (const auto& rel : kTemplateFiles) {
    if (!rel.ends_with(".sh")) continue;
    Proc syntax = RunScript("-n", {root() + "/" + rel}, "", root(), env_);
    EXPECT_EQ(syntax.status, 0) << rel << "\n" << syntax.err;
  }
  // Empty input, input that is not JSON, and a tool none of them cares about.
  for (const std::string& input : {std::string(), std::string("not json"),
                                  HookInput("WebFetch", {{"url", "https://example.com"}})}) {
    for (const auto& rel : kTemplateFiles) {
      if (!rel.starts_with(".claude/hooks/")) continue;
      Proc r = RunHook(rel.substr(rel.rfind('/') + 1), input);
      EXPECT_EQ(r.status, 0) << rel << " with input " << input << "\n" << r.err;
    }
  }
}

// --- secret scan ---

struct SecretCase {
  std::set<int> expected;  // pattern numbers, 1-based
  std::string line;
  int lineNo = 0;
};

std::vector<SecretCase> LoadSecretCases() {
  std::ifstream f(std::string(DOVREL_SOURCE_DIR) + "/tests/fixtures/secrets/cases.txt", std::ios::binary);
  std::vector<SecretCase> cases;
  std::string line;
  int no = 0;
  while (std::getline(f, line)) {
    ++no;
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << "fixture line " << no << " has no tab";
      continue;
    }
    SecretCase c;
    c.line = line.substr(tab + 1);
    c.lineNo = no;
    const std::string nums = line.substr(0, tab);
    if (nums != "-") {
      std::stringstream ss(nums);
      std::string n;
      while (std::getline(ss, n, ',')) c.expected.insert(std::stoi(n));
    }
    cases.push_back(c);
  }
  EXPECT_GT(cases.size(), 30u);
  return cases;
}

// The pattern numbers the scan named on standard error ("[N] label" per hit).
std::set<int> NamedPatterns(const std::string& err) {
  std::set<int> out;
  for (size_t p = err.find('['); p != std::string::npos; p = err.find('[', p + 1)) {
    const size_t close = err.find(']', p);
    if (close == p + 2 && err[p + 1] >= '1' && err[p + 1] <= '7') out.insert(err[p + 1] - '0');
  }
  return out;
}

// "第 N 行：[k] …" lines of the report → line → pattern numbers.
std::map<int, std::set<int>> HitsByLine(const std::string& err) {
  std::map<int, std::set<int>> out;
  std::stringstream ss(err);
  std::string line;
  const std::string head = "  第 ";
  while (std::getline(ss, line)) {
    if (!line.starts_with(head)) continue;
    const int no = std::stoi(line.substr(head.size()));
    const auto names = NamedPatterns(line);
    out[no].insert(names.begin(), names.end());
  }
  return out;
}

// A folder of tools for PATH: links to the named system tools, plus optional scripts.
std::string ToolDir(const testing::TempDir& d, const std::vector<std::string>& tools,
                    const std::map<std::string, std::string>& scripts = {}) {
  const std::string bin = d / "bin";
  ::mkdir(bin.c_str(), 0755);
  for (const auto& t : tools) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      const std::string src = dir + t;
      if (::access(src.c_str(), X_OK) == 0) {
        ::symlink(src.c_str(), (bin + "/" + t).c_str());
        break;
      }
    }
  }
  for (const auto& [name, text] : scripts) {
    testing::WriteFile(bin + "/" + name, text);
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  return bin;
}

const std::vector<std::string> kBasicTools = {"bash", "sh", "cat", "mktemp", "rm", "awk", "mawk", "sed",
                                              "tr", "cut", "sort", "head", "id", "uniq", "wc", "env",
                                              "dirname", "basename"};
// A grep without -P, as some systems have.
const char* kGrepWithoutP =
    "#!/bin/bash\n"
    "for a in \"$@\"; do\n"
    "  case $a in -e | --) break ;; --*) ;; -*P*) echo \"grep: invalid option -- 'P'\" >&2; exit 2 ;; esac\n"
    "done\n"
    "exec /usr/bin/grep \"$@\"\n";

TEST_F(HookProject, SecretScanAgreesWithTheSharedFixtureWhateverToolsThereAre) {
  const auto cases = LoadSecretCases();
  // Each variant leaves the scan fewer tools: no jq means another JSON decoder, no grep -P
  // another matching engine.
  testing::TempDir grepTools, perlTools, pythonTools;
  struct Variant {
    std::string name;
    std::string path;
  };
  auto with = [](std::string extra) {
    auto t = kBasicTools;
    t.push_back(std::move(extra));
    return t;
  };
  std::vector<Variant> variants = {
      {"system tools", env_["PATH"]},
      {"awk decoding, grep -P", ToolDir(grepTools, with("grep"))},
      {"perl decoding and matching", ToolDir(perlTools, with("perl"), {{"grep", kGrepWithoutP}})},
  };
  if (::access("/usr/bin/python3", X_OK) == 0) {
    variants.push_back(
        {"python decoding and matching", ToolDir(pythonTools, with("python3"), {{"grep", kGrepWithoutP}})});
  }

  const std::string wikiFile = root() + "/system-dev/wiki/note.md";
  // Every fixture line on its own: the verdict (status) and the patterns named.
  for (const auto& c : cases) {
    for (const std::string& input : {HookInput("Write", {{"file_path", wikiFile}, {"content", c.line + "\n"}}),
                                     HookInput("Edit", {{"file_path", wikiFile},
                                                        {"old_string", "x"},
                                                        {"new_string", c.line}})}) {
      Proc r = RunHook("wiki-secret-scan.sh", input);
      if (c.expected.empty()) {
        EXPECT_EQ(r.status, 0) << "fixture line " << c.lineNo << ": " << c.line << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.line;
      } else {
        EXPECT_EQ(r.status, 2) << "fixture line " << c.lineNo << ": " << c.line << "\n" << r.err;
        EXPECT_EQ(NamedPatterns(r.err), c.expected) << "fixture line " << c.lineNo << ": " << c.line;
      }
    }
  }
  // All lines in one write, under each set of tools: the report names each hit by line.
  std::string all;
  std::map<int, std::set<int>> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    all += cases[i].line + "\n";
    if (!cases[i].expected.empty()) expected[static_cast<int>(i) + 1] = cases[i].expected;
  }
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto env = env_;
    env["PATH"] = v.path;
    for (const std::string& input : {HookInput("Write", {{"file_path", wikiFile}, {"content", all}}),
                                     HookInput("Edit", {{"file_path", wikiFile}, {"new_string", all}})}) {
      Proc r = RunScript(hook("wiki-secret-scan.sh"), {}, input, root(), env);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(HitsByLine(r.err), expected) << r.err;
    }
  }
}

TEST_F(HookProject, SecretScanGuardsOnlyTheWikiAndNeverEchoesTheSecret) {
  const std::string secret = "password: hunter2secret";
  const std::string multi = "# 筆記\n正常的一行\n" + secret + "\n" + secret + "  <!-- wiki-secret-ok -->\n" +
                            "AKIAIOSFODNN7EXAMPLE\n";
  Proc wiki = RunHook("wiki-secret-scan.sh",
                     HookInput("Write", {{"file_path", root() + "/system-dev/wiki/a/b.md"}, {"content", multi}}));
  EXPECT_EQ(wiki.status, 2);
  EXPECT_THAT(wiki.err, HasSubstr("system-dev/wiki/a/b.md"));
  EXPECT_THAT(wiki.err, HasSubstr("第 3 行：[1]"));
  EXPECT_THAT(wiki.err, HasSubstr("第 5 行：[3]"));
  EXPECT_THAT(wiki.err, Not(HasSubstr("第 4 行")));
  EXPECT_THAT(wiki.err, Not(HasSubstr("hunter2secret")));
  EXPECT_THAT(wiki.err, Not(HasSubstr("AKIAIOSFODNN7EXAMPLE")));

  // A relative path into the wiki counts too.
  EXPECT_EQ(RunHook("wiki-secret-scan.sh",
                    HookInput("Write", {{"file_path", "./system-dev/wiki/x.md"}, {"content", secret}}))
                .status,
            2);
  for (const std::string& elsewhere : {root() + "/src/config.md", root() + "/system-dev/docs/x.md",
                                      root() + "/wiki/x.md"}) {
    Proc r = RunHook("wiki-secret-scan.sh", HookInput("Write", {{"file_path", elsewhere}, {"content", secret}}));
    EXPECT_EQ(r.status, 0) << elsewhere;
  }
}

TEST(SecretScanScript, PatternListIsTheCardLintsList) {
  const std::string script = Embedded(".claude/hooks/wiki-secret-scan.sh");
  const std::string open = "<<'PATTERNS'\n";
  const size_t begin = script.find(open);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = script.find("\nPATTERNS\n", begin);
  ASSERT_NE(end, std::string::npos);
  std::stringstream body(script.substr(begin + open.size(), end - begin - open.size() + 1));
  std::vector<std::pair<std::string, std::string>> got, want;
  std::string line;
  while (std::getline(body, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    got.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  for (const auto& p : secretPatterns) want.emplace_back(p.label, p.pattern);
  EXPECT_EQ(got, want);
  EXPECT_THAT(script, HasSubstr("OPT_OUT=" + std::string(kSecretOptOut) + "\n"));
}

// --- design-document guard and check ---

TEST_F(HookProject, DesignGuardWantsExactlyOneActiveDesign) {
  const std::string code = root() + "/src/main.c";
  const struct {
    std::vector<std::pair<std::string, std::string>> designs;  // feature, status
    int guard;                                                  // hook status for a code write
    int check;                                                  // sdd-active-check.sh status
  } cases[] = {
      {{}, 2, 1},
      {{{"login", "draft"}, {"export", "done"}}, 2, 1},
      {{{"login", "active"}}, 0, 0},
      {{{"login", "active   # 進行中"}, {"export", "paused"}}, 0, 0},
      {{{"login", "active"}, {"export", "active"}}, 2, 2},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& [f, s] : c.designs) names += f + "=" + s + " ";
    SCOPED_TRACE(names);
    ASSERT_EQ(system(("rm -rf '" + root() + "/system-dev/docs/3-specs/login' '" + root() +
                      "/system-dev/docs/3-specs/export'")
                         .c_str()),
              0);
    for (const auto& [f, s] : c.designs) WriteDesign(f, s);

    Proc write = RunHook("sdd-guard.sh", HookInput("Write", {{"file_path", code}, {"content", "int main;"}}));
    EXPECT_EQ(write.status, c.guard) << write.err;
    if (c.guard == 2) {
      EXPECT_THAT(write.err, HasSubstr("SDD-LIFECYCLE.md"));
    }
    if (c.check == 2) {
      EXPECT_THAT(write.err, HasSubstr("system-dev/docs/3-specs/export/design.md"));
    }
    Proc edit = RunHook("sdd-guard.sh", HookInput("Edit", {{"file_path", "src/lib.py"}, {"new_string", "x"}}));
    EXPECT_EQ(edit.status, c.guard);

    // Documents, the template's own folders and files outside the project always pass.
    for (const std::string& free : {root() + "/README.md", root() + "/system-dev/wiki/new.md",
                                   root() + "/.claude/hooks/x.sh", std::string("/tmp/scratch.c")}) {
      EXPECT_EQ(RunHook("sdd-guard.sh", HookInput("Write", {{"file_path", free}, {"content", "x"}})).status, 0)
          << free;
    }

    Proc check = RunScript(root() + "/scripts/sdd-active-check.sh", {root()}, "", root(), env_);
    EXPECT_EQ(check.status, c.check) << check.out;
    Proc quiet = RunScript(root() + "/scripts/sdd-active-check.sh", {"-q", root()}, "", root(), env_);
    EXPECT_EQ(quiet.status, c.check);
    EXPECT_EQ(quiet.out, "");
  }

  auto env = env_;
  env["SDD_GUARD"] = "off";
  EXPECT_EQ(RunScript(hook("sdd-guard.sh"), {}, HookInput("Write", {{"file_path", code}, {"content", "x"}}),
                      root(), env)
                .status,
            0);
}

TEST_F(HookProject, ForbiddenPatternGuardIsEmptyUntilARuleIsAdded) {
  const std::string input = HookInput("Write", {{"file_path", root() + "/app.js"},
                                                {"content", "let a = 1;\nconsole.log(a);\n"}});
  EXPECT_EQ(RunHook("pre-write-guard.sh", input).status, 0);

  // The project adds a rule in the marked block.
  std::string script = testing::ReadFile(hook("pre-write-guard.sh"));
  const std::string marker = "  cat <<'RULES'\n";
  const size_t at = script.find(marker);
  ASSERT_NE(at, std::string::npos);
  script.insert(at + marker.size(), "console\\.log\\(\t用專案的 logger\n");
  testing::WriteFile(hook("pre-write-guard.sh"), script);

  Proc r = RunHook("pre-write-guard.sh", input);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("第 2 行：用專案的 logger"));
  EXPECT_EQ(RunHook("pre-write-guard.sh",
                    HookInput("Edit", {{"file_path", root() + "/app.js"}, {"new_string", "logger.info(a)"}}))
                .status,
            0);
}

// --- wiki-first hooks ---

TEST_F(HookProject, WikiFirstSearchShowsMatchesOncePerSessionAndTerm) {
  testing::WriteFile(root() + "/system-dev/wiki/kanban-board.md", "# 看板\n\nThe KanbanBoard component keeps columns.\n");

  const std::string grep = HookInput("Grep", {{"pattern", "KanbanBoard\\("}, {"path", "src"}});
  Proc first = RunHook("wiki-first-search.sh", grep);
  EXPECT_EQ(first.status, 2);
  EXPECT_THAT(first.err, HasSubstr("system-dev/wiki/kanban-board.md"));
  EXPECT_THAT(first.err, HasSubstr("KanbanBoard component"));
  EXPECT_EQ(RunHook("wiki-first-search.sh", grep).status, 0) << "the same term is shown once";
  EXPECT_EQ(RunHook("wiki-first-search.sh", HookInput("Grep", {{"pattern", "kanbanboard"}}, "s2")).status, 2)
      << "a new conversation is reminded again";

  const struct {
    std::string tool;
    json::Json input;
    int status;
  } cases[] = {
      {"Bash", {{"command", "rg -n KanbanBoard src/"}}, 2},
      {"Bash", {{"command", "git grep columns"}}, 2},
      {"Bash", {{"command", "ls -la src"}}, 0},  // not a search
      {"Bash", {{"command", "grep -rn KanbanBoard system-dev/wiki"}}, 0},
      {"Glob", {{"pattern", "**/*board*.tsx"}}, 2},
      {"Read", {{"file_path", root() + "/src/kanban-board.tsx"}}, 2},
      {"Read", {{"file_path", root() + "/system-dev/wiki/kanban-board.md"}}, 0},
      {"Grep", {{"pattern", "nowhere_in_wiki"}}, 0},
      {"Grep", {{"pattern", "kanban"}, {"path", root() + "/system-dev/wiki"}}, 0},
  };
  int session = 10;
  for (const auto& c : cases) {
    Proc r = RunHook("wiki-first-search.sh", HookInput(c.tool, c.input, "s" + std::to_string(session++)));
    EXPECT_EQ(r.status, c.status) << c.tool << " " << c.input.dump() << "\n" << r.err;
  }
}

TEST_F(HookProject, DelegatedTasksMustBeToldToSearchTheWiki) {
  Proc bare = RunHook("subagent-wiki-guard.sh", HookInput("Task", {{"prompt", "Find every caller of save()."}}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_THAT(bare.err, HasSubstr("system-dev/wiki/INDEX.md"));
  EXPECT_EQ(RunHook("subagent-wiki-guard.sh",
                    HookInput("Task", {{"prompt", "先在 system-dev/wiki 搜尋 save，再找呼叫者。"}}))
                .status,
            0);

  ASSERT_EQ(::unlink((root() + "/system-dev/wiki/INDEX.md").c_str()), 0);
  EXPECT_EQ(RunHook("subagent-wiki-guard.sh", HookInput("Task", {{"prompt", "anything"}})).status, 0)
      << "a project without a wiki is not held up";
}

TEST_F(HookProject, SessionStartPrintsPrinciplesStatusAndActiveDesign) {
  testing::WriteFile(root() + "/system-dev/wiki/status.md",
                     "---\nupdated: 2026-08-01\n---\n\n# 目前狀態\n\n<!-- 說明\n多行 -->\n\n"
                     "## 一句話現況\n\n登入功能做到一半。\n\n## 進行中\n\n- login T3\n\n"
                     "## 下一步\n\n- 寫 session 續期\n\n## 待決問題\n\n- token 壽命？\n\n"
                     "## 最近完成\n\n- 舊的事情\n");
  WriteDesign("login", "active");
  Proc r = RunScript(hook("session-start-recall.sh"), {},
                    R"({"session_id":"s","hook_event_name":"SessionStart","source":"resume"})", root(), env_);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* want : {"先查 wiki 與設計文件", "更新於 2026-08-01", "登入功能做到一半。", "- login T3",
                           "- 寫 session 續期", "- token 壽命？", "system-dev/docs/3-specs/login/design.md",
                           "接續的對話"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("舊的事情")));
  EXPECT_THAT(r.out, Not(HasSubstr("多行")));
}

TEST_F(HookProject, TaskProjectionChecksTheActiveTaskListBeforeTriggering) {
  auto git = [&](const std::string& args) {
    return RunShell(root(), "HOME='" + home_.path() +
                                "' git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args);
  };
  const std::string script = root() + "/system-dev/workflows/tasks-project-sync.local.sh";
  const std::string tasks = root() + "/system-dev/docs/3-specs/login/tasks.md";
  ASSERT_EQ(git("init -q").status, 0);
  WriteDesign("login", "active");
  testing::WriteFile(tasks, "# 任務\n\n- [x] T1 讀程式\n- [ ] T2 寫登入頁\n- [ ] T3 補測試\n");
  ASSERT_EQ(git("add -A").status, 0);
  ASSERT_EQ(git("commit -qm tasks").status, 0);

  Proc dry = RunScript(script, {"--dry-run"}, "", root(), env_);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("system-dev/docs/3-specs/login/tasks.md：3 個任務，完成 1 個"));
  EXPECT_THAT(dry.out, HasSubstr("[ ] T2 寫登入頁"));
  EXPECT_THAT(dry.out, HasSubstr("gh workflow run tasks-project-sync.yaml --ref main "
                                 "-f tasks_path=system-dev/docs/3-specs/login/tasks.md"));
  // Without an upstream the cloud cannot see this version, so a real run stops.
  Proc real = RunScript(script, {}, "", root(), env_);
  EXPECT_EQ(real.status, 1);
  EXPECT_THAT(real.err, HasSubstr("沒有設定上游"));

  testing::WriteFile(tasks, "- [ ] T1 讀程式\n- [] T2 少了空白\n- [ ] T1 重複\n");
  Proc bad = RunScript(script, {"--dry-run"}, "", root(), env_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("2:- [] T2 少了空白"));
  testing::WriteFile(tasks, "- [ ] T1 讀程式\n- [ ] T1 重複\n");
  Proc dup = RunScript(script, {"--dry-run"}, "", root(), env_);
  EXPECT_EQ(dup.status, 1);
  EXPECT_THAT(dup.err, HasSubstr("重複的任務編號：T1"));
}

TEST_F(HookProject, PublishLagCheckCountsCommitsTheMirrorLacks) {
  auto git = [&](const std::string& args) {
    return RunShell(root(), "HOME='" + home_.path() +
                                "' git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args);
  };
  const std::string start = R"({"session_id":"s","hook_event_name":"SessionStart","source":"startup"})";

  // Not a repository: nothing to say.
  Proc outside = RunHook("publish-lag-check.sh", start);
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.out, "");

  ASSERT_EQ(git("init -q").status, 0);
  ASSERT_EQ(git("add -A").status, 0);
  ASSERT_EQ(git("commit -qm base").status, 0);
  EXPECT_EQ(RunHook("publish-lag-check.sh", start).out, "") << "no mirror configured";

  ASSERT_EQ(git("remote add publish https://example.invalid/mirror.git").status, 0);
  Proc unfetched = RunHook("publish-lag-check.sh", start);
  EXPECT_THAT(unfetched.out, HasSubstr("git fetch publish"));

  ASSERT_EQ(git("update-ref refs/remotes/publish/main HEAD").status, 0);
  EXPECT_EQ(RunHook("publish-lag-check.sh", start).out, "") << "in step";

  testing::WriteFile(root() + "/a.txt", "1");
  ASSERT_EQ(git("add a.txt").status, 0);
  ASSERT_EQ(git("commit -qm first-change").status, 0);
  testing::WriteFile(root() + "/a.txt", "2");
  ASSERT_EQ(git("commit -qam second-change").status, 0);
  Proc behind = RunHook("publish-lag-check.sh", start);
  EXPECT_EQ(behind.status, 0);
  EXPECT_THAT(behind.out, HasSubstr("publish/main 落後工作副本 2 個 commit"));
  EXPECT_THAT(behind.out, HasSubstr("second-change"));
}

}  // namespace
}  // namespace dovrel::collector
