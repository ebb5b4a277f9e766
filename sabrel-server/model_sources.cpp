/*
 * Lists a models directory by walking its immediate entries and keeping those with valid UTF-8
 * names that are directories holding at least one marker file. The result is sorted by id. An
 * iteration error, or a listing with nothing in it, becomes a failure message naming the path.
 */
#include "sabrel-server/model_sources.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "lib/base/utf8.h"

namespace sabrel::server {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

// A directory holding one of the files that mark a model; a file whose status
// cannot be read counts as absent.
bool is_model_dir(const fs::path& p) {
  static constexpr std::array<std::string_view, 3> kMarkers = {"tokenizer.json", "model.onnx", "genai_config.json"};
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  // The search stops at the first marker found; an error on one marker only makes that marker
  // count as absent.
  return std::any_of(kMarkers.begin(), kMarkers.end(), [&](std::string_view name) {
    std::error_code marker_ec;
    return fs::exists(p / name, marker_ec);
  });
}

}  // namespace

base::Result<std::vector<ModelSpec>> list_models_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::fail("failed to read models directory '" + display(dir) + "': " + base::os_error_text(ec));
  std::vector<ModelSpec> specs;
  // `increment(ec)` reports errors through `ec` instead of throwing; the loop stops at the first
  // one, and the check after the loop turns it into a failure even when models were already found.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = entry.filename().native();
    if (!base::is_valid_utf8(name) || !is_model_dir(entry)) continue;
    // The path is rebuilt from `dir` and the name, so it stays relative when `dir` is relative.
    fs::path path = dir / name;
    specs.push_back(ModelSpec{std::move(name), std::move(path), true});
  }
  if (ec) return base::fail("directory entry error in '" + display(dir) + "': " + base::os_error_text(ec));
  // Bytewise order: "B" sorts before "a".
  std::stable_sort(specs.begin(), specs.end(), [](const ModelSpec& a, const ModelSpec& b) { return a.id < b.id; });
  if (specs.empty()) {
    return base::fail("no model directories found in '" + display(dir) +
                      "' (a model directory must contain tokenizer.json, model.onnx, or genai_config.json)");
  }
  return specs;
}

}  // namespace sabrel::server
