// Safe card writing. Generated files must never land in a notes vault's namespace, never
// silently replace what a person edited, and never leave the cards folder of the watched
// folder they belong to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace dovrel::collector {

// Refuses a path that lies in a vault below root. An empty root allows everything.
Status ensureWritable(const std::string& root, const std::string& p);

// Refuses a card path that is not strictly inside root's cards folder, or that carries a
// NUL or control character. Page names come from stored files and file names, so they are
// checked before anything is written or deleted.
Status checkCardPath(const std::string& root, const std::string& card);

// Writes a single card in place (mode 0644): the same bytes write nothing; different bytes
// are first copied to "<card>.bak-<Unix nanoseconds>". Fails without touching the card
// when the path is in a vault or outside the cards folder, when its folder cannot be made,
// when the existing card cannot be read, or when the backup cannot be written. No symbolic
// link below root is ever followed.
Status safeWriteCard(const std::string& root, const std::string& card, std::string_view data,
                     const timeutil::Clock& now = timeutil::SystemNow);

}  // namespace dovrel::collector
