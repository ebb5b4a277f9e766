/*
 * Loads the decode test fixtures: JSON reference files of prompts with their greedy continuations,
 * each parsed once into a function-local static, and ONNX graphs opened as sessions on one shared
 * environment. Paths are joined onto SABREL_FIXTURE_DIR, and positions and ones build the id
 * vectors that tests feed alongside prompts.
 */
#include "sabrel-ort/tests/decode_fixtures.h"

#include <fstream>
#include <sstream>

#include "lib/json/reader.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort::testing {
namespace {

// Reads the whole file, records a test failure and returns no cases if parsing fails; find results
// are dereferenced unchecked, so the top-level object must hold the named list and each case must
// have prompt and greedy arrays.
std::vector<GreedyCase> read_cases(const std::string& file, const char* list) {
  std::ifstream in(std::string(SABREL_FIXTURE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  EXPECT_TRUE(doc) << file;
  std::vector<GreedyCase> cases;
  if (!doc) return cases;
  for (const json::JsonValue& c : doc->as_object().find(list)->as_array()) {
    GreedyCase g;
    for (const json::JsonValue& t : c.as_object().find("prompt")->as_array()) {
      // Numbers arrive as doubles and are cast to the id types.
      g.prompt.push_back(static_cast<int64_t>(t.as_number().as_f64()));
    }
    for (const json::JsonValue& t : c.as_object().find("greedy")->as_array()) {
      g.greedy.push_back(static_cast<uint32_t>(t.as_number().as_f64()));
    }
    cases.push_back(std::move(g));
  }
  return cases;
}

const OrtEnvironment& environment() {
  // Initialised on the first call and shared by every session loaded afterwards.
  static const OrtEnvironment env = ok(OrtEnvironment::acquire("sabrel-test"));
  return env;
}

}  // namespace

const std::vector<GreedyCase>& small_decoder_cases() {
  // Parsed on the first call; later calls return the same vector.
  static const std::vector<GreedyCase> cases = read_cases("decoder_small.expected.json", "cases");
  return cases;
}

const std::vector<GreedyCase>& equal_length_rows() {
  static const std::vector<GreedyCase> rows = read_cases("decode_modes.expected.json", "rows");
  return rows;
}

std::shared_ptr<const OnnxSession> load_fixture(const std::string& file, bool graph_capture) {
  SessionConfig config;
  config.graph_capture = graph_capture;
  return ok(OnnxSession::load(environment(), std::string(SABREL_FIXTURE_DIR) + "/" + file, std::move(config)));
}

// positions(3, 2) gives {3, 4}.
std::vector<int64_t> positions(size_t from, size_t n) {
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(from + i);
  return out;
}

std::vector<int64_t> ones(size_t n) { return std::vector<int64_t>(n, 1); }

}  // namespace sabrel::ort::testing
