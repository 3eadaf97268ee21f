// The grounding check: does a card say more than its document does? Two soft lint findings
// come from it: H7 lists the card's concrete anchors (Latin-letter names and identifiers,
// numbers) that occur nowhere in the document, H8 flags a card whose claims outnumber the
// document's statements more than three to one.
//
// Anchors are compared after folding (ASCII and full-width letters to lower case, full-width
// digits to ASCII) with a plain substring test. Never fails; stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cards/lint.h"

namespace dovrel::collector {

struct GroundingReport {
  std::vector<std::string> Missing;  // card anchors absent from the folded document
  int64_t Claims = 0;                // claim lines of the card
  int64_t SourceUnits = 0;           // statements of the document (at least 1 when computed)

  // At least 4 claims and more than three per statement.
  bool Inflated() const { return Claims >= 4 && Claims > 3 * SourceUnits; }
};

// Checks card against the bytes of its document. A blank card or blank document gives an
// empty report. Memory stays bounded by the card and the longest document line.
GroundingReport CheckGrounding(std::string_view card, std::string_view source);

// H7 (missing anchors) and then H8 (inflation), as the report calls for.
std::vector<LintFinding> groundingFindings(const GroundingReport& report);

// Exposed for tests of the pieces.
// Folds full-width digits to ASCII and ASCII/full-width letters to ASCII lower case; an
// invalid byte becomes U+FFFD.
std::string normalizeAnchorText(std::string_view text);
// The anchors of a card body: word anchors first, then number anchors, each once.
std::vector<std::string> anchorsOf(std::string_view body);
// The statements of a document: list items, sentences, fenced lines.
int64_t countSourceUnits(std::string_view source);

}  // namespace dovrel::collector
