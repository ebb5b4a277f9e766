// Where a server's models come from: `ModelSpec` (one servable model: id,
// directory, whether it loads at start-up), built from exactly one source:
// one model directory (`single_model_spec`), a directory whose immediate
// subdirectories each hold one model (`list_models_dir`), or a models config
// file in TOML or JSON (`load_models_config`).
//
// Each source looks at the file system as it is at the call; nothing is
// cached. They run once, on the thread that starts the server or runs the
// `list` command, and touch no shared state.
#pragma once

#include <filesystem>
#include <optional>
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

// The models config file's content: the entries of its "models" array, in
// file order.
struct ModelsConfig {
  std::vector<ModelSpec> models;
};

// The specs of a models config file, in file order, unchanged (ids are not
// trimmed, paths not resolved). The format follows the file name's extension
// in any ASCII case: ".toml" or ".json". An object with the key "models", an
// array of objects with "id" and "path" (strings) and "eager" (boolean,
// default true); other keys are ignored. Fails when the file cannot be read
// as UTF-8, does not parse, has no entry, has an entry with a blank id or an
// empty path, or repeats an id.
base::Result<std::vector<ModelSpec>> load_models_config(const std::filesystem::path& path);

// The spec of `--model`: eager, with `model_id` as id when given, else the
// path's last component (a trailing separator ignored) when it names
// something and is valid UTF-8, else "sabrel-model".
ModelSpec single_model_spec(const std::filesystem::path& path, const std::optional<std::string>& model_id);

}  // namespace sabrel::server
