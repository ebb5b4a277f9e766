// Whole-section checks of a pipeline: every problem reported at once, in the
// order of the checks, with the exact texts package authors see.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pthread.h>

#include <string>
#include <string_view>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/json/record_reader.h"

namespace sabrel::metadata {
namespace {

// Parses `text` into a PipelineSpec. A parse failure is recorded as a non-fatal failure showing
// the text and the reader's error, and a default spec is returned so the case loop keeps running.
// The later comparisons in that case then fail visibly instead of stopping the test.
PipelineSpec spec_of(std::string_view text) {
  auto spec = json::from_text<PipelineSpec>(text);
  EXPECT_TRUE(spec) << text << ": " << spec.error().to_string();
  return spec ? std::move(*spec) : PipelineSpec{};
}

// Runs validate and flattens its result to the list of messages. A spec that passes yields an
// empty vector, so a valid case compares equal to an expected `{}`.
std::vector<std::string> problems(const PipelineSpec& spec) {
  auto r = spec.validate();
  return r ? std::vector<std::string>{} : r.error().messages;
}

// Three components the cases below wire together.
constexpr std::string_view kVlmModels = R"(
  "vision": {"filename": "vision.onnx", "type": "vision_encoder"},
  "embed": {"filename": "embed.onnx", "type": "embedding"},
  "decoder": {"filename": "decoder.onnx", "type": "decoder"})";

// The doubled braces are fmt escapes for literal braces. Models and phases go inside object
// braces, dataflow goes inside array brackets, and strategy must be a complete JSON value. For
// example, models "" and the default phases "" give `"models": {}` and `"phases": {}`.
std::string pipeline(std::string_view models, std::string_view dataflow, std::string_view strategy,
                     std::string_view phases = "") {
  return fmt::format(R"({{"models": {{{}}}, "dataflow": [{}], "strategy": {}, "phases": {{{}}}}})", models, dataflow,
                     strategy, phases);
}

// Names the "decoder" component declared in kVlmModels, so any case built on kVlmModels passes the
// strategy checks unless the case changes them.
constexpr std::string_view kAutoregressive = R"({"kind": "autoregressive", "decoder": "decoder"})";

// One table row. `name` becomes the scoped trace, and `expected` is the whole message list in
// order, so both the count and the order of messages are checked.
struct Case {
  const char* name;
  std::string spec;
  std::vector<std::string> expected;
};

TEST(PipelineValidate, ReportsEachProblemWithItsText) {
  // Each duplicate message is reported once per extra edge. Three edges into decoder.inputs_embeds
  // give two messages, and two edges into the malformed "nowhere" give one, after that endpoint's
  // own two format errors.
  const std::vector<Case> cases = {
      {"a vision-language pipeline is valid",
       pipeline(kVlmModels,
                R"({"from": "vision.image_features", "to": "embed.image_features"},
                   {"from": "embed.inputs_embeds", "to": "decoder.inputs_embeds"})",
                kAutoregressive, R"("vision": {"run_on": "prompt_only"}, "decoder": {"run_on": "every_step"})"),
       {}},
      {"no components: every reference is unknown, and the other checks still run",
       pipeline("", R"({"from": "vision.out", "to": "decoder.in"})", kAutoregressive, R"("vision": {"run_on": "always"})"),
       {"pipeline.models must contain at least one component",
        "dataflow edge source references unknown component: vision.out",
        "dataflow edge destination references unknown component: decoder.in",
        "phase references unknown component: vision", "strategy.decoder references unknown component: decoder"}},
      {"component names, filenames and types, in name order",
       pipeline(R"(" ": {"filename": "x.onnx", "type": "t"},
                   "a.b": {"filename": " ", "type": ""},
                   "decoder": {"filename": "d.onnx", "type": "decoder"})",
                R"({"from": "a.b.out", "to": "decoder.in"})", kAutoregressive),
       {"pipeline model names must not be empty", "pipeline model name must not contain '.': a.b",
        "pipeline model a.b must declare a filename", "pipeline model a.b must declare a type",
        // "a.b.out" is component "a", port "b.out".
        "dataflow edge source references unknown component: a.b.out"}},
      {"endpoints that are not component.port",
       pipeline(kVlmModels,
                R"({"from": "vision", "to": ".port"},
                   {"from": "vision.", "to": "ghost."})",
                kAutoregressive),
       {"dataflow edge source must be component.port: vision", "dataflow edge destination must be component.port: .port",
        "dataflow edge source has an empty port: vision.",
        "dataflow edge destination references unknown component: ghost.",
        "dataflow edge destination has an empty port: ghost."}},
      {"one destination port fed twice; two ports of one component are fine",
       pipeline(kVlmModels,
                R"({"from": "embed.a", "to": "decoder.inputs_embeds"},
                   {"from": "vision.b", "to": "decoder.attention_mask"},
                   {"from": "vision.c", "to": "decoder.inputs_embeds"},
                   {"from": "vision.d", "to": "decoder.inputs_embeds"})",
                kAutoregressive),
       {"dataflow has multiple edges into the same destination port: decoder.inputs_embeds",
        "dataflow has multiple edges into the same destination port: decoder.inputs_embeds"}},
      {"a destination is counted even when it is malformed",
       pipeline(kVlmModels, R"({"from": "vision.a", "to": "nowhere"}, {"from": "vision.b", "to": "nowhere"})",
                kAutoregressive),
       {"dataflow edge destination must be component.port: nowhere",
        "dataflow edge destination must be component.port: nowhere",
        "dataflow has multiple edges into the same destination port: nowhere"}},
      {"an iterative denoiser may feed itself",
       pipeline(R"("unet": {"filename": "u.onnx", "type": "denoiser"})",
                R"({"from": "unet.latents_out", "to": "unet.latents_in"})",
                R"({"kind": "iterative", "denoiser": "unet"})"),
       {}},
      {"so may one inside a composite stage",
       pipeline(R"("unet": {"filename": "u.onnx", "type": "denoiser"})",
                R"({"from": "unet.latents_out", "to": "unet.latents_in"})",
                R"({"kind": "composite", "stages": [{"name": "denoise",
                     "strategy": {"kind": "iterative", "denoiser": "unet"}}]})"),
       {}},
      {"any other component feeding itself is a cycle",
       pipeline(kVlmModels, R"({"from": "decoder.out", "to": "decoder.in"})", kAutoregressive),
       {"pipeline dataflow contains a cycle: decoder -> decoder"}},
      {"a denoiser named only by a non-iterative strategy is no exception",
       pipeline(R"("unet": {"filename": "u.onnx", "type": "denoiser"})",
                R"({"from": "unet.latents_out", "to": "unet.latents_in"})",
                R"({"kind": "single_pass", "model": "unet", "denoiser": "unet"})"),
       {"pipeline dataflow contains a cycle: unet -> unet"}},
      {"the cycle path runs from the start of the search",
       pipeline(R"("a": {"filename": "a.onnx", "type": "t"}, "b": {"filename": "b.onnx", "type": "t"},
                   "c": {"filename": "c.onnx", "type": "t"})",
                R"({"from": "a.o", "to": "b.i"}, {"from": "b.o", "to": "c.i"}, {"from": "c.o", "to": "b.j"})",
                R"({"kind": "single_pass", "model": "a"})"),
       {"pipeline dataflow contains a cycle: a -> b -> c -> b"}},
      {"every edge that closes a cycle is reported, successors in name order",
       pipeline(R"("a": {"filename": "a.onnx", "type": "t"}, "b": {"filename": "b.onnx", "type": "t"},
                   "c": {"filename": "c.onnx", "type": "t"})",
                R"({"from": "a.o", "to": "c.i"}, {"from": "c.o", "to": "a.i"},
                   {"from": "a.p", "to": "b.i"}, {"from": "b.o", "to": "a.j"})",
                R"({"kind": "single_pass", "model": "a"})"),
       {"pipeline dataflow contains a cycle: a -> b -> a", "pipeline dataflow contains a cycle: a -> c -> a"}},
      {"composite stages: empty list",
       pipeline(kVlmModels, "", R"({"kind": "composite"})"), {"strategy.stages must contain at least one stage"}},
      {"composite stages: a nameless stage is still checked, each under its own path",
       pipeline(kVlmModels, "",
                R"({"kind": "composite", "stages": [
                     {"name": " ", "strategy": {"kind": "autoregressive"}},
                     {"name": "talker", "strategy": {"kind": "single_pass", "model": "ghost"}},
                     {"name": "inner", "strategy": {"kind": "composite", "stages": [
                        {"name": "x", "strategy": {"kind": "autoregressive", "decoder": "decoder"}}]}}]})"),
       {"strategy.stages contains a stage with an empty name", "strategy.stages[ ].decoder is required",
        "strategy.stages[talker].model references unknown component: ghost"}},
      {"nested autoregressive: code groups absent",
       pipeline(kVlmModels, "", R"({"kind": "nested_autoregressive", "outer": "decoder", "inner": "embed"})"),
       {"strategy.num_code_groups is required"}},
      {"nested autoregressive: zero code groups, missing outer, unknown inner",
       pipeline(kVlmModels, "", R"({"kind": "nested_autoregressive", "inner": "talker", "num_code_groups": 0})"),
       {"strategy.outer is required", "strategy.inner references unknown component: talker",
        "strategy.num_code_groups must be at least 1"}},
      {"iterative: timesteps disagree with num_steps",
       pipeline(kVlmModels, "", R"({"kind": "iterative", "denoiser": "decoder", "num_steps": 10,
                                     "timesteps": [999, 749, 499, 249]})"),
       {"strategy.timesteps has 4 entries but num_steps is 10"}},
      {"iterative: num_steps alone is not compared; a missing denoiser is",
       pipeline(kVlmModels, "", R"({"kind": "iterative", "num_steps": 10})"), {"strategy.denoiser is required"}},
      {"single pass without a model", pipeline(kVlmModels, "", R"({"kind": "single_pass"})"),
       {"strategy.model is required"}},
      {"a strategy kind the system does not know passes", pipeline(kVlmModels, "", R"({"kind": "wavelet"})"), {}},
      {"several problems come back in the order of the checks",
       pipeline(R"("a": {"filename": "", "type": "t"}, "b": {"filename": "b.onnx", "type": "t"})",
                R"({"from": "a.o", "to": "b.i"}, {"from": "b.o", "to": "a.i"}, {"from": "x.o", "to": "b.i"})",
                R"({"kind": "autoregressive", "decoder": "z"})", R"("q": {"run_on": "every_step"})"),
       {"pipeline model a must declare a filename", "dataflow edge source references unknown component: x.o",
        "dataflow has multiple edges into the same destination port: b.i", "phase references unknown component: q",
        "strategy.decoder references unknown component: z", "pipeline dataflow contains a cycle: a -> b -> a"}},
  };
  // Every case is parsed from text and validated. A mismatch is shown with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh from the case text, so no case sees state left by another.
    const PipelineSpec spec = spec_of(c.spec);
    EXPECT_EQ(problems(spec), c.expected);
    // The comparison is with a second parse of the same text, not with a copy of `spec`, so any
    // change made during validate shows up as a difference.
    EXPECT_EQ(spec, spec_of(c.spec)) << "validation must leave the section as it was";
  }
}

