// Small documents that expand into huge work when read (shared by the tests and
// bench/hostile), and a way to run a piece of a test under a memory and time limit of its own,
// so a fault that would take gigabytes ends that piece instead of the test binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::testing {

// A workbook whose one shared string of string_chars letters is used by cells cells, one per
// row.
std::string SharedStringWorkbook(size_t string_chars, int cells);
// A workbook whose one sheet has a single row of cells references to one 500-letter shared
// string.
std::string WideRowWorkbook(size_t cells);
// A presentation whose one slide holds runs runs of text, each chars times U+FDFA (one
// character that NFKC folds into eighteen).
std::string FoldingPresentation(size_t chars, size_t runs);
// A Word document: a paragraph "before", then depth nested paragraphs around "after".
std::string DeepDocx(size_t depth);
// A presentation: a slide with "before", then depth nested paragraphs around "after".
std::string DeepPresentation(size_t depth);

// A presentation: a slide "hello", and notes parts 1 to notes whose central records all point
// at one deflated part of blob_bytes (a notes part holding no text), as a crafted file does.
std::string SharedBlobPresentation(int notes, size_t blob_bytes);
// A workbook of sheets worksheets whose central records all point at one deflated sheet of
// blob_bytes (its one row holds "hello").
std::string SharedBlobWorkbook(int sheets, size_t blob_bytes);
// A part body of about bytes bytes of empty elements: much to unpack and parse, no text.
std::string EmptyElements(std::string_view open, size_t bytes, std::string_view close);

struct BoundedOutcome {
  bool finished = false;  // the piece ran to its end inside the limits
  bool passed = false;    // and returned true
  std::string how;        // how it ended, for the failure message
};
// Runs fn in a child process whose address space may grow by at most extra_bytes and which
// is ended after seconds.
BoundedOutcome RunBounded(uint64_t extra_bytes, int seconds, const std::function<bool()>& fn);

}  // namespace dovrel::testing
