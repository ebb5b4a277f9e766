// The engine's own time per generated token, beside a bare ONNX Runtime
// greedy loop over the same graph, measured in the same run.
//
// Each iteration is one request of each kind, alternating, so both meet the
// same machine load: a prompt of 32 tokens, then greedy tokens up to 128 in
// all, on the CPU with one intra-op thread.
//
//   bare     a greedy loop written against ONNX Runtime's C API alone, as a
//            careful program would: names, memory description and IO binding
//            made once; per step the id, mask and position values over
//            buffers kept between steps, every input and output bound by
//            name, one run, the outputs taken back, the argmax of the last
//            logits row, the previous step's values released.
//   engine   Engine::generate of the same request (a throw-away session,
//            admission, prefix lookup, the token loop, the output with its
//            text, closing the session).
//
// Both run the same ONNX Runtime session (the engine's), so their runs do the
// same work; the tokens of every request are compared and must be equal.
// Time inside ONNX Runtime's Run is measured around the runtime's own
// RunWithBinding and Run entries: the binding's API base hook hands the
// binding and the bare loop alike a copy of the runtime's table with those two
// entries timed. Everything else a request takes is its own time.
//
// Counters, per generated token in microseconds: bare_run, bare_own,
// engine_run, engine_own; own_ratio = engine_own / bare_own; runs_per_token,
// the decoder runs of an engine request per token it returned. The argument
// selects the model:
//   0  engine_bench_tiny (tests/fixtures/gen_engine_packages.py): about 0.2M
//      parameters, 2 layers, 2 heads of 16, 3258 tokens
//   1  engine_bench: about 0.4M parameters, 4 layers, 4 heads of 16, 1758 tokens
//
// Run: build-bench/bench/bench_engine_own_time [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/engine_fixture.h"
#include "lib/base/float_rows.h"
#include "sabrel-engine/engine.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/session.h"

