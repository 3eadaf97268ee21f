#include "collector/sync/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fsat.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/utf8.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kMissingEnv = "R2 上傳缺環境變數：{}（設定只走環境變數，絕不寫進 repo/code）";
constexpr std::string_view kExistsStatus = "存在檢查 GET {} 非預期狀態 {}";
constexpr std::string_view kPutFailed = "PUT {} 失敗（HTTP {}）：{}";
constexpr std::string_view kReadFailed = "讀檔失敗：";
constexpr std::string_view kOpenFailed = "開檔失敗：";
constexpr std::string_view kChangedSinceScan =
    "檔案在掃描後被改動（hash 不符 key），本輪不上傳；下輪重掃會帶新 hash";

constexpr size_t kExistsReplyCap = 1024;
constexpr size_t kPutReplyCap = 512;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One URL path segment: unreserved characters and the sub-delimiters a segment may carry
// stay, everything else (including "/", "?", "#", "%", ";" and ",") is percent-encoded. A
// segment made of dots alone is encoded too, so no value of ours can climb out of its place
// in the path.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dotsOnly = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep = !dotsOnly && (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' ||
                                    c == '=' || c == '@');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

struct ContentType {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<ContentType, 11> kContentTypes = {{
    {".csv", "text/csv; charset=utf-8"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rst", "text/x-rst; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
}};

// read(2) that retries an interruption; -1 with errno on failure.
ssize_t ReadSome(int fd, char* buf, size_t max) {
  while (true) {
    const ssize_t n = ::read(fd, buf, max);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Streams the open regular file through SHA-256 from where it stands to its end.
Result<std::pair<std::string, int64_t>> HashOpen(int fd, const std::string& full) {
  hash::Sha256 h;
  int64_t total = 0;
  auto st = fs::ReadChunksFd(fd, full, [&](std::string_view chunk) {
    h.Update(chunk);
    total += static_cast<int64_t>(chunk.size());
  });
  if (!st) return Fail(st.error());
  return std::pair{"sha256:" + h.HexDigest(), total};
}

// Feeds the upload from the open file and hashes what it hands out. The last bytes are
// only released once the whole body is known to match the expected hash; otherwise the
// body ends short and the storage never receives a complete object.
class VerifiedStream {
 public:
  VerifiedStream(int fd, int64_t size, std::string expected, std::string full)
      : fd_(fd), size_(size), expected_(std::move(expected)), full_(std::move(full)) {}

  size_t Read(char* buf, size_t max) {
    if (changed_ || readError_) return 0;
    const int64_t left = size_ - sent_;
    if (left <= 0) return 0;
    if (static_cast<int64_t>(max) > left) max = static_cast<size_t>(left);
    const ssize_t n = ReadSome(fd_, buf, max);
    if (n < 0) {
      readError_ = fs::ErrnoError("read", full_, errno);
      return 0;
    }
    if (n == 0) {  // the file got shorter since it was hashed
      changed_ = true;
      return 0;
    }
    hash_.Update(std::string_view(buf, static_cast<size_t>(n)));
    sent_ += n;
    if (sent_ == size_ && "sha256:" + hash_.HexDigest() != expected_) {
      changed_ = true;
      return 0;
    }
    return static_cast<size_t>(n);
  }

  bool changed() const { return changed_; }
  const std::optional<Error>& readError() const { return readError_; }

 private:
  int fd_;
  int64_t size_;
  std::string expected_;
  std::string full_;
  int64_t sent_ = 0;
  hash::Sha256 hash_;
  bool changed_ = false;
  std::optional<Error> readError_;
};

// The upload of one file; the result's status and error are filled in.
void UploadOne(const std::string& root, const Event& ev, const R2Client& client, UploadResult& r) {
  auto fail = [&r](std::string text) {
    r.status = kUploadFailed;
    r.error = std::move(text);
  };
  const std::string full = path::Join(root, ev.path);
  // The scan never reads through a link, and neither do we, at any element below root: a
  // folder swapped for a link since the scan cannot send outside files to storage.
  auto opened = fs::OpenFileBelow(root, ev.path);
  if (!opened) return fail(std::string(kReadFailed) + opened.error().text());
  fs::UniqueFd fd = std::move(*opened);
  auto hashed = HashOpen(fd.get(), full);
  if (!hashed) return fail(std::string(kReadFailed) + hashed.error().text());
  if (hashed->first != ev.source_hash) return fail(std::string(kChangedSinceScan));

  auto exists = client.Exists(ev.r2_key);
  if (!exists) return fail(exists.error().text());
  if (*exists) {
    r.status = kUploadSkippedExists;
    return;
  }

  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail(std::string(kOpenFailed) + fs::ErrnoError("seek", full, errno).text());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(fs::ErrnoError("stat", full, errno).text());
  const int64_t size = st.st_size;
  // Bytes added or cut since the hash: the content is no longer the one the key names.
  if (size != hashed->second) return fail(std::string(kChangedSinceScan));

  VerifiedStream body(fd.get(), size, ev.source_hash, full);
  auto put = client.Put(ev.r2_key, [&body](char* buf, size_t max) { return body.Read(buf, max); },
                        size, contentTypeFor(ev.path));
  if (body.changed()) return fail(std::string(kChangedSinceScan));
  if (body.readError()) return fail(std::string(kReadFailed) + body.readError()->text());
  if (!put) return fail(put.error().text());
  r.status = kUploadUploaded;
}

}  // namespace

Result<R2Config> LoadR2ConfigFromEnv() {
  R2Config c;
  c.AccountID = Env("CF_ACCOUNT_ID");
  c.APIToken = Env("CF_API_TOKEN");
  c.Bucket = Env("R2_BUCKET");
  c.APIBase = Env("CF_API_BASE");
  std::vector<std::string> missing;
  if (c.AccountID.empty()) missing.push_back("CF_ACCOUNT_ID");
  if (c.APIToken.empty()) missing.push_back("CF_API_TOKEN");
  if (c.Bucket.empty()) missing.push_back("R2_BUCKET");
  if (!missing.empty()) return Fail(fmt::format(kMissingEnv, fmt::join(missing, ", ")));
  return c;
}

R2Client::R2Client(R2Config cfg, HttpClient client) : cfg_(std::move(cfg)), client_(client) {}

std::string R2Client::objectURL(std::string_view key) const {
  std::string_view base = cfg_.APIBase;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string keyPath;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    keyPath += EscapeSegment(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    keyPath.push_back('/');
    start = slash + 1;
  }
  return fmt::format("{}/accounts/{}/r2/buckets/{}/objects/{}", base, EscapeSegment(cfg_.AccountID),
                     EscapeSegment(cfg_.Bucket), keyPath);
}

Result<http::Response> R2Client::Do(http::Request req) const {
  req.headers.push_back({"Authorization", "Bearer " + cfg_.APIToken});
  req.timeout = client_.timeout;
  return http::Do(req);
}

Result<bool> R2Client::Exists(std::string_view key) const {
  http::Request req;
  req.method = "GET";
  req.url = objectURL(key);
  req.headers = {{"Range", "bytes=0-0"}};
  req.maxBody = kExistsReplyCap;
  req.partialBodyOk = true;
  auto resp = Do(std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 200 || resp->status == 206) return true;
  if (resp->status == 404) return false;
  return Fail(fmt::format(kExistsStatus, key, resp->status));
}

Status R2Client::Put(std::string_view key, const BodyStream& body, int64_t size,
                     std::string_view contentType) const {
  http::Request req;
  req.method = "PUT";
  req.url = objectURL(key);
  req.headers = {{"Content-Type", contentType.empty() ? "application/octet-stream" : std::string(contentType)}};
  req.bodyReader = body;
  req.bodySize = size;
  req.maxBody = kPutReplyCap;
  req.partialBodyOk = true;
  auto resp = Do(std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  // A refusal may echo the authorisation header.
  return Fail(fmt::format(kPutFailed, key, resp->status,
                          utf8::TrimSpace(redact::Mask(resp->body, {cfg_.APIToken}))));
}

json::OrderedJson ToJson(const UploadResult& r) {
  json::OrderedJson o = json::OrderedJson::object();
  o["path"] = r.path;
  o["r2_key"] = r.r2_key;
  o["status"] = r.status;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

std::string contentTypeFor(std::string_view p) {
  const std::string ext = utf8::AsciiLower(path::Ext(p));
  for (const auto& ct : kContentTypes) {
    if (ct.ext == ext) return std::string(ct.type);
  }
  return "";
}

std::vector<UploadResult> UploadChanged(const std::string& root, const std::vector<Event>& events,
                                        const R2Client& client) {
  std::vector<UploadResult> out;
  for (const Event& ev : events) {
    if (ev.type != "added" && ev.type != "modified") continue;
    UploadResult r;
    r.path = ev.path;
    r.r2_key = ev.r2_key;
    UploadOne(root, ev, client, r);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dovrel::collector
