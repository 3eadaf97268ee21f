// The XML reader under arbitrary input and under deep nesting. Half the inputs are taken as
// XML bytes, half as a program that writes nested elements (so the fuzzer reaches the depth
// bound quickly). Each document is read twice: whole runs fed at once, and runs in pieces fed
// in slices; both must agree on every event and on the outcome, never pass the depth bound,
// and hand over the same text read before a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/xml.h"

namespace {

constexpr size_t kDepth = 64;

class Events : public dovrel::xml::Handler {
 public:
  void StartElement(std::string_view local, const std::vector<dovrel::xml::Attr>&) override {
    ++depth;
    if (depth > kDepth) __builtin_trap();
    closeText();
    events.push_back("<" + std::string(local));
  }
  void EndElement(std::string_view local) override {
    if (depth == 0) __builtin_trap();
    --depth;
    closeText();
    events.push_back(">" + std::string(local));
  }
  void Text(std::string_view t) override {
    if (t.empty()) __builtin_trap();
    text.append(t);
  }
  void closeText() {
    if (!text.empty()) events.push_back("'" + text);
    text.clear();
  }
  std::vector<std::string> events;
  std::string text;
  size_t depth = 0;
};

std::string nestingProgram(const uint8_t* data, size_t size) {
  std::string doc = "<r>";
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    switch (b % 6) {
      case 0: case 1: doc += "<e>"; break;
      case 2: doc += "</e>"; break;
      case 3: doc += static_cast<char>('a' + b / 6 % 26); break;
      case 4: doc += "<![CDATA[c]]>"; break;
      default: doc += "<e a='&amp;'/>"; break;
    }
  }
  return doc + "</r>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string doc = data[0] & 1
                              ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                              : nestingProgram(data + 1, size - 1);
  Events whole;
  const auto a = dovrel::xml::Parse(doc, whole, 1u << 20, kDepth);
  whole.closeText();

  Events pieces;
  dovrel::xml::Parser p(pieces, 1u << 20, kDepth);
  p.TextInPieces();
  const size_t slice = 1 + data[0] / 2 % 17;
  dovrel::Status b;
  for (size_t i = 0; i < doc.size() && b; i += slice) {
    b = p.Feed(std::string_view(doc).substr(i, slice), false);
  }
  if (b) b = p.Feed({}, true);
  pieces.closeText();

  // Where the library places a fault may depend on how the bytes were cut; our own faults
  // (the depth bound) never do.
  if (a.has_value() != b.has_value()) __builtin_trap();
  const bool deep_a = !a && a.error().text().starts_with("XML 巢狀超過");
  const bool deep_b = !b && b.error().text().starts_with("XML 巢狀超過");
  if (deep_a != deep_b) __builtin_trap();
  if (whole.events != pieces.events) __builtin_trap();
  return 0;
}
