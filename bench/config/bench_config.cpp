// bench_config gen <file> <keys>        writes a config.json with one account and <keys> keys
//                                       neither reader knows (a quarter of them in the account)
// bench_config collector <in> <out>     the collector's read of <in>, written back to <out>
// bench_config app <in> <out>           the app's read of <in>, written back to <out>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/config.h"
#include "base/fs.h"
#include "collector/sync/config.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::string Keys(const char* prefix, long n) {
  std::string out;
  for (long i = 0; i < n; ++i) out += fmt::format(",\"{}{}\":{}", prefix, (i * 7919) % n, i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc == 4 ? argv[1] : "";
  if (cmd == "gen") {
    const long n = std::stol(argv[3]);
    const std::string text =
        R"({"manifest":"/tmp/bench-config/manifest.json","extractor":"workers-ai","extractor_explicit":true)" +
        Keys("k", n - n / 4) +
        R"(,"accounts":[{"cypher_url":"http://127.0.0.1:1","namespace":"ns","watch_folders":["/tmp/w"])" +
        Keys("a", n / 4) + "}]}";
    auto st = dovrel::fs::WriteFile(argv[2], text, 0600);
    return st ? 0 : Fail(st.error().text());
  }
  if (cmd == "collector") {
    auto c = dovrel::collector::LoadDirectConfig(argv[2]);
    if (!c) return Fail(c.error().text());
    auto st = dovrel::collector::saveDirectConfig(argv[3], *c);
    return st ? 0 : Fail(st.error().text());
  }
  if (cmd == "app") {
    auto text = dovrel::fs::ReadFile(argv[2]);
    if (!text) return Fail(text.error().text());
    const dovrel::app::LoadedCfg loaded = dovrel::app::decodeCfg(*text);
    if (loaded.error) return Fail(loaded.error->text());
    auto st = dovrel::fs::WriteFile(argv[3], dovrel::app::encodeCfg(dovrel::app::Paths{}, loaded.cfg), 0600);
    return st ? 0 : Fail(st.error().text());
  }
  std::fprintf(stderr, "usage: bench_config gen <file> <keys> | collector <in> <out> | app <in> <out>\n");
  return 2;
}
