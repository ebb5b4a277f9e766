/*
 * Drives the command-line entry points end to end: `run` builds an argv, calls run_cli and
 * captures stdout and stderr. Parser outcomes such as help, version and usage errors come back as
 * an exit status inside a successful Result. Command start-up failures come back as the Result's
 * error and print nothing. Further cases pin how a model path argument becomes a directory, when
 * logs are coloured, and that only the first run_cli call in a process installs the log filter.
 */
#include "sabrel-cli/run_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "lib/base/log.h"
#include "sabrel-cli/commands.h"

namespace {

namespace fs = std::filesystem;

struct Captured {
  base::Result<int> status;
  std::string out;
  std::string err;
};

// Prepends a program path as argv[0], so callers pass only the arguments after it; both streams
// are captured around the call so parser output can be checked.
Captured run(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/sabrel");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::Result<int> status = sabrel::cli::run_cli(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(status), std::move(out), std::move(err)};
}

TEST(RunCli, VersionPrintsThreeLines) {
  const std::string lines =
      "sabrel 0.1.0-dev.4\n"
      "execution providers: cpu, cuda\n"
      "select an execution provider at runtime with SABREL_EP (e.g. cpu, cuda).\n";
  EXPECT_EQ(sabrel::cli::version_lines(), lines);
  // The same three lines that version_lines() returns must reach stdout unchanged, with status 0
  // and nothing on stderr.
  Captured c = run({"version"});
  ASSERT_TRUE(c.status);
  EXPECT_EQ(*c.status, 0);
  EXPECT_EQ(c.out, lines);
  EXPECT_EQ(c.err, "");
}

// Each case gives the expected status and the start of each stream; an empty prefix means that
// stream must stay empty, which the emptiness comparisons below enforce.
TEST(RunCli, ParserAnswersComeBackAsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{"--version"}, 0, "sabrel 0.1.0-dev.4\n", ""},
      {{"--help"}, 0, "Run generative AI models with ONNX Runtime\n", ""},
      {{"help", "version"}, 0, "Print version and available execution providers\n", ""},
      {{}, 2, "", "Run generative AI models with ONNX Runtime\n"},
      {{"bogus"}, 2, "", "error: unrecognized subcommand 'bogus'\n"},
      {{"generate", "--model", "m"}, 2, "", "error: the following required arguments were not provided:\n"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Captured r = run(c.args);
    ASSERT_TRUE(r.status) << label << ": " << r.status.error().to_string();
    EXPECT_EQ(*r.status, c.status) << label;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << label << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << label << "\n" << r.err;
    EXPECT_EQ(r.out.empty(), c.out_prefix.empty()) << label;
    EXPECT_EQ(r.err.empty(), c.err_prefix.empty()) << label;
  }
}

// The zero queue depth is refused as the Result's error text, and neither stream receives
// anything.
TEST(RunCli, ServeReturnsItsStartUpErrors) {
  // Validation runs before any model loads or socket opens.
  Captured r = run({"serve", "--model", "models/demo", "--max-queue-depth", "0", "--addr", "127.0.0.1:1"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().to_string(), "max_queue_depth must be greater than zero");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(RunCli, ReportPrintsTheErrorLineAndReturnsOne) {
  std::vector<std::string> args = {"sabrel", "show", "nowhere"};
  ::testing::internal::CaptureStderr();
  // run_cli_and_report prints a command error as one "error: " line on stderr and turns it into
  // status 1.
  int status = sabrel::cli::run_cli_and_report(args);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "error: Invalid argument: model directory does not exist: nowhere\n");

  std::vector<std::string> bad = {"sabrel", "show"};
  ::testing::internal::CaptureStderr();
  // A usage error keeps the parser's status 2 rather than becoming 1.
  EXPECT_EQ(sabrel::cli::run_cli_and_report(bad), 2);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("error: the following required"));
}

