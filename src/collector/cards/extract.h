// The model's extraction reply: one JSON object describing a document and its atomic
// concepts. The model wraps the object in prose now and then, writes keys in any letter
// case and repeats keys; parseWikiExtractJSON takes all of that in its stride, but a value
// of the wrong JSON type rejects the whole reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::collector {

// A named thing of a document or a concept.
struct WikiEntity {
  std::string name;
  std::string type;  // the prompt asks for 人物, 組織, 工具, 概念, 地點, 事件 or 檔案
  std::string desc;
};

// A relation from a concept to another concept of the same document.
struct WikiRelation {
  std::string to;    // the other concept's name
  std::string pred;  // the relation's wording
};

// One atomic concept; becomes one concept card.
struct WikiConcept {
  std::string name;
  std::string gloss;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<std::string> points;
  std::vector<WikiEntity> entities;
  // Subject, predicate, object; an entry of another length is ignored when rendering.
  std::vector<std::vector<std::string>> facts;
  std::vector<WikiRelation> relations;
};

// The reply for one document.
struct DocExtract {
  std::string gloss;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<std::string> points;  // may link concepts as [[name]]
  std::vector<WikiEntity> entities;
  bool no_concept = false;
  std::string reason;  // why no_concept
  std::vector<WikiConcept> concepts;
};

// Finds the object between the first "{" and the last "}" of a model's text and decodes it.
// Keys match regardless of ASCII letter case and the later of two keys wins; unknown keys
// are ignored; a missing key or null leaves the empty value; a wrong type fails.
Result<DocExtract> parseWikiExtractJSON(std::string_view text);

}  // namespace dovrel::collector
