// Driving route handlers without a socket: a server state over fixture
// packages, a request with a JSON body, and the answer (a streamed body read
// to its end while the handler's thread keeps producing it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/message.h"
#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "sabrel-server/server_state.h"
#include "sabrel-server/tests/server_test_support.h"

namespace sabrel::server::testing {

inline AppState make_state(std::vector<ModelSpec> specs, ServerConfig config = {}) {
  if (config.node_id.empty()) config.node_id = "test-node";
  auto state = build_server_state(std::move(specs), std::move(config));
  if (!state) ADD_FAILURE() << state.error().to_string();
  return std::move(*state);
}

inline ModelSpec fixture_spec(std::string id, std::string_view package, bool eager = true) {
  return ModelSpec{std::move(id), fixture_package(package), eager};
}

inline std::string demo_answer() {
  std::ifstream in(fixture_package("demo") / "expected_answer.txt");
  std::string line;
  std::getline(in, line);
  return line;
}

inline http::Request json_request(std::string method, std::string target, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

struct Answer {
  uint16_t status = 0;
  http::Headers headers;
  std::string body;  // the streamed body read to its end, for a stream
  bool streamed = false;

  json::JsonValue json() const {
    auto v = json::parse(body);
    if (!v) ADD_FAILURE() << "not JSON: " << body;
    return v ? std::move(*v) : json::JsonValue();
  }
  // The data lines of a server-sent event body, in order.
  std::vector<std::string> data_lines() const {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
    return out;
  }
};

// Calls `handler` (which may answer from another thread, then keep streaming)
// and waits for its answer; a streamed body is read until its producer ends.
template <class Handler>
Answer call(Handler&& handler, http::Request request) {
  auto promise = std::make_shared<std::promise<http::Response>>();
  auto future = promise->get_future();
  http::Responder responder([promise](http::Response r) { promise->set_value(std::move(r)); });
  std::thread worker([&handler, request = std::move(request), responder = std::move(responder)]() mutable {
    handler(std::move(request), std::move(responder));
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    worker.detach();
    return {};
  }
  http::Response response = future.get();
  Answer a{response.status, response.headers, std::move(response.body), false};
  if (response.stream) {
    a.streamed = true;
    while (auto piece = response.stream->recv()) a.body += *piece;
  }
  worker.join();
  return a;
}

// The driver never waits for a reader: when a request's 16-place event
// channel is full it stops delivering to it, and the answer reports
// "generation stream ended before result" (or, on the single-request path,
// the engine's "stream receiver closed"). The test models generate in
// microseconds, so on a loaded machine a reader that is descheduled briefly
// can lose a request that way; such answers are asked again (a few times)
// instead of being taken for the route's fault.
template <class Once>
Answer until_delivered(Once&& once) {
  Answer a;
  for (int attempt = 0; attempt < 8; ++attempt) {
    a = once();
    if (a.body.find("generation stream ended before result") == std::string::npos &&
        a.body.find("generation failed: stream receiver closed") == std::string::npos)
      break;
  }
  return a;
}

}  // namespace sabrel::server::testing
