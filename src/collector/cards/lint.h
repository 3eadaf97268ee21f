// The card lint: the quality gate every generated card passes before anything of its
// document is posted. A card gets hard findings (always block) and soft findings (block only
// in strict mode), each with a code "H1" to "H8" and a Traditional Chinese message:
//   H1 sections missing or out of order     H5 something that looks like a secret
//   H2 definition / gloss empty or too long H6 the card copies the document
//   H3 key points: prose lines, bullet count H7 anchors the document never mentions
//   H4 relation lines malformed              H8 more claims than the document has statements
// Two card shapes are told apart: wiki cards (front matter with a gloss line; sections 摘要,
// 重點, 實體, 關聯) and legacy single cards (一句話定義, 要點, 關鍵實體, 關聯).
//
// The lint never fails and keeps no state; any text, empty or not valid UTF-8, is linted
// (each invalid byte reads as one U+FFFD). Calls may run on any thread at once.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dovrel::collector {

struct LintFinding {
  std::string Code;     // "H1" … "H8"
  std::string Message;
};

struct LintResult {
  std::vector<LintFinding> Hard;  // always block
  std::vector<LintFinding> Soft;  // block in strict mode only

  // True with a hard finding, or with a soft one when strict.
  bool Blocks(bool strict) const;
  // Each finding as "<code>: <message>", in list order.
  std::vector<std::string> HardMessages() const;
  std::vector<std::string> SoftMessages() const;
  // Appends the grounding findings (H7, H8) of card against source to Soft
  // (defined with the grounding check).
  void addGrounding(std::string_view card, std::string_view source);
};

// {"hard": [{"code", "message"}…], "soft": […]}, an empty list left out.
json::OrderedJson ToJson(const LintResult& r);

// Lints one card file's text against the bytes of the document it was made from. An empty
// source (zero length) skips H6, H7 and H8.
LintResult LintCard(std::string_view card, std::string_view source);

// Whether a file's text is, line for line, one of the single cards our writer puts in a cards
// folder (and earlier releases put there without the mark). Card-name migration moves nothing
// else, and whatever it moves, cleanup later deletes: a page carrying anything our writer never
// wrote is the user's. The text is valid UTF-8 and holds, blank lines aside (and the spaces
// after "#", "##" and "-" may be wider, those around ">>" none, white space may end a line):
//   - a byte order mark at most, then the title line: "# " and some text;
//   - then the "## " sections 一句話定義, 要點, 關鍵實體, 關聯, each once and in that order,
//     with no line before the first and no heading of any other level or name;
//   - 一句話定義 one line; 要點 only bullets ("- " and text, not indented); 關鍵實體 only such
//     bullets naming an entity in bold ("**…**"); 關聯 only "- subject >> predicate >> object".
// These are the lint's own section names and line shapes: a card that passes has no H1, no
// hard H2, and neither the prose finding of H3 nor the shape finding of H4.
bool carriesSingleCardLayout(std::string_view text);

// The secret patterns of H5, in the order they are tried; the label is what the message
// names. The same list drives the workspace's secret-scan hook, so keep the two in step.
// Patterns are RE2 syntax, written so that PCRE (grep -P) reads them the same, and are
// matched against one line at a time. tests/fixtures/secrets/cases.txt holds the lines both
// must agree on.
struct SecretPattern {
  std::string_view label;
  std::string_view pattern;
};
inline constexpr std::array<SecretPattern, 7> secretPatterns = {{
    {"密碼/密鑰賦值",
     R"re((?i)(?:pass(?:word)?|secret|api[_-]?key|access[_-]?key|auth[_-]?token|priv(?:ate)?[_-]?key)\s*[:=]\s*[^\s<>"']{6,})re"},
    {"私鑰 PEM 區塊", R"re(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)re"},
    {"服務金鑰特徵",
     R"re(AKIA[0-9A-Z]{16}|gh[pousr]_[A-Za-z0-9]{20,}|xox[abprs]-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{20,}|sk_(?:live|test)_[A-Za-z0-9]{16,})re"},
    {"JWT token", R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re"},
    {"連線字串內嵌帳密", R"re((?i)[a-z][a-z0-9+.-]*://[^\s:/@]+:[^\s:/@]+@)re"},
    {"台灣身分證字號", R"re((?:^|[^A-Za-z0-9])[A-Z][12][0-9]{8}(?:$|[^0-9]))re"},
    {"疑似信用卡號",
     R"re((?:^|[^0-9])[0-9]{4}[ -]?[0-9]{4}[ -]?[0-9]{4}(?:[ -]?[0-9]{1,4})?(?:$|[^0-9]))re"},
}};

// A line holding this marker anywhere is never scanned for secrets (that line only).
inline constexpr std::string_view kSecretOptOut = "wiki-secret-ok";

// The labels of the secret patterns the card hits, in the order first found, each once.
// Lines with the opt-out marker are skipped.
std::vector<std::string> scanSecrets(std::string_view card);

// Shared with the grounding check; they expect text that is valid UTF-8.
namespace lintshared {
// Starts with "---" and a line feed and has a "gloss:" line.
bool isWikiShapeCard(std::string_view card);
// A "## " heading; name receives the heading text trimmed.
bool matchSectionHeading(std::string_view line, std::string* name);
// Any Markdown heading "#" to "######" followed by white space.
bool matchAnyHeading(std::string_view line);
// "- " and some text.
bool matchBullet(std::string_view line);
// The text split at every line feed, a trailing empty piece included.
std::vector<std::string_view> splitLines(std::string_view text);
}  // namespace lintshared

}  // namespace dovrel::collector
