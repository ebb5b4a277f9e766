// The engine fixture packages (tests/fixtures/gen_engine_packages.py and the
// genai_config.json package) and their reference outputs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/json/value.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::engine::testing {

std::filesystem::path fixture_package(const std::string& name);

// The package's reference file, parsed (expected.json, embeddings.json, ...).
json::JsonValue reference(const std::string& package, const std::string& file = "expected.json");

std::vector<TokenId> token_list(const json::JsonValue& array);
std::vector<float> float_list(const json::JsonValue& array);

// A package loaded on the CPU with the given configuration; stops the binary
// when it does not load.
Engine load_package(const std::string& name, EngineConfig config = {});

// A package around one of the decode-mode fixtures (vocabulary 64), with the
// engine_yaml tokenizer (its first 64 ids are byte tokens) and the given
// inference_metadata.yaml text (none when empty).
struct RunnerPackage {
  sabrel::testing::TempDir dir;
  RunnerPackage(const std::string& decoder, const std::string& metadata);
};

// A greedy request of token ids.
GenerateRequest greedy_request(std::vector<TokenId> prompt, size_t max_new_tokens);

}  // namespace sabrel::engine::testing
