/*
 * Implements the registry on one `Shared` block that every copy of `ModelRegistry` points to. A
 * read-write lock guards the spec map, the loaded map and the id lists, and a separate mutex
 * guards a map of per-id load locks. `create` records the specs, takes the first as default and
 * loads the eager ones directly. `get_or_load` checks the cache and takes the id's load lock, then
 * checks again and runs the loader with no catalogue lock held. It then inserts and evicts under
 * the exclusive lock, and models it evicts, like models `unload` drops, are released only after
 * that lock is dropped.
 */
#include "sabrel-server/registry/registry.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace sabrel::server {
namespace {

constexpr std::string_view kTarget = "sabrel_server::registry";

std::string display(const std::filesystem::path& p) { return base::from_utf8_lossy(p.native()); }

// The load error stays as the cause under this message, so the result names both the spec that
// failed and why it failed.
base::Error load_failure(const ModelSpec& spec, base::Error cause) {
  return std::move(cause).context("failed to load model '" + spec.id + "' from '" + display(spec.path) + "'");
}

}  // namespace

struct ModelRegistry::Shared {
  mutable std::shared_mutex mu;
  // Guarded by `mu`.
  std::vector<std::string> loaded_ids;
  std::optional<std::string> default_model_id;
  std::unordered_map<std::string, std::shared_ptr<LoadedModel>> loaded;
  std::unordered_map<std::string, ModelSpec> specs;
  std::vector<std::string> declared_ids;  // the specs' ids, each at its first place

  // One lock per id a lazy load was attempted for; never removed.
  std::mutex load_locks_mu;
  // The entries are shared pointers so a caller keeps its mutex after `load_locks_mu` is released,
  // and the map only grows.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> load_locks;

  ServerConfig config;
  std::shared_ptr<DriverMetrics> metrics;
  ModelLoadFn loader;

  // With `mu` held exclusively (or before the registry is shared).
  void insert(std::shared_ptr<LoadedModel> model) {
    // Replacing an already loaded id keeps its place in `loaded_ids` instead of appending it a
    // second time.
    if (!loaded.contains(model->id)) loaded_ids.push_back(model->id);
    loaded.insert_or_assign(model->id, std::move(model));
  }

  // With `mu` held exclusively; the evicted models are handed back so that
  // they are dropped after the lock is released.
  std::vector<std::shared_ptr<LoadedModel>> evict_lru(std::optional<size_t> bound, const std::string& requested) {
    std::vector<std::shared_ptr<LoadedModel>> evicted;
    if (!bound) return evicted;
    while (loaded.size() > *bound) {
      // The first pass spares the requested id and the default, and the second spares only the
      // requested one; with bound 1 and only those two loaded, the first pass finds nothing, so
      // the default is evicted.
      auto pick = [&](bool spare_default) {
        auto victim = loaded.end();
        for (auto it = loaded.begin(); it != loaded.end(); ++it) {
          if (it->first == requested || (spare_default && it->first == default_model_id)) continue;
          // The smallest stamp is picked, and among ties the first in the map's unspecified order
          // wins.
          if (victim == loaded.end() || it->second->last_request_at.load(std::memory_order_relaxed) <
                                            victim->second->last_request_at.load(std::memory_order_relaxed)) {
            victim = it;
          }
        }
        return victim;
      };
      auto victim = pick(true);
      if (victim == loaded.end()) victim = pick(false);
      // When only the requested model remains, the loop stops even if the size is still above the
      // bound, as it is with a bound of 0.
      if (victim == loaded.end()) break;
      std::string id = victim->first;
      base::log::info(kTarget, "evicting model (LRU)", {{"id", id}});
      // The model is moved into `evicted` so its last registry reference is released by the caller
      // after the lock.
      evicted.push_back(std::move(victim->second));
      loaded.erase(victim);
      remove_model_id(id);
    }
    return evicted;
  }

  void remove_model_id(const std::string& id) { std::erase(loaded_ids, id); }

  std::shared_ptr<std::mutex> load_lock(const std::string& id) {
    std::lock_guard l(load_locks_mu);
    std::shared_ptr<std::mutex>& lock = load_locks[id];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  }
};

base::Result<ModelRegistry> ModelRegistry::create(std::vector<ModelSpec> specs, ServerConfig config,
                                                  std::shared_ptr<DriverMetrics> metrics, ModelLoadFn loader) {
  if (specs.empty()) return base::fail("at least one model spec is required");
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  // A null metrics argument falls back to the process-wide set, which the default loader then
  // captures.
  shared->metrics = metrics ? std::move(metrics) : default_driver_metrics();
  if (loader) {
    shared->loader = std::move(loader);
  } else {
    shared->loader = [m = shared->metrics](const ModelSpec& spec, const ServerConfig& c) {
      return LoadedModel::load(spec, c, m);
    };
  }
  // The default is the first spec's id even when a later spec with the same id replaces that spec.
  shared->default_model_id = specs.front().id;
  for (const ModelSpec& spec : specs) {
    // The `second` flag is true only on first insertion, so `declared_ids` keeps each id at its
    // first place while the map keeps the later spec.
    if (shared->specs.insert_or_assign(spec.id, spec).second) shared->declared_ids.push_back(spec.id);
  }
  for (const ModelSpec& spec : specs) {
    // Eager loads run in spec order, with no load locks because nothing else can reach the
    // registry yet, and an id listed twice as eager is loaded each time it appears.
    if (!spec.eager) continue;
    base::log::info(kTarget, "loading model", {{"id", spec.id}, {"path", display(spec.path)}});
    auto model = shared->loader(spec, shared->config);
    if (!model) return std::unexpected(load_failure(spec, std::move(model.error())));
    shared->insert(std::move(*model));
  }
  return ModelRegistry(std::move(shared));
}

