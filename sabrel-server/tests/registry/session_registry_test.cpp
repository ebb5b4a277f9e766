#include "sabrel-server/registry/session_registry.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace sabrel::server {
namespace {

using Opt = std::optional<uint64_t>;

// The engine session of a registry result, failing the test on an error.
Opt value(const base::Result<std::optional<StoredSession>>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r || !*r) return Opt();
  return (*r)->engine_session;
}

struct Fixture {
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  uint64_t active() const { return metrics->gauge(Gauge::SessionsActive); }
};

TEST(SessionRegistry, EvictsLeastRecentlyUsed) {
  Fixture f;
  SessionRegistry sessions(2, f.metrics);
  EXPECT_EQ(value(sessions.insert("A", {10})), Opt());
  EXPECT_EQ(f.active(), 1u);
  EXPECT_EQ(value(sessions.insert("B", {11})), Opt());
  EXPECT_EQ(f.active(), 2u);
  EXPECT_EQ(value(sessions.touch("A")), Opt(10));
  EXPECT_EQ(value(sessions.touch("unknown")), Opt());  // moves nothing
  EXPECT_EQ(value(sessions.insert("C", {12})), Opt(11));  // B is the oldest
  EXPECT_EQ(f.active(), 2u);
  EXPECT_EQ(value(sessions.touch("B")), Opt());
  EXPECT_EQ(value(sessions.touch("A")), Opt(10));
  EXPECT_EQ(value(sessions.touch("C")), Opt(12));
  // Overwriting an id keeps the count and does not hand the old engine session back.
  EXPECT_EQ(value(sessions.insert("C", {13})), Opt(10));
  EXPECT_EQ(value(sessions.touch("C")), Opt(13));
  EXPECT_EQ(f.active(), 2u);
}

TEST(SessionRegistry, RemoveLowersTheGaugeOnlyForKnownIds) {
  Fixture f;
  SessionRegistry sessions(4, f.metrics);
  ASSERT_TRUE(sessions.insert("sess-0123456789abcdef", {1}));
  ASSERT_TRUE(sessions.insert("own-id", {2}));
  EXPECT_EQ(value(sessions.remove("missing")), Opt());
  EXPECT_EQ(f.active(), 2u);
  EXPECT_EQ(value(sessions.remove("own-id")), Opt(2));
  EXPECT_EQ(f.active(), 1u);
  EXPECT_EQ(value(sessions.remove("own-id")), Opt());
  EXPECT_EQ(f.active(), 1u);
  EXPECT_EQ(*sessions.redacted_ids(), std::vector<std::string>{"sess-01234567\u2026"});
}

TEST(SessionRegistry, RedactedIdsAreSorted) {
  Fixture f;
  SessionRegistry sessions(8, f.metrics);
  EXPECT_EQ(*sessions.redacted_ids(), std::vector<std::string>{});
  for (const char* id : {"sess-ffff0000aaaa", "client", "sess-12", "sess-", "SESS-abc"}) ASSERT_TRUE(sessions.insert(id, {1}));
  // Byte order: the ellipsis (0xE2 ...) sorts after every hexadecimal digit.
  std::vector<std::string> want = {"[redacted]", "[redacted]", "sess-12\u2026", "sess-ffff0000\u2026", "sess-\u2026"};
  EXPECT_EQ(*sessions.redacted_ids(), want);
}

// A store only while the id holds nothing or what the caller saw; otherwise
// the session stored meanwhile is handed back and marked used.
TEST(SessionRegistry, InsertIfUnchangedKeepsWhatAnotherRequestStored) {
  // Two owners, told apart as the store tells them: by what owns them (the
  // store never looks at a model).
  auto one = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  const auto owner_one = std::shared_ptr<LoadedModel>(one, nullptr);
  const auto owner_other = std::shared_ptr<LoadedModel>(other, nullptr);
  struct Case {
    const char* name;
    std::optional<StoredSession> present;  // stored under "A" before the call
    std::optional<StoredSession> seen;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"new id", std::nullopt, std::nullopt, true},
      {"removed meanwhile", std::nullopt, StoredSession{5, owner_one}, true},
      {"unchanged", StoredSession{5, owner_one}, StoredSession{5, owner_one}, true},
      {"stored meanwhile", StoredSession{5, owner_one}, std::nullopt, false},
      {"replaced meanwhile", StoredSession{6, owner_one}, StoredSession{5, owner_one}, false},
      {"same number, other model", StoredSession{5, owner_other}, StoredSession{5, owner_one}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SessionRegistry sessions(2, f.metrics);
    if (c.present) {
      ASSERT_TRUE(sessions.insert("A", *c.present));
    }
    ASSERT_TRUE(sessions.insert("B", {3}));
    auto outcome = sessions.insert_if_unchanged("A", c.seen, {9});
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->stored, c.stored);
    EXPECT_EQ(f.active(), 2u);
    EXPECT_EQ(value(sessions.touch("A")), Opt(c.stored ? 9 : c.present->engine_session));
    if (!c.stored) {
      ASSERT_TRUE(outcome->current);
      EXPECT_EQ(outcome->current->engine_session, c.present->engine_session);
      // Handed back as used: "B" is now the least recently used.
      EXPECT_EQ(value(sessions.insert("C", {4})), Opt(3));
    }
  }
}

TEST(SessionRegistry, PoisonedLockFailsEveryOperation) {
  Fixture f;
  SessionRegistry sessions(2, f.metrics);
  ASSERT_TRUE(sessions.insert("A", {1}));
  SessionRegistry copy = sessions;  // copies share the store and its lock
  copy.poison_for_testing();
  const std::string poisoned = "session registry mutex poisoned";
  EXPECT_EQ(sessions.insert("B", {2}).error().to_string(), poisoned);
  EXPECT_EQ(sessions.touch("A").error().to_string(), poisoned);
  EXPECT_EQ(sessions.remove("A").error().to_string(), poisoned);
  EXPECT_EQ(sessions.insert_if_unchanged("A", std::nullopt, {2}).error().to_string(), poisoned);
  EXPECT_EQ(sessions.redacted_ids().error().to_string(), poisoned);
  EXPECT_EQ(f.active(), 1u);
}

TEST(SessionIds, FreshIdsAreHexAndRedactToTheirFirstEightDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_session_id();
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_EQ(id->size(), 37u);
    ASSERT_TRUE(id->starts_with("sess-"));
    for (char c : id->substr(5)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    EXPECT_EQ(redact_session_id(*id), id->substr(0, 13) + "\u2026");
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SessionIds, Redaction) {
  struct Case {
    const char* id;
    const char* shown;
  } cases[] = {
      {"sess-ab", "sess-ab\u2026"}, {"sess-", "sess-\u2026"},  {"sess", "[redacted]"},
      {"Sess-abcdef", "[redacted]"}, {"", "[redacted]"},      {"sess-0123456789", "sess-01234567\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_session_id(c.id), c.shown) << c.id;
}

}  // namespace
}  // namespace sabrel::server
