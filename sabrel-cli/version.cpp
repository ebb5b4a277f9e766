#include "sabrel-cli/version.h"

#include "sabrel-cli/commands.h"
#include "sabrel-cli/stream_io.h"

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
  return write_out(Streams{}, version_lines(), /*flush=*/true);
}

}  // namespace sabrel::cli
