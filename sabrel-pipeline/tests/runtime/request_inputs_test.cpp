// A request's tensors and presence keys against the optional inputs of the
// components: the refusals in the order a request meets them, the zero
// fallbacks, and the shape check of every request tensor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-pipeline/runtime/request_inputs.h"
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

// enc: features Float32 [1, 80, frames], mask Int64 [1, frames], wide
// Float32 [1, 120, frames], level Float32 [], ids Int32 [1, frames].
std::string encoder_graph() {
  // Types follow the comment above (1 Float32, 7 Int64, 6 Int32). The output y has no node, so it
  // is a zero constant of shape [1].
  return model_text({{"features", 1, {"1", "80", "frames"}},
                     {"mask", 7, {"1", "frames"}},
                     {"wide", 1, {"1", "120", "frames"}},
                     {"level", 1, {}},
                     {"ids", 6, {"1", "frames"}}},
                    {{"y", 1, {"1"}}});
}

// src: out Float32 [1, 80, frames] from x.
std::string source_graph() {
  // Identity passes x through, so out has the same shape as x, and the symbol frames is left open.
  return model_text({{"x", 1, {"1", "80", "frames"}}}, {{"out", 1, {"1", "80", "frames"}}},
                    {node("Identity", {"x"}, "out")});
}

// A pipeline of three components that runs enc as a single pass. enc's optional_inputs and the
// dataflow edges are spliced in as raw JSON text. gated runs only on the prompt and only when the
// presence key "gate" is present.
Pipeline inputs_pipeline(const std::string& optional_inputs, const std::string& dataflow = "",
                         bool with_encoder = true) {
  // The doubled braces are escapes for fmt::format. The two {} spots take the optional inputs and
  // the dataflow.
  const std::string spec = fmt::format(R"({{
    "models": {{"enc": {{"filename": "e", "type": "encoder", "io": {{"optional_inputs": {{{}}}}}}},
               "src": {{"filename": "s", "type": "encoder"}},
               "gated": {{"filename": "g", "type": "encoder"}}}},
    "dataflow": [{}], "strategy": {{"kind": "single_pass", "model": "enc"}},
    "phases": {{"gated": {{"run_on": "prompt_only", "when_present": "gate"}}}}}})",
                                       optional_inputs, dataflow);
  // src and gated use the same model text, so text_session returns one cached session for both.
  std::map<std::string, std::shared_ptr<const ort::OnnxSession>> sessions = {
      {"src", text_session(source_graph())}, {"gated", text_session(source_graph())}};
  // With with_encoder false, enc is declared without a session, which reaches the "was not loaded"
  // refusal.
  if (with_encoder) sessions.emplace("enc", text_session(encoder_graph()));
  return assemble(spec, std::move(sessions));
}

std::string optional_input(const std::string& name, const std::string& presence, const std::string& shape) {
  // The fallback shape is pasted as raw JSON, so it may mix numbers and symbol names, for example
  // [1, "frames"].
  return fmt::format(R"("{}": {{"presence": "{}", "absent": {{"kind": "zeros", "shape": {}}}}})", name, presence,
                     shape);
}

constexpr const char* kFeatures = R"("features": {"presence": "audio", "absent": {"kind": "zeros", "shape": [1, 80, "frames"]}})";
constexpr const char* kMask = R"("mask": {"presence": "audio_mask", "absent": {"kind": "zeros", "shape": [1, "frames"]}})";

// `key` is a request endpoint written as component.port.
struct Supplied {
  std::string key;
  std::vector<int64_t> shape;
  ort::ElementType type = ort::ElementType::Float32;
};

// Every tensor is filled with ones, and its element count is the product of its shape. For
// example, {1, 80, 3} gives 240 ones. Int64 goes through i64_tensor and every other type is
// converted from floats.
RoutedTensors request_tensors(const std::vector<Supplied>& supplied) {
  RoutedTensors named;
  for (const Supplied& s : supplied) {
    uint64_t n = 1;
    for (int64_t d : s.shape) n *= static_cast<uint64_t>(d);
    named.emplace(s.key, s.type == ort::ElementType::Int64 ? i64_tensor(std::vector<int64_t>(n, 1), s.shape)
                                                           : ok(ort::OrtTensor::from_f32_as(std::vector<float>(n, 1.0f),
                                                                                            s.shape, s.type)));
  }
  return named;
}

// One expected refusal. An empty `message` is never used here, and `with_encoder` defaults to a
// loaded enc.
struct Refusal {
  const char* name;
  std::string optional_inputs;
  std::string dataflow;
  std::vector<Supplied> supplied;
  PresenceKeys presence;
  std::string message;
  bool with_encoder = true;
};

