// Validation of a pipeline section as a whole. Every check appends to one
// message list, so a package author sees every problem in one pass; the
// order of the messages follows the order of the checks.
#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "inference-metadata/pipeline.h"
#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace sabrel::metadata {

namespace {

// True for an empty name and for one made only of whitespace, so "  " counts as missing just like
// "". Model names, filenames, types and stage names are all tested this way.
bool is_blank(std::string_view text) { return base::trim_whitespace(text).empty(); }

// "component.port" split at its first '.'; nothing when there is no '.'.
std::optional<std::pair<std::string_view, std::string_view>> split_endpoint(std::string_view endpoint) {
  // Only the first '.' splits, so "vae.latents.x" gives component "vae" and port "latents.x".
  // Because validate refuses model names containing '.', the text before the first dot is the
  // whole of any valid component name.
  const size_t dot = endpoint.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair{endpoint.substr(0, dot), endpoint.substr(dot + 1)};
}

// The key is built as a std::string for the lookup, so each call copies the component part of the
// endpoint.
bool names_component(const PipelineModels& models, std::string_view name) {
  return models.find(std::string(name)) != models.end();
}

// The three endpoint checks of one side of an edge; `side` is "source" or
// "destination".
void check_endpoint(std::string_view endpoint, std::string_view side, const PipelineModels& models,
                    std::vector<std::string>& messages) {
  // A malformed endpoint yields exactly one message and returns early. The unknown-component and
  // empty-port checks only run on the well-formed "x.y" shape, and they can both fire: "ghost."
  // unknown gives two messages.
  const auto parts = split_endpoint(endpoint);
  // Both "decoder" (no dot) and ".logits" (empty component) end up here with the same "must be
  // component.port" message.
  if (!parts || parts->first.empty()) {
    messages.push_back(fmt::format("dataflow edge {} must be component.port: {}", side, endpoint));
    return;
  }
  if (!names_component(models, parts->first))
    messages.push_back(fmt::format("dataflow edge {} references unknown component: {}", side, endpoint));
  if (parts->second.empty())
    messages.push_back(fmt::format("dataflow edge {} has an empty port: {}", side, endpoint));
}

// The component an endpoint names, when it names a known one.
std::optional<std::string_view> known_component(std::string_view endpoint, const PipelineModels& models) {
  // Repeats check_endpoint's parse without reporting anything. It yields a name only when the
  // component half is well formed and known. An empty port still yields the component, so the edge
  // "a." -> "b.x" still enters the graph.
  const auto parts = split_endpoint(endpoint);
  if (!parts || parts->first.empty() || !names_component(models, parts->first)) return std::nullopt;
  return parts->first;
}

// Renders a cycle path such as {"a","b","a"} as "a -> b -> a".
std::string join_path(const std::vector<std::string>& path) { return base::join(path, " -> "); }

}  // namespace

std::string PipelineSpecError::to_string() const {
  return "invalid pipeline spec: " + base::quoted_list(messages);
}

// Walks into Composite stages recursively, so a denoiser nested at any depth is collected. An
// Iterative strategy with no denoiser adds nothing, and its absence is reported later by
// validate_strategy.
void PipelineStrategy::collect_iterative_denoisers(std::set<std::string>& denoisers) const {
  switch (kind.kind) {
    case StrategyKind::Kind::Iterative:
      if (denoiser) denoisers.insert(*denoiser);
      break;
    case StrategyKind::Kind::Composite:
      for (const auto& stage : stages) stage.strategy->collect_iterative_denoisers(denoisers);
      break;
    default: break;
  }
}

// Adds at most one message. An absent name gives "<path>.<label> is required", for example
// "strategy.stages[gen].decoder is required", and a name missing from models gives the
// unknown-component message.
void check_component_reference(const std::optional<std::string>& name, std::string_view label,
                               std::string_view path, const PipelineModels& models,
                               std::vector<std::string>& messages) {
  if (!name) {
    messages.push_back(fmt::format("{}.{} is required", path, label));
  } else if (!models.contains(*name)) {
    messages.push_back(fmt::format("{}.{} references unknown component: {}", path, label, *name));
  }
}

