#include "collector/engine/ingest.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/cards/extract.h"
#include "collector/cards/extract_gemma.h"
#include "collector/cards/extract_workersai.h"
#include "collector/cards/lint.h"

namespace dovrel::collector {

namespace rs = result_status;

namespace {

constexpr std::string_view kGoneSinceScan = "檔案在這一輪掃描之後被搬走或刪除了，下一輪再看";
constexpr std::string_view kOutOfMemory = "處理這份檔案時記憶體不足，已跳過";
constexpr std::string_view kOwedRemovalFirst = "同一個路徑上已下架文件的 wiki 卡還收不走，這份檔案先不整理：";

std::string JoinFindings(const LintResult& lint) {
  std::vector<std::string> all = lint.HardMessages();
  for (auto& s : lint.SoftMessages()) all.push_back(std::move(s));
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += "；";
    out += all[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> extractByConfig(DirectConfig& cfg, const std::string& root,
                                                 const std::string& rel, std::vector<std::string>* warnings) {
  ExtractOptions opts;
  opts.warnings = warnings;
  opts.secrets = cfg.Secrets();
  if (cfg.extractor == "gemma") return ExtractWithGemma(cfg.gemini_api_key, cfg.llm_model, root, rel, opts);
  if (cfg.extractor == "workers-ai") return ExtractWithWorkersAI(cfg.cypher_url, cfg.api_key, root, rel, opts);
  return Fail("不支援的萃取方式 " + utf8::Quote(cfg.extractor) + "（支援：workers-ai／gemma）");
}

std::string retrySkipReason(const Manifest& m, const std::string& rel, int64_t now) {
  auto it = m.entries.find(rel);
  if (it == m.entries.end()) return "暫時跳過";
  const ManifestEntry& e = it->second;
  std::string out;
  if (e.fail_count >= 8) {
    out = fmt::format("連續失敗 {} 次，已暫停自動重試（改檔或按「立刻同步」會再試）", e.fail_count);
  } else {
    const int64_t wait = std::max<int64_t>(e.next_retry - now, 0);
    out = fmt::format("上次失敗（第 {} 次），{} 後重試", e.fail_count,
                      timeutil::DurationText(std::chrono::seconds(wait)));
  }
  if (!e.last_error.empty()) out += "｜原因：" + e.last_error;
  return out;
}

namespace {

void ingestOne(FolderPass& p, const Event& ev) {
  DirectResult r;
  r.type = ev.type;
  r.path = ev.path;
  auto finish = [&] { p.results.push_back(r); };

  // 1–2: the account's cool-down and the document's retry gate.
  if (p.quota.inCooldown(p.now)) {
    r.status = rs::kSkipped;
    r.error = p.quota.noticeNow(p.now).Combined();
    return finish();
  }
  if (!p.manifest.ShouldRetry(ev.path, p.now, p.cfg.ForceSync)) {
    r.status = rs::kSkipped;
    r.error = retrySkipReason(p.manifest, ev.path, p.now);
    return finish();
  }

  // 3: the bytes the lint compares against and a raw post sends. No element of the path
  // is followed as a link: a folder swapped for one since the scan leads nowhere. No file is
  // read further than the text cap: a log or table of many GiB must fail alone (or be
  // checked against its head), not take the collector's memory with it.
  const size_t readLimit = ConvertReadLimit(ev.path);
  auto doc = fs::ReadFileBelow(p.root, ev.path, readLimit);
  if (!doc && doc.error().is(ErrorKind::NotExist)) {
    // Moved or deleted since the scan: nothing failed, and no retry wait may follow the
    // document to its new name. The next pass sees what is there.
    r.status = rs::kSkipped;
    r.error = std::string(kGoneSinceScan);
    return finish();
  }
  if (!doc) {
    r.status = rs::kFailed;
    r.error = "讀檔失敗：" + doc.error().text();
    p.manifest.MarkFailed(ev.path, p.now, r.error);
    p.save();
    p.failed = true;
    return finish();
  }
  if (p.dryRun) {
    r.status = rs::kPlanned;
    return finish();
  }
  // The wiki record a document left at this path goes before anything is filed here; while
  // the disk refuses that, the model is not asked either (its cards could not be filed).
  if (!p.cfg.extractor.empty()) {
    std::vector<DirectResult> warnings;
    auto paid = payOwedWikiRemovalAt(p.root, p.manifest, ev.path, warnings);
    for (auto& w : warnings) p.results.push_back(std::move(w));
    if (!paid) {
      r.status = rs::kFailed;
      r.error = std::string(kOwedRemovalFirst) + paid.error().text();
      p.manifest.MarkFailed(ev.path, p.now, r.error);
      p.save();
      p.failed = true;
      return finish();
    }
    // Saved before the build: a process killed during it must not find the removal still
    // owed, and take the new record with it.
    if (*paid) p.save();
  }
  p.pacer.pace();

  const std::string library = p.cfg.libraryFor(p.root);
  if (p.cfg.extractor.empty()) {
    std::string ext = utf8::AsciiLower(path::Ext(ev.path));
    if (ext != ".md" && ext != ".txt") {
      r.status = rs::kFailed;
      r.error = "萃取器未設定，已跳過（不直送原文）";
      p.failed = true;
      return finish();
    }
    // Past the text cap a raw post would carry the whole of a huge file, several times over
    // once encoded.
    if (doc->size() >= readLimit) {
      r.status = rs::kFailed;
      r.error = textTooLarge(readLimit - 1).text();
      p.manifest.MarkFailed(ev.path, p.now, r.error);
      p.save();
      p.failed = true;
      return finish();
    }
    const MachineIdentity& who = p.cfg.machineIdentity();
    json::Json body = {{"page_name", pageNameOf(ev.path)}, {"path", ev.path}, {"content", *doc},
                       {"library", library}, {"machine", who.id}, {"machine_label", who.label}};
    PostResult post = p.cfg.postJSON(p.cfg.triggerURL(p.cfg.ingest_workflow), body);
    r.http_status = post.status;
    if (!post.ok()) {
      r.status = rs::kFailed;
      r.error = post.error->text();
      p.failed = true;
    } else {
      r.status = rs::kIngested;
      p.manifest.MarkIngested(ev.path, ev.source_hash, p.now);
      p.quota.dailyCount++;
    }
    p.save();
    return finish();
  }

  // A converted format is judged by its text below, never by the container's bytes: they
  // need not be held while the model works.
  const bool plainText = IsPlainText(ev.path);
  if (!plainText) std::string().swap(*doc);
  std::vector<std::string> wikiWarnings;
  auto cards = p.extract(p.cfg, p.root, ev.path, &wikiWarnings);
  for (auto& w : wikiWarnings) p.results.push_back(MakeResult(result_type::kWarning, ev.path, rs::kSkipped, std::move(w)));
  if (!cards) {
    const std::string m = cards.error().text();
    if (isQuotaExhausted(m)) {
      p.quota.markHit(p.now);
      r.error = p.quota.noticeNow(p.now).Combined();
    } else {
      r.error = "本地萃取失敗：" + m;
    }
    r.status = rs::kFailed;
    p.manifest.MarkFailed(ev.path, p.now, r.error);
    p.save();
    p.failed = true;
    return finish();
  }

  bool ok = true;
  // The gate compares each card with what the model was given: a plain text as it reads, any
  // other format as the converter turned it into text.
  std::string converted;
  if (!plainText) {
    auto text = gateSourceText(p.root, ev.path);
    if (text) {
      converted = std::move(*text);
    } else {
      r.status = rs::kFailed;
      r.error = text.error().text();
      ok = false;
    }
  }
  const std::string& source = plainText ? *doc : converted;
  for (size_t i = 0; ok && i < cards->size(); ++i) {
    auto text = fs::ReadFileBelow(p.root, (*cards)[i]);
    if (!text) {
      r.status = rs::kFailed;
      r.error = "讀卡片失敗：" + text.error().text();
      ok = false;
      break;
    }
    const LintResult lint = LintCard(*text, source);
    if (lint.Blocks(p.cfg.lint_strict)) {
      r.status = rs::kRejected;
      r.error = "品質未過（不送）：" + JoinFindings(lint);
      ok = false;
      break;
    }
    if (i > 0) continue;
    const MachineIdentity& who = p.cfg.machineIdentity();
    json::Json body = {{"page_name", pageNameOf(ev.path)}, {"path", ev.path}, {"card_content", *text},
                       {"library", library}, {"machine", who.id}, {"machine_label", who.label}};
    if (!lint.Soft.empty()) {
      body["quality"] = "low";
      body["quality_warnings"] = lint.SoftMessages();
    }
    PostResult post = p.cfg.postJSON(p.cfg.triggerURL(p.cfg.card_ingest_workflow), body);
    r.http_status = post.status;
    if (!post.ok()) {
      r.status = rs::kFailed;
      r.error = post.error->text();
      ok = false;
      break;
    }
  }
  if (ok) {
    r.status = rs::kIngested;
    p.manifest.MarkIngestedBy(ev.path, ev.source_hash, p.now, p.cfg.extractor);
    p.quota.dailyCount++;
  } else {
    p.manifest.MarkFailed(ev.path, p.now, r.error);
    p.failed = true;
  }
  p.save();
  finish();
}

}  // namespace

void ingestChangedDocument(FolderPass& p, const Event& ev) {
  // A document too large for the memory left fails alone; the pass goes on with the others.
  std::string failure;
  try {
    ingestOne(p, ev);
    return;
  } catch (const std::bad_alloc&) {
    failure = std::string(kOutOfMemory);
  } catch (const std::length_error&) {
    failure = std::string(kOutOfMemory);
  }
  p.results.push_back(MakeResult(ev.type, ev.path, rs::kFailed, failure));
  p.manifest.MarkFailed(ev.path, p.now, failure);
  p.save();
  p.failed = true;
}

}  // namespace dovrel::collector
