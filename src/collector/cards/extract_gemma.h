// Extraction with a Gemma model through Google's Gemini API, with the user's own key: one
// request per document, no retry, no state between calls. The reply's text is the model's
// JSON, which is filed into the folder's wiki by BuildWikiDoc.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collector/cards/extract.h"

namespace dovrel::collector {

// The Gemini API's scheme and host, without a trailing "/". Process-wide: the value given to
// SetGeminiAPIBase, else DOVREL_GEMINI_URL when it is set (tests point it at a loopback
// server), else the default. An empty SetGeminiAPIBase goes back to the other two.
inline constexpr std::string_view kDefaultGeminiAPIBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiAPIBaseEnv = "DOVREL_GEMINI_URL";
std::string GeminiAPIBase();
void SetGeminiAPIBase(std::string base);

inline constexpr std::chrono::seconds kGeminiTimeout{120};

// Converts root/rel, asks the model and files the cards; returns their paths relative to
// root (document card first; none when the document holds no concept). A blank model is
// "gemma-4-31b-it". The key never appears in an error text.
Result<std::vector<std::string>> ExtractWithGemma(const std::string& key, const std::string& model,
                                                  const std::string& root, const std::string& rel,
                                                  const ExtractOptions& opts = {});

}  // namespace dovrel::collector
