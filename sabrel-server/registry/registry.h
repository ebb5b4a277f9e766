// The server's catalogue of servable models: the declared specs, the default
// model (the first spec), and the models loaded right now.
//
// Eager models load while the registry is built; any other declared model
// loads on first use through `get_or_load`, which serialises loads of one id
// behind that id's own load lock and reuses the result of a load that
// finished meanwhile. With `max_loaded_models` set, a lazy load evicts the
// least recently used loaded models (recency is stamped only by
// `get_loaded`) that are neither the requested one nor, while another
// candidate exists, the default. Eviction and `unload` drop only the
// registry's reference: requests holding a model keep it and its driver
// alive until they finish.
//
// Copies share one registry. The catalogue is behind a read-write lock held
// only for map work, never across a load, so lookups of other models never
// wait for a load in progress. A load runs on the thread that asked for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/drivers/metrics.h"
#include "sabrel-server/registry/model_loader.h"
#include "sabrel-server/registry/model_sources.h"
#include "sabrel-server/server_config.h"

namespace sabrel::server {

// Turns a spec into a loaded model; `LoadedModel::load` unless a test supplies another.
using ModelLoadFn = std::function<base::Result<std::shared_ptr<LoadedModel>>(const ModelSpec&, const ServerConfig&)>;

class ModelRegistry {
 public:
  // Builds the catalogue from `specs` (a later spec replaces an earlier one
  // with the same id) and loads the eager ones in order, without eviction.
  // Fails with "at least one model spec is required", or "failed to load
  // model '{id}' from '{path}'" with the load error as its cause.
  static base::Result<ModelRegistry> create(std::vector<ModelSpec> specs, ServerConfig config,
                                            std::shared_ptr<DriverMetrics> metrics = nullptr,
                                            ModelLoadFn loader = nullptr);

  std::optional<std::string> default_model_id() const;
  // Whether the id is declared.
  bool contains(const std::string& id) const;
  // The loaded models' ids, in the order they were loaded.
  std::vector<std::string> model_ids() const;
  // Every declared model's id, loaded or not, in the order of the specs (an
  // id given twice at its first place).
  std::vector<std::string> declared_ids() const;
  // The loaded model, stamping its recency; an empty or all-white-space id
  // names the default model, any other id is used exactly as given.
  std::shared_ptr<LoadedModel> get_loaded(const std::string& id) const;
  // The loaded model, without stamping.
  std::shared_ptr<LoadedModel> get_cached(const std::string& id) const;
  std::optional<ModelSpec> spec(const std::string& id) const;
  // The loaded model, loading it first when needed: "unknown model id '{}'"
  // for an undeclared id; a failed load is not recorded, so the next call
  // tries again.
  base::Result<std::shared_ptr<LoadedModel>> get_or_load(const std::string& id) const;
  // "model '{}' is not loaded" when it is not.
  base::Result<void> unload(const std::string& id) const;
  // One entry per declared model, sorted by id bytewise.
  std::vector<AdminModelEntry> admin_entries() const;

  const ServerConfig& config() const;

 private:
  struct Shared;
  explicit ModelRegistry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace sabrel::server
