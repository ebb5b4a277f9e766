/*
 * Runs the command line: logging is installed, the arguments are parsed, and the chosen
 * alternative of the command variant goes to its run function. A parser exit comes back as a
 * status, not an error. Standard output is flushed before any error text reaches standard error.
 */
#include "sabrel-cli/run_cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "sabrel-cli/args.h"
#include "sabrel-cli/commands.h"

namespace sabrel::cli {
namespace {

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour follows whether standard output is a terminal, since that is where `StdoutSink` writes.
  bool colour = log_colour(::isatty(STDOUT_FILENO) == 1,
                           no_color ? std::optional<std::string_view>(no_color) : std::nullopt);
  // A set-up installed earlier in this process (an earlier call from Python)
  // stays in force; refusing the second install is the intended outcome.
  base::log::install(base::log::Filter::from_env("SABREL_LOG"), std::make_shared<base::log::StdoutSink>(colour));
}

// `Serve` args are moved because `run_serve` takes them by value. The final branch catches
// `Version`, the only alternative left.
base::Result<void> dispatch(CliCommand& command) {
  return std::visit(
      [](auto& c) -> base::Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CliCommand::Serve>) {
          return run_serve(std::move(c.args));
        } else if constexpr (std::is_same_v<T, CliCommand::Generate>) {
          return run_generate(c.args);
        } else if constexpr (std::is_same_v<T, CliCommand::Run>) {
          return run_repl(c.args);
        } else if constexpr (std::is_same_v<T, CliCommand::Show>) {
          return run_show(c.args);
        } else if constexpr (std::is_same_v<T, CliCommand::List>) {
          return run_list(c.args);
        } else {
          return run_version();
        }
      },
      command.value);
}

}  // namespace

// On a terminal, NO_COLOR="1" turns colour off, while NO_COLOR="" keeps it on. Off a terminal,
// colour is always off.
bool log_colour(bool stdout_is_terminal, std::optional<std::string_view> no_color) {
  if (!stdout_is_terminal) return false;
  return !(no_color && !no_color->empty() && base::is_valid_utf8(*no_color));
}

std::filesystem::path model_dir_from_arg(const std::filesystem::path& given) {
  std::error_code ec;
  // The error-code overload makes a missing or unreadable path count as "not a file" instead of
  // throwing. An existing "models/x/model.gguf" becomes "models/x".
  if (std::filesystem::is_regular_file(given, ec)) return given.parent_path();
  return given;
}

base::Result<int> run_cli(std::span<const std::string> args) {
  install_logging();
  auto cli = parse_cli(args);
  if (!cli) {
    cli.error().print();
    return cli.error().status();
  }
  base::Result<void> result = dispatch(cli->command);
  // Flushing here puts the command's output ahead of any error line the caller writes.
  std::fflush(stdout);
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

int run_cli_and_report(std::span<const std::string> args) {
  base::Result<int> status = run_cli(args);
  if (status) return *status;
  std::string line = "error: " + status.error().to_string() + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace sabrel::cli
