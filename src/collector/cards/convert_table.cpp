// CSV files and spreadsheets, as Markdown tables of at most 500 rows each.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

#include "base/csv.h"
#include "base/utf8.h"
#include "base/xml.h"
#include "base/zip.h"
#include "collector/cards/convert_parts.h"

namespace dovrel::collector {

namespace {

constexpr std::string_view kRelsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string cutNote() { return fmt::format("\n（表格過大，只取前 {} 列）\n", kMaxTableRows); }

Error csvPastWindow(size_t window) {
  return Error(fmt::format("CSV 的前 {} 列超過 {} MiB，這份檔案不轉換", kMaxTableRows, window >> 20),
               ErrorKind::TooLarge);
}

}  // namespace

void CellClamp::put(std::string_view ch, bool space) {
  if (cut_) return;
  if (chars_ == 0 && space) {
    // Leading white space is trimmed, but kept for a text that may be appended to another.
    if (lead_chars_ < kMaxCellChars) {
      lead_.append(ch);
      ++lead_chars_;
    }
    return;
  }
  if (chars_ == kMaxCellChars) {
    cut_ = !space;
    return;
  }
  kept_.append(ch);
  ++chars_;
  if (!space) solid_end_ = kept_.size();
}

void CellClamp::putEscaped(std::string_view s) {
  for (size_t i = 0; i < s.size() && !cut_;) {
    const size_t from = i;
    const char32_t c = utf8::Decode(s, i);
    put(s.substr(from, i - from), utf8::IsSpace(c));
  }
}

void CellClamp::Add(std::string_view piece) {
  if (piece.empty()) return;
  fed_ = true;
  for (size_t i = 0; i < piece.size() && !cut_;) {
    const size_t from = i;
    const char32_t c = utf8::Decode(piece, i);
    if (c == '|') {
      put("\\", false);
      put("|", false);
    } else if (c == '\n' || c == '\r') {
      put(" ", true);
    } else {
      put(piece.substr(from, i - from), utf8::IsSpace(c));
    }
  }
}

void CellClamp::Append(const CellClamp& other) {
  fed_ = fed_ || other.fed_;
  putEscaped(other.lead_);
  putEscaped(other.kept_);
  // Past 500 characters only whether something other than white space follows counts.
  if (other.cut_) put("x", false);
}

std::string CellClamp::Take() const {
  if (cut_) return kept_ + "…（截斷）";
  return kept_.substr(0, solid_end_);
}

std::string clampCell(std::string_view cell) {
  CellClamp c;
  c.Add(cell);
  return c.Take();
}

Status appendClampedRows(std::string& out, const std::vector<TableRow>& rows, bool truncated,
                         size_t max_bytes) {
  if (rows.empty()) return {};
  size_t cols = 0;
  for (const TableRow& r : rows) cols = std::max(cols, r.size());
  // Checked cell by cell: a cell holds at most 500 characters, so the text never passes the
  // cap by more than one cell, however many columns a row has.
  for (size_t i = 0; i < rows.size(); ++i) {
    const TableRow& row = rows[i];
    out.push_back('|');
    for (size_t c = 0; c < cols; ++c) {
      out.push_back(' ');
      if (c < row.size()) out.append(row[c]);
      out.append(" |");
      if (out.size() > max_bytes) return std::unexpected(textTooLarge(max_bytes));
    }
    out.push_back('\n');
    if (i == 0 && rows.size() >= 2) {
      out.push_back('|');
      for (size_t c = 0; c < cols; ++c) {
        out.append(" --- |");
        if (out.size() > max_bytes) return std::unexpected(textTooLarge(max_bytes));
      }
      out.push_back('\n');
    }
  }
  if (truncated) out.append(cutNote());
  if (out.size() > max_bytes) return std::unexpected(textTooLarge(max_bytes));
  return {};
}

std::string rowsToMarkdown(const std::vector<TableRow>& rows, bool truncated) {
  std::vector<TableRow> clamped(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < rows[i].size(); ++c) clamped[i].Add(clampCell(rows[i][c]));
  }
  std::string out;
  (void)appendClampedRows(out, clamped, truncated, SIZE_MAX);
  return out;
}

// ---- CSV ----

