// A lenient CSV reader over bytes in memory: fields separated by ",", quotes honoured but
// never an error (a quote inside an unquoted field is kept as it is, a stray quote inside a
// quoted field is kept too, an unclosed quote runs to the end of the input), any number of
// fields per record, blank lines skipped, "\r\n" read as "\n", leading spaces kept, no
// comment lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrel::csv {

// One record; its fields are packed in one buffer so a record of many tiny fields stays
// small.
class Record {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view field(size_t i) const {
    const uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buf_).substr(from, ends_[i] - from);
  }
  void Clear() { buf_.clear(), ends_.clear(); }

 private:
  friend class Reader;
  std::string buf_;
  std::vector<uint32_t> ends_;
};

class Reader {
 public:
  // A record of more than max_fields fields, or of more than 4 GiB, fails with kind
  // TooLarge.
  explicit Reader(std::string_view data, size_t max_fields = SIZE_MAX)
      : data_(data), max_fields_(max_fields) {}

  // Reads the next record into rec; false at the end of the input.
  Result<bool> Next(Record& rec);

 private:
  struct Line {
    std::string_view text;  // without its line break
    bool nl = false;        // a line break followed
    bool eof = false;       // nothing was left to read
  };
  Line ReadLine();

  std::string_view data_;
  size_t pos_ = 0;
  size_t max_fields_;
};

}  // namespace dovrel::csv
