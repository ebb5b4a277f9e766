// `generate` and `run`: one model directory loaded on the calling thread and
// text generated from raw prompts (no chat template, no history).
//
// Both commands build their request the same way from the sampling flags:
// `GenerateOptions` defaults with the given flags in place and one text stop
// condition per --stop value. `greedy` stays set, so the flags shape the
// processor chain but the chosen token is always the most likely one.
//
// The model is reached through `TextGenerator`, which the engine implements;
// tests hand in small doubles and files in place of the standard streams.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "sabrel-cli/args.h"
#include "sabrel-cli/stream_io.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::cli {

// What `generate` and `run` use of a loaded model. Calls come from one thread.
class TextGenerator {
 public:
  virtual ~TextGenerator() = default;
  virtual base::Result<engine::GenerationOutput> generate(engine::GenerateRequest request) = 0;
  // Calls `on_token` synchronously once per committed token; its error ends
  // the generation with that error.
  virtual base::Result<engine::GenerationOutput> generate_stream(engine::GenerateRequest request,
                                                                 const engine::TokenCallback& on_token) = 0;
};

// Loads a model directory with the default engine options.
using GeneratorLoader =
    std::function<base::Result<std::unique_ptr<TextGenerator>>(const std::filesystem::path& model_dir)>;

// The engine-backed loader the commands use.
GeneratorLoader engine_loader();

engine::GenerateRequest build_request(std::string prompt, const SamplingArgs& sampling);

// Writes each chunk's text to `streams.out` as it is through one
// `StreamedOutput` (flushed at once on a terminal, per line or per few
// milliseconds otherwise); a failed write or flush ends the generation. The
// commands flush what is left when the answer ends.
engine::TokenCallback printing_callback(const Streams& streams);

// The banner `run` writes to standard error before its first prompt.
inline constexpr std::string_view kReplBanner =
    "sabrel interactive session. Enter a prompt, or an empty line / Ctrl-D to exit.\n";

base::Result<void> generate_command(const GenerateArgs& args, const GeneratorLoader& load, const Streams& streams);
base::Result<void> repl_command(const RunArgs& args, const GeneratorLoader& load, const Streams& streams);

}  // namespace sabrel::cli
