// The draft heads of speculative decoding on fixture graphs
// (tests/fixtures/gen_speculative.py): graph contracts and their messages,
// steps against a numpy reference, the heads' own KV cache, rewind and reset.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/reader.h"
#include "sabrel-ort/heads/eagle3.h"
#include "sabrel-ort/heads/io.h"
#include "sabrel-ort/heads/mtp.h"
#include "sabrel-ort/heads/shared_kv.h"
#include "sabrel-ort/tests/decode_fixtures.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::load_fixture;
using testing::ok;

// Parses the numpy reference once, on first use, and keeps the document for every later test; a
// parse failure is reported through EXPECT_TRUE.
const json::JsonValue& reference() {
  static const json::JsonValue doc = [] {
    std::ifstream in(std::string(SABREL_FIXTURE_DIR) + "/spec_target/heads.expected.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    EXPECT_TRUE(parsed);
    return std::move(*parsed);
  }();
  return doc;
}

// Converts the numbers under `key` from doubles to floats, the type the heads return.
std::vector<float> ref(const char* key) {
  std::vector<float> out;
  for (const json::JsonValue& v : reference().as_object().find(key)->as_array())
    out.push_back(static_cast<float>(v.as_number().as_f64()));
  return out;
}

// Lengths are asserted equal first so the loop never reads past `got`; each element must lie
// within 1e-4 and failures name the index.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << what << " [" << i << "]";
}

// Contract fixtures live under spec_heads/, while the stepping tests load whole heads from
// spec_target/.
std::shared_ptr<const OnnxSession> form(const std::string& name) { return load_fixture("spec_heads/" + name + ".onnx"); }

// Defaults describe a plain head: output "mtp_hidden", no recurrent state output, hc_mult 1, a
// kept KV cache and the BSH layout; tests override only what they probe.
MtpHeadSettings mtp_settings(MtpHiddenLayout layout = MtpHiddenLayout::Bsh, uint64_t hc = 1,
                             std::optional<std::string> state = std::nullopt, bool stateless = false) {
  return MtpHeadSettings{"mtp_hidden", std::move(state), 1, hc, stateless, layout};
}

