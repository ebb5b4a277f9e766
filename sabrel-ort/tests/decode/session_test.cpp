// DecodeSession on the fixture decoders: both KV modes against the uncached
// reference, growth, rewind, export and import, the standard path's output
// handling, and the host side of graph capture (the CPU provider ignores
// graph ids, so captured steps run with host-resident tensors).
#include "sabrel-ort/decode/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "lib/base/log.h"
#include "sabrel-ort/tests/decode_fixtures.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::FakeOrt;
using testing::GreedyCase;
using testing::load_fixture;
using testing::ok;
using testing::ones;
using testing::positions;
using testing::small_decoder_cases;

// Sets SABREL_KV_MIN_BUCKET for one scope.
class ScopedMinBucket {
 public:
  // Unlike the ScopedBucket in the KV tests, the destructor simply unsets the variable rather than
  // restoring an earlier value.
  explicit ScopedMinBucket(const char* value) { setenv("SABREL_KV_MIN_BUCKET", value, 1); }
  ~ScopedMinBucket() { unsetenv("SABREL_KV_MIN_BUCKET"); }
};

DecodeSessionOptions with_max_length(size_t max_length) {
  DecodeSessionOptions o;
  o.max_length = max_length;
  return o;
}

// Feeds one token at position kv_len with an all-ones mask one longer than the cache. With kv_len
// 5, for example, the mask has 6 ones and the position ids are [5].
uint32_t step_one(DecodeSession& s, uint32_t token) {
  return ok(s.step_greedy(std::vector<int64_t>{token}, ones(s.kv_len() + 1), positions(s.kv_len(), 1)));
}

// The prompt in one step, then single-token steps: `count` greedy tokens.
std::vector<uint32_t> decode(DecodeSession& s, std::span<const int64_t> prompt, size_t count) {
  // The first step takes the whole prompt at positions kv_len onward; each later step feeds back
  // the token just produced.
  std::vector<uint32_t> out;
  out.push_back(ok(s.step_greedy(prompt, ones(s.kv_len() + prompt.size()), positions(s.kv_len(), prompt.size()))));
  while (out.size() < count) out.push_back(step_one(s, out.back()));
  return out;
}

std::vector<uint32_t> continue_decoding(DecodeSession& s, uint32_t last, size_t count) {
  std::vector<uint32_t> out;
  // The first step feeds `last`, and each following step feeds the token the previous step
  // returned.
  for (uint32_t t = last; out.size() < count; t = out.back()) out.push_back(step_one(s, t));
  return out;
}

// Copies the elements from index `from` onward.
std::vector<uint32_t> tail(const std::vector<uint32_t>& v, size_t from) { return {v.begin() + from, v.end()}; }

// One decoding setup: the fixture file, the session options, and whether the fixture is loaded for
// graph capture.
struct Mode {
  const char* file;
  DecodeSessionOptions options;
  bool graph_capture = false;
};

// Covers the zero-copy mode with Float32 and Float16 KV, and the shared-buffer mode with a large
// and a small max_length, the last with capture on.
const Mode kModes[] = {
    {"decoder_small.onnx", {}},
    {"decoder_small_f16kv.onnx", {}},
    {"decoder_small_shared.onnx", with_max_length(256)},
    // Buckets of 8 positions make the buffers grow while decoding.
    {"decoder_small_shared.onnx", with_max_length(64)},
    {"decoder_small_shared.onnx", with_max_length(64), true},
};

// Labels failures with the fixture, max_length (0 if unset) and the capture flag.
std::string describe(const Mode& m) {
  return fmt::format("{} max_length {} capture {}", m.file, m.options.max_length.value_or(0), m.graph_capture);
}

TEST(DecodeSession, StepByStepMatchesTheUncachedReferenceInEveryMode) {
  // A minimum bucket of 8 makes the shared buffers start small, so growth happens within these
  // short cases.
  ScopedMinBucket bucket("8");
  for (const Mode& mode : kModes) {
    auto onnx = load_fixture(mode.file, mode.graph_capture);
    for (const GreedyCase& c : small_decoder_cases()) {
      auto s = ok(DecodeSession::create(*onnx, mode.options));
      EXPECT_EQ(decode(s, c.prompt, c.greedy.size()), c.greedy) << describe(mode);
      // The last greedy token is returned but never fed back, so the cache holds the prompt plus
      // one fewer than the generated count.
      EXPECT_EQ(s.kv_len(), c.prompt.size() + c.greedy.size() - 1);
    }
  }
}

// The runtime calls a single-token step makes, counted by wrapping the real
// entries.
struct StepCalls {
  // Counts of each wrapped runtime entry over the measured steps, in the order count_step_calls
  // names them.
  int bind_input, bind_output, bind_output_to_device, clears, new_values, memory_infos, shapes, runs;
  friend bool operator==(const StepCalls&, const StepCalls&) = default;
};