namespace {

using namespace sabrel;
using engine::TokenId;

constexpr size_t kPrompt = 32;
constexpr size_t kTokens = 128;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "own time bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- time inside Run ----

using Clock = std::chrono::steady_clock;
uint64_t g_run_ns = 0;  // the benchmark's thread alone runs sessions

using RunWithBindingFn = OrtStatus*(ORT_API_CALL*)(OrtSession*, const OrtRunOptions*, const OrtIoBinding*);
using RunFn = OrtStatus*(ORT_API_CALL*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                        size_t, const char* const*, size_t, OrtValue**);
RunWithBindingFn g_real_run_with_binding = nullptr;
RunFn g_real_run = nullptr;

OrtStatus* ORT_API_CALL timed_run_with_binding(OrtSession* s, const OrtRunOptions* o, const OrtIoBinding* b) {
  const Clock::time_point start = Clock::now();
  OrtStatus* status = g_real_run_with_binding(s, o, b);
  g_run_ns += static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
  return status;
}

OrtStatus* ORT_API_CALL timed_run(OrtSession* s, const OrtRunOptions* o, const char* const* in_names,
                                  const OrtValue* const* in, size_t n_in, const char* const* out_names, size_t n_out,
                                  OrtValue** out) {
  const Clock::time_point start = Clock::now();
  OrtStatus* status = g_real_run(s, o, in_names, in, n_in, out_names, n_out, out);
  g_run_ns += static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
  return status;
}

// The runtime's table with the run entries timed, behind an API base.
struct TimedApi {
  const OrtApiBase* real = nullptr;
  OrtApiBase base{};
  std::array<void*, ort::entry::kMaxPosition + 1> table{};
};

TimedApi& timed_api() {
  static TimedApi api = [] {
    TimedApi t;
    t.real = OrtGetApiBase();
    std::memcpy(t.table.data(), t.real->GetApi(ort::kOrtApiVersion), t.table.size() * sizeof(void*));
    std::memcpy(&g_real_run_with_binding, &t.table[ort::entry::RunWithBinding::position], sizeof(void*));
    std::memcpy(&g_real_run, &t.table[ort::entry::Run::position], sizeof(void*));
    const RunWithBindingFn timed_binding = &timed_run_with_binding;
    const RunFn timed_plain = &timed_run;
    std::memcpy(&t.table[ort::entry::RunWithBinding::position], &timed_binding, sizeof(void*));
    std::memcpy(&t.table[ort::entry::Run::position], &timed_plain, sizeof(void*));
    t.base.GetApi = [](uint32_t version) noexcept -> const OrtApi* {
      TimedApi& self = timed_api();
      if (version != ort::kOrtApiVersion) return self.real->GetApi(version);
      return reinterpret_cast<const OrtApi*>(self.table.data());
    };
    t.base.GetVersionString = [](void) noexcept -> const char* { return timed_api().real->GetVersionString(); };
    return t;
  }();
  return api;
}

const OrtApiBase* timed_base() { return &timed_api().base; }

// ---- the bare loop ----

void check(const OrtApi* api, OrtStatus* status, const char* what) {
  if (!status) return;
  const std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  die(std::string(what) + ": " + message);
}

class BareLoop {
 public:
  explicit BareLoop(OrtSession* session) : session_(session) {
    api_ = timed_base()->GetApi(ort::kOrtApiVersion);
    OrtAllocator* allocator = nullptr;
    check(api_, api_->GetAllocatorWithDefaultOptions(&allocator), "allocator");
    allocator_ = allocator;
    check(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_), "memory info");
    size_t inputs = 0, outputs = 0;
    check(api_, api_->SessionGetInputCount(session_, &inputs), "input count");
    check(api_, api_->SessionGetOutputCount(session_, &outputs), "output count");
    for (size_t i = 0; i < inputs; ++i) {
      char* name = nullptr;
      check(api_, api_->SessionGetInputName(session_, i, allocator_, &name), "input name");
      const std::string n = name;
      check(api_, api_->AllocatorFree(allocator_, name), "free");
      if (n == "input_ids" || n == "attention_mask" || n == "position_ids") {
        step_names_.push_back(n);
      } else {
        past_names_.push_back(n);
        OrtTypeInfo* type = nullptr;
        check(api_, api_->SessionGetInputTypeInfo(session_, i, &type), "input type");
        const OrtTensorTypeAndShapeInfo* info = nullptr;
        check(api_, api_->CastTypeInfoToTensorInfo(type, &info), "tensor info");
        std::array<int64_t, 4> dims{};
        check(api_, api_->GetDimensions(info, dims.data(), dims.size()), "dims");
        api_->ReleaseTypeInfo(type);
        past_shape_ = {1, dims[1], 0, dims[3]};
      }
    }
    for (size_t i = 0; i < outputs; ++i) {
      char* name = nullptr;
      check(api_, api_->SessionGetOutputName(session_, i, allocator_, &name), "output name");
      output_names_.emplace_back(name);
      check(api_, api_->AllocatorFree(allocator_, name), "free");
      if (output_names_.back() == "logits") {
        logits_index_ = i;
        OrtTypeInfo* type = nullptr;
        check(api_, api_->SessionGetOutputTypeInfo(session_, i, &type), "output type");
        const OrtTensorTypeAndShapeInfo* info = nullptr;
        check(api_, api_->CastTypeInfoToTensorInfo(type, &info), "tensor info");
        std::array<int64_t, 3> dims{};
        check(api_, api_->GetDimensions(info, dims.data(), dims.size()), "dims");
        api_->ReleaseTypeInfo(type);
        vocab_ = static_cast<size_t>(dims[2]);
      }
    }
    // present.<i>.<key|value> is fed back as past_key_values.<i>.<key|value>.
    for (const std::string& out : output_names_) {
      size_t past = past_names_.size();
      for (size_t p = 0; p < past_names_.size(); ++p)
        if ("present." + past_names_[p].substr(std::strlen("past_key_values.")) == out) past = p;
      present_of_.push_back(past);
    }
    check(api_, api_->CreateIoBinding(session_, &binding_), "binding");
    mask_.assign(kPrompt + kTokens, 1);
    ids_.resize(kPrompt);
    positions_.resize(kPrompt);
  }
  ~BareLoop() {
    api_->ReleaseIoBinding(binding_);
    api_->ReleaseMemoryInfo(memory_);
  }

