// How far the documents of the watched folders have come (done, pending, stuck, unreadable)
// and why the stuck and unreadable ones are stuck, grouped into a few categories the user
// can act on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/sync/manifest.h"

namespace dovrel::collector {

// A document counts as stuck once it failed this many times.
inline constexpr int64_t kStuckFailCount = 8;

struct SyncProgress {
  int64_t total = 0;
  int64_t done = 0;
  int64_t pending = 0;
  int64_t stuck = 0;
  int64_t unreadable = 0;

  // Field-by-field sum.
  SyncProgress Add(const SyncProgress& o) const;
  bool operator==(const SyncProgress&) const = default;
};

// The progress of one folder's manifest (unreadable stays 0): done when the ingested hash
// is set and equals the content hash, else stuck after kStuckFailCount failures, else
// pending.
SyncProgress Progress(const Manifest& m);

struct FailureGroup {
  std::string category;
  int64_t count = 0;
  bool operator==(const FailureGroup&) const = default;
};

struct FailureBreakdown {
  int64_t total = 0;                // failure texts counted
  std::vector<FailureGroup> groups;  // non-empty categories in failureCategoryOrder
  bool operator==(const FailureBreakdown&) const = default;
};

inline constexpr std::string_view kCategoryUnsupported = "格式不支援";
inline constexpr std::string_view kCategoryQuota = "今天的 AI 額度用完了";
inline constexpr std::string_view kCategoryNoText = "檔案讀不出文字";
inline constexpr std::string_view kCategoryOther = "其他";

inline constexpr std::array<std::string_view, 4> failureCategoryOrder = {
    kCategoryUnsupported, kCategoryQuota, kCategoryNoText, kCategoryOther};

// The category of one failure text; the first matching rule wins.
std::string_view ClassifyFailure(std::string_view text);

// Counts the texts per category.
FailureBreakdown BuildFailureBreakdown(const std::vector<std::string>& texts);

}  // namespace dovrel::collector