// Each wrapper bumps a named counter and then forwards to the real entry, so decoding still
// produces real results. Both clear entries add to the one "clears" counter.
void count_step_calls(FakeOrt& fake) {
  using testing::count;
  fake.set<entry::BindInput>([](OrtIoBinding* b, const char* n, const OrtValue* v) noexcept {
    count("bind_input");
    return FakeOrt::real<entry::BindInput>()(b, n, v);
  });
  fake.set<entry::BindOutput>([](OrtIoBinding* b, const char* n, const OrtValue* v) noexcept {
    count("bind_output");
    return FakeOrt::real<entry::BindOutput>()(b, n, v);
  });
  fake.set<entry::BindOutputToDevice>([](OrtIoBinding* b, const char* n, const OrtMemoryInfo* m) noexcept {
    count("bind_output_to_device");
    return FakeOrt::real<entry::BindOutputToDevice>()(b, n, m);
  });
  fake.set<entry::ClearBoundInputs>([](OrtIoBinding* b) noexcept {
    count("clears");
    FakeOrt::real<entry::ClearBoundInputs>()(b);
  });
  fake.set<entry::ClearBoundOutputs>([](OrtIoBinding* b) noexcept {
    count("clears");
    FakeOrt::real<entry::ClearBoundOutputs>()(b);
  });
  fake.set<entry::CreateTensorWithDataAsOrtValue>([](const OrtMemoryInfo* i, void* d, size_t n, const int64_t* s,
                                                     size_t r, ONNXTensorElementDataType t, OrtValue** o) noexcept {
    count("new_values");
    return FakeOrt::real<entry::CreateTensorWithDataAsOrtValue>()(i, d, n, s, r, t, o);
  });
  fake.set<entry::CreateCpuMemoryInfo>([](OrtAllocatorType a, OrtMemType m, OrtMemoryInfo** o) noexcept {
    count("memory_infos");
    return FakeOrt::real<entry::CreateCpuMemoryInfo>()(a, m, o);
  });
  fake.set<entry::GetTensorTypeAndShape>([](const OrtValue* v, OrtTensorTypeAndShapeInfo** o) noexcept {
    count("shapes");
    return FakeOrt::real<entry::GetTensorTypeAndShape>()(v, o);
  });
  fake.set<entry::RunWithBinding>([](OrtSession* s, const OrtRunOptions* o, const OrtIoBinding* b) noexcept {
    count("runs");
    return FakeOrt::real<entry::RunWithBinding>()(s, o, b);
  });
}

// Reads the counters in the StepCalls field order.
StepCalls step_calls() {
  using testing::calls;
  return {calls("bind_input"), calls("bind_output"), calls("bind_output_to_device"), calls("clears"),
          calls("new_values"), calls("memory_infos"), calls("shapes"), calls("runs")};
}

