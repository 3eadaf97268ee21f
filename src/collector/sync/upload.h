// Object-storage upload for the standalone `upload` and `sync` commands: the content of
// every added or modified file of one folder goes to an R2 bucket (through the provider's
// REST interface) under its content-addressed key "raw/<sha256 hex>", so equal content is
// stored once and content already there is not sent again. Settings come only from the
// environment; the API token never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "collector/sync/scan.h"

namespace dovrel::collector {

// The provider's public REST API base, used when CF_API_BASE is empty.
inline constexpr std::string_view kDefaultCFAPIBase = "https://api.cloudflare.com/client/v4";

// Total time-out of one storage request.
inline constexpr std::chrono::seconds kR2Timeout{120};

struct R2Config {
  std::string AccountID;  // CF_ACCOUNT_ID
  std::string APIToken;   // CF_API_TOKEN
  std::string Bucket;     // R2_BUCKET
  std::string APIBase;    // CF_API_BASE; may be empty
};

// Reads the four variables as they stand; fails naming every empty required one.
Result<R2Config> LoadR2ConfigFromEnv();

// An HTTP client as these commands see it: the total time-out of each request.
struct HttpClient {
  std::chrono::milliseconds timeout{kR2Timeout};
};

// Fills buf with up to max bytes of the body and returns how many; 0 stops the request.
using BodyStream = std::function<size_t(char* buf, size_t max)>;

class R2Client {
 public:
  explicit R2Client(R2Config cfg, HttpClient client = {});

  // "<base>/accounts/<account>/r2/buckets/<bucket>/objects/<key>", every piece escaped as a
  // path segment and the key's "/" kept.
  std::string objectURL(std::string_view key) const;
  // Sends the request with the bearer token and the client's time-out.
  Result<http::Response> Do(http::Request req) const;
  // Asks for one byte of the object: 200 or 206 exists, 404 does not, anything else fails.
  Result<bool> Exists(std::string_view key) const;
  // Stores size bytes from body under key; an empty content type sends
  // "application/octet-stream".
  Status Put(std::string_view key, const BodyStream& body, int64_t size,
             std::string_view contentType) const;

 private:
  R2Config cfg_;
  HttpClient client_;
};

struct UploadResult {
  std::string path;
  std::string r2_key;
  std::string status;  // "uploaded", "skipped_exists", "failed", "planned"
  std::string error;
};

inline constexpr std::string_view kUploadUploaded = "uploaded";
inline constexpr std::string_view kUploadSkippedExists = "skipped_exists";
inline constexpr std::string_view kUploadFailed = "failed";
inline constexpr std::string_view kUploadPlanned = "planned";

json::OrderedJson ToJson(const UploadResult& r);

// The content type for the lower-cased extension of path; "" when we have none.
std::string contentTypeFor(std::string_view path);

// Uploads every "added" or "modified" event's file below root, one at a time, one result
// each in event order. A file is opened once: its bytes are hashed and compared with the
// event's hash, and the upload streams from that same open file, checking the bytes it
// sends against the hash again, so an edit at any moment never stores other content under
// the key. A failure never stops the rest.
std::vector<UploadResult> UploadChanged(const std::string& root, const std::vector<Event>& events,
                                        const R2Client& client);

}  // namespace dovrel::collector
