// The baseline of the start-up benchmark: a program that links ONNX Runtime
// and nothing of ours, built in the same tree as `sabrel`.
//
//   startup_bare_ort version
//       prints ONNX Runtime's version, as `sabrel --version` prints its own;
//   startup_bare_ort generate MODEL.onnx TOKENS THREADS
//       loads a GPT-style decoder (input_ids, attention_mask, position_ids,
//       past_key_values.*), runs it once over TOKENS prompt ids with an empty
//       past on THREADS intra-op threads and prints the most likely next
//       token: the first decoder run of a greedy loop, nothing more.
//
// Errors end the program with ONNX Runtime's message and status 1.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const OrtApi* g_ort = nullptr;

void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::fprintf(stderr, "startup_bare_ort: %s\n", g_ort->GetErrorMessage(status));
  g_ort->ReleaseStatus(status);
  std::exit(1);
}

// One input of the first run: its shape, element type and bytes.
struct Input {
  std::string name;
  std::vector<int64_t> shape;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<int64_t> ids;  // the int64 inputs' values; past inputs hold none
};

Input describe(OrtSession* session, size_t index, OrtAllocator* allocator, int64_t tokens) {
  Input in;
  char* name = nullptr;
  check(g_ort->SessionGetInputName(session, index, allocator, &name));
  in.name = name;
  check(g_ort->AllocatorFree(allocator, name));
  OrtTypeInfo* type_info = nullptr;
  check(g_ort->SessionGetInputTypeInfo(session, index, &type_info));
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(g_ort->CastTypeInfoToTensorInfo(type_info, &tensor));
  size_t rank = 0;
  check(g_ort->GetDimensionsCount(tensor, &rank));
  in.shape.resize(rank);
  check(g_ort->GetDimensions(tensor, in.shape.data(), rank));
  check(g_ort->GetTensorElementType(tensor, &in.type));
  g_ort->ReleaseTypeInfo(type_info);

  const bool past = in.name.rfind("past", 0) == 0;
  for (size_t d = 0; d < rank; ++d) {
    if (in.shape[d] >= 0) continue;
    in.shape[d] = d == 0 ? 1 : (past ? 0 : tokens);  // batch 1, empty past, the prompt's length otherwise
  }
  if (!past) {
    in.ids.resize(static_cast<size_t>(tokens));
    for (int64_t i = 0; i < tokens; ++i) {
      if (in.name == "attention_mask") in.ids[i] = 1;
      else if (in.name == "position_ids") in.ids[i] = i;
      else in.ids[i] = 3 + i % 64;  // any ids the vocabulary holds
    }
  }
  return in;
}

int generate(const char* model, int64_t tokens, int threads) {
  OrtEnv* env = nullptr;
  check(g_ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bare", &env));
  OrtSessionOptions* options = nullptr;
  check(g_ort->CreateSessionOptions(&options));
  check(g_ort->SetIntraOpNumThreads(options, threads));
  OrtSession* session = nullptr;
  check(g_ort->CreateSession(env, model, options, &session));
  OrtAllocator* allocator = nullptr;
  check(g_ort->GetAllocatorWithDefaultOptions(&allocator));
  OrtMemoryInfo* memory = nullptr;
  check(g_ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));

  size_t input_count = 0;
  check(g_ort->SessionGetInputCount(session, &input_count));
  std::vector<Input> inputs;
  std::vector<OrtValue*> values;
  std::vector<const char*> input_names;
  float empty = 0;
  for (size_t i = 0; i < input_count; ++i) inputs.push_back(describe(session, i, allocator, tokens));
  for (Input& in : inputs) {
    OrtValue* value = nullptr;
    void* data = in.ids.empty() ? static_cast<void*>(&empty) : static_cast<void*>(in.ids.data());
    check(g_ort->CreateTensorWithDataAsOrtValue(memory, data, in.ids.size() * sizeof(int64_t), in.shape.data(),
                                                in.shape.size(), in.type, &value));
    values.push_back(value);
    input_names.push_back(in.name.c_str());
  }
  char* logits_name = nullptr;
  check(g_ort->SessionGetOutputName(session, 0, allocator, &logits_name));
  const char* output_names[] = {logits_name};
  OrtValue* logits = nullptr;
  check(g_ort->Run(session, nullptr, input_names.data(), values.data(), values.size(), output_names, 1, &logits));

  OrtTensorTypeAndShapeInfo* info = nullptr;
  check(g_ort->GetTensorTypeAndShape(logits, &info));
  size_t rank = 0;
  check(g_ort->GetDimensionsCount(info, &rank));
  std::vector<int64_t> shape(rank);
  check(g_ort->GetDimensions(info, shape.data(), rank));
  g_ort->ReleaseTensorTypeAndShapeInfo(info);
  const float* scores = nullptr;
  check(g_ort->GetTensorMutableData(logits, reinterpret_cast<void**>(const_cast<float**>(&scores))));
  const int64_t vocab = shape.back();
  const float* last = scores + (tokens - 1) * vocab;
  int64_t best = 0;
  for (int64_t v = 1; v < vocab; ++v) best = last[v] > last[best] ? v : best;
  std::printf("%lld\n", static_cast<long long>(best));

  g_ort->ReleaseValue(logits);
  for (OrtValue* v : values) g_ort->ReleaseValue(v);
  check(g_ort->AllocatorFree(allocator, logits_name));
  g_ort->ReleaseMemoryInfo(memory);
  g_ort->ReleaseSession(session);
  g_ort->ReleaseSessionOptions(options);
  g_ort->ReleaseEnv(env);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const OrtApiBase* base = OrtGetApiBase();
  g_ort = base->GetApi(ORT_API_VERSION);
  if (g_ort == nullptr) {
    std::fprintf(stderr, "startup_bare_ort: ONNX Runtime offers no API version %d\n", ORT_API_VERSION);
    return 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "generate") == 0) {
    return generate(argv[2], std::atoll(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("onnxruntime %s\n", base->GetVersionString());
    return 0;
  }
  std::fprintf(stderr, "usage: startup_bare_ort version | generate MODEL.onnx TOKENS THREADS\n");
  return 2;
}
