// Office and PDF documents with cards that say only what the documents say, and one card that
// names what they do not: the quality gate must judge a card by the document's text, never by
// the container's bytes (deflated, as real files hold it, so no word stands in them as written).
#pragma once

#include <string>
#include <vector>

#include "support/documents.h"
#include "support/pdf_writer.h"

namespace dovrel::collector::office_cards {

inline const std::vector<std::string> kLines = {
    "We deploy every service to Kubernetes with Helm charts.",
    "The chart version in use is 3.2 and nobody changes it alone.",
    "Each change goes through a review by two people before it ships.",
    "Rollbacks are rehearsed once a month so that nobody is surprised.",
    "The on-call person watches the dashboards during every release.",
    "New members pair with a senior engineer for their first deploy.",
    "Notes from every release are kept in the shared folder.",
};

// The document in the format its extension names: .docx, .pptx or .pdf.
inline std::string Document(const std::string& ext) {
  if (ext == ".docx") return testing::MinimalDocx(kLines);
  if (ext == ".pptx") return testing::MinimalPptx(kLines);
  return testing::PdfWriter().Compressed().AddTextPage(kLines).Build();
}

// Names Kubernetes, Helm and 3.2, each of which the document says.
inline std::string GroundedCard(const std::string& extra = "") {
  return "---\ntags: [部署]\ngloss: 團隊部署服務的方式。\ncreated: 2024-01-01\nupdated: 2024-01-01\n---\n"
         "# 部署\n\n## 摘要\n團隊以 Kubernetes 和 Helm 部署服務，圖表版本固定在 3.2" + extra + "。\n\n"
         "## 重點\n- 每次變更都先經兩人審查\n\n## 實體\n- **Helm**（工具）— 部署服務的工具。\n\n## 關聯\n";
}
// The same card naming Terraform too, which the document never mentions.
inline std::string UngroundedCard() { return GroundedCard("，並用 Terraform 管理"); }

inline constexpr const char* kUngroundedFinding =
    "H7: 卡上有 1 個原文查不到的具體指稱：terraform（改寫可以換措辭，但不會憑空長出專名或數量）";

}  // namespace dovrel::collector::office_cards
