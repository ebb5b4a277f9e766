// Speculative generation through the engine on the speculative fixture
// packages: a decoder whose greedy output mostly walks a cycle of words, with
// draft models of the same and of other weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/speculative/prompt_lookup.h"
#include "sabrel-engine/tests/engine_packages.h"
#include "sabrel-engine/tests/speculative/target_cases.h"

namespace sabrel::engine {
namespace {

using testing::fixture_package;
using testing::greedy_request;
using testing::load_package;
using testing::reference;
using testing::token_list;

using Case = testing::SpecCase;
using testing::spec_target_cases;

// Builds a greedy request for the given speculation mode with stop_on_eos off, so the output
// always runs to exactly max_new tokens; both the reference comparison and simulate_prompt_lookup
// count on that fixed length.
GenerateRequest request(std::vector<TokenId> prompt, size_t max_new, SpeculationMode mode) {
  GenerateRequest r = greedy_request(std::move(prompt), max_new);
  r.options.speculation = std::move(mode);
  r.options.stop_on_eos = false;
  return r;
}

// Config whose draft model comes from a fixture package; the tests pair it with
// speculation::DraftModel.
EngineConfig with_draft(const std::string& package) {
  EngineConfig config;
  config.draft_model_dir = fixture_package(package);
  return config;
}

// What the counters must read for prompt lookup over a known greedy output.
SpeculationCounters simulate_prompt_lookup(const Case& c, uint64_t ngram, uint64_t max_tokens, size_t max_new) {
  // Replays the round loop on the case's greedy tokens, which the engine's output equals (see the
  // first test), so each lookup sees the same context the engine saw; c.greedy must hold at least
  // max_new tokens.
  SpeculationCounters want;
  std::vector<TokenId> context = c.prompt;
  size_t generated = 0;
  while (generated < max_new) {
    // Clamps the proposal length to the tokens still owed, never below 1: max_tokens 6 with 28 of
    // 30 tokens generated gives 2.
    const size_t budget = std::max<size_t>(1, std::min<size_t>(max_tokens, max_new - generated));
    const std::vector<TokenId> drafts = propose_prompt_lookup(ngram, max_tokens, context, budget);
    size_t accepted = 0;
    while (accepted < drafts.size() && drafts[accepted] == c.greedy[generated + accepted]) ++accepted;
    ++want.rounds;
    want.proposed += drafts.size();
    want.accepted += accepted;
    if (drafts.empty()) ++want.fallbacks;
    // The target adds one token after the accepted drafts unless every draft was accepted and that
    // already reaches max_new. With 2 tokens left and both accepted, kept is 2; with one accepted,
    // it is 1 + 1. With no drafts (a fallback round), kept is 1.
    const bool closing = accepted < drafts.size() || generated + accepted < max_new;
    const size_t kept = accepted + (closing ? 1 : 0);
    context.insert(context.end(), c.greedy.begin() + static_cast<ptrdiff_t>(generated),
                   c.greedy.begin() + static_cast<ptrdiff_t>(generated + kept));
    generated += kept;
  }
  return want;
}

// Every proposer, whether prompt lookup with several n-gram/length pairs or a draft model of the
// same or other weights, must reproduce the plain greedy output exactly.
TEST(SpeculativeEngine, GreedyOutputEqualsTheReferenceForEveryProposer) {
  const std::vector<Case> cases = spec_target_cases();
  struct Setup {
    const char* what;
    EngineConfig config;
    SpeculationMode mode;
  } setups[] = {
      {"lookup 1/4", {}, speculation::PromptLookup{1, 4}},
      {"lookup 2/3", {}, speculation::PromptLookup{2, 3}},
      {"lookup 3/8", {}, speculation::PromptLookup{3, 8}},
      {"draft same", with_draft("spec_draft_same"), speculation::DraftModel{}},
      {"draft other", with_draft("spec_draft_other"), speculation::DraftModel{}},
  };
  // A fresh engine per setup, because the draft model is fixed by the config at load.
  for (Setup& s : setups) {
    Engine engine = load_package("spec_target", s.config);
    for (const Case& c : cases) {
      // The engine must serve this mode, so the equality below exercises the speculative path.
      ASSERT_TRUE(engine.speculation_enabled(request(c.prompt, 1, s.mode).options)) << s.what;
      auto out = engine.generate(request(c.prompt, c.greedy.size(), s.mode));
      ASSERT_TRUE(out) << s.what << ": " << out.error().to_string();
      EXPECT_EQ(out->tokens, c.greedy) << s.what;
      // The counters belong to the request just run, so a nonzero round count shows that this
      // generation speculated.
      EXPECT_GT(engine.speculation_counters().rounds, 0u) << s.what;
    }
    // Every one-shot request released its sequences and scheduler entry.
    EXPECT_TRUE(engine.kv_cache().table().sequences().empty()) << s.what;
    EXPECT_TRUE(engine.scheduler().running().empty()) << s.what;
  }
}

// Compares the engine's counters after each 30-token request with the replay in
// simulate_prompt_lookup, over every n-gram size, proposal length and case.
TEST(SpeculativeEngine, AcceptanceCountsFollowTheProposals) {
  Engine engine = load_package("spec_target");
  const std::vector<Case> cases = spec_target_cases();
  for (uint64_t ngram : {1u, 2u, 3u}) {
    for (uint64_t max_tokens : {1u, 3u, 6u}) {
      for (const Case& c : cases) {
        auto out = engine.generate(request(c.prompt, 30, speculation::PromptLookup{ngram, max_tokens}));
        ASSERT_TRUE(out) << out.error().to_string();
        const SpeculationCounters want = simulate_prompt_lookup(c, ngram, max_tokens, 30);
        const SpeculationCounters& got = engine.speculation_counters();
        EXPECT_EQ(got.rounds, want.rounds) << ngram << "/" << max_tokens;
        EXPECT_EQ(got.proposed, want.proposed) << ngram << "/" << max_tokens;
        EXPECT_EQ(got.accepted, want.accepted) << ngram << "/" << max_tokens;
        EXPECT_EQ(got.fallbacks, want.fallbacks) << ngram << "/" << max_tokens;
      }
    }
  }
  // The cycle makes prompt lookup worth it: more than one token per round.
  auto out = engine.generate(request(cases[0].prompt, 40, speculation::PromptLookup{2, 6}));
  ASSERT_TRUE(out);
  // Each round keeps at least one token, so fewer than 20 rounds for 40 tokens means more than two
  // tokens per round on average.
  EXPECT_LT(engine.speculation_counters().rounds, 20u);
}

// After a speculative first turn that had rejected drafts, a plain second turn in the same session
// must match a fresh run over the whole history, in both tokens and top-4 logprobs.
TEST(SpeculativeEngine, SessionKvAfterRejectionsIsThatOfAFreshRun) {
  const std::vector<Case> cases = spec_target_cases();
  // The second turn's prompt takes the first token of two other cases' prompts, so at least three
  // cases are needed.
  const std::vector<TokenId> second = {cases[1].prompt[0], cases[2].prompt[0]};
  struct Setup {
    const char* what;
    EngineConfig config;
    SpeculationMode mode;
  } setups[] = {
      {"lookup", {}, speculation::PromptLookup{1, 5}},
      {"draft other", with_draft("spec_draft_other"), speculation::DraftModel{}},
  };
  for (Setup& s : setups) {
    Engine engine = load_package("spec_target", s.config);
    size_t checked = 0;
    for (const Case& c : cases) {
      const uint64_t id = engine.create_session().value();
      auto first = engine.generate_in_session(id, request(c.prompt, 24, s.mode), {});
      ASSERT_TRUE(first) << s.what << ": " << first.error().to_string();
      // The check means something only when drafts were rejected.
      if (engine.speculation_counters().accepted == engine.speculation_counters().proposed) continue;
      ++checked;
      // The next turn in the session continues from a KV that must equal a fresh run's.
      GenerateRequest next = request(second, 10, speculation::Disabled{});
      // Comparing the top-4 alternatives and their values catches KV drift that still leaves the
      // argmax unchanged.
      next.options.logprobs = 4;
      auto continued = engine.generate_in_session(id, next, {});
      ASSERT_TRUE(continued) << s.what << ": " << continued.error().to_string();

      std::vector<TokenId> history = c.prompt;
      history.insert(history.end(), first->tokens.begin(), first->tokens.end());
      history.insert(history.end(), second.begin(), second.end());
      GenerateRequest fresh = request(history, 10, speculation::Disabled{});
      fresh.options.logprobs = 4;
      auto want = engine.generate(fresh);
      ASSERT_TRUE(want);
      EXPECT_EQ(continued->tokens, want->tokens) << s.what;
      ASSERT_EQ(continued->logprobs->size(), want->logprobs->size());
      for (size_t i = 0; i < want->logprobs->size(); ++i) {
        const auto& a = (*continued->logprobs)[i].alternatives;
        const auto& b = (*want->logprobs)[i].alternatives;
        ASSERT_EQ(a.size(), b.size());
        for (size_t j = 0; j < a.size(); ++j) {
          EXPECT_EQ(a[j].first, b[j].first) << s.what << " token " << i;
          // Token ids must match exactly; logprob values may differ by small floating-point error.
          EXPECT_NEAR(a[j].second, b[j].second, 1e-4) << s.what << " token " << i;
        }
      }
      // For a prompt of length p the session holds p + 24 + 2 + 10 tokens.
      EXPECT_EQ(engine.session_token_count(id).value(), history.size() + 10);
      ASSERT_TRUE(engine.close_session(id));
    }
    // Guards against fixtures in which every draft was accepted, which would leave the test
    // checking nothing.
    EXPECT_GT(checked, 0u) << s.what << ": no case had a rejected draft";
  }
}

// Loading a draft model makes draft speculation the default mode, and a session driven by it
// continues each turn exactly as a fresh non-speculative run would.
TEST(SpeculativeEngine, DraftModelBecomesTheDefaultAndFollowsTheSession) {
  Engine engine = load_package("spec_target", with_draft("spec_draft_other"));
  EXPECT_TRUE(engine.has_draft_model());
  EXPECT_EQ(engine.default_speculation(), SpeculationMode(speculation::DraftModel{}));
  const std::vector<Case> cases = spec_target_cases();
  // A request without a mode runs speculatively; a sampled one does not.
  GenerateRequest plain = greedy_request(cases[0].prompt, cases[0].greedy.size());
  plain.options.stop_on_eos = false;
  // greedy_request sets no speculation mode, so this shows the default mode applies.
  EXPECT_TRUE(engine.speculation_enabled(plain.options));
  // One session over three turns, each turn continuing the last.
  const uint64_t id = engine.create_session().value();
  std::vector<TokenId> history;
  for (const Case& c : cases) {
    GenerateRequest turn = greedy_request(c.prompt, 8);
    turn.options.stop_on_eos = false;
    auto out = engine.generate_in_session(id, turn, {});
    ASSERT_TRUE(out) << out.error().to_string();
    history.insert(history.end(), c.prompt.begin(), c.prompt.end());
    // The fresh run sees every earlier prompt and output plus this turn's prompt, with speculation
    // off.
    GenerateRequest fresh = request(history, 8, speculation::Disabled{});
    auto want = engine.generate(fresh);
    ASSERT_TRUE(want);
    EXPECT_EQ(out->tokens, want->tokens);
    // Outputs are appended only after the comparison, so the next turn's history matches what the
    // session holds.
    history.insert(history.end(), out->tokens.begin(), out->tokens.end());
  }
  ASSERT_TRUE(engine.close_session(id));
  EXPECT_TRUE(engine.kv_cache().table().sequences().empty());
}

}  // namespace
}  // namespace sabrel::engine
