// The engine behind `generate` and `run`: the model directory loaded with the
// default engine options (the backend from SABREL_BACKEND, F32 KV cache).
#include "sabrel-cli/generation_commands.h"
#include "sabrel-engine/engine.h"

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
    auto loaded = engine::Engine::load(model_dir, engine::EngineConfig{});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_unique<EngineGenerator>(std::move(*loaded));
  };
}

}  // namespace sabrel::cli
