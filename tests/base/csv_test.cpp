/*
 * Checks the CSV reader's lenient parsing and its field cap. ReadAll drives Reader::Next with one
 * reused Record until it reports no more records and copies each record's fields out. That lets
 * each table case compare the whole parsed input in one go.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace dovrel::csv {
namespace {

// Next returns a result holding a bool. An error ends the loop and fails the test, and false means
// end of input. Fields are copied into strings because rec is reused for the next record.
std::vector<std::vector<std::string>> ReadAll(std::string_view data) {
  Reader r(data);
  Record rec;
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto got = r.Next(rec);
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) break;
    std::vector<std::string> fields;
    for (size_t i = 0; i < rec.size(); ++i) fields.emplace_back(rec.field(i));
    out.push_back(std::move(fields));
  }
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, LenientTable) {
  struct Case {
    std::string in;
    Rows rows;
  };
  // Each case pairs raw input with the rows it must give. The trailing notes mark leniencies such
  // as uneven field counts and stray quotes, and empty input gives no rows at all.
  const Case cases[] = {
      {"a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"a,b,c\nd\ne,f", {{"a", "b", "c"}, {"d"}, {"e", "f"}}},  // any number of fields
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r", {{"a", "b"}}},                                  // CR before the end dropped
      {"a\rb,c\n", {{"a\rb", "c"}}},                            // a lone CR inside stays
      {"\n\na\n\n\nb\n", {{"a"}, {"b"}}},                       // blank lines skipped
      {" a , b ", {{" a ", " b "}}},                            // leading spaces kept
      {"a,,\n", {{"a", "", ""}}},
      {"\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}},
      {"\"multi\r\nline\",x\n", {{"multi\nline", "x"}}},
      {"ab\"c,d\n", {{"ab\"c", "d"}}},                          // quote inside a bare field
      {"\"ab\"c\",d\n", {{"ab\"c", "d"}}},                      // stray quote in quotes
      {"\"open,to the end\nmore", {{"open,to the end\nmore"}}}, // unclosed quote runs on
      {"\"a\"\n", {{"a"}}},
      {"#not,a comment\n", {{"#not", "a comment"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(c.in), c.rows) << utf8::Quote(c.in);
  }
}

TEST(CsvReader, FieldCapFailsAsTooLarge) {
  // The second argument caps a record at 3 fields, so a four-field line makes Next fail with
  // TooLarge instead of returning a record.
  Reader r("a,b,c,d\n", 3);
  Record rec;
  auto got = r.Next(rec);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::TooLarge));
}

}  // namespace
}  // namespace dovrel::csv
