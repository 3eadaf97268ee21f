// The standalone trigger: `sync` posts the scan's event list to a named-webhook trigger
// whose full URL comes from the environment, after thinning it to the content that made it
// into object storage, and marks what was sent as ingested in the manifest. The URL may
// carry the service's secret, so it never appears in an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/sync/manifest.h"
#include "collector/sync/scan.h"
#include "collector/sync/upload.h"

namespace dovrel::collector {

// DOVREL_TRIGGER_URL, which must start with "http://" or "https://" (that letter case).
Result<std::string> LoadTriggerURLFromEnv();

struct SendablePayload {
  TriggerPayload payload;                // what may be sent
  std::vector<std::string> droppedPaths;  // content events whose upload did not succeed
};

// A copy of the payload keeping every non-content event and the "added" and "modified"
// events whose content was stored ("uploaded" or "skipped_exists"); the others' paths are
// dropped, in event order.
SendablePayload BuildSendablePayload(const TriggerPayload& payload,
                                     const std::vector<UploadResult>& uploads);

struct TriggerReply {
  int status = 0;              // the trigger's HTTP status, 0 when none came
  std::optional<Error> error;  // transport failure or a status outside 200-299
};

// What a reply must never show of a trigger URL: its path and query as a whole, the
// namespace segment of the named-webhook form, each query value (also percent-decoded) and
// any user information.
std::vector<std::string> TriggerURLSecrets(std::string_view url);

// POSTs the payload as compact JSON; a refusal quotes the reply with the URL's secrets masked; without a client, the trigger's own time-out is used.
TriggerReply SendTrigger(const std::string& url, const TriggerPayload& payload,
                         const HttpClient* client = nullptr);

// Marks every sent "added", "renamed" or "modified" event that has a manifest entry as
// ingested with its hash at now; returns how many events were marked (a rename before any
// ingest, "renamed" plus "added", counts two).
int64_t MarkIngestedEvents(Manifest& manifest, const std::vector<Event>& events,
                           const std::vector<std::string>& droppedPaths, int64_t now);

}  // namespace dovrel::collector
