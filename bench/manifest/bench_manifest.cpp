// bench_manifest gen <file> <entries>   writes a manifest with that many entries
// bench_manifest roundtrip <in> <out>   loads <in> and saves it to <out>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "collector/sync/manifest.h"

using dovrel::collector::LoadManifest;
using dovrel::collector::Manifest;
using dovrel::collector::ManifestEntry;

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen") {
    Manifest m;
    // The folder id and root are fixed, so two generated manifests differ only in their entries.
    m.folder_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m.root = "/Users/someone/Documents/知識庫";
    const long n = std::stol(argv[3]);
    for (long i = 0; i < n; ++i) {
      ManifestEntry e;
      // The hash is i times an odd constant, printed as 64 zero-padded hex digits. For example, i
      // = 1 gives sha256: followed by 56 zeros and 9e3779b1.
      e.content_hash = fmt::format("sha256:{:064x}", i * 2654435761UL);
      e.size = 1000 + i;
      e.mtime = 1700000000 + i;
      // Multiples of ten are even, so every entry carrying a failure record is also marked as
      // ingested.
      if (i % 2 == 0) {
        e.ingested_hash = e.content_hash;
        e.ingested_at = 1700001000 + i;
        e.extracted_by = "workers-ai";
      }
      if (i % 10 == 0) {
        e.fail_count = 1;
        e.last_fail_at = 1700000500;
        e.next_retry = 1700000560;
        e.last_error = "抽取失敗：HTTP 500：worker error";
      }
      // For example, i = 1234 gives key 專案/234/文件-1234.docx. The index in the file name keeps keys
      // unique, so emplace never meets a duplicate.
      m.entries.emplace(fmt::format("專案/{:03}/文件-{}.docx", i % 500, i), std::move(e));
    }
    auto st = m.Save(argv[2]);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "roundtrip") {
    // Any failed load or save prints its error and returns 1. Bad arguments fall through to the
    // usage message and return 2.
    auto m = LoadManifest(argv[2], "");
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().text().c_str());
      return 1;
    }
    auto st = m->Save(argv[3]);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: bench_manifest gen <file> <n> | roundtrip <in> <out>\n");
  return 2;
}
