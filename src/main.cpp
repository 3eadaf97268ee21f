// One executable, two roles: "--collector …" is the command-line engine; anything else is the
// desktop app.
#include <cstdio>
#include <string>
#include <vector>

#include "collector/cli.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--collector") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return dovrel::collector::Run(args);
  }
  std::fputs("dovrel: 這個版本只含命令列收集器，請以 --collector 啟動\n", stderr);
  return 2;
}