TEST(RequestInputs, RefusalsInTheOrderARequestMeetsThem) {
  // The cases are ordered the way the resolver meets them, so each case must clear every earlier
  // check to reach its own.
  const std::vector<Refusal> cases = {
      {"an empty presence key comes first", "", "", {}, {"", "audio"},
       "pipeline request presence keys must be non-empty"},
      {"a component with io but no session", kFeatures, "", {}, {}, "pipeline component 'enc' was not loaded", false},
      {"present key, nothing supplied", kFeatures, "", {}, {"audio"},
       "missing optional-but-present pipeline input 'enc.features' for presence key 'audio': supply the destination "
       "endpoint or an active routed source"},
      {"present key, fed only by a gated-off producer", kFeatures, R"({"from": "gated.out", "to": "enc.features"})",
       {}, {"audio"},
       "missing optional-but-present pipeline input 'enc.features' for presence key 'audio': supply the destination "
       "endpoint or an active routed source"},
      {"absent key, tensor supplied", kFeatures, "", {{"enc.features", {1, 80, 3}}}, {},
       "pipeline input 'enc.features' is associated with presence key 'audio' but that key was declared absent"},
      {"absent key, tensor supplied under the edge's source", kFeatures, R"({"from": "src.out", "to": "enc.features"})",
       {{"src.out", {1, 80, 3}}}, {},
       "pipeline input 'src.out' is associated with presence key 'audio' but that key was declared absent"},
      {"no graph input of that name", optional_input("pixels", "image", "[1]"), "", {}, {},
       "optional pipeline input 'enc.pixels' is not exposed by its ONNX graph"},
      {"declared rank differs", optional_input("features", "audio", "[1, 80]"), "", {}, {},
       "invalid fallback for optional pipeline input 'enc.features': declared rank 2 does not match graph rank 3"},
      {"supplied rank differs", kFeatures, "", {{"enc.features", {80, 3}}}, {"audio"},
       "pipeline input 'enc.features' has rank 2, expected 3 from its optional-input contract"},
      {"a symbol fixed twice by the graph",
       optional_input("features", "audio", R"([1, "width", "frames"])") + ", " +
           optional_input("wide", "audio", R"([1, "width", "frames"])"),
       "", {}, {},
       "conflicting values for fallback shape symbol 'width': 80 and 120 while resolving 'enc.wide'"},
      {"a symbol nothing binds", kMask, "", {}, {},
       "unresolved fallback shape symbol 'frames' for optional pipeline input 'enc.mask'"},
      {"a graph type without zeros", optional_input("ids", "ids", "[1, 4]"), "", {}, {},
       "invalid fallback for optional pipeline input 'enc.ids' with dtype Int32 and shape [1, 4]: zero fallback "
       "materialization does not support graph input dtype Int32"},
  };
  // Each case builds its own pipeline, so no state carries over from one case to the next.
  for (const Refusal& c : cases) {
    Pipeline p = inputs_pipeline(c.optional_inputs, c.dataflow, c.with_encoder);
    EXPECT_EQ(error_text(p.resolve_request_inputs(request_tensors(c.supplied), c.presence)), c.message) << c.name;
  }
}

TEST(RequestInputs, FallbacksAreZerosOfTheResolvedShape) {
  // Without presence keys every optional input is absent; frames comes from
  // the supplied present tensor of another input.
  Pipeline p = inputs_pipeline(std::string(kFeatures) + ", " + kMask + ", " + optional_input("level", "level", "[]"));
  // The key "audio" is present and enc.features is supplied as [1, 80, 7]. The keys for mask and
  // level are not given, so those inputs are absent, and frames binds to 7 from the supplied
  // tensor's last dimension.
  auto routed = ok(p.resolve_request_inputs(request_tensors({{"enc.features", {1, 80, 7}}}), {"audio"}));
  ASSERT_TRUE(routed.contains("enc.mask"));
  EXPECT_EQ(routed.at("enc.mask").element_type(), ort::ElementType::Int64);
  EXPECT_EQ(routed.at("enc.mask").shape(), (ort::Shape{1, 7}));
  // The zeros take the graph input's Int64 type and the resolved shape [1, 7].
  EXPECT_EQ(ok(routed.at("enc.mask").to_i64_vec()), std::vector<int64_t>(7, 0));
  EXPECT_EQ(routed.at("enc.level").shape(), ort::Shape{});
  EXPECT_EQ(ok(routed.at("enc.level").to_f32_vec()), std::vector<float>{0.0f});
  // The supplied tensor comes back unchanged: 1 × 80 × 7 = 560 ones.
  EXPECT_EQ(ok(routed.at("enc.features").to_f32_vec()), std::vector<float>(560, 1.0f));  // the request's own
  EXPECT_EQ(routed.size(), 3u);

  // A zero dimension is allowed and gives a tensor with no elements. No request tensors or keys
  // are needed.
  Pipeline sized = inputs_pipeline(optional_input("features", "audio", "[1, 80, 0]"));
  auto empty = ok(sized.resolve_request_inputs({}, {}));
  EXPECT_EQ(empty.at("enc.features").shape(), (ort::Shape{1, 80, 0}));
  EXPECT_EQ(empty.at("enc.features").element_count(), 0u);
}

