// Proposer heads through the engine: loading with its checks, the requests
// they serve, greedy output equal to the plain loop, the per-request
// proposers' own errors and the binding of target KV to shared-KV groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/speculative/default_mode.h"
#include "sabrel-engine/speculative/proposer_heads.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-engine/tests/engine_packages.h"
#include "sabrel-engine/tests/speculative/target_cases.h"

namespace sabrel::engine {
namespace {

using testing::error_text;
using testing::fixture_package;
using testing::greedy_request;
using testing::load_package;
using testing::reference;
using testing::token_list;

// Path of a file inside the spec_target fixture package.
std::string target_file(const std::string& name) { return (fixture_package("spec_target") / name).string(); }

// Vocabulary size read from the target's reference JSON. The head specs use it to match the
// target, and LoadChecksInOrder shifts it by one to provoke size errors.
uint64_t target_vocab() {
  const json::JsonValue doc = reference("spec_target");
  return doc.as_object().find("vocab")->as_number().u64();
}

// MTP spec built from the target package's head, embedding and lm-head files, with hidden size 16
// and 3 speculative tokens. The width matches the target's hidden output [-1, -1, 16] quoted in
// the "width" case.
MtpSpeculation mtp_mode() {
  return MtpSpeculation{target_file("mtp_head.onnx"), "last_hidden_state", target_file("embed.f32"),
                        target_file("lm_head.f32"),   target_vocab(),      16,
                        3,                            false};
}

// EAGLE-3 spec naming three target hidden outputs; their order matters, as
// RequestsAreServedOnlyByAnEqualHead shows by swapping two of them.
Eagle3ProposerSpec eagle3_mode() {
  return Eagle3ProposerSpec{target_file("eagle3_head.onnx"),
                            {"hidden_states.0", "hidden_states.1", "last_hidden_state"},
                            target_file("embed.f32"),
                            target_vocab(),
                            16,
                            3,
                            false};
}

// One shared-KV group, "full", over target layers 0 and 1. bind_shared_kv_groups hands the group
// the KV of its last listed layer.
SharedKvProposerSpec shared_kv_mode() {
  metadata::SharedKvGroup group;
  group.name = "full";
  group.target_layers = {0, 1};
  return SharedKvProposerSpec{target_file("shared_kv.onnx"), "last_hidden_state", target_file("embed.f32"), {group},
                              16, target_vocab(), 3};
}

// A mode set in the load config becomes the engine's default_speculation, which the next test
// checks.
EngineConfig with_mode(SpeculationMode mode) {
  EngineConfig config;
  config.speculation = std::move(mode);
  return config;
}

using Case = testing::SpecCase;
using testing::spec_target_cases;

// Each head must give the first 20 greedy reference tokens, with num_speculative_tokens unset, 1
// and 5, which lie on either side of the 3 set in the specs.
TEST(SpeculativeHeads, GreedyOutputEqualsTheReferenceForEveryHead) {
  const SpeculationMode modes[] = {mtp_mode(), eagle3_mode(), shared_kv_mode()};
  for (const SpeculationMode& mode : modes) {
    Engine engine = load_package("spec_target", with_mode(mode));
    EXPECT_EQ(engine.default_speculation(), mode);
    for (const Case& c : spec_target_cases()) {
      for (std::optional<size_t> n : {std::optional<size_t>(), std::optional<size_t>(1), std::optional<size_t>(5)}) {
        GenerateRequest r = greedy_request(c.prompt, 20);
        r.options.stop_on_eos = false;
        r.options.num_speculative_tokens = n;
        // The request carries no mode, so it is served by the head loaded as the default.
        ASSERT_TRUE(engine.speculation_enabled(r.options)) << mode.index();
        auto out = engine.generate(r);
        ASSERT_TRUE(out) << mode.index() << ": " << out.error().to_string();
        EXPECT_EQ(out->tokens, std::vector<TokenId>(c.greedy.begin(), c.greedy.begin() + 20)) << mode.index();
        const SpeculationCounters& counters = engine.speculation_counters();
        // Every round proposes the base token, which the target always accepts.
        EXPECT_GE(counters.accepted, counters.rounds) << mode.index();
      }
    }
  }
}

// A request's mode is served only when it equals the loaded head's spec field by field, with paths
// compared through same_path.
TEST(SpeculativeHeads, RequestsAreServedOnlyByAnEqualHead) {
  Engine engine = load_package("spec_target", with_mode(mtp_mode()));
  GenerateOptions options;
  MtpSpeculation same = mtp_mode();
  // A doubled slash still names the same file, so this spec counts as equal.
  same.head_model = (fixture_package("spec_target").string() + "//mtp_head.onnx");
  options.speculation = same;
  EXPECT_TRUE(engine.speculation_enabled(options));
  MtpSpeculation other_count = mtp_mode();
  // A different token count alone is enough to refuse the request.
  other_count.num_speculative_tokens = 2;
  options.speculation = other_count;
  EXPECT_FALSE(engine.speculation_enabled(options));
  options.speculation = eagle3_mode();
  EXPECT_FALSE(engine.speculation_enabled(options));
  // same_path collapses repeated and trailing slashes but treats neither a different name nor a
  // longer path as equal.
  EXPECT_TRUE(same_path("a//b/", "a/b"));
  EXPECT_FALSE(same_path("a/b", "a/c"));
  EXPECT_FALSE(same_path("a/b", "a/b/c"));

  Engine eagle = load_package("spec_target", with_mode(eagle3_mode()));
  Eagle3ProposerSpec reordered = eagle3_mode();
  // Swapping two hidden outputs refuses the request, because the order of the outputs is part of
  // the spec.
  std::swap(reordered.target_hidden_outputs[0], reordered.target_hidden_outputs[1]);
  options.speculation = reordered;
  EXPECT_FALSE(eagle.speculation_enabled(options));
}

// Each case breaks one field of an otherwise valid spec, and the load must fail with exactly the
// outermost message that the earliest check hit.
TEST(SpeculativeHeads, LoadChecksInOrder) {
  const std::string dir = fixture_package("spec_target").string();
  struct Case {
    const char* what;
    SpeculationMode mode;
    std::string error;  // the outermost message
  };
  MtpSpeculation missing_output = mtp_mode();
  missing_output.target_hidden_output = "nope";
  MtpSpeculation wide = mtp_mode();
  wide.hidden_size = 32;
  MtpSpeculation not_a_head = mtp_mode();
  not_a_head.head_model = target_file("eagle3_head.onnx");
  MtpSpeculation mixed = mtp_mode();
  // Only lm_head names an initializer, while the embedding is still a file, which trips the
  // both-or-neither rule.
  mixed.lm_head_weights = "lm_head";  // an initializer name
  MtpSpeculation initializers = mtp_mode();
  initializers.embedding_weights = "embedding";
  initializers.lm_head_weights = "lm_head";
  MtpSpeculation short_embed = mtp_mode();
  // embed.f32 holds V*16 floats for target vocab V, so asking for V+1 rows fails: 16V != (V+1)*16.
  short_embed.vocab_size = target_vocab() + 1;
  Eagle3ProposerSpec eagle_not_head = eagle3_mode();
  eagle_not_head.head_model = target_file("mtp_head.onnx");
  Eagle3ProposerSpec eagle_vocab = eagle3_mode();
  // The head's own V draft tokens exceed the configured V-1, which is reported as the target
  // embedding vocabulary.
  eagle_vocab.vocab_size = target_vocab() - 1;
  SharedKvProposerSpec skv_vocab = shared_kv_mode();
  skv_vocab.vocab_size = target_vocab() + 1;
  SharedKvProposerSpec skv_group = shared_kv_mode();
  // Adds a copy of "full" renamed "other", which the head model does not expose; "full" itself
  // still passes.
  skv_group.shared_kv.push_back(skv_group.shared_kv[0]);
  skv_group.shared_kv[1].name = "other";
  Case cases[] = {
      {"missing output", missing_output, "MTP target model must expose hidden-state output 'nope'"},
      {"width", wide,
       "MTP target hidden-state output 'last_hidden_state' shape [-1, -1, 16] does not match configured Bsh with "
       "hc_mult 1 and hidden size 32"},
      {"not an MTP head", not_a_head,
       "Failed to inspect MTP head: Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states "
       "inputs and an MTP hidden output)"},
      {"mixed sources", mixed, "MTP embedding_weights and lm_head_weights must both use files or both use target "
                               "initializers"},
      {"initializer names", initializers, "target model initializer 'embedding' was not found"},
      {"embedding size", short_embed, "Invalid MTP embedding weights: embedder weight length " +
                                          std::to_string(target_vocab() * 16) + " != vocab " +
                                          std::to_string(target_vocab() + 1) + " * hidden 16"},
      {"EAGLE-3 not a head", eagle_not_head, "configured EAGLE-3 head model does not expose EAGLE-3 head I/O"},
      {"EAGLE-3 vocabulary", eagle_vocab,
       "EAGLE-3 draft vocabulary " + std::to_string(target_vocab()) + " exceeds target embedding vocabulary " +
           std::to_string(target_vocab() - 1)},
      {"shared-KV vocabulary", skv_vocab,
       "shared-KV proposer vocabulary " + std::to_string(target_vocab()) + " does not match configured vocab size " +
           std::to_string(target_vocab() + 1)},
      {"shared-KV group", skv_group, "shared-KV proposer model does not expose shared_kv group 'other'"},
  };
  for (const Case& c : cases) {
    // Loads directly so that the failed result comes back for its error to be inspected.
    auto engine = Engine::load_with_session_config(fixture_package("spec_target"), with_mode(c.mode),
                                                   ort::SessionConfig::make_default());
    ASSERT_FALSE(engine) << c.what;
    // message() is the outermost text; to_string() only adds detail to the failure output.
    EXPECT_EQ(engine.error().message(), c.error) << c.what << ": " << engine.error().to_string();
  }
}

// Names of the target's own initializers stand in for the weight files, and the output must still
// be the greedy reference.
TEST(SpeculativeHeads, TargetInitializersServeAsMtpWeights) {
  // The target decoder's own "embed" [vocab x 16] and "lm_head" [16 x vocab].
  MtpSpeculation shared = mtp_mode();
  shared.embedding_weights = "embed";
  shared.lm_head_weights = "lm_head";
  Engine engine = load_package("spec_target", with_mode(shared));
  const Case c = spec_target_cases()[0];
  GenerateRequest r = greedy_request(c.prompt, 12);
  r.options.stop_on_eos = false;
  auto out = engine.generate(r);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->tokens, std::vector<TokenId>(c.greedy.begin(), c.greedy.begin() + 12));
}

// Embedding table of constant 0.01 values with vocab*hidden entries; only its shape affects the
// checks below.
std::shared_ptr<const EmbeddingTable> table_of(uint64_t vocab, uint64_t hidden) {
  return std::make_shared<const EmbeddingTable>(
      testing::ok(EmbeddingTable::create(std::vector<float>(vocab * hidden, 0.01f), vocab, hidden)));
}

// Calls the proposers directly. Each step fills in one more ProposalContext field to reach the
// next check, in order: missing hidden state, missing base token, then wrong width.
TEST(HeadProposers, ContextChecks) {
  const uint64_t vocab = target_vocab();
  auto mtp_session = testing::fixture("spec_target/mtp_head.onnx");
  auto lm = std::make_shared<const LmHeadWeights>(
      testing::ok(LmHeadWeights::create(std::vector<float>(16 * vocab, 0.5f), 16, vocab)));
  ort::MtpHeadSettings settings{"mtp_hidden", std::nullopt, 1, 1, false, ort::MtpHiddenLayout::Bsh};
  // A width-8 embedding table against the 16-wide head is rejected at open, before any proposal.
  EXPECT_EQ(error_text(MtpProposer::open(mtp_session, settings, table_of(vocab, 8), lm, false)),
            "MTP head hidden size 16 does not match target embedding hidden size 8");
  MtpProposer mtp = testing::ok(MtpProposer::open(mtp_session, settings, table_of(vocab, 16), lm, false));
  const std::vector<TokenId> context = {1, 2, 3};
  std::vector<float> hidden(16, 0.1f), narrow(15, 0.1f);
  ProposalContext pc;
  pc.context = context;
  pc.budget = 3;
  EXPECT_EQ(error_text(mtp.propose(pc)), "MTP proposer requires the target model's last hidden state");
  pc.last_hidden = &hidden;
  EXPECT_EQ(error_text(mtp.propose(pc)), "MTP proposer requires the target model's greedy next token");
  pc.base_token = 7;
  pc.last_hidden = &narrow;
  // 15 floats against hc_mult 1 times hidden 16.
  EXPECT_EQ(error_text(mtp.propose(pc)), "target_hidden length 15 != hc_mult 1 * hidden 16");
  pc.last_hidden = &hidden;
  // Equal logits everywhere: the lowest id is the greedy choice.
  EXPECT_EQ(testing::ok(mtp.propose(pc)), (std::vector<TokenId>{7, 0, 0}));
  // Budget 3 gives the base token plus two head steps, which leave two past entries.
  EXPECT_EQ(mtp.head().past_len(), 2u);
  pc.budget = 1;
  EXPECT_EQ(testing::ok(mtp.propose(pc)), (std::vector<TokenId>{7}));
  EXPECT_EQ(mtp.head().past_len(), 0u);  // reset, and no step run

  // Accepted-prefix mode: the first proposal runs, a later one is refused.
  MtpProposer prefix = testing::ok(MtpProposer::open(mtp_session, settings, table_of(vocab, 16), lm, true));
  pc.budget = 2;
  EXPECT_TRUE(prefix.propose(pc));
  // Verifying two accepted tokens leaves the head with one past entry.
  ASSERT_TRUE(prefix.after_verification(2));
  EXPECT_EQ(prefix.head().past_len(), 1u);
  // With committed tokens set, the next proposal needs cached KV reuse, which this mode refuses.
  pc.committed = 3;
  EXPECT_EQ(error_text(prefix.propose(pc)),
            "MTP accepted_prefix KV reuse is not enabled: the frozen Pellan contract does not define "
            "correction-token/cache alignment");

  auto eagle_session = testing::fixture("spec_target/eagle3_head.onnx");
  Eagle3Proposer eagle = testing::ok(Eagle3Proposer::open(*eagle_session, false, table_of(vocab, 16)));
  // The third state is 8 wide instead of 16, so the width check fails after the presence check
  // passes.
  const std::vector<std::vector<float>> uneven = {hidden, hidden, std::vector<float>(8)};
  ProposalContext ec;
  ec.context = context;
  ec.budget = 3;
  ec.base_token = 5;
  EXPECT_EQ(error_text(eagle.propose(ec)), "EAGLE-3 proposer requires low/middle/high target hidden states");
  ec.hidden_states = &uneven;
  EXPECT_EQ(error_text(eagle.propose(ec)), "EAGLE-3 requires exactly three target hidden states of width 16");
  const std::vector<std::vector<float>> three = {hidden, hidden, hidden};
  ec.hidden_states = &three;
  const std::vector<TokenId> proposal = testing::ok(eagle.propose(ec));
  ASSERT_EQ(proposal.size(), 3u);
  // The base token always leads the proposal.
  EXPECT_EQ(proposal[0], 5u);
  EXPECT_EQ(error_text(Eagle3Proposer::open(*eagle_session, false, table_of(vocab, 8))),
            "EAGLE-3 head hidden size 16 does not match target embedding hidden size 8");

  auto skv_session = testing::fixture("spec_target/shared_kv.onnx");
  SharedKvHeadProposer skv = testing::ok(SharedKvHeadProposer::open(*skv_session, table_of(vocab, 16)));
  ProposalContext sc;
  sc.context = context;
  sc.budget = 1;
  sc.base_token = 9;
  sc.last_hidden = &hidden;
  EXPECT_EQ(error_text(skv.propose(sc)), "shared-KV proposer requires target shared-KV slices");
  SharedKvSliceList slices;
  // Key and value each hold 2*3*8 floats, matching the three trailing size fields.
  slices.slices.push_back(ort::SharedKvSlice{"full", std::vector<float>(2 * 3 * 8, 0.1f),
                                             std::vector<float>(2 * 3 * 8, 0.2f), 2, 3, 8});
  sc.shared_kv = &slices;
  EXPECT_EQ(testing::ok(skv.propose(sc)), (std::vector<TokenId>{9}));  // the warm-up step only
  sc.context = {};
  // An empty context is rejected even when slices are present.
  EXPECT_EQ(error_text(skv.propose(sc)), "shared-KV proposer requires at least one context token");
}

// Six gathered layers whose keys are filled with their own index, so the bound key shows which
// layer was taken: with layers {3, 5} it is layer 5, all 5.0. kv_len comes from held, and heads
// and dim come from the layer.
TEST(HeadProposers, SharedKvGroupsBindTheirLastTargetLayer) {
  kv::GatheredKv gathered;
  gathered.held = 2;
  for (int layer = 0; layer < 6; ++layer)
    gathered.layers.push_back(kv::LayerKv{std::vector<float>(4, float(layer)), std::vector<float>(4, -float(layer)), 1, 2});
  SharedKvGroup g;
  g.name = "g";
  g.target_layers = {3, 5};
  auto bound = testing::ok(bind_shared_kv_groups(std::vector<SharedKvGroup>{g}, gathered));
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].key, std::vector<float>(4, 5.0f));
  EXPECT_EQ(bound[0].kv_len, 2u);
  EXPECT_EQ(bound[0].kv_heads, 1u);
  EXPECT_EQ(bound[0].head_dim, 2u);
  // Layer 7 is out of range, since indices run from 0 to 5.
  g.target_layers = {3, 7};
  EXPECT_EQ(error_text(bind_shared_kv_groups(std::vector<SharedKvGroup>{g}, gathered)),
            "shared_kv group 'g' references target layer 7 but only 6 layers exist");
  g.target_layers.clear();
  EXPECT_EQ(error_text(bind_shared_kv_groups(std::vector<SharedKvGroup>{g}, gathered)),
            "shared_kv group 'g' has no target layers");
  // Ties go to the lowest index: {1, 3, 3, 2} gives 1. An empty logit vector yields nullopt.
  EXPECT_EQ(greedy_token(std::vector<float>{1, 3, 3, 2}), 1u);
  EXPECT_EQ(greedy_token(std::vector<float>{}), std::nullopt);
}

}  // namespace
}  // namespace sabrel::engine
