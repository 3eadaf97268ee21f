#include "collector/engine/standalone.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/timeutil.h"
#include "collector/cards/convert.h"
#include "collector/cards/lint.h"
#include "collector/sync/ingestplan.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"
#include "collector/sync/trigger.h"
#include "collector/sync/upload.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kRequired = "錯誤：--root 與 --manifest 皆為必填\n";
constexpr std::string_view kLintUsage = "用法：collector lint <卡片.md> [--source <原稿>] [--strict]\n";

constexpr std::string_view kDispatchPlanned = "planned";
constexpr std::string_view kDispatchSkipped = "skipped_no_changes";
constexpr std::string_view kDispatchSent = "sent";
constexpr std::string_view kDispatchFailed = "failed";

void Err(std::string_view text) { std::fputs(std::string(text).c_str(), stderr); }

int ErrorLine(const Error& e, int status) {
  Err(fmt::format("collector: {}\n", e.text()));
  return status;
}

// A list the way the progress line has always shown it: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

void PrintPlanProgress(const TriggerPayload& p) {
  Err(fmt::format("收檔策略：{} — {}\n", p.Plan.mode, p.Plan.reason));
  if (p.ExcludedByPlan > 0) Err(fmt::format("依這個策略跳過了 {} 個檔案。\n", p.ExcludedByPlan));
  if (p.ExcludedDirCount > 0) {
    Err(fmt::format("整個跳過了 {} 個資料夾：\n", p.ExcludedDirCount));
    for (const auto& d : p.ExcludedDirs) Err(fmt::format("  · {} — {}\n", d.path, d.reason));
    if (p.ExcludedDirCount > static_cast<int64_t>(p.ExcludedDirs.size())) {
      Err(fmt::format("  …等 {} 個。\n", p.ExcludedDirCount));
    }
  }
  if (!p.Plan.other_wiki_dirs.empty()) {
    Err(fmt::format(
        "這個資料夾底下還有 {} 個子專案有自己的知識庫，我沒有收（要收請個別加進看守清單）：{}\n",
        p.Plan.other_wiki_dirs.size(), ListText(p.Plan.other_wiki_dirs)));
  }
}

json::OrderedJson UploadsJson(const std::vector<UploadResult>& uploads) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& u : uploads) list.push_back(ToJson(u));
  return list;
}

void PrintJson(const json::OrderedJson& v) { std::fputs((json::Indent(v) + "\n").c_str(), stdout); }

}  // namespace

json::OrderedJson ToJson(const TriggerResult& r) {
  json::OrderedJson o = json::OrderedJson::object();
  o["status"] = r.status;
  if (r.http_status != 0) o["http_status"] = r.http_status;
  if (!r.error.empty()) o["error"] = r.error;
  o["marked_count"] = r.marked_count;
  if (!r.dropped_paths.empty()) o["dropped_paths"] = r.dropped_paths;
  return o;
}

