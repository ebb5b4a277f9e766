// Peak memory of chat requests whose images are too large to decode together.
//
// Model: pipeline_vlm (tests/fixtures/gen_pipeline_packages.py), loaded in
// this process as the server loads it, image URLs allowed to reach the
// loopback interface. Image: rgb_4096x4096_black.png (tests/fixtures/
// gen_media.py), 48,935 bytes on the wire, 50,331,648 bytes decoded. Each
// iteration sends one request through the chat route's handler and waits for
// its answer:
//
//   Urls/60       60 image URLs of that image, served by a local HTTP server
//   DataUris/30   30 data URIs of it (a body of 1.96 MB)
//
// Counters: "status", the answer's HTTP status; "peak_mb", the process's
// peak resident memory during the request (VmHWM, reset through
// /proc/self/clear_refs before it); "before_mb", the resident memory before
// it, the model and the host server included, as the baseline.
//
//   build-bench/bench/bench_image_requests
//
// Measured 2026-12-15 on 8 shared AMD EPYC cores at 2.1 GHz (load average
// 15 from other builds), a RelWithDebInfo build, resident memory before each
// request 50 to 58 MB:
//                  every image decoded first        headers summed first
//   Urls/60        400 after 56.6 s, peak 2,985 MB  400 after 44 ms, peak 56 MB
//   DataUris/30    200 after 25.5 s, peak 1,553 MB  400 after 41 ms, peak 64 MB
// (Before, sixty images fail only on the prompt length their tokens need;
// thirty fit it and were answered, after 1.4 GB of pixels were decoded.)
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/http/server.h"
#include "sabrel-server/routes/chat.h"
#include "sabrel-server/server_state.h"

namespace {

using namespace sabrel;

void die(const std::string& what) {
  std::fprintf(stderr, "image requests bench: %s\n", what.c_str());
  std::exit(1);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value of /proc/self/status in megabytes ("VmHWM", "VmRSS").
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0.0;
}

// The model, and a local server of the image.
struct World {
  World() {
    if (auto filter = base::log::Filter::parse("warn"))
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    image = file_bytes(std::string(SABREL_FIXTURE_DIR) + "/media/rgb_4096x4096_black.png");
    server::ServerConfig config;
    config.node_id = "bench";
    config.allow_private_media_urls = true;
    auto built = server::build_server_state(
        {server::ModelSpec{"vlm", std::string(SABREL_FIXTURE_DIR) + "/pipeline_vlm", true}}, std::move(config));
    if (!built) die(built.error().to_string());
    state = std::make_unique<server::AppState>(std::move(*built));
    http::Router router;
    router.route_sync("GET", "/big.png", [this](http::Request&) { return http::Response{200, {}, image, nullptr}; });
    auto bound = http::Server::bind("127.0.0.1", 0);
    if (!bound) die(bound.error().to_string());
    host = std::make_unique<http::Server>(std::move(*bound));
    origin = "http://127.0.0.1:" + std::to_string(host->port());
    serving = std::thread([this, r = std::move(router)]() mutable { host->serve(std::move(r), 1); });
  }
  ~World() {
    host->stop();
    serving.join();
  }

  std::string image;
  std::unique_ptr<server::AppState> state;
  std::unique_ptr<http::Server> host;
  std::string origin;
  std::thread serving;
};

World& world() {
  static World w;
  return w;
}

std::string chat_body(const std::string& url, int count) {
  std::string placeholders;
  for (int i = 0; i < count; ++i) placeholders += "<|image|>";
  std::string body = R"({"model":"vlm","max_tokens":12,"messages":[{"role":"user","content":[{"type":"text","text":")" +
                     placeholders + R"(Describe the image"})";
  for (int i = 0; i < count; ++i) body += R"(,{"type":"image_url","image_url":{"url":")" + url + R"("}})";
  return body + "]}]}";
}

uint16_t send(const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = "/v1/chat/completions";
  request.headers.set("content-type", "application/json");
  request.body = body;
  auto answer = std::make_shared<std::promise<uint16_t>>();
  auto got = answer->get_future();
  server::chat_completions(*world().state, std::move(request),
                           http::Responder([answer](http::Response r) { answer->set_value(r.status); }));
  return got.get();
}

void run(benchmark::State& state, const std::string& body) {
  double before = 0, peak = 0;
  uint16_t status = 0;
  for (auto _ : state) {
    before = status_mb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    status = send(body);
    peak = status_mb("VmHWM");
  }
  state.counters["status"] = status;
  state.counters["before_mb"] = before;
  state.counters["peak_mb"] = peak;
}

void BM_Urls(benchmark::State& state) {
  run(state, chat_body(world().origin + "/big.png", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Urls)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataUris(benchmark::State& state) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(world().image.data()), world().image.size());
  run(state, chat_body("data:image/png;base64," + base::base64_encode(bytes), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DataUris)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
