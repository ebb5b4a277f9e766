// The command line's records and its definition for the parser.
//
// `command_definition()` describes `sabrel` and its subcommands (options,
// value names, help texts, environment variables, defaults, value rules);
// `parse_cli` applies it to an argument list and turns the parser's matches
// into a `Cli` record, or hands back the parser's `Exit` (help, version or a
// parse error) for the caller to print. Pure: nothing is printed here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/cli/command.h"
#include "sabrel-kv/page_storage.h"

namespace sabrel::cli {

// The sampling flags shared by `generate` and `run`; an absent flag leaves
// the generation option's default in place.
struct SamplingArgs {
  std::optional<uint64_t> max_new_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint64_t> top_k;
  std::vector<std::string> stop;  // in the order given
};

struct GenerateArgs {
  std::filesystem::path model;
  SamplingArgs sampling;
  bool stream = false;
  std::string prompt;
};

struct RunArgs {
  std::filesystem::path model;
  SamplingArgs sampling;
};

struct ShowArgs {
  std::filesystem::path model;
};

struct ListArgs {
  std::filesystem::path models_dir;
};

struct ServeArgs {
  // The model source: exactly one of these three is set.
  std::optional<std::filesystem::path> model;
  std::optional<std::string> model_id;
  std::optional<std::filesystem::path> models_dir;
  std::optional<std::filesystem::path> models_config;
  std::optional<std::string> node_id;
  ::cli::SocketAddress addr;
  uint64_t max_output_tokens = 4096;
  uint64_t max_sessions = 256;
  uint64_t max_queue_depth = 256;
  bool enable_debug_endpoints = false;
  bool enable_admin_endpoints = false;
  bool allow_private_media_urls = false;
  std::optional<uint64_t> max_loaded_models;
  kv::KvCacheDtype kv_cache_dtype = kv::KvCacheDtype::F32;
  uint64_t header_timeout_secs = 10;
  uint64_t keep_alive_timeout_secs = 60;
  uint64_t max_connections = 512;
};

// The chosen subcommand with its arguments.
struct CliCommand {
  struct Serve {
    ServeArgs args;
  };
  struct Generate {
    GenerateArgs args;
  };
  struct Run {
    RunArgs args;
  };
  struct Show {
    ShowArgs args;
  };
  struct List {
    ListArgs args;
  };
  struct Version {};
  std::variant<Serve, Generate, Run, Show, List, Version> value;
};

struct Cli {
  CliCommand command;
};

// The parser definition of `sabrel`, built once.
const ::cli::Command& command_definition();

std::expected<Cli, ::cli::Exit> parse_cli(std::span<const std::string> args,
                                          const ::cli::EnvLookup& env = ::cli::process_env());

// The value parser of --kv-cache-dtype and SABREL_KV_CACHE_DTYPE: white space
// trimmed, ASCII lower-cased, "f32" read as "float32", then any name the KV
// cache accepts. The error names the value exactly as received.
std::expected<kv::KvCacheDtype, std::string> parse_kv_cache_dtype(std::string_view text);

}  // namespace sabrel::cli
