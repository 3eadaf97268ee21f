/*
 * Splits CSV text held in memory into records, one per call of Next, by advancing a byte offset
 * through the input. ReadLine hands out one physical line at a time, without its line break or a
 * trailing carriage return. Next builds fields from those lines into the Record's single buffer
 * and records where each field ends. A quoted field pulls in further lines through ReadLine until
 * its closing quote or the end of the input.
 */
#include "base/csv.h"

#include <fmt/format.h>

namespace dovrel::csv {

// A Line with eof set comes back only once pos_ has reached the end. A last line with no break
// after it has nl false, which tells Next not to add a line break to a quoted field.
Reader::Line Reader::ReadLine() {
  Line line;
  if (pos_ >= data_.size()) {
    line.eof = true;
    return line;
  }
  const size_t nl = data_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    line.text = data_.substr(pos_);
    pos_ = data_.size();
    // A carriage return just before the end of the input is dropped.
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    return line;
  }
  line.text = data_.substr(pos_, nl - pos_);
  line.nl = true;
  pos_ = nl + 1;
  if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
  return line;
}

Result<bool> Reader::Next(Record& rec) {
  rec.Clear();
  Line line;
  for (;;) {
    line = ReadLine();
    if (line.eof) return false;
    if (!line.text.empty()) break;  // blank lines are skipped
  }

  // Closes the field that buf_ now ends with by recording its end offset. Offsets are 32-bit,
  // hence the size check, and the field count is capped by max_fields_.
  auto end_field = [&]() -> Status {
    if (rec.buf_.size() > UINT32_MAX) {
      return Fail("一筆記錄超過 4 GiB", ErrorKind::TooLarge);
    }
    if (rec.ends_.size() >= max_fields_) {
      return Fail(fmt::format("一筆記錄的欄位超過 {} 個", max_fields_), ErrorKind::TooLarge);
    }
    rec.ends_.push_back(static_cast<uint32_t>(rec.buf_.size()));
    return {};
  };

  std::string_view rest = line.text;
  bool nl = line.nl;
  for (;;) {
    // A line ending in a comma reaches here with rest empty, so "a," gives the two fields "a" and
    // "".
    if (rest.empty() || rest.front() != '"') {
      const size_t comma = rest.find(',');
      rec.buf_.append(rest.substr(0, comma));
      if (auto s = end_field(); !s) return std::unexpected(s.error());
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
      continue;
    }
    // A quoted field, which may run over several lines.
    rest.remove_prefix(1);
    for (;;) {
      const size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        rec.buf_.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        if (!rest.empty() && rest.front() == '"') {
          rec.buf_.push_back('"');  // "" stands for one quote
          rest.remove_prefix(1);
        } else if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          if (auto s = end_field(); !s) return std::unexpected(s.error());
          break;  // next field
        } else if (rest.empty()) {
          if (auto s = end_field(); !s) return std::unexpected(s.error());
          return true;
        } else {
          rec.buf_.push_back('"');  // a stray quote is kept
        }
      } else if (!rest.empty() || nl) {
        rec.buf_.append(rest);
        if (nl) rec.buf_.push_back('\n');
        if (rec.buf_.size() > UINT32_MAX) {
          return Fail("一筆記錄超過 4 GiB", ErrorKind::TooLarge);
        }
        Line next = ReadLine();
        rest = next.text;
        nl = next.nl;
      } else {
        // The input ended inside the quotes: the field runs to the end.
        if (auto s = end_field(); !s) return std::unexpected(s.error());
        return true;
      }
    }
  }
}

}  // namespace dovrel::csv
