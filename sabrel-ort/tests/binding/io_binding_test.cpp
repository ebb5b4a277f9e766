/*
 * Exercises IoBinding against a real session loaded from the text_form.onnx fixture, and against
 * FakeOrt, which replaces single ORT API entries with test lambdas or removes them. Results of
 * plain runs on the fixture serve as the reference for binding runs. The fake-backed tests check
 * which error comes back when an entry is missing, fails or returns null. They also count release
 * and free calls to show which handles are freed on each success and failure path.
 */
#include "sabrel-ort/binding/io_binding.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::FakeOrt;
using testing::ok;

class IoBindingTest : public ::testing::Test {
 protected:
  // The environment is acquired before the session is loaded from it; TearDown resets them in the
  // reverse order.
  void SetUp() override {
    env_.emplace(ok(OrtEnvironment::acquire("sabrel-binding-test")));
    RuntimeConfig settings;
    session_ = ok(OnnxSession::load(*env_, SABREL_FIXTURE_DIR "/text_form.onnx", SessionConfig::make_default(settings), settings));
  }
  void TearDown() override {
    session_.reset();
    env_.reset();
  }
  // Held in an optional so it can be built in SetUp and reset explicitly in TearDown.
  std::optional<OrtEnvironment> env_;
  std::shared_ptr<const OnnxSession> session_;
};

TEST_F(IoBindingTest, BindingRunsMatchPlainRuns) {
  auto x = ok(OrtTensor::from_f32_vec({1, 2, 3, 4, 5, 6}, Shape{2, 3}));
  const NamedInput inputs[] = {{"x", &x}};
  // The plain run gives the reference outputs: plain[0] is compared with y and plain[1] with z in
  // the binding runs below.
  auto plain = ok(session_->run(inputs));

  // y is preallocated as six zeros in the 2x3 shape, so the binding writes output y into this
  // tensor's own buffer.
  auto y = ok(OrtTensor::from_f32_vec(std::vector<float>(6, 0.0f), Shape{2, 3}));
  auto cpu = ok(MemoryInfo::cpu());
  auto binding = ok(IoBinding::create(*session_));
  ASSERT_TRUE(binding.bind_input("x", x));
  ASSERT_TRUE(binding.bind_output("y", y));
  // z has no tensor of its own; binding it to the CPU device leaves allocation to the runtime, and
  // take_outputs later returns it with its shape.
  ASSERT_TRUE(binding.bind_output_to_device("z", cpu));
  for (int round = 0; round < 2; ++round) {  // runs may repeat on the same binding
    ASSERT_TRUE(session_->run_with_binding(binding));
    EXPECT_EQ(ok(y.to_f32_vec()), ok(plain[0].to_f32_vec()));  // written in place
    // take_outputs returns both bound outputs in binding order, y first and then z, on every
    // round.
    auto outputs = ok(binding.take_outputs());
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(ok(outputs[0].to_f32_vec()), ok(plain[0].to_f32_vec()));
    EXPECT_EQ(ok(outputs[1].to_f32_vec()), ok(plain[1].to_f32_vec()));
    EXPECT_EQ(outputs[1].shape(), (Shape{2, 3}));
  }

  // Under a graph id, the CPU provider ignores the id and runs as usual.
  std::fill_n(static_cast<float*>(ok(y.data_ptr())), 6, 0.0f);
  auto graph_run = session_->run_with_binding_graph(binding, 42);
  ASSERT_TRUE(graph_run) << graph_run.error().error.to_string();
  // y was zeroed before this run, so matching the reference shows the graph run wrote into it
  // again.
  EXPECT_EQ(ok(y.to_f32_vec()), ok(plain[0].to_f32_vec()));
  EXPECT_TRUE(session_->release_graph(42));

  // With inputs cleared, x is no longer bound, so the run fails with a Runtime error.
  ASSERT_TRUE(binding.clear_inputs());
  auto missing_input = session_->run_with_binding(binding);
  ASSERT_FALSE(missing_input);
  EXPECT_EQ(missing_input.error().kind(), OrtError::Kind::Runtime);
  // Setting up the run options still succeeds here, so the graph variant reports the failure at
  // the Run stage.
  auto failed_run = session_->run_with_binding_graph(binding, 1);
  ASSERT_FALSE(failed_run);
  EXPECT_EQ(failed_run.error().stage, GraphRunFailure::Stage::Run);
}

