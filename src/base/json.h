// JSON policy. Records whose key order is fixed use OrderedJson; request bodies use Json (a
// sorted map, so keys go out in byte order). Neither walks an object's keys to find one
// (OrderedJson's object type is in base/json_object.h): reading an object of n keys costs n
// lookups, not n². Output never throws: invalid UTF-8 is replaced.
// Readers check types strictly: a present key of the wrong type is an error, a missing key
// or null leaves the target as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_object.h"

namespace dovrel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::basic_json<ObjectMap>;

// Parses text. An error says what failed and where (line and column, counted in bytes), never
// the text read: a reply or a file can be megabytes long or hold a secret. Never throws.
// The reader itself takes any depth, but copying, converting and writing a tree recurse once
// per level: a caller that does so with text another program wrote passes a bound (maxDepth
// levels of arrays and objects), and deeper text is refused, with where it first goes too
// deep, before anything is built.
//
// Who reads the error decides its words: the library's (kLibrary, for logs and for a reply a
// developer reads), or, for a file the user keeps and may have to mend by hand, what is wrong
// in Traditional Chinese and where ("字串沒有結尾的引號（第 2 行第 25 欄）", kUser).
inline constexpr size_t kAnyDepth = SIZE_MAX;
enum class Wording { kLibrary, kUser };
Result<Json> Parse(std::string_view text, size_t maxDepth = kAnyDepth, Wording wording = Wording::kLibrary);
Result<OrderedJson> ParseOrdered(std::string_view text, size_t maxDepth = kAnyDepth,
                                 Wording wording = Wording::kLibrary);
// Whether text nests arrays and objects more than maxDepth levels deep, brackets counted
// outside strings whether or not the text is valid JSON: the bound the readers above apply,
// for a caller that answers deep text in its own words.
bool NestsDeeperThan(std::string_view text, size_t maxDepth);
// The first JSON value of the text; whatever follows it is not looked at (a reply that
// streams several values, or trails garbage, still gives its first).
Result<Json> ParseFirst(std::string_view text);
// The text of such an error, from the library's exception and the byte offset it stopped at.
std::string DescribeParseError(std::string_view text, size_t position, const std::exception& e);

// Two-space indentation, no trailing line feed.
std::string Indent(const Json& v);
std::string Indent(const OrderedJson& v);
// Compact encoding.
std::string Compact(const Json& v);
std::string Compact(const OrderedJson& v);

// Strict field reads from an object. Missing or null: target unchanged, success.
Status Read(const Json& obj, std::string_view key, std::string& out);
Status Read(const Json& obj, std::string_view key, bool& out);
Status Read(const Json& obj, std::string_view key, int64_t& out);  // integers only
Status Read(const Json& obj, std::string_view key, double& out);
Status Read(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status Read(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);

// Error for a value of the wrong type at key, in the reader's words.
Error TypeError(std::string_view key, std::string_view want, const Json& got);

}  // namespace dovrel::json

namespace dovrel::json {

// Streams JSON text in the layout Indent() gives (or compact with indent 0), without
// building a tree: for large records (100,000 manifest entries) whose key order is fixed.
// Strings are escaped like Indent() and invalid UTF-8 becomes U+FFFD, one per byte.
class Writer {
 public:
  explicit Writer(int indent = 2) : indent_(indent) {}
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // Any value, laid out at the current depth.
  void Value(const Json& v);
  std::string Take() { return std::move(out_); }

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();
  void NewLine();

  int indent_;
  std::string out_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace dovrel::json