// Recurses through Composite stages. `path` grows by one "stages[name]" segment per level, so a
// nested error reads, for example, "strategy.stages[refine].denoiser is required".
void PipelineSpec::validate_strategy(const PipelineStrategy& strategy, const PipelineModels& models,
                                     const std::string& path, std::vector<std::string>& messages) {
  using K = StrategyKind::Kind;
  switch (strategy.kind.kind) {
    case K::Autoregressive: check_component_reference(strategy.decoder, "decoder", path, models, messages); break;
    case K::Iterative:
      check_component_reference(strategy.denoiser, "denoiser", path, models, messages);
      // Compared only when both fields are present; 3 timesteps with num_steps 4 yields
      // "strategy.timesteps has 3 entries but num_steps is 4".
      if (strategy.timesteps && strategy.num_steps && strategy.timesteps->size() != *strategy.num_steps) {
        messages.push_back(fmt::format("{}.timesteps has {} entries but num_steps is {}", path,
                                       strategy.timesteps->size(), *strategy.num_steps));
      }
      break;
    case K::SinglePass: check_component_reference(strategy.model, "model", path, models, messages); break;
    case K::Composite:
      // An empty stage list gets one message, and nothing below it is checked.
      if (strategy.stages.empty()) {
        messages.push_back(fmt::format("{}.stages must contain at least one stage", path));
        break;
      }
      for (const auto& stage : strategy.stages) {
        if (is_blank(stage.name)) messages.push_back(fmt::format("{}.stages contains a stage with an empty name", path));
        // Recursion happens even when the stage name is blank, so problems inside that stage are
        // still reported, under the path "<path>.stages[]".
        validate_strategy(*stage.strategy, models, fmt::format("{}.stages[{}]", path, stage.name), messages);
      }
      break;
    case K::NestedAutoregressive:
      check_component_reference(strategy.outer, "outer", path, models, messages);
      check_component_reference(strategy.inner, "inner", path, models, messages);
      // A missing count and a count of 0 are told apart by separate messages; any value of 1 or
      // more passes.
      if (!strategy.num_code_groups) {
        messages.push_back(fmt::format("{}.num_code_groups is required", path));
      } else if (*strategy.num_code_groups == 0) {
        messages.push_back(fmt::format("{}.num_code_groups must be at least 1", path));
      }
      break;
    // Nothing is checked for Other kinds here.
    case K::Other: break;
  }
}

// `marks` and `path` are shared across the calls made by validate. A node marked Finished by an
// earlier start is skipped, so each node is expanded once over the whole graph. `path` always
// holds the chain from `start` to the node being expanded.
void PipelineSpec::find_dataflow_cycle(const std::string& start, const ComponentGraph& graph,
                                       std::map<std::string, VisitMark>& marks, std::vector<std::string>& path,
                                       std::vector<std::string>& messages) {
  // Depth-first search with an explicit stack: a package may chain any number
  // of components, and the search depth must not be bounded by the thread's
  // stack. Each frame walks its node's successors in ascending name order.
  struct Frame {
    // std::map iterators stay valid when other keys are inserted, so the frame can keep pointing
    // at its own mark while try_emplace adds new nodes.
    std::map<std::string, VisitMark>::iterator mark;
    std::set<std::string>::const_iterator next, end;
  };
  // Gives a node with no entry in the const `graph` an empty successor range without inserting
  // into the map.
  static const std::set<std::string> kNoSuccessors;
  std::vector<Frame> frames;

  auto enter = [&](const std::string& node) {
    // A new node is marked OnPath. A node already seen is either OnPath, which means it lies on
    // the current chain and closes a cycle, or Finished, which means it was fully explored and is
    // ignored.
    auto [mark, fresh] = marks.try_emplace(node, VisitMark::OnPath);
    if (!fresh) {
      if (mark->second == VisitMark::OnPath) {
        // The repeated node is appended only for the message and then removed, so `path` stays in
        // step with `frames`. Starting at x with x -> a -> b -> a gives "x -> a -> b -> a": any
        // prefix before the loop is included.
        path.push_back(node);
        messages.push_back("pipeline dataflow contains a cycle: " + join_path(path));
        path.pop_back();
      }
      return;
    }
    path.push_back(node);
    auto it = graph.find(node);
    const auto& successors = it == graph.end() ? kNoSuccessors : it->second;
    frames.push_back(Frame{mark, successors.begin(), successors.end()});
  };

  enter(start);
  while (!frames.empty()) {
    Frame& top = frames.back();
    // All successors have been visited, so the node becomes Finished and leaves both `path` and
    // `frames`. The two stacks shrink together, which keeps their lengths equal.
    if (top.next == top.end) {
      top.mark->second = VisitMark::Finished;
      path.pop_back();
      frames.pop_back();
      continue;
    }
    // The iterator is advanced before enter runs, because enter may reallocate `frames`, and `top`
    // would then dangle.
    const std::string& successor = *top.next++;
    enter(successor);  // may grow `frames`: `top` is not used after this
  }
}

