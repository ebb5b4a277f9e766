#include "sabrel-cli/version.h"

#include <cerrno>
#include <cstdio>

#include "sabrel-cli/commands.h"

namespace sabrel::cli {

std::string version_lines() {
  // The provider list is fixed: which providers work is decided at run time
  // by SABREL_EP, not by asking ONNX Runtime here.
  std::string out = "sabrel ";
  out += kVersion;
  out +=
      "\nexecution providers: cpu, cuda\n"
      "select an execution provider at runtime with SABREL_EP (e.g. cpu, cuda).\n";
  return out;
}

base::Result<void> run_version() {
  std::string text = version_lines();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::fail("could not write to standard output: " + base::os_error_text(errno));
  }
  return {};
}

}  // namespace sabrel::cli
