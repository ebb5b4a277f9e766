// Throughput of the JSON library on the two texts it reads most: an
// OpenAI-style chat request body and an inference metadata document.
//
// Each text is measured three ways, so the figures compare against a
// baseline from the same run: skipping (grammar check only, no values built),
// reading into a JsonValue tree, and writing that tree back; the metadata
// document is also read into its typed records, from the synthetic text and
// from the golden document of the metadata tests. Bytes per second are of
// the input text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "inference-metadata/inference_metadata.h"

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace {

// Builds an OpenAI-style chat request body with 24 messages and a tools schema, so the reader
// meets nested objects, arrays, numbers, booleans and string escapes in one text.
std::string chat_request() {
  std::string messages;
  const char* turns[][2] = {
      {"system", "You are a careful assistant. Answer briefly, cite sources, and say \\\"I don't know\\\" when unsure."},
      {"user", "Summarise the following notes:\\n- KV cache pages are 16 tokens\\n- prefix reuse saves prefill time\\n- "
               "the scheduler admits by KV bytes"},
      {"assistant", "The cache is paged in 16-token pages; shared prompt prefixes skip prefill; admission is by KV bytes."},
      {"user", "Now translate that into French, and keep technical terms in English: \\u00e9t\\u00e9 \\u2014 ok?"},
  };
  // Six rounds of the four turns give 24 message objects.
  for (int round = 0; round < 6; ++round) {
    for (const auto& t : turns) {
      // A comma goes before every message but the first, which keeps the array valid JSON.
      if (!messages.empty()) messages += ',';
      messages += std::string(R"({"role":")") + t[0] + R"(","content":")" + t[1] + R"("})";
    }
  }
  return R"({"model":"qwen2.5-0.5b-instruct","messages":[)" + messages +
         R"(],"temperature":0.7,"top_p":0.95,"max_tokens":512,"stream":true,"stop":["</s>","\n\nUser:"],)"
         R"("seed":1234,"logprobs":true,"top_logprobs":5,"response_format":{"type":"json_object"},)"
         R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Current weather for a city",)"
         R"("parameters":{"type":"object","properties":{"city":{"type":"string"},"unit":{"type":"string",)"
         R"("enum":["celsius","fahrenheit"]}},"required":["city"]}}}],"tool_choice":"auto"})";
}

// Builds a metadata document with five image transforms and 48 KV input and 48 KV output names,
// close to what a 24-layer model would declare.
std::string metadata_document() {
  std::string transforms;
  const char* ops[] = {
      R"({"op":"decode_rgb"})",
      R"({"op":"resize","size":{"width":448,"height":448},"mode":"bicubic","min_pixels":3136,"max_pixels":12845056})",
      R"({"op":"rescale","scale":0.00392156862745098})",
      R"({"op":"normalize","mean":[0.48145466,0.4578275,0.40821073],"std":[0.26862954,0.26130258,0.27577711]})",
      R"({"op":"patchify","patch_size":14,"temporal_patch_size":2,"merge_size":2,"flatten":true})",
  };
  // Joins the five transform objects with commas; the first gets no separator because transforms
  // is still empty.
  for (const char* op : ops) transforms += std::string(transforms.empty() ? "" : ",") + op;
  std::string kv_inputs, kv_outputs;
  // Layer 0 gets no leading comma; for example it adds
  // "past_key_values.0.key","past_key_values.0.value" and "present.0.key","present.0.value".
  for (int layer = 0; layer < 24; ++layer) {
    const std::string n = std::to_string(layer);
    kv_inputs += std::string(layer ? "," : "") + "\"past_key_values." + n + ".key\",\"past_key_values." + n + ".value\"";
    kv_outputs += std::string(layer ? "," : "") + "\"present." + n + ".key\",\"present." + n + ".value\"";
  }
  return R"({"schema_version":"1.0","required_capabilities":["kv_cache","image_input"],)"
         R"("model":{"attention":{"type":"group_query_attention","num_kv_heads":2,"num_attention_heads":14,"head_dim":64},)"
         R"("max_sequence_length":32768,"vocab_size":151936,"io":{"sequence_source":"inputs_embeds","kv_ownership":"owned",)"
         R"("inputs_embeds_input":"inputs_embeds","attention_mask_input":"attention_mask","position_ids_input":"position_ids",)"
         R"("logits_output":"logits","kv_inputs":[)" + kv_inputs + R"(],"kv_outputs":[)" + kv_outputs + R"(],"kv_update":"append"}},)"
         R"("kv_cache":{"native_dtype":"float16","quantization_tolerance":{"key":{"default":"int8","per_layer":[{"layers":[0,1],"min_precision":"float16"}]}},)"
         R"("sensitive_layers":[0,1,23],"operations":{"rewind_safe":true,"checkpoint_serializable":false}},)"
         R"("generation":{"do_sample":true,"temperature":0.7,"top_k":20,"top_p":0.8,"repetition_penalty":1.05},)"
         R"("tokens":{"pad_token_id":151643,"bos_token_id":151643,"eos_token_id":[151645,151643],"image_token_id":151655},)"
         R"("preprocessing":{"image":{"transforms":[)" + transforms +
         R"(],"outputs":[{"name":"pixel_values","content":"pixels","dtype":"float32"},)"
         R"({"name":"image_grid_thw","content":"grid_dimensions","dtype":"int64"}]}}})";
}

// Constructs a fresh Reader on each iteration and only checks the grammar of one value, so no
// JsonValue is allocated; this is the lower bound the parse figures compare against.
void run_skip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    json::Reader r(text);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  // Bytes per second are counted on the input text, the same basis run_parse and run_typed use.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Builds a full JsonValue tree each iteration and discards it, so the time includes allocating and
// freeing the tree.
void run_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The tree is parsed once before the timed loop, so only serialisation is measured.
void run_write(benchmark::State& state, const std::string& text) {
  const json::JsonValue v = *json::parse(text);
  std::string out;
  for (auto _ : state) {
    // The same output string is cleared and reused, so iterations after the first need not grow a
    // new buffer.
    out.clear();
    json::Writer w(out);
    w.value(v);
    benchmark::DoNotOptimize(out.data());
  }
  // Unlike the readers, the byte count here is the size of the written text from the last
  // iteration, not the input size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Reads the golden document of the metadata tests whole, with the path fixed at build time through
// SABREL_SOURCE_DIR.
std::string golden_metadata() {
  std::ifstream in(SABREL_SOURCE_DIR "/inference-metadata/tests/golden/inference_metadata.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_typed(benchmark::State& state, const std::string& text) {
  // One untimed deserialisation first: if the text does not map onto the typed records, the
  // benchmark reports the error and skips the loop instead of timing fast failures.
  if (auto check = sabrel::metadata::InferenceMetadata::deserialize_from_json(text); !check) {
    state.SkipWithError(check.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto m = sabrel::metadata::InferenceMetadata::deserialize_from_json(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each wrapper builds its text once, outside the timed loop of the run function it calls.
void BM_MetadataTyped(benchmark::State& s) { run_typed(s, metadata_document()); }
void BM_GoldenMetadataSkip(benchmark::State& s) { run_skip(s, golden_metadata()); }
void BM_GoldenMetadataTyped(benchmark::State& s) { run_typed(s, golden_metadata()); }

void BM_ChatRequestSkip(benchmark::State& s) { run_skip(s, chat_request()); }
void BM_ChatRequestParse(benchmark::State& s) { run_parse(s, chat_request()); }
void BM_ChatRequestWrite(benchmark::State& s) { run_write(s, chat_request()); }
void BM_MetadataSkip(benchmark::State& s) { run_skip(s, metadata_document()); }
void BM_MetadataParse(benchmark::State& s) { run_parse(s, metadata_document()); }
void BM_MetadataWrite(benchmark::State& s) { run_write(s, metadata_document()); }

// Registered in this order, so each text's skip, parse and write figures appear together.
BENCHMARK(BM_ChatRequestSkip);
BENCHMARK(BM_ChatRequestParse);
BENCHMARK(BM_ChatRequestWrite);
BENCHMARK(BM_MetadataSkip);
BENCHMARK(BM_MetadataParse);
BENCHMARK(BM_MetadataWrite);
BENCHMARK(BM_MetadataTyped);
BENCHMARK(BM_GoldenMetadataSkip);
BENCHMARK(BM_GoldenMetadataTyped);

}  // namespace

// Supplies main, which parses the benchmark flags and runs the registered benchmarks.
BENCHMARK_MAIN();
