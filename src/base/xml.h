// Streaming XML reading on expat, reduced to what our readers need: element starts and ends
// by local name (namespaces resolved, prefixes dropped) and whole runs of character data.
// Strict well-formedness, and a bound on how deeply elements nest. No entity is ever expanded beyond the five predefined ones and
// character references, and nothing external is ever loaded: a document that declares an
// entity, or refers to one it cannot resolve, fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::xml {

struct Attr {
  std::string_view ns;     // namespace URI, empty when none
  std::string_view local;  // local name
  std::string_view value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void StartElement(std::string_view local, const std::vector<Attr>& attrs) {
    (void)local, (void)attrs;
  }
  virtual void EndElement(std::string_view local) { (void)local; }
  // One character-data token: the text between two pieces of markup, entities resolved, in
  // one piece (a CDATA section is a token of its own).
  virtual void Text(std::string_view text) { (void)text; }
};

// The value of the attribute with this namespace and local name, or nullptr.
const std::string_view* FindAttr(const std::vector<Attr>& attrs, std::string_view ns,
                                 std::string_view local);

// Elements nested deeper than this fail like broken XML; real documents stay far below it,
// and the bound keeps the reader's own stack of open elements small.
inline constexpr size_t kMaxDepth = 10'000;

class Parser {
 public:
  // A run of character data longer than max_text bytes fails with kind TooLarge.
  explicit Parser(Handler& handler, size_t max_text = 64u << 20, size_t max_depth = kMaxDepth);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Feeds the next piece of the document; last marks the end. After an error, every later
  // call returns the same error; the character data read before the error has been handed
  // over first.
  Status Feed(std::string_view piece, bool last);

  // Hands character data over as the reader meets it, in pieces cut between characters,
  // instead of whole runs: for handlers that never need a run in one piece, so a long run is
  // never held here.
  void TextInPieces();

  // Ends the parse from inside a handler; the current Feed returns success and later calls
  // do nothing.
  void Stop();
  // Ends the parse from inside a handler with an error.
  void Abort(Error error);

  struct Impl;

 private:
  Impl* impl_;
};

// Parses a whole document held in memory.
Status Parse(std::string_view doc, Handler& handler, size_t max_text = 64u << 20,
             size_t max_depth = kMaxDepth);

}  // namespace dovrel::xml
