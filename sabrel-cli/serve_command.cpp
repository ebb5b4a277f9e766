// `serve`: the HTTP server is not part of this build yet, so the command
// fails with an error that says so instead of pretending to serve.
#include "sabrel-cli/commands.h"

namespace sabrel::cli {

base::Result<void> run_serve(ServeArgs) {
  return base::fail("the 'serve' command is not available in this build yet: the HTTP server is not built");
}

}  // namespace sabrel::cli
