// The collector's standard output is a stream of JSON round records, each a value that may
// span many lines. The decoder is fed the bytes in whatever chunks the pipe gives and hands
// out the `at` and `phase` of each record; every other key is ignored. The first value that
// does not decode as a record (not an object, not JSON, a wrong type for `at` or `phase`, or
// larger than any record the collector writes) ends decoding for good: the caller keeps
// copying the output to the log, but no more records come out.
//
// The app runs for days and a pass's record can carry a long result list, so the bytes are
// checked in one pass as they arrive, without buffering a value or building a tree: only the
// two top-level strings are kept. What counts as valid JSON is exactly what the JSON library
// accepts (strict UTF-8, escapes and surrogate pairs, numbers that fit a double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  enum class St : uint8_t {
    // Between tokens (where a chunk ended).
    Between,       // white space between records; only "{" may start one
    KeyOrClose,    // just after "{"
    Key,           // after "," in an object
    Colon,         // after a key
    Value,         // after ":" or "," in an array
    ValueOrClose,  // just after "["
    AfterValue,    // "," or the container's close
    // Inside a token.
    String,
    Escape,        // after a backslash
    Hex,           // the four digits of \u
    LowBackslash,  // a high surrogate wants "\" ...
    LowU,          // ... then "u" and a low one
    Utf8,          // continuation bytes of a multi-byte sequence
    Number,
    Literal,       // true, false, null
  };
  enum class Field : uint8_t { None, At, Phase };
  struct Scan;

  bool Fail();
  bool InObject() const;
  void Push(bool object);
  bool ReadString(Scan& scan, const unsigned char*& p);
  bool EndString();
  bool Lead(unsigned char c);
  bool Continuation(const unsigned char*& p, const unsigned char* end);
  bool Escaped(unsigned char c);
  bool HexDigit(unsigned char c);
  bool EndNumber(const char* begin, const char* end);

  size_t max_;
  bool stopped_ = false;
  St st_ = St::Between;
  size_t depth_ = 0;               // open containers
  std::vector<uint64_t> objects_;  // one bit per open container: set for an object

  // The string being read is kept (capture_) only when it is a top-level key, to tell `at`
  // and `phase` apart, or the value of one of those two; any other is checked and dropped.
  bool keyString_ = false;  // the string is a key, at whatever depth
  std::string* capture_ = nullptr;
  std::string key_;
  std::string value_;
  Field field_ = Field::None;  // the top-level key just read
  uint32_t hex_ = 0;           // digits of \u so far
  uint8_t hexLeft_ = 0;
  uint32_t high_ = 0;          // a pending high surrogate
  uint8_t utf8Left_ = 0;       // continuation bytes still due
  uint8_t utf8Lo_ = 0x80, utf8Hi_ = 0xBF;  // bounds of the next one
  std::string number_;
  const char* literal_ = nullptr;  // the rest of the literal being matched

  size_t valueBytes_ = 0;  // bytes of the current record, for the cap
  round cur_;
};

}  // namespace dovrel::supervisor