Result<std::string> extractCSV(const DocumentSource& src, const ConvertLimits& limits) {
  const ConvertTimer timer(limits);
  // The rows shown come from the head of the file: no more of it is read than the text cap,
  // and a file whose first rows do not end within that fails instead of being read on.
  std::string storage;
  bool more = false;
  auto head = src.Head(limits.max_text_bytes, storage, &more);
  if (!head) return std::unexpected(Wrap("CSV 讀取失敗：", head.error()));
  std::string_view data = *head;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // A record of more fields than this could never be rendered within the text cap.
  csv::Reader reader(data, limits.max_text_bytes / 3 + 1);
  std::vector<TableRow> rows;
  size_t held = 0;
  bool truncated = false;
  csv::Record rec;
  for (;;) {
    if (auto late = timer.Check(); !late) return std::unexpected(late.error());
    auto got = reader.Next(rec);
    if (!got) return std::unexpected(Wrap("CSV 解析失敗：", got.error()));
    if (!*got) {
      if (more) return std::unexpected(csvPastWindow(limits.max_text_bytes));
      break;
    }
    if (rows.size() >= kMaxTableRows) {
      truncated = true;
      break;
    }
    // Cells are cut as they are taken, and the least the table can render to is counted
    // against the cap before more rows are held.
    TableRow row;
    for (size_t i = 0; i < rec.size(); ++i) row.Add(clampCell(rec.field(i)));
    held += 2 + 3 * row.size() + row.text_bytes();
    if (held > limits.max_text_bytes) return std::unexpected(textTooLarge(limits.max_text_bytes));
    rows.push_back(std::move(row));
  }
  std::string out;
  if (auto s = appendClampedRows(out, rows, truncated, limits.max_text_bytes); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

// ---- Spreadsheets ----

std::string xlsxCellText(std::string_view type, std::string_view value,
                         std::string_view inline_text, const PackedStrings& sst) {
  if (!inline_text.empty()) return std::string(inline_text);
  if (type == "s") {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long index = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        index < 0 || static_cast<unsigned long long>(index) >= sst.size()) {
      return {};
    }
    return std::string(sst[static_cast<size_t>(index)]);
  }
  return std::string(value);
}

namespace {

// Tracks where a streaming reader stands: the path of elements it follows, and the depth of
// a subtree it skips.
class Walk {
 public:
  // Enters a child; true when the reader follows it.
  bool Enter(bool follow) {
    if (skip_ > 0 || !follow) {
      ++skip_;
      return false;
    }
    ++depth_;
    return true;
  }
  // Leaves an element; true when it was a followed one.
  bool Leave() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    --depth_;
    return true;
  }
  bool skipping() const { return skip_ > 0; }
  int depth() const { return depth_; }

 private:
  int depth_ = 0;
  int skip_ = 0;
};

// "xl/sharedStrings.xml": <sst><si><t/><r><t/></r>…</si>…</sst>. Phonetic runs (rPh) hold
// their own t elements and are left out. Each item is kept as the cell it renders to, cut to
// 500 characters while it is read, so one huge string costs no more than a short one.
class SharedStringsReader final : public xml::Handler {
 public:
  explicit SharedStringsReader(size_t max_bytes) : max_bytes_(max_bytes) {}
  void bind(xml::Parser* p) { parser_ = p; }

  void StartElement(std::string_view local, const std::vector<xml::Attr>&) override {
    if (walk_.skipping()) {
      walk_.Enter(false);
      return;
    }
    const int d = walk_.depth();
    Node node = Node::Other;
    bool follow = d == 0;
    if (d == 1 && local == "si") {
      follow = true, node = Node::Si;
      t_.Clear(), runs_.Clear();
    } else if (d == 2 && local == "t") {
      follow = true, node = Node::T;
      t_.Clear();
    } else if (d == 2 && local == "r") {
      follow = true, node = Node::R;
      run_.Clear();
    } else if (d == 3 && stack_[3] == Node::R && local == "t") {
      follow = true, node = Node::RT;
      run_.Clear();
    }
    if (walk_.Enter(follow)) stack_[walk_.depth()] = node;
  }
  void EndElement(std::string_view) override {
    const bool followed = walk_.Leave();
    if (!followed) return;
    const int d = walk_.depth();
    if (d == 2 && stack_[3] == Node::R) runs_.Append(run_);
    if (d != 1) return;
    items_.Add(t_.empty() ? runs_.Take() : t_.Take());
    if (items_.bytes() > max_bytes_) {
      parser_->Abort(Error(fmt::format("共用字串超過上限（{} MiB）", max_bytes_ >> 20),
                           ErrorKind::TooLarge));
    }
  }
  void Text(std::string_view text) override {
    if (walk_.skipping()) return;
    const Node node = stack_[walk_.depth()];
    if (node == Node::T) t_.Add(text);
    if (node == Node::RT) run_.Add(text);
  }
  PackedStrings& items() { return items_; }

 private:
  enum class Node { Other, Si, T, R, RT };
  size_t max_bytes_;
  xml::Parser* parser_ = nullptr;
  Walk walk_;
  Node stack_[5] = {};
  CellClamp t_, run_, runs_;
  PackedStrings items_;
};

// "xl/workbook.xml": the sheet elements under sheets, with name and relationship id.
class WorkbookReader final : public xml::Handler {
 public:
  struct Sheet {
    std::string name, rid;
  };
  void StartElement(std::string_view local, const std::vector<xml::Attr>& attrs) override {
    const int d = walk_.depth();
    bool follow = d == 0 || (d == 1 && local == "sheets");
    if (d == 2 && local == "sheet") {
      Sheet s;
      for (const xml::Attr& a : attrs) {
        if (a.local == "name") s.name = a.value;
        if (a.local == "id" && a.ns == kRelsNamespace) s.rid = a.value;
      }
      sheets.push_back(std::move(s));
    }
    walk_.Enter(follow);
  }
  void EndElement(std::string_view) override { walk_.Leave(); }
  std::vector<Sheet> sheets;

 private:
  Walk walk_;
};

// "xl/_rels/workbook.xml.rels": Relationship elements with Id and Target.
class RelsReader final : public xml::Handler {
 public:
  void StartElement(std::string_view local, const std::vector<xml::Attr>& attrs) override {
    const int d = walk_.depth();
    if (d == 1 && local == "Relationship") {
      std::string id, target;
      for (const xml::Attr& a : attrs) {
        if (a.local == "Id") id = a.value;
        if (a.local == "Target") target = a.value;
      }
      rels.emplace_back(std::move(id), std::move(target));
    }
    walk_.Enter(d == 0);
  }
  void EndElement(std::string_view) override { walk_.Leave(); }
  std::vector<std::pair<std::string, std::string>> rels;

 private:
  Walk walk_;
};

// One worksheet, streamed: <worksheet><sheetData><row><c t=".."><v/><is><t/><r><t/></r></is>
// </c></row></sheetData></worksheet>. Only the first rows are kept, each cell cut to what it
// renders to while it is read; reading ends at the start of the first row past them, so the
// rest of a sheet (however large) is never unpacked. The least the kept rows can render to is
// counted against the text cap as they grow.
class SheetReader final : public xml::Handler {
 public:
  SheetReader(const PackedStrings& sst, size_t max_text) : sst_(sst), max_text_(max_text) {}
  void bind(xml::Parser* p) { parser_ = p; }

  void StartElement(std::string_view local, const std::vector<xml::Attr>& attrs) override {
    if (walk_.skipping()) {
      walk_.Enter(false);
      return;
    }
    const int d = walk_.depth();
    bool follow = false;
    Node node = Node::Other;
    switch (d) {
      case 0:
        follow = true;
        break;
      case 1:
        follow = local == "sheetData";
        break;
      case 2:
        if (local == "row") {
          if (rows_.size() >= kMaxTableRows) {
            truncated_ = true;  // a row follows the ones kept: nothing more is needed
            done_ = true;
            if (parser_ != nullptr) parser_->Stop();
            return;
          } else {
            follow = true;
            row_ = TableRow();
          }
        }
        break;
      case 3:
        if (local == "c") {
          follow = true;
          cell_ = Cell();
          for (const xml::Attr& a : attrs) {
            if (a.local == "t") cell_.type = a.value;
          }
        }
        break;
      case 4:
        if (local == "v") {
          follow = true, node = Node::V;
          cell_.v.Clear();
          cell_.index.clear();
          cell_.index_long = false;
        } else if (local == "is") {
          follow = true, node = Node::Is;
        }
        break;
      case 5:
        if (stack_[5] == Node::Is && local == "t") {
          follow = true, node = Node::IsT;
          cell_.is_t.Clear();
        } else if (stack_[5] == Node::Is && local == "r") {
          follow = true, node = Node::IsR;
          cell_.run.Clear();
        }
        break;
      case 6:
        if (stack_[6] == Node::IsR && local == "t") {
          follow = true, node = Node::IsRT;
          cell_.run.Clear();
        }
        break;
      default:
        break;
    }
    if (walk_.Enter(follow)) stack_[walk_.depth()] = node;
  }

  void EndElement(std::string_view) override {
    if (!walk_.Leave()) return;
    const int d = walk_.depth();
    if (d == 5 && stack_[6] == Node::IsR) {
      cell_.runs.Append(cell_.run);
    } else if (d == 3) {
      endCell();
    } else if (d == 2) {
      held_ += 2;
      rows_.push_back(std::move(row_));
      checkHeld();
    }
  }

  void Text(std::string_view text) override {
    if (walk_.skipping()) return;
    switch (stack_[walk_.depth()]) {
      case Node::V:
        cell_.v.Add(text);
        if (cell_.index.size() + text.size() > kIndexChars) {
          cell_.index_long = true;
        } else {
          cell_.index.append(text);
        }
        break;
      case Node::IsT:
        cell_.is_t.Add(text);
        break;
      case Node::IsRT:
        cell_.run.Add(text);
        break;
      default:
        break;
    }
  }

  std::vector<TableRow>& rows() { return rows_; }
  bool truncated() const { return truncated_; }
  // Every row that can be shown was read.
  bool done() const { return done_; }

 private:
  enum class Node { Other, V, Is, IsT, IsR, IsRT };
  // A shared-string index is a short number; a longer value resolves to nothing.
  static constexpr size_t kIndexChars = 64;
  struct Cell {
    std::string type;
    CellClamp v, is_t, run, runs;
    std::string index;  // the stored value while it is short enough to be an index
    bool index_long = false;
  };

  // The cell's text as xlsxCellText gives it, already cut as clampCell cuts it.
  void endCell() {
    CellClamp inline_text = cell_.is_t;
    inline_text.Append(cell_.runs);
    std::string text;
    if (!inline_text.empty()) {
      text = inline_text.Take();
    } else if (cell_.type == "s") {
      if (!cell_.index_long) text = xlsxCellText("s", cell_.index, {}, sst_);
    } else {
      text = cell_.v.Take();
    }
    held_ += 3 + text.size();
    row_.Add(text);
    checkHeld();
  }

  void checkHeld() {
    if (held_ > max_text_ && parser_ != nullptr) parser_->Abort(textTooLarge(max_text_));
  }

  const PackedStrings& sst_;
  size_t max_text_;
  xml::Parser* parser_ = nullptr;
  Walk walk_;
  Node stack_[8] = {};
  Cell cell_;
  TableRow row_;
  std::vector<TableRow> rows_;
  size_t held_ = 0;  // the least the kept rows render to
  bool truncated_ = false;
  bool done_ = false;
};

// Streams an entry through parser to the end of its document, or until finished() says the
// reader has all it needs. The outer error is a read failure (or the time bound), which
// fails the whole workbook; the inner status is the parse's own.
Result<Status> parseZipEntry(const zip::Archive& zip, size_t index, uint64_t max_bytes,
                             const ConvertTimer& timer, xml::Parser& parser,
                             const std::function<bool()>& finished = [] { return false; }) {
  Status parsed;
  auto read = streamZipFile(zip, index, max_bytes, timer, [&](std::string_view piece) {
    parsed = parser.Feed(piece, false);
    return parsed.has_value() && !finished();
  });
  if (!read) return std::unexpected(read.error());
  if (parsed) parsed = parser.Feed({}, true);
  return parsed;
}

// A small part read whole and decoded; false when either fails. Only the time bound fails
// the workbook.
template <class Reader>
Result<bool> decodeWhole(const zip::Archive& zip, size_t index, uint64_t cap,
                         const ConvertTimer& timer, Reader& reader) {
  auto bytes = readZipFile(zip, index, cap, timer);
  if (!bytes && bytes.error().is(ErrorKind::Timeout)) return std::unexpected(bytes.error());
  if (!bytes) return false;
  return xml::Parse(*bytes, reader).has_value();
}

std::string relTarget(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  if (target.starts_with("xl/")) return std::string(target);
  return "xl/" + std::string(target);
}

}  // namespace

