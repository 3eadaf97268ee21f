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
  explicit PptxText(size_t max_text) : max_text_(max_text) {}
  void bind(xml::Parser* parser) { parser_ = parser; }
  void StartElement(std::string_view local, const std::vector<xml::Attr>&) override {
    if (local == "p" || local == "br") {
      out_.push_back('\n');
    } else if (local == "tab") {
      out_.push_back('\t');
    }
    check();
  }
  // Each run of text is folded whole, so a base letter and its combining mark compose even
  // when the XML reader hands them over in separate pieces; the cap is checked while the
  // folded text grows, since folding can make a run many times longer.
  void Text(std::string_view text) override {
    if (over_) return;
    if (!nfkcAppend(out_, text, max_text_)) over_ = true;
    check();
  }
  std::string& text() { return out_; }
  bool over() const { return over_; }

 private:
  void check() {
    if (out_.size() > max_text_) over_ = true;
    if (over_ && parser_ != nullptr) parser_->Abort(textTooLarge(max_text_));
  }

  xml::Parser* parser_ = nullptr;
  size_t max_text_;
  std::string out_;
  bool over_ = false;
};

}  // namespace

namespace {

// pptxXMLText, parsed a piece at a time so a large part stops at the conversion's time bound.
Result<std::string> partText(std::string_view xml, size_t max_text, const ConvertTimer* timer) {
  PptxText handler(max_text);
  xml::Parser parser(handler, max_text);
  handler.bind(&parser);
  // A broken part keeps the text gathered up to the fault; only passing the cap (or the time
  // bound) fails.
  static constexpr size_t kPiece = 1u << 20;
  Status parsed;
  for (size_t at = 0; parsed;) {
    if (timer != nullptr) {
      if (auto late = timer->Check(); !late) return std::unexpected(late.error());
    }
    const std::string_view piece = xml.substr(at, kPiece);
    at += piece.size();
    parsed = parser.Feed(piece, at >= xml.size());
    if (at >= xml.size()) break;
  }
  if (handler.over()) return std::unexpected(textTooLarge(max_text));
  std::string& out = handler.text();
  const size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return std::string();
  out.erase(0, first);
  return std::move(out);
}

}  // namespace

Result<std::string> pptxXMLText(std::string_view xml, size_t max_text) {
  return partText(xml, max_text, nullptr);
}

std::string pptxXMLText(std::string_view xml) { return *pptxXMLText(xml, SIZE_MAX); }

Result<std::string> extractPPTX(const DocumentSource& data, const ConvertLimits& limits) {
  const ConvertTimer timer(limits);
  auto archive = openArchive(data, limits.max_zip_entries);
  if (!archive) return std::unexpected(Wrap("pptx 解壓失敗（可能是檔案損壞）：", archive.error()));
  const zip::Archive& zip = **archive;

  std::map<PartNumber, std::string> slides;
  std::map<PartNumber, std::string> notes;
  uint64_t held = 0;
  // Each part is read no further than what may still be held (counting the part it replaces),
  // so a part that does not fit stops unpacking as soon as that shows.
  auto room = [&](const std::string& replaced) {
    const uint64_t left = limits.max_held_bytes - std::min(held - replaced.size(), limits.max_held_bytes);
    return std::min(limits.max_entry_bytes, left);
  };
  for (size_t i = 0; i < zip.size(); ++i) {
    const std::string name = zip.Name(i);
    std::string digits;
    if (RE2::FullMatch(name, slidePattern(), &digits)) {
      auto& slot = slides[partNumber(digits)];
      const uint64_t cap = room(slot);
      bool named = false;
      auto bytes = readZipFile(zip, i, cap, timer, &named);
      // Past what is left beside the parts already held, rather than past a part's own cap.
      if (!bytes && bytes.error().is(ErrorKind::TooLarge) &&
          cap < std::min(limits.max_entry_bytes, limits.max_held_bytes)) {
        return Fail(fmt::format("讀 {} 失敗：投影片與備註合計超過上限（{} MiB）", name,
                                limits.max_held_bytes >> 20),
                    ErrorKind::TooLarge);
      }
      if (!bytes && !named) {
        return std::unexpected(Wrap(fmt::format("讀 {} 失敗：", name), bytes.error()));
      }
      if (!bytes) return std::unexpected(bytes.error());
      held += bytes->size();
      held -= slot.size();
      slot = std::move(*bytes);
    } else if (RE2::FullMatch(name, notesPattern(), &digits)) {
      auto& slot = notes[partNumber(digits)];
      auto bytes = readZipFile(zip, i, room(slot), timer);
      if (!bytes && bytes.error().is(ErrorKind::Timeout)) return std::unexpected(bytes.error());
      if (!bytes) continue;
      held += bytes->size();
      held -= slot.size();
      slot = std::move(*bytes);
    }
  }
  if (slides.empty()) return std::unexpected(ErrNoText());

  std::string out;
  const size_t cap = limits.max_text_bytes;
  for (const auto& [number, slide] : slides) {
    auto slide_text = partText(slide, cap - std::min(out.size(), cap), &timer);
    if (!slide_text) return std::unexpected(slide_text.error());
    std::string notes_text;
    if (auto it = notes.find(number); it != notes.end()) {
      auto got = partText(it->second, cap - std::min(out.size() + slide_text->size(), cap), &timer);
      if (!got) return std::unexpected(got.error());
      notes_text = std::move(*got);
    }
    const std::string_view body = utf8::TrimSpace(*slide_text);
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
