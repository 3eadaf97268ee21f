// Small documents that expand into huge work when read (shared by the tests and
// bench/hostile), and a way to run a piece of a test under a memory and time limit of its own,
// so a fault that would take gigabytes ends that piece instead of the test binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

struct BoundedOutcome {
  bool finished = false;  // the piece ran to its end inside the limits
  bool passed = false;    // and returned true
  std::string how;        // how it ended, for the failure message
};
// Runs fn in a child process whose address space may grow by at most extra_bytes and which
// is ended after seconds.
BoundedOutcome RunBounded(uint64_t extra_bytes, int seconds, const std::function<bool()>& fn);

}  // namespace dovrel::testing
