// Component graphs reduced to their ports, and the element-type vocabulary.
#include <gtest/gtest.h>

#include <string>

#include "inference-metadata/tests/temp_dir.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "sabrel-pipeline/admission/graph_ports.h"
#include "sabrel-pipeline/tests/admission/graph_text.h"

namespace sabrel::pipeline {
namespace {

using onnx_ir::DType;
using sabrel::testing::TempDir;
using testing::graph_text;
using testing::Port;

// parse_dtype_name trims surrounding whitespace and ignores letter case, as " FP16\t" and
// "Float32" show. It also takes short aliases such as bf16, float, double and boolean. "half",
// "undefined", blank text and inner spaces all read as no type.
TEST(DtypeNames, CanonicalNamesAndAliases) {
  EXPECT_EQ(parse_dtype_name(" FP16\t"), DType::Float16);
  EXPECT_EQ(parse_dtype_name("Float32"), DType::Float32);
  EXPECT_EQ(parse_dtype_name("float"), DType::Float32);
  EXPECT_EQ(parse_dtype_name("bf16"), DType::BFloat16);
  EXPECT_EQ(parse_dtype_name("boolean"), DType::Bool);
  EXPECT_EQ(parse_dtype_name("double"), DType::Float64);
  EXPECT_EQ(parse_dtype_name("fp8_e4m3fnuz"), DType::Float8E4M3FNUZ);
  EXPECT_EQ(parse_dtype_name("string"), DType::String);
  EXPECT_EQ(parse_dtype_name("i2"), DType::Int2);
  for (const char* none : {"float8e4m3", "half", "undefined", "", "   ", "int 64"})
    EXPECT_EQ(parse_dtype_name(none), std::nullopt) << none;
  // Every canonical name reads back as its own type.
  for (int code = 1; code <= 26; ++code) {
    // Codes 1 through 26 are the element types the loader accepts, and the dereference relies on
    // dtype_from_onnx mapping each of them to a type.
    const auto dtype = *onnx_ir::dtype_from_onnx(code);
    // dtype_name and parse_dtype_name must stay inverse on every defined type, so renaming a
    // canonical name without keeping it parseable breaks this loop.
    EXPECT_EQ(parse_dtype_name(pipeline::dtype_name(dtype)), dtype) << code;
  }
  EXPECT_EQ(pipeline::dtype_name(DType::Bool), "bool");
  EXPECT_EQ(pipeline::dtype_name(DType::Float8E4M3FN), "float8_e4m3fn");
  // Undefined still has the printable name "undefined", though parse_dtype_name refuses that text
  // above, so the round trip covers only codes 1 through 26.
  EXPECT_EQ(pipeline::dtype_name(DType::Undefined), "undefined");
}

// Inputs that also carry an initializer, like "scale", stay in inputs (three here) and are listed
// again in initialized_inputs. The symbolic "batch" becomes a dynamic dim, and the scalar "flags"
// gets an empty dim list. ONNX types 10, 9 and 16 come back as Float16, Bool and BFloat16.
TEST(InspectComponentGraph, PortsAsDeclaredAndAsLoaded) {
  TempDir dir;
  // The mixed-case .TextProto suffix still gets the text reader: graph_text writes the text form,
  // and the load is expected to succeed.
  const auto path = dir.write(
      "encoder.onnx.TextProto",
      graph_text({{"pixels", 10, {"1", "batch", "224"}}, {"scale", 1, {"1"}}, {"flags", 9, {}}},
                 {{"features", 16, {"1", "7", "n"}}}, {"scale"}));
  auto ports = inspect_component_graph("encoder", path);
  ASSERT_TRUE(ports) << ports.error().to_string();
  ASSERT_EQ(ports->inputs.size(), 3u);
  EXPECT_EQ(ports->inputs.at("pixels"),
            (PortSignature{{PortDim::fixed(1), PortDim::dynamic(), PortDim::fixed(224)}, DType::Float16}));
  EXPECT_EQ(ports->inputs.at("flags"), (PortSignature{{}, DType::Bool}));
  EXPECT_EQ(ports->initialized_inputs, (std::set<std::string, std::less<>>{"scale"}));
  ASSERT_EQ(ports->outputs.size(), 1u);
  EXPECT_EQ(ports->outputs.at("features").dtype, DType::BFloat16);
  // The output's "n" is only counted. graph_text gives the output node a size of 1 there, so only
  // the declared rank is checked.
  EXPECT_EQ(ports->outputs.at("features").dims.size(), 3u);
}

TEST(InspectComponentGraph, DimensionsOfTheRecordAsWritten) {
  TempDir dir;
  // A negative dim_value is dynamic, like a dim_param and an empty entry.
  std::string text = graph_text({{"x", 1, {"1", "n", "224"}}}, {{"y", 1, {"1"}}});
  // 22 is the length of dim { dim_param: "n" }. The replacement turns that one entry into two, so
  // [1, n, 224] becomes [1, -1, empty, 224], with four dims instead of three.
  text.replace(text.find("dim { dim_param: \"n\" }"), 22, "dim { dim_value: -1 } dim { }");
  auto ports = inspect_component_graph("c", dir.write("m.textproto", text));
  ASSERT_TRUE(ports) << ports.error().to_string();
  EXPECT_EQ(ports->inputs.at("x").dims,
            (std::vector<PortDim>{PortDim::fixed(1), PortDim::dynamic(), PortDim::dynamic(), PortDim::fixed(224)}));
}

TEST(InspectComponentGraph, Refusals) {
  TempDir dir;
  // Both an input and an output are unnamed here, and the expected message names the input, so
  // inputs are checked before outputs.
  const std::string unnamed_input = graph_text({{"a", 1, {"1"}}, {"", 1, {"1"}}}, {{"", 1, {"1"}}});
  const std::string bad_type = graph_text({{"a", 1, {"1"}}}, {{"y", 1, {"1"}}});
  // Each case expects one of two things: a reason wrapped by component_admission_error, or, when
  // message is set, the full text after the "Invalid argument: " prefix.
  struct Case {
    const char* file;
    std::string content;
    std::string reason;  // "" for complete messages
    std::string message;
  };
  // Expected paths are joined the same way dir.write joins them, so the texts compare exactly.
  auto path_of = [&](const char* file) { return (dir / file).string(); };
  std::vector<Case> cases = {
      {"inputs.textproto", unnamed_input, "",
       "package admission rejected component 'c': an ONNX graph input is unnamed at model path '" +
           path_of("inputs.textproto") +
           "', so the pipeline cannot bind it. How to fix: regenerate the graph with explicit input names and a "
           "matching native sidecar"},
      {"outputs.textproto", graph_text({{"a", 1, {"1"}}}, {{"y", 1, {"1"}}, {"", 1, {"1"}}}), "",
       "package admission rejected component 'c': an ONNX graph output is unnamed at model path '" +
           path_of("outputs.textproto") +
           "', so dataflow cannot reference it. How to fix: regenerate the graph with explicit output names and a "
           "matching native sidecar"},
      // The loader refuses element types outside 1..26 as it reads the text.
      {"zero.textproto", graph_text({{"a", 0, {"1"}}}, {{"y", 1, {"1"}}}),
       "the ONNX textproto could not be parsed: unsupported ONNX data_type 0 at value-info 'a'", ""},
      {"missing.onnx", "",
       "the ONNX model could not be loaded: failed to read model file " + path_of("missing.onnx") +
           ": No such file or directory (os error 2)",
       ""},
      {"parse.textproto", "graph { bogus: 1 }",
       "the ONNX textproto could not be parsed: ONNX TextProto error: 1:14: Message type \"onnx.GraphProto\" has no "
       "field named \"bogus\".",
       ""},
      {"missing.textproto", "", "the ONNX textproto could not be read: No such file or directory (os error 2)", ""},
      {"sequence.textproto",
       "ir_version: 8 opset_import { version: 17 } graph { input { name: \"s\" type { sequence_type { elem_type { "
       "tensor_type { elem_type: 1 } } } } } node { op_type: \"SequenceLength\" input: \"s\" output: \"n\" } "
       "output { name: \"n\" type { tensor_type { elem_type: 7 } } } }",
       "ONNX graph input 's' does not declare a tensor type", ""},
  };
  for (Case& c : cases) {
    // Empty content leaves the file unwritten. The two missing files then show that the suffix
    // picks the reader: .onnx gives a load failure and .textproto a read failure, each with its
    // own message.
    const std::filesystem::path path = c.content.empty() ? dir / c.file : dir.write(c.file, c.content);
    auto ports = inspect_component_graph("c", path);
    ASSERT_FALSE(ports) << c.file;
    const std::string want =
        c.message.empty() ? component_admission_error("c", path, c.reason).to_string() : "Invalid argument: " + c.message;
    EXPECT_EQ(ports.error().to_string(), want) << c.file;
    // Every refusal, including a file that does not exist, is reported as InvalidArgument.
    EXPECT_EQ(ports.error().kind(), ort::OrtError::Kind::InvalidArgument) << c.file;
  }
  // The wrapper's full form is the component name, the reason, then the model path and advice
  // naming the component.
  EXPECT_EQ(component_admission_error("vision", "/m/v.onnx", "the reason").to_string(),
            "Invalid argument: package admission rejected component 'vision': the reason at model path '/m/v.onnx'. "
            "How to fix: regenerate the package with a valid ONNX graph and native sidecar for component 'vision'");
}

// What the loader lets through never reaches these checks; a model built by
// other means can.
TEST(InspectLoadedModel, RecordsTheLoaderWouldRefuse) {
  TempDir dir;
  // The file is written only so error texts have a path; the model itself is loaded from the same
  // text in memory.
  const auto path = dir.write("m.textproto", graph_text({{"a", 1, {"1"}}}, {{"y", 1, {"1"}}}));
  auto model = onnx_std::load_text_proto_model(graph_text({{"a", 1, {"1"}}}, {{"y", 1, {"1"}}}));
  ASSERT_TRUE(model) << model.error().to_string();
  onnx::ModelProto record = *model->to_model_proto();

  onnx::ModelProto no_graph = record;
  no_graph.clear_graph();
  onnx_std::Model without = *model;
  // Swapping the retained proto in a copy of the loaded model is how a graphless record gets past
  // the loader.
  without.proto = std::make_shared<const onnx::ModelProto>(no_graph);
  EXPECT_EQ(inspect_loaded_model("c", path, without).error(),
            component_admission_error("c", path, "the retained ONNX protobuf has no graph"));

  // 0 and 27 sit just outside the 1 through 26 that the loader accepts. Setting them on the proto
  // directly reaches inspect_loaded_model's own dtype check.
  for (int code : {0, 27}) {
    onnx::ModelProto odd = record;
    odd.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(code);
    onnx_std::Model typed = *model;
    typed.proto = std::make_shared<const onnx::ModelProto>(odd);
    EXPECT_EQ(inspect_loaded_model("c", path, typed).error(),
              component_admission_error(
                  "c", path, "ONNX graph input 'a' declares unsupported tensor dtype " + std::to_string(code)));
  }
}

}  // namespace
}  // namespace sabrel::pipeline
