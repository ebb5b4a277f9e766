/*
 * Adapts the tokenizer library to one model and turns every library error into an
 * `OrtError::tokenizer` that carries only its message. `encode`, `decode` and `TokenStream`
 * forward to the library with special tokens added on encode and skipped on decode. At load,
 * `resolve_eos_token_ids` merges the end-of-sequence ids from generation_config.json and
 * tokenizer_config.json beside tokenizer.json, deduplicated in the order found, and falls back to
 * a fixed list of token names. `tokenizer_for_component` prefers a component's own tokenizer over
 * the shared one.
 */
#include "sabrel-ort/text/tokenizer.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/base/utf8.h"
#include "lib/json/reader.h"

namespace sabrel::ort {

namespace {

OrtError tokenizer_error(const tok::Error& e) { return OrtError::tokenizer(e.message); }

std::string path_text(const std::filesystem::path& p) { return base::from_utf8_lossy(p.native()); }

// Reads a configuration file beside tokenizer.json: nothing when it is not a
// regular file, else its JSON document.
OrtResult<std::optional<json::JsonValue>> read_json_if_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a status failure from throwing; such a path is treated as
  // absent, like a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<json::JsonValue>();
  std::ifstream in(path, std::ios::binary);
  // errno reports why the open failed.
  if (!in) return fail(OrtError::io(IoError::from_errno(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only bad() fails here: reaching end of file is the normal end of the copy.
  if (in.bad()) return fail(OrtError::io(IoError::from_errno(errno)));
  std::string text = std::move(buf).str();
  // The same error text as the chat template loader uses, so both report invalid UTF-8 alike.
  if (!base::is_valid_utf8(text)) {
    return fail(OrtError::io(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
  }
  auto doc = json::parse(text);
  if (!doc) return invalid_argument(fmt::format("invalid JSON in {}: {}", path_text(path), doc.error().to_string()));
  return std::optional<json::JsonValue>(std::move(*doc));
}

// A linear scan keeps first-seen order and drops repeats: adding 2, 1, 2 gives [2, 1].
void append_unique(std::vector<uint32_t>& ids, uint32_t id) {
  for (uint32_t x : ids) {
    if (x == id) return;
  }
  ids.push_back(id);
}

// Non-negative integers up to u32 are ids; arrays are walked in order, nested
// ones included; anything else is ignored.
void collect_ids(const json::JsonValue& v, std::vector<uint32_t>& ids) {
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    // -1 fails is_u64 and 4294967296 exceeds the u32 range, so both are skipped, as are strings
    // and objects.
    if (n.is_u64() && n.u64() <= 0xFFFFFFFFull) append_unique(ids, static_cast<uint32_t>(n.u64()));
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_ids(e, ids);
  }
}

}  // namespace

OrtResult<std::string> TokenStream::step(uint32_t id) {
  auto r = stream_.step(id);
  if (!r) return fail(tokenizer_error(r.error()));
  return std::move(*r);
}

OrtResult<std::string> TokenStream::finish() {
  auto r = stream_.finish();
  if (!r) return fail(tokenizer_error(r.error()));
  return std::move(*r);
}

OrtResult<ModelTokenizer> ModelTokenizer::load(const std::filesystem::path& tokenizer_json) {
  auto t = tok::Tokenizer::from_file(tokenizer_json.string());
  if (!t) return fail(tokenizer_error(t.error()));
  // EOS resolution failures, such as a config that is unreadable or not JSON, fail the whole load.
  auto eos = resolve_eos_token_ids(tokenizer_json, *t);
  if (!eos) return std::unexpected(eos.error());
  return ModelTokenizer(std::move(*t), std::move(*eos));
}

OrtResult<std::vector<uint32_t>> ModelTokenizer::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text, true);
  if (!ids) return fail(tokenizer_error(ids.error()));
  return std::move(*ids);
}

OrtResult<std::string> ModelTokenizer::decode(std::span<const uint32_t> ids) const {
  auto text = tokenizer_.decode(ids, true);
  if (!text) return fail(tokenizer_error(text.error()));
  return std::move(*text);
}

OrtResult<std::vector<uint32_t>> resolve_eos_token_ids(const std::filesystem::path& tokenizer_json,
                                                       const tok::Tokenizer& tokenizer) {
  std::filesystem::path dir = tokenizer_json.parent_path();
  // A bare "tokenizer.json" has an empty parent, and "." makes the config files resolve against
  // the current directory.
  if (dir.empty()) dir = ".";
  std::vector<uint32_t> ids;

  auto generation = read_json_if_file(dir / "generation_config.json");
  if (!generation) return std::unexpected(generation.error());
  if (*generation && (*generation)->is_object()) {
    // Either a single id or an array, for example [1, 2]; ids found here come before the
    // tokenizer_config one.
    if (const json::JsonValue* v = (*generation)->as_object().find("eos_token_id")) collect_ids(*v, ids);
  }

  auto config = read_json_if_file(dir / "tokenizer_config.json");
  if (!config) return std::unexpected(config.error());
  if (*config && (*config)->is_object()) {
    if (const json::JsonValue* v = (*config)->as_object().find("eos_token")) {
      const json::JsonValue* text = v;
      // The object form's text is its "content"; when that is missing `text` is null and nothing
      // is added.
      if (v->is_object()) text = v->as_object().find("content");
      if (text && text->is_string()) {
        // A token text that the tokenizer does not know adds no id.
        if (auto id = tokenizer.token_to_id(text->as_string())) append_unique(ids, *id);
      }
    }
  }

  if (ids.empty()) {
    // Every name present is added, in this order, so a vocabulary with both "</s>" and "<eos>"
    // yields both ids.
    for (std::string_view name : {"<|endoftext|>", "</s>", "<eos>", "[EOS]"}) {
      if (auto id = tokenizer.token_to_id(name)) append_unique(ids, *id);
    }
  }
  return ids;
}

std::shared_ptr<const ModelTokenizer> tokenizer_for_component(const ComponentTokenizers& own,
                                                              const std::shared_ptr<const ModelTokenizer>& shared,
                                                              std::string_view component) {
  // `std::less<>` lets the string_view be looked up without building a string; `shared` may itself
  // be null.
  if (auto it = own.find(component); it != own.end()) return it->second;
  return shared;
}

}  // namespace sabrel::ort
