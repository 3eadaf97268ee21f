// PowerPoint presentations: the text of every slide with its speaker notes, in slide-number
// order.
#include <re2/re2.h>

#include <fmt/format.h>

#include <map>

#include "base/utf8.h"
#include "base/xml.h"
#include "base/zip.h"
#include "collector/cards/convert_parts.h"

namespace dovrel::collector {

namespace {

const RE2& slidePattern() {
  static const RE2 re(R"(ppt/slides/slide(\d+)\.xml)", RE2::Quiet);
  return re;
}

const RE2& notesPattern() {
  static const RE2 re(R"(ppt/notesSlides/notesSlide(\d+)\.xml)", RE2::Quiet);
  return re;
}

// A part number of any length, ordered by value: leading zeros dropped, then shorter first.
struct PartNumber {
  std::string digits;
  bool operator<(const PartNumber& o) const {
    if (digits.size() != o.digits.size()) return digits.size() < o.digits.size();
    return digits < o.digits;
  }
};

PartNumber partNumber(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return {"0"};
  return {std::string(digits.substr(first))};
}

class PptxText final : public xml::Handler {
 public:
  void StartElement(std::string_view local, const std::vector<xml::Attr>&) override {
    if (local == "p" || local == "br") {
      out_.push_back('\n');
    } else if (local == "tab") {
      out_.push_back('\t');
    }
  }
  // Each run of text is folded whole, so a base letter and its combining mark compose even
  // when the XML reader hands them over in separate pieces.
  void Text(std::string_view text) override { out_.append(nfkc(text)); }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

}  // namespace

std::string pptxXMLText(std::string_view xml) {
  PptxText handler;
  // A broken part keeps the text gathered up to the fault.
  (void)xml::Parse(xml, handler);
  std::string& out = handler.text();
  const size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  return std::move(out);
}

Result<std::string> extractPPTX(std::string_view data, const ConvertLimits& limits) {
  auto archive = zip::Archive::Open(data, limits.max_zip_entries);
  if (!archive) return std::unexpected(Wrap("pptx 解壓失敗（可能是檔案損壞）：", archive.error()));
  const zip::Archive& zip = **archive;

  const uint64_t part_cap = std::min(limits.max_entry_bytes, limits.max_held_bytes);
  std::map<PartNumber, std::string> slides;
  std::map<PartNumber, std::string> notes;
  uint64_t held = 0;
  for (size_t i = 0; i < zip.size(); ++i) {
    const std::string name = zip.Name(i);
    std::string digits;
    if (RE2::FullMatch(name, slidePattern(), &digits)) {
      auto bytes = zip.ReadAll(i, part_cap);
      if (!bytes) return std::unexpected(Wrap(fmt::format("讀 {} 失敗：", name), bytes.error()));
      held += bytes->size();
      if (held > limits.max_held_bytes) {
        return Fail(fmt::format("讀 {} 失敗：投影片與備註合計超過上限（{} MiB）", name,
                                limits.max_held_bytes >> 20),
                    ErrorKind::TooLarge);
      }
      auto& slot = slides[partNumber(digits)];
      held -= slot.size();
      slot = std::move(*bytes);
    } else if (RE2::FullMatch(name, notesPattern(), &digits)) {
      auto bytes = zip.ReadAll(i, part_cap);
      if (!bytes || held + bytes->size() > limits.max_held_bytes) continue;
      held += bytes->size();
      auto& slot = notes[partNumber(digits)];
      held -= slot.size();
      slot = std::move(*bytes);
    }
  }
  if (slides.empty()) return std::unexpected(ErrNoText());

  std::string out;
  for (const auto& [number, slide] : slides) {
    const std::string slide_text = pptxXMLText(slide);
    std::string notes_text;
    if (auto it = notes.find(number); it != notes.end()) notes_text = pptxXMLText(it->second);
    const std::string_view body = utf8::TrimSpace(slide_text);
    const std::string_view remarks = utf8::TrimSpace(notes_text);
    if (body.empty() && remarks.empty()) continue;
    out.append(fmt::format("## 投影片 {}\n\n", number.digits));
    if (!body.empty()) {
      out.append(body);
      out.push_back('\n');
    }
    if (!remarks.empty()) {
      out.append("\n（備註）\n");
      out.append(remarks);
      out.push_back('\n');
    }
    out.push_back('\n');
    if (out.size() > limits.max_text_bytes) return std::unexpected(textTooLarge(limits.max_text_bytes));
  }
  const std::string_view trimmed = utf8::TrimSpace(out);
  if (trimmed.empty()) return std::unexpected(ErrNoText());
  return std::string(trimmed);
}

}  // namespace dovrel::collector
