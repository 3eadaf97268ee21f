// This computer's identity, sent as `machine` and `machine_label` in every named-webhook
// body, and the generated-file mark "dovrel-" by which the program knows the single-card
// files it wrote.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.h"

namespace dovrel::collector {

struct MachineIdentity {
  std::string id;     // user@host, or user@<8 random hex> without a usable host name
  std::string label;  // shown to people
  std::string host;
  std::string user;
};

// Where minting gets its names and randomness; tests replace it.
struct MachineEnv {
  std::function<std::string()> hostname;  // raw system host name, "" on failure
  std::function<std::string()> username;  // raw user name, "" on failure
  random::Source random = random::SecureBytes;
};
MachineEnv SystemMachineEnv();

// Identity stored in <folder>/machine.json, minted and written when absent or unusable.
// A non-blank label override replaces the label in memory only. Never fails.
MachineIdentity ResolveMachine(const std::string& folder, std::string_view labelOverride,
                               const MachineEnv& env = SystemMachineEnv());

MachineIdentity mintMachineIdentity(const MachineEnv& env);
std::string shortHostname(const MachineEnv& env);
std::string currentUserName(const MachineEnv& env);
std::string randomMachineSuffix(const MachineEnv& env);
std::string sanitizeMachinePart(std::string_view s);

inline constexpr std::string_view kGeneratedMark = "dovrel-";
bool IsMarked(std::string_view name);
std::string MarkName(std::string_view name);

}  // namespace dovrel::collector
