/*
 * Runtime tests use these helpers to build pipelines: they read fixture files, write small ONNX
 * models in text form, share cached sessions, and assemble pipelines straight from a JSON pipeline
 * section without admission. Sessions come from one process-wide environment and are cached by
 * model text or by path, under a mutex, so repeated requests return the same shared session.
 * assemble parses the spec, builds the plan with the builtin schedulers, and creates decoder state
 * only for an autoregressive plan whose decoder has a session, always with kNoBudget. load_package
 * goes through the real loader instead. Every failed result passed through ok stops the binary.
 */
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "lib/base/half.h"
#include "lib/json/reader.h"
#include "lib/json/record_reader.h"
#include "sabrel-engine/load/model_files.h"

namespace sabrel::pipeline::testing {

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const ort::OrtEnvironment& environment() {
  // The environment is a function-local static, so it is acquired once on first use. A failure
  // aborts through ok.
  static const ort::OrtEnvironment env = ok(ort::OrtEnvironment::acquire("sabrel-pipeline"));
  return env;
}

}  // namespace

std::string model_text(const std::vector<Port>& inputs, const std::vector<Port>& outputs,
                       const std::vector<std::string>& nodes, const std::vector<std::string>& initializers) {
  // Every model declares IR version 8 and opset 17, and node lines come first, in the order given.
  std::string g = "ir_version: 8\nopset_import { version: 17 }\ngraph {\n  name: \"g\"\n";
  for (const std::string& n : nodes) g += "  " + n + "\n";
  for (const Port& o : outputs) {
    const std::string made = fmt::format("output: \"{}\"", o.name);
    bool produced = false;
    // An output counts as produced when any node line contains `output: "<name>"`, a plain
    // substring match.
    for (const std::string& n : nodes) produced = produced || n.find(made) != std::string::npos;
    if (produced) continue;
    // The shape initializer is Int64 (data type 7). Numeric dimensions are kept and each symbolic
    // one becomes 1. For example, logits {"1","s","292"} gives int64_data 1, 1, 292.
    g += fmt::format("  initializer {{ name: \"{}_shape\" data_type: 7 dims: {}", o.name, o.dims.size());
    for (const std::string& d : o.dims) {
      g += fmt::format(" int64_data: {}", d.find_first_not_of("0123456789") == std::string::npos ? d : "1");
    }
    g += " }\n";
    // ConstantOfShape fills the output with zeros of its element type, so an output with no node
    // still has a value of the declared rank.
    g += fmt::format(
        "  node {{ op_type: \"ConstantOfShape\" input: \"{}_shape\" output: \"{}\" "
        "attribute {{ name: \"value\" type: TENSOR t {{ {} }} }} }}\n",
        o.name, o.name, zero_tensor(o.elem_type, "v"));
  }
  for (const std::string& i : initializers) g += "  initializer { " + i + " }\n";
  // Inputs and outputs are declared after all nodes and initializers, each from its Port through
  // value_info.
  for (const Port& i : inputs) g += "  input { " + value_info(i) + " }\n";
  for (const Port& o : outputs) g += "  output { " + value_info(o) + " }\n";
  return g + "}\n";
}

// Each node has exactly one output. Any attributes are appended unchanged, for example
// node("Identity", {"x"}, "y") gives `node { op_type: "Identity" input: "x" output: "y" }`.
std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& attributes) {
  std::string n = fmt::format("node {{ op_type: \"{}\"", op);
  for (const std::string& i : inputs) n += fmt::format(" input: \"{}\"", i);
  n += fmt::format(" output: \"{}\"", output);
  if (!attributes.empty()) n += " " + attributes;
  return n + " }";
}

ort::SessionConfig test_session_config() {
  ort::SessionConfig config = ort::SessionConfig::make_default();
  // A single intra-op thread makes each session use one thread.
  config.intra_op_threads = 1;
  return config;
}

std::shared_ptr<const ort::OnnxSession> text_session(const std::string& text) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const ort::OnnxSession>> cache;
  const std::lock_guard guard(lock);
  // The cache key is the whole model text, so identical texts share one session.
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  // The per-process directory keeps test binaries that run at the same time from overwriting each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("sabrel-pipeline-tests-{}", ::getpid());
  fs::create_directories(dir);
  // The cache size grows by one with each new text, so each text gets its own file name within a
  // process.
  const fs::path file = dir / fmt::format("g{}.onnx.textproto", cache.size());
  std::ofstream(file) << text;
  // The lock is held while the session loads, so concurrent first requests load a text only once.
  auto session = ok(ort::OnnxSession::load(environment(), file, test_session_config()));
  cache.emplace(text, session);
  return session;
}

