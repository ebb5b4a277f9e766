/*
 * Reads a model directory's tokenizer_config.json and chat template source, compiles the source
 * once and renders conversations with it. `load` takes the begin and end token texts from the
 * config, then takes the source from chat_template.jinja, else from the config's "chat_template"
 * string, else from kDefaultSource, and passes all three to the constructor. The constructor
 * builds a `Compiled` on the heap and stores in it either the compiled template or the compile
 * error, then shares it through a const shared pointer. `render` turns the tools JSON and the
 * messages into template values with `template_value`, puts them in a context map with the flag
 * and token texts, and renders.
 */
#include "sabrel-ort/text/chat_template.h"

#include <fmt/format.h>

#include <system_error>

#include "lib/base/log.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "lib/jinja/environment.h"
#include "lib/json/reader.h"

namespace sabrel::ort {
namespace {

namespace fs = std::filesystem;

// Paths go into error messages and log fields as UTF-8, whatever the platform's native path
// encoding.
std::string path_text(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

bool is_file(const fs::path& p) {
  // The error_code overload never throws, so a path whose status cannot be read counts as no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// A whole file as UTF-8 text.
OrtResult<std::string> read_text(const fs::path& p) {
  auto text = base::read_file(p.native());
  if (!text) return fail(OrtError::io(IoError::from_error_code(text.error())));
  // Bytes that are not UTF-8 are refused here as InvalidData, so neither the JSON parser nor the
  // template compiler ever receives them.
  if (!base::is_valid_utf8(*text))
    return fail(OrtError::io(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
  return std::move(*text);
}

// `bos_token` / `eos_token`: a string, or an object whose "content" is one.
std::optional<std::string> token_text(const json::JsonValue& doc, std::string_view key) {
  // A config that is not an object, or that has no such key, gives no token text.
  if (!doc.is_object()) return std::nullopt;
  const json::JsonValue* v = doc.as_object().find(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->as_string();
  if (v->is_object()) {
    const json::JsonValue* content = v->as_object().find("content");
    // For example {"bos_token": {"content": "<s>"}} gives "<s>"; an object without a string
    // "content", a number or null give nothing.
    if (content && content->is_string()) return content->as_string();
  }
  return std::nullopt;
}

// JSON values become template values of the same structure; numbers keep
// their kind (non-negative integers unsigned, negative signed, the rest float).
jinja::Value template_value(const json::JsonValue& j) {
  switch (j.type()) {
    case json::JsonValue::Type::Null: return jinja::Value::none();
    case json::JsonValue::Type::Bool: return jinja::Value(j.as_bool());
    case json::JsonValue::Type::Number: {
      const json::Number& n = j.as_number();
      if (n.is_u64()) return jinja::Value(n.u64());
      if (n.is_i64()) return jinja::Value(n.i64());
      return jinja::Value(n.f64());
    }
    case json::JsonValue::Type::String: return jinja::Value(j.as_string());
    case json::JsonValue::Type::Array: {
      std::vector<jinja::Value> items;
      items.reserve(j.as_array().size());
      for (const json::JsonValue& x : j.as_array()) items.push_back(template_value(x));
      return jinja::make_list(std::move(items));
    }
    case json::JsonValue::Type::Object: {
      // The map is wrapped in `out` first and then filled through `m`, so the value returned is
      // the one holding every converted key.
      auto* m = new jinja::MapObject();
      jinja::Value out = jinja::make_map(m);
      m->reserve(j.as_object().size());
      for (const auto& [k, v] : j.as_object()) m->set(jinja::Value(k), template_value(v));
      return out;
    }
  }
  // Reached only if `type()` returns a value outside the enumerators; the result is a
  // default-constructed value.
  return jinja::Value();
}

// Log target of the warning that `load` writes when the template does not compile.
constexpr std::string_view kLogTarget = "sabrel_ort::chat_template";

// Template-callable `raise_exception(message)`: binds its one parameter and turns its string form
// into an InvalidOperation error, which `render` reports as "chat template render failed: ...".
jinja::Result<jinja::Value> raise_exception(jinja::State&, const jinja::Args& args) {
  static constexpr std::string_view names[] = {"message"};
  auto a = jinja::bind_params(args, names, 1, "raise_exception");
  // A binding failure, such as a wrong argument count, is returned as it is.
  if (!a) return std::unexpected(a.error());
  return jinja::fail(jinja::ErrorKind::InvalidOperation, jinja::to_string(*(*a)[0]));
}

// trim_blocks drops the newline after a block tag and lstrip_blocks drops the spaces before one,
// so control tags leave no stray whitespace in the prompt.
jinja::Options template_options() {
  jinja::Options options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  return options;
}

}  // namespace

// The environment and the template compiled in it (the template refers to
// the environment, so neither moves), or the compile error.
struct ChatTemplate::Compiled {
  jinja::Environment env{template_options()};
  std::optional<jinja::Template> tmpl;
  // After construction exactly one of `tmpl` and `error` is set.
  std::optional<OrtError> error;
};

ChatTemplate::ChatTemplate(std::string source, std::optional<std::string> bos_token,
                           std::optional<std::string> eos_token)
    : source_(std::move(source)), bos_token_(std::move(bos_token)), eos_token_(std::move(eos_token)) {
  // Built on the heap and never moved, so the template keeps a valid reference to `env`; copies of
  // the ChatTemplate share this one object.
  auto compiled = std::make_shared<Compiled>();
  jinja::Environment& env = compiled->env;
  // Method calls the environment does not know are routed to `jinja::python_method`.
  env.set_unknown_method_callback(jinja::python_method);
  env.add_filter("tojson", jinja::filter_tojson);
  env.add_function("raise_exception", raise_exception);
  // The template is named "chat" within the environment.
  auto tmpl = env.compile(source_, "chat");
  if (tmpl) {
    compiled->tmpl.emplace(std::move(*tmpl));
  } else {
    // The error is stored rather than returned, so construction always yields a ChatTemplate.
    compiled->error = OrtError::invalid_argument(fmt::format("invalid chat template: {}", tmpl.error().to_string()));
  }
  compiled_ = std::move(compiled);
}

const std::optional<OrtError>& ChatTemplate::compile_error() const { return compiled_->error; }

std::string_view ChatRole::text() const {
  switch (kind_) {
    case Kind::System: return "system";
    case Kind::User: return "user";
    case Kind::Assistant: return "assistant";
    case Kind::Tool: return "tool";
    // A view into `other_`; it is valid only while this ChatRole lives.
    case Kind::Other: return other_;
  }
  return other_;
}

ChatRole ChatRole::parse(std::string_view text) {
  if (text == "system") return system();
  if (text == "user") return user();
  if (text == "assistant") return assistant();
  if (text == "tool") return tool();
  // Matching is exact, so "User" becomes Other carrying "User".
  return other(std::string(text));
}

OrtResult<ChatTemplate> ChatTemplate::load(const fs::path& model_dir) {
  // tokenizer_config.json is read first, so a broken one fails the load even
  // when chat_template.jinja exists.
  std::optional<json::JsonValue> config;
  const fs::path config_path = model_dir / "tokenizer_config.json";
  // A missing config leaves no token texts and no embedded template; a present one that is
  // unreadable or not JSON fails the whole load.
  if (is_file(config_path)) {
    auto text = read_text(config_path);
    if (!text) return std::unexpected(text.error());
    auto doc = json::parse(*text);
    if (!doc)
      return invalid_argument(fmt::format("invalid JSON in {}: {}", path_text(config_path), doc.error().to_string()));
    config = std::move(*doc);
  }
  std::optional<std::string> bos, eos;
  if (config) {
    bos = token_text(*config, "bos_token");
    eos = token_text(*config, "eos_token");
  }

  // Source used unless one of the two files supplies another.
  std::string source(kDefaultSource);
  // Stays empty for the default source, so the warning's "file" field is then empty text.
  fs::path source_path;
  const fs::path jinja_path = model_dir / "chat_template.jinja";
  // The .jinja file wins even when the config also has a "chat_template".
  if (is_file(jinja_path)) {
    auto text = read_text(jinja_path);
    if (!text) return std::unexpected(text.error());
    source = std::move(*text);
    source_path = jinja_path;
  } else if (config && config->is_object()) {
    // A list of named templates is not used.
    const json::JsonValue* from_config = config->as_object().find("chat_template");
    // A value that is not a string, null for example, keeps the default source.
    if (from_config && from_config->is_string()) {
      source = from_config->as_string();
      source_path = config_path;
    }
  }
  ChatTemplate loaded(std::move(source), std::move(bos), std::move(eos));
  // A compile failure does not fail the load: it is only logged, and the template is still
  // returned.
  if (const auto& error = loaded.compile_error()) {
    base::log::warn(kLogTarget, "the chat template does not compile; chat requests will answer this error",
                    {{"file", path_text(source_path)}, {"error", error->to_string()}});
  }
  return loaded;
}

OrtResult<std::string> ChatTemplate::render(std::span<const ChatMessage> messages,
                                            std::optional<std::string_view> tools_json,
                                            bool add_generation_prompt) const {
  // Opened before any template value is made, and so closed after all of them
  // are released: cycles a template makes through the context's values are
  // freed with them.
  jinja::CycleScope scope;
  // Without tools JSON the template's `tools` is none, not undefined.
  jinja::Value tools = jinja::Value::none();
  if (tools_json) {
    auto doc = json::parse(*tools_json);
    // Bad tools JSON is reported even when the template itself does not compile, because this
    // check comes first.
    if (!doc) return invalid_argument(fmt::format("invalid tools JSON for chat template: {}", doc.error().to_string()));
    tools = template_value(*doc);
  }

  // Every render of a broken template returns the same stored compile error.
  if (compiled_->error) return std::unexpected(*compiled_->error);

  std::vector<jinja::Value> list;
  list.reserve(messages.size());
  for (const ChatMessage& m : messages) {
    // Each message becomes a map wrapped at once in `v`; the reserved size counts the optional
    // tool_calls key.
    auto* map = new jinja::MapObject();
    jinja::Value v = jinja::make_map(map);
    map->reserve(m.tool_calls ? 3 : 2);
    // The role's text: a named role gives its fixed word, and Other gives the carried text, for
    // example "critic".
    map->set(jinja::Value("role"), jinja::Value(m.role.text()));
    map->set(jinja::Value("content"), jinja::Value(m.content));
    // Without tool calls the key is absent, so the template sees undefined.
    if (m.tool_calls) map->set(jinja::Value("tool_calls"), template_value(*m.tool_calls));
    list.push_back(std::move(v));
  }
  auto* ctx = new jinja::MapObject();
  jinja::Value context = jinja::make_map(ctx);
  // Room for the five keys set below.
  ctx->reserve(5);
  ctx->set(jinja::Value("messages"), jinja::make_list(std::move(list)));
  ctx->set(jinja::Value("tools"), std::move(tools));
  ctx->set(jinja::Value("add_generation_prompt"), jinja::Value(add_generation_prompt));
  // Missing token texts become empty strings, so templates that concatenate them still render.
  ctx->set(jinja::Value("bos_token"), jinja::Value(bos_token_.value_or("")));
  ctx->set(jinja::Value("eos_token"), jinja::Value(eos_token_.value_or("")));

  // `tmpl` is engaged here: the constructor sets it whenever it sets no error, and an error
  // returned above.
  auto text = compiled_->tmpl->render(context);
  // Render errors, raise_exception's included, become InvalidArgument with the engine's text.
  if (!text) return invalid_argument(fmt::format("chat template render failed: {}", text.error().to_string()));
  return std::move(*text);
}

}  // namespace sabrel::ort
