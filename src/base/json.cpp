#include "base/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrel::json {

namespace {

// Line and column (1-based, in bytes) of the byte at offset.
std::string Where(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format("第 {} 行第 {} 欄", line, offset - lineStart + 1);
}

// The library's words for what went wrong, and ours: the first row whose words its text holds.
// Its texts are a fixed set, its lexer's and its parser's.
constexpr std::pair<std::string_view, std::string_view> kUserWords[] = {
    {"ill-formed UTF-8", "有不是 UTF-8 的位元組，可能是用別的編碼存的，請改存成 UTF-8"},
    {"missing closing quote", "字串沒有結尾的引號"},
    {"control character", "字串裡有換行或其他控制字元，要寫成跳脫字元（例如 \\n）"},
    {"must be followed by 4 hex digits", "字串裡的 \\u 後面要接 4 個十六進位數字"},
    {"surrogate", "字串裡的 \\u 代理字元沒有成對"},
    {"after backslash", "字串裡的反斜線後面接了不能接的字元（反斜線本身要寫成 \\\\）"},
    {"invalid number", "數字的寫法不對"},
    {"number overflow", "數字太大了"},
    {"invalid BOM", "開頭的 BOM 不完整"},
    {"unexpected end of input", "內容沒寫完就結束了"},
    {"expected end of input", "完整的 JSON 之後還有多出來的內容"},
    {"invalid literal", "有看不懂的字（引號外只能是數字、true、false 或 null）"},
    {"unexpected", "符號的位置不對（可能少了逗號、冒號、引號或括號）"},
};

// What failed, in Traditional Chinese, and where: the byte it stopped at, or, for text that
// is not UTF-8, the first byte that is not (the library may read on to the next).
std::string DescribeForUser(std::string_view text, size_t position, const std::exception& e) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "內容是空的";
  const std::string_view what = e.what();
  std::string_view cause = "不是正確的 JSON";
  for (const auto& [theirs, ours] : kUserWords) {
    if (what.find(theirs) != std::string_view::npos) {
      cause = ours;
      break;
    }
  }
  // The position counts the byte that stopped the reader as read, and the end of the text as
  // one more byte.
  size_t at = position == 0 ? 0 : position - 1;
  if (what.find("ill-formed UTF-8") != std::string_view::npos) {
    const std::string_view read = text.substr(0, std::min(position, text.size()));
    for (size_t i = 0; i < read.size();) {
      const size_t start = i;
      if (utf8::Decode(read, i) == utf8::kReplacement && i - start == 1) {
        at = start;
        break;
      }
    }
  }
  return fmt::format("{}（{}）", cause, Where(text, at));
}

std::string Describe(std::string_view text, size_t position, const std::exception& e, Wording wording) {
  return wording == Wording::kUser ? DescribeForUser(text, position, e) : DescribeParseError(text, position, e);
}

// Builds the tree as the library's own reader does and remembers where and why it stopped.
template <class J>
class TreeReader {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  TreeReader(J& root, std::string_view text, Wording wording)
      : dom_(root, false), text_(text), wording_(wording) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Describe(text_, position, e, wording_);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::string_view text_;
  Wording wording_;
  std::string error_;
};

// The offset of the first bracket, outside strings, that opens a level past limit; the
// text's size when none does. Brackets are counted whether or not the text is valid JSON, so
// a bound means the same for every reader that counts this way.
size_t TooDeepAt(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// strict: the value must be the whole text; otherwise whatever follows it is not read.
template <class J>
Result<J> ParseAs(std::string_view text, bool strict, size_t maxDepth = kAnyDepth,
                  Wording wording = Wording::kLibrary) {
  if (maxDepth != kAnyDepth) {
    if (const size_t at = TooDeepAt(text, maxDepth); at < text.size()) {
      return Fail(fmt::format("JSON 巢狀超過 {} 層（{}）", maxDepth, Where(text, at)));
    }
  }
  J v;
  TreeReader<J> reader(v, text, wording);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return Fail(Describe(text, text.size(), e, wording));
  }
  if (!ok && reader.error().empty()) return Fail(wording == Wording::kUser ? "不是正確的 JSON" : "invalid JSON");
  if (!ok) return Fail(reader.error());
  return v;
}

template <class J>
std::string Dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

bool NestsDeeperThan(std::string_view text, size_t maxDepth) { return TooDeepAt(text, maxDepth) < text.size(); }

Result<Json> Parse(std::string_view text, size_t maxDepth, Wording wording) {
  return ParseAs<Json>(text, true, maxDepth, wording);
}
Result<Json> ParseFirst(std::string_view text) { return ParseAs<Json>(text, false); }
Result<OrderedJson> ParseOrdered(std::string_view text, size_t maxDepth, Wording wording) {
  return ParseAs<OrderedJson>(text, true, maxDepth, wording);
}

std::string DescribeParseError(std::string_view text, size_t position, const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
  // parsing value - invalid literal; last read: '…'": the library's own words lie between
  // its prefixes and the token it quotes; the token is the input and never goes further.
  if (what.starts_with("[json.exception.")) {
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
  }
  for (std::string_view quoting : {"; last read", " parsing '"}) {
    if (auto p = what.find(quoting); p != std::string::npos) what.resize(p);
  }
  if (what.empty()) what = "invalid JSON";
  // The position counts the end of the text as one more character, as a column past the
  // last one.
  const std::string_view before = text.substr(0, std::min(position, text.size()));
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return what + " at line " + std::to_string(line) + ", column " +
         std::to_string(std::max(position, lineStart) - lineStart);
}

std::string Indent(const Json& v) { return Dump(v, 2); }
std::string Indent(const OrderedJson& v) { return Dump(v, 2); }
std::string Compact(const Json& v) { return Dump(v, -1); }
std::string Compact(const OrderedJson& v) { return Dump(v, -1); }

Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return Error("cannot unmarshal " + std::string(got.type_name()) + " into field " +
               std::string(key) + " of type " + std::string(want));
}

namespace {
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Status Read(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(key, "string", *v));
  out = v->get<std::string>();
  return {};
}

Status Read(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(TypeError(key, "bool", *v));
  out = v->get<bool>();
  return {};
}

Status Read(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(TypeError(key, "int", *v));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return Fail(TypeError(key, "int", *v));
  out = v->get<int64_t>();
  return {};
}

Status Read(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(TypeError(key, "number", *v));
  out = v->get<double>();
  return {};
}

Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(TypeError(key, "list of strings", *v));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(key, "string", e));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status Read(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return Fail(TypeError(key, "map of strings", *v));
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      items[it.key()];
      continue;
    }
    if (!it->is_string()) return Fail(TypeError(key, "string", *it));
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
  return {};
}

}  // namespace dovrel::json


namespace dovrel::json {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  // Bytes that stay as they are go in runs: a manifest of many megabytes is mostly such.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t start = i;
      const char32_t c = utf8::Decode(s, i);
      if (c == utf8::kReplacement && i - start == 1) {
        out.append(s.substr(run, start - run));
        out += "\xEF\xBF\xBD";
        run = i;
      }
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void Writer::NewLine() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  NewLine();
}

void Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

void Writer::Close(char c) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_.push_back(c);
}

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Value(const Json& v) {
  if (v.is_object()) {
    BeginObject();
    for (auto it = v.begin(); it != v.end(); ++it) {
      Key(it.key());
      Value(*it);
    }
    EndObject();
  } else if (v.is_array()) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else if (v.is_string()) {
    String(v.get_ref<const std::string&>());
  } else {
    BeforeValue();
    out_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace dovrel::json
