/*
 * Tests the onnx-std loading paths: the sparse-initializer retry and how the loaded graph then
 * differs from the kept record, and how declare_sparse_initializer_inputs treats duplicates and
 * empty names. It also checks the error each failing input yields, encoding a Model whose record
 * is dropped, and external data resolving against a base directory. The rest covers reading model
 * files and the display text of each error kind.
 */
#include "onnx-std/model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_std {
namespace {

// x -> Add(x, s) -> y, where s is defined only by a sparse initializer.
const char* kSparseModel = R"(
ir_version: 8
producer_name: "p"
doc_string: ""
opset_import { version: 17 }
metadata_props { key: "k" value: "v" }
graph {
  name: "g"
  node { op_type: "Add" input: "x" input: "s" output: "y" }
  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 4 } } } } }
  output { name: "y" type { tensor_type { elem_type: 1 shape { dim { dim_value: 4 } } } } }
  sparse_initializer {
    values { name: "s" data_type: 1 dims: 1 float_data: 5 }
    indices { name: "si" data_type: 7 dims: 1 int64_data: 2 }
    dims: 4
  }
}
)";

// kSparseModel defines s only as a sparse initializer, and the load is expected to succeed with s
// as a second graph input.
TEST(LoadTextProtoModel, SparseInitializerInputsOnTheRetry) {
  auto m = load_text_proto_model(kSparseModel);
  ASSERT_TRUE(m) << m.error().to_string();
  // The retry declared "s" as an input; the record kept is the one read.
  ASSERT_EQ(m->graph.inputs.size(), 2u);
  EXPECT_EQ(m->graph.value(m->graph.inputs[1]).name, "s");
  // The shape is the sparse tensor's dense dims (4), not its values dims (1).
  EXPECT_EQ(m->graph.value(m->graph.inputs[1]).shape, (std::vector<onnx_ir::Dim>{onnx_ir::Dim::known(4)}));
  auto proto = m->to_model_proto();
  ASSERT_TRUE(proto);
  // One input here against two in the loaded graph shows that the record and the graph differ.
  EXPECT_EQ(proto->graph().input_size(), 1);
  EXPECT_EQ(m->info.producer_name, "p");
  EXPECT_EQ(m->info.graph_name, "g");
  // An empty doc_string in the record reads back as no doc string at all.
  EXPECT_EQ(m->info.doc_string, std::nullopt);
  EXPECT_EQ(m->info.metadata_props, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
}

TEST(DeclareSparseInitializerInputs, AddsEachNameOnce) {
  onnx::ModelProto m;
  auto* g = m.mutable_graph();
  g->add_input()->set_name("a");
  // The names cover an existing input, a duplicate and an empty name, so only b should be added.
  for (const char* name : {"a", "b", "b", ""}) {
    auto* s = g->add_sparse_initializer();
    s->mutable_values()->set_name(name);
    s->mutable_values()->set_data_type(10);
    s->add_dims(2);
    s->add_dims(3);
  }
  g->add_sparse_initializer();  // no values at all
  onnx::ModelProto out = declare_sparse_initializer_inputs(m);
  ASSERT_EQ(out.graph().input_size(), 2);
  const auto& b = out.graph().input(1);
  EXPECT_EQ(b.name(), "b");
  EXPECT_EQ(b.type().tensor_type().elem_type(), 10);
  // dim(1) is the second of the dense dims 2 and 3.
  EXPECT_EQ(b.type().tensor_type().shape().dim(1).dim_value(), 3);
  EXPECT_EQ(m.graph().input_size(), 1) << "the record passed in is unchanged";
}

TEST(LoadTextProtoModel, Errors) {
  auto bad = load_text_proto_model("graph { bogus: 1 }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OnnxStdError::Kind::TextProto);
  EXPECT_EQ(bad.error().to_string(), "ONNX TextProto error: 1:14: Message type \"onnx.GraphProto\" has no field named \"bogus\".");
  // Empty text parses as a model with every field unset, so the failure comes from the loader and
  // not from the text parser.
  auto empty = load_text_proto_model("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), OnnxStdError::Kind::Load);
  EXPECT_EQ(empty.error().load_error()->kind(), onnx_loader::LoadError::Kind::InvalidIrVersion);
  // Fails in both attempts: the second attempt's error is the one reported.
  auto dangling = load_text_proto_model(
      "ir_version: 8 opset_import { version: 17 } graph { node { op_type: \"Relu\" input: \"q\" output: \"y\" } "
      "output { name: \"y\" } }");
  ASSERT_FALSE(dangling);
  // Node input q names no value, and the inputs the retry adds do not change that.
  EXPECT_EQ(dangling.error().load_error()->kind(), onnx_loader::LoadError::Kind::DanglingTensorRef);
}

TEST(Model, ToModelProtoWithoutRecordEncodesTheGraph) {
  auto m = load_text_proto_model(kSparseModel);
  ASSERT_TRUE(m);
  // Copies graph and info, shares the weights and drops the record, so to_model_proto has to
  // encode.
  Model bare{m->graph, m->info, nullptr, m->weights};
  auto proto = bare.to_model_proto();
  ASSERT_TRUE(proto) << proto.error().to_string();
  EXPECT_EQ(proto->graph().name(), "g");
  // The encoder renders the graph as loaded, including the input s added by the retry, unlike the
  // kept record.
  EXPECT_EQ(proto->graph().input_size(), 2);
  EXPECT_EQ(proto->producer_name(), "p");
}

TEST(LoadModelProto, ExternalDataResolvesAgainstTheBaseDirectory) {
  const std::string dir = SABREL_FIXTURE_DIR "/onnx_loader";
  onnx::ModelProto proto;
  std::ifstream in(dir + "/loader_external.onnx", std::ios::binary);
  ASSERT_TRUE(proto.ParseFromIstream(&in));
  // The default base "." does not hold the data file, so the load fails and the message names the
  // path it tried.
  auto here = load_model_proto(proto);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().to_string(), "external data file not found: ././loader_external.bin");
  // Passing the fixture directory lets the external data file be found and mapped.
  auto beside = load_model_proto(proto, dir);
  ASSERT_TRUE(beside) << beside.error().to_string();
  ASSERT_EQ(beside->weights->mappings.size(), 1u);
  // Without its record the model encodes with the mapped weights inline.
  Model bare{beside->graph, beside->info, nullptr, beside->weights};
  auto encoded = bare.to_model_proto();
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // Every initializer, the mapped one included, comes back inline with the default data location.
  for (const auto& t : encoded->graph().initializer()) {
    EXPECT_EQ(t.data_location(), onnx::TensorProto::DEFAULT);
    EXPECT_EQ(t.raw_data().size(), t.name() == "W" ? 48u : 12u);
  }
}

TEST(LoadOnnxGraph, ReadsTheFileWithItsExternalDataBesideIt) {
  const std::string dir = SABREL_FIXTURE_DIR "/onnx_loader";
  auto model = load_onnx_graph(dir + "/loader_external.onnx");
  ASSERT_TRUE(model) << model.error().to_string();
  // load_onnx_graph keeps the decoded record, so to_model_proto need not encode.
  ASSERT_TRUE(model->proto);
  EXPECT_EQ(model->weights->mappings.size(), 1u);

  auto missing = load_onnx_graph(dir + "/no_such_model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to read model file " + dir + "/no_such_model.onnx: No such file or directory (os error 2)");
  // Wire type 7 does not exist: no protobuf message starts like this.
  const std::string junk = ::testing::TempDir() + "load_onnx_graph_junk.onnx";
  std::ofstream(junk, std::ios::binary) << "\xff\xff\xff";
  auto garbage = load_onnx_graph(junk);
  ASSERT_FALSE(garbage);
  // Undecodable bytes surface as the loader's error wrapped in a Load error.
  EXPECT_EQ(garbage.error().load_error()->kind(), onnx_loader::LoadError::Kind::ProtobufParse);
}

TEST(OnnxStdError, DisplayTexts) {
  EXPECT_EQ(OnnxStdError::read_model_file("m.onnx", std::error_code(2, std::system_category())).to_string(),
            "failed to read model file m.onnx: No such file or directory (os error 2)");
  EXPECT_EQ(OnnxStdError::write_model_file("m.onnx", std::error_code(13, std::system_category())).to_string(),
            "failed to write model file m.onnx: Permission denied (os error 13)");
  EXPECT_EQ(OnnxStdError::text_parse(3, "x").to_string(), "text parse error at line 3: x");
  EXPECT_EQ(OnnxStdError::json("x").to_string(), "ONNX JSON error: x");
  EXPECT_EQ(OnnxStdError::load(onnx_loader::LoadError::mmap("m")).to_string(), "weight mmap failed: m");
}

}  // namespace
}  // namespace onnx_std
