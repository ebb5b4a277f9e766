// The plan of each strategy kind, and every rule's refusal with its text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_reader.h"
#include "sabrel-pipeline/plan/plan.h"

namespace sabrel::pipeline {
namespace {

using metadata::PipelineSpec;

// The components every case may name; "ghost" is never declared.
constexpr std::string_view kModels = R"(
  "vision": {"filename": "v.onnx", "type": "vision_encoder"},
  "embed": {"filename": "e.onnx", "type": "embedding"},
  "decoder": {"filename": "d.onnx", "type": "decoder"},
  "unet": {"filename": "u.onnx", "type": "denoiser"},
  "talker": {"filename": "t.onnx", "type": "decoder"},
  "codes": {"filename": "c.onnx", "type": "decoder"},
  "pre": {"filename": "p.onnx", "type": "embedding"},
  "prefill": {"filename": "f.onnx", "type": "embedding"})";

// Assembles one spec from the shared models. The strategy is spliced in raw and must be a whole
// JSON object, while dataflow and phases supply only the contents of the array and the object, so
// the empty defaults give no edges and no phases. The doubled braces are fmt escapes for literal
// braces.
PipelineSpec spec_of(std::string_view strategy, std::string_view dataflow = "", std::string_view phases = "") {
  const std::string text = fmt::format(R"({{"models": {{{}}}, "dataflow": [{}], "strategy": {}, "phases": {{{}}}}})",
                                       kModels, dataflow, strategy, phases);
  auto spec = json::from_text<PipelineSpec>(text);
  // The streamed text is only evaluated when the spec fails to parse, so error() is never read on
  // a success.
  EXPECT_TRUE(spec) << text << ": " << spec.error().to_string();
  // On a parse failure the test is already marked failed, and an empty spec is returned so the
  // caller can still go on.
  return spec ? std::move(*spec) : PipelineSpec{};
}

// Every plan in these tests is built against the built-in schedulers, which the tests below expect
// to be five: ddim, euler, euler_ancestral, dpmpp_2m and masked_diffusion.
base::Result<PipelinePlan> build(const PipelineSpec& spec) {
  return PipelinePlan::build(spec, SchedulerRegistry::with_builtins());
}

// These are the two edges a nested plan binds. The edge from talker's last_hidden_state into
// codes' inputs_embeds is the per-frame hidden binding. The edge from pre's embeds into talker's
// inputs_embeds is the feed a pre-embedder named "pre" needs. As array contents, they go straight
// into spec_of's dataflow.
constexpr std::string_view kNestedEdges = R"({"from": "talker.last_hidden_state", "to": "codes.inputs_embeds"},
  {"from": "pre.embeds", "to": "talker.inputs_embeds"})";

// Builds a nested strategy with talker as outer, codes as inner, 4 code groups and 8 max tokens.
// The extra text is spliced after max_tokens inside the object, so it must be empty or start with
// a comma.
std::string nested(std::string_view extra) {
  return fmt::format(R"({{"kind": "nested_autoregressive", "outer": "talker", "inner": "codes",
                          "num_code_groups": 4, "max_tokens": 8{}}})",
                     extra);
}

// Holds one case: the strategy object text, the contents of dataflow and phases as spec_of takes
// them, and the exact refusal text expected.
struct Refusal {
  const char* name;
  std::string strategy;
  std::string dataflow;
  std::string phases;
  std::string message;
};

