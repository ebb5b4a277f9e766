// The command line proper, shared by the `sabrel` executable and the Python
// module's `_run_cli`.
//
// `run_cli` installs logging (once per process), parses the arguments (the
// program name first) and runs the chosen subcommand on the calling thread.
// A help or version request and a parse error are answered by the parser's
// text (printed here) and come back as the exit status to use (0 or 2); they
// never end the process, so a Python caller keeps control. A subcommand's
// failure comes back as its error, with its causes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace sabrel::cli {

// The exit status when no error is returned: 0 after a command that succeeded
// or a help or version request, 2 after a parse error.
base::Result<int> run_cli(std::span<const std::string> args);

// `run_cli`, then on failure the line "error: " + the error chain on standard
// error; returns the process exit status (0, 1 or 2).
int run_cli_and_report(std::span<const std::string> args);

// The model path rule of `generate`, `run` and `show`: a path naming an
// existing regular file (links followed) stands for the directory holding it;
// any other path is used as given.
std::filesystem::path model_dir_from_arg(const std::filesystem::path& given);

// Whether log lines carry colour: only on a terminal, and only while NO_COLOR
// is unset, empty or not valid UTF-8.
bool log_colour(bool stdout_is_terminal, std::optional<std::string_view> no_color);

}  // namespace sabrel::cli
