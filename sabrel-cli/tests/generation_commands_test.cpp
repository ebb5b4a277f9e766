/*
 * Tests the generation commands without a real model. FakeGenerator replays fixed chunks and
 * records every request, and loader_of injects it through the GeneratorLoader seam. Standard
 * streams are temporary files, a pseudo-terminal, or a device that is always full. Output timing
 * is checked with written, which reads the file descriptor directly, so text still held in stdio's
 * buffer is not counted. That shows exactly when StreamedOutput and the REPL flush.
 */
#include "sabrel-cli/generation_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sabrel::cli::GenerateArgs;
using sabrel::cli::RunArgs;
using sabrel::cli::SamplingArgs;
using sabrel::cli::Streams;
using sabrel::cli::TextGenerator;
namespace engine = sabrel::engine;

// A model that answers every prompt with fixed chunks, and fails the prompt
// named `fail_on` after its chunks. Streaming stops at the first callback error, as the
// engine's does.
struct FakeModel {
  // By default the chunks concatenate to the same text as final_text, so a test that wants to tell
  // streamed output from the final text must change one of them.
  std::vector<std::string> chunks = {"Hel", "lo", "!"};
  std::string final_text = "Hello!";
  std::string fail_on = "\x01";
  std::function<void()> after_chunk;  // called after each chunk was handed over
  std::vector<engine::GenerateRequest> requests;
  std::vector<fs::path> loaded;
};

class FakeGenerator : public TextGenerator {
 public:
  explicit FakeGenerator(FakeModel& m) : m_(m) {}
  base::Result<engine::GenerationOutput> generate(engine::GenerateRequest request) override {
    // An empty callback makes the plain path record the request and fail exactly as the streaming
    // path does.
    return generate_stream(std::move(request), {});
  }
  base::Result<engine::GenerationOutput> generate_stream(engine::GenerateRequest request,
                                                         const engine::TokenCallback& on_token) override {
    m_.requests.push_back(request);
    const std::string prompt = std::get<engine::PromptText>(request.prompt).text;
    for (const std::string& c : m_.chunks) {
      if (on_token) {
        // A callback error is returned at once, so the remaining chunks and after_chunk are
        // skipped, like the failing-flush case expects.
        if (auto r = on_token(engine::TokenChunk{std::nullopt, c, 7}); !r) return std::unexpected(r.error());
      }
      if (m_.after_chunk) m_.after_chunk();
    }
    // The failure is checked only after every chunk has been handed over, so a streaming command
    // has already written them when the error arrives.
    if (prompt == m_.fail_on) return base::fail("decoder step failed");
    engine::GenerationOutput out;
    out.text = m_.final_text;
    return out;
  }

 private:
  FakeModel& m_;
};

sabrel::cli::GeneratorLoader loader_of(FakeModel& m) {
  // m is captured by reference, so it must outlive the loader. Each load records the directory it
  // was asked for and returns a new generator over the same shared model.
  return [&m](const fs::path& dir) -> base::Result<std::unique_ptr<TextGenerator>> {
    m.loaded.push_back(dir);
    return std::make_unique<FakeGenerator>(m);
  };
}

// Standard streams over temporary files.
struct Files {
  explicit Files(const std::string& input = "") {
    streams.in = std::tmpfile();
    streams.out = std::tmpfile();
    streams.err = std::tmpfile();
    // The input is written first and then rewound, so the command reads it from the start.
    std::fputs(input.c_str(), streams.in);
    std::rewind(streams.in);
  }
  ~Files() {
    for (std::FILE* f : {streams.in, streams.out, streams.err}) std::fclose(f);
  }
  // Flushes and rewinds first, so buffered output is included. This moves the file position, so it
  // is only used after the command has finished.
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
  }
  std::string out() const { return read(streams.out); }
  std::string err() const { return read(streams.err); }
  Streams streams;
};

std::vector<std::string> prompts(const FakeModel& m) {
  std::vector<std::string> out;
  for (const auto& r : m.requests) out.push_back(std::get<engine::PromptText>(r.prompt).text);
  return out;
}