// Several cases pin down more than one rule. Guidance 7.5 needs cfg_conditioning_input, and the
// self-edge unet.latent_out -> unet.latent makes "latent" a loop-carried port it may not name. An
// edge from codes to talker does not satisfy the talker-to-codes binding. The pre-embedder "embed"
// has no edge into talker.inputs_embeds in kNestedEdges. A timesteps list must have exactly
// num_steps entries, empty included.
TEST(PipelinePlan, EveryRuleRefusesWithItsText) {
  // Left without its closing brace, so each case appends further fields and then "}" itself, as in
  // iterative + "}".
  const std::string iterative = R"({"kind": "iterative", "denoiser": "unet", "num_steps": 4)";
  // The cases also pin down spellings and order. "single-pass", "diffusion_steps" and
  // "nested-autoregressive" are read as their kinds, since their refusals come from later rules. A
  // repeated composite stage name is refused even though the second stage names the unknown kind
  // "beam". An iterative strategy refuses an edge into "unet" with no port, while other kinds
  // accept such an edge.
  const std::vector<Refusal> cases = {
      // Choosing the kind, autoregressive rules.
      {"unknown kind", R"({"kind": "beam"})", "", "", "unsupported pipeline strategy kind 'beam'"},
      {"autoregressive without a decoder", R"({"kind": "autoregressive"})", "", "",
       "autoregressive strategy is missing its 'decoder' component"},
      {"undeclared decoder", R"({"kind": "autoregressive", "decoder": "ghost"})", "", "",
       "pipeline decoder 'ghost' is not declared in models"},
      {"cycle", R"({"kind": "autoregressive", "decoder": "decoder"})",
       R"({"from": "vision.a", "to": "embed.b"}, {"from": "embed.c", "to": "vision.d"})", "",
       "pipeline dataflow contains a cycle"},
      {"unsupported phase", R"({"kind": "autoregressive", "decoder": "decoder"})", "",
       R"("embed": {"run_on": "sometimes"})", "unsupported phase 'sometimes' for pipeline component 'embed'"},
      // Composite rules.
      {"composite without stages", R"({"kind": "composite"})", "", "", "composite pipeline strategy declares no stages"},
      {"repeated stage name, before its kind is looked at",
       R"({"kind": "composite", "stages": [{"name": "s", "strategy": {"kind": "single_pass", "model": "vision"}},
                                           {"name": "s", "strategy": {"kind": "beam"}}]})",
       "", "", "composite stage name 's' is not unique"},
      {"iterative stage", R"({"kind": "composite", "stages": [{"name": "denoise", "strategy": {"kind": "iterative"}}]})",
       "", "", "composite iterative stage 'denoise' is not yet supported (single-pass stages only)"},
      {"autoregressive stage without a decoder",
       R"({"kind": "composite", "stages": [{"name": "gen", "strategy": {"kind": "autoregressive"}}]})", "", "",
       "composite stage 'gen' has an unsupported nested strategy kind for a non-autoregressive composite"},
      {"unknown stage kind", R"({"kind": "composite", "stages": [{"name": "x", "strategy": {"kind": "beam"}}]})", "", "",
       "composite stage 'x' has unsupported strategy kind 'beam'"},
      {"single-pass stage without a model",
       R"({"kind": "composite", "stages": [{"name": "enc", "strategy": {"kind": "single_pass"}}]})", "", "",
       "composite stage 'enc' (single_pass) is missing 'model'"},
      {"stage model undeclared",
       R"({"kind": "composite", "stages": [{"name": "enc", "strategy": {"kind": "single_pass", "model": "ghost"}}]})",
       "", "", "composite stage 'enc' model 'ghost' is not declared in models"},
      // Single-pass rules.
      {"single pass without a model", R"({"kind": "single_pass"})", "", "",
       "single_pass strategy is missing its 'model' component"},
      {"single-pass model undeclared", R"({"kind": "single-pass", "model": "ghost"})", "", "",
       "pipeline model 'ghost' is not declared in models"},
      {"single pass with a final component", R"({"kind": "single_pass", "model": "vision"})", "",
       R"("embed": {"run_on": "final_only"})",
       "component 'embed' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / on_demand "
       "components are allowed)"},
      {"single pass with an every-step component", R"({"kind": "single_pass", "model": "vision"})", "",
       R"("embed": {"run_on": "always"})",
       "component 'embed' declares a run_on phase unsupported by a single_pass pipeline (only prompt_only / on_demand "
       "components are allowed)"},
      // Iterative rules.
      {"iterative without a denoiser", R"({"kind": "iterative"})", "", "",
       "iterative strategy is missing its 'denoiser' component"},
      {"undeclared denoiser", R"({"kind": "diffusion_steps", "denoiser": "ghost"})", "", "",
       "pipeline denoiser 'ghost' is not declared in models"},
      {"no num_steps", R"({"kind": "iterative", "denoiser": "unet"})", "", "", "iterative strategy is missing 'num_steps'"},
      {"zero num_steps", R"({"kind": "iterative", "denoiser": "unet", "num_steps": 0})", "", "",
       "iterative strategy 'num_steps' must be greater than zero"},
      {"start_step not below num_steps", iterative + R"(, "start_step": 4})", "", "",
       "iterative strategy 'start_step' (4) must be less than 'num_steps' (4)"},
      {"guidance without a conditioning port", iterative + R"(, "guidance_scale": 7.5})", "", "",
       "classifier-free guidance (guidance_scale != 1.0) requires 'cfg_conditioning_input' naming the denoiser "
       "conditioning port to zero on the unconditional pass"},
      {"conditioning port that is loop-carried",
       iterative + R"(, "guidance_scale": 7.5, "cfg_conditioning_input": "latent"})",
       R"({"from": "unet.latent_out", "to": "unet.latent"})", "",
       "cfg_conditioning_input 'latent' must not also be a loop-carried input port: the unconditional conditioning "
       "override would clobber the loop sample"},
      {"edge without a port, which other kinds ignore", iterative + "}", R"({"from": "vision.out", "to": "unet"})", "",
       "pipeline endpoint must be component.port: unet"},
      {"every-step component in an iterative loop", iterative + "}", "", R"("vision": {"run_on": "every_step"})",
       "component 'vision' declares run_on: every_step, but running a non-denoiser component inside the iterative loop "
       "is not yet supported"},
      {"empty timestep list", iterative + R"(, "timesteps": []})", "", "",
       "iterative strategy 'timesteps' has 0 entries but 'num_steps' is 4"},
      {"timestep list of another length", iterative + R"(, "timesteps": [999, 500]})", "", "",
       "iterative strategy 'timesteps' has 2 entries but 'num_steps' is 4"},
      {"scheduler configuration refused by its constructor",
       iterative + R"(, "scheduler_config": {"kind": "ddim", "num_train_timesteps": 1}})", "", "",
       "scheduler num_train_timesteps must be >= 2"},
      {"scheduler training count beyond the table bound",
       iterative + R"(, "scheduler_config": {"kind": "euler", "num_train_timesteps": 300000000}})", "", "",
       "scheduler num_train_timesteps (300000000) must be <= 4194304"},
      // Nested rules.
      {"nested without outer", R"({"kind": "nested_autoregressive", "inner": "codes"})", "", "",
       "nested_autoregressive strategy is missing its 'outer' decoder"},
      {"nested without inner", R"({"kind": "nested-autoregressive", "outer": "talker"})", "", "",
       "nested_autoregressive strategy is missing its 'inner' decoder"},
      {"outer undeclared", R"({"kind": "nested_autoregressive", "outer": "ghost", "inner": "codes"})", "", "",
       "nested_autoregressive outer decoder 'ghost' is not declared in models"},
      {"inner undeclared", R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "ghost"})", "", "",
       "nested_autoregressive inner decoder 'ghost' is not declared in models"},
      {"outer and inner the same", R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "talker"})", "", "",
       "nested_autoregressive 'outer' and 'inner' must be distinct decoders (both 'talker')"},
      {"no code groups", R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "codes"})", "", "",
       "nested_autoregressive strategy is missing 'num_code_groups'"},
      {"zero code groups",
       R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "codes", "num_code_groups": 0})", "", "",
       "nested_autoregressive 'num_code_groups' must be greater than zero"},
      {"no max_tokens",
       R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "codes", "num_code_groups": 2})", "", "",
       "nested_autoregressive strategy is missing 'max_tokens' (max audio frames)"},
      {"zero max_tokens",
       R"({"kind": "nested_autoregressive", "outer": "talker", "inner": "codes", "num_code_groups": 2,
           "max_tokens": 0})",
       "", "", "nested_autoregressive 'max_tokens' (max frames) must be greater than zero"},
      {"hidden edge the wrong way round", nested(""), R"({"from": "codes.hidden", "to": "talker.inputs_embeds"})", "",
       "nested_autoregressive needs a per-frame hidden binding: a dataflow edge 'talker.last_hidden_state -> "
       "codes.inputs_embeds'"},
      {"pre-embedder undeclared", nested(R"(, "pre_embedder": {"component": "ghost", "frame_codes_input": "c"})"),
       std::string(kNestedEdges), "", "nested_autoregressive pre_embedder 'ghost' is not declared in models"},
      {"pre-embedder is a decoder", nested(R"(, "pre_embedder": {"component": "codes", "frame_codes_input": "c"})"),
       std::string(kNestedEdges), "",
       "nested_autoregressive pre_embedder 'codes' must be distinct from the outer/inner decoders"},
      {"pre-embedder without a feed", nested(R"(, "pre_embedder": {"component": "embed", "frame_codes_input": "c"})"),
       std::string(kNestedEdges), "",
       "nested_autoregressive pre_embedder 'embed' needs a per-step feed: a dataflow edge 'embed.<output> -> "
       "talker.inputs_embeds'"},
      {"prefill embedder undeclared",
       nested(R"(, "pre_embedder": {"component": "pre", "frame_codes_input": "c"},
                  "prefill_embedder": {"component": "ghost", "prompt_input": "ids", "prefill_output": "p",
                                       "trailing_output": "t"})"),
       std::string(kNestedEdges), "", "nested_autoregressive prefill_embedder 'ghost' is not declared in models"},
      {"prefill embedder is a decoder",
       nested(R"(, "prefill_embedder": {"component": "codes", "prompt_input": "ids", "prefill_output": "p",
                                        "trailing_output": "t"})"),
       std::string(kNestedEdges), "",
       "nested_autoregressive prefill_embedder 'codes' must be distinct from the outer/inner decoders"},
      {"prefill embedder is the pre-embedder",
       nested(R"(, "pre_embedder": {"component": "pre", "frame_codes_input": "c"},
                  "prefill_embedder": {"component": "pre", "prompt_input": "ids", "prefill_output": "p",
                                       "trailing_output": "t"})"),
       std::string(kNestedEdges), "",
       "nested_autoregressive prefill_embedder 'pre' must be distinct from the pre_embedder"},
      {"prefill embedder without a pre-embedder",
       nested(R"(, "prefill_embedder": {"component": "prefill", "prompt_input": "ids", "prefill_output": "p",
                                        "trailing_output": "t"})"),
       std::string(kNestedEdges), "",
       "nested_autoregressive prefill_embedder 'prefill' requires a 'pre_embedder' (frames >= 1 thread its "
       "trailing-text vectors through the pre-embedder)"},
      {"every-step component in the nested loop", nested(""), std::string(kNestedEdges),
       R"("vision": {"run_on": "every_step"})",
       "nested_autoregressive component 'vision' declares run_on: every_step, but only the outer/inner decoders may "
       "run inside the nested loop"},
  };
  // Each case must fail to build and give its message word for word. An unexpected success ends
  // the whole test at the ASSERT, reporting that case's name.
  for (const Refusal& c : cases) {
    auto plan = build(spec_of(c.strategy, c.dataflow, c.phases));
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().to_string(), c.message) << c.name;
  }
}