// The checks run in this order: models, dataflow edges, phases, strategy, then cycles. The graph
// built during the edge loop is searched only at the end, so cycle messages come last.
std::expected<void, PipelineSpecError> PipelineSpec::validate() const {
  std::vector<std::string> messages;

  if (models.empty()) messages.emplace_back("pipeline.models must contain at least one component");

  ComponentGraph graph;
  for (const auto& [name, component] : models) {
    if (is_blank(name)) messages.emplace_back("pipeline model names must not be empty");
    if (name.find('.') != std::string::npos)
      messages.push_back(fmt::format("pipeline model name must not contain '.': {}", name));
    if (is_blank(component.filename)) messages.push_back(fmt::format("pipeline model {} must declare a filename", name));
    if (is_blank(component.type)) messages.push_back(fmt::format("pipeline model {} must declare a type", name));
    // Every model gets a graph node, even one with no edges, so the cycle search below starts from
    // each component.
    graph.try_emplace(name);
  }

  // Denoisers are collected before the edge loop because that loop needs them to exempt their
  // self-edges.
  std::set<std::string> denoisers;
  strategy.collect_iterative_denoisers(denoisers);

  // The views refer to the `to` strings owned by `dataflow`, which outlive the set. Duplicates are
  // compared as text, and the second and each later repeat is reported.
  std::set<std::string_view> destinations;
  for (const auto& edge : dataflow) {
    check_endpoint(edge.from, "source", models, messages);
    check_endpoint(edge.to, "destination", models, messages);
    if (!destinations.insert(edge.to).second)
      messages.push_back(fmt::format("dataflow has multiple edges into the same destination port: {}", edge.to));

    const auto from = known_component(edge.from, models);
    const auto to = known_component(edge.to, models);
    // An edge with a malformed or unknown end has already been reported above and is kept out of
    // the graph.
    if (!from || !to) continue;
    // An iterative denoiser feeds its own next step; that self-edge is the
    // loop the strategy drives, not a cycle.
    if (*from == *to && denoisers.contains(std::string(*from))) continue;
    // A successor set absorbs repeated edges. A self-edge on a component that is not a denoiser
    // stays in the graph and is later reported as the cycle "a -> a".
    graph[std::string(*from)].emplace(*to);
  }

  // Each key of `phases` must name a model.
  for (const auto& [name, phase] : phases) {
    if (!models.contains(name)) messages.push_back(fmt::format("phase references unknown component: {}", name));
  }

  // "strategy" is the root of every path in the strategy messages.
  validate_strategy(strategy, models, "strategy", messages);

  std::map<std::string, VisitMark> marks;
  std::vector<std::string> path;
  // Each back edge found gives one message. Because `marks` is shared, a node already Finished
  // from an earlier start is not searched again.
  for (const auto& [name, successors] : graph) find_dataflow_cycle(name, graph, marks, path, messages);

  if (messages.empty()) return {};
  // All collected messages travel together in the error, in the order the checks produced them.
  return std::unexpected(PipelineSpecError{std::move(messages)});
}

}  // namespace sabrel::metadata
