// The collector's standard output is a stream of JSON round records, each a value that may
// span many lines. The decoder is fed the bytes in whatever chunks the pipe gives and hands
// out the `at` and `phase` of each record; every other key is ignored. The first value that
// does not decode as a record (not an object, not JSON, a wrong type for `at` or `phase`, or
// larger than any record the collector writes) ends decoding for good: the caller keeps
// copying the output to the log, but no more records come out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::supervisor {

// One decoded round record.
struct round {
  std::string at;     // RFC 3339, as the collector wrote it
  std::string phase;  // "start", "done", or whatever else (also empty)
};

class RoundStream {
 public:
  // maxValueBytes bounds one value, so a child that never ends a value cannot grow us.
  explicit RoundStream(size_t maxValueBytes = kDefaultMaxValueBytes) : max_(maxValueBytes) {}

  static constexpr size_t kDefaultMaxValueBytes = 64u << 20;

  // Decodes what the chunk completes; onRound runs once per record, in order.
  void Feed(std::string_view chunk, const std::function<void(const round&)>& onRound);

  // True once a value failed to decode.
  bool stopped() const { return stopped_; }

 private:
  void Finish(const std::function<void(const round&)>& onRound);

  size_t max_;
  bool stopped_ = false;
  bool inValue_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  size_t depth_ = 0;
  std::string pending_;  // bytes of the value being read
};

}  // namespace dovrel::supervisor
