/*
 * Table-driven tests of Command::parse and Command::help_text against the cli_test::tool()
 * fixture: a top-level command with a version and the subcommands fetch and push. Failing inputs
 * check the error kind, status 2, stderr and the report layout of message, usage line and help
 * pointer. Successful inputs read typed values and their sources from the fetch matches. Help and
 * version requests check status 0 and compare their text with help_text, whose pages are also
 * pinned verbatim. argv and env_of build the inputs from plain lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "lib/cli/command.h"
#include "lib/cli/tests/tool_fixture.h"

namespace {

using cli::ErrorKind;
using cli::ExitKind;
using cli::ValueSource;
using cli_test::argv;
using cli_test::Env;
using cli_test::env_of;

// One failing invocation: words without the program name, the environment, and the expected kind,
// message and usage line.
struct ErrorCase {
  std::vector<std::string> args;
  Env env;
  ErrorKind kind;
  std::string message;  // the whole first part of the report, after "error: "
  std::string usage;
};

// Every report must start with "error: <message>\n", contain the usage line between line feeds and
// end with the pointer to --help.
TEST(Parser, ErrorsAreReportedWithUsageAndStatusTwo) {
  // Only "<COMMAND>": the top level has no declared options, and the built-in help and version add
  // no "[OPTIONS]".
  const std::string top = "Usage: tool <COMMAND>";
  const std::string fetch = "Usage: tool fetch [OPTIONS] --url <URL> <TARGET>";
  // push has no "[OPTIONS]" because both its options are members of the required group, shown as
  // one alternative.
  const std::string push = "Usage: tool push <--file <FILE>|--dir <DIR>>";
  // Covers unknown words, missing and repeated values, parser and possible-value failures,
  // environment values naming their variable, and group conflicts.
  const ErrorCase cases[] = {
      {{"nope"}, {}, ErrorKind::UnknownSubcommand, "unrecognized subcommand 'nope'", top},
      {{"--nope"}, {}, ErrorKind::UnknownArgument, "unexpected argument '--nope' found", top},
      {{"-x"}, {}, ErrorKind::UnknownArgument, "unexpected argument '-x' found", top},
      {{"--help=x"}, {}, ErrorKind::UnexpectedValue, "unexpected value 'x' for '--help' found; no more were expected",
       top},
      {{"help", "nope"}, {}, ErrorKind::UnknownSubcommand, "unrecognized subcommand 'nope'",
       "Usage: tool help [COMMAND]..."},
      {{"fetch"}, {}, ErrorKind::MissingRequired,
       "the following required arguments were not provided:\n  --url <URL>\n  <TARGET>", fetch},
      {{"fetch", "out"}, {}, ErrorKind::MissingRequired,
       "the following required arguments were not provided:\n  --url <URL>", fetch},
      {{"fetch", "--url"}, {}, ErrorKind::MissingValue, "a value is required for '--url <URL>' but none was supplied",
       fetch},
      {{"fetch", "--url", "--verbose", "t"}, {}, ErrorKind::MissingValue,
       "a value is required for '--url <URL>' but none was supplied", fetch},
      {{"fetch", "--url", "a", "--url", "b", "t"}, {}, ErrorKind::RepeatedArgument,
       "the argument '--url <URL>' cannot be used multiple times", fetch},
      {{"fetch", "--verbose", "--url", "a", "--verbose", "t"}, {}, ErrorKind::RepeatedArgument,
       "the argument '--verbose' cannot be used multiple times", fetch},
      {{"fetch", "--verbose=yes", "--url", "a", "t"}, {}, ErrorKind::UnexpectedValue,
       "unexpected value 'yes' for '--verbose' found; no more were expected", fetch},
      {{"fetch", "--url", "a", "--retries", "x", "t"}, {}, ErrorKind::InvalidValue,
       "invalid value 'x' for '--retries <RETRIES>': invalid digit found in string", fetch},
      {{"fetch", "--url", "a", "--retries=", "t"}, {}, ErrorKind::InvalidValue,
       "invalid value '' for '--retries <RETRIES>': cannot parse integer from empty string", fetch},
      {{"fetch", "--url", "a", "--scale", "1e", "t"}, {}, ErrorKind::InvalidValue,
       "invalid value '1e' for '--scale <SCALE>': invalid float literal", fetch},
      {{"fetch", "--url", "a", "--mode", "medium", "t"}, {}, ErrorKind::InvalidValue,
       "invalid value 'medium' for '--mode <MODE>'\n  [possible values: fast, slow]", fetch},
      {{"fetch", "--url", "a", "t", "extra"}, {}, ErrorKind::UnknownArgument, "unexpected argument 'extra' found",
       fetch},
      {{"fetch", "--url", "a", "--version", "t"}, {}, ErrorKind::UnknownArgument,
       "unexpected argument '--version' found", fetch},
      {{"fetch", "-V"}, {}, ErrorKind::UnknownArgument, "unexpected argument '-V' found", fetch},
      {{"fetch", "--url", "a", "-5x", "t"}, {}, ErrorKind::UnknownArgument, "unexpected argument '-5x' found", fetch},
      {{"fetch", "--url", "a", "t"}, {{"TOOL_RETRIES", "abc"}}, ErrorKind::InvalidValue,
       "invalid value 'abc' for '--retries <RETRIES>' (from the environment variable TOOL_RETRIES): invalid digit "
       "found in string",
       fetch},
      {{"fetch", "--url", "a", "t"}, {{"TOOL_VERBOSE", "1"}}, ErrorKind::InvalidValue,
       "invalid value '1' for '--verbose' (from the environment variable TOOL_VERBOSE): expected 'true' or 'false'",
       fetch},
      {{"fetch", "--url", "\xff\xfe", "t"}, {}, ErrorKind::InvalidValue,
       "invalid value '\xEF\xBF\xBD\xEF\xBF\xBD' for '--url <URL>': the value is not valid UTF-8", fetch},
      {{"push"}, {}, ErrorKind::MissingRequired,
       "the following required arguments were not provided:\n  <--file <FILE>|--dir <DIR>>", push},
      {{"push", "--file", "a", "--dir", "b"}, {}, ErrorKind::ArgumentConflict,
       "the argument '--file <FILE>' cannot be used with '--dir <DIR>'", push},
      {{"push", "--file", "a"}, {{"TOOL_DIR", "b"}}, ErrorKind::ArgumentConflict,
       "the argument '--file <FILE>' cannot be used with '--dir <DIR>' (from the environment variable TOOL_DIR)",
       push},
  };
  const cli::Command cmd = cli_test::tool();
  for (const ErrorCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto r = cmd.parse(argv(c.args), env_of(c.env));
    ASSERT_FALSE(r.has_value()) << label;
    const cli::Exit& e = r.error();
    EXPECT_EQ(e.kind, ExitKind::Error) << label;
    EXPECT_EQ(e.error, c.kind) << label;
    // Status 2 and stderr are expected for every error kind, HelpOnEmpty included in the test
    // below.
    EXPECT_EQ(e.status(), 2) << label;
    EXPECT_TRUE(e.to_stderr()) << label;
    // The prefix ends with a line feed, so the message must match in full, and any tip comes after
    // it.
    EXPECT_TRUE(e.text.starts_with("error: " + c.message + "\n")) << label << "\n" << e.text;
    EXPECT_NE(e.text.find("\n" + c.usage + "\n"), std::string::npos) << label << "\n" << e.text;
    EXPECT_TRUE(e.text.ends_with("\nFor more information, try '--help'.\n")) << label << "\n" << e.text;
  }
}

// Unknown options get a tip showing the "--" separator with the word repeated.
TEST(Parser, UnknownOptionSuggestsTheSeparator) {
  auto r = cli_test::tool().parse(argv({"fetch", "--url", "a", "--oops"}), env_of({}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("\n  tip: to pass '--oops' as a value, use '-- --oops'\n"), std::string::npos)
      << r.error().text;
}

TEST(Parser, NoArgumentsAtAllShowsHelpAsAnError) {
  const cli::Command cmd = cli_test::tool();
  // Both the bare program word and an empty list leave no arguments after the program is dropped,
  // so both take the help-on-empty path.
  for (const auto& args : {std::vector<std::string>{"tool"}, std::vector<std::string>{}}) {
    auto r = cmd.parse(args, env_of({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, ErrorKind::HelpOnEmpty);
    EXPECT_EQ(r.error().status(), 2);
    EXPECT_TRUE(r.error().to_stderr());
    // The error text is exactly the top-level help page, not an error report.
    EXPECT_EQ(r.error().text, *cmd.help_text("tool"));
  }
}

TEST(Parser, MissingSubcommandWhenOnlyTheSeparatorIsGiven) {
  // The separator is consumed, no word is left, and finish reports the missing subcommand, listing
  // the built-in help last.
  auto r = cli_test::tool().parse(argv({"--"}), env_of({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, ErrorKind::MissingSubcommand);
  EXPECT_TRUE(r.error().text.starts_with(
      "error: 'tool' requires a subcommand but one was not provided\n  [subcommands: fetch, push, help]\n"))
      << r.error().text;
}

// Expected results for one fetch invocation; scale is empty when the option is absent.
struct Fetched {
  std::vector<std::string> args;
  Env env;
  std::string url;
  uint64_t retries;
  ValueSource retries_source;
  bool verbose;
  std::vector<std::string> tags;
  std::string target;
  std::optional<float> scale;
};

TEST(Parser, ValuesFromCommandLineEnvironmentAndDefaults) {
  // Covers the alias "get" and "f", options after the positional, inline and empty values, a value
  // after "--", "-" and negative numbers as values, environment values overriding defaults, the
  // command line overriding the environment, and an empty variable.
  const Fetched cases[] = {
      {{"fetch", "--url", "u", "t"}, {}, "u", 3, ValueSource::Default, false, {}, "t", {}},
      {{"get", "--url", "u", "t"}, {}, "u", 3, ValueSource::Default, false, {}, "t", {}},
      {{"f", "t", "--url", "u"}, {}, "u", 3, ValueSource::Default, false, {}, "t", {}},
      {{"fetch", "--url=u", "--tag", "a", "--tag=b", "--tag", "", "--", "-t"},
       {},
       "u",
       3,
       ValueSource::Default,
       false,
       {"a", "b", ""},
       "-t",
       {}},
      {{"fetch", "--url", "-", "--scale", "-0.5", "-1"}, {}, "-", 3, ValueSource::Default, false, {}, "-1", -0.5f},
      {{"fetch", "--url=--x", "--scale=-inf", "t"}, {}, "--x", 3, ValueSource::Default, false, {}, "t", -INFINITY},
      {{"fetch", "--url", "u", "t"},
       {{"TOOL_RETRIES", "+7"}, {"TOOL_VERBOSE", "true"}},
       "u",
       7,
       ValueSource::Environment,
       true,
       {},
       "t",
       {}},
      {{"fetch", "--url", "u", "--retries", "9", "t"},
       {{"TOOL_RETRIES", "7"}, {"TOOL_VERBOSE", "false"}},
       "u",
       9,
       ValueSource::CommandLine,
       false,
       {},
       "t",
       {}},
      {{"fetch", "--url", "u", "--verbose", "t"}, {{"TOOL_VERBOSE", "false"}}, "u", 3, ValueSource::Default, true, {},
       "t", {}},
      // An empty variable counts as unset.
      {{"fetch", "--url", "u", "t"}, {{"TOOL_RETRIES", ""}}, "u", 3, ValueSource::Default, false, {}, "t", {}},
  };
  const cli::Command cmd = cli_test::tool();
  for (const Fetched& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto r = cmd.parse(argv(c.args), env_of(c.env));
    ASSERT_TRUE(r.has_value()) << label << "\n" << r.error().text;
    // The top level records the subcommand's own name, even when it was reached through "get" or
    // "f".
    ASSERT_NE(r->subcommand_name(), nullptr);
    EXPECT_EQ(*r->subcommand_name(), "fetch") << label;
    const cli::Matches& m = *r->subcommand_matches();
    EXPECT_EQ(*m.get<std::string>("url"), c.url) << label;
    EXPECT_EQ(*m.get<uint64_t>("retries"), c.retries) << label;
    // retries always has a value, from the default 3 at least, so its source tells which of the
    // three stages supplied it.
    EXPECT_EQ(m.source("retries"), c.retries_source) << label;
    EXPECT_EQ(m.flag("verbose"), c.verbose) << label;
    EXPECT_EQ(m.get_all<std::string>("tag"), c.tags) << label;
    // target is read as a filesystem path, so "-t" and "-1" must arrive as positionals.
    EXPECT_EQ(*m.get<std::filesystem::path>("target"), std::filesystem::path(c.target)) << label;
    EXPECT_EQ(m.get_optional<float>("scale"), c.scale) << label;
    EXPECT_FALSE(m.contains("mode")) << label;
    // A wrongly typed read gives nothing rather than a wrong value.
    EXPECT_EQ(m.get<int>("retries"), nullptr) << label;
  }
}

TEST(Parser, GroupMemberFromEnvironmentSatisfiesTheGroup) {
  // The group member is set only through the environment, which satisfies the required group
  // without a conflict.
  auto r = cli_test::tool().parse(argv({"push"}), env_of({{"TOOL_DIR", "d"}}));
  ASSERT_TRUE(r) << r.error().text;
  const cli::Matches& m = *r->subcommand_matches();
  EXPECT_EQ(*m.get<std::filesystem::path>("dir"), "d");
  EXPECT_EQ(m.source("dir"), ValueSource::Environment);
  EXPECT_FALSE(m.contains("file"));
}

// Help and version exits go to stdout with status 0, and their text must equal help_text for the
// matching path.
TEST(Parser, HelpAndVersionRequests) {
  const cli::Command cmd = cli_test::tool();
  // help_text receives the program name directly, so no argv word is involved here.
  const std::string top = *cmd.help_text("tool", {}, env_of({}));
  const std::string fetch = *cmd.help_text("tool", std::vector<std::string>{"fetch"}, env_of({}));
  const std::string help = *cmd.help_text("tool", std::vector<std::string>{"help"}, env_of({}));
  struct Case {
    std::vector<std::string> args;
    ExitKind kind;
    std::string text;
  } cases[] = {
      {{"--version"}, ExitKind::Version, "tool 1.2.3\n"},
      {{"-V"}, ExitKind::Version, "tool 1.2.3\n"},
      {{"--help"}, ExitKind::Help, top},
      {{"-h"}, ExitKind::Help, top},
      {{"help"}, ExitKind::Help, top},
      {{"fetch", "--help"}, ExitKind::Help, fetch},
      {{"fetch", "-h"}, ExitKind::Help, fetch},
      {{"fetch", "--url", "x", "--help", "--bogus"}, ExitKind::Help, fetch},
      {{"help", "fetch"}, ExitKind::Help, fetch},
      {{"help", "get"}, ExitKind::Help, fetch},
      {{"help", "f"}, ExitKind::Help, fetch},
      {{"help", "help"}, ExitKind::Help, help},
      {{"help", "-h"}, ExitKind::Help, help},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // Includes "--help" after a valid option followed by junk, where the first exit wins, and
    // "help help" or "help -h", which both show the help command's own page.
    auto r = cmd.parse(argv(c.args), env_of({}));
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().kind, c.kind) << label;
    EXPECT_EQ(r.error().status(), 0) << label;
    EXPECT_FALSE(r.error().to_stderr()) << label;
    EXPECT_EQ(r.error().text, c.text) << label;
  }
}

TEST(Parser, HelpPages) {
  const cli::Command cmd = cli_test::tool();
  // The top-level page: the alias note joins fetch's about text, and the built-in help row is
  // appended last.
  EXPECT_EQ(*cmd.help_text("tool", {}, env_of({})),
            "Moves files around\n"
            "\n"
            "Usage: tool <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  fetch  Fetch a file [aliases: get]\n"
            "  push   Push files\n"
            "  help   Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // "get" resolves to fetch. A set variable shows its value in the env note, while the unset
  // TOOL_VERBOSE shows its name alone.
  EXPECT_EQ(*cmd.help_text("tool", std::vector<std::string>{"get"}, env_of({{"TOOL_RETRIES", "5"}})),
            "Fetch a file\n"
            "\n"
            "Usage: tool fetch [OPTIONS] --url <URL> <TARGET>\n"
            "\n"
            "Arguments:\n"
            "  <TARGET>                 Where to put it\n"
            "\n"
            "Options:\n"
            "      --url <URL>          Where to fetch from\n"
            "      --retries <RETRIES>  How often to retry [env: TOOL_RETRIES=5] [default: 3]\n"
            "      --mode <MODE>        Transfer mode [possible values: fast, slow]\n"
            "      --scale <SCALE>      Scale factor\n"
            "      --tag <TAG>          Tag to attach. May be given more than once\n"
            "      --verbose            Talk more [env: TOOL_VERBOSE]\n"
            "  -h, --help               Print help\n");
  // The built-in help command has no version, so its page lists no -V row.
  EXPECT_EQ(*cmd.help_text("tool", std::vector<std::string>{"help"}, env_of({})),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: tool help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help    Print help\n");
  // An unknown name in the path gives no page at all.
  EXPECT_FALSE(cmd.help_text("tool", std::vector<std::string>{"nope"}));
}

// The usage line uses the file-name part of argv[0]; an empty name, or "dir/", falls back to
// "tool".
TEST(Parser, ProgramNameIsTheFileNameOfTheFirstArgument) {
  const cli::Command cmd = cli_test::tool();
  struct Case {
    std::string program;
    std::string usage;
  } cases[] = {
      {"/opt/bin/mover", "Usage: mover fetch"},
      {"mover", "Usage: mover fetch"},
      {"", "Usage: tool fetch"},
      {"dir/", "Usage: tool fetch"},
  };
  for (const Case& c : cases) {
    // fetch without its positional fails, so the report holds a usage line with the program name
    // to check.
    auto r = cmd.parse(argv({"fetch", "--url", "x"}, c.program), env_of({}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.usage), std::string::npos) << c.program << "\n" << r.error().text;
  }
}

}  // namespace
