// The XML reader under arbitrary input and under deep nesting. Half the inputs are taken as
// XML bytes, half as a program that writes nested elements (so the fuzzer reaches the depth
// bound quickly). Each document is read twice from the same slices, once with whole runs of
// text and once with text in pieces; both must agree on every event, on the text read before
// a fault and on the outcome, and never pass the depth bound.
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
  // Both fed the same slices: how much text the library reports before a fault depends on
  // where the bytes were cut, and that is not ours to compare.
  const size_t slice = 1 + data[0] / 2 % 17;
  auto read = [&](Events& events, bool in_pieces) {
    dovrel::xml::Parser p(events, 1u << 20, kDepth);
    if (in_pieces) p.TextInPieces();
    dovrel::Status st;
    for (size_t i = 0; i < doc.size() && st; i += slice) {
      st = p.Feed(std::string_view(doc).substr(i, slice), false);
    }
    if (st) st = p.Feed({}, true);
    events.closeText();
    return st;
  };
  Events whole, pieces;
  const dovrel::Status a = read(whole, false);
  const dovrel::Status b = read(pieces, true);

  if (a.has_value() != b.has_value()) __builtin_trap();
  if (!a && a.error().text() != b.error().text()) __builtin_trap();
  if (whole.events != pieces.events) __builtin_trap();
  return 0;
}