TEST(PipelineValidate, ErrorDisplaysTheMessagesAsAQuotedList) {
  // The component name holds escaped quotes. Its filename is empty and the single_pass model names
  // it, and there is no dataflow, so only the filename problem is reported.
  const PipelineSpec spec = spec_of(pipeline(R"("say \"hi\"": {"filename": "", "type": "t"})", "",
                                             R"({"kind": "single_pass", "model": "say \"hi\""})"));
  auto r = spec.validate();
  ASSERT_FALSE(r);
  // The display text is a fixed prefix followed by the messages as a bracketed list. Each message
  // is in quotes, with the quotes inside it escaped again as \".
  EXPECT_EQ(r.error().to_string(), R"(invalid pipeline spec: ["pipeline model say \"hi\" must declare a filename"])");
}

// Runs `f` on a thread whose stack is `bytes` large.
template <class F>
void run_on_stack_of(size_t bytes, F f) {
  // The attribute object carries the requested stack size into pthread_create. It is destroyed
  // only after the thread has been created and joined.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create needs.
  // The callable is reached through `arg`, which holds the address of `f` in this frame.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // Passing &f is valid only because the join below happens before this frame, and `f` with it,
  // goes away.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  // Joining before returning keeps `f` and everything it captures by reference alive while the
  // thread runs.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A package may chain many components: the cycle search must not need stack
// in proportion to the chain (a search by recursion overflows here).
TEST(PipelineValidate, LongChainWithACycleBackToItsStart) {
  // Names are zero-padded to five digits, so name order matches numeric order: c00000 through
  // c19999.
  constexpr int kComponents = 20000;
  auto name = [](int i) { return fmt::format("c{:05}", i); };
  PipelineSpec spec;
  spec.strategy.kind = StrategyKind::parse("single_pass");
  spec.strategy.model = name(0);
  for (int i = 0; i < kComponents; ++i) {
    // Every component is declared, so no edge is rejected as unknown and the cycle is the only
    // problem.
    spec.models[name(i)] = PipelineComponentSpec{name(i) + ".onnx", "stage", {}, {}, {}};
    // Each edge feeds the next component. The modulo wraps the last one, c19999, back to c00000,
    // which closes one cycle through all 20000 components.
    spec.dataflow.push_back(DataflowEdge{name(i) + ".out", name((i + 1) % kComponents) + ".in", {}, {}});
  }
  std::vector<std::string> messages;
  // 256 KiB is far less than a recursive search over 20000 components would use.
  run_on_stack_of(256 * 1024, [&] {
    auto r = spec.validate();
    // The messages are moved out on the worker thread. The join inside run_on_stack_of orders this
    // write before the reads below.
    if (!r) messages = std::move(r.error().messages);
  });
  // Exactly one message is expected: the single cycle, and no duplicate-port or unknown-reference
  // problems.
  ASSERT_EQ(messages.size(), 1u);
  // The path starts at c00000, follows the chain in order, and ends by returning to c00000. Only
  // its two ends are checked so the expected text stays short.
  EXPECT_TRUE(messages[0].starts_with("pipeline dataflow contains a cycle: c00000 -> c00001 -> c00002 -> "));
  EXPECT_TRUE(messages[0].ends_with(" -> c19998 -> c19999 -> c00000"));
}

}  // namespace
}  // namespace sabrel::metadata