// An unknown scheduler kind is refused with the registered kinds in a bracketed list. Only the
// start, the end and the presence of each quoted kind are checked, not their order.
TEST(PipelinePlan, UnknownSchedulerKindNamesTheRegisteredOnes) {
  auto plan = build(spec_of(R"({"kind": "iterative", "denoiser": "unet", "num_steps": 4,
                                "scheduler_config": {"kind": "lms"}})"));
  ASSERT_FALSE(plan);
  const std::string message = plan.error().to_string();
  EXPECT_TRUE(message.starts_with("unknown scheduler kind 'lms' (registered: [")) << message;
  EXPECT_TRUE(message.ends_with("])")) << message;
  for (const char* kind : {"\"ddim\"", "\"euler\"", "\"euler_ancestral\"", "\"dpmpp_2m\"", "\"masked_diffusion\""})
    EXPECT_NE(message.find(kind), std::string::npos) << kind;
}

// Components are placed by phase. The every_step embed goes to step_components, the final_only
// unet to final_components, and the on_demand pre to no list. The rest, apart from the decoder, go
// to the prologue. Dataflow order places the smallest ready name first, with vision before embed
// before decoder, so the prologue reads codes, prefill, talker, vision.
TEST(PipelinePlan, AutoregressiveListsFollowPhasesInDataflowOrder) {
  // The decoder's own run_on "sometimes" is accepted here, though the same value on embed is
  // refused in the case above. The undeclared ghost may also carry a phase entry without a
  // refusal.
  auto plan = build(spec_of(R"({"kind": "autoregressive", "decoder": "decoder"})",
                            R"({"from": "vision.features", "to": "embed.image_features"},
                               {"from": "embed.inputs_embeds", "to": "decoder.inputs_embeds"})",
                            R"("embed": {"run_on": "every_step"}, "unet": {"run_on": "final_only"},
                               "pre": {"run_on": "on_demand"}, "decoder": {"run_on": "sometimes"},
                               "vision": {"run_on": "prompt_only", "when_present": "image"},
                               "ghost": {"run_on": "prompt_only", "when_present": "audio"})"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  const auto* ar = plan->as<AutoregressivePlan>();
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(ar->decoder, "decoder");
  EXPECT_EQ(ar->prologue, (std::vector<std::string>{"codes", "prefill", "talker", "vision"}));
  EXPECT_EQ(ar->step_components, (std::vector<std::string>{"embed"}));
  EXPECT_EQ(ar->final_components, (std::vector<std::string>{"unet"}));
  // The plan keeps both dataflow edges as given.
  EXPECT_EQ(ar->dataflow.size(), 2u);
  // A gate whatever component it names, declared or not.
  EXPECT_EQ(plan->presence_gate("vision"), "image");
  EXPECT_EQ(plan->presence_gate("ghost"), "audio");
  // A component with no when_present gives no gate, even when it has a phase entry.
  EXPECT_EQ(plan->presence_gate("embed"), std::nullopt);
}