TEST_F(IoBindingTest, CreationFailures) {
  FakeOrt fake;
  // The entry reports success but gives back no binding, which create turns into a null pointer
  // error.
  fake.set<entry::CreateIoBinding>([](OrtSession*, OrtIoBinding** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(IoBinding::create(*session_)), "Null pointer returned from ORT API");
  // With the entry removed, create names it as unavailable.
  fake.remove<entry::CreateIoBinding>();
  EXPECT_EQ(error_text(IoBinding::create(*session_)), "ORT API function unavailable: CreateIoBinding");
}

TEST_F(IoBindingTest, NamesWithNulBindNothing) {
  auto x = ok(OrtTensor::from_f32_vec({1, 2, 3}, Shape{1, 3}));
  auto binding = ok(IoBinding::create(*session_));
  FakeOrt fake;
  // Counting BindInput shows that the NUL check rejects the name before ORT is reached.
  fake.set<entry::BindInput>([](OrtIoBinding*, const char*, const OrtValue*) noexcept -> OrtStatus* {
    testing::count("BindInput");
    return nullptr;
  });
  // The explicit length keeps the embedded NUL, where a plain literal would stop at it; the error
  // text repeats all 14 bytes of the name.
  const std::string name("input_ids\0more", 14);
  EXPECT_EQ(error_text(binding.bind_input(name, x)), "Invalid argument: name contains NUL: " + name);
  EXPECT_EQ(error_text(binding.bind_output(name, x)), "Invalid argument: name contains NUL: " + name);
  EXPECT_EQ(error_text(binding.bind_output_to_device(name, ok(MemoryInfo::cpu()))), "Invalid argument: name contains NUL: " + name);
  EXPECT_EQ(testing::calls("BindInput"), 0);
  fake.remove<entry::BindOutputToDevice>();
  EXPECT_EQ(error_text(binding.bind_output_to_device("z", ok(MemoryInfo::cpu()))),
            "ORT API function unavailable: BindOutputToDevice");
}

TEST_F(IoBindingTest, ClearChecksBothEntriesFirst) {
  auto binding = ok(IoBinding::create(*session_));
  FakeOrt fake;
  // clear() needs both entries and checks for them before calling either, so with
  // ClearBoundOutputs missing it calls nothing; clear_inputs needs only the first and still runs.
  fake.set<entry::ClearBoundInputs>([](OrtIoBinding*) noexcept { testing::count("ClearBoundInputs"); });
  fake.remove<entry::ClearBoundOutputs>();
  EXPECT_EQ(error_text(binding.clear()), "ORT API function unavailable: ClearBoundOutputs");
  EXPECT_EQ(testing::calls("ClearBoundInputs"), 0);
  EXPECT_TRUE(binding.clear_inputs());
  EXPECT_EQ(testing::calls("ClearBoundInputs"), 1);
}

// Gets the API table straight from OrtGetApiBase at the compiled API version, for making raw
// values and allocations in the fakes below.
const OrtApi* real_api() { return OrtGetApiBase()->GetApi(kOrtApiVersion); }

// Makes a one-dimensional tensor of two elements of the given type from the default allocator; the
// caller owns the returned value.
OrtValue* raw_value(ONNXTensorElementDataType type) {
  OrtAllocator* allocator = nullptr;
  EXPECT_EQ(real_api()->GetAllocatorWithDefaultOptions(&allocator), nullptr);
  const int64_t dims[] = {2};
  OrtValue* v = nullptr;
  EXPECT_EQ(real_api()->CreateTensorAsOrtValue(allocator, dims, 1, type, &v), nullptr);
  return v;
}

// The values the fake GetBoundOutputValues hands out, in an array from the allocator.
std::vector<OrtValue*> g_handed;

// The fake GetBoundOutputValues copies g_handed into an array allocated from the allocator it is
// given, so the code under test must free that array with AllocatorFree. ReleaseValue and
// AllocatorFree still call the real entries but are counted. AllocatorFree also reports a failure
// after freeing whenever calls["fail_free"] is set.
void fake_bound_outputs(FakeOrt& fake) {
  fake.set<entry::GetBoundOutputValues>([](const OrtIoBinding*, OrtAllocator* a, OrtValue*** out, size_t* n) noexcept -> OrtStatus* {
    *n = g_handed.size();
    *out = nullptr;
    // With nothing to hand out the count is zero and no array is allocated.
    if (g_handed.empty()) return nullptr;
    void* array = nullptr;
    if (OrtStatus* s = real_api()->AllocatorAlloc(a, g_handed.size() * sizeof(OrtValue*), &array)) return s;
    std::memcpy(array, g_handed.data(), g_handed.size() * sizeof(OrtValue*));
    *out = static_cast<OrtValue**>(array);
    return nullptr;
  });
  fake.set<entry::ReleaseValue>([](OrtValue* v) {
    testing::count("ReleaseValue");
    FakeOrt::real<entry::ReleaseValue>()(v);
  });
  fake.set<entry::AllocatorFree>([](OrtAllocator* a, void* p) noexcept -> OrtStatus* {
    testing::count("AllocatorFree");
    OrtStatus* s = FakeOrt::real<entry::AllocatorFree>()(a, p);
    if (s) return s;
    if (FakeOrt::current().calls["fail_free"]) return FakeOrt::current().status(1, "free failed");
    return nullptr;
  });
}

TEST_F(IoBindingTest, BoundOutputValues) {
  auto binding = ok(IoBinding::create(*session_));
  FakeOrt fake;
  fake_bound_outputs(fake);
  g_handed.clear();
  // An empty list gives no values and no array to free.
  EXPECT_TRUE(ok(binding.bound_output_values({})).empty());
  EXPECT_EQ(testing::calls("AllocatorFree"), 0);

  OrtValue* kept = raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // Pointers in keep stay the caller's: bound_output_values leaves a null slot for them and does
  // not release them.
  OrtValue* const keep[] = {kept};
  {
    g_handed = {raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), kept, raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)};
    // values[1] is null because its pointer is in keep; the other two are wrapped and own their
    // handles.
    auto values = ok(binding.bound_output_values(keep));
    ASSERT_EQ(values.size(), 3u);
    ASSERT_TRUE(values[0]);
    EXPECT_EQ(values[0]->value(), g_handed[0]);
    EXPECT_FALSE(values[1]);
    ASSERT_TRUE(values[2]);
    EXPECT_EQ(values[2]->element_type(), ElementType::Int64);
    // The array is freed once, while the wrapped values are still alive.
    EXPECT_EQ(testing::calls("AllocatorFree"), 1);
  }
  EXPECT_EQ(testing::calls("ReleaseValue"), 2);  // the two tensors; the kept value is still the caller's

  // A failing AllocatorFree: every value received and not kept is released.
  fake.calls["fail_free"] = 1;
  // The free fails after both values that are not kept have been received; both are still
  // released, taking the count from 2 to 4, and the ORT status from the free is returned.
  g_handed = {raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), kept, raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)};
  EXPECT_EQ(error_text(binding.bound_output_values(keep)), "ORT error: free failed (code: 1)");
  EXPECT_EQ(testing::calls("ReleaseValue"), 4);
  fake.calls["fail_free"] = 0;

  // A value that cannot be wrapped: the tensors made so far and the rest are released.
  g_handed = {raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT), raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE),
              raw_value(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)};
  // The second value has an element type with no wrapper; all three values are released, the
  // wrapped first one and the two after it, taking the count from 4 to 7.
  EXPECT_EQ(error_text(binding.take_outputs()), "Invalid argument: unsupported ONNX tensor element data type: 11");
  EXPECT_EQ(testing::calls("ReleaseValue"), 7);

  // kept was never taken over, so the test releases it itself.
  real_api()->ReleaseValue(kept);
  g_handed.clear();
}

