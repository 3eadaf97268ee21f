/*
 * Holds the table of page-callable operations behind a shared mutex. Register stores each name
 * with its argument types and handler. Call checks the length of the argument array, then each
 * value with Fits, and runs the handler outside the lock; any error it returns goes through
 * ShowableError. CallText parses the page's JSON text and hands it to Call. Args reads values by
 * position and relies on Call's checks having passed.
 */
#include "app/operations.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrel::app {

namespace {

std::string_view TypeWord(ArgType t) {
  switch (t) {
    case ArgType::Int: return "整數";
    case ArgType::String: return "文字";
    case ArgType::Bool: return "是非值";
  }
  return "";
}

// Script numbers arrive as integers, or as doubles when they carry a fraction or exponent;
// an integral double within range counts as an integer.
bool AsInt(const json::Json& v, int64_t& out) {
  // An unsigned integer is handled on its own below, since a large positive value may be stored as
  // unsigned.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The ±9.2e18 limits stay below 2^63 ≈ 9.223e18, so the cast cannot overflow; 3.0 is accepted
    // as 3, while 3.5 and 1e19 are refused.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool Fits(ArgType t, const json::Json& v) {
  int64_t ignored;
  switch (t) {
    case ArgType::Int: return AsInt(v, ignored);
    case ArgType::String: return v.is_string();
    case ArgType::Bool: return v.is_boolean();
  }
  return false;
}

// An error text travels to the page as a C string of UTF-8: bytes a file name or a worker's
// text may hold that are not UTF-8, and NUL, which would end the text early, read as U+FFFD.
Error ShowableError(const Error& e) {
  const std::string& text = e.text();
  if (utf8::Valid(text) && text.find('\0') == std::string::npos) return e;
  std::string shown;
  for (const char c : utf8::Sanitize(text)) {
    if (c == '\0') {
      // EF BF BD is the UTF-8 encoding of U+FFFD.
      shown += "\xEF\xBF\xBD";
    } else {
      shown.push_back(c);
    }
  }
  return Error(std::move(shown), e.kind());
}

}  // namespace

int64_t Args::Int(size_t i) const {
  int64_t out = 0;
  // out stays 0 if AsInt fails; Call has already refused such a value before any handler can read
  // it.
  AsInt(a_[i], out);
  return out;
}
const std::string& Args::String(size_t i) const { return a_[i].get_ref<const std::string&>(); }
bool Args::Bool(size_t i) const { return a_[i].get<bool>(); }

std::string OpResult(const json::Json& v) { return json::Compact(v); }

void Operations::Register(std::string name, std::vector<ArgType> args, OpHandler handler) {
  std::unique_lock lock(mu_);
  // Assigning through operator[] replaces an operation already registered under the same name.
  ops_[std::move(name)] = Op{std::move(args), std::move(handler)};
}

bool Operations::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return ops_.find(name) != ops_.end();
}

std::vector<std::string> Operations::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, op] : ops_) out.push_back(name);
  return out;
}

Result<std::string> Operations::Call(std::string_view name, const json::Json& args) const {
  OpHandler handler;
  {
    std::shared_lock lock(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) return Fail(fmt::format("沒有這個操作：{}", name));
    // A static empty array lets null arguments pass the checks below as zero arguments.
    static const json::Json kNone = json::Json::array();
    const json::Json& list = args.is_null() ? kNone : args;
    if (!list.is_array()) return Fail(fmt::format("{} 的參數要是一個清單", name));
    const auto& want = it->second.args;
    if (list.size() != want.size()) {
      return Fail(fmt::format("{} 要 {} 個參數，收到 {} 個", name, want.size(), list.size()));
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (!Fits(want[i], list[i])) {
        return Fail(fmt::format("{} 的第 {} 個參數要是{}，收到的是 {}", name, i + 1,
                                TypeWord(want[i]), list[i].type_name()));
      }
    }
    // The handler is copied so it stays valid even if Register replaces this entry while the
    // handler runs.
    handler = it->second.handler;
    // The handler runs outside the table's lock: it may take seconds.
    lock.unlock();
    Result<std::string> out;
    try {
      // Args keeps a reference to list, which lives in the caller's args or in kNone for the whole
      // call.
      out = handler(Args(list));
    } catch (const std::exception& e) {
      out = Fail(fmt::format("{} 失敗：{}", name, e.what()));
    }
    // A successful result is returned unchanged; only error texts are made showable.
    if (!out) return Fail(ShowableError(out.error()));
    return out;
  }
}

Result<std::string> Operations::CallText(std::string_view name, std::string_view argsJson) const {
  json::Json args;
  // Empty text counts as null, which means no arguments.
  if (!argsJson.empty()) {
    auto parsed = json::Parse(argsJson);
    if (!parsed) return Fail(fmt::format("{} 的參數不是 JSON：{}", name, parsed.error().text()));
    args = std::move(*parsed);
  }
  return Call(name, args);
}

}  // namespace dovrel::app
