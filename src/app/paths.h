// Where the app keeps its files: the app folder ~/.dovrel-rag and what lives in it, and the
// example library in the user's Documents. The home folder is looked up on every call (a
// test hands in its own), and an unknown home gives the relative folder ".dovrel-rag".
#pragma once

#include <functional>
#include <string>

namespace dovrel::app {

struct Paths {
  std::function<std::string()> home;  // empty: the user's home folder

  std::string homeDir() const;
  std::string appDir() const;         // <home>/.dovrel-rag
  std::string configPath() const;     // <appDir>/config.json
  std::string statusPath() const;     // <appDir>/status.json
  std::string syncNowSignal() const;  // <appDir>/sync-now
  std::string appLogPath() const;     // <appDir>/app.log
  std::string defaultManifestPath() const;  // <appDir>/manifest.json
  std::string defaultLibraryPath() const;   // <home>/Documents/Dovrel 範例庫（可刪除）
  std::string defaultLibraryMarkerPath() const;  // <appDir>/default-library-seeded.json
};

// Appends "<local RFC 3339 time>  <message>\n" to app.log. The app folder is not created
// here; a log that cannot be opened or written, or that is not a regular file, loses the
// message and nothing else.
void appLog(const Paths& paths, int64_t unixNow, std::string_view message);

}  // namespace dovrel::app
