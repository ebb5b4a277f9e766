/*
 * Tests parse_cli on argument vectors and a fake environment. The tests cover values taken from
 * flags and environment variables, precedence between the two, defaults, error kinds and their
 * report texts, help and usage texts, and parse_kv_cache_dtype's normalisation. Every parse
 * returns either a Cli or a cli::Exit. Help, version and errors all arrive on the error side and
 * are told apart by kind.
 */
#include "sabrel-cli/args.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lib/base/utf8.h"

namespace {

using sabrel::cli::CliCommand;
using sabrel::kv::KvCacheDtype;
using Env = std::map<std::string, std::string>;

::cli::EnvLookup env_of(Env env) {
  // The map is moved into the lambda, so the lookup outlives env_of's argument. An unknown name
  // gives nullopt. A variable set to an empty string is returned as that empty string, and the
  // parser decides what emptiness means (see the SABREL_MODELS_DIR "" error case).
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// parse_cli takes a whole argument vector with the program name first, as argv has it, so the
// helper prepends it.
std::expected<sabrel::cli::Cli, ::cli::Exit> parse(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "sabrel");
  return sabrel::cli::parse_cli(args, env_of(std::move(env)));
}

// On a failed parse or a different command this records a non-fatal failure and returns a static
// default T. The test then keeps going without dereferencing null. r.error() in the message is
// only evaluated when the expectation fails, which is exactly when r holds an error.
template <class T>
const T& command_as(const std::expected<sabrel::cli::Cli, ::cli::Exit>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().text;
  const T* c = std::get_if<T>(&r->command.value);
  EXPECT_NE(c, nullptr);
  static const T empty{};
  return c ? *c : empty;
}

TEST(CliArgs, GenerateTakesModelPromptAndSamplingFlags) {
  // "+16" parses as 16 and "1e0" as 1.0. "--stop=" adds an empty stop string. Repeated --stop
  // values keep their order, empty one included. The prompt is the trailing positional.
  auto r = parse({"generate", "--model", "models/demo", "--max-new-tokens", "+16", "--temperature", "0.5",
                  "--top-p", "1e0", "--top-k", "0", "--stop", "ab", "--stop=", "--stop", "cd", "--stream",
                  "Tell me"});
  const auto& g = command_as<CliCommand::Generate>(r).args;
  EXPECT_EQ(g.model, "models/demo");
  EXPECT_EQ(g.prompt, "Tell me");
  EXPECT_TRUE(g.stream);
  EXPECT_EQ(g.sampling.max_new_tokens, 16u);
  EXPECT_EQ(g.sampling.temperature, 0.5f);
  EXPECT_EQ(g.sampling.top_p, 1.0f);
  EXPECT_EQ(g.sampling.top_k, 0u);
  EXPECT_EQ(g.sampling.stop, (std::vector<std::string>{"ab", "", "cd"}));

  // Absent flags stay absent so the generation defaults apply; a negative
  // temperature is a value for the generation's own validation.
  auto plain = parse({"generate", "--temperature", "-1", "hi", "--model", "m"});
  const auto& p = command_as<CliCommand::Generate>(plain).args;
  EXPECT_FALSE(p.stream);
  EXPECT_FALSE(p.sampling.max_new_tokens);
  EXPECT_FALSE(p.sampling.top_p);
  EXPECT_FALSE(p.sampling.top_k);
  // A value starting with a dash is accepted for --temperature as a float, while "-1" for the
  // unsigned --max-new-tokens is an InvalidValue error below.
  EXPECT_EQ(p.sampling.temperature, -1.0f);
  EXPECT_TRUE(p.sampling.stop.empty());
}

TEST(CliArgs, RunShowListAndVersion) {
  // run takes the same sampling flags as generate, but no prompt.
  auto parsed_run = parse({"run", "--model", "m", "--top-k", "5"});
  const auto& run = command_as<CliCommand::Run>(parsed_run).args;
  EXPECT_EQ(run.model, "m");
  EXPECT_EQ(run.sampling.top_k, 5u);

  // show's positional is kept exactly as given, even when it names a file inside the directory.
  // Resolution happens later.
  EXPECT_EQ(command_as<CliCommand::Show>(parse({"show", "m/inference_metadata.yaml"})).args.model,
            "m/inference_metadata.yaml");

  // ls behaves like list, SABREL_MODELS_DIR fills the directory when the flag is absent, and the
  // flag wins when both are given.
  struct ListCase {
    std::vector<std::string> args;
    Env env;
    std::string dir;
  } lists[] = {
      {{"list", "--models-dir", "a"}, {}, "a"},
      {{"ls", "--models-dir", "a"}, {}, "a"},
      {{"list"}, {{"SABREL_MODELS_DIR", "from-env"}}, "from-env"},
      {{"ls"}, {{"SABREL_MODELS_DIR", "from-env"}}, "from-env"},
      {{"list", "--models-dir", "explicit"}, {{"SABREL_MODELS_DIR", "from-env"}}, "explicit"},
  };
  for (const ListCase& c : lists)
    EXPECT_EQ(command_as<CliCommand::List>(parse(c.args, c.env)).args.models_dir, c.dir)
        << ::testing::PrintToString(c.args);

  auto v = parse({"version"});
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<CliCommand::Version>(v->command.value));
}

