#include "base/json.h"

#include <sstream>

namespace dovrel::json {

namespace {
template <class J>
Result<J> ParseAs(std::string_view text) {
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Parse again with exceptions only to get the parser's description of the fault.
    try {
      J ignored = J::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      // nlohmann prefixes "[json.exception.parse_error.101] "; keep the description.
      if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
      return Fail(what);
    }
    return Fail("invalid JSON");
  }
  return v;
}

template <class J>
std::string Dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }

Result<Json> ParseFirst(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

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

#include "base/utf8.h"

namespace dovrel::json {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const size_t start = i;
      const char32_t c = utf8::Decode(s, i);
      if (c == utf8::kReplacement && i - start == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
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