TEST(GenerationRequest, FlagsReplaceOnlyTheirDefaults) {
  const engine::GenerateOptions defaults;
  // With no flags set, every option keeps the GenerateOptions default, and optional ones such as
  // seed stay absent.
  engine::GenerateRequest plain = sabrel::cli::build_request("Tell me", SamplingArgs{});
  EXPECT_EQ(plain.prompt, engine::Prompt(engine::PromptText{"Tell me"}));
  EXPECT_EQ(plain.options.max_new_tokens, 128u);
  EXPECT_EQ(plain.options.top_k, 0u);
  EXPECT_EQ(plain.options.temperature, 1.0f);
  EXPECT_EQ(plain.options.top_p, 1.0f);
  EXPECT_TRUE(plain.options.greedy);
  EXPECT_TRUE(plain.options.stop_on_eos);
  EXPECT_TRUE(plain.options.stop.empty());
  EXPECT_FALSE(plain.options.seed || plain.options.eos_token_id || plain.options.constraint);

  // Aggregate order: max_new_tokens, temperature, top_p, top_k, stop. Duplicate and empty stop
  // strings are kept in order, and each becomes one StopText.
  SamplingArgs flags{0, 0.5f, 0.9f, 40, {"ab", "", "cd", "ab"}};
  engine::GenerateRequest r = sabrel::cli::build_request(" spaced ", flags);
  EXPECT_EQ(std::get<engine::PromptText>(r.prompt).text, " spaced ");
  EXPECT_EQ(r.options.max_new_tokens, 0u);  // refused later, by the request's validation
  EXPECT_EQ(r.options.temperature, 0.5f);
  EXPECT_EQ(r.options.top_p, 0.9f);
  EXPECT_EQ(r.options.top_k, 40u);
  EXPECT_TRUE(r.options.greedy);  // the command line never samples at random
  EXPECT_EQ(r.options.min_p, defaults.min_p);
  EXPECT_EQ(r.options.repetition_penalty, defaults.repetition_penalty);
  const std::vector<engine::StopCondition> stops = {engine::StopText{"ab"}, engine::StopText{""},
                                                    engine::StopText{"cd"}, engine::StopText{"ab"}};
  EXPECT_EQ(r.options.stop, stops);
}

TEST(GenerateCommand, PrintsTheOutputOrTheStreamedPieces) {
  fs::path dir = fs::path(::testing::TempDir()) / "sabrel_generate_cmd";
  fs::create_directories(dir);
  // An empty metadata map is enough for the case that names this file to resolve to its directory.
  std::ofstream(dir / "inference_metadata.yaml") << "{}\n";
  struct Case {
    bool stream;
    fs::path model;
    std::string out;
  } cases[] = {
      {false, dir, "Hello!\n"},
      // The streamed text is the chunks' concatenation, not the final text.
      {true, dir / "inference_metadata.yaml", "Hello!\n"},
  };
  for (const Case& c : cases) {
    FakeModel m;
    m.final_text = "final";
    Files f;
    GenerateArgs args{c.model, SamplingArgs{}, c.stream, "Hi"};
    auto r = sabrel::cli::generate_command(args, loader_of(m), f.streams);
    ASSERT_TRUE(r) << r.error().to_string();
    // Without streaming, the final text is printed. With streaming, the chunks are printed. Either
    // way a single line feed follows.
    EXPECT_EQ(f.out(), c.stream ? "Hello!\n" : "final\n");
    EXPECT_EQ(f.err(), "");
    EXPECT_EQ(m.loaded, std::vector<fs::path>{dir});  // a file inside stands for its directory
    EXPECT_EQ(prompts(m), std::vector<std::string>{"Hi"});
  }
  fs::remove_all(dir);
}

