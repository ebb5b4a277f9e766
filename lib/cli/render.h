// Texts the parser prints: usage lines, help pages and error reports. Internal
// to lib/cli.
#pragma once

#include <string>
#include <string_view>

#include "lib/cli/command.h"

namespace cli::detail {

// "sabrel generate [OPTIONS] --model <MODEL> <PROMPT>"; `path` is the program
// name followed by the subcommand names that lead to `cmd`.
std::string usage(const Command& cmd, std::string_view path);

// The whole help page, ending in a line feed.
std::string help(const Command& cmd, std::string_view path, const EnvLookup& env);

// "error: <message>", optional tip, the usage line and the pointer to --help.
std::string error_report(std::string_view message, std::string_view tip, const Command& cmd, std::string_view path);

// The `help` subcommand every command with subcommands offers.
const Command& help_command();

// Wraps `text` to `width` columns; lines after the first start with `indent`
// spaces (the first line is assumed to start at column `indent`). Words longer
// than the room left stay whole; the character \x1f joins two words into one
// and is written as a space.
std::string wrap(std::string_view text, size_t indent, size_t width);

inline constexpr size_t kHelpWidth = 100;

}  // namespace cli::detail
