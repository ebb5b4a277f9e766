// Per-request and per-token costs of the HTTP API records.
//
// Reading a chat request is done once per request on a worker thread; an
// image sent inline as a data URI makes the body large, and its text is
// buffered once more than a plain string field because the content field has
// several forms. The baseline for both reads is the generic JSON tree parse of
// the same body (`json::parse`), measured in the same run. Writing one
// streamed content chunk happens once per generated token.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/json/reader.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/chunks.h"

namespace {

std::string chat_body(size_t image_bytes) {
  std::string body =
      R"({"model":"demo","messages":[{"role":"system","content":"You are a helpful assistant."},)"
      R"({"role":"user","content":[{"type":"text","text":"What is in this picture?"})";
  if (image_bytes > 0) {
    body += R"(,{"type":"image_url","image_url":{"url":"data:image/png;base64,)";
    body.append(image_bytes, 'A');
    body += R"("}})";
  }
  body +=
      R"(]}],"max_tokens":128,"temperature":0.7,"top_p":0.9,"stream":true,"stop":["\n\n","</s>"],)"
      R"("tools":[{"type":"function","function":{"name":"lookup","description":"Look a word up.",)"
      R"("parameters":{"type":"object","properties":{"word":{"type":"string"}},"required":["word"]}}}],)"
      R"("tool_choice":"auto"})";
  return body;
}

void BM_ReadChatRequest(benchmark::State& state) {
  const std::string body = chat_body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = sabrel::server::read_chat_completion_request(body);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadChatRequest)->Arg(0)->Arg(1 << 20);

void BM_ParseTreeBaseline(benchmark::State& state) {
  const std::string body = chat_body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseTreeBaseline)->Arg(0)->Arg(1 << 20);

void BM_ChatContentChunk(benchmark::State& state) {
  const std::string id = "chatcmpl-1765701234";
  const std::string model = "demo";
  for (auto _ : state) {
    sabrel::server::ChatCompletionChunk chunk{id, 1765701234, model, {}};
    chunk.choices.push_back({0, {std::nullopt, std::string(" piece"), std::nullopt}, std::nullopt, std::nullopt});
    std::string out;
    out.reserve(128);
    chunk.serialize(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ChatContentChunk);


}  // namespace

BENCHMARK_MAIN();
