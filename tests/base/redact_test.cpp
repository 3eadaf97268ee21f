/*
 * Checks that Mask replaces every whole echo of a secret with "***", and also a leading part of a
 * secret cut off at the very end of the text once it is four or more characters long, and that
 * Quote shortens a reply to a character count before masking it.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel::redact {
namespace {

TEST(Redact, MasksWholeSecretsAndTheLeadingPartACutLeftAtTheEnd) {
  const std::string key = "ns-8f2c1e9d-77aa";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // Where two secrets overlap, the longer one is masked whole; blank and space-only secrets are
  // skipped; and in the multi-byte case 13 bytes keep four whole three-byte characters plus one
  // byte of the fifth, which still counts as a cut of the key.
  const Case cases[] = {
      {"echoed twice", "bad key " + key + " at /named/" + key + "/wf", {key}, "bad key *** at /named/***/wf"},
      {"cut inside the echo", "bad key " + key.substr(0, 11), {key}, "bad key ***"},
      {"four characters left", "bad key ns-8", {key}, "bad key ***"},
      {"three characters say nothing", "bad key ns-", {key}, "bad key ns-"},
      {"a leading part in the middle is ordinary text", "ns-8f2c and more", {key}, "ns-8f2c and more"},
      {"the longer of two secrets goes whole", "k=abcd-efgh", {"abcd", "abcd-efgh"}, "k=***"},
      {"blank secrets change nothing", "2026-12-14 ok", {"", "  "}, "2026-12-14 ok"},
      {"a short key is still masked where it is echoed whole", "key 2026 refused", {"2026"}, "key *** refused"},
      {"a cut inside a multi-byte key", "鑰匙：" + std::string("密碼密碼密碼").substr(0, 13), {"密碼密碼密碼"}, "鑰匙：***"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mask(c.text, c.secrets), c.want) << c.name;
}

TEST(Redact, QuoteCutsBeforeMasking) {
  const std::string key = "wk_live_0123456789abcdefghij";  // 28 characters
  // 190 filler characters plus the 28-character key pass 200, so the cut keeps only the key's
  // first 10 characters; masking then treats them as a cut-off leading part, leaving 190 x's and
  // "***".
  const std::string reply = std::string(190, 'x') + key + " trailing words";
  const std::string quoted = Quote(reply, 200, {key});
  EXPECT_EQ(quoted, std::string(190, 'x') + "***");
  EXPECT_EQ(Quote("短短的回覆", 200, {key}), "短短的回覆");
  EXPECT_EQ(Quote("錯錯錯錯錯", 2, {}), "錯錯");
}

}  // namespace
}  // namespace dovrel::redact
