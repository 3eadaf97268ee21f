// dovrel_hostile_bench FILE   converts FILE as the collector does (from the open file, read as
// far as its format needs) and prints one line: "ok <bytes of text>" or "error <error text>",
// then the peak resident memory of this process and of the children it waited for (the PDF
// reading process), in KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "collector/cards/convert.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dovrel_hostile_bench FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string outcome;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    outcome = "error cannot open";
  } else {
    auto text = dovrel::collector::ConvertToText(
        path, dovrel::collector::DocumentSource::File(fd, path));
    outcome = text ? "ok " + std::to_string(text->size()) : "error " + text.error().text();
    ::close(fd);
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%s\n%ld %ld\n", outcome.c_str(), self.ru_maxrss, children.ru_maxrss);
  return 0;
}
