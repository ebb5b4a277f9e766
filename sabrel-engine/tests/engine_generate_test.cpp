/*
 * Drives whole generations through the engine on fixture packages and compares them with stored
 * reference outputs. Tests cover one-shot requests by ids and by text, constrained output, every
 * decoder cache form, multi-turn sessions, prefix reuse, context limits, seeded sampling,
 * streaming and request errors. Package loading and request building come from engine_packages.
 * Tests that count decoder runs read the session's run counter before and after a call. After
 * requests finish, some tests check that the scheduler, KV table and ledger are empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/base/mmap_file.h"
#include "lib/json/reader.h"
#include "inference-metadata/tests/temp_dir.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

using testing::greedy_request;
using testing::load_package;
using testing::reference;
using testing::token_list;

// The reference continuation up to and including the end-of-sequence id.
std::vector<TokenId> until_eos(std::vector<TokenId> tokens, TokenId eos, size_t max) {
  // Keeps at most max tokens and stops after the first eos, including it: for {4, 9, 2, 7} with
  // eos 2 and max 12 it gives {4, 9, 2}, and with max 2 it gives {4, 9}.
  std::vector<TokenId> out;
  for (TokenId t : tokens) {
    if (out.size() == max) break;
    out.push_back(t);
    if (t == eos) break;
  }
  return out;
}

TEST(EngineGenerate, GreedyEqualsTheFullRecomputeReference) {
  // One package described by inference_metadata.yaml, one by genai_config.json alone.
  for (const char* package : {"engine_yaml", "genai_package"}) {
    Engine engine = load_package(package);
    const json::JsonValue expected = reference(package);
    // The reference file records the end-of-sequence id, and it must match the tokenizer's first
    // eos id.
    const auto eos = static_cast<TokenId>(expected.as_object().find("eos")->as_number().u64());
    EXPECT_EQ(engine.tokenizer().eos_token_ids().front(), eos) << package;
    for (const json::JsonValue& c : expected.as_object().find("cases")->as_array()) {
      const auto& o = c.as_object();
      const std::vector<TokenId> prompt = token_list(*o.find("prompt"));
      // The reference is cut to 12 tokens because each request below asks for at most 12.
      const std::vector<TokenId> want = until_eos(token_list(*o.find("greedy")), eos, 12);

      auto by_ids = engine.generate(greedy_request(prompt, 12));
      ASSERT_TRUE(by_ids) << package << ": " << by_ids.error().to_string();
      EXPECT_EQ(by_ids->tokens, want) << package;
      // If the cut reference ends in eos, generation must report EosToken; otherwise it ran out of
      // its 12-token budget.
      EXPECT_EQ(by_ids->finish_reason.kind,
                want.back() == eos ? FinishReason::Kind::EosToken : FinishReason::Kind::MaxNewTokens);

      // The text prompt encodes to the same ids.
      GenerateRequest text{PromptText{o.find("text")->as_string()}, greedy_request({}, 12).options};
      auto by_text = engine.generate(std::move(text));
      ASSERT_TRUE(by_text) << package << ": " << by_text.error().to_string();
      EXPECT_EQ(by_text->tokens, want) << package;
      EXPECT_EQ(by_text->text, by_ids->text);
    }
    // Every one-shot request released its session, scheduler entry and pages.
    EXPECT_TRUE(engine.scheduler().running().empty());
    EXPECT_TRUE(engine.scheduler().waiting().empty());
    EXPECT_TRUE(engine.kv_cache().table().sequences().empty());
    // The ledger's used amount returns to zero only when every request's reservation was given
    // back.
    EXPECT_EQ(engine.scheduler().ledger()->state().used, 0u);
  }
}

TEST(EngineGenerate, DemoModelAnswersItsKnownSentence) {
  Engine engine = load_package("demo");
  GenerateRequest r{PromptText{"<|user|>\nWho are you?<|end|>\n<|assistant|>\n"}, {}};
  r.options.max_new_tokens = 40;
  auto out = engine.generate(std::move(r));
  ASSERT_TRUE(out) << out.error().to_string();
  // The expected file ends in a newline that the generated text does not have.
  auto answer = base::read_file((testing::fixture_package("demo") / "expected_answer.txt").string());
  ASSERT_TRUE(answer);
  EXPECT_EQ(out->text + "\n", *answer);
  EXPECT_EQ(out->finish_reason.kind, FinishReason::Kind::EosToken);
}

// Constraints on the real tokenizer: the model would say its sentence, but
// every token it may pick keeps the output inside the grammar, and the end
// comes once the output is complete.
TEST(EngineGenerate, ConstraintsHoldOnTheDemoModel) {
  Engine engine = load_package("demo");
  // Each case pairs a constraint with a check of the finished text; the model's unconstrained
  // answer is a different sentence, so passing shows the constraint steered it.
  const struct {
    ConstraintSpec spec;
    std::function<bool(const std::string&)> valid;
  } cases[] = {
      {ConstraintSpec::regex("(yes|no)"), [](const std::string& t) { return t == "yes" || t == "no"; }},
      {ConstraintSpec::regex("Hello from [a-z]+!"), [](const std::string& t) { return t == "Hello from sabrel!"; }},
      {ConstraintSpec::json_schema(R"({"type":"object","properties":{"who":{"enum":["Hello","tiny demo"]}},)"
                                   R"("required":["who"],"additionalProperties":false})"),
       [](const std::string& t) {
         // The schema allows exactly one property, who, holding one of two enum strings; anything
         // else fails.
         auto v = json::parse(t);
         if (!v || !v->is_object() || v->as_object().size() != 1) return false;
         const json::JsonValue* who = v->as_object().find("who");
         return who && (*who == json::JsonValue("Hello") || *who == json::JsonValue("tiny demo"));
       }},
      {ConstraintSpec::lark("start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json {\"const\": 7}\n"),
       [](const std::string& t) { return t == "<tool_call>\n7\n</tool_call>"; }},
  };
  for (const auto& c : cases) {
    GenerateRequest r{PromptText{"<|user|>\nWho are you?<|end|>\n<|assistant|>\n"}, {}};
    r.options.max_new_tokens = 60;
    r.options.constraint = c.spec;
    auto out = engine.generate(std::move(r));
    ASSERT_TRUE(out) << c.spec.text << ": " << out.error().to_string();
    EXPECT_TRUE(c.valid(out->text)) << c.spec.text << " gave " << out->text;
    EXPECT_EQ(out->finish_reason.kind, FinishReason::Kind::EosToken) << c.spec.text;
  }
}

using testing::RunnerPackage;

TEST(EngineGenerate, EveryDecoderFormMatchesTheReference) {
  struct Case {
    const char* decoder;
    const char* metadata;
    uint64_t context;
    bool static_cache;
  } cases[] = {
      {"decoder_small_static.onnx", "", 64, true},  // the static cache's capacity
      {"decoder_small_shared.onnx", "model: {max_sequence_length: 128}\n", 128, false},
      {"decoder_small.onnx", "model: {max_sequence_length: 200}\n", 200, false},
  };
  for (const Case& c : cases) {
    RunnerPackage package(c.decoder, c.metadata);
    // The RunnerPackage directory is loaded with the default session configuration and an empty
    // engine configuration.
    auto engine = Engine::load_with_session_config(package.dir.path(), {}, ort::SessionConfig::make_default());
    ASSERT_TRUE(engine) << c.decoder << ": " << engine.error().to_string();
    // Only the static-cache fixture should yield a StaticCachePlan; the others must not.
    EXPECT_EQ(std::holds_alternative<StaticCachePlan>(engine->decode_plan()), c.static_cache) << c.decoder;
    EXPECT_EQ(engine->model_context_limit(), c.context) << c.decoder;
    for (const auto& ref : testing::small_decoder_cases()) {
      auto out = engine->generate(greedy_request(ref.prompt, ref.greedy.size()));
      ASSERT_TRUE(out) << c.decoder << ": " << out.error().to_string();
      EXPECT_EQ(out->tokens, ref.greedy) << c.decoder;
    }
    // A request that would run past the context stops there.
    GenerateRequest r = greedy_request(std::vector<TokenId>(c.context - 2, 7), 10);
    auto capped = engine->generate(std::move(r));
    ASSERT_TRUE(capped) << c.decoder << ": " << capped.error().to_string();
    EXPECT_EQ(capped->tokens.size(), 2u) << c.decoder;
    EXPECT_EQ(capped->finish_reason.kind, FinishReason::Kind::ContextLimit);
  }
}

// The decoder runs once per returned token (the prompt's run gives the
// first): nothing feeds the last token when nothing will read its KV. A
// session's next turn feeds it first, in a run of its own.
TEST(EngineGenerate, EachReturnedTokenCostsOneDecoderRun) {
  struct Case {
    const char* decoder;
    const char* metadata;
  } cases[] = {
      {"decoder_small.onnx", "model: {max_sequence_length: 200}\n"},         // a decode session
      {"decoder_small_shared.onnx", "model: {max_sequence_length: 128}\n"},  // its shared buffers
      {"decoder_small_static.onnx", ""},                                      // a static cache
      // the general step, which keeps the KV in pages
      {"decoder_small.onnx",
       "model: {max_sequence_length: 200, attention: {type: multi_head_attention, sliding_window: 100}}\n"},
  };
  for (const Case& c : cases) {
    RunnerPackage package(c.decoder, c.metadata);
    auto engine = Engine::load_with_session_config(package.dir.path(), {}, ort::SessionConfig::make_default());
    ASSERT_TRUE(engine) << c.decoder << ": " << engine.error().to_string();
    const ort::OnnxSession& decoder = *engine->decoder_session();
    const auto& ref = testing::small_decoder_cases()[2];
    // Measures the decoder's run_count across one request; on failure it records the error and
    // returns no tokens, so the counts still compare.
    const auto runs_for = [&](auto&& request) {
      const uint64_t before = decoder.run_count();
      auto out = request();
      EXPECT_TRUE(out) << c.decoder << c.metadata << ": " << out.error().to_string();
      return std::pair{out ? out->tokens : std::vector<TokenId>{}, decoder.run_count() - before};
    };

    // One token costs one run, the prompt run; five tokens cost five runs, since the last token is
    // never fed.
    for (size_t n : {size_t{1}, size_t{5}}) {
      auto [tokens, runs] = runs_for([&] { return engine->generate(greedy_request(ref.prompt, n)); });
      EXPECT_EQ(tokens, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + n)) << c.decoder << c.metadata;
      EXPECT_EQ(runs, n) << c.decoder << c.metadata;
    }

    // Two turns of a session: the second feeds the first's last token, then
    // runs once per token it returns.
    const uint64_t id = *engine->create_session();
    auto [first, first_runs] = runs_for([&] { return engine->generate_in_session(id, greedy_request(ref.prompt, 3), {}); });
    EXPECT_EQ(first_runs, 3u) << c.decoder << c.metadata;
    const std::vector<TokenId> turn = {5};  // one token: a static cache feeds a later turn token by token
    auto [second, second_runs] = runs_for([&] { return engine->generate_in_session(id, greedy_request(turn, 4), {}); });
    // The extra run feeds the first turn's last token, which the first turn never fed.
    EXPECT_EQ(second_runs, 1u + 4u) << c.decoder << c.metadata;
    ASSERT_TRUE(engine->close_session(id));
    // Which continues as the same history given at once.
    std::vector<TokenId> all = ref.prompt;
    all.insert(all.end(), first.begin(), first.end());
    all.insert(all.end(), turn.begin(), turn.end());
    auto [once, once_runs] = runs_for([&] { return engine->generate(greedy_request(all, 4)); });
    EXPECT_EQ(once, second) << c.decoder << c.metadata;
    // Given all at once, the history costs no extra feeding run: four runs for four tokens.
    EXPECT_EQ(once_runs, 4u) << c.decoder << c.metadata;
  }
}

TEST(EngineGenerate, SeededSamplingIsReproducible) {
  Engine engine = load_package("engine_yaml");
  // Sampling with a given seed, or none; with stop_on_eos off, every request returns exactly 24
  // tokens.
  auto sampled = [&](std::optional<uint64_t> seed) {
    GenerateRequest r = greedy_request({259, 264, 270}, 24);
    r.options.greedy = false;
    // The fixture's logits spread over hundreds: this temperature makes every draw count.
    r.options.temperature = 300.0f;
    r.options.stop_on_eos = false;
    r.options.seed = seed;
    auto out = engine.generate(std::move(r));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? out->tokens : std::vector<TokenId>{};
  };
  const auto first = sampled(7);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(sampled(7), first);
  // A different seed must change at least one of the 24 draws.
  EXPECT_NE(sampled(8), first);
  // Unseeded requests draw from the operating system: of three, not all agree.
  const auto a = sampled(std::nullopt), b = sampled(std::nullopt), c = sampled(std::nullopt);
  // Three unseeded runs agreeing token for token would suggest the seed is not drawn fresh.
  EXPECT_FALSE(a == b && b == c);
}

TEST(EngineGenerate, StreamingDeliversTheFinalText) {
  Engine engine = load_package("engine_yaml");
  // Both greedy and sampled streaming must deliver each token once, in order, with text pieces
  // that join to the final text.
  for (bool sampled : {false, true}) {
    GenerateRequest r{PromptText{"Hello world! engine"}, {}};
    r.options.max_new_tokens = 20;
    r.options.greedy = !sampled;
    r.options.seed = 3;
    r.options.temperature = 1.2f;
    std::string streamed;
    std::vector<TokenId> tokens;
    auto out = engine.generate_stream(std::move(r), [&](TokenChunk chunk) -> base::Result<void> {
      streamed += chunk.text;
      tokens.push_back(chunk.token);
      return {};
    });
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(tokens, out->tokens);
    EXPECT_EQ(streamed, out->text);
    EXPECT_FALSE(out->text.empty());
  }
  // A callback's error ends the generation with that error.
  auto stopped = engine.generate_stream(greedy_request({259}, 8), [](TokenChunk) -> base::Result<void> {
    return base::fail("client went away");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "client went away");
  // Even a generation cut short by its callback leaves no sequence in the KV table.
  EXPECT_TRUE(engine.kv_cache().table().sequences().empty());
}

TEST(EngineSessions, ThreeTurnsEqualOneLongGeneration) {
  Engine engine = load_package("engine_yaml");
  const json::JsonValue expected = reference("engine_yaml");
  const auto id = engine.create_session();
  ASSERT_TRUE(id);
  // History grows by each turn's prompt and output; the session's token count must track it
  // exactly.
  size_t history = 0;
  for (const json::JsonValue& turn : expected.as_object().find("session")->as_array()) {
    const auto prompt = token_list(*turn.as_object().find("prompt"));
    GenerateRequest r = greedy_request(prompt, 5);
    r.options.stop_on_eos = false;
    auto out = engine.generate_in_session(*id, std::move(r), {});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->tokens, token_list(*turn.as_object().find("greedy")));
    history += prompt.size() + out->tokens.size();
    EXPECT_EQ(*engine.session_token_count(*id), history);
  }
  // The same history as one prompt continues the same way.
  std::vector<TokenId> all = token_list(*expected.as_object().find("session_history"));
  ASSERT_EQ(all.size(), history);
  const auto last_turn = expected.as_object().find("session")->as_array().back().as_object();
  const auto last_greedy = token_list(*last_turn.find("greedy"));
  // Dropping the last turn's output leaves the history ending in the last turn's prompt, so a
  // one-shot request must produce that turn's output.
  all.resize(all.size() - last_greedy.size());
  GenerateRequest once = greedy_request(all, 5);
  once.options.stop_on_eos = false;
  EXPECT_EQ(engine.generate(std::move(once))->tokens, last_greedy);

  ASSERT_TRUE(engine.close_session(*id));
  // A closed session is gone: closing it again, counting its tokens or generating in it all fail
  // with the same not-found message.
  auto again = engine.close_session(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "session " + std::to_string(*id) + " not found");
  EXPECT_EQ(engine.session_token_count(*id).error().to_string(), "session " + std::to_string(*id) + " not found");
  EXPECT_EQ(engine.generate_in_session(*id, greedy_request({1}, 1), {}).error().to_string(),
            "session " + std::to_string(*id) + " not found");
}

TEST(EngineSessions, IdsCountUpAndOneShotRequestsTakeOne) {
  Engine engine = load_package("engine_yaml");
  const uint64_t a = *engine.create_session();
  const uint64_t b = *engine.create_session();
  EXPECT_EQ(b, a + 1);
  ASSERT_TRUE(engine.generate(greedy_request({259}, 2)));
  // The one-shot generate took id b + 1, so the next session gets b + 2.
  EXPECT_EQ(*engine.create_session(), b + 2);
  // A session created but never used holds no tokens.
  EXPECT_EQ(*engine.session_token_count(a), 0u);
}

TEST(EnginePrefix, ASharedPromptPrefixIsReportedAndChangesNothing) {
  Engine engine = load_package("engine_yaml");
  const std::vector<TokenId> first = {259, 293, 299, 287, 264, 303, 274, 33, 270};
  // The second prompt shares the first six tokens with the first prompt and then differs.
  std::vector<TokenId> second(first.begin(), first.begin() + 6);
  second.push_back(281);
  auto a = engine.generate(greedy_request(first, 6));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reused_prefix_tokens, 0u);
  // A fresh engine gives the cold result, which the engine that reused the prefix must match.
  auto cold = load_package("engine_yaml").generate(greedy_request(second, 6));
  auto b = engine.generate(greedy_request(second, 6));
  ASSERT_TRUE(b && cold);
  EXPECT_EQ(b->reused_prefix_tokens, 6u);
  EXPECT_EQ(b->tokens, cold->tokens);
  EXPECT_EQ(engine.prefix_stats().hits, 1u);
  EXPECT_EQ(engine.prefix_stats().matched_tokens, 6u);
  // The decode session keeps its KV itself: the prefix is found, not restored.
  EXPECT_EQ(engine.prefix_stats().restored_tokens, 0u);
}

TEST(EngineGenerate, ContextLimitIsTheSmallerOfRequestAndModel) {
  Engine engine = load_package("engine_yaml");  // declares 128 positions
  EXPECT_EQ(engine.model_context_limit(), 128u);
  GenerateRequest r = greedy_request({259, 264, 270}, 50);
  r.options.stop_on_eos = false;
  r.options.max_context = 10;
  auto out = engine.generate(std::move(r));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->finish_reason.kind, FinishReason::Kind::ContextLimit);
  // With max_context 10 and 3 prompt tokens, only 7 tokens fit, though 50 were asked for.
  EXPECT_EQ(out->tokens.size(), 7u);

  std::vector<TokenId> long_prompt(125, 259);
  GenerateRequest model_bound = greedy_request(long_prompt, 50);
  model_bound.options.stop_on_eos = false;
  model_bound.options.max_context = 1000;
  auto bounded = engine.generate(std::move(model_bound));
  ASSERT_TRUE(bounded) << bounded.error().to_string();
  EXPECT_EQ(bounded->finish_reason.kind, FinishReason::Kind::ContextLimit);
  // The request allows 1000 positions, but the model's 128 bind: 125 prompt tokens leave 3.
  EXPECT_EQ(bounded->tokens.size(), 3u);
}

TEST(EngineGenerate, RequestErrors) {
  EngineConfig tight;
  // At one GiB per token, 2 prompt and 20 new tokens need 22 × 1073741824 = 23622320128 bytes, the
  // figure in the expected error.
  tight.bytes_per_token = 1024 * 1024 * 1024;  // a few tokens exceed the whole KV budget
  Engine engine = load_package("engine_yaml", tight);
  struct Case {
    const char* what;
    GenerateRequest request;
    std::string error;
  } cases[] = {
      {"empty ids", greedy_request({}, 4), "prompt must contain at least one token"},
      {"empty text", {PromptText{""}, greedy_request({}, 4).options}, "prompt must contain at least one token"},
      {"invalid options", greedy_request({1}, 0), "max_new_tokens must be greater than zero"},
      {"never admissible", greedy_request({259, 264}, 20),
       "request needs 23622320128 bytes of KV cache for 2 prompt and 20 new tokens, more than the engine's whole KV "
       "budget of 15461881856 bytes; shorten the prompt or max_new_tokens, or raise the VRAM limit"},
  };
  for (Case& c : cases) {
    auto out = engine.generate(std::move(c.request));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().to_string(), c.error) << c.what;
  }
  // This build has no native decoder, so the native entry point refuses every request.
  EXPECT_EQ(engine.generate_native(greedy_request({1}, 1)).error().to_string(),
            "native decoder backend requires building sabrel-engine with the 'native-backend' feature");
  // The refused request left the queue: a request that fits still runs.
  EXPECT_TRUE(engine.scheduler().waiting().empty());
  auto fits = engine.generate(greedy_request({259}, 4));
  EXPECT_TRUE(fits) << fits.error().to_string();
}

}  // namespace
}  // namespace sabrel::engine
