// The validated execution plan of a pipeline.
//
// `PipelinePlan::build` turns the strategy, the declared components, the
// dataflow edges and the phase table of a `PipelineSpec` into one of five
// kinds (autoregressive, nested autoregressive, single pass, iterative,
// composite): every component the strategy names is known to exist, every
// required number is present and in range, and the other components are
// sorted, in dataflow order, into the lists the generation loops run. The
// first broken rule fails the build with its own message; nothing is repaired
// or guessed. For an iterative strategy with a scheduler configuration the
// scheduler is built here, so a bad configuration fails the load.
//
// A plan is built once per loaded pipeline, owns everything it holds (the
// scheduler is shared with nobody but its own copies), and is immutable
// afterwards: any thread may read it. Every component list holds each name at
// most once and in at most one list.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-pipeline/schedulers/scheduler.h"

namespace sabrel::pipeline {

// Component name -> the presence key a request must present for it to run.
using PresenceGates = std::map<std::string, std::string, std::less<>>;

// A dataflow edge from the denoiser to itself: `output` at one step feeds
// `input` at the next.
struct LoopCarriedPort {
  std::string output;
  std::string input;
  friend bool operator==(const LoopCarriedPort&, const LoopCarriedPort&) = default;
};

struct PreEmbedderPlan {
  std::string component;
  std::string input;   // the outer decoder's port it feeds
  std::string output;  // its own port that feeds it
  std::string frame_codes_input;
  std::optional<std::string> text_embed_input;
  friend bool operator==(const PreEmbedderPlan&, const PreEmbedderPlan&) = default;
};

struct PrefillEmbedderPlan {
  std::string component;
  std::string prompt_input;
  std::string prefill_output;
  std::string trailing_output;
  friend bool operator==(const PrefillEmbedderPlan&, const PrefillEmbedderPlan&) = default;
};

struct CompositeStagePlan {
  std::string name;
  std::string model;
  friend bool operator==(const CompositeStagePlan&, const CompositeStagePlan&) = default;
};

struct AutoregressivePlan {
  std::string decoder;
  std::vector<std::string> prologue;
  std::vector<std::string> step_components;
  std::vector<std::string> final_components;
  std::vector<metadata::DataflowEdge> dataflow;
  PresenceGates presence_gates;
};

struct NestedAutoregressivePlan {
  std::string outer;          // the per-frame decoder
  std::string inner;          // the per-code-group decoder
  std::string hidden_output;  // outer's port of the per-frame hidden edge
  std::string hidden_input;   // inner's port of that edge
  std::vector<std::string> prologue;
  std::vector<std::string> final_components;
  std::vector<metadata::DataflowEdge> dataflow;
  std::optional<PreEmbedderPlan> pre_embedder;
  std::optional<PrefillEmbedderPlan> prefill_embedder;
  PresenceGates presence_gates;
  uint64_t num_code_groups = 1;  // at least 1
  uint64_t max_tokens = 1;       // frames, at least 1
};

struct SinglePassPlan {
  std::string model;
  std::vector<std::string> prologue;
  std::vector<metadata::DataflowEdge> dataflow;
  PresenceGates presence_gates;
};

struct IterativePlan {
  std::optional<metadata::SchedulerSpec> scheduler_config;
  std::string denoiser;
  std::vector<std::string> prologue;
  std::vector<std::string> final_components;
  std::vector<LoopCarriedPort> loop_carried;
  std::vector<metadata::DataflowEdge> dataflow;
  std::optional<std::string> timestep_input;
  std::optional<std::vector<float>> timesteps;  // exactly num_steps entries when given
  std::optional<std::string> cfg_conditioning_input;
  std::optional<float> guidance_scale;
  SchedulerRegistry::Map scheduler_registry;
  PresenceGates presence_gates;
  uint64_t num_steps = 1;   // at least 1
  uint64_t start_step = 0;  // less than num_steps
  SharedScheduler scheduler;  // built from scheduler_config, when given
};

struct CompositePlan {
  std::vector<CompositeStagePlan> stages;
  std::vector<metadata::DataflowEdge> dataflow;
  PresenceGates presence_gates;
};

class PipelinePlan {
 public:
  // The iterative kind, the largest, lives out of line.
  using Kind =
      std::variant<AutoregressivePlan, NestedAutoregressivePlan, SinglePassPlan, std::unique_ptr<IterativePlan>,
                   CompositePlan>;

  static base::Result<PipelinePlan> build(const metadata::PipelineSpec& spec, const SchedulerRegistry& registry);

  // The presence key gating `component`, whatever the kind.
  std::optional<std::string_view> presence_gate(std::string_view component) const;

  // The kind-specific record, or nullptr for another kind.
  template <class T>
  const T* as() const {
    if constexpr (std::is_same_v<T, IterativePlan>) {
      const auto* p = std::get_if<std::unique_ptr<IterativePlan>>(&kind);
      return p ? p->get() : nullptr;
    } else {
      return std::get_if<T>(&kind);
    }
  }

  Kind kind;
};

}  // namespace sabrel::pipeline
