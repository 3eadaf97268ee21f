// The application object's operations as the page calls them: an operation name and a JSON
// array of arguments in, a JSON text or an error text out. The app core registers its
// operations here and the shell adds its own to the same table; the shell only carries
// calls between the page and this table. Every argument is checked against the types the
// operation declares before its handler runs, so a wrong count or type is a clear error
// and never reaches the handler. An error text is always UTF-8 without NUL, as the shell hands
// it on as a C string.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dovrel::app {

enum class ArgType { Int, String, Bool };

// The checked arguments of one call, read by position.
class Args {
 public:
  explicit Args(const json::Json& array) : a_(array) {}
  int64_t Int(size_t i) const;
  const std::string& String(size_t i) const;
  bool Bool(size_t i) const;

 private:
  const json::Json& a_;
};

// A handler answers JSON text ("null" for an operation without a result).
using OpHandler = std::function<Result<std::string>(const Args&)>;

// The JSON text of a value; "null" for an operation that only succeeds or fails.
std::string OpResult(const json::Json& v);
inline std::string OpNone() { return "null"; }

class Operations {
 public:
  // Adds or replaces an operation.
  void Register(std::string name, std::vector<ArgType> args, OpHandler handler);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Runs an operation with a JSON array of arguments (null counts as none).
  Result<std::string> Call(std::string_view name, const json::Json& args) const;
  // The same with the arguments as JSON text, as the page sends them.
  Result<std::string> CallText(std::string_view name, std::string_view argsJson) const;

 private:
  struct Op {
    std::vector<ArgType> args;
    OpHandler handler;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Op, std::less<>> ops_;
};

}  // namespace dovrel::app
