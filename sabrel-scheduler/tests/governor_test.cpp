/*
 * Tests HostGovernor from the outside: resolving one tier's limit against a capacity provider,
 * deriving the KV page budget from a VRAM limit, fixed reservations and page geometry, building a
 * governor from three tiers, reporting snapshots, and moving the VRAM limit at run time. Most
 * cases pin exact byte counts and the full error values and texts, so a change to rounding, check
 * order or wording fails here. The ByteLedger a governor hands out is shared: set_vram_limit
 * changes its capacity while reservations made through it stay, and the last test drives both from
 * several threads.
 */
#include "sabrel-scheduler/governor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace sabrel::scheduler;
constexpr uint64_t GiB = 1073741824ull;
// Largest u64, used to reach the overflow paths and the unbounded-ledger path.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Shared provider with a fixed total and availability, in the form HostGovernor::create takes.
std::shared_ptr<const CapacityProvider> fixed(uint64_t total, uint64_t available) {
  return std::make_shared<FixedCapacity>(total, available);
}
// A tier that reports all of its capacity as available, so nothing counts as used.
std::shared_ptr<const CapacityProvider> fixed(uint64_t total) { return fixed(total, total); }

// A provider whose availability a test can move.
class MovingCapacity final : public CapacityProvider {
 public:
  // Starts with everything available; set_available moves it later.
  explicit MovingCapacity(uint64_t total) : total_(total), available_(total) {}
  uint64_t total_bytes() const override { return total_; }
  // available_ is atomic so the test thread can move it while the governor reads it in snapshot
  // without a data race.
  uint64_t available_bytes() const override { return available_.load(); }
  void set_available(uint64_t v) { available_ = v; }

 private:
  uint64_t total_;
  std::atomic<uint64_t> available_;
};

// Each case resolves one limit against a provider whose total and availability are equal. Byte
// limits are clamped to the total, and auto resolves per tier: 0.9f of VRAM, a quarter of host RAM
// (2 GiB of 8 GiB) and all of disk spill. 0.9f is a float, so 16 GiB gives 15461881856 rather than
// exactly 0.9 times 17179869184. Half of 3 bytes is 1.5, which rounds to 2.
TEST(HostGovernor, ResolvesOneTier) {
  struct Case {
    const char* name;
    ResourceLimit limit;
    uint64_t total;
    const char* tier;
    uint64_t bytes;
  } cases[] = {
      {"bytes above the total", ResourceLimit::of_bytes(20 * GiB), 16 * GiB, "vram", 16 * GiB},
      {"bytes below the total", ResourceLimit::of_bytes(4096), 16 * GiB, "vram", 4096},
      {"half", ResourceLimit::of_fraction(0.5f), 16 * GiB, "vram", 8589934592ull},
      {"auto vram is the single-precision 0.9", ResourceLimit::automatic(), 16 * GiB, "vram", 15461881856ull},
      {"auto host RAM", ResourceLimit::automatic(), 8 * GiB, "host RAM", 2147483648ull},
      {"auto disk spill", ResourceLimit::automatic(), 16 * GiB, "disk spill", 16 * GiB},
      {"ties away from zero", ResourceLimit::of_fraction(0.5f), 3, "vram", 2},
      {"zero", ResourceLimit::of_fraction(0.0f), 16 * GiB, "vram", 0},
      {"whole of the largest", ResourceLimit::of_fraction(1.0f), kMax, "vram", kMax},
  };
  for (const auto& c : cases) {
    FixedCapacity provider(c.total, c.total);
    auto r = HostGovernor::resolve_tier(c.limit, provider, c.tier);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.bytes) << c.name;
  }

  // Fractions above 1, below 0, NaN or infinite are refused. The error carries the tier name and
  // the value's printed form as given in text.
  struct Bad {
    float fraction;
    const char* text;
  } bad[] = {{1.5f, "1.5"},
             {std::numeric_limits<float>::quiet_NaN(), "NaN"},
             {-0.1f, "-0.1"},
             {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& b : bad) {
    FixedCapacity provider(16 * GiB, 16 * GiB);
    auto r = HostGovernor::resolve_tier(ResourceLimit::of_fraction(b.fraction), provider, "vram");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), GovernorError::invalid_fraction("vram", b.text));
  }
  FixedCapacity provider(1, 1);
  // The full message names the tier, the value and the three accepted kinds.
  EXPECT_EQ(HostGovernor::resolve_tier(ResourceLimit::of_fraction(1.5f), provider, "host RAM").error().to_string(),
            "invalid host RAM resource fraction 1.5: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a "
            "valid fraction, or ResourceLimit::Auto");
}

