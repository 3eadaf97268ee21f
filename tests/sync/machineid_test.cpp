/*
 * Tests how a machine identity is minted from the hostname and username, stored as machine.json in
 * an app folder, and reused. MachineEnv supplies the hostname, the username and random bytes as
 * callables, so Env makes every mint deterministic. The tests also cover DirectConfig keeping one
 * identity per record, and the dovrel- naming mark on generated files.
 */
#include "collector/sync/machineid.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "collector/sync/config.h"
#include "support/support.h"

namespace dovrel::collector {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

MachineEnv Env(std::string host, std::string user) {
  MachineEnv env;
  env.hostname = [host] { return host; };
  env.username = [user] { return user; };
  env.random = [](unsigned char* b, size_t n) -> Status {
    // Byte i is 0xa0 + i, so the first four bytes give the a0a1a2a3 suffix used when there is no
    // usable host.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xa0 + i);
    return {};
  };
  return env;
}

TEST(MachineIdentity, Minting) {
  struct Case {
    const char* host;
    const char* user;
    const char* id;
    const char* wantHost;
    const char* wantUser;
  };
  // Only the host's first label is kept, and localhost in any case counts as no host. The host is
  // trimmed, and an empty user becomes "unknown". A domain before a backslash or slash is dropped,
  // and a quote becomes "-".
  const Case cases[] = {
      {"mbp.local.lan", "amy", "amy@mbp", "mbp", "amy"},
      {"LocalHost", "amy", "amy@a0a1a2a3", "", "amy"},
      {"  box \n", "", "unknown@box", "box", ""},
      {"", "", "unknown@a0a1a2a3", "", ""},
      {"pc", "CORP\\bob", "bob@pc", "pc", "bob"},
      {"pc", "a\"b/c", "c@pc", "pc", "c"},  // "/" separates a domain part first
      {"pc", "a\"b", "a-b@pc", "pc", "a-b"},
      {".hidden", "u", "u@.hidden", ".hidden", "u"},
  };
  for (const auto& c : cases) {
    const MachineIdentity m = mintMachineIdentity(Env(c.host, c.user));
    EXPECT_EQ(m.id, c.id) << c.host << "/" << c.user;
    EXPECT_EQ(m.label, m.id);
    EXPECT_EQ(m.host, c.wantHost);
    EXPECT_EQ(m.user, c.wantUser);
  }
  // A part is cut to 64 characters, and control characters, DEL and backslash become one "-" with
  // ends trimmed. After the cut, 63 'x' plus " y" leaves only the 63 'x'.
  EXPECT_EQ(sanitizeMachinePart(std::string(70, 'h')), std::string(64, 'h'));
  EXPECT_EQ(sanitizeMachinePart(" a\x01\x7f\\b "), "a-b");
  EXPECT_EQ(sanitizeMachinePart(std::string(63, 'x') + " y"), std::string(63, 'x'));
}

TEST(MachineIdentity, StoredOnceAndReused) {
  TempDir d;
  const std::string folder = d / "app";
  const MachineIdentity first = ResolveMachine(folder, "", Env("mbp", "amy"));
  EXPECT_EQ(first.id, "amy@mbp");
  // The first resolve writes the file with two-space indentation and a trailing newline.
  EXPECT_EQ(ReadFile(folder + "/machine.json"),
            "{\n  \"id\": \"amy@mbp\",\n  \"label\": \"amy@mbp\",\n  \"host\": \"mbp\",\n  \"user\": \"amy\"\n}\n");
  // Another machine name now: the stored identity wins; the override changes memory only.
  const MachineIdentity again = ResolveMachine(folder, "  Amy's Mac  ", Env("other", "zed"));
  EXPECT_EQ(again.id, "amy@mbp");
  EXPECT_EQ(again.label, "Amy's Mac");
  // The file still holds the minted label, not the override.
  EXPECT_NE(ReadFile(folder + "/machine.json").find("\"label\": \"amy@mbp\""), std::string::npos);

  // An id of only spaces counts as no stored identity, so a new one is minted and written over it.
  WriteFile(folder + "/machine.json", R"({"id":"  ","label":"x"})");
  EXPECT_EQ(ResolveMachine(folder, "", Env("new", "u")).id, "u@new");
  EXPECT_NE(ReadFile(folder + "/machine.json").find("u@new"), std::string::npos);

  WriteFile(folder + "/machine.json", R"({"id":"keep@me"})");
  const MachineIdentity noLabel = ResolveMachine(folder, "", Env("x", "y"));
  // A stored id with no label uses the id as its label.
  EXPECT_EQ(noLabel.label, "keep@me");
}

TEST(MachineIdentity, BlankFolderReadsAndWritesNothing) {
  DirectConfig c;  // manifest empty
  int calls = 0;
  MachineEnv env = Env("", "u");
  // Each call fills the buffer with its own call number, so every mint draws different bytes.
  env.random = [&](unsigned char* b, size_t n) -> Status {
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(calls);
    ++calls;
    return {};
  };
  const std::string id1 = c.machineIdentity(env).id;
  EXPECT_EQ(c.machineIdentity(env).id, id1) << "cached in the record";
  DirectConfig copy;
  EXPECT_NE(copy.machineIdentity(env).id, id1) << "another record mints its own";
}

TEST(GeneratedMark, IsMarkedAndMarkName) {
  EXPECT_TRUE(IsMarked("dovrel-x.md"));
  // The mark prefix is case-sensitive, and MarkName adds it only when it is missing.
  EXPECT_FALSE(IsMarked("Dovrel-x.md"));
  EXPECT_FALSE(IsMarked("x.md"));
  EXPECT_EQ(MarkName("dovrel-x.md"), "dovrel-x.md");
  EXPECT_EQ(MarkName("Dovrel-x.md"), "dovrel-Dovrel-x.md");
}

}  // namespace
}  // namespace dovrel::collector