TEST(SpecHeadIo, NamesAndKvKeys) {
  // Matching ignores letter case and a dotted prefix such as "model.", but the expected name must
  // be the whole last part: a "my_" prefix or a ".x" suffix does not match.
  EXPECT_TRUE(head_io_name_matches("model.Inputs_Embeds", "inputs_embeds"));
  EXPECT_TRUE(head_io_name_matches("INPUTS_EMBEDS", "inputs_embeds"));
  EXPECT_FALSE(head_io_name_matches("my_inputs_embeds", "inputs_embeds"));
  EXPECT_FALSE(head_io_name_matches("inputs_embeds.x", "inputs_embeds"));
  // Past and present names both reduce to "layer.kind" in lower case; a name outside those
  // prefixes, like "cache.0.key", gives no key.
  EXPECT_EQ(head_kv_key("past_key_values.0.key"), "0.key");
  EXPECT_EQ(head_kv_key("Present.0.Key"), "0.key");
  EXPECT_EQ(head_kv_key("present_key_values.3.value"), "3.value");
  EXPECT_EQ(head_kv_key("cache.0.key"), std::nullopt);

  // The last row of an output: a positive multiple of the width, or nothing for an empty width.
  const int64_t ten[] = {10};
  // Ten elements: width 4 fails since 10 is not a multiple of 4; width 5 gives two rows and the
  // last, elements 5 to 9, is returned.
  OrtTensor t = ok(OrtTensor::from_f32_vec({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ten));
  EXPECT_EQ(error_text(head_last_row(t, 4, "EAGLE-3")),
            "Invalid argument: EAGLE-3 output length 10 is not a positive multiple of width 4");
  EXPECT_EQ(ok(head_last_row(t, 5, "EAGLE-3")), (std::vector<float>{5, 6, 7, 8, 9}));
}

TEST(MtpHead, GraphContract) {
  struct Case {
    const char* form;
    MtpHeadSettings settings;
    const char* error;  // empty: accepted
  } cases[] = {
      {"mtp_named", mtp_settings(), ""},
      {"mtp_case", mtp_settings(),
       "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)"},
      {"mtp_named", mtp_settings(MtpHiddenLayout::Bsh, 0), "MTP hc_mult must be greater than zero"},
      {"mtp_dynamic_width", mtp_settings(), "inputs_embeds must have a static hidden dimension"},
      {"mtp_mixed_types", mtp_settings(),
       "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds=Float32, "
       "hidden=Float16, output=Float32"},
      {"mtp_kv_rank", mtp_settings(), "MTP KV input 'past.0.key' has unsupported shape [1, -1]"},
      {"mtp_kv_type", mtp_settings(), "MTP KV input 'past.0.key' must be Float32 or Float16, got Int64"},
      {"mtp_bshc", mtp_settings(), "legacy MTP hidden_states input must be rank 3, got rank 4"},
      {"mtp_named", mtp_settings(MtpHiddenLayout::Bshc), "MTP hidden_states input must be rank 4 for BSHC, got rank 3"},
      {"mtp_bshc", mtp_settings(MtpHiddenLayout::Bshc, 2, "missing"), "MTP recurrent state output 'missing' was not found"},
      {"mtp_bshc", mtp_settings(MtpHiddenLayout::Bshc, 2, "mtp_state16"),
       "MTP recurrent state output 'mtp_state16' dtype Float16 does not match activation dtype Float32"},
  };
  // An empty error marks an accepted graph; any other is the exact text after the "Invalid
  // argument: " prefix.
  for (const Case& c : cases) {
    auto head = MtpHead::from_shared_session(form(c.form), c.settings);
    if (*c.error == '\0') {
      EXPECT_TRUE(head) << c.form << ": " << error_text(head);
    } else {
      EXPECT_EQ(error_text(head), std::string("Invalid argument: ") + c.error) << c.form;
    }
  }
  // Pairs across prefixes and letter case; outputs without a pairing prefix or input are ignored.
  MtpHead named = ok(MtpHead::from_shared_session(form("mtp_named"), mtp_settings()));
  // Only two outputs pair up; the first shows a lower-case "past." input matched to a mixed-case
  // "Present_Key_Values." output through the shared key "3.key".
  ASSERT_EQ(named.kv_pairs().size(), 2u);
  EXPECT_EQ(named.kv_pairs()[0].past_input, "past.3.key");
  EXPECT_EQ(named.kv_pairs()[0].present_output, "Present_Key_Values.3.KEY");
  EXPECT_EQ(named.kv_pairs()[1].past_input, "past_key_values.3.value");
  EXPECT_EQ(named.hidden_size(), 4u);
  EXPECT_EQ(named.kv_heads(), 2u);
  EXPECT_EQ(named.head_dim(), 4u);
  EXPECT_EQ(named.num_layers(), 1u);
  // mtp_case is rejected above with the default output name but accepted when the settings name it
  // "MTP_Hidden"; a graph with no KV inputs reports zero layers and zero KV heads.
  MtpHead bare = ok(MtpHead::from_shared_session(form("mtp_case"), MtpHeadSettings{"MTP_Hidden", std::nullopt, 1, 1, false, MtpHiddenLayout::Bsh}));
  EXPECT_EQ(bare.num_layers(), 0u);
  EXPECT_EQ(bare.kv_heads(), 0u);
}

TEST(MtpHead, StepsKeepTheirKvAndRewindToViews) {
  auto session = load_fixture("spec_target/mtp_head.onnx");
  MtpHead head = ok(MtpHead::from_session(*session, mtp_settings()));
  EXPECT_EQ(head.hidden_size(), 16u);
  const std::vector<float> e1 = ref("e1"), e2 = ref("e2"), h1 = ref("h1"), h2 = ref("h2");

  // Each step adds its positions to the head's KV, so past_len is 1 after one single-position step
  // and 2 after the next.
  auto [first, first_state] = ok(head.step(e1, h1, 5));
  expect_near(first, ref("mtp1"), "first step");
  EXPECT_EQ(first_state, first);  // hc_mult 1 without a state output
  EXPECT_EQ(head.past_len(), 1u);
  expect_near(ok(head.step(e2, h2, 6)).first, ref("mtp2"), "second step over the first's KV");
  EXPECT_EQ(head.past_len(), 2u);

  // Rewinding to 1 drops the second step's KV, so replaying e2/h2 reproduces mtp2 exactly.
  ASSERT_TRUE(head.rewind(1));
  expect_near(ok(head.step(e2, h2, 6)).first, ref("mtp2"), "after a rewind to one position");
  // A rewind may only shorten, and a refused one leaves the length at 2.
  EXPECT_EQ(error_text(head.rewind(3)), "Invalid argument: cannot rewind MTP cache from 2 to larger length 3");
  EXPECT_EQ(head.past_len(), 2u);
  ASSERT_TRUE(head.rewind(2));  // the same length keeps the cache, as views
  ASSERT_TRUE(head.rewind(0));
  EXPECT_EQ(head.past_len(), 0u);
  // An empty past gives a different result from mtp2, matched by its own reference mtp2_fresh.
  expect_near(ok(head.step(e2, h2, 6)).first, ref("mtp2_fresh"), "after a rewind to nothing");
  head.reset();
  // Two positions are fed in one call by placing the rows one after the other, 16 + 16 floats per
  // input, and must match the separately computed mtp12.
  std::vector<float> e12 = e1, h12 = h1;
  e12.insert(e12.end(), e2.begin(), e2.end());
  h12.insert(h12.end(), h2.begin(), h2.end());
  expect_near(ok(head.step(e12, h12, 5)).first, ref("mtp12"), "two positions in one step");

  // Embeds must be whole non-empty rows of hidden 16, and hidden_states exactly embeds length
  // times hc_mult, 16 * 1 here.
  EXPECT_EQ(error_text(head.step(std::vector<float>(3), h1, 0)),
            "Invalid argument: inputs_embeds length 3 must be a non-zero multiple of hidden 16");
  EXPECT_EQ(error_text(head.step(e1, std::vector<float>(15), 0)),
            "Invalid argument: hidden_states length 15 must equal inputs_embeds length 16 * hc_mult 1");

  // Stateless: every step starts from an empty past; a rewind only moves the count.
  MtpHead stateless = ok(MtpHead::from_session(*session, mtp_settings(MtpHiddenLayout::Bsh, 1, std::nullopt, true)));
  // The second stateless step matches mtp2_fresh, the empty-past result, and past_len stays 0
  // after both steps.
  ASSERT_TRUE(stateless.step(e1, h1, 5));
  expect_near(ok(stateless.step(e2, h2, 6)).first, ref("mtp2_fresh"), "stateless");
  EXPECT_EQ(stateless.past_len(), 0u);
}

TEST(MtpHead, RecurrentStateAndKvShapes) {
  MtpHead bshc = ok(MtpHead::from_shared_session(form("mtp_bshc"), mtp_settings(MtpHiddenLayout::Bshc, 2, "mtp_state")));
  // BSHC with hc_mult 2: 4 embeds floats are one position of hidden 4 and 8 hidden floats are 4 *
  // 2; the state returned is 8 long.
  auto [hidden, state] = ok(bshc.step(std::vector<float>(4), std::vector<float>(8), 0));
  EXPECT_EQ(hidden.size(), 4u);
  EXPECT_EQ(state.size(), 8u);
  MtpHead stateless_bshc = ok(MtpHead::from_shared_session(form("mtp_bshc"), mtp_settings(MtpHiddenLayout::Bshc, 2)));
  // Creation succeeds without a state name, but the step fails because hc_mult 2 needs a recurrent
  // state, which the error names 'mtp_state'.
  EXPECT_EQ(error_text(stateless_bshc.step(std::vector<float>(4), std::vector<float>(8), 0)),
            "Invalid argument: MTP head did not produce recurrent state 'mtp_state' for hc_mult 2");

  MtpHead dynamic = ok(MtpHead::from_shared_session(form("mtp_dynamic_kv"), mtp_settings()));
  // An empty KV input cannot be built for the first step when one of its dimensions has no static
  // size.
  EXPECT_EQ(error_text(dynamic.step(std::vector<float>(4), std::vector<float>(4), 0)),
            "Invalid argument: cannot infer static dimension 1 for empty MTP KV input 'past.0.key'");

  // A cache of two heads cannot be cut by views of its first elements.
  MtpHead wide = ok(MtpHead::from_shared_session(form("mtp_named"), mtp_settings()));
  ASSERT_TRUE(wide.step(std::vector<float>(4), std::vector<float>(4), 0));
  // The refused rewind leaves the length at 1, and a rewind to 0 still succeeds.
  EXPECT_EQ(error_text(wide.rewind(1)), "Invalid argument: MTP KV rewind requires a leading batch of 1");
  EXPECT_EQ(wide.past_len(), 1u);
  ASSERT_TRUE(wide.rewind(0));
}

TEST(Eagle3Head, GraphContract) {
  struct Case {
    const char* form;
    const char* error;  // empty: an EAGLE-3 head
  } cases[] = {
      {"eagle3_named", ""},
      {"eagle3_f16_kv", ""},
      {"eagle3_f16_logits", "EAGLE-3 tensor 'draft_logits' must be Float32, got Float16"},
      {"eagle3_zero_width", "inputs_embeds must have a static hidden dimension"},
      {"eagle3_widths", "EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"},
  };
  for (const Case& c : cases) {
    auto info = probe_eagle3_head_io(*form(c.form));
    if (*c.error == '\0') {
      // The probe's result holds an optional: an accepted head needs both set, while a graph that
      // is no EAGLE-3 head gives an empty optional without an error.
      ASSERT_TRUE(info && *info) << c.form << ": " << error_text(info);
    } else {
      EXPECT_EQ(error_text(info), std::string("Invalid argument: ") + c.error) << c.form;
      // create must report exactly the probe's error for each rejected graph.
      EXPECT_EQ(error_text(Eagle3Head::create(*form(c.form), 1, false)), std::string("Invalid argument: ") + c.error);
    }
  }
  const Eagle3HeadInfo info = *ok(probe_eagle3_head_io(*form("eagle3_named")));
  EXPECT_EQ(info, (Eagle3HeadInfo{4, 12, 10, 1, 4, 1, ElementType::Float32}));
  // The two accepted fixtures differ only in the KV element type, Float32 versus Float16.
  EXPECT_EQ(*ok(probe_eagle3_head_io(*form("eagle3_f16_kv"))),
            (Eagle3HeadInfo{4, 12, 10, 1, 4, 1, ElementType::Float16}));
  EXPECT_FALSE(ok(probe_eagle3_head_io(*form("mtp_named"))).has_value());
  // The probe's empty answer for an MTP graph becomes an error in create, listing the tensors an
  // EAGLE-3 head needs.
  EXPECT_EQ(error_text(Eagle3Head::create(*form("mtp_named"), 1, false)),
            "Invalid argument: model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, "
            "draft_logits, and next_hidden)");
}

TEST(Eagle3Head, StepsAgainstTheReference) {
  auto session = load_fixture("spec_target/eagle3_head.onnx");
  Eagle3Head head = ok(Eagle3Head::create(*session, 1, false));
  EXPECT_EQ(head.hidden_size(), 16u);
  // In this fixture the fused width, 48, is three times the hidden width, 16.
  EXPECT_EQ(head.fused_hidden_size(), 48u);
  auto [logits1, next1] = ok(head.step(ref("e1"), ref("f1"), ref("r1"), 3));
  expect_near(logits1, ref("eagle_logits1"), "first logits");
  expect_near(next1, ref("eagle_next1"), "first next hidden");
  // Steps chain: the second passes the first step's next hidden back as recycled_hidden and reuses
  // f1, and past_len counts both steps.
  auto [logits2, next2] = ok(head.step(ref("e2"), ref("f1"), next1, 4));
  expect_near(logits2, ref("eagle_logits2"), "second logits");
  expect_near(next2, ref("eagle_next2"), "second next hidden");
  EXPECT_EQ(head.past_len(), 2u);
  head.reset();
  EXPECT_EQ(head.past_len(), 0u);
  expect_near(ok(head.step(ref("e1"), ref("f1"), ref("r1"), 3)).first, ref("eagle_logits1"), "after reset");

  // Each bad length is checked against its own rule: recycled 15 against embeds 16, fused 47
  // against 1 * 48, and empty embeds as zero rows.
  EXPECT_EQ(error_text(head.step(ref("e1"), ref("f1"), std::vector<float>(15), 0)),
            "Invalid argument: recycled_hidden length must match inputs_embeds length");
  EXPECT_EQ(error_text(head.step(ref("e1"), std::vector<float>(47), ref("r1"), 0)),
            "Invalid argument: fused_hidden length 47 != sequence 1 * fused hidden 48");
  EXPECT_EQ(error_text(head.step({}, ref("f1"), ref("r1"), 0)),
            "Invalid argument: inputs_embeds length 0 must be a non-zero multiple of hidden 16");
}

TEST(SharedKvProposer, GraphContract) {
  struct Case {
    const char* form;
    const char* error;
  } cases[] = {
      {"skv_key_only", "shared_kv group 'layer0' has a key input without a matching value input"},
      {"skv_width", "inputs_embeds width 4 must be 2 * projected_state hidden 4"},
      {"skv_rank", "shared_kv input 'shared_kv.a.key' must be rank 4 [B, kv_heads, kv_len, head_dim], got [1, 2, 3]"},
      {"skv_group_type", "shared_kv input 'shared_kv.a.key' must match the assistant activation dtype Float32, got "
                         "Float16"},
  };
  // skv_width shows the width rule: embeds must be twice the projected_state hidden, so with
  // hidden 4 a width of 8 is needed, as skv_named has.
  for (const Case& c : cases)
    EXPECT_EQ(error_text(probe_shared_kv_proposer_io(*form(c.form))), std::string("Invalid argument: ") + c.error)
        << c.form;
  // Groups are named in lower case and ordered by name.
  const SharedKvProposerInfo info = *ok(probe_shared_kv_proposer_io(*form("skv_named")));
  ASSERT_EQ(info.groups.size(), 2u);
  EXPECT_EQ(info.groups[0], (SharedKvGraphGroup{"b", "shared_kv.b.key", "shared_kv.b.value", 1, 2}));
  EXPECT_EQ(info.groups[1], (SharedKvGraphGroup{"layer0", "Shared_KV.Layer0.Key", "shared_kv.layer0.value", 2, 3}));
  EXPECT_EQ(info.hidden_size, 4u);
  EXPECT_EQ(info.embeds_width, 8u);
  EXPECT_EQ(info.vocab_size, 6u);
  // An mtp_hidden output, or no shared_kv input, means it is not one.
  EXPECT_FALSE(ok(probe_shared_kv_proposer_io(*form("skv_with_mtp"))).has_value());
  EXPECT_FALSE(ok(probe_shared_kv_proposer_io(*form("eagle3_named"))).has_value());
  EXPECT_EQ(error_text(SharedKvProposer::create(*form("skv_with_mtp"))),
            "Invalid argument: model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and logits "
            "+ projected_state outputs, without mtp_hidden)");
}

TEST(SharedKvProposer, StepsOverTheTargetsSlices) {
  auto session = load_fixture("spec_target/shared_kv.onnx");
  SharedKvProposer proposer = ok(SharedKvProposer::create(*session));
  const std::vector<float> keys = ref("skv_keys"), values = ref("skv_values");
  // A slice gives the group name, key and value data, then kv_heads 2, kv_len 7 and head_dim 8, so
  // keys and values each hold 2 * 7 * 8 = 112 floats.
  SharedKvSlice full{"full", keys, values, 2, 7, 8};
  SharedKvSlice extra{"Full", {}, {}, 9, 0, 9};  // names no group: ignored
  // Slices are found by name, so their order does not matter and "Full" does not stand in for
  // group "full".
  const std::vector<SharedKvSlice> slices = {extra, full};
  auto [logits, state] = ok(proposer.step(ref("skv_embeds"), slices, 4));
  expect_near(logits, ref("skv_logits"), "logits");
  expect_near(state, ref("skv_state"), "projected state");

  // With only the unmatched slice, group 'full' has no data.
  EXPECT_EQ(error_text(proposer.step(ref("skv_embeds"), std::vector<SharedKvSlice>{extra}, 0)),
            "Invalid argument: missing shared_kv input for group 'full'");
  SharedKvSlice narrow = full;
  narrow.head_dim = 4;
  // kv_heads and head_dim are compared with the graph while kv_len is left free, so head_dim 4
  // against 8 fails.
  EXPECT_EQ(error_text(proposer.step(ref("skv_embeds"), std::vector<SharedKvSlice>{narrow}, 0)),
            "Invalid argument: shared_kv group 'full' provided [2, _, 4] but graph expects [2, _, 8]");
  SharedKvSlice short_data = full;
  short_data.value.pop_back();
  // One value fewer breaks the 112-element rule even though the shape fields are right.
  EXPECT_EQ(error_text(proposer.step(ref("skv_embeds"), std::vector<SharedKvSlice>{short_data}, 0)),
            "Invalid argument: shared_kv group 'full' key/value length must be kv_heads 2 * kv_len 7 * head_dim 8 = 112");
  // The embeds width is 32 here, so 31 floats are not a whole row.
  EXPECT_EQ(error_text(proposer.step(std::vector<float>(31), slices, 0)),
            "Invalid argument: inputs_embeds length 31 must be a non-zero multiple of width 32");
}

}  // namespace
}  // namespace sabrel::ort
