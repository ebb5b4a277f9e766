// Sessions on the real runtime: loading binary and text-form models, listing
// inputs and outputs, runs with every tensor kind, metadata questions.
#include "sabrel-ort/binding/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/base/log.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

namespace fs = std::filesystem;
using testing::FakeOrt;
using testing::error_text;
using testing::ok;

// Fixture directory from the build-time macro. Every load concatenates a file name onto this
// string, so logged and reported paths contain it exactly.
const std::string kFixtures = SABREL_FIXTURE_DIR;

// Runtime settings that name only the CPU provider, with no provider options. They serve both as
// the source of the default session config and as the runtime config passed to every load.
RuntimeConfig plain_settings() {
  RuntimeConfig s;
  s.execution_providers = {runtime_config::NamedProviderRequest{"cpu", {}}};
  return s;
}

// Acquires one ONNX Runtime environment before each test and drops it after, so all sessions in a
// test share that environment.
class SessionTest : public ::testing::Test {
 protected:
  // The environment is kept in an optional so that TearDown destroys it at a fixed point.
  void SetUp() override { env_.emplace(ok(OrtEnvironment::acquire("sabrel-test"))); }
  void TearDown() override { env_.reset(); }

  // Loads with the CPU-only settings. A config with no execution providers, including the
  // defaulted argument, is replaced by the default config built from those settings, so callers
  // pass a config only when they need it.
  OrtResult<std::shared_ptr<const OnnxSession>> load(const fs::path& path, SessionConfig config = {}) {
    if (config.execution_providers.empty()) config = SessionConfig::make_default(plain_settings());
    return OnnxSession::load(*env_, path, std::move(config), plain_settings());
  }

