// Small, valid documents of every supported format, for tests that run whole passes.
#pragma once

#include <string>
#include <vector>

namespace dovrel::testing {

std::string MinimalDocx(const std::vector<std::string>& paragraphs);
std::string MinimalPptx(const std::vector<std::string>& slides);
std::string MinimalXlsx(const std::vector<std::vector<std::string>>& rows);
std::string MinimalPdf(const std::vector<std::string>& lines);  // Latin-1 text only

// Writes one document of each supported format (.md .txt .docx .pptx .xlsx .csv .pdf) into
// folder, each with its own content seeded by tag; returns their relative paths.
std::vector<std::string> WriteDocumentSet(const std::string& folder, const std::string& tag);

}  // namespace dovrel::testing