TEST(CliArgs, ServeDefaultsEnvironmentAndCommandLine) {
  // Without flags or environment, every optional setting stays absent and the limits and timeouts
  // take the fixed values checked below.
  auto defaults = parse({"serve", "--model", "m"});
  const auto& d = command_as<CliCommand::Serve>(defaults).args;
  EXPECT_EQ(d.model, std::filesystem::path("m"));
  EXPECT_FALSE(d.models_dir);
  EXPECT_FALSE(d.models_config);
  EXPECT_FALSE(d.model_id);
  EXPECT_FALSE(d.node_id);
  EXPECT_EQ(d.addr.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(d.max_output_tokens, 4096u);
  EXPECT_EQ(d.max_sessions, 256u);
  EXPECT_EQ(d.max_queue_depth, 256u);
  EXPECT_FALSE(d.enable_debug_endpoints);
  EXPECT_FALSE(d.enable_admin_endpoints);
  EXPECT_FALSE(d.allow_private_media_urls);
  EXPECT_FALSE(d.max_loaded_models);
  EXPECT_EQ(d.kv_cache_dtype, KvCacheDtype::F32);
  EXPECT_EQ(d.header_timeout_secs, 10u);
  EXPECT_EQ(d.keep_alive_timeout_secs, 60u);
  EXPECT_EQ(d.max_connections, 512u);

  // Checks that serve succeeds with no --model because SABREL_MODELS_CONFIG satisfies the required
  // group. The dtype " INT8 " is trimmed and case-folded to Int8. "0" is accepted for max
  // sessions. The booleans take the words true and false.
  Env env = {{"SABREL_MODELS_CONFIG", "models.toml"}, {"SABREL_NODE_ID", "  "},
             {"SABREL_MAX_OUTPUT_TOKENS", "10"},      {"SABREL_MAX_SESSIONS", "0"},
             {"SABREL_MAX_QUEUE_DEPTH", "3"},         {"SABREL_DEBUG_ENDPOINTS", "true"},
             {"SABREL_ADMIN_ENDPOINTS", "false"},     {"SABREL_MAX_LOADED_MODELS", "2"},
             {"SABREL_KV_CACHE_DTYPE", " INT8 "},     {"SABREL_HEADER_TIMEOUT", "3"},
             {"SABREL_KEEP_ALIVE_TIMEOUT", "4"},      {"SABREL_MAX_CONNECTIONS", "5"},
             {"SABREL_ALLOW_PRIVATE_MEDIA_URLS", "true"}};
  auto from_env = parse({"serve"}, env);
  const auto& e = command_as<CliCommand::Serve>(from_env).args;
  EXPECT_EQ(e.models_config, std::filesystem::path("models.toml"));
  EXPECT_EQ(e.node_id, "  ");  // kept as given; validated when the server starts
  EXPECT_EQ(e.max_output_tokens, 10u);
  EXPECT_EQ(e.max_sessions, 0u);
  EXPECT_EQ(e.max_queue_depth, 3u);
  EXPECT_TRUE(e.enable_debug_endpoints);
  EXPECT_FALSE(e.enable_admin_endpoints);
  EXPECT_TRUE(e.allow_private_media_urls);
  EXPECT_EQ(e.max_loaded_models, 2u);
  EXPECT_EQ(e.kv_cache_dtype, KvCacheDtype::Int8);
  EXPECT_EQ(e.header_timeout_secs, 3u);
  EXPECT_EQ(e.keep_alive_timeout_secs, 4u);
  EXPECT_EQ(e.max_connections, 5u);

  // Command-line values replace the environment ones for the same setting, as models_config does
  // here. A bracketed IPv6 address round-trips through to_string. The hyphenated "fp8-e5m2" is
  // accepted. --model-id parses alongside --models-config even though the test names it ignored.
  auto from_cli = parse({"serve", "--models-config", "cli.json", "--max-output-tokens", "20", "--addr", "[::1]:9000",
                         "--enable-admin-endpoints", "--model-id", "ignored", "--kv-cache-dtype", "fp8-e5m2",
                         "--allow-private-media-urls"},
                        env);
  const auto& c = command_as<CliCommand::Serve>(from_cli).args;
  EXPECT_EQ(c.models_config, std::filesystem::path("cli.json"));
  EXPECT_EQ(c.model_id, "ignored");
  EXPECT_EQ(c.max_output_tokens, 20u);
  EXPECT_EQ(c.addr.to_string(), "[::1]:9000");
  EXPECT_TRUE(c.enable_admin_endpoints);
  EXPECT_TRUE(c.allow_private_media_urls);
  EXPECT_EQ(c.kv_cache_dtype, KvCacheDtype::Fp8E5m2);
}

// One expected failure: the arguments and environment, the ErrorKind the parser must report, and a
// piece of text the report must contain.
struct ErrorCase {
  std::vector<std::string> args;
  Env env;
  ::cli::ErrorKind kind;
  std::string needle;  // part of the report
};

TEST(CliArgs, ParseErrors) {
  using K = ::cli::ErrorKind;
  // Notable rules: no arguments at all is HelpOnEmpty. There is no -m short form. A value that
  // comes from the environment is named with its variable in the report. A boolean variable
  // accepts only true or false, so "1" is invalid. A boolean flag given "=true" is
  // UnexpectedValue. --addr needs a numeric address, so a host name is refused.
  const ErrorCase cases[] = {
      {{}, {}, K::HelpOnEmpty, "Usage: sabrel <COMMAND>"},
      {{"bogus"}, {}, K::UnknownSubcommand, "error: unrecognized subcommand 'bogus'"},
      {{"generate", "--model", "m"}, {}, K::MissingRequired, "  <PROMPT>"},
      {{"generate", "hi"}, {}, K::MissingRequired, "  --model <MODEL>"},
      {{"generate", "--model", "m", "--max-new-tokens", "-1", "hi"}, {}, K::InvalidValue,
       "invalid value '-1' for '--max-new-tokens <MAX_NEW_TOKENS>'"},
      {{"generate", "--model", "m", "--temperature", "warm", "hi"}, {}, K::InvalidValue,
       "invalid value 'warm' for '--temperature <TEMPERATURE>': invalid float literal"},
      {{"generate", "--model", "m", "hi", "there"}, {}, K::UnknownArgument, "unexpected argument 'there' found"},
      {{"run", "--model", "m", "--stream"}, {}, K::UnknownArgument, "unexpected argument '--stream' found"},
      {{"run", "--model", "m", "prompt"}, {}, K::UnknownArgument, "unexpected argument 'prompt' found"},
      {{"generate", "-m", "m", "hi"}, {}, K::UnknownArgument, "unexpected argument '-m' found"},
      {{"show"}, {}, K::MissingRequired, "  <MODEL>"},
      {{"list"}, {}, K::MissingRequired, "  --models-dir <MODELS_DIR>"},
      {{"list"}, {{"SABREL_MODELS_DIR", ""}}, K::MissingRequired, "  --models-dir <MODELS_DIR>"},
      {{"version", "extra"}, {}, K::UnknownArgument, "unexpected argument 'extra' found"},
      {{"serve"}, {}, K::MissingRequired,
       "  <--model <MODEL>|--models-dir <MODELS_DIR>|--models-config <MODELS_CONFIG>>"},
      {{"serve", "--model-id", "x"}, {}, K::MissingRequired, "<--model <MODEL>|"},
      {{"serve", "--model", "m", "--models-dir", "d"}, {}, K::ArgumentConflict,
       "the argument '--model <MODEL>' cannot be used with '--models-dir <MODELS_DIR>'"},
      {{"serve", "--model", "m"}, {{"SABREL_MODELS_DIR", "d"}}, K::ArgumentConflict,
       "cannot be used with '--models-dir <MODELS_DIR>' (from the environment variable SABREL_MODELS_DIR)"},
      {{"serve"}, {{"SABREL_MODEL", "m"}, {"SABREL_MODELS_CONFIG", "c"}}, K::ArgumentConflict, "cannot be used with"},
      {{"serve", "--model", "m"}, {{"SABREL_DEBUG_ENDPOINTS", "1"}}, K::InvalidValue,
       "invalid value '1' for '--enable-debug-endpoints' (from the environment variable SABREL_DEBUG_ENDPOINTS)"},
      {{"serve", "--model", "m", "--enable-debug-endpoints=true"}, {}, K::UnexpectedValue, "unexpected value 'true'"},
      {{"serve", "--model", "m", "--addr", "localhost:8080"}, {}, K::InvalidValue,
       "invalid value 'localhost:8080' for '--addr <ADDR>': invalid socket address syntax"},
      {{"serve", "--model", "m", "--max-sessions", "many"}, {}, K::InvalidValue,
       "invalid value 'many' for '--max-sessions <MAX_SESSIONS>'"},
      {{"serve", "--model", "m"}, {{"SABREL_MAX_QUEUE_DEPTH", "-3"}}, K::InvalidValue,
       "invalid value '-3' for '--max-queue-depth <MAX_QUEUE_DEPTH>' (from the environment variable "
       "SABREL_MAX_QUEUE_DEPTH): invalid digit found in string"},
      {{"serve", "--model", "m", "--kv-cache-dtype", "Int4"}, {}, K::InvalidValue,
       "invalid value 'Int4' for '--kv-cache-dtype <KV_CACHE_DTYPE>': invalid KV cache dtype 'Int4'; accepted "
       "values: f32, int8, fp8_e4m3fn, fp8_e5m2"},
  };
  // Every failure kind, HelpOnEmpty included, must give exit status 2, and the needle only has to
  // appear somewhere in the report.
  for (const ErrorCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto r = parse(c.args, c.env);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().error, c.kind) << label << "\n" << r.error().text;
    EXPECT_EQ(r.error().status(), 2) << label;
    EXPECT_NE(r.error().text.find(c.needle), std::string::npos) << label << "\n" << r.error().text;
  }
}

