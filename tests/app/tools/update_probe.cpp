// The self-update as the program runs it, for tests: started from a copy of
// this file named like the program, it notes the version it runs as in the
// report file, checks the update server and, after a verified install,
// restarts the installed path.
//
//   update_probe <report file> <manifest URL> <Base64 public-key setting>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/update.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: update_probe <report file> <manifest URL> <public key>\n", stderr);
    return 2;
  }
  constexpr const char* kVersion = "0.11.1";
  const auto executable = tessarin::shell::running_executable();
  std::ofstream(argv[1], std::ios::app) << kVersion << "\n";
  const std::vector<std::string> arguments(argv, argv + argc);
  tessarin::app::update_task(
      {argv[2], argv[3], kVersion, "linux-x86_64", executable},
      {[](const nlohmann::json&) {},
       [&] { std::fputs((tessarin::shell::restart_process(executable, arguments) + "\n").c_str(), stderr); }});
  return 0;
}
