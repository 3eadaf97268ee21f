#include "base/json.h"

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
