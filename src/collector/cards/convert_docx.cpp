// Word documents: the text of "word/document.xml", streamed out of the archive.
#include <fmt/format.h>

#include <optional>

#include "base/xml.h"
#include "base/zip.h"
#include "collector/cards/convert_parts.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

// Every piece of character data, wherever it stands; a paragraph or line break starts a new
// line and a tab element stands for a tab.
class DocxText final : public xml::Handler {
 public:
  explicit DocxText(size_t max_text) : max_text_(max_text) {}
  void bind(xml::Parser* parser) { parser_ = parser; }

  void StartElement(std::string_view local, const std::vector<xml::Attr>&) override {
    if (local == "p" || local == "br") {
      Add("\n");
    } else if (local == "tab") {
      Add("\t");
    }
  }
  void Text(std::string_view text) override { Add(text); }

  std::string& text() { return out_; }

 private:
  void Add(std::string_view s) {
    if (out_.size() + s.size() > max_text_) {
      if (parser_ != nullptr) parser_->Abort(textTooLarge(max_text_));
      return;
    }
    out_.append(s);
  }

  size_t max_text_;
  xml::Parser* parser_ = nullptr;
  std::string out_;
};

Error parseFailure(const Error& cause) { return Wrap("解析 document.xml 失敗：", cause); }

}  // namespace

Result<std::string> docxXMLText(const ByteStream& stream, size_t max_text) {
  DocxText handler(max_text);
  xml::Parser parser(handler, max_text);
  parser.TextInPieces();
  handler.bind(&parser);
  Status parsed;
  auto read = stream([&](std::string_view piece) {
    parsed = parser.Feed(piece, false);
    return parsed.has_value();
  });
  if (!read) return std::unexpected(parseFailure(read.error()));
  if (parsed) parsed = parser.Feed({}, true);
  if (!parsed) return std::unexpected(parseFailure(parsed.error()));
  return std::move(handler.text());
}

Result<std::string> extractDocx(const DocumentSource& data, const ConvertLimits& limits) {
  const ConvertTimer timer(limits);
  auto archive = openArchive(data, limits.max_zip_entries);
  if (!archive) {
    return std::unexpected(
        Wrap("docx 解壓失敗（可能是舊版 .doc 或檔案損壞）：", archive.error()));
  }
  const zip::Archive& zip = **archive;
  size_t index = zip.size();
  for (size_t i = 0; i < zip.size(); ++i) {
    if (zip.Name(i) == kDocumentPart) {
      index = i;
      break;
    }
  }
  if (index == zip.size()) return Fail(fmt::format("docx 缺少 {}", kDocumentPart));

  // An entry that cannot be opened, or that passes the size cap or the time bound (wherever
  // that shows), is reported as it is, not as broken XML.
  std::optional<Error> read_failure;
  auto text = docxXMLText(
      [&](const std::function<bool(std::string_view)>& sink) -> Status {
        bool named = false;
        auto read = streamZipFile(zip, index, limits.max_entry_bytes, timer, sink, &named);
        if (!read && named) read_failure = read.error();
        return read;
      },
      limits.max_text_bytes);
  if (read_failure) return std::unexpected(*read_failure);
  return text;
}

}  // namespace dovrel::collector
