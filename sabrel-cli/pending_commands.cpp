// Subcommands whose machinery (the model directory reader, the HTTP server)
// is not part of this build yet. Each fails with an error that says so, so a
// user never mistakes them for working commands.
#include <string_view>

#include "sabrel-cli/commands.h"

namespace sabrel::cli {
namespace {

std::unexpected<base::Error> not_available(std::string_view command, std::string_view missing) {
  return base::fail("the '" + std::string(command) + "' command is not available in this build yet: " +
                    std::string(missing) + " is not built");
}

}  // namespace

base::Result<void> run_serve(ServeArgs) { return not_available("serve", "the HTTP server"); }

base::Result<void> run_show(const ShowArgs&) { return not_available("show", "the model directory reader"); }

}  // namespace sabrel::cli
