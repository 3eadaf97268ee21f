/*
 * Gives this computer a stable name and handles the "dovrel-" mark on generated file names.
 * ResolveMachine reads the identity stored in machine.json; when that is missing or unusable, it
 * mints one from the host and user names in a MachineEnv and writes it back. Each name part is
 * cleaned by sanitizeMachinePart before use. A label override changes only the returned copy.
 */
#include "collector/sync/machineid.h"

#include <pwd.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "collector/sync/leftovers.h"

namespace dovrel::collector {

MachineEnv SystemMachineEnv() {
  MachineEnv env;
  env.hostname = [] {
    char buf[256] = {};
    // Passing one byte less than the buffer leaves its last zero in place, so the string stays
    // terminated even when the name is cut short.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  };
  env.username = [] {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    // The name is looked up for the effective user ID; a lookup counts only when it returns 0 and
    // gives a non-null entry with a name.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_name) {
      return std::string(res->pw_name);
    }
    return std::string();
  };
  return env;
}

std::string sanitizeMachinePart(std::string_view s) {
  s = utf8::TrimSpace(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = utf8::Decode(s, i);
    // Control characters are dropped, and the three characters below become '-': " a/b " becomes
    // "a-b".
    if (c < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\' || c == '/') {
      out.push_back('-');
      continue;
    }
    utf8::Append(out, c);
  }
  std::string_view t = utf8::TrimSpace(out);
  // The result is limited to 64 code points, and trimmed again in case the cut ends on a space.
  if (utf8::Count(t) > 64) t = utf8::TrimSpace(utf8::Cut(t, 64));
  return std::string(t);
}

std::string shortHostname(const MachineEnv& env) {
  std::string h(utf8::TrimSpace(env.hostname ? env.hostname() : ""));
  // Only the part before the first dot is kept: "box.local" gives "box", while ".x" is kept whole
  // because its dot is at position 0.
  if (const size_t dot = h.find('.'); dot != std::string::npos && dot > 0) h.resize(dot);
  // The comparison ignores case, so "LOCALHOST" also counts as no usable host name.
  if (utf8::AsciiLower(h) == "localhost") return "";
  return h;
}

std::string currentUserName(const MachineEnv& env) {
  std::string u(utf8::TrimSpace(env.username ? env.username() : ""));
  // Only the part after the last slash or backslash is kept: "CORP\bob" gives "bob".
  if (const size_t sep = u.find_last_of("/\\"); sep != std::string::npos) u = u.substr(sep + 1);
  return u;
}

std::string randomMachineSuffix(const MachineEnv& env) {
  auto hex = random::Hex(4, env.random);
  // A failed random source gives "", so the ID then ends in a bare "@".
  return hex ? *hex : "";
}

MachineIdentity mintMachineIdentity(const MachineEnv& env) {
  MachineIdentity m;
  m.host = sanitizeMachinePart(shortHostname(env));
  m.user = sanitizeMachinePart(currentUserName(env));
  const std::string who = m.user.empty() ? "unknown" : m.user;
  // Without a host or user the ID is "unknown@" followed by random hex, so it differs on each
  // mint.
  m.id = who + "@" + (m.host.empty() ? randomMachineSuffix(env) : m.host);
  m.label = m.id;
  return m;
}

namespace {

std::optional<MachineIdentity> ReadIdentity(const std::string& file) {
  auto text = fs::ReadFile(file);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  MachineIdentity m;
  // If any of the four reads fails, the whole file is rejected and a new identity is minted.
  if (!json::Read(*v, "id", m.id) || !json::Read(*v, "label", m.label) ||
      !json::Read(*v, "host", m.host) || !json::Read(*v, "user", m.user)) {
    return std::nullopt;
  }
  if (utf8::IsBlank(m.id)) return std::nullopt;
  return m;
}

void WriteIdentity(const std::string& folder, const std::string& file, const MachineIdentity& m) {
  json::OrderedJson o;
  o["id"] = m.id;
  o["label"] = m.label;
  // Empty host and user are left out of the file.
  if (!m.host.empty()) o["host"] = m.host;
  if (!m.user.empty()) o["user"] = m.user;
  if (!fs::MkdirAll(folder, 0755)) return;
  // A failed write only means the next run mints again.
  (void)fs::WriteFileAtomic(file, json::Indent(o) + "\n", 0600, kMachineTmpPrefix);
}

}  // namespace

MachineIdentity ResolveMachine(const std::string& folder, std::string_view labelOverride,
                               const MachineEnv& env) {
  const bool haveFolder = !utf8::IsBlank(folder);
  const std::string file = path::Join(folder, "machine.json");
  std::optional<MachineIdentity> m;
  // With a blank folder nothing is read or written, so every call mints a new identity.
  if (haveFolder) m = ReadIdentity(file);
  if (!m) {
    m = mintMachineIdentity(env);
    if (haveFolder) WriteIdentity(folder, file, *m);
  }
  if (!utf8::IsBlank(labelOverride)) m->label = sanitizeMachinePart(utf8::TrimSpace(labelOverride));
  // If the override is blank after cleaning, or a stored label is blank, the label falls back to
  // the ID.
  if (utf8::IsBlank(m->label)) m->label = m->id;
  return *m;
}

bool IsMarked(std::string_view name) { return name.starts_with(kGeneratedMark); }

// Marking twice changes nothing: "a.md" becomes "dovrel-a.md" and stays that way.
std::string MarkName(std::string_view name) {
  if (IsMarked(name)) return std::string(name);
  return std::string(kGeneratedMark) + std::string(name);
}

}  // namespace dovrel::collector
