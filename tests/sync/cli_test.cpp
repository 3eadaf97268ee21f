// The command line as a whole process: exit statuses and the two output streams.
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "collector/cli.h"
#include "support/process.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using Outcome = testing::CommandOutcome;

// The arguments are appended after one space without quoting, so a case such as "--collector ''"
// passes its quotes on exactly as written.
Outcome RunBinary(const std::string& args) { return testing::RunCommand(std::string(DOVREL_BINARY) + " " + args); }

// The whole usage text, which the tests expect on stderr byte for byte. Any change to the usage
// must be made here too.
const char* kUsage =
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
    "direct（無 R2）:  監看資料夾 → 讀檔內容直送實例 rag_ingest_direct workflow；設定走 --config JSON\n";

TEST(CommandLine, VersionAndUsage) {
  // Each spelling of the version request must exit 0, print only the version line on stdout and
  // leave stderr empty.
  for (const char* v : {"version", "--version", "-v"}) {
    Outcome o = RunBinary(std::string("--collector ") + v);
    EXPECT_EQ(o.status, 0) << v;
    EXPECT_EQ(o.out, "0.18.36 (build 20260824-1817)\n") << v;
    EXPECT_EQ(o.err, "");
  }
  // Help words, an upper-case VERSION, an empty argument and no command at all are all unknown.
  // Each exits 2 with nothing on stdout and the full usage on stderr.
  for (const char* args : {"--collector", "--collector help", "--collector -h", "--collector VERSION",
                           "--collector ''"}) {
    Outcome o = RunBinary(args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_EQ(o.err, kUsage) << args;
  }
}

TEST(CommandLine, VersionTextWithoutBuildTime) {
  // With an empty build stamp only the version is shown; otherwise the stamp follows in
  // parentheses after "build".
  EXPECT_EQ(VersionText("1.2.3", ""), "1.2.3");
  EXPECT_EQ(VersionText("1.2.3", "20260101-0000"), "1.2.3 (build 20260101-0000)");
}

}  // namespace
}  // namespace dovrel::collector