TEST(HostGovernor, DerivesTheKvBudget) {
  // 10000 minus 500 + 300 + 200 of fixed reservations leaves 9000 bytes. With 1000-byte pages of
  // 16 tokens that is 9 pages and 144 tokens, and the budget also records the page size.
  auto ok = HostGovernor::derive_kv_budget(10000, {500, 300, 200}, {1000, 16});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (KvBudget{9000, 9, 144, 1000}));

  // Each failure reports the requested limit and the least that would work, which is the fixed
  // total plus one page, e.g. 900 + 200 = 1100. A fixed part over the limit is reported even when
  // the page is zero bytes. A zero-byte page under a limit that covers the fixed part has its own
  // message, with the fixed total as the minimum. Overflow is caught at three steps: summing the
  // reservations, adding one page, and multiplying pages by tokens per page.
  struct Case {
    const char* name;
    uint64_t limit;
    FixedReservations fixed;
    PageGeometry geometry;
    GovernorError error;
  } cases[] = {
      {"remaining bytes hold no page", 1000, {900, 0, 0}, {200, 16},
       GovernorError::cannot_satisfy_lowered_limit(1000, 1100, "the remaining 100 B cannot hold one 200 B KV page")},
      {"fixed part alone exceeds the limit", 1000, {1000, 100, 100}, {50, 16},
       GovernorError::cannot_satisfy_lowered_limit(
           1000, 1250, "fixed model weights, activations, and runtime overhead reserve 1200 B")},
      {"zero-byte page", 1000, {100, 0, 0}, {0, 16},
       GovernorError::cannot_satisfy_lowered_limit(
           1000, 100, "the model reports a zero-byte KV page, so no valid page budget can be derived")},
      {"zero-byte page under the fixed part", 50, {100, 0, 0}, {0, 16},
       GovernorError::cannot_satisfy_lowered_limit(
           50, 100, "fixed model weights, activations, and runtime overhead reserve 100 B")},
      {"reservations overflow", kMax, {kMax, 1, 0}, {1, 1},
       GovernorError::budget_arithmetic_overflow("summing model weights, activations, and runtime overhead",
                                                 "the fixed VRAM reservations exceed the representable byte range")},
      {"one page overflows", kMax, {kMax, 0, 0}, {1, 1},
       GovernorError::budget_arithmetic_overflow("adding one KV page to the fixed VRAM reservations",
                                                 "even the one-page minimum exceeds the representable byte range")},
      {"tokens overflow", kMax, {0, 0, 0}, {1, 2},
       GovernorError::budget_arithmetic_overflow(
           "multiplying KV pages by tokens per page",
           "18446744073709551615 pages at 2 tokens per page exceed the representable token range")},
  };
  for (const auto& c : cases) {
    auto r = HostGovernor::derive_kv_budget(c.limit, c.fixed, c.geometry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // to_string joins the numbers, the reason and the suggested minimum into one sentence.
  EXPECT_EQ(cases[0].error.to_string(),
            "cannot satisfy lowered resource limit: requested 1000 B, but at least 1100 B is required; the remaining "
            "100 B cannot hold one 200 B KV page; raise the limit to at least 1100 B or reduce the model's fixed "
            "memory/KV page requirements");
  // A zero fixed part and 1-byte pages give kMax pages, and doubling that for 2 tokens per page is
  // the overflowing product the text names.
  EXPECT_EQ(cases[6].error.to_string(),
            "cannot derive a valid resource budget because multiplying KV pages by tokens per page overflowed u64; "
            "18446744073709551615 pages at 2 tokens per page exceed the representable token range; reduce the "
            "configured ceiling, fixed reservations, KV page size, or tokens per page");
}

// create takes the three configured limits, providers for VRAM, host RAM and disk spill, the fixed
// reservations and the page geometry. Every invalid limit here is 2.0, so the tier named in each
// error shows which check ran first: disk provider presence, then the disk tier, then VRAM, then
// host RAM, then the KV budget.
TEST(HostGovernor, ConstructionResolvesTiersInOrder) {
  const ResourceLimit bad = ResourceLimit::of_fraction(2.0f);
  // The disk tier is checked first: without its provider, nothing else is looked at.
  auto no_disk = HostGovernor::create({bad, bad, ResourceLimit::automatic()}, fixed(GiB), fixed(GiB), nullptr, {},
                                      {100, 1});
  ASSERT_FALSE(no_disk);
  EXPECT_EQ(no_disk.error(), GovernorError::missing_disk_capacity_provider());
  EXPECT_EQ(no_disk.error().to_string(),
            "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
            "provider or set disk_spill_limit to None");
  auto disk_bad = HostGovernor::create({bad, bad, bad}, fixed(GiB), fixed(GiB), fixed(GiB), {}, {100, 1});
  EXPECT_EQ(disk_bad.error().tier, "disk spill");
  // A disk limit of nullopt turns spill off, so a null disk provider is then accepted.
  auto vram_bad = HostGovernor::create({bad, bad, std::nullopt}, fixed(GiB), fixed(GiB), nullptr, {}, {100, 1});
  EXPECT_EQ(vram_bad.error().tier, "vram");
  auto host_bad = HostGovernor::create({ResourceLimit::automatic(), bad, std::nullopt}, fixed(GiB), fixed(GiB),
                                       nullptr, {}, {100, 1});
  EXPECT_EQ(host_bad.error().tier, "host RAM");
  // 900 fixed bytes and a 200-byte page need 1100, more than the 1000-byte VRAM limit.
  auto no_room = HostGovernor::create({ResourceLimit::of_bytes(1000), ResourceLimit::automatic(), std::nullopt},
                                      fixed(GiB), fixed(GiB), nullptr, {900, 0, 0}, {200, 16});
  EXPECT_EQ(no_room.error().kind, GovernorError::Kind::CannotSatisfyLoweredLimit);
}

// Host RAM is read live from the provider: used is total minus available, limit is the resolved
// tier, and headroom is limit minus used. VRAM usage comes from the ledger instead, whose capacity
// is the KV budget (10000 - 1000 = 9000), not the configured VRAM bytes.
TEST(HostGovernor, SnapshotReportsLimitsAndUsage) {
  auto host = std::make_shared<MovingCapacity>(8 * GiB);
  const ResourceLimits limits{ResourceLimit::of_bytes(10000), ResourceLimit::automatic(), std::nullopt};
  auto g = HostGovernor::create(limits, fixed(16 * GiB), host, nullptr, {1000, 0, 0}, {1000, 16});
  ASSERT_TRUE(g);
  // These 3000 reserved bytes appear as VRAM used in the snapshot.
  ASSERT_TRUE(g->ledger()->reserve(3000));
  host->set_available(7 * GiB);

  GovernorSnapshot s = g->snapshot();
  EXPECT_EQ(s.configured_limits, limits);
  // Auto host RAM on an 8 GiB tier resolves to 2 GiB; disk spill stays unset.
  EXPECT_EQ(s.resolved_limits, (ResolvedLimits{10000, 2 * GiB, std::nullopt}));
  EXPECT_EQ(s.derived_kv_budget, (KvBudget{9000, 9, 144, 1000}));
  EXPECT_EQ(s.vram, (ResourceUsage{3000, 9000, 6000}));
  EXPECT_EQ(s.host_ram, (ResourceUsage{GiB, 2 * GiB, GiB}));
  EXPECT_FALSE(s.disk_spill.has_value());

  host->set_available(5 * GiB);  // more used than the limit: no headroom, never negative
  EXPECT_EQ(g->snapshot().host_ram, (ResourceUsage{3 * GiB, 2 * GiB, 0}));
  host->set_available(9 * GiB);  // more available than the total counts as nothing used
  EXPECT_EQ(g->snapshot().host_ram.used, 0u);

  // Disk spill at 0.5 of 16 GiB is 8 GiB. With 12 GiB of 16 GiB available, 4 GiB is used and 4 GiB
  // of headroom remains.
  auto with_disk = HostGovernor::create({ResourceLimit::automatic(), ResourceLimit::automatic(),
                                         ResourceLimit::of_fraction(0.5f)},
                                        fixed(16 * GiB), fixed(8 * GiB), fixed(16 * GiB, 12 * GiB), {}, {1000, 16});
  ASSERT_TRUE(with_disk);
  EXPECT_EQ(with_disk->snapshot().resolved_limits.disk_spill_bytes, 8 * GiB);
  EXPECT_EQ(with_disk->snapshot().disk_spill, (ResourceUsage{4 * GiB, 8 * GiB, 4 * GiB}));
}

TEST(HostGovernor, VramLimitChangesMoveTheLedgerCapacity) {
  // A limit of 10000 with 1000 fixed bytes gives a ledger capacity of 9000, and 6000 of it is
  // reserved before the limit moves.
  auto g = HostGovernor::create({ResourceLimit::of_bytes(10000), ResourceLimit::automatic(), std::nullopt},
                                fixed(16 * GiB), fixed(8 * GiB), nullptr, {1000, 0, 0}, {1000, 16});
  ASSERT_TRUE(g);
  auto ledger = g->ledger();
  ASSERT_TRUE(ledger->reserve(6000));

  // Lowering below what is reserved succeeds and reports the over-commitment.
  auto lowered = g->set_vram_limit(ResourceLimit::of_bytes(5000));
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->previous_limits.vram_bytes, 10000u);
  EXPECT_EQ(lowered->new_limits.vram_bytes, 5000u);
  // 5000 - 1000 leaves 4000 bytes, which is 4 pages and 64 tokens. The ledger keeps its 6000
  // reserved, 2000 over the new capacity.
  EXPECT_EQ(lowered->new_budget, (KvBudget{4000, 4, 64, 1000}));
  EXPECT_EQ(lowered->previous_ledger_capacity, 9000u);
  EXPECT_EQ(lowered->new_ledger_capacity, 4000u);
  EXPECT_EQ(lowered->reserved_bytes, 6000u);
  EXPECT_EQ(lowered->over_committed_bytes, 2000u);
  EXPECT_EQ(g->snapshot().vram, (ResourceUsage{6000, 4000, 0}));
  EXPECT_EQ(g->snapshot().configured_limits.vram_limit, ResourceLimit::of_bytes(5000));
  EXPECT_FALSE(ledger->reserve(1));  // admission stops until enough is released
  // A zero-byte reservation still succeeds while over-committed.
  EXPECT_TRUE(ledger->reserve(0));

  // A limit that cannot hold the reservations plus a page changes nothing.
  const GovernorSnapshot before = g->snapshot();
  // 1500 minus 1000 fixed leaves 500, less than one 1000-byte page, so at least 2000 is needed.
  auto refused = g->set_vram_limit(ResourceLimit::of_bytes(1500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GovernorError::cannot_satisfy_lowered_limit(
                                 1500, 2000, "the remaining 500 B cannot hold one 1000 B KV page"));
  EXPECT_EQ(g->set_vram_limit(ResourceLimit::of_fraction(-1.0f)).error().kind, GovernorError::Kind::InvalidFraction);
  // Neither refusal touched the configured or resolved limits, the budget, or the ledger's
  // capacity of 4000 with 6000 used.
  const GovernorSnapshot after = g->snapshot();
  EXPECT_EQ(after.configured_limits, before.configured_limits);
  EXPECT_EQ(after.resolved_limits, before.resolved_limits);
  EXPECT_EQ(after.derived_kv_budget, before.derived_kv_budget);
  EXPECT_EQ(ledger->state(), (ByteLedger::State{4000, 6000}));

  // Raising it again lets admission resume.
  ledger->release(3000);
  // After the release only 3000 is reserved. Auto VRAM is 15461881856 on 16 GiB, so the new
  // capacity is that minus the 1000 fixed bytes.
  auto raised = g->set_vram_limit(ResourceLimit::automatic());
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->over_committed_bytes, 0u);
  EXPECT_EQ(raised->new_ledger_capacity, 15461881856ull - 1000);
  EXPECT_TRUE(ledger->reserve(1000000));
}

