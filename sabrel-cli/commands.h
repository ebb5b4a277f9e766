// The subcommands of `sabrel`. Each runs on the calling thread, writes its
// output to standard output and returns its error, with its causes, for the
// entry point to print.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "sabrel-cli/args.h"

namespace sabrel::cli {

base::Result<void> run_serve(ServeArgs args);
base::Result<void> run_generate(const GenerateArgs& args);
base::Result<void> run_repl(const RunArgs& args);
base::Result<void> run_show(const ShowArgs& args);
base::Result<void> run_list(const ListArgs& args);
base::Result<void> run_version();

// The three lines `sabrel version` prints.
std::string version_lines();

}  // namespace sabrel::cli