  std::vector<TokenId> request(const std::vector<TokenId>& prompt) {
    std::vector<TokenId> out;
    out.reserve(kTokens);
    std::vector<OrtValue*> past;
    for (size_t i = 0; i < past_names_.size(); ++i) {
      OrtValue* empty = nullptr;
      check(api_, api_->CreateTensorAsOrtValue(allocator_, past_shape_.data(), past_shape_.size(),
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &empty),
            "empty past");
      past.push_back(empty);
    }
    size_t n = prompt.size(), total = 0;
    for (size_t i = 0; i < n; ++i) ids_[i] = prompt[i], positions_[i] = static_cast<int64_t>(i);
    while (out.size() < kTokens) {
      total += n;
      const int64_t step_shape[] = {1, static_cast<int64_t>(n)};
      const int64_t mask_shape[] = {1, static_cast<int64_t>(total)};
      OrtValue* step[3] = {};
      check(api_, api_->CreateTensorWithDataAsOrtValue(memory_, ids_.data(), n * 8, step_shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &step[0]),
            "ids");
      check(api_, api_->CreateTensorWithDataAsOrtValue(memory_, mask_.data(), total * 8, mask_shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &step[1]),
            "mask");
      check(api_, api_->CreateTensorWithDataAsOrtValue(memory_, positions_.data(), n * 8, step_shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &step[2]),
            "positions");
      for (size_t i = 0; i < step_names_.size(); ++i) {
        const std::string& name = step_names_[i];
        const OrtValue* value = name == "input_ids" ? step[0] : name == "attention_mask" ? step[1] : step[2];
        check(api_, api_->BindInput(binding_, name.c_str(), value), "bind input");
      }
      for (size_t i = 0; i < past_names_.size(); ++i)
        check(api_, api_->BindInput(binding_, past_names_[i].c_str(), past[i]), "bind past");
      for (const std::string& name : output_names_)
        check(api_, api_->BindOutputToDevice(binding_, name.c_str(), memory_), "bind output");
      check(api_, api_->RunWithBinding(session_, nullptr, binding_), "run");
      OrtValue** values = nullptr;
      size_t count = 0;
      check(api_, api_->GetBoundOutputValues(binding_, allocator_, &values, &count), "outputs");
      float* logits = nullptr;
      check(api_, api_->GetTensorMutableData(values[logits_index_], reinterpret_cast<void**>(&logits)), "logits");
      // The argmax the engine's greedy step takes: the largest value, then its first place.
      const std::span<const float> row(logits + (n - 1) * vocab_, vocab_);
      const size_t best = static_cast<size_t>(std::find(row.begin(), row.end(), base::max_ignoring_nan(row)) - row.begin());
      out.push_back(static_cast<TokenId>(best));
      for (OrtValue* v : step) api_->ReleaseValue(v);
      for (OrtValue* v : past) api_->ReleaseValue(v);
      past.assign(past_names_.size(), nullptr);
      for (size_t i = 0; i < count; ++i) {
        if (present_of_[i] < past.size()) {
          past[present_of_[i]] = values[i];
        } else {
          api_->ReleaseValue(values[i]);
        }
      }
      check(api_, api_->AllocatorFree(allocator_, values), "free outputs");
      ids_[0] = static_cast<int64_t>(best);
      positions_[0] = static_cast<int64_t>(total);
      n = 1;
    }
    for (OrtValue* v : past) api_->ReleaseValue(v);
    return out;
  }

 private:
  const OrtApi* api_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtAllocator* allocator_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  OrtIoBinding* binding_ = nullptr;
  std::vector<std::string> step_names_, past_names_, output_names_;
  std::array<int64_t, 4> past_shape_{};
  std::vector<size_t> present_of_;  // per output, the past input it feeds (none: past_names_.size())
  size_t logits_index_ = 0;
  size_t vocab_ = 0;
  std::vector<int64_t> ids_, mask_, positions_;
};

// ---- the benchmark ----

const char* const kModels[] = {"engine_bench_tiny", "engine_bench"};

// Word tokens of both fixtures' vocabularies.
std::vector<TokenId> prompt() {
  std::vector<TokenId> ids(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) ids[i] = static_cast<TokenId>(300 + (i * 37) % 1400);
  return ids;
}

void OwnTime(benchmark::State& state) {
  const std::string dir = std::string(SABREL_FIXTURE_DIR) + "/" + kModels[state.range(0)];
  auto loaded = bench::load_fixture_engine(dir);
  if (!loaded) die(loaded.error().to_string());
  engine::Engine& e = *loaded;
  BareLoop bare(e.decoder_session()->handle());
  const std::vector<TokenId> ids = prompt();

  double bare_total = 0, bare_run = 0, engine_total = 0, engine_run = 0;
  uint64_t engine_runs = 0;
  size_t tokens = 0;
  for (auto _ : state) {
    uint64_t run_before = g_run_ns;
    Clock::time_point start = Clock::now();
    const std::vector<TokenId> want = bare.request(ids);
    bare_total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    bare_run += static_cast<double>(g_run_ns - run_before) / 1000.0;

    engine::GenerateRequest r{engine::PromptTokens{ids}, {}};
    r.options.max_new_tokens = kTokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    const uint64_t runs_before = e.decoder_session()->run_count();
    run_before = g_run_ns;
    start = Clock::now();
    auto out = e.generate(std::move(r));
    engine_total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    engine_run += static_cast<double>(g_run_ns - run_before) / 1000.0;
    engine_runs += e.decoder_session()->run_count() - runs_before;
    if (!out) die(out.error().to_string());
    if (out->tokens != want) die("the engine's tokens differ from the bare loop's");
    tokens += want.size();
  }
  const double n = static_cast<double>(tokens);
  state.counters["bare_run"] = bare_run / n;
  state.counters["bare_own"] = (bare_total - bare_run) / n;
  state.counters["engine_run"] = engine_run / n;
  state.counters["engine_own"] = (engine_total - engine_run) / n;
  state.counters["own_ratio"] = (engine_total - engine_run) / (bare_total - bare_run);
  state.counters["runs_per_token"] = static_cast<double>(engine_runs) / n;
}

BENCHMARK(OwnTime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  // Before the first call into the runtime.
  ort::set_api_base_hook(&timed_base);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
