// `list` (and its hidden alias `ls`): the model directories a models
// directory offers, the same list `serve --models-dir` serves.
#include "lib/base/utf8.h"
#include "sabrel-cli/commands.h"
#include "sabrel-cli/stream_io.h"
#include "sabrel-server/registry/model_sources.h"

namespace sabrel::cli {

base::Result<void> run_list(const ListArgs& args) {
  auto specs = server::list_models_dir(args.models_dir);
  if (!specs) return std::unexpected(std::move(specs.error()));
  std::string text;
  for (const server::ModelSpec& spec : *specs) {
    text += spec.id;
    text += '\t';
    text += base::from_utf8_lossy(spec.path.native());
    text += '\n';
  }
  return write_out(Streams{}, text, /*flush=*/true);
}

}  // namespace sabrel::cli