// A decode step keeps the binding, its names and its input buffers: it binds
// again what changed (the step inputs, the KV inputs, the outputs the runtime
// allocates), clears nothing, makes one new value (the mask, one longer each
// step), no memory description and, for a greedy token, reads no shape. The
// API table is fetched once.
TEST(DecodeSession, ADecodeStepBindsAgainOnlyWhatChanged) {
  // per_step is the expected count for one single-token step, listed in StepCalls field order.
  struct Case {
    const char* file;
    DecodeSessionOptions options;
    StepCalls per_step;
  } cases[] = {
      // 7 inputs; the logits and 4 present outputs, all allocated by the runtime.
      {"decoder_small.onnx", {}, {7, 0, 5, 0, 1, 0, 0, 1}},
      // The present outputs stay bound to the shared buffers.
      {"decoder_small_shared.onnx", with_max_length(64), {7, 0, 1, 0, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto onnx = load_fixture(c.file);
    const GreedyCase& ref = small_decoder_cases()[0];
    auto s = ok(DecodeSession::create(*onnx, c.options));
    // Two steps run before the counting table is installed, so the prompt step and the first
    // decode step's setup are not counted.
    const std::vector<uint32_t> first = decode(s, ref.prompt, 2);
    FakeOrt fake;
    count_step_calls(fake);
    EXPECT_EQ(continue_decoding(s, first.back(), 3), std::vector<uint32_t>(ref.greedy.begin() + 2, ref.greedy.begin() + 5))
        << c.file;
    const StepCalls p = c.per_step;
    // Three counted steps ran, so each per-step figure is tripled.
    EXPECT_EQ(step_calls(), (StepCalls{3 * p.bind_input, 3 * p.bind_output, 3 * p.bind_output_to_device, 3 * p.clears,
                                       3 * p.new_values, 3 * p.memory_infos, 3 * p.shapes, 3 * p.runs}))
        << c.file;
    // Every counted step reused the API table fetched when the fake was installed.
    EXPECT_EQ(fake.table_requests(), 1) << c.file;
  }
}

// Worked example: after 12 tokens the cache holds the prompt plus 11 fed tokens; keeping 5 fewer
// leaves greedy[0..5] cached. Feeding greedy[6] must then reproduce greedy[7] onward.
TEST(DecodeSession, RewindThenDecodeGivesTheTokensOfNeverHavingDecoded) {
  ScopedMinBucket bucket("8");
  for (const Mode& mode : kModes) {
    auto onnx = load_fixture(mode.file, mode.graph_capture);
    const GreedyCase& c = small_decoder_cases()[2];
    auto s = ok(DecodeSession::create(*onnx, mode.options));
    ASSERT_EQ(decode(s, c.prompt, 12), std::vector<uint32_t>(c.greedy.begin(), c.greedy.begin() + 12));
    // Drop the last 5 decoded positions and decode them again.
    const size_t keep = s.kv_len() - 5;
    ASSERT_TRUE(s.rewind(keep)) << describe(mode);
    EXPECT_EQ(s.kv_len(), keep);
    // The number of generated tokens still in the cache after the rewind, which is also the index
    // of the next token to feed.
    const size_t generated_kept = keep - c.prompt.size();
    EXPECT_EQ(continue_decoding(s, c.greedy[generated_kept], c.greedy.size() - generated_kept - 1),
              tail(c.greedy, generated_kept + 1))
        << describe(mode);

    // A full reset starts the sequence over.
    ASSERT_TRUE(s.rewind(0));
    EXPECT_EQ(s.kv_len(), 0u);
    EXPECT_EQ(decode(s, c.prompt, 4), std::vector<uint32_t>(c.greedy.begin(), c.greedy.begin() + 4)) << describe(mode);
  }
}

// Rewinding may only shorten. After 6 tokens from the 5-token prompt, the cache holds 10
// positions, and a failed rewind leaves it at 10.
TEST(DecodeSession, RewindLimits) {
  auto onnx = load_fixture("decoder_small.onnx");
  auto s = ok(DecodeSession::create(*onnx, {}));
  EXPECT_EQ(error_text(s.rewind(5)), "Invalid argument: cannot rewind from 0 to larger length 5");
  ASSERT_TRUE(s.rewind(0));
  decode(s, small_decoder_cases()[0].prompt, 6);
  EXPECT_EQ(error_text(s.rewind(12)), "Invalid argument: cannot rewind from 10 to larger length 12");
  EXPECT_EQ(s.kv_len(), 10u);
}

// Export returns one tensor per past input, shaped [1, 2, kv_len, 8]. A fresh session that imports
// them at length prompt + 4, the cache length after 5 tokens, continues exactly as the exporter
// did.
TEST(DecodeSession, ExportThenImportContinuesIdentically) {
  for (const char* file : {"decoder_small.onnx", "decoder_small_f16kv.onnx"}) {
    auto onnx = load_fixture(file);
    const GreedyCase& c = small_decoder_cases()[0];
    auto first = ok(DecodeSession::create(*onnx, {}));
    auto head = decode(first, c.prompt, 5);
    auto exported = ok(first.export_kv());
    ASSERT_EQ(exported.size(), 4u);
    EXPECT_EQ(exported[0].first, "past_key_values.0.key");
    EXPECT_EQ(exported[0].second.shape(), (Shape{1, 2, static_cast<int64_t>(first.kv_len()), 8}));

    // The exporting session goes on; its later steps do not touch the export.
    auto rest = continue_decoding(first, head.back(), c.greedy.size() - 5);
    EXPECT_EQ(rest, tail(c.greedy, 5)) << file;

    auto second = ok(DecodeSession::create(*onnx, {}));
    // An extra tensor whose name matches no past input does not make the import fail.
    exported.emplace_back("unrelated", ok(OrtTensor::from_f32_vec({1.0f}, Shape{1})));
    ASSERT_TRUE(second.import_kv(c.prompt.size() + 4, std::move(exported)));
    EXPECT_EQ(second.kv_len(), c.prompt.size() + 4);
    EXPECT_EQ(continue_decoding(second, head.back(), c.greedy.size() - 5), tail(c.greedy, 5)) << file;
  }
}

// Each bad import must leave the cached length and contents as they were, which the final
// continue_decoding checks against the reference.
TEST(DecodeSession, ImportFailuresKeepTheSessionAsItWas) {
  auto onnx = load_fixture("decoder_small_f16kv.onnx");
  const GreedyCase& c = small_decoder_cases()[0];
  auto s = ok(DecodeSession::create(*onnx, {}));
  auto head = decode(s, c.prompt, 3);
  const size_t len = s.kv_len();
  // Builds zero-filled tensors of shape [1, 2, seq, 8] for the pairs from index `skip` onward, in
  // the given element type; a skip of 1 leaves out the first pair.
  auto make = [&](ElementType type, int64_t seq, size_t skip) {
    std::vector<NamedKvTensor> out;
    for (size_t p = skip; p < s.pairs().size(); ++p) {
      const Shape shape{1, 2, seq, 8};
      const size_t n = static_cast<size_t>(2 * seq * 8);
      out.emplace_back(s.pairs()[p].past_name,
                       type == ElementType::Float16 ? ok(OrtTensor::from_f16_bits(std::vector<uint16_t>(n), shape))
                                                    : ok(OrtTensor::from_f32_vec(std::vector<float>(n), shape)));
    }
    return out;
  };
  // Element type is checked first; a sequence length one short then fails on axis 2; a left-out
  // pair fails as missing.
  EXPECT_EQ(error_text(s.import_kv(len, make(ElementType::Float32, static_cast<int64_t>(len), 0))),
            "Invalid argument: import_kv dtype mismatch for 'past_key_values.0.key': got Float32, expected Float16");
  EXPECT_EQ(error_text(s.import_kv(len, make(ElementType::Float16, static_cast<int64_t>(len) - 1, 0))),
            fmt::format("Invalid argument: import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = {}, "
                        "expected {}",
                        len - 1, len));
  EXPECT_EQ(error_text(s.import_kv(len, make(ElementType::Float16, static_cast<int64_t>(len), 1))),
            "Invalid argument: import_kv missing KV tensor 'past_key_values.0.key'");
  std::vector<NamedKvTensor> flat;
  // Rank-1 tensors have no axis 2, and the length message reports it as -1.
  for (const KvIoPair& p : s.pairs()) flat.emplace_back(p.past_name, ok(OrtTensor::from_f16_bits({0}, Shape{1})));
  EXPECT_EQ(error_text(s.import_kv(len, std::move(flat))),
            fmt::format("Invalid argument: import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = -1, "
                        "expected {}",
                        len));
  EXPECT_EQ(s.kv_len(), len);
  EXPECT_EQ(continue_decoding(s, head.back(), c.greedy.size() - 3), tail(c.greedy, 3));
}

// Export and import are refused in shared-buffer mode. In zero-copy mode, export fails before any
// step and again after rewind(0) empties the cache.
TEST(DecodeSession, ExportAndImportNeedZeroCopyMode) {
  auto onnx = load_fixture("decoder_small_shared.onnx");
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  decode(s, small_decoder_cases()[0].prompt, 2);
  EXPECT_EQ(error_text(s.export_kv()), "Invalid argument: export_kv is only supported in ZeroCopyRebind mode");
  EXPECT_EQ(error_text(s.import_kv(0, {})), "Invalid argument: import_kv is only supported in ZeroCopyRebind mode");

  auto plain = load_fixture("decoder_small.onnx");
  auto fresh = ok(DecodeSession::create(*plain, {}));
  EXPECT_EQ(error_text(fresh.export_kv()),
            "Invalid argument: cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step "
            "first)");
  decode(fresh, small_decoder_cases()[0].prompt, 2);
  ASSERT_TRUE(fresh.rewind(0));
  EXPECT_EQ(error_text(fresh.export_kv()),
            "Invalid argument: cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step "
            "first)");
}

// The toy decoders store each step's ids as KV rows, so the kept positions can be read back.
std::vector<float> kv_values(const DecodeSession& s, const char* past_name) {
  // Reads a cached past tensor back as floats; the tensor must exist.
  return ok(s.kv_tensor(past_name)->to_f32_vec());
}

// The toy writes each id into its row, so after rewinding 8 positions to 5 every head must hold
// ids[0..4], each repeated over the last axis of 2. One more step appends 99 at position 5, which
// starts at flat index 5 * 2 of the first head.
TEST(DecodeSession, RewindKeepsTheFirstPositionsOfEveryHead) {
  for (int64_t heads : {1, 3}) {
    auto onnx = load_fixture(heads == 1 ? "kv_toy_h1.onnx" : "kv_toy_h3.onnx");
    auto s = ok(DecodeSession::create(*onnx, {}));
    const std::vector<int64_t> ids = {11, 12, 13, 14, 15, 16, 17, 18};
    ok(s.step_logits(ids, ones(8), positions(0, 8)));
    ASSERT_TRUE(s.rewind(5));
    const OrtTensor* key = s.kv_tensor("past_key_values.0.key");
    EXPECT_EQ(key->shape(), (Shape{1, heads, 5, 2}));
    std::vector<float> expected;
    for (int64_t h = 0; h < heads; ++h) {
      for (int64_t p = 0; p < 5; ++p) expected.insert(expected.end(), 2, static_cast<float>(ids[p]));
    }
    EXPECT_EQ(kv_values(s, "past_key_values.0.key"), expected) << heads << " heads";
    // The next step's past inputs have 5 positions: the present holds 6.
    ok(s.step_logits(std::vector<int64_t>{99}, ones(6), positions(5, 1)));
    EXPECT_EQ(s.kv_tensor("past_key_values.0.value")->shape(), (Shape{1, heads, 6, 2}));
    auto values = kv_values(s, "past_key_values.0.value");
    EXPECT_EQ(values[5 * 2], 99.0f);
  }
}

// This fixture's present tensor is flat, so a rewind is refused and the length stays 3.
TEST(DecodeSession, RewindRefusesATensorWithoutTheSequenceAxis) {
  auto onnx = load_fixture("kv_toy_flat_present.onnx");
  auto s = ok(DecodeSession::create(*onnx, {}));
  ok(s.step_logits(std::vector<int64_t>{1, 2, 3}, ones(3), positions(0, 3)));
  EXPECT_EQ(error_text(s.rewind(1)),
            "Invalid argument: cannot rewind KV tensor 'past_key_values.0.key' of shape [6]: it has no sequence axis 2");
  EXPECT_EQ(s.kv_len(), 3u);
}

// Each fixture exercises one output or input naming rule; only the logits output's values are
// compared.
TEST(DecodeSession, StandardPathOutputsAndInputs) {
  // Which output is the logits: the last one whose name contains "logits",
  // else the first output that is not KV.
  auto h1 = load_fixture("kv_toy_h1.onnx");
  auto s = ok(DecodeSession::create(*h1, {}));
  auto logits = ok(s.step_logits(std::vector<int64_t>{4, 5}, ones(2), positions(0, 2)));
  EXPECT_EQ(ok(logits.to_f32_vec()), (std::vector<float>{8, 10}));

  auto scores = load_fixture("kv_toy_scores.onnx");
  auto t = ok(DecodeSession::create(*scores, {}));
  EXPECT_EQ(ok(ok(t.step_logits(std::vector<int64_t>{4, 5}, ones(2), positions(0, 2))).to_f32_vec()),
            (std::vector<float>{4, 5}));

  // "model.input_ids" receives the ids; "token_ids" receives nothing.
  auto prefixed = load_fixture("kv_toy_prefixed.onnx");
  auto u = ok(DecodeSession::create(*prefixed, {}));
  EXPECT_EQ(ok(ok(u.step_logits(std::vector<int64_t>{7}, ones(1), positions(0, 1))).to_f32_vec()),
            (std::vector<float>{14}));
  auto token_ids = load_fixture("kv_toy_token_ids.onnx");
  auto v = ok(DecodeSession::create(*token_ids, {}));
  // Nothing is bound to "token_ids", so the run itself fails with a runtime error and the cache
  // stays empty.
  auto missing = v.step_logits(std::vector<int64_t>{7}, ones(1), positions(0, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(v.kv_len(), 0u);
}

// Both bad calls fail validation before any run, leaving no cached length and no KV tensor.
TEST(DecodeSession, StepArgumentsAreCheckedBeforeAnything) {
  auto onnx = load_fixture("decoder_small.onnx");
  auto s = ok(DecodeSession::create(*onnx, {}));
  EXPECT_EQ(error_text(s.step_greedy({}, ones(0), {})), "Invalid argument: decode step requires at least one input id");
  EXPECT_EQ(error_text(s.step_logits(std::vector<int64_t>{1, 2, 3}, ones(3), positions(0, 2))),
            "Invalid argument: position_ids length must match input_ids length");
  EXPECT_EQ(s.kv_len(), 0u);
  EXPECT_EQ(s.kv_tensor("past_key_values.0.key"), nullptr);
}

// With max_length 4096, the starting capacity is the default bucket of 256; with 100 it is capped
// to 100. Forcing the mode off leaves capacity 0 and no max_length. Forcing it on for the plain
// decoder with batch 2 and max_length 50 gives buffers of [2, 2, 50, 8].
TEST(DecodeSession, ModeAndBuffersAtCreation) {
  auto shared = load_fixture("decoder_small_shared.onnx");
  auto by_metadata = ok(DecodeSession::create(*shared, with_max_length(4096)));
  EXPECT_TRUE(by_metadata.shared_buffer());
  EXPECT_EQ(by_metadata.capacity(), 256u);
  EXPECT_EQ(by_metadata.max_length(), 4096u);
  EXPECT_EQ(by_metadata.kv_tensor("past_key_values.1.value")->shape(), (Shape{1, 2, 256, 8}));
  EXPECT_EQ(ok(DecodeSession::create(*shared, with_max_length(100))).capacity(), 100u);

  DecodeSessionOptions off = with_max_length(64);
  off.shared_buffer = false;
  auto forced_off = ok(DecodeSession::create(*shared, off));
  EXPECT_FALSE(forced_off.shared_buffer());
  EXPECT_EQ(forced_off.capacity(), 0u);
  EXPECT_EQ(forced_off.max_length(), std::nullopt);

  auto plain = load_fixture("decoder_small.onnx");
  DecodeSessionOptions on = with_max_length(50);
  on.batch = 2;
  on.shared_buffer = true;
  auto forced_on = ok(DecodeSession::create(*plain, on));
  EXPECT_TRUE(forced_on.shared_buffer());
  EXPECT_EQ(forced_on.kv_tensor("past_key_values.0.key")->shape(), (Shape{2, 2, 50, 8}));

  EXPECT_EQ(error_text(DecodeSession::create(*shared, {})),
            "Invalid argument: DecodeSession shared-buffer mode requires max_length");
  auto symbolic = load_fixture("kv_toy_symbolic_heads.onnx");
  EXPECT_EQ(error_text(DecodeSession::create(*symbolic, with_max_length(16))),
            "Invalid argument: cannot infer shared-buffer static dimension 1 for 'past_key_values.0.key'");

  // A graph without KV pairs is accepted in zero-copy mode.
  auto no_kv = load_fixture("multi_output.onnx");
  auto s = ok(DecodeSession::create(*no_kv, {}));
  EXPECT_TRUE(s.pairs().empty());
  EXPECT_FALSE(s.uses_device_sampling());
}

// Worked example with bucket 8 and max_length 20: capacity starts at 8; the 12-token prompt needs
// 12, which rounds to 16. The 17th position rounds to 32, and max_length caps it to 20. A
// two-token step at 19 would need 21 and is refused without changing the length.
TEST(DecodeSession, SharedBuffersGrowByBucketsUpToMaxLength) {
  ScopedMinBucket bucket("8");
  auto onnx = load_fixture("decoder_small_shared.onnx");
  const GreedyCase& c = small_decoder_cases()[2];  // 12-token prompt
  auto s = ok(DecodeSession::create(*onnx, with_max_length(20)));
  EXPECT_EQ(s.capacity(), 8u);
  uint32_t t = ok(s.step_greedy(c.prompt, ones(12), positions(0, 12)));
  EXPECT_EQ(s.capacity(), 16u);
  // Up to 16 positions fit; the 17th grows the buffers to the cap of 20.
  for (size_t i = 0; i < 4; ++i) t = step_one(s, t);
  EXPECT_EQ(s.kv_len(), 16u);
  EXPECT_EQ(s.capacity(), 16u);
  t = step_one(s, t);
  EXPECT_EQ(s.capacity(), 20u);
  EXPECT_EQ(s.kv_tensor("past_key_values.0.key")->shape(), (Shape{1, 2, 20, 8}));
  EXPECT_EQ(t, c.greedy[5]);
  while (s.kv_len() < 19) t = step_one(s, t);
  EXPECT_EQ(error_text(s.step_greedy(std::vector<int64_t>{t, t}, ones(21), positions(19, 2))),
            "Invalid argument: requested KV capacity 21 exceeds model max_length 20");
  EXPECT_EQ(s.kv_len(), 19u);
  EXPECT_EQ(step_one(s, t), c.greedy[8]);
  EXPECT_EQ(s.kv_len(), 20u);
}

// With the 5-token prompt, the first captured step has attention length 6 within a mask capacity
// of 8. Growth, and any rewind that changes the length, move to a newly drawn, larger id.
TEST(DecodeSession, CapturedStepsKeepOneGraphIdUntilGrowthOrRewind) {
  ScopedMinBucket bucket("8");
  auto onnx = load_fixture("decoder_small_shared.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[0];  // 5-token prompt
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  uint32_t t = ok(s.step_greedy(c.prompt, ones(5), positions(0, 5)));
  // The prompt step takes the standard path.
  EXPECT_EQ(s.capture(), nullptr);
  EXPECT_EQ(s.graph_id(), std::nullopt);

  t = step_one(s, t);
  ASSERT_NE(s.capture(), nullptr);
  const std::optional<uint32_t> first_id = s.graph_id();
  ASSERT_TRUE(first_id);
  EXPECT_TRUE(s.capture_bound());
  EXPECT_EQ(s.capture()->attention_len, 6u);
  EXPECT_EQ(s.capture()->mask_capacity, 8u);
  EXPECT_FALSE(s.capture()->device_inputs);
  t = step_one(s, t);
  t = step_one(s, t);
  EXPECT_EQ(s.graph_id(), first_id);
  EXPECT_EQ(s.kv_len(), 8u);
  EXPECT_EQ(s.capacity(), 8u);

  // Growth from 8 to 16 positions moves to a new graph id.
  t = step_one(s, t);
  EXPECT_EQ(s.capacity(), 16u);
  ASSERT_TRUE(s.graph_id());
  EXPECT_GT(*s.graph_id(), *first_id);
  EXPECT_EQ(s.capture()->mask_capacity, 16u);
  EXPECT_EQ(t, c.greedy[4]);
  const uint32_t after_growth = *s.graph_id();

  // Rewinding to the same length changes nothing; a real rewind moves on.
  ASSERT_TRUE(s.rewind(s.kv_len()));
  EXPECT_EQ(s.graph_id(), after_growth);
  EXPECT_TRUE(s.capture_bound());
  ASSERT_TRUE(s.rewind(6));
  EXPECT_GT(*s.graph_id(), after_growth);
  // After a real rewind the capture state is unbound, with attention_len reset to 0, until the
  // next captured step binds it again.
  EXPECT_FALSE(s.capture_bound());
  EXPECT_EQ(s.capture()->attention_len, 0u);
  const uint32_t after_rewind = *s.graph_id();
  EXPECT_EQ(continue_decoding(s, c.greedy[1], 6), std::vector<uint32_t>(c.greedy.begin() + 2, c.greedy.begin() + 8));
  EXPECT_EQ(s.graph_id(), after_rewind);

  // A multi-token step in between takes the standard path and clears the
  // binding; the next captured step rebinds under the same id.
  const std::vector<int64_t> two = {c.greedy[7], c.greedy[8]};
  // The two-token step goes through the standard path and unbinds the capture, but it keeps the
  // id.
  ok(s.step_logits(two, ones(s.kv_len() + 2), positions(s.kv_len(), 2)));
  EXPECT_FALSE(s.capture_bound());
  EXPECT_EQ(step_one(s, c.greedy[9]), c.greedy[10]);
  EXPECT_TRUE(s.capture_bound());
  EXPECT_EQ(s.graph_id(), after_rewind);

  // Another session draws its own ids.
  auto other = ok(DecodeSession::create(*onnx, with_max_length(64)));
  decode(other, c.prompt, 3);
  ASSERT_TRUE(other.graph_id());
  EXPECT_GT(*other.graph_id(), after_rewind);
}

// The one-token prompt leaves kv_len 1, so each later step's mask is one longer. Sampling with
// temperature is refused because this fixture's logits stay on the host, while greedy device
// parameters succeed.
TEST(DecodeSession, CapturedStepResults) {
  auto onnx = load_fixture("decoder_small_shared.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[1];
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  uint32_t t = ok(s.step_greedy(c.prompt, ones(1), positions(0, 1)));
  // Non-greedy device sampling needs device logits, on the prompt step and on
  // a host-resident captured step alike.
  DeviceSamplingParams sampled;
  sampled.temperature = 0.7f;
  sampled.uniform = 0.5f;
  auto refused = s.step_sampled(std::vector<int64_t>{t}, ones(2), positions(1, 1), sampled);
  EXPECT_EQ(error_text(refused),
            "Invalid argument: device sampled (non-greedy) decode requires on-device logits; logits are on the host");
  EXPECT_EQ(s.kv_len(), 2u);
  EXPECT_EQ(ok(s.step_sampled(std::vector<int64_t>{c.greedy[1]}, ones(3), positions(2, 1),
                              DeviceSamplingParams::greedy_params())),
            c.greedy[2]);
  // Logits come back as an owned copy that later steps do not change.
  auto logits = ok(s.step_logits(std::vector<int64_t>{c.greedy[2]}, ones(4), positions(3, 1)));
  EXPECT_EQ(logits.shape(), (Shape{1, 1, 64}));
  EXPECT_EQ(logits.element_type(), ElementType::Float32);
  // The returned logits are a copy; the step_one that follows must leave them unchanged.
  auto before = ok(logits.to_f32_vec());
  EXPECT_EQ(static_cast<uint32_t>(std::max_element(before.begin(), before.end()) - before.begin()), c.greedy[3]);
  step_one(s, c.greedy[3]);
  EXPECT_EQ(ok(logits.to_f32_vec()), before);
  EXPECT_FALSE(s.uses_device_sampling());
}

// A run that fails drops the capture state but does not disable capture, and it leaves the cached
// length at prompt + 2. The next captured step builds a fresh state under a larger id.
TEST(DecodeSession, AFailedCapturedRunDropsTheCaptureStateOnly) {
  auto onnx = load_fixture("decoder_small_shared.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[0];
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  auto head = decode(s, c.prompt, 3);
  const std::optional<uint32_t> id = s.graph_id();
  ASSERT_TRUE(id);
  // Token 1000 is outside the vocabulary: the run itself fails.
  auto bad = s.step_greedy(std::vector<int64_t>{1000}, ones(s.kv_len() + 1), positions(s.kv_len(), 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(s.kv_len(), c.prompt.size() + 2);
  EXPECT_EQ(s.capture(), nullptr);
  EXPECT_FALSE(s.capture_disabled());
  // The next captured step builds a new state under a new id.
  EXPECT_EQ(continue_decoding(s, head.back(), 3), std::vector<uint32_t>(c.greedy.begin() + 3, c.greedy.begin() + 6));
  ASSERT_TRUE(s.graph_id());
  EXPECT_GT(*s.graph_id(), *id);
}

// This fixture's logits lack a static vocab dim, so capture setup fails. Decoding still matches
// the reference, one warning is logged, and capture stays disabled.
TEST(DecodeSession, CaptureSetupFailureFallsBackForGood) {
  auto onnx = load_fixture("decoder_small_shared_dynvocab.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[0];
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  base::log::CaptureLog log;
  EXPECT_EQ(decode(s, c.prompt, c.greedy.size()), c.greedy);
  auto warnings = log.matching("CUDA graph decode setup failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "sabrel_ort::decode");
  EXPECT_EQ(warnings[0].field("error")->value, "Invalid argument: logits output has no static vocab dim");
  EXPECT_TRUE(s.capture_disabled());
  EXPECT_EQ(s.capture(), nullptr);
  EXPECT_FALSE(s.uses_device_sampling());
}

// Runs on the real runtime through a table that records the "gpu_graph_id"
// of every run and every graph release.
class GraphTrace {
 public:
  // Setting a "gpu_graph_id" run option records "run <id>" and any other key records the key. A
  // run with no options records "run plain". A graph release is recorded and reported as success
  // without calling the runtime.
  GraphTrace() {
    fake_.set<entry::AddRunConfigEntry>([](OrtRunOptions* o, const char* k, const char* v) noexcept -> OrtStatus* {
      testing::record(std::string(k) == "gpu_graph_id" ? std::string("run ") + v : std::string(k));
      return FakeOrt::real<entry::AddRunConfigEntry>()(o, k, v);
    });
    fake_.set<entry::RunWithBinding>(
        [](OrtSession* s, const OrtRunOptions* o, const OrtIoBinding* b) noexcept -> OrtStatus* {
          if (o == nullptr) testing::record("run plain");
          return FakeOrt::real<entry::RunWithBinding>()(s, o, b);
        });
    fake_.set<entry::ReleaseCapturedGraph>([](OrtSession*, int32_t id) noexcept -> OrtStatus* {
      testing::record("release " + std::to_string(id));
      return nullptr;
    });
  }
  // The events since the last call.
  std::vector<std::string> take() {
    // Takes the fake's lock while swapping out the log, so no event is lost or seen twice.
    std::lock_guard l(fake_.mu);
    return std::exchange(fake_.log, {});
  }
  FakeOrt& fake() { return fake_; }

 private:
  FakeOrt fake_;
};

std::string run_id(uint32_t id) { return "run " + std::to_string(id); }
std::string release_id(uint32_t id) { return "release " + std::to_string(id); }

// The prompt step records "run -1". Decode steps run under one id until growth, which records a
// run, releases the old id and runs under the next one.
TEST(DecodeSessionGraphs, IdsOfRunsAndReleases) {
  ScopedMinBucket bucket("8");
  auto onnx = load_fixture("decoder_small_shared.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[0];  // 5-token prompt
  GraphTrace trace;
  uint32_t k4_seen = 0;
  {
    auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
    // The prompt step is neither recorded nor replayed; the decode steps run
    // under one id.
    auto head = decode(s, c.prompt, 3);
    const uint32_t k = *s.graph_id();
    EXPECT_EQ(trace.take(), (std::vector<std::string>{"run -1", run_id(k), run_id(k)}));
    // Growth from 8 to 16 positions: the graph of k is released, k' recorded.
    continue_decoding(s, head.back(), 2);
    const uint32_t k2 = *s.graph_id();
    EXPECT_GT(k2, k);
    EXPECT_EQ(trace.take(), (std::vector<std::string>{run_id(k), release_id(k), run_id(k2)}));
    // A rewind after a recorded capture moves on as well; one to the same
    // length does nothing.
    ASSERT_TRUE(s.rewind(s.kv_len()));
    ASSERT_TRUE(s.rewind(7));
    const uint32_t k3 = *s.graph_id();
    // The rewind to the same length records nothing; the real rewind releases k2 and draws k3
    // without running.
    EXPECT_EQ(trace.take(), (std::vector<std::string>{release_id(k2)}));
    EXPECT_EQ(step_one(s, c.greedy[2]), c.greedy[3]);
    EXPECT_EQ(trace.take(), (std::vector<std::string>{run_id(k3)}));
    // A failed captured run drops the state; the next capture releases the
    // graph of the failed id before it draws a new one.
    ASSERT_FALSE(s.step_greedy(std::vector<int64_t>{1000}, ones(s.kv_len() + 1), positions(s.kv_len(), 1)));
    EXPECT_EQ(step_one(s, c.greedy[3]), c.greedy[4]);
    const uint32_t k4 = *s.graph_id();
    k4_seen = k4;
    // The failed run still recorded k3; the next capture releases k3 before running under k4.
    EXPECT_EQ(trace.take(), (std::vector<std::string>{run_id(k3), release_id(k3), run_id(k4)}));
    // The graph moves with the session; dropping both releases it once.
    DecodeSession moved = std::move(s);
    EXPECT_EQ(moved.graph_id(), k4);
    EXPECT_EQ(step_one(moved, c.greedy[4]), c.greedy[5]);
    EXPECT_EQ(trace.take(), (std::vector<std::string>{run_id(k4)}));
  }
  // Destroying the moved-from and the moved-to session releases k4 exactly once.
  EXPECT_EQ(trace.take(), (std::vector<std::string>{release_id(k4_seen)}));

  // Zero-copy sessions never capture: every run says -1.
  auto plain = load_fixture("decoder_small.onnx", /*graph_capture=*/true);
  auto z = ok(DecodeSession::create(*plain, {}));
  decode(z, c.prompt, 2);
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"run -1", "run -1"}));
  EXPECT_EQ(z.graph_id(), std::nullopt);
}

// Once the graph-id option is refused, the step falls back to the standard path. Later steps run
// without run options, and only one warning carries the runtime's error.
TEST(DecodeSessionGraphs, RunOptionsThatCannotBeSetSwitchCaptureOff) {
  auto onnx = load_fixture("decoder_small_shared.onnx", /*graph_capture=*/true);
  const GreedyCase& c = small_decoder_cases()[0];
  auto s = ok(DecodeSession::create(*onnx, with_max_length(64)));
  auto head = decode(s, c.prompt, 2);
  GraphTrace trace;
  trace.fake().set<entry::AddRunConfigEntry>([](OrtRunOptions*, const char*, const char*) noexcept -> OrtStatus* {
    return FakeOrt::current().status(2, "graph ids refused");
  });
  base::log::CaptureLog log;
  // The step still succeeds, on the standard path, and so do the next ones,
  // which no longer ask for graph ids.
  EXPECT_EQ(continue_decoding(s, head.back(), 3), std::vector<uint32_t>(c.greedy.begin() + 2, c.greedy.begin() + 5));
  EXPECT_TRUE(s.capture_disabled());
  EXPECT_EQ(s.capture(), nullptr);
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"run plain", "run plain", "run plain"}));
  auto warnings = log.matching("CUDA graph decode setup failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error")->value, "ORT error: graph ids refused (code: 2)");
}

}  // namespace
}  // namespace sabrel::ort