// A composite takes the plan of its first stage that decodes. Here "generate" names no decoder and
// is passed over, so generate2 supplies the decoder.
TEST(PipelinePlan, CompositesTakeTheKindOfTheirFirstDecodingStage) {
  auto ar = build(spec_of(R"({"kind": "composite", "stages": [
      {"name": "encode", "strategy": {"kind": "single_pass", "model": "vision"}},
      {"name": "generate", "strategy": {"kind": "autoregressive"}},
      {"name": "generate2", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]})"));
  ASSERT_TRUE(ar) << ar.error().to_string();
  ASSERT_NE(ar->as<AutoregressivePlan>(), nullptr);
  EXPECT_EQ(ar->as<AutoregressivePlan>()->decoder, "decoder");

  // Two levels down, searched before the next stage.
  auto deep = build(spec_of(R"({"kind": "composite", "stages": [
      {"name": "outer", "strategy": {"kind": "composite", "stages": [
         {"name": "inner", "strategy": {"kind": "composite", "stages": [
            {"name": "speak", "strategy": {"kind": "nested_autoregressive", "outer": "talker", "inner": "codes",
                                           "num_code_groups": 3, "max_tokens": 5}}]}}]}},
      {"name": "text", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]})",
                            kNestedEdges));
  ASSERT_TRUE(deep) << deep.error().to_string();
  // The nested stage found inside two composites wins over the later autoregressive stage, and it
  // carries its own 3 groups and 5 tokens.
  const auto* n = deep->as<NestedAutoregressivePlan>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->num_code_groups, 3u);
  EXPECT_EQ(n->max_tokens, 5u);

  // With only single-pass stages the plan stays composite and lists each stage's name with its
  // model, in declared order.
  auto stages = build(spec_of(R"({"kind": "composite", "stages": [
      {"name": "a", "strategy": {"kind": "single_pass", "model": "vision"}},
      {"name": "b", "strategy": {"kind": "single_pass", "model": "embed"}}]})"));
  ASSERT_TRUE(stages) << stages.error().to_string();
  ASSERT_NE(stages->as<CompositePlan>(), nullptr);
  EXPECT_EQ(stages->as<CompositePlan>()->stages,
            (std::vector<CompositeStagePlan>{{"a", "vision"}, {"b", "embed"}}));
}

