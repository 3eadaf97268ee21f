// Extraction through the account's worker service, which runs the model in the cloud: one
// request per document, no retry. The worker answers with the model's JSON (filed into the
// wiki by BuildWikiDoc) or, in its older form, with one ready-made Markdown card that is
// written as the page's single card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/cards/extract.h"

namespace dovrel::collector {

// Converts root/rel, asks the worker at address and files the result; returns the card
// paths relative to root (document card first; the one single card in the older form; none
// when the document holds no concept). The key never appears in an error text.
Result<std::vector<std::string>> ExtractWithWorkersAI(const std::string& address,
                                                      const std::string& key,
                                                      const std::string& root,
                                                      const std::string& rel,
                                                      const ExtractOptions& opts = {});

// An older-form card cut to its last "# <page>" heading (whole when there is none), trimmed
// and ending with one line feed.
std::string cleanGemmaCard(std::string_view card, std::string_view page);

}  // namespace dovrel::collector