TEST(CliArgs, HelpListsSubcommandsInOrderWithoutTheHiddenAlias) {
  auto r = parse({"--help"});
  ASSERT_FALSE(r);
  // Help comes back as an Exit of kind Help carrying the full text. The top-level list shows list
  // but not its ls alias.
  EXPECT_EQ(r.error().kind, ::cli::ExitKind::Help);
  EXPECT_EQ(r.error().text,
            "Run generative AI models with ONNX Runtime\n"
            "\n"
            "Usage: sabrel <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  serve     Start an OpenAI-compatible HTTP server\n"
            "  generate  Generate text from a single prompt and exit\n"
            "  run       Start an interactive generation REPL (one prompt per line)\n"
            "  show      Show a model's resolved files and metadata\n"
            "  list      List model directories under a models directory\n"
            "  version   Print version and available execution providers\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");

  // -V also ends the parse on the error side, with the version line as its text.
  auto version = parse({"-V"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().text, "sabrel 0.1.0-dev.4\n");

  // `help ls` reaches the list command under its own name.
  auto ls = parse({"help", "ls"});
  ASSERT_FALSE(ls);
  EXPECT_EQ(ls.error().kind, ::cli::ExitKind::Help);
  EXPECT_NE(ls.error().text.find("Usage: sabrel list --models-dir <MODELS_DIR>\n"), std::string::npos)
      << ls.error().text;
}

// Each subcommand's --help must contain its usage line. serve's line shows that exactly one of the
// three model sources is required.
TEST(CliArgs, SubcommandUsageLines) {
  struct Case {
    const char* command;
    const char* usage;
  } cases[] = {
      {"generate", "Usage: sabrel generate [OPTIONS] --model <MODEL> <PROMPT>\n"},
      {"run", "Usage: sabrel run [OPTIONS] --model <MODEL>\n"},
      {"show", "Usage: sabrel show <MODEL>\n"},
      {"version", "Usage: sabrel version\n"},
      {"serve",
       "Usage: sabrel serve [OPTIONS] <--model <MODEL>|--models-dir <MODELS_DIR>|--models-config <MODELS_CONFIG>>\n"},
  };
  for (const Case& c : cases) {
    auto r = parse({c.command, "--help"});
    ASSERT_FALSE(r) << c.command;
    EXPECT_NE(r.error().text.find(c.usage), std::string::npos) << r.error().text;
  }
}

TEST(CliArgs, HelpTextsSayWhatTheCodeDoes) {
  // No reference to documents outside the project, no claim the loading does
  // not keep, and no empty value shown for an unset variable.
  for (const char* command : {"serve", "generate", "run", "show", "list", "version"}) {
    auto r = parse({command, "--help"});
    ASSERT_FALSE(r) << command;
    const std::string& text = r.error().text;
    EXPECT_EQ(text.find("\u00a7"), std::string::npos) << text;
    EXPECT_EQ(text.find("eager"), std::string::npos) << text;
    EXPECT_EQ(text.find("=]"), std::string::npos) << text;
  }
  auto serve = parse({"serve", "--help"});
  ASSERT_FALSE(serve);
  // Collapses every run of spaces and line feeds into one space and drops leading ones, so a
  // sentence wrapped across help lines matches. For example "a\n   b" becomes "a b".
  std::string words;  // the help with its wrapping undone
  for (char c : serve.error().text) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!words.empty() && words.back() != ' ')) words += space ? ' ' : c;
  }
  EXPECT_NE(words.find("are each served as one model (id = directory name), all loaded at start."), std::string::npos)
      << words;
  // A set environment variable is shown in the help with its value.
  auto set = parse({"serve", "--help"}, {{"SABREL_MODEL", "/m"}});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text.find("[env: SABREL_MODEL=/m]"), std::string::npos) << set.error().text;
}

