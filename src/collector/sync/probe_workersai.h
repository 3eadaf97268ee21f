// Whether an account's cloud extraction endpoint answers: an old deployment lacks it, and
// the user should hear so before documents fail one by one. The probe sends an empty
// request; any answer other than "not found" or a server error means the endpoint is there.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "collector/sync/worker_api.h"

namespace dovrel::collector {

struct ProbeResult {
  bool ready = false;
  std::string reason;  // empty when ready
  bool operator==(const ProbeResult&) const = default;
};

inline constexpr std::string_view kProbeNotConnected = "還沒連上知識庫";
inline constexpr std::string_view kProbeUnbuildable = "雲端 AI 狀態查不到";
inline constexpr std::string_view kProbeUnreachable = "連不上你的知識庫，雲端 AI 狀態查不到";
inline constexpr std::string_view kProbeMissing =
    "雲端 AI 還沒通 ⇒ 你的知識庫是舊版，請到 portal 按「立即更新」重裝一次";
inline constexpr std::string_view kProbeServerTrouble =
    "雲端 AI 暫時有狀況（HTTP {}），稍後會自動再試";

// POST {"page_name":"","text":""} to <base>/portal/daemon/extract with the API key; the
// reply body is not read.
ProbeResult ProbeWorkersAI(std::string_view baseURL, std::string_view apiKey,
                           std::chrono::milliseconds timeout = worker::kExtractProbeTimeout);

}  // namespace dovrel::collector
