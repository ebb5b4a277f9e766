/*
 * Defines the sabrel command line once, as a tree of subcommands and options, and turns a parse
 * into a typed CliCommand. parse_cli runs the shared definition over argv and an environment
 * lookup, then passes the chosen subcommand's name and matches to command_from. That function
 * dispatches on the name to per-command readers. Each reader asks the matches for the type that
 * the option's value parser stores, so a parser and its reader must agree; options with a default
 * or marked required are dereferenced directly, and the rest are read as optionals.
 */
#include "sabrel-cli/args.h"


#include "lib/base/utf8.h"
#include "sabrel-cli/version.h"

namespace sabrel::cli {
namespace {

using ::cli::Arg;
using ::cli::ArgGroup;
using ::cli::Command;

// Shared by every subcommand that takes a model path, whether as the --model option or as show's
// positional argument.
constexpr const char* kModelHelp = "Model directory, or a config file inside it (e.g. inference_metadata.yaml)";

// None of these options has a default, so sampling_from reads each as an optional; stop is
// repeatable and read as a list.
void add_sampling_args(Command& c) {
  c.arg(Arg::option("max_new_tokens", "max-new-tokens")
            .value_parser(::cli::unsigned_size())
            .help("Maximum number of new tokens to generate"));
  c.arg(Arg::option("temperature", "temperature")
            .value_parser(::cli::float32())
            .help("Temperature applied before token selection"));
  c.arg(Arg::option("top_p", "top-p")
            .value_parser(::cli::float32())
            .help("Nucleus sampling probability. Values >= 1 disable top-p filtering"));
  c.arg(Arg::option("top_k", "top-k")
            .value_parser(::cli::unsigned_size())
            .help("Keep only the top-k logits before token selection. Zero disables top-k filtering"));
  c.arg(Arg::option("stop", "stop").repeatable().help("Text stop sequence. May be provided multiple times"));
}

// Required, so command_from dereferences its value without a check.
Arg model_option() {
  return Arg::option("model", "model").required().value_parser(::cli::path()).help(kModelHelp);
}

Command serve_command() {
  Command c("serve");
  c.about("Start an OpenAI-compatible HTTP server");
  // Unlike the other subcommands' --model, this one is not required itself; the model_source group
  // below decides which of the three sources must be present.
  c.arg(Arg::option("model", "model")
            .env("SABREL_MODEL")
            .value_parser(::cli::path())
            .help("Single-model mode: path to a model directory containing the ONNX model and tokenizer. Mutually "
                  "exclusive with --models-dir and --models-config. Falls back to SABREL_MODEL"));
  c.arg(Arg::option("model_id", "model-id")
            .help("Model id reported by /v1/models (single-model mode only). Defaults to the model directory name. "
                  "Ignored when --models-dir or --models-config is used"));
  c.arg(Arg::option("models_dir", "models-dir")
            .env("SABREL_MODELS_DIR")
            .value_parser(::cli::path())
            .help("Multi-model mode: parent directory whose immediate subdirectories holding tokenizer.json, "
                  "model.onnx or genai_config.json are each served as one model (id = directory name), all loaded "
                  "at start. Mutually exclusive with --model and --models-config. Falls back to SABREL_MODELS_DIR"));
  c.arg(Arg::option("models_config", "models-config")
            .env("SABREL_MODELS_CONFIG")
            .value_parser(::cli::path())
            .help("Multi-model mode: path to a TOML or JSON config file declaring the model list. Mutually exclusive "
                  "with --model and --models-dir. Falls back to SABREL_MODELS_CONFIG"));
  c.arg(Arg::option("node_id", "node-id")
            .env("SABREL_NODE_ID")
            .help("Node-level identifier reported by GET /v1/status for a cluster router. Model-agnostic: "
                  "it names this server process, not any model. Falls back to SABREL_NODE_ID, then to the hostname "
                  "or a generated id"));
  c.arg(Arg::option("addr", "addr")
            .default_value("127.0.0.1:8080")
            .value_parser(::cli::socket_address())
            .help("Socket address to bind"));
  c.arg(Arg::option("max_output_tokens", "max-output-tokens")
            .env("SABREL_MAX_OUTPUT_TOKENS")
            .default_value("4096")
            .value_parser(::cli::unsigned_size())
            .help("Maximum requested output tokens per chat completion. Falls back to SABREL_MAX_OUTPUT_TOKENS"));
  c.arg(Arg::option("max_sessions", "max-sessions")
            .env("SABREL_MAX_SESSIONS")
            .default_value("256")
            .value_parser(::cli::unsigned_size())
            .help("Maximum concurrent server sessions before least-recently-used eviction. Falls back to "
                  "SABREL_MAX_SESSIONS"));
  c.arg(Arg::option("max_queue_depth", "max-queue-depth")
            .env("SABREL_MAX_QUEUE_DEPTH")
            .default_value("256")
            .value_parser(::cli::unsigned_size())
            .help("Maximum active plus queued generation requests. Falls back to SABREL_MAX_QUEUE_DEPTH"));
  c.arg(Arg::flag("enable_debug_endpoints", "enable-debug-endpoints")
            .env("SABREL_DEBUG_ENDPOINTS")
            .help("Enable /v1/debug/* introspection endpoints. Off by default. Use only on loopback-bound servers or "
                  "behind an authenticated proxy. Falls back to SABREL_DEBUG_ENDPOINTS=1"));
  c.arg(Arg::flag("enable_admin_endpoints", "enable-admin-endpoints")
            .env("SABREL_ADMIN_ENDPOINTS")
            .help("Enable /v1/admin/models/* runtime model-management endpoints (load, unload, list). Off by "
                  "default. Use only on loopback-bound servers or behind an authenticated proxy. Falls back to "
                  "SABREL_ADMIN_ENDPOINTS=1"));
  c.arg(Arg::flag("allow_private_media_urls", "allow-private-media-urls")
            .env("SABREL_ALLOW_PRIVATE_MEDIA_URLS")
            .help("Allow image URLs in requests to reach loopback, private, link-local, unique-local and unspecified "
                  "addresses (the server's own network). Off by default: such URLs are refused. Falls back to "
                  "SABREL_ALLOW_PRIVATE_MEDIA_URLS=true"));
  // No default, so absence reads as an empty optional, which stands for unlimited.
  c.arg(Arg::option("max_loaded_models", "max-loaded-models")
            .env("SABREL_MAX_LOADED_MODELS")
            .value_parser(::cli::unsigned_size())
            .help("Maximum number of models kept loaded in memory at once. When exceeded, loading another model "
                  "evicts the least-recently-used one (never below one model). Omit for unlimited. Falls back to "
                  "SABREL_MAX_LOADED_MODELS"));
  c.arg(Arg::option("kv_cache_dtype", "kv-cache-dtype")
            .env("SABREL_KV_CACHE_DTYPE")
            .default_value("f32")
            .value_parser([](std::string_view s) -> std::expected<std::any, std::string> {
              // The parser stores a kv::KvCacheDtype in the std::any, the same type serve_from
              // reads back, and passes the error text through unchanged.
              auto v = parse_kv_cache_dtype(s);
              if (!v) return std::unexpected(std::move(v.error()));
              return std::any(std::move(*v));
            })
            .help("Storage dtype for the host-side paged KV cache mirror. Accepted values: f32, int8, fp8_e4m3fn, "
                  "fp8_e5m2. Falls back to SABREL_KV_CACHE_DTYPE. Defaults to f32 (no quantisation)"));
  c.arg(Arg::option("header_timeout", "header-timeout")
            .env("SABREL_HEADER_TIMEOUT")
            .default_value("10")
            .value_parser(::cli::unsigned_size())
            .help("Seconds a new connection has to begin its request, and any request has to complete its head "
                  "once begun; a request body may not pause longer between its bytes (1 to 86400). A head or "
                  "body that is late is answered 408 and the connection closed. Falls back to "
                  "SABREL_HEADER_TIMEOUT"));
  c.arg(Arg::option("keep_alive_timeout", "keep-alive-timeout")
            .env("SABREL_KEEP_ALIVE_TIMEOUT")
            .default_value("60")
            .value_parser(::cli::unsigned_size())
            .help("Seconds a kept-alive connection may stay idle between requests before it is closed (1 to "
                  "86400). Falls back to SABREL_KEEP_ALIVE_TIMEOUT"));
  c.arg(Arg::option("max_connections", "max-connections")
            .env("SABREL_MAX_CONNECTIONS")
            .default_value("512")
            .value_parser(::cli::unsigned_size())
            .help("Most connections open at once. A connection beyond them is answered 503 (\"too many open "
                  "connections\") and closed without its request being read. Falls back to SABREL_MAX_CONNECTIONS"));
  // Exactly one model source: required asks for at least one, and multiple set to false forbids
  // more than one.
  c.group(ArgGroup{"model_source", {"model", "models_dir", "models_config"}, /*required=*/true, /*multiple=*/false});
  return c;
}

Command generate_command() {
  Command c("generate");
  c.about("Generate text from a single prompt and exit");
  c.arg(model_option());
  add_sampling_args(c);
  c.arg(Arg::flag("stream", "stream").help("Print generated tokens as they arrive"));
  // The prompt is a required positional, read as a string in command_from.
  c.arg(Arg::positional("prompt").required().help("Prompt text"));
  return c;
}

Command run_command() {
  Command c("run");
  c.about("Start an interactive generation REPL (one prompt per line)");
  c.arg(model_option());
  add_sampling_args(c);
  return c;
}

Command show_command() {
  Command c("show");
  c.about("Show a model's resolved files and metadata");
  c.arg(Arg::positional("model").required().value_parser(::cli::path()).help(kModelHelp));
  return c;
}

Command list_command() {
  Command c("list");
  c.about("List model directories under a models directory");
  // ls is accepted as a hidden alias for list.
  c.hidden_alias("ls");
  c.arg(Arg::option("models_dir", "models-dir")
            .required()
            .env("SABREL_MODELS_DIR")
            .value_parser(::cli::path())
            .help("Parent directory whose immediate subdirectories are each treated as one model. Falls back to "
                  "SABREL_MODELS_DIR"));
  return c;
}

// Root command: a subcommand must be given, and an empty command line prints help.
Command build_definition() {
  Command c("sabrel");
  c.version(std::string(kVersion));
  c.about("Run generative AI models with ONNX Runtime");
  c.subcommand_required().help_on_empty();
  c.subcommand(serve_command());
  c.subcommand(generate_command());
  c.subcommand(run_command());
  c.subcommand(show_command());
  c.subcommand(list_command());
  // version takes no arguments, and command_from yields Version for it.
  c.subcommand(Command("version").about("Print version and available execution providers"));
  return c;
}

// An absent option gives nullopt, and stop gives every occurrence it was given.
SamplingArgs sampling_from(const ::cli::Matches& m) {
  SamplingArgs s;
  s.max_new_tokens = m.get_optional<uint64_t>("max_new_tokens");
  s.temperature = m.get_optional<float>("temperature");
  s.top_p = m.get_optional<float>("top_p");
  s.top_k = m.get_optional<uint64_t>("top_k");
  s.stop = m.get_all<std::string>("stop");
  return s;
}

ServeArgs serve_from(const ::cli::Matches& m) {
  ServeArgs a;
  a.model = m.get_optional<std::filesystem::path>("model");
  a.model_id = m.get_optional<std::string>("model_id");
  a.models_dir = m.get_optional<std::filesystem::path>("models_dir");
  a.models_config = m.get_optional<std::filesystem::path>("models_config");
  a.node_id = m.get_optional<std::string>("node_id");
  // addr and the numeric limits below all have defaults, so get returns a value for each and the
  // dereference holds.
  a.addr = *m.get<::cli::SocketAddress>("addr");
  a.max_output_tokens = *m.get<uint64_t>("max_output_tokens");
  a.max_sessions = *m.get<uint64_t>("max_sessions");
  a.max_queue_depth = *m.get<uint64_t>("max_queue_depth");
  a.enable_debug_endpoints = m.flag("enable_debug_endpoints");
  a.enable_admin_endpoints = m.flag("enable_admin_endpoints");
  a.allow_private_media_urls = m.flag("allow_private_media_urls");
  a.max_loaded_models = m.get_optional<uint64_t>("max_loaded_models");
  a.kv_cache_dtype = *m.get<kv::KvCacheDtype>("kv_cache_dtype");
  a.header_timeout_secs = *m.get<uint64_t>("header_timeout");
  a.keep_alive_timeout_secs = *m.get<uint64_t>("keep_alive_timeout");
  a.max_connections = *m.get<uint64_t>("max_connections");
  return a;
}

// Dispatches on the subcommand name; any name not matched here yields Version, and version is the
// only other subcommand defined.
CliCommand command_from(const std::string& name, const ::cli::Matches& m) {
  if (name == "serve") return {CliCommand::Serve{serve_from(m)}};
  // model and prompt are both required, so their values are dereferenced directly.
  if (name == "generate") {
    return {CliCommand::Generate{GenerateArgs{*m.get<std::filesystem::path>("model"), sampling_from(m),
                                              m.flag("stream"), *m.get<std::string>("prompt")}}};
  }
  if (name == "run") return {CliCommand::Run{RunArgs{*m.get<std::filesystem::path>("model"), sampling_from(m)}}};
  if (name == "show") return {CliCommand::Show{ShowArgs{*m.get<std::filesystem::path>("model")}}};
  if (name == "list") return {CliCommand::List{ListArgs{*m.get<std::filesystem::path>("models_dir")}}};
  return {CliCommand::Version{}};
}

}  // namespace

const ::cli::Command& command_definition() {
  // Built on first use and kept for the process; a function-local static is initialised once, even
  // with concurrent callers.
  static const Command definition = build_definition();
  return definition;
}

// The environment lookup is handed to the parser, which uses it for the options' environment
// fallbacks.
std::expected<Cli, ::cli::Exit> parse_cli(std::span<const std::string> args, const ::cli::EnvLookup& env) {
  auto matches = command_definition().parse(args, env);
  // A failed parse comes back as the parser's Exit, unchanged, for the caller to act on.
  if (!matches) return std::unexpected(std::move(matches.error()));
  // The definition requires a subcommand, so a successful parse has one.
  return Cli{command_from(*matches->subcommand_name(), *matches->subcommand_matches())};
}

// Normalises the text before the KV cache parser sees it: surrounding whitespace is trimmed, ASCII
// letters are lowered, and f32 becomes float32. For example, " FP8_E4M3FN " becomes fp8_e4m3fn,
// and "F32" becomes float32.
std::expected<kv::KvCacheDtype, std::string> parse_kv_cache_dtype(std::string_view text) {
  std::string name;
  if (base::is_valid_utf8(text)) {
    name = base::trim_whitespace(text);
    // Only A to Z are lowered, so letters outside ASCII pass through as written.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // f32 is the command line's own spelling, and the KV cache parser is given float32 for it.
    if (name == "f32") name = "float32";
  }
  // Text that is not UTF-8 stays empty, which no KV cache type is called.
  auto dtype = kv::parse_kv_cache_dtype(name);
  if (!dtype) {
    // The message quotes the input as given, converted lossily so that bytes which are not UTF-8
    // can still be shown.
    return std::unexpected("invalid KV cache dtype '" + base::from_utf8_lossy(text) +
                           "'; accepted values: f32, int8, fp8_e4m3fn, fp8_e5m2");
  }
  return *dtype;
}

}  // namespace sabrel::cli
