/*
 * Helpers shared by the engine tests: paths of fixture packages under SABREL_FIXTURE_DIR, parsed
 * reference JSON, token and float lists read from JSON arrays, engine loading, a temporary package
 * built around a decode fixture, and greedy requests. Loaders first record a gtest failure with
 * the reason and then abort the binary, since no test can continue without its package.
 */
#include "sabrel-engine/tests/engine_packages.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/base/mmap_file.h"
#include "lib/json/reader.h"

namespace sabrel::engine::testing {

std::filesystem::path fixture_package(const std::string& name) { return std::filesystem::path(SABREL_FIXTURE_DIR) / name; }

json::JsonValue reference(const std::string& package, const std::string& file) {
  auto text = base::read_file((fixture_package(package) / file).string());
  EXPECT_TRUE(text) << package << "/" << file;
  // EXPECT_TRUE has already logged the file name; aborting avoids dereferencing a missing value.
  if (!text) std::abort();
  auto value = json::parse(*text);
  EXPECT_TRUE(value) << package << "/" << file;
  if (!value) std::abort();
  return std::move(*value);
}

std::vector<TokenId> token_list(const json::JsonValue& array) {
  std::vector<TokenId> out;
  // Each element is read as an unsigned integer and narrowed to TokenId.
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<TokenId>(v.as_number().u64()));
  return out;
}

std::vector<float> float_list(const json::JsonValue& array) {
  std::vector<float> out;
  for (const json::JsonValue& v : array.as_array()) out.push_back(static_cast<float>(v.as_number().as_f64()));
  return out;
}

Engine load_package(const std::string& name, EngineConfig config) {
  // The backend is forced to Ort whatever the caller's configuration says, so tests never depend
  // on SABREL_BACKEND.
  config.decode_backend = EngineDecodeBackend::Ort;
  auto engine = Engine::load_with_session_config(fixture_package(name), std::move(config), ort::SessionConfig::make_default());
  EXPECT_TRUE(engine) << name << ": " << (engine ? "" : engine.error().to_string());
  if (!engine) std::abort();
  return std::move(*engine);
}

RunnerPackage::RunnerPackage(const std::string& decoder, const std::string& metadata) {
  // The decoder is copied under the fixed name decoder.onnx, next to the engine_yaml tokenizer
  // files.
  std::filesystem::copy_file(std::filesystem::path(SABREL_FIXTURE_DIR) / decoder, dir / "decoder.onnx");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
    std::filesystem::copy_file(fixture_package("engine_yaml") / f, dir / f);
  // With empty metadata no inference_metadata.yaml is written, so the engine must infer the rest
  // from the model.
  if (!metadata.empty()) dir.write("inference_metadata.yaml", metadata);
}

// Only max_new_tokens and greedy are set; all other options keep their defaults.
GenerateRequest greedy_request(std::vector<TokenId> prompt, size_t max_new_tokens) {
  GenerateRequest request{PromptTokens{std::move(prompt)}, {}};
  request.options.max_new_tokens = max_new_tokens;
  request.options.greedy = true;
  return request;
}

}  // namespace sabrel::engine::testing
