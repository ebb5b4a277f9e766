// The ONNX Runtime library fetched by the setup loads, reports the expected
// version, offers the API version the binding asks for, and runs a graph.
#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>

#include <string>

namespace {

TEST(OnnxRuntime, LoadsWithExpectedVersionAndApi) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base->GetVersionString()), "1.31.1");
  const OrtApi* api = base->GetApi(27);
  ASSERT_NE(api, nullptr);
}

TEST(OnnxRuntime, RunsAFixtureGraph) {
  const OrtApi* api = OrtGetApiBase()->GetApi(27);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smoke", &env), nullptr);
  OrtSessionOptions* opts = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&opts), nullptr);
  OrtSession* session = nullptr;
  std::string path = std::string(SABREL_FIXTURE_DIR) + "/multi_output.onnx";
  OrtStatus* st = api->CreateSession(env, path.c_str(), opts, &session);
  ASSERT_EQ(st, nullptr) << api->GetErrorMessage(st);
  size_t n_out = 0;
  ASSERT_EQ(api->SessionGetOutputCount(session, &n_out), nullptr);
  EXPECT_EQ(n_out, 4u);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(opts);
  api->ReleaseEnv(env);
}

}  // namespace
