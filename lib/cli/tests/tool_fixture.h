// A small command tree that exercises every feature of the parser, shared by
// the parser tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace cli_test {

// Returns a fresh tree each call, so tests may change their copy freely. Under "tool", "fetch"
// carries options with a custom value parser, a default, environment names, fixed choices, a
// repeatable option, a flag and a required path positional, and "push" carries two path options
// tied by one group.
inline cli::Command tool() {
  using cli::Arg;
  cli::Command c("tool");
  c.version("1.2.3").about("Moves files around").subcommand_required().help_on_empty();

  cli::Command fetch("fetch");
  fetch.about("Fetch a file").alias("get").hidden_alias("f");
  fetch.arg(Arg::option("url", "url").required().help("Where to fetch from"));
  // The default is given as text ("3"), and `TOOL_RETRIES` names the variable to read, which a
  // test can supply through `env_of`.
  fetch.arg(Arg::option("retries", "retries")
                .value_parser(cli::unsigned_size())
                .default_value("3")
                .env("TOOL_RETRIES")
                .help("How often to retry"));
  fetch.arg(Arg::option("mode", "mode").possible_values({"fast", "slow"}).help("Transfer mode"));
  fetch.arg(Arg::option("scale", "scale").value_parser(cli::float32()).help("Scale factor"));
  fetch.arg(Arg::option("tag", "tag").repeatable().help("Tag to attach. May be given more than once"));
  fetch.arg(Arg::flag("verbose", "verbose").env("TOOL_VERBOSE").help("Talk more"));
  fetch.arg(Arg::positional("target").required().value_parser(cli::path()).help("Where to put it"));
  c.subcommand(fetch);

  cli::Command push("push");
  push.about("Push files");
  push.arg(Arg::option("file", "file").value_parser(cli::path()).help("One file"));
  push.arg(Arg::option("dir", "dir").env("TOOL_DIR").value_parser(cli::path()).help("A whole directory"));
  // Per the field comments, the group is required but not multiple: both "file" and "dir" belong
  // to it, one with an environment source.
  push.group(cli::ArgGroup{"source", {"file", "dir"}, /*required=*/true, /*multiple=*/false});
  c.subcommand(push);
  return c;
}

using Env = std::map<std::string, std::string>;

inline cli::EnvLookup env_of(const Env& env) {
  // The map is captured by value, so the lookup stays usable after the caller's map is gone. A
  // missing name yields `std::nullopt`.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The argument list with a program name in front.
inline std::vector<std::string> argv(std::vector<std::string> args, std::string program = "/usr/bin/tool") {
  // The program name goes first, where argv[0] sits, and defaults to "/usr/bin/tool".
  args.insert(args.begin(), std::move(program));
  return args;
}

}  // namespace cli_test