// Both embedders are bound from the strategy and the dataflow. The pre-embedder's ports
// inputs_embeds and embeds both appear in the edge pre.embeds -> talker.inputs_embeds, and the
// hidden ports come from the talker -> codes edge.
TEST(PipelinePlan, NestedPlanBindsItsEmbedders) {
  auto plan = build(spec_of(nested(R"(, "pre_embedder": {"component": "pre", "frame_codes_input": "codes_in",
                                                         "text_embed_input": "text"},
                                       "prefill_embedder": {"component": "prefill", "prompt_input": "ids",
                                                            "prefill_output": "p", "trailing_output": "t"})"),
                            kNestedEdges, R"("vision": {"run_on": "final_only"}, "embed": {"run_on": "on_demand"})"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  const auto* n = plan->as<NestedAutoregressivePlan>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->outer, "talker");
  EXPECT_EQ(n->inner, "codes");
  EXPECT_EQ(n->hidden_output, "last_hidden_state");
  EXPECT_EQ(n->hidden_input, "inputs_embeds");
  EXPECT_EQ(n->pre_embedder, (PreEmbedderPlan{"pre", "inputs_embeds", "embeds", "codes_in", "text"}));
  EXPECT_EQ(n->prefill_embedder, (PrefillEmbedderPlan{"prefill", "ids", "p", "t"}));
  // The prefill embedder is sorted like any other component.
  EXPECT_EQ(n->prologue, (std::vector<std::string>{"decoder", "prefill", "unet"}));
  // The final_only vision is the only final component. The on_demand embed appears in no list, and
  // pre, talker and codes are kept out of the prologue.
  EXPECT_EQ(n->final_components, (std::vector<std::string>{"vision"}));
}

