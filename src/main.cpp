// One executable, two roles: "--collector …" is the command-line engine; anything else is the
// desktop app. The collector role is decided first and touches nothing of the desktop.
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "collector/cli.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--collector") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return dovrel::collector::Run(args);
  }
  return dovrel::shell::RunDesktopApp(argc, argv);
}
