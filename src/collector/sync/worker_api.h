// The account's worker service: every path the program calls on it, the API-key header and
// the total time-out of each call. Callers build URLs from these and nothing else.
#pragma once

#include <chrono>
#include <string_view>

namespace dovrel::collector::worker {

using std::chrono::seconds;

inline constexpr std::string_view kApiKeyHeader = "X-Dovrel-Api-Key";

// "<base>/webhooks/named/<namespace>/<workflow>/trigger", POST with the key.
inline constexpr std::string_view kWebhookPrefix = "/webhooks/named/";
inline constexpr std::string_view kWebhookSuffix = "/trigger";
inline constexpr seconds kWebhookTimeout{300};
// The standalone trigger URL (a full URL from the environment), POST without a key.
inline constexpr seconds kTriggerTimeout{300};

inline constexpr std::string_view kHealthPath = "/health";  // GET, no key
inline constexpr seconds kHealthTimeout{5};

inline constexpr std::string_view kExtractPath = "/portal/daemon/extract";  // POST, key
inline constexpr seconds kExtractProbeTimeout{20};
inline constexpr seconds kExtractTimeout{90};

inline constexpr std::string_view kConfigLoginPath = "/portal/daemon/config";  // POST, no key
inline constexpr seconds kConfigLoginTimeout{20};
inline constexpr std::string_view kPortalLoginPath = "/portal/login";  // POST, no key
inline constexpr seconds kPortalLoginTimeout{20};

inline constexpr std::string_view kPortalAppsPath = "/portal/data/apps";  // GET, bearer
inline constexpr std::string_view kKeyAppsPath = "/apps";                 // GET, key
inline constexpr seconds kAppsTimeout{20};
// kPortalAppsPath + "/" + id: GET, bearer; + "/action": POST, bearer.
inline constexpr std::string_view kAppActionSuffix = "/action";
inline constexpr seconds kAppActionTimeout{120};

inline constexpr std::string_view kDiagnosticsPath = "/portal/daemon/diagnostics";  // GET, key
inline constexpr seconds kDiagnosticsTimeout{15};

}  // namespace dovrel::collector::worker