Result<std::string> extractXLSX(const DocumentSource& data, const ConvertLimits& limits) {
  const ConvertTimer timer(limits);
  auto archive = openArchive(data, limits.max_zip_entries);
  if (!archive) {
    return std::unexpected(
        Wrap("xlsx 解壓失敗（可能是舊版 .xls 或檔案損壞）：", archive.error()));
  }
  const zip::Archive& zip = **archive;

  PackedStrings sst;
  std::optional<WorkbookReader> workbook;
  std::optional<RelsReader> rels;
  std::map<std::string, size_t> sheets;  // entry name → index, in byte order of the names
  for (size_t i = 0; i < zip.size(); ++i) {
    const std::string name = zip.Name(i);
    if (name == "xl/sharedStrings.xml") {
      SharedStringsReader reader(limits.max_held_bytes);
      xml::Parser parser(reader);
      parser.TextInPieces();
      reader.bind(&parser);
      auto parsed = parseZipEntry(zip, i, limits.max_entry_bytes, timer, parser);
      if (!parsed) return std::unexpected(parsed.error());
      if (!*parsed) return std::unexpected(Wrap("讀 sharedStrings 失敗：", parsed->error()));
      sst = std::move(reader.items());
    } else if (name == "xl/workbook.xml") {
      WorkbookReader reader;
      auto decoded = decodeWhole(zip, i, limits.max_held_bytes, timer, reader);
      if (!decoded) return std::unexpected(decoded.error());
      if (*decoded) {
        workbook = std::move(reader);
      } else {
        workbook.reset();
      }
    } else if (name == "xl/_rels/workbook.xml.rels") {
      RelsReader reader;
      auto decoded = decodeWhole(zip, i, limits.max_held_bytes, timer, reader);
      if (!decoded) return std::unexpected(decoded.error());
      if (*decoded) {
        rels = std::move(reader);
      } else {
        rels.reset();
      }
    } else if (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml")) {
      sheets[name] = i;
    }
  }

  std::map<std::string, std::string> titles;  // worksheet entry name → title
  if (workbook && rels) {
    std::map<std::string, std::string> targets;
    for (const auto& [id, target] : rels->rels) targets[id] = relTarget(target);
    for (const auto& sheet : workbook->sheets) {
      auto it = targets.find(sheet.rid);
      if (it != targets.end() && !sheet.name.empty()) titles[it->second] = sheet.name;
    }
  }
  if (sheets.empty()) return Fail("xlsx 找不到任何工作表");

  std::string out;
  for (const auto& [name, index] : sheets) {
    SheetReader reader(sst, limits.max_text_bytes - std::min(out.size(), limits.max_text_bytes));
    xml::Parser parser(reader);
    parser.TextInPieces();
    reader.bind(&parser);
    auto parsed = parseZipEntry(zip, index, limits.max_entry_bytes, timer, parser,
                                [&] { return reader.done(); });
    if (!parsed) return std::unexpected(parsed.error());
    // Rows that could never be shown within the cap fail the workbook; a broken or empty
    // sheet is left out.
    if (!*parsed && parsed->error().is(ErrorKind::TooLarge)) return std::unexpected(parsed->error());
    if (!*parsed || reader.rows().empty()) continue;

    std::string title;
    if (auto it = titles.find(name); it != titles.end()) {
      title = it->second;
    } else {
      title = name.substr(std::string_view("xl/worksheets/").size());
      title.resize(title.size() - std::string_view(".xml").size());
    }
    out.append("\n## ");
    out.append(title);
    out.append("\n\n");
    if (auto s = appendClampedRows(out, reader.rows(), reader.truncated(), limits.max_text_bytes);
        !s) {
      return std::unexpected(s.error());
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace dovrel::collector