std::shared_ptr<const ort::OnnxSession> file_session(const fs::path& path) {
  static std::mutex lock;
  static std::map<fs::path, std::shared_ptr<const ort::OnnxSession>> cache;
  const std::lock_guard guard(lock);
  // The key is the path as given, so two spellings of one file load two sessions.
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto session = ok(ort::OnnxSession::load(environment(), path, test_session_config()));
  cache.emplace(path, session);
  return session;
}

Pipeline assemble(const std::string& spec_json, std::map<std::string, std::shared_ptr<const ort::OnnxSession>> sessions,
                  const std::optional<fs::path>& tokenizer) {
  auto spec = json::from_text<metadata::PipelineSpec>(spec_json);
  // A spec that does not parse reports both the JSON and the parse error, then aborts, because the
  // rest cannot run.
  EXPECT_TRUE(spec) << spec_json << ": " << (spec ? "" : spec.error().to_string());
  if (!spec) std::abort();
  PipelineComponents components{.package = {},
                                .tokenizer = nullptr,
                                .environment = ok(ort::OrtEnvironment::acquire("sabrel-pipeline")),
                                .sessions = {},
                                .component_tokenizers = {}};
  components.package.spec = std::move(*spec);
  for (auto& [name, session] : sessions) components.sessions.emplace(name, std::move(session));
  if (tokenizer) {
    // The shared tokenizer is loaded only when a path is given. Otherwise it stays null.
    components.tokenizer = std::make_shared<const ort::ModelTokenizer>(ok(engine::load_tokenizer(*tokenizer)));
  }
  PipelinePlan plan = ok(PipelinePlan::build(components.package.spec, SchedulerRegistry::with_builtins()));
  std::optional<engine::DecodeState> state;
  // Decoder state needs both an autoregressive plan and a session for its decoder. The optional io
  // and positions sections go in as null pointers when the spec has none.
  if (const auto* ar = plan.as<AutoregressivePlan>()) {
    if (const ort::OnnxSession* decoder = components.session(ar->decoder)) {
      const auto& io = components.package.spec.models.at(ar->decoder).io;
      const auto& positions = components.package.spec.positions;
      state.emplace(ok(engine::DecodeState::create(*decoder, io ? &*io : nullptr, positions ? &*positions : nullptr,
                                                   engine::DecodeState::kNoBudget)));
    }
  }
  // The primary component is computed from the plan before the plan is moved into the pipeline.
  std::string primary = primary_component_of(plan);
  return Pipeline(std::move(components), std::move(state), std::move(primary), std::move(plan),
                  engine::DecodeState::kNoBudget);
}

Pipeline load_package(const fs::path& dir) {
  engine::EngineConfig config;
  // Ort is fixed here. Tests that need another backend use their own config.
  config.decode_backend = engine::EngineDecodeBackend::Ort;
  return ok(Pipeline::load_with_session_config(dir, std::move(config), SchedulerRegistry::with_builtins(),
                                               test_session_config()));
}

json::JsonValue reference(const std::string& name) {
  return ok(json::parse(read_file(kFixtures / "pipeline_references" / (name + ".json"))));
}

std::vector<uint32_t> u32_list(const json::JsonValue& array) {
  std::vector<uint32_t> out;
  // Each number is read as f64 and then narrowed with static_cast.
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<uint32_t>(v.as_number().as_f64()));
  return out;
}

std::vector<int64_t> i64_list(const json::JsonValue& array) {
  std::vector<int64_t> out;
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<int64_t>(v.as_number().as_f64()));
  return out;
}

std::vector<float> f32_list(const json::JsonValue& array) {
  std::vector<float> out;
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<float>(v.as_number().as_f64()));
  return out;
}

ort::OrtTensor f32_tensor(std::vector<float> values, std::vector<int64_t> shape) {
  return ok(ort::OrtTensor::from_f32_vec(std::move(values), shape));
}

ort::OrtTensor i64_tensor(std::vector<int64_t> values, std::vector<int64_t> shape) {
  return ok(ort::OrtTensor::from_i64_vec(std::move(values), shape));
}

ort::OrtTensor f16_tensor(const std::vector<float>& values, std::vector<int64_t> shape) {
  // The values are given as floats and stored as Float16.
  return ok(ort::OrtTensor::from_f32_as(values, shape, ort::ElementType::Float16));
}

engine::GenerateRequest greedy_request(engine::Prompt prompt, size_t max_new_tokens) {
  // Only the token limit and greedy selection are set. Everything else keeps its default,
  // including no end token.
  engine::GenerateRequest request{std::move(prompt), {}};
  request.options.max_new_tokens = max_new_tokens;
  request.options.greedy = true;
  return request;
}

}  // namespace sabrel::pipeline::testing
