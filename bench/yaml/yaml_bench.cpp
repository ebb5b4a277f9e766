// Throughput of reading inference metadata from YAML, on the golden document
// of the metadata tests (bytes per second of the input text).
//
// Three figures from the same run: loading the text into its event list only
// (libyaml's parse plus the document layer), reading it into the typed
// records, and, as the baseline, reading the document's JSON twin into the
// same records with the JSON-text reader.
#include "inference-metadata/inference_metadata.h"
#include "lib/yaml/document.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string golden(const char* name) {
  std::ifstream in(std::string(SABREL_SOURCE_DIR "/inference-metadata/tests/golden/") + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_YamlMetadataEvents(benchmark::State& state) {
  const std::string text = golden("inference_metadata.yaml");
  for (auto _ : state) {
    yaml::Loader loader(text);
    auto doc = loader.next_document();
    benchmark::DoNotOptimize(doc);
    if (!doc || doc->failure()) state.SkipWithError("the golden document did not load");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_YamlMetadataRecords(benchmark::State& state) {
  const std::string text = golden("inference_metadata.yaml");
  for (auto _ : state) {
    auto m = sabrel::metadata::InferenceMetadata::from_yaml_str(text);
    benchmark::DoNotOptimize(m);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonTwinRecords(benchmark::State& state) {
  const std::string text = golden("inference_metadata.json");
  for (auto _ : state) {
    auto m = sabrel::metadata::InferenceMetadata::deserialize_from_json(text);
    benchmark::DoNotOptimize(m);
    if (!m) state.SkipWithError(m.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_YamlMetadataEvents);
BENCHMARK(BM_YamlMetadataRecords);
BENCHMARK(BM_JsonTwinRecords);

}  // namespace

BENCHMARK_MAIN();