TEST_F(IoBindingTest, NullArrayWithACountIsANullPointer) {
  auto binding = ok(IoBinding::create(*session_));
  FakeOrt fake;
  // A count of two with no array is reported as a null pointer rather than read.
  fake.set<entry::GetBoundOutputValues>([](const OrtIoBinding*, OrtAllocator*, OrtValue*** out, size_t* n) noexcept -> OrtStatus* {
    *out = nullptr;
    *n = 2;
    return nullptr;
  });
  EXPECT_EQ(error_text(binding.bound_output_values({})), "Null pointer returned from ORT API");
  fake.remove<entry::AllocatorFree>();
  // take_outputs also needs AllocatorFree and names it when it is missing.
  EXPECT_EQ(error_text(binding.take_outputs()), "ORT API function unavailable: AllocatorFree");
}

TEST_F(IoBindingTest, GraphIdRunsAndGraphRelease) {
  auto x = ok(OrtTensor::from_f32_vec({1, 2, 3}, Shape{1, 3}));
  auto binding = ok(IoBinding::create(*session_));
  ASSERT_TRUE(binding.bind_input("x", x));
  ASSERT_TRUE(binding.bind_output_to_device("y", ok(MemoryInfo::cpu())));
  FakeOrt fake;
  // Records each key=value pair set on the run options, then forwards it to the real entry so the
  // run still happens.
  fake.set<entry::AddRunConfigEntry>([](OrtRunOptions* o, const char* k, const char* v) noexcept -> OrtStatus* {
    testing::record(std::string(k) + "=" + v);
    return FakeOrt::real<entry::AddRunConfigEntry>()(o, k, v);
  });
  fake.set<entry::ReleaseRunOptions>([](OrtRunOptions* o) {
    testing::count("ReleaseRunOptions");
    FakeOrt::real<entry::ReleaseRunOptions>()(o);
  });
  ASSERT_TRUE(session_->run_with_binding_graph(binding, 42));
  ASSERT_TRUE(session_->run_with_binding_graph(binding, -7));
  // Each graph run sets gpu_graph_id to the id as decimal text, negatives included, on run options
  // that are released after the run.
  EXPECT_EQ(fake.log, (std::vector<std::string>{"gpu_graph_id=42", "gpu_graph_id=-7"}));
  EXPECT_EQ(testing::calls("ReleaseRunOptions"), 2);

  // Now setting the entry fails, so the run never starts: the stage is BeforeRun and the ORT
  // status text is passed through.
  fake.set<entry::AddRunConfigEntry>([](OrtRunOptions*, const char*, const char*) noexcept -> OrtStatus* {
    return FakeOrt::current().status(2, "no such entry");
  });
  auto refused = session_->run_with_binding_graph(binding, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, GraphRunFailure::Stage::BeforeRun);
  EXPECT_EQ(refused.error().error.to_string(), "ORT error: no such entry (code: 2)");
  EXPECT_EQ(testing::calls("ReleaseRunOptions"), 3);  // released after a failure too

  fake.remove<entry::AddRunConfigEntry>();
  // A missing AddRunConfigEntry is also a BeforeRun failure, found before any run options exist.
  auto missing = session_->run_with_binding_graph(binding, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, GraphRunFailure::Stage::BeforeRun);
  EXPECT_EQ(missing.error().error.to_string(), "ORT API function unavailable: AddRunConfigEntry");
  EXPECT_EQ(testing::calls("ReleaseRunOptions"), 3);  // nothing was created

  // Logs each release with its id and whether a session was given, and fails for negative ids.
  fake.set<entry::ReleaseCapturedGraph>([](OrtSession* s, int32_t id) noexcept -> OrtStatus* {
    testing::record("release " + std::to_string(id) + (s ? "" : " without session"));
    return id < 0 ? FakeOrt::current().status(1, "bad id") : nullptr;
  });
  EXPECT_TRUE(session_->release_graph(5));
  EXPECT_EQ(error_text(session_->release_graph(-1)), "ORT error: bad id (code: 1)");
  // The failing release still reached the entry, and with the session attached.
  EXPECT_EQ(fake.log.back(), "release -1");
  fake.remove<entry::ReleaseCapturedGraph>();
  EXPECT_TRUE(session_->release_graph(5));  // no entry: nothing to release
}

}  // namespace
}  // namespace sabrel::ort
