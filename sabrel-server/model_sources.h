// Where a server's models come from: `ModelSpec` (one servable model: id,
// directory, whether it loads at start-up) and the listing of a models
// directory, whose immediate subdirectories each hold one model.
//
// The listing looks at the file system as it is at the call; nothing is
// cached. It runs once, on the thread that starts the server or runs the
// `list` command, and touches no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace sabrel::server {

struct ModelSpec {
  // The id clients name the model by.
  std::string id;
  // The model directory, used as given (a relative path is relative to the
  // working directory).
  std::filesystem::path path;
  // Loaded when the server starts (true) or on first use.
  bool eager = true;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// The model directories directly under `dir`, sorted by id (bytewise), each
// eager, with the directory name as id. A subdirectory counts when it holds
// "tokenizer.json", "model.onnx" or "genai_config.json" (links followed) and
// its name is valid UTF-8; everything else is skipped. Fails when the
// directory cannot be listed, an entry cannot be read, or nothing counts.
base::Result<std::vector<ModelSpec>> list_models_dir(const std::filesystem::path& dir);

}  // namespace sabrel::server
