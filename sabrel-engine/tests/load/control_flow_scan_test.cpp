/*
 * Tests a scanner that walks protobuf model bytes and returns the op type and domain of each node
 * in the main graph, skipping graphs nested in attributes or functions, and a guard that uses it
 * to warn about control flow when CUDA graph capture is on. Helpers encode the protobuf wire
 * format by hand, so each test builds exact bytes, including unknown fields, groups and malformed
 * input. The scan yields a decode error, no value when there is no graph field, or the node list
 * in order. Decode errors name the fields they passed through, innermost first.
 */
#include "sabrel-engine/load/control_flow_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/base/log.h"
#include "sabrel-engine/load/control_flow_guard.h"

namespace sabrel::engine {
namespace {

// Protobuf wire encoding, enough to write the three scanned messages and
// fields the scan must step over.
std::string varint(uint64_t v) {
  // Encodes 7 bits per byte, low bits first, setting the high bit while more bytes follow; for
  // example 300 gives 0xAC then 0x02.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// A field key packs the tag above the 3-bit wire type; for example key(7, 2) is the single byte
// 58.
std::string key(uint32_t tag, int wire) { return varint((uint64_t{tag} << 3) | static_cast<uint64_t>(wire)); }
// Wire type 2: the key, then the body length as a varint, then the body.
std::string ld(uint32_t tag, const std::string& body) { return key(tag, 2) + varint(body.size()) + body; }
// Wire type 3 opens a group and wire type 4 with the same tag closes it, with nothing recording
// the body's length.
std::string group(uint32_t tag, const std::string& body) { return key(tag, 3) + body + key(tag, 4); }
// A node is field 1 of a graph, with op_type in field 4; the domain (field 7) is written only when
// it is non-empty, and extra is appended after both.
std::string node(const std::string& op, const std::string& domain = "", const std::string& extra = "") {
  std::string body = ld(4, op);
  if (!domain.empty()) body += ld(7, domain);
  return ld(1, body + extra);
}
// The graph is field 7 of the model.
std::string model(const std::string& graph_body) { return ld(7, graph_body); }

using Scan = std::expected<std::optional<std::vector<ScanNode>>, ProtoDecodeError>;
// Views the string's characters as bytes; the result is either a decode error or an optional node
// list that is empty when no graph field is present.
Scan scan(const std::string& bytes) { return scan_control_flow_nodes(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

TEST(ControlFlowScan, ReadsOnlyTheMainGraphsNodes) {
  // Fields the scan does not declare, at every level: varints, fixed widths,
  // length-delimited blobs and groups.
  const std::string noise = key(2, 0) + varint(300) + key(3, 1) + std::string(8, '\x01') + key(9, 5) +
                            std::string(4, '\x02') + ld(10, std::string(1000, 'w')) + group(11, key(1, 0) + varint(5));
  // Field 5 holding field 6 holding a node, so this If sits in a nested graph and must not be
  // reported.
  const std::string nested_if = ld(5, ld(6, node("If")));  // an attribute holding a graph with an If
  // A Loop under top-level field 25, outside the graph field, which the scan must not read.
  const std::string function_with_loop = ld(25, node("Loop"));
  const std::string bytes = key(1, 0) + varint(8) + noise + function_with_loop +
                            model(noise + node("MatMul", "", noise) + node("Scan", "ai.onnx", nested_if) +
                                  node("If", "com.example") + node("loop"));
  auto nodes = scan(bytes);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  ASSERT_TRUE(*nodes);
  // Nodes come out in file order with their own domains; the nested If and the function's Loop are
  // absent, and the lower-case "loop" is kept as written.
  std::vector<ScanNode> expected = {{"MatMul", ""}, {"Scan", "ai.onnx"}, {"If", "com.example"}, {"loop", ""}};
  EXPECT_EQ(**nodes, expected);

  // Only the exact, case-sensitive names If, Loop and Scan count, and only with an empty or
  // "ai.onnx" domain.
  struct Case {
    ScanNode node;
    bool control_flow;
  } cases[] = {{{"If", ""}, true},         {{"If", "ai.onnx"}, true},  {{"Loop", "ai.onnx"}, true},
               {{"Scan", ""}, true},       {{"If", "com.example"}, false}, {{"loop", ""}, false},
               {{"IfElse", ""}, false},    {{"MatMul", ""}, false}};
  for (const Case& c : cases) EXPECT_EQ(is_control_flow_node(c.node), c.control_flow) << c.node.op_type << c.node.domain;
}

TEST(ControlFlowScan, GraphPresenceAndMerging) {
  // No graph field decodes without error to an empty optional, which differs from a graph that has
  // no nodes.
  auto none = scan(key(1, 0) + varint(7) + ld(8, "producer"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto empty = scan(model(""));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // A second graph field appends its nodes; a repeated op_type keeps the last.
  auto merged = scan(model(node("A")) + model(ld(1, ld(4, "B") + ld(4, "C") + ld(7, "d"))));
  ASSERT_TRUE(merged && *merged);
  std::vector<ScanNode> expected = {{"A", ""}, {"C", "d"}};
  EXPECT_EQ(**merged, expected);
}

TEST(ControlFlowScan, DecodeErrorsCarryTheFieldsTheyPassed) {
  std::string deep_groups;
  // 101 nested groups, one more than the 100 that the check below shows still decode.
  for (int i = 0; i < 101; ++i) deep_groups += key(12, 3);
  for (int i = 0; i < 101; ++i) deep_groups += key(12, 4);
  std::string ok_groups;
  for (int i = 0; i < 100; ++i) ok_groups += key(12, 3);
  for (int i = 0; i < 100; ++i) ok_groups += key(12, 4);
  // 100 nested groups still fit, which pins the limit at exactly 100.
  ASSERT_TRUE(scan(ok_groups)) << "100 nested groups fit the budget";

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"graph runs past the end", key(7, 2) + varint(50) + "abc", "ScanModelProto.graph: buffer underflow"},
      {"node runs past its graph",
       key(7, 2) + varint(2) + key(1, 2) + varint(4) + ld(4, "If"),
       "ScanModelProto.graph: delimited length exceeded"},
      {"op_type not UTF-8", model(node("\xff")),
       "ScanNodeProto.op_type: ScanGraphProto.node: ScanModelProto.graph: invalid string value: data is not UTF-8 "
       "encoded"},
      {"op_type as a varint", model(ld(1, key(4, 0) + varint(1))),
       "ScanNodeProto.op_type: ScanGraphProto.node: ScanModelProto.graph: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"graph as fixed32", key(7, 5) + "abcd", "ScanModelProto.graph: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"lone end group", key(3, 4), "unexpected end group tag"},
      {"group closed by another tag", key(3, 3) + key(4, 4), "unexpected end group tag"},
      {"groups nested too deep", deep_groups, "recursion limit reached"},
      {"tenth varint byte above 1", std::string(9, '\x80') + "\x02", "invalid varint"},
      {"varint cut short", std::string("\x80"), "invalid varint"},
      {"tag zero", key(0, 0) + varint(1), "invalid tag value: 0"},
      {"wire type 6", varint((1 << 3) | 6), "invalid wire type value: 6"},
      {"key above 32 bits", varint(uint64_t{1} << 35), "invalid key value: 34359738368"},
      {"fixed64 cut short", key(2, 1) + "abc", "buffer underflow"},
      {"error inside a node field", model(ld(1, key(9, 7))), "ScanGraphProto.node: ScanModelProto.graph: invalid wire type value: 7"},
  };
  for (const Case& c : cases) {
    auto r = scan(c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Every decode error carries the same prefix, followed by the field path and then the cause.
    EXPECT_EQ(r.error().to_string(), "failed to decode Protobuf message: " + c.error) << c.what;
  }
}

// One CUDA provider on a GPU whose vendor is NVIDIA or AMD, with graph capture switched on or off.
ort::SessionConfig capture_config(bool nvidia, bool capture) {
  ort::SessionConfig config;
  ort::ExecutionProviderSpec gpu;
  gpu.name = "cuda";
  gpu.device.device_class = ort::DeviceClass::Gpu;
  gpu.device.vendor = nvidia ? "NVIDIA" : "AMD";
  gpu.graph_capture_enabled = capture;
  config.execution_providers.push_back(gpu);
  return config;
}

// Every file warns except the clean text one: control flow in the main graph, a model without a
// graph, truncated bytes, a broken text file and a missing file all warn. The extension check is
// case-insensitive, since "text.TextProto" is read as text.
TEST(ControlFlowGuard, WarnsOnlyWhenCaptureIsAskedForAndTheModelIsNotClean) {
  sabrel::testing::TempDir dir;
  const auto main_if = dir.write("main_if.onnx", model(node("MatMul") + node("If", "", ld(5, ld(6, node("Loop"))))));
  const auto branchy = dir.write("branchy.onnx", model(node("MatMul") + node("Loop", "ai.onnx")));
  const auto no_graph = dir.write("no_graph.onnx", key(1, 0) + varint(8));
  const auto truncated = dir.write("truncated.onnx", key(7, 2) + varint(99));
  const auto text_if = dir.write("text.TextProto", "ir_version: 8\ngraph { node { op_type: \"If\" } }\n");
  const auto text_clean = dir.write("clean.textproto", "graph { node { op_type: \"Add\" } }\n");
  const auto text_broken = dir.write("broken.textproto", "graph { node { op_type: ");
  const auto missing = dir / "missing.onnx";
  const std::string warning_start = "ORT CUDA graph capture was explicitly enabled for model '";

  struct Case {
    std::filesystem::path file;
    bool warns;
  } cases[] = {{main_if, true}, {branchy, true}, {no_graph, true}, {truncated, true}, {text_if, true},
               {text_clean, false}, {text_broken, true}, {missing, true}};
  for (const Case& c : cases) {
    base::log::CaptureLog log;
    // The guard returns true whenever capture is enabled on an NVIDIA GPU, whether or not it
    // warns.
    EXPECT_TRUE(warn_on_control_flow(capture_config(true, true), c.file));
    auto events = log.matching(warning_start);
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.file;
    if (c.warns) {
      EXPECT_EQ(events[0].level, base::log::Level::Warn);
      EXPECT_EQ(events[0].target, "sabrel_engine::engine");
      EXPECT_EQ(events[0].message, warning_start + c.file.string() +
                                       "', but it contains control-flow nodes (If/Loop/Scan); capture may fail or run "
                                       "substantially slower");
    }
  }

  const auto nested_only = dir.write("nested.onnx", model(node("Foo", "", ld(5, ld(6, node("If"))))));
  base::log::CaptureLog log;
  // The only If is in an attribute's graph, so the check runs but logs nothing.
  EXPECT_TRUE(warn_on_control_flow(capture_config(true, true), nested_only));
  // Capture off, or no NVIDIA GPU entry: the file is not even opened.
  EXPECT_FALSE(warn_on_control_flow(capture_config(true, false), missing));
  EXPECT_FALSE(warn_on_control_flow(capture_config(false, true), missing));
  EXPECT_FALSE(warn_on_control_flow(ort::SessionConfig{}, missing));
  // This single log holds no warning from either the nested-only model or the three skipped calls.
  EXPECT_TRUE(log.matching(warning_start).empty());
}

}  // namespace
}  // namespace sabrel::engine
