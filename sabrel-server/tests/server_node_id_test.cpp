/*
 * Tests default_node_id, which takes a lookup of environment variables and a source of random
 * bytes. A trimmed, non-blank HOSTNAME wins, then a trimmed COMPUTERNAME. Otherwise the id is
 * "node-" plus 16 hex digits of random bytes, or plain "node" if the byte source fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "sabrel-server/server_node_id.h"

namespace sabrel::server {
namespace {

TEST(DefaultNodeId, HostNameRulesAndRandomFallback) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;  // nullptr: a generated id
  };
  const std::vector<Case> cases = {
      {{{"HOSTNAME", "box-1"}}, "box-1"},
      {{{"HOSTNAME", "  box-1\t"}, {"COMPUTERNAME", "win"}}, "box-1"},
      {{{"COMPUTERNAME", " win "}}, "win"},
      {{{"HOSTNAME", "   "}, {"COMPUTERNAME", "win"}}, nullptr},  // set but blank: no fallback
      {{{"HOSTNAME", "\xff\xfe"}}, nullptr},
      {{}, nullptr},
  };
  auto fixed = [](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0x0f * (i + 1));
    return true;
  };
  for (const Case& c : cases) {
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(default_node_id(env, fixed), c.expected ? c.expected : "node-0f1e2d3c4b5a6978");
    if (!c.expected) {
      // When no name applies and the byte source returns false, the id has no random suffix.
      EXPECT_EQ(default_node_id(env, [](unsigned char*, size_t) { return false; }), "node");
    }
  }
}

TEST(DefaultNodeId, GeneratedIdsDifferBetweenCalls) {
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  std::string a = default_node_id(none, os_random_bytes), b = default_node_id(none, os_random_bytes);
  EXPECT_TRUE(std::regex_match(a, std::regex("node-[0-9a-f]{16}"))) << a;
  // Two OS draws of 64 bits almost never collide, so equal ids point to a fixed or unused byte
  // source.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sabrel::server
