#include "collector/cards/extract.h"

#include <cstddef>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/fsat.h"
#include "base/path.h"
#include "base/redact.h"
#include "base/utf8.h"
#include "collector/cards/convert.h"
#include "collector/sync/config.h"

namespace dovrel::collector {

namespace {

constexpr size_t kQuoteChars = 120;

// Nesting deeper than any reply needs is refused, so a hostile reply cannot exhaust the
// stack when the tree is torn down.
constexpr size_t kMaxDepth = 10000;

// The reply as written, with every object member kept in document order, duplicates
// included: the decoder needs the order to let the later of two keys win even when they
// differ in letter case, which neither of the library's object types preserves.
struct Member;
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

std::string_view KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Number: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;
  std::string_view text;  // what is being read, for the place of an error

  bool null() override { return Put(Node{}) != nullptr; }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return Put(std::move(n)) != nullptr;
  }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return Put(std::move(n)) != nullptr;
  }
  bool binary(binary_t&) override { return Number(); }
  bool start_object(std::size_t) override { return Open(Node::Kind::Object); }
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Node::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = json::DescribeParseError(text, position, ex);
    return false;
  }

 private:
  std::vector<Node*> stack_;
  bool haveRoot_ = false;

  bool Number() {
    Node n;
    n.kind = Node::Kind::Number;
    return Put(std::move(n)) != nullptr;
  }

  // Places a value where the parser is; pointers on the stack stay valid because only the
  // innermost open container ever grows.
  Node* Put(Node&& n) {
    if (stack_.empty()) {
      if (haveRoot_) return nullptr;
      haveRoot_ = true;
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }

  bool Open(Node::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    Node n;
    n.kind = k;
    Node* p = Put(std::move(n));
    if (p == nullptr) return false;
    stack_.push_back(p);
    return true;
  }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
long Escape16(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (size_t k = 2; k < 6; ++k) {
    if (!IsHex(s[i + k])) return -1;
  }
  return std::stol(std::string(s.substr(i + 2, 4)), nullptr, 16);
}

// Models now and then split an emoji badly and leave half a surrogate pair escaped in a
// string. That half reads as U+FFFD instead of failing the whole reply.
std::string MendLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const long u = Escape16(s, i);
    if (u < 0xD800 || u > 0xDFFF) {  // any other escape, including a malformed one
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (u <= 0xDBFF) {
      const long low = Escape16(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    i += 6;
  }
  return out;
}

// Decodes the tree into the records the way the reply is meant: members in document order,
// so a later key overwrites an earlier one; null on a string or flag changes nothing and
// empties a list.
class Decoder {
 public:
  Status Extract(const Node& n, DocExtract& out) {
    return Members(n, "DocExtract", [&](std::string_view key, const Node& v) -> Status {
      if (key == "gloss") return Str(v, "gloss", out.gloss);
      if (key == "tags") return StrList(v, "tags", out.tags);
      if (key == "summary") return Str(v, "summary", out.summary);
      if (key == "points") return StrList(v, "points", out.points);
      if (key == "entities") return Entities(v, "entities", out.entities);
      if (key == "no_concept") return Bool(v, "no_concept", out.no_concept);
      if (key == "reason") return Str(v, "reason", out.reason);
      if (key == "concepts") {
        return List(v, "concepts", "list of WikiConcept", out.concepts,
                    [&](const Node& e, WikiConcept& c) { return Concept(e, c); });
      }
      return {};
    });
  }

 private:
  template <class F>
  Status Members(const Node& n, std::string_view what, F&& field) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Object) return Fail(TypeError(n, what, what));
    for (const Member& m : n.members) {
      const std::string key = utf8::AsciiLower(m.key);
      if (auto st = field(key, m.value); !st) return st;
    }
    return {};
  }

  Status Concept(const Node& n, WikiConcept& out) {
    return Members(n, "WikiConcept", [&](std::string_view key, const Node& v) -> Status {
      if (key == "name") return Str(v, "concepts.name", out.name);
      if (key == "gloss") return Str(v, "concepts.gloss", out.gloss);
      if (key == "tags") return StrList(v, "concepts.tags", out.tags);
      if (key == "summary") return Str(v, "concepts.summary", out.summary);
      if (key == "points") return StrList(v, "concepts.points", out.points);
      if (key == "entities") return Entities(v, "concepts.entities", out.entities);
      if (key == "facts") {
        return List(v, "concepts.facts", "list of lists of strings", out.facts,
                    [&](const Node& e, std::vector<std::string>& f) {
                      return StrList(e, "concepts.facts", f);
                    });
      }
      if (key == "relations") {
        return List(v, "concepts.relations", "list of WikiRelation", out.relations,
                    [&](const Node& e, WikiRelation& r) {
                      return Members(e, "WikiRelation",
                                     [&](std::string_view k, const Node& x) -> Status {
                                       if (k == "to") return Str(x, "relations.to", r.to);
                                       if (k == "pred") {
                                         return Str(x, "relations.pred", r.pred);
                                       }
                                       return {};
                                     });
                    });
      }
      return {};
    });
  }

  Status Entities(const Node& n, std::string_view field, std::vector<WikiEntity>& out) {
    return List(n, field, "list of WikiEntity", out, [&](const Node& e, WikiEntity& ent) {
      return Members(e, "WikiEntity", [&](std::string_view k, const Node& x) -> Status {
        if (k == "name") return Str(x, "entities.name", ent.name);
        if (k == "type") return Str(x, "entities.type", ent.type);
        if (k == "desc") return Str(x, "entities.desc", ent.desc);
        return {};
      });
    });
  }

  static Error TypeError(const Node& got, std::string_view field, std::string_view want) {
    return Error(fmt::format("cannot unmarshal {} into field {} of type {}", KindName(got.kind),
                             field, want));
  }

  static Status Str(const Node& n, std::string_view field, std::string& out) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::String) return Fail(TypeError(n, field, "string"));
    out = n.text;
    return {};
  }

  static Status Bool(const Node& n, std::string_view field, bool& out) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Bool) return Fail(TypeError(n, field, "bool"));
    out = n.boolean;
    return {};
  }

  // A list replaces what an earlier key left; a null element is the element's empty value.
  template <class T, class F>
  static Status List(const Node& n, std::string_view field, std::string_view want,
                     std::vector<T>& out, F&& element) {
    if (n.kind == Node::Kind::Null) {
      out.clear();
      return {};
    }
    if (n.kind != Node::Kind::Array) return Fail(TypeError(n, field, want));
    std::vector<T> items(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (auto st = element(n.items[i], items[i]); !st) return st;
    }
    out = std::move(items);
    return {};
  }

  static Status StrList(const Node& n, std::string_view field, std::vector<std::string>& out) {
    return List(n, field, "list of strings", out,
                [&](const Node& e, std::string& s) { return Str(e, field, s); });
  }
};

}  // namespace