// State lists capacity, then used. A reserve that would pass capacity fails and leaves used as it
// was, and releasing more than is used stops at zero. set_capacity returns the state from before
// the change, and a capacity of kMax accepts even a kMax reservation.
TEST(ByteLedger, SaturatesAndRefusesWithoutChange) {
  ByteLedger ledger(1000);
  EXPECT_TRUE(ledger.reserve(1000));
  EXPECT_FALSE(ledger.reserve(1));
  EXPECT_EQ(ledger.state(), (ByteLedger::State{1000, 1000}));
  ledger.release(5000);
  EXPECT_EQ(ledger.state().used, 0u);
  EXPECT_FALSE(ledger.reserve(kMax));
  EXPECT_EQ(ledger.set_capacity(kMax), (ByteLedger::State{1000, 0}));
  EXPECT_TRUE(ledger.reserve(kMax));  // an unbounded ledger takes anything
}

// Reservations from several threads while the limit moves: the ledger never
// loses or invents a byte.
TEST(HostGovernor, LedgerStaysExactUnderConcurrentUse) {
  // With no fixed part and 64-byte pages, ledger capacity follows the admin thread's limit between
  // 1 MiB and 4 KiB while four workers reserve and release 1 to 97 bytes. A failed reserve is not
  // released and every success is, so used must end at zero.
  auto g = HostGovernor::create({ResourceLimit::of_bytes(1 << 20), ResourceLimit::automatic(), std::nullopt},
                                fixed(16 * GiB), fixed(8 * GiB), nullptr, {}, {64, 1});
  ASSERT_TRUE(g);
  auto ledger = g->ledger();
  std::atomic<bool> stop{false};
  std::thread admin([&] {
    uint64_t limit = 1 << 20;
    while (!stop.load()) {
      limit = limit == (1 << 20) ? 1 << 12 : 1 << 20;
      ASSERT_TRUE(g->set_vram_limit(ResourceLimit::of_bytes(limit)));
      (void)g->snapshot();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20000; ++i) {
        // Sizes cycle through 1 to 97, offset per worker so the threads ask for different amounts.
        const uint64_t n = 1 + (i * 7 + w) % 97;
        if (ledger->reserve(n)) ledger->release(n);
      }
    });
  }
  for (auto& t : workers) t.join();
  // stop is set only after the workers finish, so the limit keeps moving for their whole run.
  stop = true;
  admin.join();
  EXPECT_EQ(ledger->state().used, 0u);
}

}  // namespace