TEST(GenerateCommand, FailuresKeepWhatWasAlreadyWritten) {
  FakeModel m;
  Files f;
  auto failing_load = [](const fs::path&) -> base::Result<std::unique_ptr<TextGenerator>> {
    // Context is placed before the cause, joined by ": ", in to_string.
    return std::unexpected(base::Error("model directory does not exist: x").context("Failed to resolve model directory"));
  };
  auto r = sabrel::cli::generate_command(GenerateArgs{"x", {}, true, "Hi"}, failing_load, f.streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to resolve model directory: model directory does not exist: x");
  EXPECT_EQ(f.out(), "");

  // A generation that fails part-way leaves its pieces without the closing line feed.
  m.fail_on = "boom";
  m.chunks = {"partial"};
  Files g;
  r = sabrel::cli::generate_command(GenerateArgs{"x", {}, true, "boom"}, loader_of(m), g.streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "decoder step failed");
  EXPECT_EQ(g.out(), "partial");
}

TEST(GenerateCommand, AFailedFlushEndsTheGeneration) {
  // Every write to /dev/full fails with ENOSPC once stdio flushes, so both the streaming and the
  // plain mode must surface the same error instead of dropping it.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  FakeModel m;
  Streams streams{stdin, full, stderr};
  auto r = sabrel::cli::generate_command(GenerateArgs{"x", {}, true, "Hi"}, loader_of(m), streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not write to standard output: No space left on device (os error 28)");
  r = sabrel::cli::generate_command(GenerateArgs{"x", {}, false, "Hi"}, loader_of(m), streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not write to standard output: No space left on device (os error 28)");
  std::fclose(full);
}

// With a 5 ms interval, 4 ms is too early and 5 ms flushes, because the comparison is >=. A line
// feed anywhere in a piece flushes at once, and even an empty piece flushes once the interval has
// passed.
TEST(StreamedOutput, TerminalsGetEveryPieceOthersALineOrAnIntervalAtATime) {
  using std::chrono::milliseconds;
  struct Case {
    bool terminal;
    std::string_view piece;
    milliseconds since_flush;
    bool flushed;
  } cases[] = {
      {true, "tok", milliseconds(0), true},
      {true, "", milliseconds(0), true},
      {false, "tok", milliseconds(0), false},
      {false, "tok", milliseconds(4), false},
      {false, "tok", milliseconds(5), true},
      {false, "a\nb", milliseconds(0), true},
      {false, "\n", milliseconds(1), true},
      {false, "", milliseconds(9), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sabrel::cli::StreamedOutput::flush_due(c.terminal, c.piece, c.since_flush, milliseconds(5)), c.flushed)
        << c.terminal << " '" << c.piece << "' " << c.since_flush.count();
  }
}

// What has reached the file behind `f`, without what waits in its buffer.
std::string written(std::FILE* f) {
  std::string text;
  char buf[256];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(::fileno(f), buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
  return text;
}

// With an hour's interval, only "Hel" goes out at first, because there has been no flush yet. "lo"
// and " wor" wait. "ld\nNext" holds a line feed, so the whole buffer goes out, "Next" included.
// With a zero interval every piece passes the >= test.
TEST(GenerateCommand, StreamedPiecesReachAFileByLineOrIntervalAndNothingIsLost) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds interval;
    std::vector<std::string> seen;  // the file's text after each piece
  } cases[] = {
      // The first piece goes out at once; then only a line's end does, and
      // the command's final flush brings the rest.
      {1h, {"Hel", "Hel", "Hel", "Hello world\nNext", "Hello world\nNext"}},
      {0ns, {"Hel", "Hello", "Hello wor", "Hello world\nNext", "Hello world\nNext line"}},
  };
  for (const Case& c : cases) {
    FakeModel m;
    m.chunks = {"Hel", "lo", " wor", "ld\nNext", " line"};
    Files f;
    f.streams.flush_interval = c.interval;
    std::vector<std::string> seen;
    m.after_chunk = [&] { seen.push_back(written(f.streams.out)); };
    auto r = sabrel::cli::generate_command(GenerateArgs{"x", {}, true, "Hi"}, loader_of(m), f.streams);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(seen, c.seen) << c.interval.count();
    // The command's final flush adds the closing line feed.
    EXPECT_EQ(written(f.streams.out), "Hello world\nNext line\n");
  }
}

TEST(GenerateCommand, ATerminalSeesEveryStreamedPieceAtOnce) {
  int controller = -1, terminal = -1;
  // A pseudo-terminal makes is_terminal true. The hour-long interval shows that the flushes here
  // come from the terminal rule, not from time.
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);  // the bytes as written, line feeds included
  ::tcsetattr(terminal, TCSANOW, &raw);
  std::FILE* out = ::fdopen(terminal, "w");
  ASSERT_NE(out, nullptr);
  std::string shown;
  // What the terminal has received once `expected` arrived, or after a second.
  auto read_until = [&](const std::string& expected) {
    pollfd p{controller, POLLIN, 0};
    char buf[256];
    // Waits up to one second per poll and stops once as many bytes as expected have arrived, so a
    // piece held in the buffer shows up as a shorter text.
    while (shown.size() < expected.size() && ::poll(&p, 1, 1000) > 0) {
      const ssize_t n = ::read(controller, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  };
  FakeModel m;
  m.chunks = {"Hel", "lo", " wor", "ld"};
  std::vector<std::string> seen;
  std::string sent;
  size_t next = 0;
  // After each chunk, the text sent so far is extended and the test waits until the terminal has
  // received it.
  m.after_chunk = [&] { seen.push_back(read_until(sent += m.chunks[next++])); };
  Streams streams{stdin, out, stderr, std::chrono::hours(1)};
  auto r = sabrel::cli::generate_command(GenerateArgs{"x", {}, true, "Hi"}, loader_of(m), streams);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "Hello", "Hello wor", "Hello world"}));
  EXPECT_EQ(read_until("Hello world\n"), "Hello world\n");
  std::fclose(out);
  ::close(controller);
}

