/*
 * Turns manifests into document counts and failure texts into per-category counts the user can act
 * on. Progress puts each entry into exactly one of done, stuck or pending, and Add sums folders
 * field by field. BuildFailureBreakdown runs every text through ClassifyFailure and keeps the
 * non-empty categories in display order.
 */
#include "collector/sync/progress.h"

#include <initializer_list>

namespace dovrel::collector {

namespace {

// Plain substring search that returns true on the first needle found.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

SyncProgress SyncProgress::Add(const SyncProgress& o) const {
  return {total + o.total, done + o.done, pending + o.pending, stuck + o.stuck,
          unreadable + o.unreadable};
}

SyncProgress Progress(const Manifest& m) {
  SyncProgress p;
  for (const auto& [rel, e] : m.entries) {
    ++p.total;
    // Done is checked first, so a document ingested at its current hash counts as done whatever
    // its failure count.
    if (!e.ingested_hash.empty() && e.ingested_hash == e.content_hash) {
      ++p.done;
    } else if (e.fail_count >= kStuckFailCount) {
      ++p.stuck;
    } else {
      ++p.pending;
    }
  }
  return p;
}

std::string_view ClassifyFailure(std::string_view text) {
  // First match wins: a quota text that also mentions empty text or a format is still a
  // quota failure, since that is what the user has to wait out.
  if (ContainsAny(text, {"neurons", "4006", "額度", "幫你整理了", "會自動恢復"})) {
    return kCategoryQuota;
  }
  if (ContainsAny(text, {"沒有可抽取的文字"})) return kCategoryNoText;
  if (ContainsAny(text, {"尚未支援的檔案格式", "不支援"})) return kCategoryUnsupported;
  return kCategoryOther;
}

FailureBreakdown BuildFailureBreakdown(const std::vector<std::string>& texts) {
  std::array<int64_t, failureCategoryOrder.size()> counts{};
  for (const auto& t : texts) {
    const std::string_view cat = ClassifyFailure(t);
    // ClassifyFailure always returns one of the four listed categories, so each text adds to
    // exactly one count.
    for (size_t i = 0; i < failureCategoryOrder.size(); ++i) {
      if (failureCategoryOrder[i] == cat) ++counts[i];
    }
  }
  FailureBreakdown b;
  b.total = static_cast<int64_t>(texts.size());
  for (size_t i = 0; i < failureCategoryOrder.size(); ++i) {
    if (counts[i] > 0) b.groups.push_back({std::string(failureCategoryOrder[i]), counts[i]});
  }
  return b;
}

}  // namespace dovrel::collector
