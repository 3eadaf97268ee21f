// The shape of the wiki cards filed for a document: the document card (the hub of one
// source document) and one concept card per atomic concept. Both are Markdown with a small
// front matter and the sections 摘要, 重點, 實體 and 關聯, in that order; the card lint
// recognises exactly this shape.
//
// The model's texts pass through the cleaners here so that every remaining [[link]] points
// at a card of the same document, relation lines keep their " >> " structure, and bullets
// that merely index a concept read as sentences. The name and tag cleaners are also what
// the wiki build uses to name cards.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cards/extract.h"

namespace dovrel::collector {

// Card names that links may point at: "00-INDEX", the document card and the concept cards
// of one document. Every other link is written as its plain target.
using NameSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view kIndexCardName = "00-INDEX";

// What the document card shows of the document's new wiki manifest entry.
struct DocCardInfo {
  std::string card;  // the document card's name
  std::string gloss;
  std::vector<std::string> tags;  // already cleaned
  std::string created;            // YYYY-MM-DD
  std::string updated;            // YYYY-MM-DD
};

// A name that is safe as a card's file name and inside a [[link]]: no path separator, link
// bracket, control character or invalid byte; at most 60 code points; never empty, "." or
// "..". Blank input gives "未命名概念".
std::string sanitizeCardName(std::string_view name);

// At most five distinct tags without "#", commas, brackets or spaces; "未分類" when none
// survives.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

// The first text that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// One line of prose: line breaks become spaces, " >> " becomes " → " (so it cannot pass for
// a relation line), links to names outside `valid` become their plain target; trimmed.
std::string sanitizeProse(std::string_view text, const NameSet& valid);

// One part of a fact or a relation's wording: ">>" becomes "→", line feeds become spaces;
// trimmed.
std::string sanitizeTriplePart(std::string_view part);

// A bullet that only indexes a concept ("- [[甲]] — 說明") is reworded as a sentence
// ("- 關於 [[甲]]：說明"); any other line comes back unchanged.
std::string fixIndexish(std::string_view line);

// The entities with a non-blank name; when none has one, the card itself as a 概念 entity
// described by the gloss.
std::vector<WikiEntity> entityFallback(const std::vector<WikiEntity>& entities,
                                       std::string_view cardName, std::string_view gloss);

// The six front-matter lines between the two "---".
std::string renderFrontmatter(const std::vector<std::string>& tags, std::string_view gloss,
                              std::string_view created, std::string_view updated);

// The "## 實體" section. Entity names and types keep no links; descriptions keep the links
// to `valid` names.
std::string renderEntities(const std::vector<WikiEntity>& entities, const NameSet& valid);

// The document card. `conceptCards` are the final concept card names in the model's order;
// `sourceRef` is the document's path as seen from the card's folder.
std::string renderDocCard(const DocCardInfo& entry, const DocExtract& extract,
                          const std::vector<std::string>& conceptCards,
                          std::string_view sourceRef);

// One concept card. `backLinks` are the finished relation lines other cards of the document
// send to this one, already sorted and without line feeds.
std::string renderConceptCard(const WikiConcept& item, std::string_view cardName,
                              std::string_view docCardName, std::string_view sourceRef,
                              std::string_view created, std::string_view updated,
                              const NameSet& valid, const std::vector<std::string>& backLinks);

}  // namespace dovrel::collector
