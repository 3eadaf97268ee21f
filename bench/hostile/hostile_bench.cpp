// dovrel_hostile_bench FILE   converts FILE as the collector does and prints one line: "ok
// <bytes of text>" or "error <error text>", then the peak resident memory of this process and
// of the children it waited for (the PDF reading process), in KiB.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "collector/cards/convert.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dovrel_hostile_bench FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  auto bytes = dovrel::fs::ReadFileNoFollow(path, dovrel::collector::ConvertReadLimit(path));
  std::string outcome;
  if (!bytes) {
    outcome = "error " + bytes.error().text();
  } else {
    auto text = dovrel::collector::ConvertToText(path, *bytes);
    outcome = text ? "ok " + std::to_string(text->size()) : "error " + text.error().text();
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%s\n%ld %ld\n", outcome.c_str(), self.ru_maxrss, children.ru_maxrss);
  return 0;
}
