// The `pipeline` section: components (one graph each), the dataflow between
// their ports, the strategy that drives them (recursively, for composites),
// the phase of each component, and the vision placeholder and position
// programs. Reading checks shapes only; validation and planning check names,
// endpoints and kinds afterwards. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/model_io.h"
#include "lib/base/box.h"
#include "lib/json/schema.h"
#include "lib/json/value.h"

namespace sabrel::metadata {

// How a pipeline is driven, from a text; any other text is kept in `Other`.
struct StrategyKind {
  enum class Kind { Autoregressive, Iterative, SinglePass, Composite, NestedAutoregressive, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text as written, for Other

  static StrategyKind parse(std::string text);
  friend bool operator==(const StrategyKind&, const StrategyKind&) = default;
};

// When a component or stage runs, from a text; any other text is kept in `Other`.
struct RunOn {
  enum class Kind { PromptOnly, EveryStep, FinalOnly, OnDemand, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text as written, for Other

  static RunOn parse(std::string text);
  friend bool operator==(const RunOn&, const RunOn&) = default;
};

struct SchedulerSpec {
  std::string kind;
  std::optional<uint64_t> num_train_timesteps;
  std::optional<float> beta_start;
  std::optional<float> beta_end;
  std::optional<std::string> beta_schedule;
  std::optional<std::string> prediction_type;
  std::optional<int64_t> mask_token_id;
  std::optional<float> temperature;
  std::optional<uint64_t> block_length;
  std::optional<std::string> remasking;
  std::optional<bool> use_karras_sigmas;
  std::optional<bool> use_exponential_sigmas;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const SchedulerSpec&, const SchedulerSpec&) = default;
};

struct PreEmbedderSpec {
  std::string component;
  std::string frame_codes_input;
  std::optional<std::string> text_embed_input;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PreEmbedderSpec&, const PreEmbedderSpec&) = default;
};

struct PrefillEmbedderSpec {
  std::string component;
  std::string prompt_input;
  std::string prefill_output;
  std::string trailing_output;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PrefillEmbedderSpec&, const PrefillEmbedderSpec&) = default;
};

struct PipelineStrategyStage;
struct PipelineComponentSpec;

using PipelineModels = std::map<std::string, PipelineComponentSpec>;

struct PipelineStrategy {
  StrategyKind kind;
  std::optional<std::string> decoder;
  std::optional<uint64_t> max_tokens;
  std::optional<std::vector<json::JsonValue>> stop_conditions;
  std::optional<json::JsonValue> kv_cache;
  std::optional<json::JsonValue> speculative;
  std::optional<std::string> model;
  std::optional<json::JsonValue> batching;
  std::optional<std::string> denoiser;
  std::optional<std::string> scheduler;
  std::optional<uint64_t> num_steps;
  std::optional<std::string> timestep_input;
  std::optional<std::vector<float>> timesteps;
  std::optional<uint64_t> start_step;
  std::optional<SchedulerSpec> scheduler_config;
  std::optional<std::string> cfg_conditioning_input;
  std::optional<float> guidance_scale;
  std::optional<json::JsonValue> state;
  std::vector<PipelineStrategyStage> stages;
  std::optional<std::string> outer;
  std::optional<std::string> inner;
  std::optional<uint64_t> num_code_groups;
  std::optional<PreEmbedderSpec> pre_embedder;
  std::optional<PrefillEmbedderSpec> prefill_embedder;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineStrategy&, const PipelineStrategy&);

  // Adds the denoiser of every iterative strategy in this tree (through the
  // stages of composites only) to `denoisers`.
  void collect_iterative_denoisers(std::set<std::string>& denoisers) const;
};

struct PipelineStrategyStage {
  std::string name;
  base::Box<PipelineStrategy> strategy;
  std::optional<RunOn> run_on;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineStrategyStage&, const PipelineStrategyStage&) = default;
};

struct PositionProgram {
  std::string input;
  uint64_t rank = 0;
  std::optional<uint64_t> tensor_rank;
  std::optional<std::string> generation;
  std::optional<std::vector<std::string>> axes;
  std::optional<std::vector<uint64_t>> sections;
  std::optional<std::string> dtype;
  std::optional<std::string> continuation;
  std::optional<std::vector<std::string>> processor_summaries;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PositionProgram&, const PositionProgram&) = default;
};

struct PipelineVisionConfig {
  std::optional<int64_t> image_placeholder_token_id;
  std::optional<uint64_t> tokens_per_tile;
  std::optional<int64_t> image_token_id;
  std::optional<std::string> token_count_source;
  std::optional<std::string> token_count_summary;
  std::optional<uint64_t> tokens_per_patch;
  std::optional<bool> placeholder_per_image;
  std::optional<std::string> image_correspondence;
  std::optional<std::string> correspondence_summary;
  std::optional<int64_t> row_separator_token_id;
  std::optional<int64_t> column_separator_token_id;
  std::optional<std::string> thumbnail_order;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineVisionConfig&, const PipelineVisionConfig&) = default;
};

struct PipelineComponentSpec {
  std::string filename;
  std::string type;
  std::optional<std::string> device_preference;
  std::optional<std::string> tokenizer;
  std::optional<ModelIoSpec> io;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineComponentSpec&, const PipelineComponentSpec&) = default;
};

struct DataflowEdge {
  std::string from;
  std::string to;
  std::optional<std::string> dtype;
  std::optional<bool> device_transfer;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const DataflowEdge&, const DataflowEdge&) = default;
};

struct PhaseConfig {
  RunOn run_on;
  std::optional<std::string> when_present;  // a presence key: never empty once read

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PhaseConfig&, const PhaseConfig&) = default;
};

// Every problem a pipeline section has, in the order found (never empty).
struct PipelineSpecError {
  std::vector<std::string> messages;

  // "invalid pipeline spec: [...]" with the messages quoted.
  std::string to_string() const;
  friend bool operator==(const PipelineSpecError&, const PipelineSpecError&) = default;
};

struct PipelineSpec {
  PipelineModels models;
  std::vector<DataflowEdge> dataflow;
  PipelineStrategy strategy;
  std::map<std::string, PhaseConfig> phases;
  std::optional<PipelineVisionConfig> vision;
  std::optional<PositionProgram> positions;

  static const json::schema::RecordDesc kSchema;
  friend bool operator==(const PipelineSpec&, const PipelineSpec&) = default;

  // Checks the section as a whole and reports every problem at once:
  // components, dataflow endpoints, phases, strategies, then cycles.
  std::expected<void, PipelineSpecError> validate() const;

  // Appends the problems of `strategy`, which sits at `path` (e.g.
  // "strategy.stages[encode]"), to `messages`.
  static void validate_strategy(const PipelineStrategy& strategy, const PipelineModels& models,
                                const std::string& path, std::vector<std::string>& messages);

  // Components and the components their outputs feed.
  using ComponentGraph = std::map<std::string, std::set<std::string>>;
  enum class VisitMark : uint8_t { OnPath, Finished };
  // Depth-first search from `start`, appending one message per edge that
  // closes a cycle. `marks` is shared across starts; `path` is the search
  // path (empty between calls).
  static void find_dataflow_cycle(const std::string& start, const ComponentGraph& graph,
                                  std::map<std::string, VisitMark>& marks, std::vector<std::string>& path,
                                  std::vector<std::string>& messages);
};

// Appends "{path}.{label} is required" when `name` is absent, or "... references
// unknown component: {name}" when it names no component.
void check_component_reference(const std::optional<std::string>& name, std::string_view label,
                               std::string_view path, const PipelineModels& models,
                               std::vector<std::string>& messages);

}  // namespace sabrel::metadata