  // Scratch folder under the system temp directory, named with the process id so that parallel
  // test processes do not collide. It is created if absent, and the test using it removes it at
  // the end.
  fs::path temp_dir() {
    fs::path dir = fs::temp_directory_path() / ("sabrel-session-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
  }

  std::optional<OrtEnvironment> env_;
};

// A dimension of -1 in the expected shapes stands for a symbolic dimension in the model. The log
// capture checks that a successful load reports its path at Info level.
TEST_F(SessionTest, ListsInputsAndOutputsWithSymbolicDims) {
  base::log::CaptureLog log;
  auto matmul = ok(load(kFixtures + "/matmul.onnx"));
  EXPECT_EQ(matmul->inputs(), (std::vector<IoTensorInfo>{{"x", ElementType::Float32, {-1, 4}}}));
  EXPECT_EQ(matmul->outputs(), (std::vector<IoTensorInfo>{{"y", ElementType::Float32, {-1, 3}}}));
  EXPECT_EQ(matmul->input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(matmul->output_names(), std::vector<std::string>{"y"});
  EXPECT_EQ(matmul->model_path(), kFixtures + "/matmul.onnx");
  EXPECT_EQ(matmul->execution_providers().size(), 1u);
  EXPECT_TRUE(log.contains(base::log::Level::Info, "Loading model: " + kFixtures + "/matmul.onnx"));

  auto types = ok(load(kFixtures + "/element_types.onnx"));
  // The element-types fixture has twelve inputs and twelve outputs in matching order. Index 2 is
  // the bfloat16 input and index 11 the bool output.
  ASSERT_EQ(types->inputs().size(), 12u);
  EXPECT_EQ(types->inputs()[2], (IoTensorInfo{"in_bf16", ElementType::BFloat16, {2, -1}}));
  EXPECT_EQ(types->outputs()[11], (IoTensorInfo{"out_bool", ElementType::Bool, {2, -1}}));
}

// The textproto fixture is converted on load and must give the same signature and the same two
// outputs as the binary model. For example, out[1] is x doubled element by element, so 6 becomes
// 12.
TEST_F(SessionTest, TextFormRunsLikeItsBinaryTwin) {
  auto binary = ok(load(kFixtures + "/text_form.onnx"));
  auto text = ok(load(kFixtures + "/text_form.onnx.textproto"));
  EXPECT_EQ(text->inputs(), binary->inputs());
  EXPECT_EQ(text->outputs(), binary->outputs());
  auto x = ok(OrtTensor::from_f32_vec({1, 2, 3, 4, 5, 6}, Shape{2, 3}));
  const NamedInput inputs[] = {{"x", &x}};
  // Both sessions run on the same borrowed input array.
  for (const auto& session : {binary, text}) {
    auto out = ok(session->run(inputs));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ok(out[0].to_f32_vec()), (std::vector<float>{2, 4, 6, 5, 7, 9}));
    EXPECT_EQ(ok(out[1].to_f32_vec()), (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(out[1].shape(), (Shape{2, 3}));
    // Run outputs come back in runtime-owned storage, not in host vectors.
    EXPECT_TRUE(std::holds_alternative<OrtOwned>(out[0].storage()));
  }
  EXPECT_EQ(ok(x.to_f32_vec()), (std::vector<float>{1, 2, 3, 4, 5, 6}));  // inputs untouched
}

// Builds one input per fixture input, in order. Index 0 is host f32, 1 is f32 narrowed to f16, 2
// is a bf16 alias, 3 to 5 are runtime-allocated Int8/16/32, 6 is host i64, and 7 to 11 are
// runtime-allocated unsigned and bool tensors. Each output is compared byte for byte with its
// input.
TEST_F(SessionTest, RunsWithEveryElementTypeAndStorageKind) {
  auto session = ok(load(kFixtures + "/element_types.onnx"));
  const Shape shape{2, 3};
  std::vector<OrtTensor> inputs;
  inputs.push_back(ok(OrtTensor::from_f32_vec({1, -2, 3.5f, 0, 1e30f, -0.0f}, shape)));
  // 65504 is the largest finite float16, so it narrows without overflowing.
  inputs.push_back(ok(OrtTensor::from_f32_as(std::vector<float>{1, -2, 3.5f, 0, 65504, -0.0f}, shape, ElementType::Float16)));
  // The bfloat16 input is an alias over a larger owner.
  auto owner = std::make_shared<OrtTensor>(ok(OrtTensor::from_bf16_bits({0x3F80, 0xC000, 0x4060, 0, 0x7F80, 0x8000, 0xFFFF, 0xFFFF}, Shape{8})));
  // The alias covers only the first six of the owner's eight elements. The two trailing 0xFFFF
  // patterns lie outside the view.
  inputs.push_back(ok(OrtTensor::alias(owner, shape)));
  const ElementType allocated[] = {ElementType::Int8, ElementType::Int16, ElementType::Int32};
  // Runtime-allocated tensors start with unset memory and are filled below.
  for (ElementType t : allocated) inputs.push_back(ok(OrtTensor::allocate_cpu(shape, t)));
  inputs.push_back(ok(OrtTensor::from_i64_slice(std::vector<int64_t>{INT64_MIN, -1, 0, 1, 2, INT64_MAX}, shape)));
  for (ElementType t : {ElementType::Uint8, ElementType::Uint16, ElementType::Uint32, ElementType::Uint64, ElementType::Bool}) {
    inputs.push_back(ok(OrtTensor::allocate_cpu(shape, t)));
  }
  // Fill the runtime-allocated inputs with a byte pattern (bool elements 0 or 1).
  for (OrtTensor& t : inputs) {
    // Tensors whose storage is not runtime-owned already hold values and are skipped.
    if (!std::holds_alternative<OrtOwned>(t.storage())) continue;
    auto* p = static_cast<uint8_t*>(ok(t.data_ptr()));
    const size_t bytes = t.element_count() * element_size(t.element_type());
    // Bool bytes alternate between 0 and 1 so every element is a valid bool. Other bytes are
    // i*37+1 truncated to a byte; for example, byte 7 gets 260, which wraps to 4.
    for (size_t i = 0; i < bytes; ++i) p[i] = t.element_type() == ElementType::Bool ? (i % 2) : static_cast<uint8_t>(i * 37 + 1);
  }
  std::vector<NamedInput> named;
  // Inputs are paired with the session's input names by position, so the order built above must
  // match the model's input order.
  for (size_t i = 0; i < inputs.size(); ++i) named.push_back({session->input_names()[i], &inputs[i]});
  auto outputs = ok(session->run(named));
  ASSERT_EQ(outputs.size(), inputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].element_type(), inputs[i].element_type()) << i;
    EXPECT_EQ(outputs[i].shape(), shape);
    // The 2x3 shape has six elements, so the compared byte count scales with each type's size.
    const size_t bytes = 6 * element_size(inputs[i].element_type());
    EXPECT_EQ(std::memcmp(ok(outputs[i].data_ptr()), ok(inputs[i].data_ptr()), bytes), 0) << session->output_names()[i];
  }
  // The bf16 output widens back to the values held in the owner's first six patterns, including
  // infinity and negative zero.
  EXPECT_EQ(ok(outputs[2].widen_to_f32()), (std::vector<float>{1, -2, 3.5f, 0, INFINITY, -0.0f}));
  // Index 6 is the i64 input, and its last element checks that INT64_MAX survives the round trip.
  EXPECT_EQ(ok(outputs[6].to_i64_vec())[5], INT64_MAX);
}

// An empty input list still fetches all three outputs, each read with the reader for its own
// element type.
TEST_F(SessionTest, RunRequestsEveryOutput) {
  auto session = ok(load(kFixtures + "/three_outputs.onnx"));
  auto out = ok(session->run({}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ok(out[0].to_f32_vec()), (std::vector<float>{1, 2}));
  EXPECT_EQ(ok(out[1].to_i64_vec()), (std::vector<int64_t>{7}));
  EXPECT_EQ(ok(out[2].to_f16_bits()), (std::vector<uint16_t>{0x3800}));

  auto matmul = ok(load(kFixtures + "/matmul.onnx"));
  auto x = ok(OrtTensor::from_f32_vec({1, 2, 3, 4}, Shape{1, 4}));
  // The string_view has an explicit length of 3, so the embedded NUL is kept. The error text
  // carries the whole name, NUL included.
  const NamedInput nul_name[] = {{std::string_view("x\0y", 3), &x}};
  EXPECT_EQ(error_text(matmul->run(nul_name)), std::string("Invalid argument: input name contains NUL: x") + '\0' + "y");
  // An unknown input name is reported with the Runtime error kind rather than Invalid argument.
  const NamedInput wrong[] = {{"nope", &x}};
  auto failed = matmul->run(wrong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OrtError::Kind::Runtime);
}

// Runs load failures in sequence: an absent file, a bad textproto, a non-UTF-8 textproto, wrong
// extension spellings, and models with non-tensor or unsupported-type outputs. Counting hooks
// observe session-option creation and session release.
TEST_F(SessionTest, LoadFailures) {
  const fs::path dir = temp_dir();
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  // The valid textproto is read once so it can be rewritten under other file names.
  std::ifstream in(kFixtures + "/text_form.onnx.textproto");
  const std::string text((std::istreambuf_iterator<char>(in)), {});

  FakeOrt fake;
  // The counting wrappers forward to the real entry points, so loads still reach ONNX Runtime
  // while their calls become observable.
  fake.set<entry::CreateSessionOptions>([](OrtSessionOptions** out) noexcept -> OrtStatus* {
    testing::count("CreateSessionOptions");
    return FakeOrt::real<entry::CreateSessionOptions>()(out);
  });
  fake.set<entry::ReleaseSession>([](OrtSession* s) {
    testing::count("ReleaseSession");
    FakeOrt::real<entry::ReleaseSession>()(s);
  });
  base::log::CaptureLog log;

  const std::string missing = (dir / "missing.onnx").string();
  auto r = load(missing);
  EXPECT_EQ(error_text(r), "IO error: Model file not found: " + missing);
  // The IO error keeps its NotFound kind as well as its message.
  EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::NotFound);

  const fs::path bad_text = write("bad.onnx.textproto", "graph { nonsense: 1 }");
  EXPECT_EQ(error_text(load(bad_text)),
            "Invalid argument: failed to convert textproto model " + bad_text.string() +
                ": ONNX TextProto error: 1:17: Message type \"onnx.GraphProto\" has no field named \"nonsense\".");
  // The byte \xe9 followed by a quote is not valid UTF-8, so reading the textproto fails before
  // any session options are created.
  const fs::path not_utf8 = write("latin1.textproto", "producer_name: \"caf\xe9\"");
  EXPECT_EQ(error_text(load(not_utf8)), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(testing::calls("CreateSessionOptions"), 0);  // ONNX Runtime was never reached

  // Only the exact lower-case extension is converted; these go to ONNX Runtime by path and fail there.
  for (const char* name : {"UPPER.ONNX.TEXTPROTO", ".textproto"}) {
    auto by_path = load(write(name, text));
    ASSERT_FALSE(by_path) << name;
    EXPECT_EQ(by_path.error().kind(), OrtError::Kind::Runtime) << name;
  }
  // A copy with the lower-case extension in the same folder loads.
  EXPECT_TRUE(load(write("copy.onnx.textproto", text)));

  // Both models below are accepted by ONNX Runtime and then refused by the binding, so each
  // created session must be released, giving two more releases.
  const int released_before = testing::calls("ReleaseSession");
  EXPECT_EQ(error_text(load(kFixtures + "/sequence_output.onnx")), "Invalid argument: model input/output is not a tensor");
  EXPECT_EQ(error_text(load(kFixtures + "/double_output.onnx")), "Invalid argument: unsupported ONNX tensor element data type: 11");
  EXPECT_EQ(testing::calls("ReleaseSession"), released_before + 2);  // the new sessions went back
  EXPECT_EQ(log.matching("Loading model").size(), 1u);  // only the copy that loaded
  fs::remove_all(dir);
}

// An absent key yields nullopt, not an error. A key with an embedded NUL is an error.
TEST_F(SessionTest, CustomMetadata) {
  auto props = ok(load(kFixtures + "/metadata_props.onnx"));
  EXPECT_EQ(ok(props->metadata_value("note")), "caf\u00e9");
  EXPECT_EQ(ok(props->metadata_value("absent")), std::nullopt);
  EXPECT_EQ(error_text(props->metadata_value(std::string_view("no\0te", 5))), "Invalid argument: metadata key contains NUL");

  // Each fixture name is paired with its expected share-buffer flag. The blank, enabled and none
  // variants and the plain matmul model must all report false.
  const std::pair<const char*, bool> share[] = {
      {"share_yes", true}, {"share_second_key", true}, {"share_blank", false},
      {"share_enabled", false}, {"share_none", false}, {"metadata_props", true}, {"matmul", false},
  };
  for (const auto& [name, want] : share) {
    EXPECT_EQ(ok(load(kFixtures + "/" + name + ".onnx"))->past_present_share_buffer(), want) << name;
  }
}

// Wraps raw runtime values in order and fails on the first unsupported one. Every value passed in
// is released, including the values after the failing one.
TEST(CollectOutputTensors, StopsAtTheFirstUnwrappableValueAndReleasesEverything) {
  const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  OrtAllocator* allocator = nullptr;
  ASSERT_EQ(api->GetAllocatorWithDefaultOptions(&allocator), nullptr);
  // Makes a two-element runtime tensor of the given type with the default allocator.
  auto make = [&](ONNXTensorElementDataType type) {
    const int64_t dims[] = {2};
    OrtValue* v = nullptr;
    EXPECT_EQ(api->CreateTensorAsOrtValue(allocator, dims, 1, type, &v), nullptr);
    return v;
  };
  FakeOrt fake;
  fake.set<entry::ReleaseValue>([](OrtValue* v) {
    testing::count("ReleaseValue");
    FakeOrt::real<entry::ReleaseValue>()(v);
  });
  {
    OrtValue* good[] = {make(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), make(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)};
    auto tensors = ok(collect_output_tensors(good));
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors[1].element_type(), ElementType::Int64);
    EXPECT_EQ(tensors[0].value(), good[0]);
  }
  // Both wrapped values are released when the tensors vector leaves its scope.
  EXPECT_EQ(testing::calls("ReleaseValue"), 2);
  OrtValue* mixed[] = {make(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), make(ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE),
                       make(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)};
  // The counter continues from 2, so the three mixed values must bring it to 5.
  EXPECT_EQ(error_text(collect_output_tensors(mixed)), "Invalid argument: unsupported ONNX tensor element data type: 11");
  EXPECT_EQ(testing::calls("ReleaseValue"), 5);  // the wrapped one, the failing one and the one after it
}

}  // namespace
}  // namespace sabrel::ort