Result<DocExtract> parseWikiExtractJSON(std::string_view text, const std::vector<std::string>& secrets) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail(fmt::format("模型輸出裡找不到 JSON 物件：{}", redact::Quote(text, kQuoteChars, secrets)));
  }
  const std::string_view cut = text.substr(open, close - open + 1);
  const auto failed = [&](std::string_view cause) {
    return Fail(fmt::format("萃取 JSON 解析失敗：{}（{}）", redact::Quote(cause, kReplyQuoteChars, secrets),
                            redact::Quote(cut, kQuoteChars, secrets)));
  };

  // A reply with a stray invalid byte still carries its cards; each such byte reads as
  // U+FFFD, as it does everywhere else in the program.
  const std::string json = MendLoneSurrogates(utf8::Sanitize(cut));
  TreeBuilder tree;
  tree.text = json;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &tree);
  } catch (const std::exception& e) {
    if (tree.error.empty()) tree.error = json::DescribeParseError(json, json.size(), e);
  }
  if (!ok) return failed(tree.error.empty() ? "invalid JSON" : tree.error);

  DocExtract out;
  Decoder decoder;
  if (auto st = decoder.Extract(tree.root, out); !st) return failed(st.error().text());
  return out;
}

std::string wikiExtractPrompt(std::string_view page, std::string_view text) {
  std::string out;
  out.reserve(kWikiExtractPromptTemplate.size() + page.size() + text.size() + 8);
  out += kWikiExtractPromptTemplate;
  out += page;
  out += "）：\n";
  out += text;
  return out;
}

Result<ExtractSource> prepareExtraction(const std::string& root, const std::string& rel) {
  // Opened from the watched folder down without following a link at any element; the
  // converter reads no more of it than its format needs.
  auto file = fs::OpenFileBelow(root, rel);
  if (!file) return Fail(Wrap("讀原稿失敗：", file.error()));
  auto text = ConvertToText(rel, DocumentSource::File(file->get(), path::Join(root, rel)));
  if (!text) return Fail(Wrap(fmt::format("轉檔失敗（{}）：", rel), text.error()));
  ExtractSource src;
  src.text = std::move(*text);
  src.page = pageNameOf(rel);
  src.prompt = wikiExtractPrompt(src.page, src.text);
  return src;
}

Result<std::string> gateSourceText(const std::string& root, const std::string& rel) {
  if (IsPlainText(rel)) {
    auto text = fs::ReadFileBelow(root, rel, ConvertReadLimit(rel));
    if (!text) return Fail(Wrap("讀原稿失敗：", text.error()));
    return text;
  }
  auto file = fs::OpenFileBelow(root, rel);
  if (!file) return Fail(Wrap("讀原稿失敗：", file.error()));
  auto text = ConvertToText(rel, DocumentSource::File(file->get(), path::Join(root, rel)));
  if (!text) return Fail(Wrap(fmt::format("轉檔失敗（{}）：", rel), text.error()));
  return text;
}

Status checkHeaderKey(std::string_view key, std::string_view setting) {
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    // A tab is a legal header character; every other control byte is not.
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return Fail(fmt::format("{} 含有換行或控制字元，不能放進 HTTP 標頭送出（config）", setting));
    }
  }
  return {};
}

Error replyError(std::string_view prefix, const Error& cause, const std::vector<std::string>& secrets) {
  return Error(std::string(prefix) + redact::Quote(cause.text(), kReplyQuoteChars, secrets), cause.kind());
}

}  // namespace dovrel::collector
