// Model directories described by genai_config.json alone, end to end: the
// generated decoder package and the bundled demo model are opened with ONNX
// Runtime, their decoder's ports taken from the session, and the metadata
// synthesized from the directory compared with what the package declares.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/json/reader.h"
#include "sabrel-genai-config/graph_ports.h"
#include "sabrel-genai-config/synthesis.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/text/tokenizer.h"

namespace sabrel::genai {
namespace {

namespace fs = std::filesystem;
using namespace sabrel::metadata;

// The fixture root comes from the SABREL_FIXTURE_DIR macro at compile time, and each test joins
// its own subdirectory onto it.
const fs::path kFixtures = SABREL_FIXTURE_DIR;

// Reads the whole file into one string before parsing. A parse failure is recorded as a non-fatal
// expectation naming the path, and a default JsonValue comes back, so the caller's own is_object
// or lookup check is where the test stops.
json::JsonValue read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  EXPECT_TRUE(v) << path;
  return v ? std::move(*v) : json::JsonValue();
}

// The key must be present: the result of find is dereferenced without a check, and the number is
// read as an unsigned 64-bit value.
uint64_t number(const json::JsonValue& object, std::string_view key) {
  return object.as_object().find(key)->as_number().u64();
}

class GenAiPackage : public ::testing::Test {
 protected:
  // A failed acquire ends the test here, so env_ is engaged whenever ports_of dereferences it.
  void SetUp() override {
    auto env = ort::OrtEnvironment::acquire("sabrel-genai-test");
    ASSERT_TRUE(env) << env.error().to_string();
    env_.emplace(std::move(*env));
  }

  // The decoder's ports as the session lists them.
  ComponentGraphPorts ports_of(const fs::path& model) {
    // Only the cpu provider is requested, with no options, and the same settings feed both the
    // session config and the load.
    ort::RuntimeConfig settings;
    settings.execution_providers = {runtime_config::NamedProviderRequest{"cpu", {}}};
    auto session = ort::OnnxSession::load(*env_, model, ort::SessionConfig::make_default(settings), settings);
    EXPECT_TRUE(session) << session.error().to_string();
    // When loading fails, the ports come back empty, so the caller's size assertion fails next.
    return session ? ComponentGraphPorts::from_session(**session) : ComponentGraphPorts{};
  }

  // What a two-layer fixture decoder with `heads` heads of `head_dim` must read as.
  static InferenceMetadata expected_metadata(uint64_t vocab, uint64_t heads, uint64_t head_dim, uint64_t context,
                                             int64_t eos, uint64_t max_length) {
    // Heads and KV heads are both set to `heads`, so the expected attention type is grouped-query
    // even with equal counts. Generation expects greedy decoding, and tokens expect a single eos,
    // with no bos.
    InferenceMetadata m;
    m.schema_version = "v1";
    m.model = ModelCapabilities{};
    m.model->attention = AttentionConfig{"group_query_attention", heads, heads, head_dim, {}, {},
                                         KeySequenceLengthsSpec{SequenceLengthScalarBroadcast::UnitBatch}, {}};
    m.model->max_sequence_length = context;
    m.model->vocab_size = vocab;
    ModelIoSpec io;
    io.token_input = "input_ids";
    io.attention_mask_input = "attention_mask";
    io.position_ids_input = "position_ids";
    io.logits_output = "logits";
    // Two layers, with each layer's key named before its value.
    io.kv_inputs = std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                            "past_key_values.1.key", "past_key_values.1.value"};
    io.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"};
    m.model->io = io;
    m.generation = GenerationDefaults{};
    m.generation->do_sample = false;
    m.generation->max_length = max_length;
    m.tokens = SpecialTokens{};
    m.tokens->eos_token_id = std::vector<int64_t>{eos};
    return m;
  }

  std::optional<ort::OrtEnvironment> env_;
};

