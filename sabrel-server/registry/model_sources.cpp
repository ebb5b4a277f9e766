/*
 * Turns the three model sources into lists of `ModelSpec`. A models config file is read whole and
 * checked as UTF-8. It is then parsed as TOML or JSON by its extension into a `ModelsConfig` and
 * checked for at least one entry, blank ids, empty paths and repeated ids. A models directory is
 * listed, and its entries are filtered by `is_model_dir`. A single path gets its id from its last
 * named component. The JSON form is read through schema tables, while the TOML form is walked by
 * hand with the same rules, and every function works only on its arguments and the file system at
 * the call.
 */
#include "sabrel-server/registry/model_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <toml++/toml.h>

#include "lib/base/display.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "lib/json/record_reader.h"

namespace sabrel::server {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

// A directory holding one of the files that mark a model; a file whose status
// cannot be read counts as absent.
bool is_model_dir(const fs::path& p) {
  // Any one marker is enough, so a directory holding only model.onnx counts as a model directory.
  static constexpr std::array<std::string_view, 3> kMarkers = {"tokenizer.json", "model.onnx", "genai_config.json"};
  std::error_code ec;
  // The error_code overloads turn an unreadable status into false instead of an exception, and
  // each marker probe gets its own code so one failed probe does not leak into the next.
  if (!fs::is_directory(p, ec)) return false;
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view name) {
    std::error_code marker_ec;
    return fs::exists(p / name, marker_ec);
  });
}

// The JSON form of the config, read through the record tables: the reader
// refuses a missing or repeated key and a wrong type with its positioned
// message, and skips keys it does not know.
struct SpecRecord {
  std::string id;
  std::string path;
  bool eager = true;
  static const json::schema::RecordDesc kSchema;
};
struct ConfigRecord {
  std::vector<SpecRecord> models;
  static const json::schema::RecordDesc kSchema;
};

using json::schema::field;
using json::schema::FieldDesc;
constexpr auto kReq = json::schema::Presence::Required;
constexpr auto kDef = json::schema::Presence::Defaulted;
// Required fields fail when absent, while `eager` is Defaulted, so a missing key keeps the member
// initializer true.
constexpr FieldDesc kSpecFields[] = {
    field<&SpecRecord::id>("id", kReq),
    field<&SpecRecord::path>("path", kReq),
    field<&SpecRecord::eager>("eager", kDef),
};
constexpr FieldDesc kConfigFields[] = {
    field<&ConfigRecord::models>("models", kReq),
};

base::Result<ModelsConfig> parse_json_config(std::string_view text) {
  auto record = json::from_text<ConfigRecord>(text);
  // The reader's error already carries its position, and `load_models_config` prefixes this
  // message with the file name.
  if (!record) return base::fail(record.error().to_string());
  ModelsConfig config;
  config.models.reserve(record->models.size());
  // Each record is moved out, and the path string becomes an `fs::path` exactly as written, with
  // no resolution.
  for (SpecRecord& r : record->models) config.models.push_back(ModelSpec{std::move(r.id), fs::path(r.path), r.eager});
  return config;
}

// The TOML form: the document is parsed whole (toml++ refuses a key defined
// twice), then walked with the same rules as the JSON form.
std::string toml_where(const toml::node& node) {
  const toml::source_region& src = node.source();
  // The leading space lets callers append this position straight after a message.
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

std::string toml_unexpected(const toml::node& node) {
  switch (node.type()) {
    // The `**` unwraps the node's value to the raw scalar; only strings, integers and booleans
    // show their value in the message.
    case toml::node_type::string: return "string " + base::quoted(**node.as_string());
    case toml::node_type::integer: return fmt::format("integer `{}`", **node.as_integer());
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return fmt::format("boolean `{}`", **node.as_boolean() ? "true" : "false");
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "date or time";
  }
}

std::unexpected<base::Error> toml_wrong_type(const toml::node& node, std::string_view expected) {
  // For example, `eager = 1` yields "invalid type: integer `1`, expected a boolean" followed by
  // the value's line and column.
  return base::fail(fmt::format("invalid type: {}, expected {}{}", toml_unexpected(node), expected, toml_where(node)));
}

base::Result<ModelsConfig> parse_toml_config(std::string_view text, const fs::path& path) {
  toml::table root;
  try {
    // The path is passed only as the source name toml++ records, and a syntax error (including a
    // key defined twice) throws `parse_error`, which becomes a message with its start position.
    root = toml::parse(text, display(path));
  } catch (const toml::parse_error& e) {
    return base::fail(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                  e.source().begin.column));
  }
  const toml::node* models = root.get("models");
  if (!models) return base::fail("missing field `models`");
  const toml::array* entries = models->as_array();
  if (!entries) return toml_wrong_type(*models, "a sequence");
  ModelsConfig config;
  config.models.reserve(entries->size());
  for (const toml::node& entry : *entries) {
    const toml::table* table = entry.as_table();
    // Each array element must be a table, so a bare string or number in the array fails here at
    // that element's position.
    if (!table) return toml_wrong_type(entry, "struct ModelSpec");
    ModelSpec spec;
    // `id` is checked before `path`, so with both missing the error names `id`; a missing key is
    // reported at the entry's position because there is no value node to point at.
    for (std::string_view key : {"id", "path"}) {
      const toml::node* value = table->get(key);
      if (!value) return base::fail(fmt::format("missing field `{}`{}", key, toml_where(entry)));
      if (!value->is_string()) return toml_wrong_type(*value, "a string");
      const std::string& s = **value->as_string();
      if (key == "id") spec.id = s;
      else spec.path = fs::path(s);
    }
    // Only `id`, `path` and `eager` are looked up, so other keys in the table are ignored, and an
    // absent `eager` keeps the default true.
    if (const toml::node* eager = table->get("eager")) {
      if (!eager->is_boolean()) return toml_wrong_type(*eager, "a boolean");
      spec.eager = **eager->as_boolean();
    }
    config.models.push_back(std::move(spec));
  }
  return config;
}