// The ">>> " prompt and the answer's end reach the file before the next line is read. The
// hour-long interval holds back "y" and the second answer's "x" until that flush.
TEST(ReplCommand, AnAnswerIsWrittenOutBeforeTheNextPromptIsRead) {
  FakeModel m;
  m.chunks = {"x", "y"};
  Files f("a\nb\n");
  f.streams.flush_interval = std::chrono::hours(1);
  std::vector<std::string> seen;
  m.after_chunk = [&] { seen.push_back(written(f.streams.out)); };
  auto r = sabrel::cli::repl_command(RunArgs{"model", {}}, loader_of(m), f.streams);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{">>> x", ">>> x", ">>> xy\n>>> ", ">>> xy\n>>> "}));
  EXPECT_EQ(written(f.streams.out), ">>> xy\n>>> xy\n>>> ");
}

// The banner goes to standard error. When input ends, a line feed follows the banner, but an empty
// line ends the session without one. Trailing carriage returns are removed from a prompt.
TEST(ReplCommand, OnePromptPerLineUntilAnEmptyLineOrTheEnd) {
  const std::string banner(sabrel::cli::kReplBanner);
  struct Case {
    std::string input;
    std::vector<std::string> prompts;
    std::string out;
    std::string err;
  } cases[] = {
      {"hello\nworld\n", {"hello", "world"}, ">>> ab\n>>> ab\n>>> ", banner + "\n"},
      {"hi\n\nnot read\n", {"hi"}, ">>> ab\n>>> ", banner},
      {"", {}, ">>> ", banner + "\n"},
      {"\n", {}, ">>> ", banner},
      // Spaces and tabs stay part of the prompt; a line of a carriage return
      // and a line feed is an empty line.
      {"  \n\t x \r\r\n\r\nnot read\n", {"  ", "\t x "}, ">>> ab\n>>> ab\n>>> ", banner},
      // A last line without a line feed is still a prompt.
      {"first\nlast", {"first", "last"}, ">>> ab\n>>> ab\n>>> ", banner + "\n"},
  };
  for (const Case& c : cases) {
    FakeModel m;
    m.chunks = {"a", "b"};
    Files f(c.input);
    // The aggregate sets only top_k, to 3, and it must reach every request of the session.
    auto r = sabrel::cli::repl_command(RunArgs{"model", SamplingArgs{{}, {}, {}, 3, {}}}, loader_of(m), f.streams);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(prompts(m), c.prompts) << c.input;
    EXPECT_EQ(f.out(), c.out) << c.input;
    EXPECT_EQ(f.err(), c.err) << c.input;
    for (const auto& req : m.requests) EXPECT_EQ(req.options.top_k, 3u);
  }
}

TEST(ReplCommand, AFailedGenerationEndsTheSession) {
  FakeModel m;
  m.fail_on = "bad";
  Files f("good\nbad\nnever\n");
  auto r = sabrel::cli::repl_command(RunArgs{"model", {}}, loader_of(m), f.streams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "decoder step failed");
  EXPECT_EQ(prompts(m), (std::vector<std::string>{"good", "bad"}));
  // The failed answer's chunks stay written without a closing line feed, and the line after the
  // failing prompt is never read.
  EXPECT_EQ(f.out(), ">>> Hello!\n>>> Hello!");

  // A model that does not load fails before the banner.
  Files g("hi\n");
  auto failing_load = [](const fs::path&) -> base::Result<std::unique_ptr<TextGenerator>> {
    return base::fail("no model");
  };
  r = sabrel::cli::repl_command(RunArgs{"model", {}}, failing_load, g.streams);
  ASSERT_FALSE(r);
  // A load failure happens before the banner, so neither stream gets any text.
  EXPECT_EQ(g.out() + g.err(), "");
}

}  // namespace