TEST(RequestInputs, ARoutedOrSuppliedSourceServesAPresentKey) {
  Pipeline p = inputs_pipeline(kFeatures, R"({"from": "src.out", "to": "enc.features"})");
  // src is ungated and its edge feeds enc.features, so the present key is served by the route and
  // no fallback is added.
  auto routed = ok(p.resolve_request_inputs({}, {"audio"}));
  EXPECT_TRUE(routed.empty());  // the edge feeds it: no fallback

  // Supplying the edge's source endpoint returns just that tensor.
  auto supplied = ok(p.resolve_request_inputs(request_tensors({{"src.out", {1, 80, 2}}}), {"audio"}));
  EXPECT_EQ(supplied.size(), 1u);

  // A present Int32 input needs no zeros of its type.
  Pipeline ids = inputs_pipeline(optional_input("ids", "ids", "[1, \"frames\"]"));
  // The graph's ids input is Int32, which has no zero fallback, but since the key is present and a
  // tensor is supplied, resolution succeeds.
  ok(ids.resolve_request_inputs(request_tensors({{"enc.ids", {1, 3}, ort::ElementType::Int64}}), {"ids"}));
}

TEST(RequestInputs, FallbackSymbolsBindOnceToANonNegativeSize) {
  FallbackSymbols symbols;
  // Binding the same value again is accepted, and the first binding stays.
  ok(bind_fallback_symbol(symbols, "frames", 80, "a.x"));
  ok(bind_fallback_symbol(symbols, "frames", 80, "a.y"));
  EXPECT_EQ(error_text(bind_fallback_symbol(symbols, "frames", 120, "a.z")),
            "conflicting values for fallback shape symbol 'frames': 80 and 120 while resolving 'a.z'");
  // A negative dynamic size is refused and leaves the symbol unbound.
  EXPECT_EQ(error_text(bind_fallback_symbol(symbols, "tiles", -1, "a.w")),
            "cannot resolve fallback shape symbol 'tiles' for 'a.w' from dynamic dimension -1");
  EXPECT_EQ(symbols.at("frames"), 80);
  EXPECT_FALSE(symbols.contains("tiles"));
}

TEST(RequestInputs, FallbackSizesBeyondMemoryAreRefused) {
  // 2^32 × 80 × 2^32 = 80 × 2^64 does not fit an unsigned 64-bit count, so the count overflows
  // before any allocation.
  Pipeline p = inputs_pipeline(optional_input("features", "audio", "[4294967296, 80, 4294967296]"));
  EXPECT_EQ(error_text(p.resolve_request_inputs({}, {})),
            "invalid fallback for optional pipeline input 'enc.features' with dtype Float32 and shape [4294967296, 80, "
            "4294967296]: fallback tensor element count overflow");
  // 2^20 × 80 × 2^20 = 87960930222080 elements fits the count, but at 4 bytes each the size is
  // refused instead of allocated.
  Pipeline huge = inputs_pipeline(optional_input("features", "audio", "[1048576, 80, 1048576]"));
  EXPECT_EQ(error_text(huge.resolve_request_inputs({}, {})),
            "invalid fallback for optional pipeline input 'enc.features' with dtype Float32 and shape [1048576, 80, "
            "1048576]: cannot allocate 87960930222080 zero elements of 4 bytes");
}

TEST(RequestInputs, RequestTensorsMustFitTheInputTheyFeed) {
  struct Case {
    const char* name;
    std::string dataflow;
    Supplied supplied;
    std::string message;  // empty: accepted
  };
  // In expected shapes, -1 marks a symbolic graph dimension that accepts any size. A tensor fed
  // through an edge is checked against the destination's graph input, not against its own key.
  const std::vector<Case> cases = {
      {"a fixed dimension differs", "", {"enc.features", {1, 40, 3}},
       "pipeline input 'enc.features' has shape [1, 40, 3], but graph input 'enc.features' expects [1, 80, -1] "
       "(-1: any size); supply a tensor of that shape"},
      {"the rank differs", "", {"src.x", {80, 3}},
       "pipeline input 'src.x' has shape [80, 3], but graph input 'src.x' expects [1, 80, -1] (-1: any size); "
       "supply a tensor of that shape"},
      {"through an edge", R"({"from": "up.y", "to": "src.x"})", {"up.y", {2, 80, 1}},
       "pipeline input 'up.y' has shape [2, 80, 1], but graph input 'src.x' expects [1, 80, -1] (-1: any size); "
       "supply a tensor of that shape"},
      {"dynamic dimensions take any size", "", {"src.x", {1, 80, 11}}, ""},
      {"keys that feed nothing are not looked at", "", {"elsewhere.x", {3}}, ""},
  };
  for (const Case& c : cases) {
    Pipeline p = inputs_pipeline(kFeatures, c.dataflow);
    std::vector<Supplied> supplied = {c.supplied};
    // The key "audio" is present, so each case also supplies a valid enc.features unless it is the
    // tensor under test. Otherwise the missing-input refusal would come first.
    if (c.supplied.key != "enc.features") supplied.push_back({"enc.features", {1, 80, 3}});
    auto r = p.resolve_request_inputs(request_tensors(supplied), {"audio"});
    // An empty message means the request must resolve. The error text is printed if it does not.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
    } else {
      EXPECT_EQ(error_text(r), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace sabrel::pipeline
