// `show`: the files sabrel would load from a model directory and what its
// inference metadata says. Nothing is loaded into ONNX Runtime.
#include "inference-metadata/loader.h"
#include "sabrel-cli/commands.h"
#include "sabrel-cli/run_cli.h"
#include "sabrel-cli/show.h"
#include "sabrel-cli/stream_io.h"

namespace sabrel::cli {

base::Result<void> run_show(const ShowArgs& args) {
  auto files = engine::resolve_model_files(model_dir_from_arg(args.model));
  if (!files) return std::unexpected(base::Error(files.error()));
  // The file lines stay printed when the metadata then fails to load.
  if (auto r = write_out(Streams{}, file_lines(*files), /*flush=*/true); !r) return r;
  if (!files->metadata) return {};
  const auto& metadata = *files->metadata;
  if (!metadata) return std::unexpected(base::Error(metadata.error()));
  return write_out(Streams{}, metadata_lines(*metadata), /*flush=*/true);
}

}  // namespace sabrel::cli
