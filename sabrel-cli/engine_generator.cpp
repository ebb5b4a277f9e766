// The engine behind `generate` and `run`.
#include "sabrel-cli/generation_commands.h"

namespace sabrel::cli {

// The generation engine's model loading is not part of this build yet, so
// loading fails with an error that says so instead of pretending to work.
GeneratorLoader engine_loader() {
  return [](const std::filesystem::path&) -> base::Result<std::unique_ptr<TextGenerator>> {
    return base::fail("the generation engine is not available in this build yet: models cannot be loaded");
  };
}

}  // namespace sabrel::cli
