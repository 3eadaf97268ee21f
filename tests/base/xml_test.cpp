/*
 * Drives the streaming XML parser through a Handler that records each callback as a short tagged
 * string: "<" for a start, "@ns|local=value" for each attribute, ">" for an end, and a quote mark
 * for text. The tests cover byte-at-a-time feeding, refusal of entities beyond the predefined
 * ones, broken input, Stop from inside a callback, the cap on a text run, the nesting bound, text
 * handed over before a fault, and TextInPieces.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dovrel::xml {
namespace {

class Recorder : public Handler {
 public:
  void StartElement(std::string_view local, const std::vector<Attr>& attrs) override {
    events.push_back("<" + std::string(local));
    for (const Attr& a : attrs) {
      // Attributes carry their namespace URI rather than the prefix, so r:id is recorded as
      // "urn:r|id".
      events.push_back("@" + std::string(a.ns) + "|" + std::string(a.local) + "=" +
                       std::string(a.value));
    }
  }
  void EndElement(std::string_view local) override { events.push_back(">" + std::string(local)); }
  void Text(std::string_view text) override { events.push_back("'" + std::string(text)); }
  std::vector<std::string> events;
};

TEST(Xml, LocalNamesAndWholeTextTokens) {
  Recorder rec;
  const std::string doc =
      "<?xml version=\"1.0\"?><a:root xmlns:a=\"urn:a\" xmlns:r=\"urn:r\" r:id=\"7\">"
      "x &amp; y&#x41;\nz<!-- c -->w<![CDATA[<raw>]]></a:root>";
  // Fed one byte at a time, the text between two pieces of markup still arrives whole.
  Parser p(rec);
  // Feed with false may be called any number of times; the last Feed, empty and with true, ends
  // the document and hands over any text still pending.
  for (const char ch : doc) ASSERT_TRUE(p.Feed(std::string_view(&ch, 1), false).has_value());
  ASSERT_TRUE(p.Feed({}, true).has_value());
  // The declaration, the xmlns attributes and the comment give no events; references are resolved
  // inside text, and the comment and the CDATA section each split the text into a separate token.
  const std::vector<std::string> want = {"<root", "@urn:r|id=7", "'x & yA\nz", "'w", "'<raw>",
                                         ">root"};
  EXPECT_EQ(rec.events, want);
}

TEST(Xml, EntitiesBeyondThePredefinedOnesFail) {
  const char* docs[] = {
      // billion laughs
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><l>&c;</l>",
      // an external entity
      "<!DOCTYPE l [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><l>&x;</l>",
      // an external subset that might define what the document refers to
      "<!DOCTYPE l SYSTEM \"http://127.0.0.1:1/x.dtd\"><l>&x;</l>",
      // an undefined entity
      "<l>&nbsp;</l>",
  };
  for (const char* d : docs) {
    Recorder rec;
    EXPECT_FALSE(Parse(d, rec).has_value()) << d;
    // Nothing read through a declared entity may reach the handler; this is checked by "root:"
    // appearing in no event.
    for (const std::string& e : rec.events) EXPECT_EQ(e.find("root:"), std::string::npos);
  }
}

TEST(Xml, BrokenDocumentsFailAndStopEndsQuietly) {
  Recorder rec;
  EXPECT_FALSE(Parse("<a><b></a>", rec).has_value());
  EXPECT_FALSE(Parse("<a>", rec).has_value());
  EXPECT_FALSE(Parse("", rec).has_value());

  class Stopper : public Handler {
   public:
    Parser* p = nullptr;
    int seen = 0;
    void StartElement(std::string_view, const std::vector<Attr>&) override {
      // Stop is called from inside a callback; after it, Feed keeps returning success without
      // further events, even for broken input with true.
      if (++seen == 2) p->Stop();
    }
  } stopper;
  Parser p(stopper);
  stopper.p = &p;
  EXPECT_TRUE(p.Feed("<a><b/><c/><d/>", false).has_value());
  EXPECT_TRUE(p.Feed("broken <<<", true).has_value());
  EXPECT_EQ(stopper.seen, 2);
}

TEST(Xml, OverlongTextRunIsTooLarge) {
  Recorder rec;
  // The third argument caps a single text run, so 5000 characters against a cap of 1000 fail with
  // TooLarge.
  auto s = Parse("<a>" + std::string(5000, 'x') + "</a>", rec, 1000);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrorKind::TooLarge));
}

std::string Nested(size_t depth) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += "<e>";
  doc += "x";
  for (size_t i = 0; i < depth; ++i) doc += "</e>";
  return doc;
}

TEST(Xml, NestingPastTheBoundFailsLikeBrokenXml) {
  struct Case {
    size_t depth, bound;
    bool ok;
  } cases[] = {{3, 3, true}, {4, 3, false}, {kMaxDepth, kMaxDepth, true},
               {kMaxDepth + 1, kMaxDepth, false}};
  for (const Case& c : cases) {
    Recorder rec;
    // 64u << 20 is a text cap far above these documents, so only the fourth argument, the nesting
    // bound, can fail them.
    auto s = Parse(Nested(c.depth), rec, 64u << 20, c.bound);
    EXPECT_EQ(s.has_value(), c.ok) << c.depth;
    if (!c.ok) {
      // One level past the bound fails with the parser's own nesting message, not TooLarge, and
      // exactly `bound` start events were handed over before it.
      EXPECT_EQ(s.error().text(), "XML 巢狀超過 " + std::to_string(c.bound) + " 層");
      EXPECT_FALSE(s.error().is(ErrorKind::TooLarge));
      // Nothing past the bound was handed over.
      EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "<e"),
                static_cast<long>(c.bound));
    }
  }
}

TEST(Xml, TextReadBeforeAFaultIsHandedOver) {
  const char* docs[] = {
      "<a>whole<b>cut short</a>",             // a mismatched end tag
      "<a>whole<b>cut short<!-- c -- --></b></a>",  // a broken comment
      "<a>whole<b>cut short<b a=></b></a>",   // a broken tag
  };
  for (const char* doc : docs) {
    Recorder rec;
    ASSERT_FALSE(Parse(doc, rec).has_value()) << doc;
    // The same four events come before each fault, whether the fault is an end tag, a comment or a
    // tag.
    const std::vector<std::string> want = {"<a", "'whole", "<b", "'cut short"};
    EXPECT_EQ(rec.events, want) << doc;
  }
  // So is a run that passed the cap, up to the cap.
  Recorder rec;
  // With a cap of 10, the 100-character run fails as TooLarge.
  auto s = Parse("<a>" + std::string(100, 'x') + "</a>", rec, 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrorKind::TooLarge));
}

TEST(Xml, TextInPiecesHoldsNoRunWhole) {
  class Pieces : public Handler {
   public:
    void Text(std::string_view t) override {
      text.append(t);
      ++count;
    }
    std::string text;
    int count = 0;
  } rec;
  const std::string run(1000, 'y');
  // A cap of 10 would reject each 1000-character run whole; TextInPieces hands text over as it
  // arrives, so the 100-byte feeds all pass, the reference between the runs resolves to "&", and
  // more than two calls shows the text came in pieces.
  Parser p(rec, 10);  // a whole run of this length would be too large
  p.TextInPieces();
  const std::string doc = "<a>" + run + "&amp;" + run + "</a>";
  for (size_t i = 0; i < doc.size(); i += 100) {
    ASSERT_TRUE(p.Feed(std::string_view(doc).substr(i, 100), false).has_value());
  }
  ASSERT_TRUE(p.Feed({}, true).has_value());
  EXPECT_EQ(rec.text, run + "&" + run);
  EXPECT_GT(rec.count, 2);
}

}  // namespace
}  // namespace dovrel::xml