TEST_F(GenAiPackage, DecoderPackageDescribesItself) {
  const fs::path dir = kFixtures / "genai_package";
  const json::JsonValue expected = read_json(dir / "expected.json");
  ASSERT_TRUE(expected.is_object());
  // The config file is found directly inside the package directory.
  ASSERT_EQ(find_genai_config(dir), dir / "genai_config.json");

  const ComponentGraphPorts ports = ports_of(dir / "decoder.onnx");
  // Index 4 is layer 0's value, after input_ids, attention_mask, position_ids and layer 0's key.
  // Unknown dimensions appear as nullopt.
  ASSERT_EQ(ports.inputs.size(), 7u);
  EXPECT_EQ(ports.inputs[4], (GraphPort{"past_key_values.0.value", "float32", {std::nullopt, 2, std::nullopt, 8}}));
  EXPECT_EQ(ports.outputs[0].name, "logits");
  // The KV element type is taken from the session's ports, not from the config.
  const auto kv_dtype = decoder_kv_dtype(ports);
  EXPECT_EQ(kv_dtype, "float32");

  auto m = synthesize_decoder_metadata(dir, kv_dtype, &ports);
  // The result holds an optional inside an expected: the first assertion checks that reading
  // succeeded, and the second checks that metadata exists.
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(*m);
  // Vocab, heads, head_dim and eos come from expected.json, while the context length 256 and
  // max_length 64 are fixed here.
  InferenceMetadata want = expected_metadata(number(expected, "vocab"), number(expected, "heads"),
                                             number(expected, "head_dim"), 256,
                                             static_cast<int64_t>(number(expected, "eos")), 64);
  // This package also declares a bos token, which expected_metadata leaves unset.
  want.tokens->bos_token_id = static_cast<int64_t>(number(expected, "bos"));
  EXPECT_EQ(**m, want);

  // The tokenizer encodes each recorded prompt text to its recorded ids and ends on the package's eos.
  auto tokenizer = ort::ModelTokenizer::load(dir / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  EXPECT_EQ(tokenizer->eos_token_ids(), std::vector<uint32_t>{static_cast<uint32_t>(number(expected, "eos"))});
  for (const auto& c : expected.as_object().find("cases")->as_array()) {
    std::vector<uint32_t> prompt;
    // The recorded prompt ids are narrowed to uint32 to match what encode returns.
    for (const auto& id : c.as_object().find("prompt")->as_array()) prompt.push_back(static_cast<uint32_t>(id.as_number().u64()));
    const std::string& text = c.as_object().find("text")->as_string();
    auto ids = tokenizer->encode(text);
    ASSERT_TRUE(ids) << text;
    EXPECT_EQ(*ids, prompt) << text;
  }
}

TEST_F(GenAiPackage, DemoModelDescribesItself) {
  const fs::path dir = kFixtures / "demo";
  const ComponentGraphPorts ports = ports_of(dir / "model.onnx");
  auto m = synthesize_decoder_metadata(dir, decoder_kv_dtype(ports), &ports);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(*m);
  auto tokenizer = ort::ModelTokenizer::load(dir / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  ASSERT_EQ(tokenizer->eos_token_ids().size(), 1u);
  // The vocab size is taken from the synthesized metadata itself, so only heads 2, head_dim 16,
  // context 512 and the tokenizer's eos are checked independently.
  const auto vocab = (**m).model->vocab_size;
  ASSERT_TRUE(vocab);
  EXPECT_EQ(**m, expected_metadata(*vocab, 2, 16, 512, tokenizer->eos_token_ids()[0], 512));
}

TEST_F(GenAiPackage, DirectoriesWithoutTheFileOrWithABadOne) {
  // "No metadata" means success holding an empty optional, which is distinct from an error.
  const auto none = [](const fs::path& dir) {
    auto m = synthesize_decoder_metadata(dir, std::nullopt, nullptr);
    return m && !*m;
  };
  EXPECT_TRUE(none(kFixtures / "no-such-model"));
  // The pid suffix keeps concurrent runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("sabrel-genai-bad-" + std::to_string(::getpid()));
  // genai_config.json is made a directory: the name exists but is not a file, and this still reads
  // as no metadata rather than an error.
  fs::create_directories(dir / "genai_config.json");
  EXPECT_TRUE(none(dir));
  fs::remove_all(dir / "genai_config.json");
  // A file that does exist but holds a negative layer count is an error, and its message carries
  // the parser's position, column 46.
  std::ofstream(dir / "genai_config.json") << R"({"model": {"decoder": {"num_hidden_layers": -2}}})";
  auto bad = synthesize_decoder_metadata(dir, std::nullopt, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "failed to parse genai_config.json: invalid value: integer `-2`, expected usize at line 1 column 46");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sabrel::genai
