/*
 * Builds the DirectResult records a pass reports, turns them into JSON either as an OrderedJson
 * value or streamed through a json::Writer, frames each pass with the "start" and "done" round
 * records written to a stream, and takes the pacing pause. Both JSON forms leave out an empty
 * account, root or error and a zero http_status.
 */
#include "collector/sync/direct_pacing.h"

#include <thread>

#include "base/timeutil.h"

namespace dovrel::collector {

DirectResult MakeResult(std::string_view type, std::string path, std::string_view status,
                        std::string error) {
  DirectResult r;
  r.type = type;
  r.path = std::move(path);
  r.status = status;
  r.error = std::move(error);
  return r;
}

// Keep this and WriteDirectResult in step, key for key and in the same order, or the value form
// and the streamed form of one result stop agreeing.
json::OrderedJson DirectResultJson(const DirectResult& r) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!r.account.empty()) o["account"] = r.account;
  if (!r.root.empty()) o["root"] = r.root;
  o["type"] = r.type;
  o["path"] = r.path;
  o["status"] = r.status;
  if (r.http_status != 0) o["http_status"] = r.http_status;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

void WriteDirectResult(json::Writer& w, const DirectResult& r) {
  w.BeginObject();
  if (!r.account.empty()) {
    w.Key("account");
    w.String(r.account);
  }
  if (!r.root.empty()) {
    w.Key("root");
    w.String(r.root);
  }
  w.Key("type");
  w.String(r.type);
  w.Key("path");
  w.String(r.path);
  w.Key("status");
  w.String(r.status);
  if (r.http_status != 0) {
    w.Key("http_status");
    w.Int(r.http_status);
  }
  if (!r.error.empty()) {
    w.Key("error");
    w.String(r.error);
  }
  w.EndObject();
}

std::string StartRecord(int64_t at) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("at");
  w.String(timeutil::RFC3339Local(at));
  w.Key("phase");
  w.String("start");
  w.EndObject();
  return w.Take();
}

// An empty folder list is written as null rather than [], while an empty result list stays an
// empty array.
std::string DoneRecord(int64_t at, const std::vector<std::string>& folders,
                       const std::vector<DirectResult>& results) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("at");
  w.String(timeutil::RFC3339Local(at));
  w.Key("phase");
  w.String("done");
  w.Key("folders");
  if (folders.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : folders) w.String(f);
    w.EndArray();
  }
  w.Key("results");
  w.BeginArray();
  for (const auto& r : results) WriteDirectResult(w, r);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The flush after every record lets a reader see a pass start or finish at once, whatever
// buffering the stream has.
void PrintRoundRecord(std::FILE* out, std::string_view record) {
  std::fwrite(record.data(), 1, record.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A zero or negative delay, or an empty sleeper, makes this return without pausing.
void Pacer::pace() const {
  if (delay > std::chrono::milliseconds::zero() && sleep) sleep(delay);
}

}  // namespace dovrel::collector