// Names are compared without case and with surrounding whitespace trimmed, and '-' counts as '_'.
// Aliases such as bf16, half and Float32 map to F32, and float8_e5m2 maps to Fp8E5m2. A space
// inside a name, an empty name and unknown widths are refused.
TEST(KvCacheDtype, NamesAreNormalisedAndChecked) {
  struct Case {
    const char* text;
    std::optional<KvCacheDtype> want;  // absent: rejected
  } cases[] = {
      {"f32", KvCacheDtype::F32},          {"F32", KvCacheDtype::F32},          {"  f32\t", KvCacheDtype::F32},
      {"int8", KvCacheDtype::Int8},        {"fp8_e4m3fn", KvCacheDtype::Fp8E4m3}, {"FP8-E4M3FN", KvCacheDtype::Fp8E4m3},
      {"fp8_e5m2", KvCacheDtype::Fp8E5m2}, {"bf16", KvCacheDtype::F32},         {"float8_e5m2", KvCacheDtype::Fp8E5m2},
      {"half", KvCacheDtype::F32},         {" Float32 ", KvCacheDtype::F32},    {"int4", std::nullopt},
      {"", std::nullopt},                  {"f 32", std::nullopt},              {"float64", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = sabrel::cli::parse_kv_cache_dtype(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // The rejected input is quoted through from_utf8_lossy, so even input that is not valid
      // UTF-8 gets a well-formed message.
      EXPECT_EQ(r.error(), "invalid KV cache dtype '" + base::from_utf8_lossy(c.text) +
                               "'; accepted values: f32, int8, fp8_e4m3fn, fp8_e5m2");
    }
  }
}

}  // namespace
