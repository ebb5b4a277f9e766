/*
 * Loads the shared test data: fixture graphs opened once per binary into a map keyed by file name,
 * and reference greedy cases read from JSON under SABREL_FIXTURE_DIR. Any load or parse failure is
 * reported through gtest and then aborts the binary, so tests can use the results without checking
 * them. Small builders of ports and host tensors and an argmax helper complete it.
 */
#include "sabrel-engine/tests/decode_fixtures.h"

#include <fstream>
#include <map>
#include <sstream>

#include "lib/json/reader.h"
#include "sabrel-ort/binding/env.h"

namespace sabrel::engine::testing {
namespace {

json::JsonValue read_json(const std::string& file) {
  std::ifstream in(std::string(SABREL_FIXTURE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  EXPECT_TRUE(doc) << file;
  if (!doc) std::abort();
  return std::move(*doc);
}

template <class T>
std::vector<T> numbers(const json::JsonValue& list) {
  std::vector<T> out;
  // Every JSON number is read as f64 and cast to T, so token ids and logits share one reader.
  for (const json::JsonValue& v : list.as_array()) out.push_back(static_cast<T>(v.as_number().as_f64()));
  return out;
}

GreedyCase read_case(const json::JsonValue& c) {
  const auto& o = c.as_object();
  GreedyCase g{numbers<TokenId>(*o.find("prompt")), numbers<TokenId>(*o.find("greedy")), {}};
  // last_logits is optional and stays empty when the case does not record it.
  if (const json::JsonValue* logits = o.find("last_logits")) g.last_logits = numbers<float>(*logits);
  return g;
}

}  // namespace

const std::vector<GreedyCase>& small_decoder_cases() {
  // The static lambda runs on the first call only, so the file is parsed once per binary.
  static const std::vector<GreedyCase> cases = [] {
    std::vector<GreedyCase> out;
    json::JsonValue doc = read_json("decoder_small.expected.json");
    for (const json::JsonValue& c : doc.as_object().find("cases")->as_array()) out.push_back(read_case(c));
    return out;
  }();
  return cases;
}

const GreedyCase& window_case() {
  static const GreedyCase c = read_case(read_json("decoder_window.expected.json"));
  return c;
}

std::shared_ptr<const ort::OnnxSession> fixture(const std::string& file) {
  // One environment per binary, made on first use. Being static, it outlives every session loaded
  // from it.
  static const ort::OrtEnvironment env = [] {
    auto e = ort::OrtEnvironment::acquire("sabrel-test");
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    if (!e) std::abort();
    return std::move(*e);
  }();
  static std::map<std::string, std::shared_ptr<const ort::OnnxSession>> loaded;
  // operator[] makes an empty slot for a new name, so the first call loads the graph and later
  // calls return the same shared session.
  auto& slot = loaded[file];
  if (!slot) {
    auto s = ort::OnnxSession::load(env, std::string(SABREL_FIXTURE_DIR) + "/" + file, ort::SessionConfig{});
    EXPECT_TRUE(s) << file << ": " << (s ? "" : s.error().to_string());
    if (!s) std::abort();
    slot = std::move(*s);
  }
  return slot;
}

ort::IoTensorInfo port(std::string name, ort::ElementType type, ort::Shape dims) {
  return ort::IoTensorInfo{std::move(name), type, std::move(dims)};
}

ort::OrtTensor i64_tensor(std::vector<int64_t> values, ort::Shape shape) {
  return ok(ort::OrtTensor::from_i64_vec(std::move(values), shape));
}

ort::OrtTensor f32_tensor(std::vector<float> values, ort::Shape shape) {
  return ok(ort::OrtTensor::from_f32_vec(std::move(values), shape));
}

std::vector<float> iota(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TokenId argmax_of(const std::vector<float>& row) {
  TokenId best = 0;
  // Only a strictly larger value replaces best, so ties keep the earlier index. An empty or
  // one-element row returns 0.
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = static_cast<TokenId>(i);
  }
  return best;
}

}  // namespace sabrel::engine::testing
