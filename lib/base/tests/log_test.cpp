/*
 * Tests the logging filter, line formatter, capture and install calls of base::log through their
 * public interface. Filters are built from directive text and queried with a level and a target
 * path. Malformed text makes parse fail, while from_env falls back to an Info filter. Formatting
 * takes a fixed timestamp so the expected line can be compared exactly. The install test expects
 * the first install to succeed and a second one to be refused.
 */
#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using base::log::Filter;
using base::log::Level;

// Each case pairs one directive string with one query. "warn,sabrel_ort=debug" gives a default
// level plus a per-target override. The two sabrel_ort rules expect the more specific path to win
// for sabrel_ort::env, while sabrel_ort::session stays at error, so Warn is off. "sabrel" is
// expected not to match "sabrel_ort", and "DEBUG" is expected to parse like "debug".
TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "sabrel_ort::session", true},
      {"info", Level::Debug, "sabrel_ort::session", false},
      {"warn,sabrel_ort=debug", Level::Debug, "sabrel_ort::session", true},
      {"warn,sabrel_ort=debug", Level::Info, "sabrel_server::registry", false},
      {"warn,sabrel_ort=debug", Level::Warn, "sabrel_server::registry", true},
      {"sabrel_ort::session=trace", Level::Trace, "sabrel_ort::session", true},
      {"sabrel_ort::session=trace", Level::Error, "sabrel_server", false},  // nothing else is on
      {"sabrel_ort=error,sabrel_ort::env=debug", Level::Debug, "sabrel_ort::env", true},
      {"sabrel_ort=error,sabrel_ort::env=debug", Level::Warn, "sabrel_ort::session", false},
      {"sabrel=debug", Level::Debug, "sabrel_ort", false},  // prefixes match whole path segments
      {"DEBUG", Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
}

TEST(LogFilter, MalformedFallsBackToInfo) {
  // An empty string, a missing target, an unknown level name and a space inside a target are each
  // expected to make parse fail.
  for (const char* bad : {"", "=info", "x=loud", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
  ::setenv("SABREL_LOG_TEST_VAR", "x=loud", 1);
  // "x=loud" is malformed, so the filter falls back to Info for every target: Info is on and Debug
  // is off.
  Filter f = Filter::from_env("SABREL_LOG_TEST_VAR");
  EXPECT_TRUE(f.enabled(Level::Info, "a"));
  EXPECT_FALSE(f.enabled(Level::Debug, "a"));
  ::unsetenv("SABREL_LOG_TEST_VAR");
}

TEST(LogFormat, LineCarriesLevelTargetMessageAndFields) {
  // As the expected line shows, a string field is printed in quotes, an integer as a bare number,
  // and Field::display as bare text.
  base::log::Field fields[] = {{"model", "demo"}, {"rows", 4}, base::log::Field::display("addr", "127.0.0.1:8080")};
  base::log::Event e{Level::Warn, "sabrel_ort::session", "falling back to CPU", fields};
  EXPECT_EQ(base::log::StdoutSink::format(e, false, "2026-01-02T03:04:05.000000Z"),
            "2026-01-02T03:04:05.000000Z  WARN sabrel_ort::session: falling back to CPU model=\"demo\" rows=4 "
            "addr=127.0.0.1:8080\n");
  // With colour on, only the presence of an ANSI escape introducer is checked, not the exact
  // codes.
  std::string coloured = base::log::StdoutSink::format(e, true, "t");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogCapture, SeesEventsFromEveryThread) {
  base::log::CaptureLog capture;
  std::thread t([] { base::log::debug("sabrel_engine::engine", "from a worker", {{"n", 3}}); });
  // Joining before the main thread logs fixes the order, so the worker's event is expected at
  // index 0.
  t.join();
  base::log::info("sabrel_server::registry", "loaded model", {{"id", "m"}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "sabrel_engine::engine");
  // Field values read back as text: the integer 3 becomes "3".
  EXPECT_EQ(events[0].field("n")->value, "3");
  // contains must match the level as well as the text: "loaded" is found at Info but not at Warn.
  EXPECT_TRUE(capture.contains(Level::Info, "loaded"));
  EXPECT_FALSE(capture.contains(Level::Warn, "loaded"));
}

TEST(LogInstall, SecondInstallIsRefused) {
  struct Null : base::log::Sink {
    void write(const base::log::Event&) override {}
  };
  auto f = Filter::parse("error");
  bool first = base::log::install(*f, std::make_shared<Null>());
  EXPECT_TRUE(first);
  // The refused second install carries a default Filter. The next line expects the first filter,
  // "error", to stay in force.
  EXPECT_FALSE(base::log::install(Filter(), std::make_shared<Null>()));
  EXPECT_FALSE(base::log::enabled(Level::Info, "x"));
}

}  // namespace
