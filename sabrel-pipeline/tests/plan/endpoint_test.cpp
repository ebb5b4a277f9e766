// Endpoint texts and the dataflow order of a pipeline's components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-pipeline/plan/endpoint.h"

namespace sabrel::pipeline {
namespace {

using metadata::DataflowEdge;
using metadata::PipelineSpec;

// Builds an edge from two endpoint texts exactly as written; nothing here checks that they parse,
// so tests can pass malformed texts such as "broken".
DataflowEdge edge(std::string from, std::string to) {
  DataflowEdge e;
  e.from = std::move(from);
  e.to = std::move(to);
  return e;
}

// Declares each named component in models with a filename of its name plus ".onnx". Because models
// is filled through operator[], a repeated name collapses into one entry. Only models and dataflow
// are set.
PipelineSpec spec_with(std::vector<std::string> components, std::vector<DataflowEdge> edges) {
  PipelineSpec spec;
  for (std::string& name : components) spec.models[name].filename = name + ".onnx";
  spec.dataflow = std::move(edges);
  return spec;
}

TEST(Endpoint, SplitsAtTheFirstFullStop) {
  auto e = parse_endpoint("a.b.c");
  ASSERT_TRUE(e);
  // Only the first full stop splits the text, so "a.b.c" gives component "a" and port "b.c".
  EXPECT_EQ(*e, (Endpoint{"a", "b.c"}));
  EXPECT_EQ(endpoint_component("enc.block.0.out"), "enc");
  // Each text lacks a non-empty component, a full stop or a non-empty port. The refusal quotes the
  // text after the colon, and endpoint_component gives no value for the same texts.
  for (const char* bad : {".x", "x.", "x", ""}) {
    auto r = parse_endpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), std::string("pipeline endpoint must be component.port: ") + bad);
    EXPECT_EQ(endpoint_component(bad), std::nullopt) << bad;
  }
}

TEST(Endpoint, FindsTheFirstEdgeBetweenTwoComponents) {
  // The first edge has no full stop and is skipped. Of the two vision-to-text edges, the earlier
  // one is returned.
  const std::vector<DataflowEdge> edges = {edge("broken", "text.embeds"), edge("vision.hidden", "text.embeds"),
                                           edge("vision.pooled", "text.embeds")};
  const DataflowEdge* found = find_dataflow_edge(edges, "vision", "text");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->from, "vision.hidden");
  // Direction counts here, since no edge runs from text to vision.
  EXPECT_EQ(find_dataflow_edge(edges, "text", "vision"), nullptr);
}

TEST(DataflowOrder, SmallestReadyComponentFirst) {
  struct Case {
    const char* name;
    PipelineSpec spec;
    std::vector<std::string> order;  // empty with `cycle`
    bool cycle = false;
  };
  // A component becomes ready once every declared, valid producer feeding it is placed, and the
  // smallest ready name by byte order goes next. With edge c.out -> a.in, "b" goes first, then
  // "c", then "a". Uppercase "B" sorts before "a", and "dec" before "decoder". With no components,
  // the edges are never looked at and the order is empty.
  const std::vector<Case> cases = {
      {"no edges: ascending byte order", spec_with({"b", "a", "B", "dec", "decoder"}, {}),
       {"B", "a", "b", "dec", "decoder"}, false},
      {"a blocked until c is placed", spec_with({"a", "b", "c"}, {edge("c.out", "a.in")}), {"b", "c", "a"}, false},
      {"producer before consumer although it sorts later",
       spec_with({"vision", "decoder"}, {edge("vision.features", "decoder.inputs_embeds")}), {"vision", "decoder"},
       false},
      {"a two-component cycle", spec_with({"a", "b"}, {edge("a.x", "b.y"), edge("b.z", "a.w")}), {}, true},
      {"a self-edge never blocks", spec_with({"d"}, {edge("d.out", "d.in")}), {"d"}, false},
      {"an undeclared producer never blocks", spec_with({"a", "b"}, {edge("ghost.out", "a.in")}), {"a", "b"}, false},
      {"an invalid producer blocks for good", spec_with({"a", "b"}, {edge("broken", "a.in")}), {}, true},
      {"an invalid consumer is ignored", spec_with({"a", "b"}, {edge("a.out", "broken")}), {"a", "b"}, false},
      {"no components", spec_with({}, {edge("x.y", "z.w")}), {}, false},
  };
  for (const Case& c : cases) {
    auto order = dataflow_order(c.spec);
    if (c.cycle) {
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error().to_string(), "pipeline dataflow contains a cycle") << c.name;
    } else {
      // The streamed message is only evaluated when the assertion fails, so error() is read only
      // on a failed result.
      ASSERT_TRUE(order) << c.name << ": " << order.error().to_string();
      EXPECT_EQ(*order, c.order) << c.name;
    }
  }
}

}  // namespace
}  // namespace sabrel::pipeline
