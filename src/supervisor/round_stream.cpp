#include "supervisor/round_stream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include <nlohmann/json.hpp>

// The copy of the child's output is the supervisor's one steady cost, so the few functions
// that every byte passes through are kept inline in Feed.
#define DOVREL_HOT [[gnu::always_inline]] inline

namespace dovrel::supervisor {

namespace {

DOVREL_HOT bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsNumberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// White space between tokens; the collector indents its records, so runs of blanks are
// skipped eight at a time.
DOVREL_HOT const unsigned char* SkipSpace(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (c > ' ') return p;
    if (c != ' ') {
      if (!IsSpace(c)) return p;
      ++p;
      continue;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= 0x2020202020202020ull;
      p += w ? __builtin_ctzll(w) / 8 : 8;
      continue;
    }
#endif
    ++p;
  }
  return p;
}

// Most of a record is string bytes: returns the first byte at or after p that a string must
// look at (a quote, a backslash, a control character or the start of a multi-byte sequence).
DOVREL_HOT const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i blank = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, 0x80 and above are negative, so one comparison finds both the
    // control characters and the multi-byte sequences.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, blank));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer short enough to fit any integer type the library reads: the common case,
// settled without the library.
bool PlainInteger(const std::string& n) {
  size_t i = n[0] == '-' ? 1 : 0;
  if (i == n.size()) return false;
  if (n[i] == '0') return i + 1 == n.size();
  if (n.size() - i > 18) return false;
  for (; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool RoundStream::Fail() {
  stopped_ = true;
  objects_ = {};
  depth_ = 0;
  key_ = {};
  value_ = {};
  number_ = {};
  cur_ = {};
  capture_ = nullptr;
  return false;
}

DOVREL_HOT bool RoundStream::InObject() const {
  const size_t top = depth_ - 1;
  return (objects_[top / 64] >> (top % 64)) & 1;
}

DOVREL_HOT void RoundStream::Open(bool object) {
  if (depth_ / 64 == objects_.size()) objects_.push_back(0);
  const uint64_t bit = uint64_t{1} << (depth_ % 64);
  uint64_t& word = objects_[depth_ / 64];
  word = object ? word | bit : word & ~bit;
  ++depth_;
  st_ = object ? St::KeyOrClose : St::ValueOrClose;
}

DOVREL_HOT bool RoundStream::Close(bool object) {
  if (InObject() != object) return Fail();
  --depth_;
  st_ = depth_ == 0 ? St::Between : St::AfterValue;
  return true;
}

DOVREL_HOT bool RoundStream::EndString() {
  if (keyString_) {
    keyString_ = false;
    field_ = Field::None;
    if (capture_ == &key_) {
      if (key_ == "at") field_ = Field::At;
      if (key_ == "phase") field_ = Field::Phase;
      capture_ = nullptr;
    }
    st_ = St::Colon;
    return true;
  }
  if (capture_ == &value_) {
    (field_ == Field::At ? cur_.at : cur_.phase).swap(value_);
    capture_ = nullptr;
  }
  field_ = Field::None;
  st_ = St::AfterValue;
  return true;
}

// The lead byte of a multi-byte sequence: how many bytes follow and where the first of them
// may lie (no overlong forms, no surrogates, nothing past U+10FFFF).
bool RoundStream::Lead(unsigned char c) {
  utf8Lo_ = 0x80, utf8Hi_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8Left_ = 1;
  } else if (c == 0xE0) {
    utf8Left_ = 2, utf8Lo_ = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    utf8Left_ = 2;
  } else if (c == 0xED) {
    utf8Left_ = 2, utf8Hi_ = 0x9F;
  } else if (c == 0xF0) {
    utf8Left_ = 3, utf8Lo_ = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    utf8Left_ = 3;
  } else if (c == 0xF4) {
    utf8Left_ = 3, utf8Hi_ = 0x8F;
  } else {
    return Fail();
  }
  if (capture_) capture_->push_back(static_cast<char>(c));
  return true;
}

// The continuation bytes of a sequence, as far as the chunk goes.
bool RoundStream::Continuation(const unsigned char*& p, const unsigned char* end) {
  while (utf8Left_ > 0 && p < end) {
    const unsigned char c = *p++;
    if (c < utf8Lo_ || c > utf8Hi_) return Fail();
    if (capture_) capture_->push_back(static_cast<char>(c));
    utf8Lo_ = 0x80, utf8Hi_ = 0xBF;
    --utf8Left_;
  }
  st_ = utf8Left_ > 0 ? St::Utf8 : St::String;
  return true;
}

// String bytes until the string ends, the chunk ends, or a \u escape needs its digits.
DOVREL_HOT bool RoundStream::ReadString(const unsigned char*& p, const unsigned char* end) {
  for (;;) {
    const unsigned char* q = SkipPlain(p, end);
    if (capture_) {
      capture_->append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
      // A key longer than ours cannot be one of them.
      if (capture_ == &key_ && key_.size() > 8) capture_ = nullptr;
    }
    p = q;
    if (p == end) return true;
    const unsigned char c = *p++;
    if (c == '"') return EndString();
    if (c == '\\') {
      if (p == end) {
        st_ = St::Escape;
        return true;
      }
      if (!Escaped(*p++)) return false;
    } else if (c < 0x20) {
      return Fail();
    } else if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 2 && (p[0] & 0xC0) == 0x80 &&
               (p[1] & 0xC0) == 0x80) {
      // The common three-byte sequence (most of CJK text) whole in the chunk, whose
      // continuation bytes have no narrower bounds.
      if (capture_) capture_->append(reinterpret_cast<const char*>(p - 1), 3);
      p += 2;
    } else if (!Lead(c) || !Continuation(p, end)) {
      return false;
    }
    if (st_ != St::String) return true;
  }
}

DOVREL_HOT bool RoundStream::Structural(unsigned char c) {
  switch (st_) {
    case St::KeyOrClose:
      if (c == '}') return Close(true);
      [[fallthrough]];
    case St::Key:
      if (c != '"') return Fail();
      keyString_ = true;
      if (depth_ == 1) {
        key_.clear();
        capture_ = &key_;
      }
      st_ = St::String;
      return true;

    case St::Colon:
      if (c != ':') return Fail();
      st_ = St::Value;
      return true;

    case St::ValueOrClose:
      if (c == ']') return Close(false);
      [[fallthrough]];
    case St::Value:
      if (c == '"') {
        if (field_ != Field::None) {
          value_.clear();
          capture_ = &value_;
        }
        st_ = St::String;
        return true;
      }
      if (c == 'n') {  // null leaves `at` and `phase` as they were
        literal_ = "ull";
        st_ = St::Literal;
        return true;
      }
      // `at` and `phase` must be strings.
      if (field_ != Field::None) return Fail();
      if (c == '{' || c == '[') {
        Open(c == '{');
        return true;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        number_.assign(1, static_cast<char>(c));
        st_ = St::Number;
        return true;
      }
      if (c == 't' || c == 'f') {
        literal_ = c == 't' ? "rue" : "alse";
        st_ = St::Literal;
        return true;
      }
      return Fail();

    case St::AfterValue:
      if (c == ',') {
        st_ = InObject() ? St::Key : St::Value;
        return true;
      }
      if (c == '}' || c == ']') return Close(c == '}');
      return Fail();

    default:
      return Fail();
  }
}

void RoundStream::Feed(std::string_view chunk, const std::function<void(const round&)>& onRound) {
  if (stopped_) return;
  auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  auto* const end = p + chunk.size();
  const unsigned char* seg = p;  // where this chunk's bytes of the current record begin
  while (p < end) {
    switch (st_) {
      case St::Between:
        p = SkipSpace(p, end);
        if (p == end) return;
        // Only an object can be a record; anything else ends decoding.
        if (*p != '{') {
          Fail();
          return;
        }
        seg = p++;
        valueBytes_ = 0;
        cur_ = {};
        field_ = Field::None;
        Open(true);
        continue;

      case St::String:
        if (!ReadString(p, end)) return;
        continue;

      case St::Utf8:
        if (!Continuation(p, end)) return;
        continue;

      case St::Escape:
        if (!Escaped(*p++)) return;
        continue;

      case St::Hex:
        if (!HexDigit(*p++)) return;
        continue;

      case St::LowBackslash:
      case St::LowU:
        if (*p++ != (st_ == St::LowBackslash ? '\\' : 'u')) {
          Fail();
          return;
        }
        if (st_ == St::LowBackslash) {
          st_ = St::LowU;
        } else {
          st_ = St::Hex;
          hex_ = 0;
          hexLeft_ = 4;
        }
        continue;

      case St::Number:
        while (p < end && IsNumberByte(*p)) number_.push_back(static_cast<char>(*p++));
        if (p == end) break;
        // The byte after the number is read again as structure.
        if (!EndNumber()) return;
        continue;

      case St::Literal:
        if (*p++ != static_cast<unsigned char>(*literal_)) {
          Fail();
          return;
        }
        if (*++literal_ == '\0') {
          field_ = Field::None;
          st_ = St::AfterValue;
        }
        continue;

      default:
        p = SkipSpace(p, end);
        if (p == end) break;
        if (!Structural(*p++)) return;
        if (st_ == St::String) {
          if (!ReadString(p, end)) return;
        } else if (st_ == St::Between) {
          // The record's object closed.
          valueBytes_ += static_cast<size_t>(p - seg);
          if (valueBytes_ > max_) {
            Fail();
            return;
          }
          onRound(cur_);
          cur_ = {};
        }
        continue;
    }
  }
  if (st_ != St::Between) {
    valueBytes_ += static_cast<size_t>(end - seg);
    if (valueBytes_ > max_) Fail();
  }
}

bool RoundStream::EndNumber() {
  // Anything but a short integer goes to the library itself, so the numbers it refuses
  // (leading zeros, a lone sign, one past the range of a double) stop decoding here too.
  if (!PlainInteger(number_) && !nlohmann::json::accept(number_)) return Fail();
  field_ = Field::None;
  st_ = St::AfterValue;
  return true;
}

bool RoundStream::Escaped(unsigned char c) {
  char decoded;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u':
      hex_ = 0;
      hexLeft_ = 4;
      high_ = 0;
      st_ = St::Hex;
      return true;
    default:
      return Fail();
  }
  if (capture_) capture_->push_back(decoded);
  st_ = St::String;
  return true;
}

bool RoundStream::HexDigit(unsigned char c) {
  const int v = HexValue(c);
  if (v < 0) return Fail();
  hex_ = hex_ * 16 + static_cast<uint32_t>(v);
  if (--hexLeft_ > 0) return true;
  const bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
  if (high_ != 0) {
    if (!low) return Fail();
    AppendCodePoint(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
    high_ = 0;
  } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
    high_ = hex_;
    st_ = St::LowBackslash;
    return true;
  } else if (low) {
    return Fail();
  } else {
    AppendCodePoint(hex_);
  }
  st_ = St::String;
  return true;
}

void RoundStream::AppendCodePoint(uint32_t cp) {
  if (!capture_) return;
  std::string& s = *capture_;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace dovrel::supervisor
