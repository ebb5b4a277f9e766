// The resource governor: turns the configured memory limits of three tiers
// (VRAM, host RAM, optional disk spill) into byte figures against a capacity
// provider per tier, subtracts the model's fixed VRAM reservations and divides
// the rest into KV pages and tokens (the KV budget). It owns the `ByteLedger`
// whose capacity is that budget, reports a snapshot of limits and usage, and
// lets the VRAM limit be lowered or raised at run time.
//
// Capacities come from injected `CapacityProvider`s, so a machine without GPU
// memory queries (and every test) supplies fixed or fake ones.
//
// Thread safety: the governor may be shared between threads. Its mutex guards
// the configured limits, resolved limits and budget; the ledger has its own.
// Order is governor first, then ledger; the request scheduler takes only the
// ledger's, so no cycle exists.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sabrel-scheduler/byte_ledger.h"
#include "sabrel-scheduler/resource_limit.h"

namespace sabrel::scheduler {

class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual uint64_t total_bytes() const = 0;
  virtual uint64_t available_bytes() const = 0;
};

class FixedCapacity final : public CapacityProvider {
 public:
  FixedCapacity(uint64_t total, uint64_t available) : total_(total), available_(available) {}
  uint64_t total_bytes() const override { return total_; }
  uint64_t available_bytes() const override { return available_; }

 private:
  uint64_t total_;
  uint64_t available_;
};

struct ResourceLimits {
  ResourceLimit vram_limit;
  ResourceLimit host_ram_limit;
  std::optional<ResourceLimit> disk_spill_limit;  // none: no disk tier
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// VRAM the model needs before any KV.
struct FixedReservations {
  uint64_t weights = 0;
  uint64_t activations = 0;
  uint64_t runtime_overhead = 0;
};

struct PageGeometry {
  uint64_t page_bytes = 0;
  uint64_t tokens_per_page = 0;
};

struct ResolvedLimits {
  uint64_t vram_bytes = 0;
  uint64_t host_ram_bytes = 0;
  std::optional<uint64_t> disk_spill_bytes;
  friend bool operator==(const ResolvedLimits&, const ResolvedLimits&) = default;
};

struct KvBudget {
  uint64_t bytes = 0;             // VRAM left after the fixed reservations
  uint64_t total_pages = 0;       // bytes / page_bytes
  uint64_t max_total_tokens = 0;  // total_pages * tokens_per_page
  uint64_t reserved_bytes = 0;    // sum of the fixed reservations
  friend bool operator==(const KvBudget&, const KvBudget&) = default;
};

class GovernorError {
 public:
  enum class Kind : uint8_t {
    CannotSatisfyLoweredLimit,
    InvalidFraction,
    MissingDiskCapacityProvider,
    BudgetArithmeticOverflow,
  };

  static GovernorError cannot_satisfy_lowered_limit(uint64_t requested, uint64_t minimum, std::string reason) {
    GovernorError e(Kind::CannotSatisfyLoweredLimit);
    e.requested_bytes = requested;
    e.minimum_bytes = minimum;
    e.reason = std::move(reason);
    return e;
  }
  static GovernorError invalid_fraction(std::string tier, std::string fraction) {
    GovernorError e(Kind::InvalidFraction);
    e.tier = std::move(tier);
    e.fraction = std::move(fraction);
    return e;
  }
  static GovernorError missing_disk_capacity_provider() { return GovernorError(Kind::MissingDiskCapacityProvider); }
  static GovernorError budget_arithmetic_overflow(std::string operation, std::string reason) {
    GovernorError e(Kind::BudgetArithmeticOverflow);
    e.operation = std::move(operation);
    e.reason = std::move(reason);
    return e;
  }

  Kind kind;
  uint64_t requested_bytes = 0;  // CannotSatisfyLoweredLimit
  uint64_t minimum_bytes = 0;    // CannotSatisfyLoweredLimit
  std::string reason;            // CannotSatisfyLoweredLimit, BudgetArithmeticOverflow
  std::string tier;              // InvalidFraction: "vram", "host RAM" or "disk spill"
  std::string fraction;          // InvalidFraction: the value's decimal text
  std::string operation;         // BudgetArithmeticOverflow

  std::string to_string() const;
  friend bool operator==(const GovernorError&, const GovernorError&) = default;

 private:
  explicit GovernorError(Kind k) : kind(k) {}
};

struct ResourceUsage {
  uint64_t used = 0;
  uint64_t limit = 0;
  uint64_t headroom = 0;
  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

struct GovernorSnapshot {
  ResourceLimits configured_limits;
  ResolvedLimits resolved_limits;
  KvBudget derived_kv_budget;
  ResourceUsage vram;
  ResourceUsage host_ram;
  std::optional<ResourceUsage> disk_spill;
};

struct VramLimitChange {
  ResolvedLimits previous_limits;
  ResolvedLimits new_limits;
  KvBudget new_budget;
  uint64_t previous_ledger_capacity = 0;
  uint64_t new_ledger_capacity = 0;
  uint64_t reserved_bytes = 0;        // the ledger's used bytes
  uint64_t over_committed_bytes = 0;  // used - new capacity, at least 0
};

template <class T>
using GovernorResult = std::expected<T, GovernorError>;

class HostGovernor {
 public:
  static GovernorResult<HostGovernor> create(ResourceLimits limits, std::shared_ptr<const CapacityProvider> vram,
                                             std::shared_ptr<const CapacityProvider> host_ram,
                                             std::shared_ptr<const CapacityProvider> disk,  // may be null
                                             FixedReservations reservations, PageGeometry geometry);

  HostGovernor(HostGovernor&&) = default;
  HostGovernor& operator=(HostGovernor&&) = default;

  GovernorSnapshot snapshot() const;
  // Raises or lowers the VRAM limit. On an error nothing changes. Requests
  // already admitted keep their reservations; admission stops until enough
  // is released when the ledger ends up over-committed.
  GovernorResult<VramLimitChange> set_vram_limit(ResourceLimit vram_limit);
  // The ledger the request scheduler reserves in.
  std::shared_ptr<ByteLedger> ledger() const { return ledger_; }

  // One tier's limit in bytes against its provider's total.
  static GovernorResult<uint64_t> resolve_tier(ResourceLimit limit, const CapacityProvider& provider,
                                               std::string_view tier);
  // The budget left by a resolved VRAM figure.
  static GovernorResult<KvBudget> derive_kv_budget(uint64_t vram_bytes, FixedReservations reservations,
                                                   PageGeometry geometry);

 private:
  struct Locked {
    ResourceLimits configured;
    ResolvedLimits resolved;
    KvBudget budget;
  };
  struct Shared {
    mutable std::mutex mu;
    Locked state;
  };

  HostGovernor() = default;
  GovernorResult<ResolvedLimits> resolve_limits(const ResourceLimits& limits) const;

  std::shared_ptr<const CapacityProvider> vram_;
  std::shared_ptr<const CapacityProvider> host_ram_;
  std::shared_ptr<const CapacityProvider> disk_;
  FixedReservations reservations_;
  PageGeometry geometry_;
  std::shared_ptr<ByteLedger> ledger_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace sabrel::scheduler
