#include "supervisor/round_stream.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace dovrel::supervisor {

namespace {

// Reads a whole value without building a tree: records can carry a pass's full result list,
// and only two top-level strings matter.
class RoundSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RoundSax(round& out) : out_(out) {}

  bool null() override {
    // A null leaves the field as it was.
    target_ = nullptr;
    keyIsOurs_ = false;
    return depth_ > 0;
  }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && target_) *target_ = std::move(v);
    target_ = nullptr;
    return depth_ > 0;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    target_ = nullptr;
    keyIsOurs_ = false;
    if (depth_ == 1) {
      if (k == "at") target_ = &out_.at, keyIsOurs_ = true;
      if (k == "phase") target_ = &out_.phase, keyIsOurs_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Open() {
    // `at` and `phase` must be strings (the stream only starts a value at "{").
    if (depth_ == 1 && keyIsOurs_) return false;
    ++depth_;
    target_ = nullptr;
    keyIsOurs_ = false;
    return true;
  }
  bool Scalar() {
    // Any other scalar in `at` or `phase` is a wrong type.
    const bool wrong = depth_ == 1 && keyIsOurs_;
    target_ = nullptr;
    keyIsOurs_ = false;
    return depth_ > 0 && !wrong;
  }
  round& out_;
  std::string* target_ = nullptr;
  bool keyIsOurs_ = false;
  size_t depth_ = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void RoundStream::Feed(std::string_view chunk, const std::function<void(const round&)>& onRound) {
  size_t i = 0;
  const size_t n = chunk.size();
  while (i < n && !stopped_) {
    if (!inValue_) {
      while (i < n && IsSpace(chunk[i])) ++i;
      if (i == n) return;
      // Only an object can be a record; anything else ends decoding.
      if (chunk[i] != '{') {
        stopped_ = true;
        pending_.clear();
        return;
      }
      inValue_ = true;
      depth_ = 0;
      inString_ = false;
      escaped_ = false;
    }
    const size_t start = i;
    bool complete = false;
    while (i < n) {
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
          ++i;
          continue;
        }
        // Most of a record is string bytes: jump to the next quote or backslash.
        const char* p = chunk.data() + i;
        const size_t left = n - i;
        const void* q = std::memchr(p, '"', left);
        const void* b = std::memchr(p, '\\', q ? static_cast<const char*>(q) - p : left);
        if (b) {
          i = static_cast<const char*>(b) - chunk.data() + 1;
          escaped_ = true;
          continue;
        }
        if (!q) {
          i = n;
          break;
        }
        i = static_cast<const char*>(q) - chunk.data() + 1;
        inString_ = false;
        continue;
      }
      const char c = chunk[i++];
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          complete = true;
          break;
        }
      }
    }
    if (pending_.size() + (i - start) > max_) {
      stopped_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    pending_.append(chunk.data() + start, i - start);
    if (complete) Finish(onRound);
  }
}

void RoundStream::Finish(const std::function<void(const round&)>& onRound) {
  inValue_ = false;
  round r;
  RoundSax sax(r);
  const bool ok = nlohmann::json::sax_parse(pending_.begin(), pending_.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  pending_.clear();
  if (pending_.capacity() > (1u << 20)) pending_.shrink_to_fit();
  if (!ok) {
    stopped_ = true;
    return;
  }
  onRound(r);
}

}  // namespace dovrel::supervisor
