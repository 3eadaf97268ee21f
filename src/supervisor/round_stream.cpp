#include "supervisor/round_stream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


#include <nlohmann/json.hpp>

#include "base/utf8.h"

// The copy of the child's output is the supervisor's one steady cost, so the few functions
// that every byte passes through are kept inline in Feed.
#define DOVREL_HOT [[gnu::always_inline]] inline

namespace dovrel::supervisor {

namespace {

DOVREL_HOT bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsNumberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The white space after p (the tail of a chunk, byte by byte).
const unsigned char* SkipSpaceTail(const unsigned char* p, const unsigned char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// The first byte at or after p that a string must look at: a quote, a backslash, a control
// character or the start of a multi-byte sequence (the tail of a chunk, byte by byte).
const unsigned char* SkipPlainTail(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

// Bit masks over 64 bytes of the chunk, made once and then asked by every token in them:
// a pass's record is mostly short keys, short values and indentation, and looking for the
// end of each one byte by byte (or sixteen at a time, anew for each) was most of the cost.
struct RoundStream::Scan {
  const unsigned char* base;
  size_t width = 0;  // 64 while the masks hold
  const unsigned char* const end;
  uint64_t other = 0;    // bit i: base[i] is not white space
  uint64_t special = 0;  // bit i: base[i] is a byte a string must look at

  Scan(const unsigned char* p, const unsigned char* e) : base(p), end(e) {}

  [[gnu::noinline]] bool Load(const unsigned char* p) {
#if defined(__SSE2__)
    if (end - p < 64) return false;
    base = p;
    width = 64;
    const __m128i blank = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  tab = _mm_set1_epi8('\t'), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    uint64_t space = 0, look = 0;
    for (int i = 0; i < 64; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i s = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
      // As signed bytes, 0x80 and above are negative, so one comparison finds both the
      // control characters and the multi-byte sequences.
      const __m128i l = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpgt_epi8(blank, v));
      space |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(s))) << i;
      look |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(l))) << i;
    }
    other = ~space;
    special = look;
    return true;
#else
    (void)p;
    return false;
#endif
  }

  DOVREL_HOT const unsigned char* SkipSpace(const unsigned char* p) {
    if (p < end && *p > ' ') return p;
    for (;;) {
      // Unsigned, so a p before the window (a token read again from its start) misses it.
      if (const size_t off = static_cast<size_t>(p - base); off < width) {
        const uint64_t m = other >> off;
        if (m != 0) return p + __builtin_ctzll(m);
        p = base + width;
      }
      if (!Load(p)) return SkipSpaceTail(p, end);
    }
  }

  DOVREL_HOT const unsigned char* SkipPlain(const unsigned char* p) {
    for (;;) {
      // Unsigned, so a p before the window (a token read again from its start) misses it.
      if (const size_t off = static_cast<size_t>(p - base); off < width) {
        const uint64_t m = special >> off;
        if (m != 0) return p + __builtin_ctzll(m);
        p = base + width;
      }
      if (!Load(p)) return SkipPlainTail(p, end);
    }
  }
};

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer short enough to fit any integer type the library reads: the common case,
// settled without the library.
bool PlainInteger(std::string_view n) {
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

// Cold: the paths that end in a failure are laid out away from the ones that run all day.
[[gnu::cold]] bool RoundStream::Fail() {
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

DOVREL_HOT void RoundStream::Push(bool object) {
  if (depth_ / 64 == objects_.size()) objects_.push_back(0);
  const uint64_t bit = uint64_t{1} << (depth_ % 64);
  uint64_t& word = objects_[depth_ / 64];
  word = object ? word | bit : word & ~bit;
  ++depth_;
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
DOVREL_HOT bool RoundStream::ReadString(Scan& scan, const unsigned char*& p) {
  const unsigned char* const end = scan.end;
  for (;;) {
    const unsigned char* q = scan.SkipPlain(p);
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

// The states between tokens are labels here rather than values of st_, so the common path
// (white space, a key, a colon, a plain value, a comma) runs straight on; st_ is written
// only where a chunk ends or a token needs the general string, number or literal reader.
[[gnu::hot]] void RoundStream::Feed(std::string_view chunk,
                                    const std::function<void(const round&)>& onRound) {
  if (stopped_) return;
  auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  auto* const end = p + chunk.size();
  const unsigned char* seg = p;  // where this chunk's bytes of the current record begin
  const unsigned char* q;
  unsigned char c;
  Scan scan(p, end);

#define DOVREL_SPACE_OR_SAVE(state) \
  p = scan.SkipSpace(p);            \
  if (p == end) {                   \
    st_ = St::state;                \
    goto out;                       \
  }

dispatch:
  switch (st_) {
    case St::Between: goto between;
    case St::KeyOrClose: goto key_or_close;
    case St::Key: goto key;
    case St::Colon: goto colon;
    case St::Value: goto value;
    case St::ValueOrClose: goto value_or_close;
    case St::AfterValue: goto after_value;
    default: break;
  }
  // Inside a token that the general readers take one piece at a time.
  if (p == end) goto out;
  switch (st_) {
    case St::String:
      if (!ReadString(scan, p)) return;
      break;
    case St::Utf8:
      if (!Continuation(p, end)) return;
      break;
    case St::Escape:
      if (!Escaped(*p++)) return;
      break;
    case St::Hex:
      if (!HexDigit(*p++)) return;
      break;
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
      break;
    case St::Number:
      while (p < end && IsNumberByte(*p)) number_.push_back(static_cast<char>(*p++));
      // The byte after the number is read again as structure.
      if (p < end && !EndNumber(number_.data(), number_.data() + number_.size())) return;
      break;
    case St::Literal:
      if (*p++ != static_cast<unsigned char>(*literal_)) {
        Fail();
        return;
      }
      if (*++literal_ == '\0') {
        field_ = Field::None;
        st_ = St::AfterValue;
      }
      break;
    default:
      Fail();
      return;
  }
  goto dispatch;

between:
  p = scan.SkipSpace(p);
  if (p == end) {
    st_ = St::Between;
    return;
  }
  // Only an object can be a record; anything else ends decoding.
  if (*p != '{') {
    Fail();
    return;
  }
  seg = p++;
  valueBytes_ = 0;
  cur_ = {};
  field_ = Field::None;
  Push(true);
  goto key_or_close;

key_or_close:
  DOVREL_SPACE_OR_SAVE(KeyOrClose)
  if (*p == '}') {
    ++p;
    goto close_object;
  }
  goto key_start;

key:
  DOVREL_SPACE_OR_SAVE(Key)
key_start:
  if (*p++ != '"') {
    Fail();
    return;
  }
  keyString_ = true;
  if (depth_ == 1) {
    key_.clear();
    capture_ = &key_;
  } else {
    q = scan.SkipPlain(p);
    if (q < end && *q == '"') {
      keyString_ = false;
      p = q + 1;
      goto colon;
    }
    p = q;  // nothing is kept of this key, so the general reader takes it from here
  }
  st_ = St::String;
  if (!ReadString(scan, p)) return;
  goto dispatch;

colon:
  DOVREL_SPACE_OR_SAVE(Colon)
  if (*p++ != ':') {
    Fail();
    return;
  }
  goto value;

value_or_close:
  DOVREL_SPACE_OR_SAVE(ValueOrClose)
  if (*p == ']') {
    ++p;
    goto close_array;
  }
  goto value_start;

value:
  DOVREL_SPACE_OR_SAVE(Value)
value_start:
  c = *p++;
  if (c == '"') {
    if (field_ != Field::None) {
      value_.clear();
      capture_ = &value_;
    } else {
      q = scan.SkipPlain(p);
      if (q < end && *q == '"') {
        p = q + 1;
        goto after_value;
      }
      p = q;
    }
    st_ = St::String;
    if (!ReadString(scan, p)) return;
    goto dispatch;
  }
  if (c == 'n') {  // null leaves `at` and `phase` as they were
    literal_ = "ull";
    st_ = St::Literal;
    goto dispatch;
  }
  // `at` and `phase` must be strings.
  if (field_ != Field::None) {
    Fail();
    return;
  }
  if (c == '{') {
    Push(true);
    goto key_or_close;
  }
  if (c == '[') {
    Push(false);
    goto value_or_close;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    q = p;
    while (q < end && IsNumberByte(*q)) ++q;
    if (q == end) {
      number_.assign(reinterpret_cast<const char*>(p - 1), static_cast<size_t>(q - p + 1));
      p = q;
      st_ = St::Number;
      goto out;
    }
    if (!EndNumber(reinterpret_cast<const char*>(p - 1), reinterpret_cast<const char*>(q))) return;
    p = q;
    goto after_value;
  }
  if (c == 't' || c == 'f') {
    literal_ = c == 't' ? "rue" : "alse";
    st_ = St::Literal;
    goto dispatch;
  }
  Fail();
  return;

after_value:
  DOVREL_SPACE_OR_SAVE(AfterValue)
  c = *p++;
  if (c == ',') {
    if (InObject()) goto key;
    goto value;
  }
  if (c == '}') goto close_object;
  if (c == ']') goto close_array;
  Fail();
  return;

close_object:
  if (!InObject()) {
    Fail();
    return;
  }
  goto closed;

close_array:
  if (InObject()) {
    Fail();
    return;
  }
closed:
  if (--depth_ > 0) goto after_value;
  // The record's object closed.
  valueBytes_ += static_cast<size_t>(p - seg);
  if (valueBytes_ > max_) {
    Fail();
    return;
  }
  onRound(cur_);
  cur_ = {};
  goto between;

#undef DOVREL_SPACE_OR_SAVE

out:
  if (st_ != St::Between) {
    valueBytes_ += static_cast<size_t>(end - seg);
    if (valueBytes_ > max_) Fail();
  }
}

bool RoundStream::EndNumber(const char* begin, const char* end) {
  // Anything but a short integer goes to the library itself, so the numbers it refuses
  // (leading zeros, a lone sign, one past the range of a double) stop decoding here too.
  if (!PlainInteger(std::string_view(begin, static_cast<size_t>(end - begin))) &&
      !nlohmann::json::accept(begin, end)) {
    return Fail();
  }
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
    if (capture_) utf8::Append(*capture_, 0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
    high_ = 0;
  } else if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
    high_ = hex_;
    st_ = St::LowBackslash;
    return true;
  } else if (low) {
    return Fail();
  } else {
    if (capture_) utf8::Append(*capture_, hex_);
  }
  st_ = St::String;
  return true;
}

}  // namespace dovrel::supervisor
