// Temporary files of our own atomic writes. Each writer puts its bytes in a temporary file
// beside the file it replaces, "<prefix><16 lower-case hex digits>.tmp", and renames it over
// that file; a process killed in between leaves the temporary file behind for good. A pass
// removes them when it starts, before it writes anything itself, and only those that prove
// themselves ours: the digits are the file's own identity (base/owntemp.h). A file of any
// other shape (the app's own temporary file beside config.json) and one of that shape that
// is not what its name says (a user's file, a copy of ours) is never touched.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dovrel::collector {

// The prefixes of our writers' temporary files.
inline constexpr std::string_view kManifestTmpPrefix = ".manifest-";       // folder manifests
inline constexpr std::string_view kStatusTmpPrefix = ".status.json.";      // status.json
inline constexpr std::string_view kMachineTmpPrefix = ".machine-";         // machine.json
inline constexpr std::string_view kWikiManifestTmpPrefix = ".manifest.json.";  // .wiki/manifest.json
inline constexpr std::string_view kWikiCardTmpPrefix = ".card-";               // cards and indexes in a .wiki
inline constexpr std::string_view kWorkspaceIgnoreTmpPrefix = ".gitignore.";   // the workspace's .gitignore

// Removes every regular file of rel below root (rel "" is root itself) that is a temporary
// file of ours of one of prefixes that its writer left (fs::IsOwnTempAt: a live writer's is
// not), a second name of such a file that a kill left beside it, or a file a kill left under
// the private name of fs::RemoveIfStill; each goes through fs::RemoveIfStill, so a file
// renamed onto its name after the check stays. No link below root is followed and links, folders and other
// files stay; failures are ignored (the next pass tries again).
// Returns how many files went.
int removeLeftoverTemps(const std::string& root, std::string_view rel,
                        std::initializer_list<std::string_view> prefixes);

}  // namespace dovrel::collector
