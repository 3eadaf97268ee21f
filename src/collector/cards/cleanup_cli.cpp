/*
 * Turns the command-line arguments into a cleanup plan, or an applied cleanup, and prints it as
 * text or JSON. runCleanup parses the flags, then calls ApplyCleanup with --apply (it plans afresh
 * itself) or PlanCleanup without it. The plan, and the result only when something was applied,
 * then go to CleanupJSON or CleanupReport. Every name taken from the folder is quoted before it
 * reaches the terminal.
 */
#include "collector/cards/cleanup_cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "base/flags.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrel::collector {

std::string CleanupReport(const CleanupPlan& plan, const CleanupResult* result, bool applied) {
  // Names come from the folder; one holding an escape sequence or a line break would reach
  // the terminal as a command or a forged line.
  const auto shown = [](std::string_view text) { return utf8::QuoteUnlessPrintable(text); };
  std::string out = shown(plan.Root) + "\n";
  if (plan.Remove.empty()) {
    out += "沒有找到任何 Dovrel RAG 建立的東西——這個資料夾不需要清理。\n";
  } else {
    if (!applied) out += "※ 這只是清單，什麼都還沒刪。確認沒問題後，同一行指令加上 --apply 才會真的刪。\n";
    // The item count and the file count differ: a folder item holding 3 files plus one single file
    // gives "2 項（共 4 個檔）".
    out += fmt::format("會刪掉 {} 項（共 {} 個檔）：\n", plan.Remove.size(), plan.Files);
    for (const CleanupItem& item : plan.Remove) {
      out += fmt::format("  刪 {}  {}（{} 個檔）\n      依據：{}\n", item.IsDir ? "目錄" : "檔", shown(item.Rel),
                         item.Files, shown(item.Evidence));
    }
  }
  if (!plan.Keep.empty()) {
    out += fmt::format("留著不動 {} 項：\n", plan.Keep.size());
    for (const CleanupKeep& k : plan.Keep) out += fmt::format("  留 {}\n      原因：{}\n", shown(k.Rel), shown(k.Reason));
  }
  // Only an applied run passes a result, so a listing alone never shows deletion totals.
  if (result != nullptr) {
    out += fmt::format("實際刪掉 {} 項 / {} 個檔。\n", result->Removed.size(), result->Files);
    for (const CleanupFailure& f : result->Failed) out += fmt::format("  ✗ 刪不掉 {}（{}）\n", shown(f.Rel), shown(f.Error));
  }
  return out;
}

std::string CleanupJSON(const CleanupPlan& plan, const CleanupResult* result) {
  json::OrderedJson j = json::OrderedJson::object();
  j["plan"] = ToJson(plan);
  if (result != nullptr) j["result"] = ToJson(*result);
  return json::Indent(j) + "\n";
}

int runCleanup(const std::vector<std::string>& args) {
  flags::FlagSet fset("collector");
  std::string folder;
  bool apply = false;
  bool asJSON = false;
  std::vector<std::string> keep;
  fset.String(&folder, "folder", "", "要斷連的資料夾（必填）");
  fset.Bool(&apply, "apply", false, "真的刪（不加＝只列清單，什麼都不動）");
  fset.Bool(&asJSON, "json", false, "輸出 JSON（給程式讀）");
  fset.List(&keep, "keep", "其他還在看守的資料夾（可重複給）——它們底下的東西一律不碰");
  // Any outcome other than Ok (a help request or a bad flag) ends here with the status the flags
  // library chooses for it.
  if (auto outcome = fset.Parse(args); outcome != flags::Outcome::Ok) return flags::ExitStatus(outcome);
  if (folder.empty()) {
    std::fputs("錯誤：--folder 為必填\n", stderr);
    return 2;
  }

  CleanupPlan plan;
  std::optional<CleanupResult> result;
  if (apply) {
    auto r = ApplyCleanup(folder, keep);
    if (!r) {
      std::fprintf(stderr, "collector cleanup: %s\n", r.error().text().c_str());
      return 1;
    }
    plan = std::move(r->plan);
    result = std::move(r->result);
  } else {
    auto r = PlanCleanup(folder, keep);
    if (!r) {
      std::fprintf(stderr, "collector cleanup: %s\n", r.error().text().c_str());
      return 1;
    }
    plan = std::move(*r);
  }
  // A null result makes the JSON leave out "result" and the report leave out its totals.
  const CleanupResult* res = result ? &*result : nullptr;
  const std::string out = asJSON ? CleanupJSON(plan, res) : CleanupReport(plan, res, apply);
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Any failed deletion gives exit 1, even though the full report has already been written.
  return res != nullptr && !res->Failed.empty() ? 1 : 0;
}

}  // namespace dovrel::collector
