/*
 * Turns the configured tier limits into byte figures and a KV budget, and keeps them in step with
 * the ledger. create resolves every tier, derives the budget from the VRAM figure, and only then
 * builds the ledger with the budget's bytes as its capacity. set_vram_limit repeats those two
 * steps on a copy of the configuration and applies nothing unless both succeed. The resolved
 * limits and budget sit behind the governor's mutex, and reservations live in the ledger. snapshot
 * and set_vram_limit take the governor's mutex before the ledger's.
 */
#include "sabrel-scheduler/governor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lib/base/display.h"

namespace sabrel::scheduler {
namespace {

// These names choose the Auto fraction in auto_fraction and appear as the tier text of an
// InvalidFraction error, so resolve_limits passes these same constants.
constexpr std::string_view kVram = "vram";
constexpr std::string_view kHostRam = "host RAM";
constexpr std::string_view kDiskSpill = "disk spill";

// Auto takes 0.9 of VRAM, 0.25 of host RAM and the whole of any other tier (disk spill). Every one
// of these passes the range check in resolve_tier.
float auto_fraction(std::string_view tier) {
  if (tier == kVram) return 0.9f;  // single precision on purpose: its bytes differ from the double 0.9
  if (tier == kHostRam) return 0.25f;
  return 1.0f;
}

// Used bytes come from the provider's live figures, not from the ledger: total minus available, at
// least 0. Example: total 64 and available 80 give used 0, so headroom equals the limit.
ResourceUsage usage_of(const CapacityProvider& provider, uint64_t limit) {
  const uint64_t total = provider.total_bytes();
  const uint64_t available = provider.available_bytes();
  ResourceUsage u;
  u.used = total - std::min(total, available);
  u.limit = limit;
  u.headroom = limit > u.used ? limit - u.used : 0;
  return u;
}

}  // namespace

// Each kind fills only its own fields, listed in the header. The final return is reached only for
// a kind value outside the enum.
std::string GovernorError::to_string() const {
  switch (kind) {
    case Kind::CannotSatisfyLoweredLimit:
      return fmt::format(
          "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; {}; raise the limit "
          "to at least {} B or reduce the model's fixed memory/KV page requirements",
          requested_bytes, minimum_bytes, reason, minimum_bytes);
    case Kind::InvalidFraction:
      return fmt::format(
          "invalid {} resource fraction {}: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a valid "
          "fraction, or ResourceLimit::Auto",
          tier, fraction);
    case Kind::MissingDiskCapacityProvider:
      return "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
             "provider or set disk_spill_limit to None";
    case Kind::BudgetArithmeticOverflow:
      return fmt::format(
          "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the configured ceiling, fixed "
          "reservations, KV page size, or tokens per page",
          operation, reason);
  }
  return {};
}

// A Bytes limit is clamped to the provider's total, so 16 GiB on an 8 GiB device resolves to 8
// GiB. Auto and Fraction are multiplied by the total in double precision. Example: total 7 at
// fraction 0.5 gives 3.5, which rounds to 4.
GovernorResult<uint64_t> HostGovernor::resolve_tier(ResourceLimit limit, const CapacityProvider& provider,
                                                    std::string_view tier) {
  const uint64_t total = provider.total_bytes();
  if (limit.kind == ResourceLimit::Kind::Bytes) return std::min(limit.bytes, total);
  const float f = limit.kind == ResourceLimit::Kind::Auto ? auto_fraction(tier) : limit.fraction;
  if (!std::isfinite(f) || f < 0.0f || f > 1.0f) {
    return std::unexpected(GovernorError::invalid_fraction(std::string(tier), base::float_display(f)));
  }
  const double bytes = std::round(static_cast<double>(total) * static_cast<double>(f));  // ties away from zero
  if (!(bytes > 0.0)) return uint64_t{0};
  // 2^64 is the first double past the u64 range, and casting such a value is undefined.
  // double(total) can round up to it when total is near the u64 maximum, so the result saturates
  // instead.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

// The disk tier is resolved first, so a missing disk provider or a bad disk fraction is reported
// before any VRAM or host RAM error. The first failure is returned and no partial result escapes.
// disk_spill_bytes stays empty when no disk limit is configured.
GovernorResult<ResolvedLimits> HostGovernor::resolve_limits(const ResourceLimits& limits) const {
  ResolvedLimits r;
  if (limits.disk_spill_limit) {
    if (!disk_) return std::unexpected(GovernorError::missing_disk_capacity_provider());
    auto disk = resolve_tier(*limits.disk_spill_limit, *disk_, kDiskSpill);
    if (!disk) return std::unexpected(disk.error());
    r.disk_spill_bytes = *disk;
  }
  auto vram = resolve_tier(limits.vram_limit, *vram_, kVram);
  if (!vram) return std::unexpected(vram.error());
  r.vram_bytes = *vram;
  auto host = resolve_tier(limits.host_ram_limit, *host_ram_, kHostRam);
  if (!host) return std::unexpected(host.error());
  r.host_ram_bytes = *host;
  return r;
}

// F is the fixed reservations and M = F + one page is the smallest VRAM figure that yields a
// budget. Example: L 1000 and reservations 300+100+100 give F 500; page 64 B and 16 tokens per
// page give 7 pages (500/64) and 112 tokens.
GovernorResult<KvBudget> HostGovernor::derive_kv_budget(uint64_t vram_bytes, FixedReservations reservations,
                                                        PageGeometry geometry) {
  const uint64_t L = vram_bytes;
  const uint64_t B = geometry.page_bytes;
  uint64_t F = 0;
  if (__builtin_add_overflow(reservations.weights, reservations.activations, &F) ||
      __builtin_add_overflow(F, reservations.runtime_overhead, &F)) {
    return std::unexpected(GovernorError::budget_arithmetic_overflow(
        "summing model weights, activations, and runtime overhead",
        "the fixed VRAM reservations exceed the representable byte range"));
  }
  uint64_t M = 0;
  if (__builtin_add_overflow(F, B, &M)) {
    return std::unexpected(GovernorError::budget_arithmetic_overflow(
        "adding one KV page to the fixed VRAM reservations",
        "even the one-page minimum exceeds the representable byte range"));
  }
  const auto fixed_reason = [&] { return fmt::format("fixed model weights, activations, and runtime overhead reserve {} B", F); };
  // For a zero-byte page the reported minimum is F alone. The reason says whether even the fixed
  // reservations fail to fit.
  if (B == 0) {
    return std::unexpected(GovernorError::cannot_satisfy_lowered_limit(
        L, M,
        L >= F ? std::string("the model reports a zero-byte KV page, so no valid page budget can be derived")
               : fixed_reason()));
  }
  // This branch separates a limit below the fixed reservations from one that holds them but has no
  // room for a page. L - F cannot wrap here because that text is built only when L >= F.
  if (L < M) {
    return std::unexpected(GovernorError::cannot_satisfy_lowered_limit(
        L, M, L < F ? fixed_reason() : fmt::format("the remaining {} B cannot hold one {} B KV page", L - F, B)));
  }
  KvBudget budget;
  // The budget is the whole remainder, not total_pages * page_bytes. The ledger takes this figure
  // as its capacity, so it includes the part below a whole page (52 B in the example above).
  budget.bytes = L - F;
  budget.total_pages = budget.bytes / B;
  if (__builtin_mul_overflow(budget.total_pages, geometry.tokens_per_page, &budget.max_total_tokens)) {
    return std::unexpected(GovernorError::budget_arithmetic_overflow(
        "multiplying KV pages by tokens per page",
        fmt::format("{} pages at {} tokens per page exceed the representable token range", budget.total_pages,
                    geometry.tokens_per_page)));
  }
  budget.reserved_bytes = F;
  return budget;
}

// The providers and settings are stored first because resolve_limits reads them through the
// object. The ledger and shared state are built only after both steps succeed, so an error yields
// no governor. Shared is held through a pointer so that its mutex stays in place when the governor
// is moved.
GovernorResult<HostGovernor> HostGovernor::create(ResourceLimits limits,
                                                  std::shared_ptr<const CapacityProvider> vram,
                                                  std::shared_ptr<const CapacityProvider> host_ram,
                                                  std::shared_ptr<const CapacityProvider> disk,
                                                  FixedReservations reservations, PageGeometry geometry) {
  HostGovernor g;
  g.vram_ = std::move(vram);
  g.host_ram_ = std::move(host_ram);
  g.disk_ = std::move(disk);
  g.reservations_ = reservations;
  g.geometry_ = geometry;
  auto resolved = g.resolve_limits(limits);
  if (!resolved) return std::unexpected(resolved.error());
  auto budget = derive_kv_budget(resolved->vram_bytes, reservations, geometry);
  if (!budget) return std::unexpected(budget.error());
  g.ledger_ = std::make_shared<ByteLedger>(budget->bytes);
  g.shared_ = std::make_unique<Shared>();
  g.shared_->state = Locked{std::move(limits), *resolved, *budget};
  return g;
}

// Takes the governor's mutex, then the ledger's inside state(), matching the lock order. VRAM
// usage is KV bytes reserved against the KV capacity, while host RAM and disk report device-wide
// use. Disk appears only when both a provider and a resolved disk figure exist.
GovernorSnapshot HostGovernor::snapshot() const {
  std::lock_guard lock(shared_->mu);
  const Locked& s = shared_->state;
  GovernorSnapshot snap;
  snap.configured_limits = s.configured;
  snap.resolved_limits = s.resolved;
  snap.derived_kv_budget = s.budget;
  const ByteLedger::State ledger = ledger_->state();
  snap.vram = {ledger.used, ledger.capacity, ledger.capacity > ledger.used ? ledger.capacity - ledger.used : 0};
  snap.host_ram = usage_of(*host_ram_, s.resolved.host_ram_bytes);
  if (disk_ && s.resolved.disk_spill_bytes) snap.disk_spill = usage_of(*disk_, *s.resolved.disk_spill_bytes);
  return snap;
}

// Host RAM and disk are re-resolved as well, so a provider total that changed shows up in
// new_limits. Holding the governor's mutex throughout serializes concurrent calls. Example: used
// 600 and a new budget of 400 give over_committed_bytes 200.
GovernorResult<VramLimitChange> HostGovernor::set_vram_limit(ResourceLimit vram_limit) {
  std::lock_guard lock(shared_->mu);
  Locked& s = shared_->state;
  ResourceLimits candidate = s.configured;
  candidate.vram_limit = vram_limit;
  auto resolved = resolve_limits(candidate);
  if (!resolved) return std::unexpected(resolved.error());
  auto budget = derive_kv_budget(resolved->vram_bytes, reservations_, geometry_);
  if (!budget) return std::unexpected(budget.error());
  // set_capacity returns the old state in the same locked step, so the reported used bytes and
  // previous capacity belong to one moment.
  const ByteLedger::State before = ledger_->set_capacity(budget->bytes);
  VramLimitChange change;
  change.previous_limits = s.resolved;
  change.new_limits = *resolved;
  change.new_budget = *budget;
  change.previous_ledger_capacity = before.capacity;
  change.new_ledger_capacity = budget->bytes;
  change.reserved_bytes = before.used;
  change.over_committed_bytes = before.used > budget->bytes ? before.used - budget->bytes : 0;
  // The state is committed last, so every error return above leaves the configuration, resolved
  // limits and budget unchanged.
  s = Locked{std::move(candidate), *resolved, *budget};
  return change;
}

}  // namespace sabrel::scheduler