// The extension after the last '.' of the file name, ASCII-lower-cased;
// empty without one or when it is not UTF-8.
std::string config_extension(const fs::path& path) {
  // Only the file name is inspected, so a dot in a directory name does not count: for
  // "models.d/list" the result is empty, and "Models.TOML" gives "toml".
  std::string name = path.filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    // Only ASCII letters are folded, and the bytes of multibyte UTF-8 characters are left as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

const json::schema::RecordDesc SpecRecord::kSchema{"ModelSpec", kSpecFields};
const json::schema::RecordDesc ConfigRecord::kSchema{"ModelsConfig", kConfigFields};

base::Result<std::vector<ModelSpec>> load_models_config(const fs::path& path) {
  // The whole file is read into memory before anything is parsed.
  auto text = base::read_file(path.string());
  if (!text) {
    return base::fail("failed to read config file '" + display(path) + "': " + base::os_error_text(text.error()));
  }
  // UTF-8 is checked before the format is chosen, so a non-UTF-8 file fails the same way whatever
  // its extension.
  if (!base::is_valid_utf8(*text)) {
    return base::fail("failed to read config file '" + display(path) + "': stream did not contain valid UTF-8");
  }
  std::string ext = config_extension(path);
  base::Result<ModelsConfig> config;
  if (ext == "toml") {
    config = parse_toml_config(*text, path);
    if (!config) return base::fail("invalid TOML in '" + display(path) + "': " + config.error().to_string());
  } else if (ext == "json") {
    config = parse_json_config(*text);
    if (!config) return base::fail("invalid JSON in '" + display(path) + "': " + config.error().to_string());
  } else {
    // A file with no extension is refused with "unsupported config file format '.'" before any
    // parsing.
    return base::fail("unsupported config file format '." + ext + "': expected '.toml' or '.json'");
  }
  std::vector<ModelSpec>& specs = config->models;
  // Checks run in order after parsing: no entries, then blank id or empty path for each index,
  // then duplicates, and the first failure is the one returned.
  if (specs.empty()) return base::fail("models config must contain at least one entry");
  for (size_t i = 0; i < specs.size(); ++i) {
    // An id of "  " is refused, but " a " is kept untrimmed and is a different id from "a".
    if (base::trim_whitespace(specs[i].id).empty()) {
      return base::fail(fmt::format("models[{}]: id must not be empty or whitespace-only", i));
    }
    if (specs[i].path.empty()) {
      return base::fail(fmt::format("models[{}] (id='{}'): path must not be empty", i, specs[i].id));
    }
  }
  // The views point into `specs`, which is not changed while `seen` lives, and the first repeat in
  // file order is the one reported.
  std::unordered_set<std::string_view> seen;
  for (const ModelSpec& spec : specs) {
    if (!seen.insert(spec.id).second) return base::fail("duplicate model id: '" + spec.id + "'");
  }
  return std::move(specs);
}

ModelSpec single_model_spec(const fs::path& path, const std::optional<std::string>& model_id) {
  ModelSpec spec{"sabrel-model", path, true};
  if (model_id) {
    spec.id = *model_id;
    return spec;
  }
  // The last component that names something: "dir/" names "dir", while "/",
  // "." and ".." name nothing.
  std::string last;
  // Iterating a path yields its components, and a trailing separator yields an empty one, which is
  // skipped so that "models/llama/" gives "llama".
  for (const fs::path& part : path) {
    if (!part.empty()) last = part.native();
  }
  // For "/" the only component is the root directory itself, so it is rejected and the id stays
  // "sabrel-model"; the same happens for "." and "..".
  if (!last.empty() && last != path.root_directory().native() && last != "." && last != ".." &&
      base::is_valid_utf8(last)) {
    spec.id = std::move(last);
  }
  return spec;
}

base::Result<std::vector<ModelSpec>> list_models_dir(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads report listing failures as results rather than exceptions.
  fs::directory_iterator it(dir, ec);
  if (ec) return base::fail("failed to read models directory '" + display(dir) + "': " + base::os_error_text(ec));
  std::vector<ModelSpec> specs;
  // A failing `increment` stops the loop, and the whole listing then fails below instead of
  // returning a partial list.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = entry.filename().native();
    // Names become ids, so non-UTF-8 names are skipped silently, as are entries that are not model
    // directories.
    if (!base::is_valid_utf8(name) || !is_model_dir(entry)) continue;
    // The path is rebuilt from `dir` and the name, so it keeps the form `dir` was given in; a
    // relative `dir` stays relative.
    fs::path path = dir / name;
    specs.push_back(ModelSpec{std::move(name), std::move(path), true});
  }
  if (ec) return base::fail("directory entry error in '" + display(dir) + "': " + base::os_error_text(ec));
  // Directory order is unspecified, so sorting makes the result stable, and with it the registry's
  // default, which is the first spec.
  std::stable_sort(specs.begin(), specs.end(), [](const ModelSpec& a, const ModelSpec& b) { return a.id < b.id; });
  if (specs.empty()) {
    return base::fail("no model directories found in '" + display(dir) +
                      "' (a model directory must contain tokenizer.json, model.onnx, or genai_config.json)");
  }
  return specs;
}

}  // namespace sabrel::server
