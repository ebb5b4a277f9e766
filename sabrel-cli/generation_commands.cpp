/*
 * Turns a model path and the sampling flags into engine requests and runs them: `generate` answers
 * one prompt, `run` answers each line read from the input stream until the input ends. Both
 * resolve the model directory with `model_dir_from_arg`, load through the `GeneratorLoader` they
 * are given and write through `Streams`. `run_generate` and `run_repl` bind the engine loader and
 * default streams. Any error from loading, generating, reading or writing is returned at once,
 * unchanged.
 */
#include "sabrel-cli/generation_commands.h"

#include <utility>

#include "sabrel-cli/commands.h"
#include "sabrel-cli/run_cli.h"

namespace sabrel::cli {

// A flag overwrites its option only when set: `--top-k 40` alone gives top_k 40 and leaves
// max_new_tokens, temperature and top_p at their defaults.
engine::GenerateRequest build_request(std::string prompt, const SamplingArgs& sampling) {
  engine::GenerateRequest request{engine::PromptText{std::move(prompt)}, {}};
  engine::GenerateOptions& o = request.options;
  if (sampling.max_new_tokens) o.max_new_tokens = *sampling.max_new_tokens;
  if (sampling.temperature) o.temperature = *sampling.temperature;
  if (sampling.top_p) o.top_p = *sampling.top_p;
  if (sampling.top_k) o.top_k = *sampling.top_k;
  // Every value is kept, duplicates and the empty one (which never matches)
  // included, in the order given.
  o.stop.reserve(sampling.stop.size());
  for (const std::string& s : sampling.stop) o.stop.emplace_back(engine::StopText{s});
  return request;
}

engine::TokenCallback printing_callback(const Streams& streams) {
  // The lambda owns its `StreamedOutput`, so the buffering state lives as long as the callback
  // does.
  return [output = StreamedOutput(streams)](engine::TokenChunk chunk) mutable { return output.write(chunk.text); };
}

base::Result<void> generate_command(const GenerateArgs& args, const GeneratorLoader& load, const Streams& streams) {
  const std::filesystem::path model_dir = model_dir_from_arg(args.model);
  engine::GenerateRequest request = build_request(args.prompt, args.sampling);
  // A load failure returns before anything is written.
  auto generator = load(model_dir);
  if (!generator) return std::unexpected(std::move(generator.error()));
  if (args.stream) {
    auto output = (*generator)->generate_stream(std::move(request), printing_callback(streams));
    if (!output) return std::unexpected(std::move(output.error()));
    // The text was already written by the callback; only the closing newline goes here, and its
    // flush also pushes out whatever the callback still held.
    return write_out(streams, "\n", /*flush=*/true);
  }
  auto output = (*generator)->generate(std::move(request));
  if (!output) return std::unexpected(std::move(output.error()));
  // Appending the newline lets the answer and its line end go out in a single write.
  output->text += '\n';
  return write_out(streams, output->text, /*flush=*/true);
}

base::Result<void> repl_command(const RunArgs& args, const GeneratorLoader& load, const Streams& streams) {
  auto generator = load(model_dir_from_arg(args.model));
  if (!generator) return std::unexpected(std::move(generator.error()));
  if (auto r = write_err(streams, kReplBanner); !r) return r;
  const engine::TokenCallback print = printing_callback(streams);
  for (;;) {
    if (auto r = write_out(streams, ">>> ", /*flush=*/true); !r) return r;
    auto line = read_line(streams.in);
    if (!line) return std::unexpected(std::move(line.error()));
    // No line means end of input: a newline goes to standard error and the session ends with
    // success.
    if (!*line) return write_err(streams, "\n");
    std::string& prompt = **line;
    // Only line endings go: spaces and tabs are part of the prompt.
    while (!prompt.empty() && (prompt.back() == '\n' || prompt.back() == '\r')) prompt.pop_back();
    // An empty line ends the session. A lone "\r\n" trims to empty and exits, while " " stays and
    // is sent as a prompt.
    if (prompt.empty()) return {};
    // The same `print` callback serves every turn, so one `StreamedOutput` spans the whole
    // session.
    auto output = (*generator)->generate_stream(build_request(std::move(prompt), args.sampling), print);
    if (!output) return std::unexpected(std::move(output.error()));
    // Not flushed here; the next ">>> " write flushes it.
    if (auto r = write_out(streams, "\n"); !r) return r;
  }
}

base::Result<void> run_generate(const GenerateArgs& args) { return generate_command(args, engine_loader(), {}); }

base::Result<void> run_repl(const RunArgs& args) { return repl_command(args, engine_loader(), {}); }

}  // namespace sabrel::cli