TEST(PipelinePlan, IterativePlanCarriesItsLoopAndScheduler) {
  // diffusion_steps is read as iterative; guidance 1.0 is no guidance.
  auto plan = build(spec_of(R"({"kind": "diffusion_steps", "denoiser": "unet", "num_steps": 4,
                                "guidance_scale": 1.0, "cfg_conditioning_input": "latent",
                                "timestep_input": "t", "timesteps": [999, 666, 333, 0],
                                "scheduler_config": {"kind": "ddim"}})",
                            R"({"from": "unet.latent_out", "to": "unet.latent"}, {"from": "vision.x", "to": "unet.c"})"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  const IterativePlan* it = plan->as<IterativePlan>();
  ASSERT_NE(it, nullptr);
  // The self-edge unet.latent_out -> unet.latent becomes the one loop-carried pair, while vision.x
  // -> unet.c, which comes from another component, does not. "latent" is also the
  // cfg_conditioning_input, and that is accepted because guidance 1.0 means no guidance.
  EXPECT_EQ(it->loop_carried, (std::vector<LoopCarriedPort>{{"latent_out", "latent"}}));
  EXPECT_EQ(it->num_steps, 4u);
  // start_step was not given and comes out as 0.
  EXPECT_EQ(it->start_step, 0u);
  ASSERT_NE(it->scheduler, nullptr);
  // The expected values differ from the timesteps field, so timesteps() does not return that list
  // here.
  EXPECT_EQ(it->scheduler->timesteps(), (std::vector<float>{750, 500, 250, 0}));
  // The plan holds the registry it was built with, which has the five built-in kinds.
  EXPECT_EQ(it->scheduler_registry.size(), 5u);

  // Masked diffusion needs no conditioning port for guidance.
  auto masked = build(spec_of(R"({"kind": "iterative", "denoiser": "unet", "num_steps": 2, "guidance_scale": 2.0,
                                  "scheduler_config": {"kind": "masked_diffusion", "mask_token_id": 9}})"));
  // Guidance 2.0 with no cfg_conditioning_input is accepted here with the masked_diffusion
  // scheduler, unlike the refused guidance case without one.
  ASSERT_TRUE(masked) << masked.error().to_string();

  auto single = build(spec_of(R"({"kind": "single_pass", "model": "vision"})", "", R"("embed": {"run_on": "on_demand"})"));
  ASSERT_TRUE(single) << single.error().to_string();
  // With no edges the prologue is every other component in ascending order, leaving out the model
  // itself and the on_demand embed.
  EXPECT_EQ(single->as<SinglePassPlan>()->prologue,
            (std::vector<std::string>{"codes", "decoder", "pre", "prefill", "talker", "unet"}));
}

}  // namespace
}  // namespace sabrel::pipeline
