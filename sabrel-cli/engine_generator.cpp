// The engine behind `generate` and `run`: the model directory loaded with the
// default engine options (the backend from SABREL_BACKEND, F32 KV cache). A
// pipeline package is refused with a pointer to the server, which serves it.
#include <fmt/format.h>

#include "sabrel-cli/generation_commands.h"
#include "sabrel-engine/engine.h"
#include "sabrel-server/registry/model_loader.h"

namespace sabrel::cli {
namespace {

class EngineGenerator final : public TextGenerator {
 public:
  explicit EngineGenerator(engine::Engine engine) : engine_(std::move(engine)) {}
  base::Result<engine::GenerationOutput> generate(engine::GenerateRequest request) override {
    return engine_.generate(std::move(request));
  }
  base::Result<engine::GenerationOutput> generate_stream(engine::GenerateRequest request,
                                                         const engine::TokenCallback& on_token) override {
    return engine_.generate_stream(std::move(request), on_token);
  }

 private:
  engine::Engine engine_;
};

}  // namespace

GeneratorLoader engine_loader() {
  return [](const std::filesystem::path& model_dir) -> base::Result<std::unique_ptr<TextGenerator>> {
    // A pipeline's decoder reads what its other components produce, which no
    // raw prompt supplies; only the server runs the whole package.
    if (auto pipeline = server::is_pipeline_package(model_dir); pipeline && *pipeline) {
      return base::fail(fmt::format("{0} is a pipeline package (several models that work together), and the command "
                                    "line runs single-decoder models only; serve it with: sabrel serve --model {0}",
                                    model_dir.string()));
    }
    auto loaded = engine::Engine::load(model_dir, engine::EngineConfig{});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_unique<EngineGenerator>(std::move(*loaded));
  };
}

}  // namespace sabrel::cli
