/*
 * Parses and builds "component.port" endpoint strings, finds edges between two components, and
 * orders a pipeline's components by their dataflow edges. split cuts at the first dot, so "a.b.c"
 * gives component "a" and port "b.c". dataflow_order repeatedly places the alphabetically first
 * remaining component that no edge holds back, which makes the order deterministic. It fails when
 * no remaining component can be placed.
 */
#include "sabrel-pipeline/plan/endpoint.h"

#include <set>

namespace sabrel::pipeline {

namespace {

std::optional<Endpoint> split(std::string_view text) {
  const size_t dot = text.find('.');
  // An empty component or port is refused; ".x", "x." and "x" all give nullopt.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  return Endpoint{text.substr(0, dot), text.substr(dot + 1)};
}

// Whether an edge keeps `candidate` waiting while `remaining` are unplaced.
bool blocks(const metadata::DataflowEdge& edge, const std::string& candidate, const std::set<std::string>& remaining) {
  const auto to = endpoint_component(edge.to);
  if (!to || *to != candidate) return false;
  const auto from = endpoint_component(edge.from);
  // An edge whose source does not parse holds its target back in every round, so dataflow_order
  // ends with its cycle error.
  if (!from) return true;
  // Self-edges, and edges from components already placed or absent from the models, never hold a
  // component back.
  return *from != candidate && remaining.contains(std::string(*from));
}

}  // namespace

base::Result<Endpoint> parse_endpoint(std::string_view text) {
  if (auto e = split(text)) return *e;
  return base::fail("pipeline endpoint must be component.port: " + std::string(text));
}

std::optional<std::string_view> endpoint_component(std::string_view text) {
  if (auto e = split(text)) return e->component;
  return std::nullopt;
}

std::string endpoint_text(std::string_view component, std::string_view port) {
  std::string out;
  out.reserve(component.size() + 1 + port.size());
  out.append(component).append(1, '.').append(port);
  return out;
}

// The first matching edge in list order is returned; ports are not compared.
const metadata::DataflowEdge* find_dataflow_edge(std::span<const metadata::DataflowEdge> edges,
                                                 std::string_view producer, std::string_view consumer) {
  for (const metadata::DataflowEdge& edge : edges) {
    const auto from = endpoint_component(edge.from);
    const auto to = endpoint_component(edge.to);
    if (from && to && *from == producer && *to == consumer) return &edge;
  }
  return nullptr;
}

base::Result<std::vector<std::string>> dataflow_order(const metadata::PipelineSpec& spec) {
  std::set<std::string> remaining;
  for (const auto& [name, component] : spec.models) remaining.insert(name);
  std::vector<std::string> order;
  order.reserve(remaining.size());
  // With models {a, b} and the edge b.out to a.in, round one skips a, which is held back by b, and
  // places b; round two places a.
  while (!remaining.empty()) {
    auto next = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      bool blocked = false;
      for (const metadata::DataflowEdge& edge : spec.dataflow) {
        if (blocks(edge, *it, remaining)) {
          blocked = true;
          break;
        }
      }
      if (!blocked) {
        next = it;
        break;
      }
    }
    if (next == remaining.end()) return base::fail("pipeline dataflow contains a cycle");
    order.push_back(*next);
    remaining.erase(next);
  }
  return order;
}

}  // namespace sabrel::pipeline
