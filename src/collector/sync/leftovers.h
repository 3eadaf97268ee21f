// Temporary files of our own atomic writes. Each writer creates "<prefix><16 lower-case hex
// digits>.tmp" beside the file it replaces and renames it over that file; a process killed in
// between leaves the temporary file behind for good. A pass removes them when it starts,
// before it writes anything itself, and only names of exactly that form: a file of any other
// shape (the app's own temporary file beside config.json, a user's file) is never touched.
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

// Whether name is prefix followed by 16 lower-case hex digits and ".tmp".
bool isLeftoverTempName(std::string_view name, std::string_view prefix);

// Removes every regular file of rel below root (rel "" is root itself) whose name is a
// leftover temporary file of one of prefixes. No link below root is followed and links,
// folders and other files stay; failures are ignored (the next pass tries again). Returns
// how many files went.
int removeLeftoverTemps(const std::string& root, std::string_view rel,
                        std::initializer_list<std::string_view> prefixes);

}  // namespace dovrel::collector