// A path to a file names its parent directory, taken from the path as written; directories,
// directory links, dangling links and nonexistent paths pass through unchanged.
TEST(ModelPathRule, AFileStandsForItsDirectory) {
  fs::path root = fs::path(::testing::TempDir()) / "sabrel_model_path_rule";
  fs::remove_all(root);
  fs::create_directories(root / "model");
  std::ofstream(root / "model" / "inference_metadata.yaml") << "model: {}\n";
  // The link sits in root, so its parent is root even though its target lies in root/model.
  fs::create_symlink(root / "model" / "inference_metadata.yaml", root / "link.yaml");
  fs::create_symlink(root / "model", root / "dir-link");
  fs::create_symlink(root / "missing", root / "dangling");
  fs::path previous = fs::current_path();
  // Relative cases resolve against root, so the test moves there and moves back before deleting
  // it.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  std::ofstream("bare.yaml") << "x\n";
  struct Case {
    fs::path given, expected;
  } cases[] = {
      {root / "model" / "inference_metadata.yaml", root / "model"},
      {root / "link.yaml", root},  // the link's own parent, not its target's
      {root / "model", root / "model"},
      {root / "dir-link", root / "dir-link"},
      {root / "dangling", root / "dangling"},
      {root / "missing" / "x.yaml", root / "missing" / "x.yaml"},
      {"model/inference_metadata.yaml", "model"},
      {"bare.yaml", ""},  // empty parent: the loader reports the missing directory
      {"model", "model"},
  };
  for (const Case& c : cases) EXPECT_EQ(sabrel::cli::model_dir_from_arg(c.given), c.expected) << c.given;
  fs::current_path(previous);
  fs::remove_all(root);
}

// Colour needs a terminal; there, among the values tried, only NO_COLOR set to "1" turns it off.
TEST(Logging, ColourOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    std::optional<std::string_view> no_color;
    bool colour;
  } cases[] = {
      {true, std::nullopt, true},  {true, "", true},         {true, "1", false},
      {true, "\xff", true},        {false, std::nullopt, false}, {false, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sabrel::cli::log_colour(c.terminal, c.no_color), c.colour)
        << c.terminal << " " << (c.no_color ? *c.no_color : "(unset)");
}

// run_cli installs logging once per process. Each case runs in a fresh
// process so no earlier call has installed it already.
TEST(LoggingDeathTest, FilterComesFromTheFirstCallOnly) {
  // The threadsafe style re-runs the test binary for each death test, so each child starts with no
  // logging installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto first_call_decides = [] {
    std::vector<std::string> args = {"sabrel", "--version"};
    (void)std::freopen("/dev/null", "w", stdout);
    ::setenv("SABREL_LOG", "warn,sabrel_engine=debug", 1);
    (void)sabrel::cli::run_cli(args);
    ::setenv("SABREL_LOG", "trace", 1);
    (void)sabrel::cli::run_cli(args);
    // The second call asked for trace everywhere. Info being off for the server target and Trace
    // being off for the engine target show that the first filter is the one in force: warn by
    // default and debug for sabrel_engine.
    bool ok = !base::log::enabled(base::log::Level::Info, "sabrel_server::cli") &&
              base::log::enabled(base::log::Level::Warn, "sabrel_server::cli") &&
              base::log::enabled(base::log::Level::Debug, "sabrel_engine::engine") &&
              !base::log::enabled(base::log::Level::Trace, "sabrel_engine::engine");
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(first_call_decides(), ::testing::ExitedWithCode(0), "");

  auto invalid_falls_back_to_info = [] {
    std::vector<std::string> args = {"sabrel", "--version"};
    (void)std::freopen("/dev/null", "w", stdout);
    ::setenv("SABREL_LOG", "sabrel=loud", 1);
    (void)sabrel::cli::run_cli(args);
    // An unparsable filter leaves Info on and Debug off, the info default.
    bool ok = base::log::enabled(base::log::Level::Info, "sabrel_server::cli") &&
              !base::log::enabled(base::log::Level::Debug, "sabrel_server::cli");
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(invalid_falls_back_to_info(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
