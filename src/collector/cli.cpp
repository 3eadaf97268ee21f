/*
 * Run looks up the first argument in a fixed table of subcommand runners and hands that runner
 * every argument after it. The version words are answered before the lookup, printing the version
 * text and returning 0. An empty argument list or an unknown subcommand prints the usage text to
 * stderr and returns 2.
 */
#include "collector/cli.h"

#include <cstdio>
#include <functional>
#include <map>

#include "collector/cards/cleanup_cli.h"
#include "collector/cards/template_install.h"
#include "collector/cards/tidy.h"
#include "collector/engine/direct.h"
#include "collector/engine/standalone.h"

namespace dovrel::collector {

namespace {

constexpr const char* kUsage =
    "用法:\n"
    "  collector scan   --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector upload --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector sync   --root <dir> --manifest <file> [--max-removed-ratio 0.4] [--dry-run]\n"
    "  collector direct --config <config.json> [--once] [--dry-run]\n"
    "  collector tidy   --folder <dir> [--apply] [--json]\n"
    "  collector cleanup --folder <dir> [--keep <還在看守的別的資料夾>]… [--apply] [--json]\n"
    "tidy: 找出以前寫進資料夾、還沒帶 dovrel- 標記的舊產物並改名/搬走（預設只列出不動手，加 --apply 才執行；從不刪檔）\n"
    "cleanup: 斷連時把 daemon 建立的 .dovrel-rag/ 與各層 .wiki/ 收掉（預設只列清單，加 --apply 才真的刪；認不出來的一律留著）\n"
    "upload 需環境變數: CF_ACCOUNT_ID / CF_API_TOKEN / R2_BUCKET\n"
    "sync   另需:      DOVREL_TRIGGER_URL（named-webhook 觸發完整 URL）\n"
    "direct（無 R2）:  監看資料夾 → 讀檔內容直送實例 rag_ingest_direct workflow；設定走 --config JSON";

using Runner = std::function<int(const std::vector<std::string>&)>;

// Subcommands whose runner is built; the others fall through to the usage text.
const std::map<std::string, Runner>& Runners() {
  // Built once, on the first call, as a function-local static. scan, upload and sync all go to the
  // same run function and differ only in the two booleans they pass.
  static const std::map<std::string, Runner> table = {
      {"cleanup", runCleanup},
      {"direct", runDirect},
      {"template-install", runTemplateInstall},
      {"tidy", runTidy},
      {"scan", [](const std::vector<std::string>& a) { return run(a, false, false); }},
      {"upload", [](const std::vector<std::string>& a) { return run(a, true, false); }},
      {"sync", [](const std::vector<std::string>& a) { return run(a, true, true); }},
      {"lint", runLint},
  };
  return table;
}

int Usage() {
  std::fprintf(stderr, "%s\n", kUsage);
  // 2 is the exit status for wrong usage, so a missing or misspelt subcommand reads as a usage
  // error, not a failed operation.
  return 2;
}

}  // namespace

std::string VersionText(const std::string& version, const std::string& buildTime) {
  // Without a build time the version comes back alone, so the text never ends in an empty "(build
  // )".
  if (buildTime.empty()) return version;
  return version + " (build " + buildTime + ")";
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    std::printf("%s\n", VersionText(DOVREL_VERSION, DOVREL_BUILD_TIME).c_str());
    return 0;
  }
  const auto& runners = Runners();
  auto it = runners.find(cmd);
  if (it == runners.end()) return Usage();
  // The subcommand name itself is dropped, so each runner parses only its own flags: {"tidy",
  // "--apply"} reaches runTidy as {"--apply"}.
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace dovrel::collector