int run(const std::vector<std::string>& args, bool upload, bool sync) {
  flags::FlagSet fset("collector");
  std::string root, manifestPath;
  double maxRemovedRatio = 0;
  bool dryRun = false;
  fset.String(&root, "root", "", "知識資料夾根路徑（必填）");
  fset.String(&manifestPath, "manifest", "", "manifest JSON 檔路徑（必填；不存在會建新）");
  fset.Float(&maxRemovedRatio, "max-removed-ratio", 0.4,
             "大量刪除防呆門檻（removed 數 > manifest 條目 × 本值 → 全部不下架、只發警告）");
  fset.Bool(&dryRun, "dry-run", false,
            "只輸出事件（upload/sync 模式另列 planned 清單），不更新 manifest、不碰網路");
  if (auto outcome = fset.Parse(args); outcome != flags::Outcome::Ok) return flags::ExitStatus(outcome);
  if (root.empty() || manifestPath.empty()) {
    Err(kRequired);
    return 2;
  }

  std::optional<R2Client> r2;
  std::string triggerURL;
  if (!dryRun) {
    if (upload) {
      auto cfg = LoadR2ConfigFromEnv();
      if (!cfg) return ErrorLine(cfg.error(), 2);
      if (cfg->APIBase.empty()) cfg->APIBase = kDefaultCFAPIBase;
      r2.emplace(std::move(*cfg), HttpClient{kR2Timeout});
    }
    if (sync) {
      auto url = LoadTriggerURLFromEnv();
      if (!url) return ErrorLine(url.error(), 2);
      triggerURL = std::move(*url);
    }
  }

  auto absRoot = path::Abs(root);
  if (!absRoot) return ErrorLine(absRoot.error(), 1);
  auto absManifest = path::Abs(manifestPath);
  if (!absManifest) return ErrorLine(absManifest.error(), 1);

  auto manifest = LoadManifest(*absManifest, *absRoot);
  if (!manifest) return ErrorLine(manifest.error(), 1);

  ScanOptions opts;
  opts.MaxRemovedRatio = maxRemovedRatio;
  opts.SkipAbs = {*absManifest};
  opts.Plan = PlanIngest(*absRoot);
  auto scanned = Scan(*absRoot, *manifest, std::move(opts));
  if (!scanned) return ErrorLine(scanned.error(), 1);
  const TriggerPayload& payload = *scanned;
  PrintPlanProgress(payload);
  InvalidNameNotices().Report(payload);
  ReportUnreadable(payload);

  // A file or folder that could not be read fails alone, but the run failed all the same:
  // whatever calls the command must not take a partial look for a whole one.
  int status = payload.Unreadable.empty() ? 0 : 1;
  std::vector<UploadResult> uploads;
  if (upload) {
    if (dryRun) {
      for (const Event& e : payload.events) {
        if (e.type != "added" && e.type != "modified") continue;
        uploads.push_back({e.path, e.r2_key, std::string(kUploadPlanned), ""});
      }
    } else {
      uploads = UploadChanged(*absRoot, payload.events, *r2);
      for (const auto& u : uploads) {
        if (u.status == kUploadFailed) status = 1;
      }
    }
  }

  TriggerResult dispatch;
  std::optional<TriggerPayload> sent;
  bool triggerFailed = false;
  if (sync) {
    if (dryRun) {
      dispatch.status = kDispatchPlanned;
    } else {
      SendablePayload sendable = BuildSendablePayload(payload, uploads);
      dispatch.dropped_paths = sendable.droppedPaths;
      if (sendable.payload.events.empty() && sendable.payload.warnings.empty()) {
        dispatch.status = kDispatchSkipped;
      } else {
        TriggerReply reply = SendTrigger(triggerURL, sendable.payload);
        dispatch.http_status = reply.status;
        if (reply.error) {
          dispatch.status = kDispatchFailed;
          dispatch.error = reply.error->text();
          triggerFailed = true;
          status = 1;
        } else {
          dispatch.status = kDispatchSent;
          dispatch.marked_count =
              MarkIngestedEvents(*manifest, sendable.payload.events, sendable.droppedPaths,
                                 timeutil::UnixSeconds(timeutil::SystemNow()));
        }
      }
      sent = std::move(sendable.payload);
    }
  }

  // After a failed trigger the manifest stays as it was: saving the scan's view would forget
  // vanished files whose removal never reached the receiver.
  if (!dryRun && !triggerFailed) {
    if (auto st = manifest->Save(*absManifest); !st) return ErrorLine(st.error(), 1);
  }

  if (!upload) {
    PrintJson(ToJson(payload));
    return status;
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["trigger"] = ToJson(sent ? *sent : payload);
  out["uploads"] = UploadsJson(uploads);
  if (sync) out["dispatch"] = ToJson(dispatch);
  PrintJson(out);
  return status;
}

int runLint(const std::vector<std::string>& args) {
  flags::FlagSet fset("collector");
  bool strict = false;
  std::string source;
  fset.Bool(&strict, "strict", false, "軟項（H3/H4/H6/H7/H8）也算擋（測試/CI）");
  fset.String(&source, "source", "", "原稿檔路徑（H6 相似度／H7 落地／H8 通膨都需要；不給＝三項全跳過）");
  // Flags may follow the card path: set each non-flag aside and go on parsing after it.
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  while (true) {
    if (auto outcome = fset.Parse(rest); outcome != flags::Outcome::Ok) return flags::ExitStatus(outcome);
    std::vector<std::string> left = fset.Args();
    if (left.empty()) break;
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  if (positional.empty()) {
    Err(kLintUsage);
    return 2;
  }
  const std::string& card = positional.front();
  auto cardText = fs::ReadFile(card);
  if (!cardText) return ErrorLine(cardText.error(), 1);
  std::string sourceText;
  if (!source.empty()) {
    auto s = fs::ReadFile(source);
    if (!s) return ErrorLine(s.error(), 1);
    sourceText = std::move(*s);
  }
  if (!source.empty() && !IsPlainText(source)) {
    // An Office or PDF document is judged as the pass judges it: by the text its converter
    // gives the model, never by the container's bytes.
    auto text = ConvertToText(source, sourceText);
    if (!text) return ErrorLine(Wrap(fmt::format("轉檔失敗（{}）：", source), text.error()), 1);
    sourceText = std::move(*text);
  }
  const LintResult result = LintCard(*cardText, sourceText);
  const bool blocked = result.Blocks(strict);
  json::OrderedJson out = json::OrderedJson::object();
  out["card"] = card;
  out["strict"] = strict;
  out["blocked"] = blocked;
  out["result"] = ToJson(result);
  PrintJson(out);
  return blocked ? 1 : 0;
}

}  // namespace dovrel::collector
