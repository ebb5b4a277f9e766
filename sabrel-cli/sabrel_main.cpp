// The native `sabrel` executable: the same command line the Python module runs.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "sabrel-cli/run_cli.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is a write error the command reports
  // ("Broken pipe"), as it is under Python, which ignores SIGPIPE too.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  try {
    return sabrel::cli::run_cli_and_report(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: internal fault: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error: internal fault\n");
  }
  return 1;
}
