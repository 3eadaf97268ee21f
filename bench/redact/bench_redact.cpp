// Path redaction of the diagnostics file.
//
// gen <file> <MB>: writes a text dense with local paths, Windows paths and web addresses,
// as status texts quote them.
// run <file> <reps>: redacts the file's text reps times; prints MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/diagnostics.h"
#include "base/fs.h"

using namespace dovrel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_redact gen <file> <MB> | run <file> <reps>\n");
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  const long n = std::atol(argv[3]);
  if (mode == "gen") {
    std::string text;
    const size_t want = static_cast<size_t>(n) * 1024 * 1024;
    for (int i = 0; text.size() < want; ++i) {
      text += fmt::format(
          "讀取 /Users/amy/Documents/專案/report-{0}.pdf 失敗：open failed (/var/tmp/x{0}/y.txt), "
          "see https://api.example.com:8443/portal/{0}?a=b C:\\Users\\amy\\notes-{0}.docx；"
          "retry→/home/u/data/{0}/\n",
          i);
    }
    if (auto s = fs::WriteFile(file, text, 0644); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
    return 0;
  }
  auto text = fs::ReadFile(file);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().text().c_str());
    return 1;
  }
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < n; ++r) sink += app::redactLocalPaths(*text).size();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(text->size()) * static_cast<double>(n) / (1024.0 * 1024.0);
  std::printf("%.1f\n", mb / secs);
  std::fprintf(stderr, "(%zu bytes out)\n", sink);
  return 0;
}