std::optional<std::string> ModelRegistry::default_model_id() const {
  std::shared_lock l(shared_->mu);
  return shared_->default_model_id;
}

bool ModelRegistry::contains(const std::string& id) const {
  std::shared_lock l(shared_->mu);
  return shared_->specs.contains(id);
}

std::vector<std::string> ModelRegistry::model_ids() const {
  std::shared_lock l(shared_->mu);
  return shared_->loaded_ids;
}

std::vector<std::string> ModelRegistry::declared_ids() const {
  std::shared_lock l(shared_->mu);
  return shared_->declared_ids;
}

std::shared_ptr<LoadedModel> ModelRegistry::get_loaded(const std::string& id) const {
  std::shared_lock l(shared_->mu);
  const std::string* key = &id;
  // Only this fallback looks at white space, so a non-blank id such as " a " is looked up exactly
  // as given.
  if (base::trim_whitespace(id).empty()) {
    if (!shared_->default_model_id) return nullptr;
    key = &*shared_->default_model_id;
  }
  auto it = shared_->loaded.find(*key);
  if (it == shared_->loaded.end()) return nullptr;
  // A shared lock is enough because the stamp is atomic, and this is the only place recency is
  // updated.
  it->second->last_request_at.store(unix_millis_now(), std::memory_order_relaxed);
  return it->second;
}

std::shared_ptr<LoadedModel> ModelRegistry::get_cached(const std::string& id) const {
  std::shared_lock l(shared_->mu);
  auto it = shared_->loaded.find(id);
  // No stamp is written, so these lookups leave the eviction order alone.
  return it == shared_->loaded.end() ? nullptr : it->second;
}

std::optional<ModelSpec> ModelRegistry::spec(const std::string& id) const {
  std::shared_lock l(shared_->mu);
  auto it = shared_->specs.find(id);
  if (it == shared_->specs.end()) return std::nullopt;
  return it->second;
}

base::Result<std::shared_ptr<LoadedModel>> ModelRegistry::get_or_load(const std::string& id) const {
  if (auto cached = get_cached(id)) return cached;
  std::optional<ModelSpec> declared = spec(id);
  if (!declared) return base::fail("unknown model id '" + id + "'");
  // The per-id lock makes concurrent requests for one id load it once, while loads of other ids
  // proceed in parallel.
  std::shared_ptr<std::mutex> load_lock = shared_->load_lock(id);
  std::lock_guard loading(*load_lock);
  // Another caller may have finished this load while this one waited, so its result is returned
  // instead of loading again.
  if (auto cached = get_cached(id)) return cached;
  base::log::info(kTarget, "lazy-loading model", {{"id", id}, {"path", display(declared->path)}});
  base::Result<std::shared_ptr<LoadedModel>> model;
  // Exceptions from the loader become errors, and the lock guard releases the load lock on this
  // return.
  try {
    model = shared_->loader(*declared, shared_->config);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()).context("model load task panicked"));
  } catch (...) {
    return std::unexpected(base::Error("unknown exception").context("model load task panicked"));
  }
  if (!model) return std::unexpected(load_failure(*declared, std::move(model.error())));
  std::vector<std::shared_ptr<LoadedModel>> evicted;
  {
    std::unique_lock l(shared_->mu);
    // The new model is inserted before eviction and passed as `requested`, so it cannot evict
    // itself.
    shared_->insert(*model);
    // `evicted` outlives this block, so the evicted models are released after `mu` is dropped.
    evicted = shared_->evict_lru(shared_->config.max_loaded_models, id);
  }
  return std::move(*model);
}

base::Result<void> ModelRegistry::unload(const std::string& id) const {
  // The pointer is declared outside the locked block, so the model is released only after the lock
  // is dropped.
  std::shared_ptr<LoadedModel> dropped;
  {
    std::unique_lock l(shared_->mu);
    auto it = shared_->loaded.find(id);
    // A declared model that is not loaded fails the same way as an unknown id.
    if (it == shared_->loaded.end()) return base::fail("model '" + id + "' is not loaded");
    dropped = std::move(it->second);
    shared_->loaded.erase(it);
    // The spec stays declared, so a later `get_or_load` loads the model again.
    shared_->remove_model_id(id);
  }
  base::log::info(kTarget, "unloaded model", {{"id", id}});
  return {};
}

std::vector<AdminModelEntry> ModelRegistry::admin_entries() const {
  std::vector<AdminModelEntry> entries;
  {
    std::shared_lock l(shared_->mu);
    entries.reserve(shared_->specs.size());
    for (const auto& [id, spec] : shared_->specs) {
      // Each entry starts as not loaded and unstamped, and the default flag is false when there is
      // no default.
      AdminModelEntry entry{id, false, id == shared_->default_model_id, std::nullopt};
      if (auto it = shared_->loaded.find(id); it != shared_->loaded.end()) {
        entry.loaded = true;
        entry.last_request_at = it->second->last_request_at.load(std::memory_order_relaxed);
      }
      entries.push_back(std::move(entry));
    }
  }
  // The specs map is unordered, so entries are sorted here to give a stable order.
  std::sort(entries.begin(), entries.end(), [](const AdminModelEntry& a, const AdminModelEntry& b) { return a.id < b.id; });
  return entries;
}

// The reference points into the shared block and stays valid while any copy of the registry lives.
const ServerConfig& ModelRegistry::config() const { return shared_->config; }

}  // namespace sabrel::server
