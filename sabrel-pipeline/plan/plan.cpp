/*
 * Turns a PipelineSpec into a PipelinePlan. build picks one builder by strategy kind; each builder
 * checks the components and numbers its strategy needs, failing on the first broken rule, then
 * calls sort_by_phase to place every other component into prologue, per-step or final lists by its
 * phase entry, in dataflow order. The components a builder runs itself are passed as the `own`
 * set, so they land in no list. Every kind copies the dataflow edges and the gates taken from the
 * phase table, so presence_gate can answer for any kind. A composite strategy is resolved by
 * searching its stages depth first: a nested autoregressive stage wins, then an autoregressive
 * stage naming a decoder, and only otherwise is it built as a list of single-pass stages.
 */
#include "sabrel-pipeline/plan/plan.h"

#include <fmt/format.h>

#include <set>

#include "sabrel-pipeline/plan/endpoint.h"

namespace sabrel::pipeline {

namespace {

using metadata::PipelineSpec;
using metadata::PipelineStrategy;
using metadata::RunOn;
using Strategy = metadata::StrategyKind::Kind;

// The kinds whose rules sort components by phase.
enum class Rules { Autoregressive, Nested, SinglePass, Iterative };

// The three lists a builder takes from sort_by_phase. Each holds names in dataflow order, and
// on_demand components appear in none of them.
struct PhaseLists {
  std::vector<std::string> prologue;
  std::vector<std::string> step_components;
  std::vector<std::string> final_components;
};

// The components other than `own`, in dataflow order, sorted into lists by
// the `run_on` of their phase entry (none: prompt_only).
base::Result<PhaseLists> sort_by_phase(const PipelineSpec& spec, const std::set<std::string, std::less<>>& own,
                                       Rules rules) {
  // The cycle check covers every declared model, including the `own` ones, so a cyclic graph fails
  // before any phase is examined.
  auto order = dataflow_order(spec);
  if (!order) return std::unexpected(std::move(order.error()));
  PhaseLists lists;
  for (std::string& name : *order) {
    if (own.contains(name)) continue;
    const auto phase = spec.phases.find(name);
    // A component without a phase entry counts as prompt_only. That is also why the Other case
    // below can read `phase->second`: it is only reached when `phase` points at a real entry.
    const RunOn::Kind run_on = phase == spec.phases.end() ? RunOn::Kind::PromptOnly : phase->second.run_on.kind;
    switch (run_on) {
      case RunOn::Kind::PromptOnly: lists.prologue.push_back(std::move(name)); break;
      // on_demand components are dropped here, and no plan list names them.
      case RunOn::Kind::OnDemand: break;
      case RunOn::Kind::EveryStep:
        // Only autoregressive plans have a per-step list; every other rule set rejects every_step,
        // each with its own message.
        switch (rules) {
          case Rules::Autoregressive: lists.step_components.push_back(std::move(name)); break;
          case Rules::Nested:
            return base::fail(fmt::format(
                "nested_autoregressive component '{}' declares run_on: every_step, but only the outer/inner decoders "
                "may run inside the nested loop",
                name));
          case Rules::SinglePass:
            return base::fail(fmt::format(
                "component '{}' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / "
                "on_demand components are allowed)",
                name));
          case Rules::Iterative:
            return base::fail(fmt::format(
                "component '{}' declares run_on: every_step, but running a non-denoiser component inside the "
                "iterative loop is not yet supported",
                name));
        }
        // Reached only from the Autoregressive case, since every other inner case returns.
        break;
      case RunOn::Kind::FinalOnly:
        // A single-pass plan has no final phase, so final_only fails here just as every_step does.
        if (rules == Rules::SinglePass) {
          return base::fail(fmt::format(
              "component '{}' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / "
              "on_demand components are allowed)",
              name));
        }
        lists.final_components.push_back(std::move(name));
        break;
      case RunOn::Kind::Other:
        return base::fail(
            fmt::format("unsupported phase '{}' for pipeline component '{}'", phase->second.run_on.other, name));
    }
  }
  return lists;
}

// Only phases with a when_present key become gates; a component without one is never gated.
PresenceGates build_presence_gates(const PipelineSpec& spec) {
  PresenceGates gates;
  for (const auto& [name, phase] : spec.phases) {
    if (phase.when_present) gates.emplace(name, *phase.when_present);
  }
  return gates;
}

// The first nested_autoregressive strategy among the stages, depth first.
const PipelineStrategy* find_nested_strategy(const PipelineStrategy& strategy) {
  // Only the stages are searched, not `strategy` itself, and each stage's strategy is dereferenced
  // without a check, so every stage must carry one.
  for (const auto& stage : strategy.stages) {
    const PipelineStrategy& s = *stage.strategy;
    if (s.kind.kind == Strategy::NestedAutoregressive) return &s;
    if (s.kind.kind == Strategy::Composite) {
      if (const PipelineStrategy* found = find_nested_strategy(s)) return found;
    }
  }
  return nullptr;
}

// The decoder of the first autoregressive stage that names one, depth first.
const std::string* find_autoregressive_decoder(const PipelineStrategy& strategy) {
  for (const auto& stage : strategy.stages) {
    const PipelineStrategy& s = *stage.strategy;
    // An autoregressive stage without a decoder is passed over and the search goes on. If no stage
    // names one, build falls to composite(), which then rejects that stage as an unsupported kind.
    if (s.kind.kind == Strategy::Autoregressive && s.decoder) return &*s.decoder;
    if (s.kind.kind == Strategy::Composite) {
      if (const std::string* found = find_autoregressive_decoder(s)) return found;
    }
  }
  return nullptr;
}

base::Result<PipelinePlan> autoregressive(const PipelineSpec& spec, const std::string& decoder) {
  if (!spec.models.contains(decoder))
    return base::fail(fmt::format("pipeline decoder '{}' is not declared in models", decoder));
  // The decoder runs the loop itself, so it is kept out of all three lists.
  auto lists = sort_by_phase(spec, {decoder}, Rules::Autoregressive);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return PipelinePlan{AutoregressivePlan{decoder, std::move(lists->prologue), std::move(lists->step_components),
                                         std::move(lists->final_components), spec.dataflow,
                                         build_presence_gates(spec)}};
}

base::Result<PipelinePlan> single_pass(const PipelineSpec& spec) {
  const auto& model = spec.strategy.model;
  if (!model) return base::fail("single_pass strategy is missing its 'model' component");
  if (!spec.models.contains(*model))
    return base::fail(fmt::format("pipeline model '{}' is not declared in models", *model));
  // Any every_step or final_only component fails here, so a single-pass plan carries only a
  // prologue besides its model.
  auto lists = sort_by_phase(spec, {*model}, Rules::SinglePass);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return PipelinePlan{SinglePassPlan{*model, std::move(lists->prologue), spec.dataflow, build_presence_gates(spec)}};
}

base::Result<PipelinePlan> iterative(const PipelineSpec& spec, const SchedulerRegistry& registry) {
  const PipelineStrategy& s = spec.strategy;
  if (!s.denoiser) return base::fail("iterative strategy is missing its 'denoiser' component");
  const std::string& denoiser = *s.denoiser;
  if (!spec.models.contains(denoiser))
    return base::fail(fmt::format("pipeline denoiser '{}' is not declared in models", denoiser));
  if (!s.num_steps) return base::fail("iterative strategy is missing 'num_steps'");
  const uint64_t num_steps = *s.num_steps;
  // start_step defaults to 0 and must lie in [0, num_steps). With num_steps 4, a start_step of 3
  // passes and a start_step of 4 fails.
  if (num_steps == 0) return base::fail("iterative strategy 'num_steps' must be greater than zero");
  const uint64_t start_step = s.start_step.value_or(0);
  if (start_step >= num_steps) {
    return base::fail(fmt::format("iterative strategy 'start_step' ({}) must be less than 'num_steps' ({})",
                                  start_step, num_steps));
  }
  // NaN differs from 1.0 too: an unreadable scale is never "no guidance".
  const bool guidance = s.guidance_scale && !(*s.guidance_scale == 1.0f);
  // A masked_diffusion scheduler is exempt from the cfg_conditioning_input requirement below.
  // Guidance with any other scheduler, or with none, needs that port named.
  const bool masked = s.scheduler_config && s.scheduler_config->kind == "masked_diffusion";
  if (guidance && !s.cfg_conditioning_input && !masked) {
    return base::fail(
        "classifier-free guidance (guidance_scale != 1.0) requires 'cfg_conditioning_input' naming the denoiser "
        "conditioning port to zero on the unconditional pass");
  }
  std::vector<LoopCarriedPort> loop_carried;
  // Every dataflow edge must parse, not only the denoiser's, so one malformed endpoint anywhere
  // fails the whole iterative build with the endpoint error. Only edges from the denoiser back to
  // itself are kept, as output-to-input pairs in declaration order.
  for (const metadata::DataflowEdge& edge : spec.dataflow) {
    auto from = parse_endpoint(edge.from);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = parse_endpoint(edge.to);
    if (!to) return std::unexpected(std::move(to.error()));
    if (from->component == denoiser && to->component == denoiser)
      loop_carried.push_back(LoopCarriedPort{std::string(from->port), std::string(to->port)});
  }
  // Runs only when guidance is on. Without guidance the conditioning port is never overridden, so
  // it may also be a loop-carried input.
  if (guidance && s.cfg_conditioning_input) {
    for (const LoopCarriedPort& port : loop_carried) {
      if (port.input == *s.cfg_conditioning_input) {
        return base::fail(fmt::format(
            "cfg_conditioning_input '{}' must not also be a loop-carried input port: the unconditional conditioning "
            "override would clobber the loop sample",
            *s.cfg_conditioning_input));
      }
    }
  }
  // Under the iterative rules, every_step components fail; prompt_only ones go to the prologue and
  // final_only ones to the final list.
  auto lists = sort_by_phase(spec, {denoiser}, Rules::Iterative);
  if (!lists) return std::unexpected(std::move(lists.error()));
  // The loop reads one timestep per step: a list of another length would be
  // read past its end (or not at all).
  if (s.timesteps && s.timesteps->size() != num_steps) {
    return base::fail(fmt::format("iterative strategy 'timesteps' has {} entries but 'num_steps' is {}",
                                  s.timesteps->size(), num_steps));
  }
  // Without a scheduler_config the scheduler keeps its default value. With one, a registry failure
  // fails the load.
  SharedScheduler scheduler;
  if (s.scheduler_config) {
    auto made = registry.create(*s.scheduler_config, num_steps);
    if (!made) return std::unexpected(std::move(made.error()));
    scheduler = std::move(*made);
  }
  // Built on the heap because PipelinePlan::Kind holds this kind through unique_ptr;
  // as<IterativePlan>() unwraps it.
  auto plan = std::make_unique<IterativePlan>();
  plan->scheduler_config = s.scheduler_config;
  plan->denoiser = denoiser;
  plan->prologue = std::move(lists->prologue);
  plan->final_components = std::move(lists->final_components);
  plan->loop_carried = std::move(loop_carried);
  plan->dataflow = spec.dataflow;
  plan->timestep_input = s.timestep_input;
  plan->timesteps = s.timesteps;
  plan->cfg_conditioning_input = s.cfg_conditioning_input;
  plan->guidance_scale = s.guidance_scale;
  // The plan keeps the registry's constructors alongside the scheduler built from them.
  plan->scheduler_registry = registry.constructors();
  plan->presence_gates = build_presence_gates(spec);
  plan->num_steps = num_steps;
  plan->start_step = start_step;
  plan->scheduler = std::move(scheduler);
  return PipelinePlan{std::move(plan)};
}

// Reached only when no stage, at any depth, is nested autoregressive or an autoregressive stage
// naming a decoder. Stage names must be unique: given two stages named 'a', the second fails.
base::Result<PipelinePlan> composite(const PipelineSpec& spec) {
  const PipelineStrategy& s = spec.strategy;
  if (s.stages.empty()) return base::fail("composite pipeline strategy declares no stages");
  CompositePlan plan;
  std::set<std::string_view> names;
  for (const auto& stage : s.stages) {
    if (!names.insert(stage.name).second)
      return base::fail(fmt::format("composite stage name '{}' is not unique", stage.name));
    const PipelineStrategy& inner = *stage.strategy;
    // Only single_pass stages get past this switch, and every other kind fails before its model is
    // looked at.
    switch (inner.kind.kind) {
      case Strategy::SinglePass: break;
      case Strategy::Iterative:
        return base::fail(
            fmt::format("composite iterative stage '{}' is not yet supported (single-pass stages only)", stage.name));
      case Strategy::Autoregressive:
      case Strategy::Composite:
      case Strategy::NestedAutoregressive:
        return base::fail(fmt::format(
            "composite stage '{}' has an unsupported nested strategy kind for a non-autoregressive composite",
            stage.name));
      case Strategy::Other:
        return base::fail(
            fmt::format("composite stage '{}' has unsupported strategy kind '{}'", stage.name, inner.kind.other));
    }
    if (!inner.model) return base::fail(fmt::format("composite stage '{}' (single_pass) is missing 'model'", stage.name));
    if (!spec.models.contains(*inner.model)) {
      return base::fail(
          fmt::format("composite stage '{}' model '{}' is not declared in models", stage.name, *inner.model));
    }
    // Unlike the other builders, no phase sorting happens here: the plan holds only the stages, in
    // declaration order, each with its model.
    plan.stages.push_back(CompositeStagePlan{stage.name, *inner.model});
  }
  plan.dataflow = spec.dataflow;
  plan.presence_gates = build_presence_gates(spec);
  return PipelinePlan{std::move(plan)};
}

// `s` is the nested strategy itself, possibly a stage found inside a composite, while `spec`
// supplies the models, dataflow and phases of the whole pipeline.
base::Result<PipelinePlan> nested(const PipelineSpec& spec, const PipelineStrategy& s) {
  if (!s.outer) return base::fail("nested_autoregressive strategy is missing its 'outer' decoder");
  if (!s.inner) return base::fail("nested_autoregressive strategy is missing its 'inner' decoder");
  const std::string& outer = *s.outer;
  const std::string& inner = *s.inner;
  if (!spec.models.contains(outer))
    return base::fail(fmt::format("nested_autoregressive outer decoder '{}' is not declared in models", outer));
  if (!spec.models.contains(inner))
    return base::fail(fmt::format("nested_autoregressive inner decoder '{}' is not declared in models", inner));
  if (outer == inner) {
    return base::fail(
        fmt::format("nested_autoregressive 'outer' and 'inner' must be distinct decoders (both '{}')", outer));
  }
  if (!s.num_code_groups) return base::fail("nested_autoregressive strategy is missing 'num_code_groups'");
  if (*s.num_code_groups == 0) return base::fail("nested_autoregressive 'num_code_groups' must be greater than zero");
  if (!s.max_tokens) return base::fail("nested_autoregressive strategy is missing 'max_tokens' (max audio frames)");
  if (*s.max_tokens == 0) return base::fail("nested_autoregressive 'max_tokens' (max frames) must be greater than zero");

  NestedAutoregressivePlan plan;
  // The first edge from any outer port to any inner port becomes the hidden binding, and its port
  // names are read from it. The names in the error text are only the usual pair; they are not
  // enforced.
  const metadata::DataflowEdge* hidden = find_dataflow_edge(spec.dataflow, outer, inner);
  if (!hidden) {
    return base::fail(fmt::format(
        "nested_autoregressive needs a per-frame hidden binding: a dataflow edge '{}.last_hidden_state -> "
        "{}.inputs_embeds'",
        outer, inner));
  }
  // find_dataflow_edge matches only edges whose endpoints are valid, so both parses here yield a
  // value.
  plan.hidden_output = std::string(parse_endpoint(hidden->from)->port);
  plan.hidden_input = std::string(parse_endpoint(hidden->to)->port);

  // The components the nested loop runs itself. They are kept out of the prologue and final lists.
  std::set<std::string, std::less<>> own{outer, inner};
  if (s.pre_embedder) {
    const std::string& component = s.pre_embedder->component;
    if (!spec.models.contains(component))
      return base::fail(fmt::format("nested_autoregressive pre_embedder '{}' is not declared in models", component));
    if (component == outer || component == inner) {
      return base::fail(fmt::format(
          "nested_autoregressive pre_embedder '{}' must be distinct from the outer/inner decoders", component));
    }
    const metadata::DataflowEdge* feed = find_dataflow_edge(spec.dataflow, component, outer);
    if (!feed) {
      return base::fail(fmt::format(
          "nested_autoregressive pre_embedder '{}' needs a per-step feed: a dataflow edge '{}.<output> -> "
          "{}.inputs_embeds'",
          component, component, outer));
    }
    // `input` is the outer decoder's port at the edge's head and `output` is the pre-embedder's
    // port at its tail, the reverse of the edge's from/to order.
    plan.pre_embedder = PreEmbedderPlan{component, std::string(parse_endpoint(feed->to)->port),
                                        std::string(parse_endpoint(feed->from)->port),
                                        s.pre_embedder->frame_codes_input, s.pre_embedder->text_embed_input};
    own.insert(component);
  }
  if (s.prefill_embedder) {
    const std::string& component = s.prefill_embedder->component;
    if (!spec.models.contains(component)) {
      return base::fail(
          fmt::format("nested_autoregressive prefill_embedder '{}' is not declared in models", component));
    }
    if (component == outer || component == inner) {
      return base::fail(fmt::format(
          "nested_autoregressive prefill_embedder '{}' must be distinct from the outer/inner decoders", component));
    }
    if (s.pre_embedder && component == s.pre_embedder->component) {
      return base::fail(fmt::format(
          "nested_autoregressive prefill_embedder '{}' must be distinct from the pre_embedder", component));
    }
    // A prefill embedder is accepted only alongside a pre_embedder. Because this check comes after
    // the distinctness checks, a prefill embedder equal to a decoder reports that clash first.
    if (!s.pre_embedder) {
      return base::fail(fmt::format(
          "nested_autoregressive prefill_embedder '{}' requires a 'pre_embedder' (frames >= 1 thread its "
          "trailing-text vectors through the pre-embedder)",
          component));
    }
    const metadata::PrefillEmbedderSpec& p = *s.prefill_embedder;
    plan.prefill_embedder = PrefillEmbedderPlan{component, p.prompt_input, p.prefill_output, p.trailing_output};
  }
  // Under the nested rules, every_step components fail; only prompt_only and final_only ones are
  // placed.
  auto lists = sort_by_phase(spec, own, Rules::Nested);
  if (!lists) return std::unexpected(std::move(lists.error()));
  plan.outer = outer;
  plan.inner = inner;
  plan.prologue = std::move(lists->prologue);
  plan.final_components = std::move(lists->final_components);
  plan.dataflow = spec.dataflow;
  plan.presence_gates = build_presence_gates(spec);
  plan.num_code_groups = *s.num_code_groups;
  plan.max_tokens = *s.max_tokens;
  return PipelinePlan{std::move(plan)};
}

}  // namespace

// Dispatches on the top-level strategy kind. An Other kind breaks out of the switch to the
// unsupported-kind error, which names `kind.other`.
base::Result<PipelinePlan> PipelinePlan::build(const PipelineSpec& spec, const SchedulerRegistry& registry) {
  const PipelineStrategy& s = spec.strategy;
  switch (s.kind.kind) {
    case Strategy::NestedAutoregressive: return nested(spec, s);
    case Strategy::Composite:
      // Within a composite, a nested_autoregressive stage anywhere takes precedence over an
      // autoregressive decoder. The chosen builder then plans the whole spec from that one stage,
      // and the other stages are not checked.
      if (const PipelineStrategy* found = find_nested_strategy(s)) return nested(spec, *found);
      if (const std::string* decoder = find_autoregressive_decoder(s)) return autoregressive(spec, *decoder);
      return composite(spec);
    case Strategy::Autoregressive:
      if (!s.decoder) return base::fail("autoregressive strategy is missing its 'decoder' component");
      return autoregressive(spec, *s.decoder);
    case Strategy::Iterative: return iterative(spec, registry);
    case Strategy::SinglePass: return single_pass(spec);
    case Strategy::Other: break;
  }
  return base::fail(fmt::format("unsupported pipeline strategy kind '{}'", s.kind.other));
}

// The iterative kind is held through a unique_ptr and is dereferenced here; every other kind holds
// its gates directly. The returned view points into the plan's own map, so it lives as long as the
// plan.
std::optional<std::string_view> PipelinePlan::presence_gate(std::string_view component) const {
  const PresenceGates* gates = std::visit(
      [](const auto& k) -> const PresenceGates* {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::unique_ptr<IterativePlan>>) {
          return &k->presence_gates;
        } else {
          return &k.presence_gates;
        }
      },
      kind);
  if (auto it = gates->find(component); it != gates->end()) return std::string_view(it->second);
  return std::nullopt;
}

}  // namespace sabrel::pipeline
