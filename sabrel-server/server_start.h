// The serve routine: turns the `serve` options into a running HTTP server.
//
// It fixes the node id, builds the server configuration, reads the one model
// source into model specs, builds the shared state (loading the eager models
// on the calling thread), logs "starting sabrel server" with the address and
// the default model, binds the listener, builds the router and serves on an
// event loop with one thread per hardware thread. It returns only with a
// start-up error: the model source, a validation message, a model load, or
// the operating system's bind error text, or a connection limit out of range. There is no shutdown path: the
// server runs until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "sabrel-server/server_config.h"

namespace sabrel::server {

struct ListenAddress {
  std::string ip;  // IPv4 or IPv6 literal, without brackets
  uint32_t scope_id = 0;
  uint16_t port = 0;
  std::string text;  // as logged: "127.0.0.1:8080", "[::1]:8080"
};

struct ServeOptions {
  // The model source: exactly one is set (the command line enforces it);
  // examined in this order.
  std::optional<std::filesystem::path> model;
  std::optional<std::string> model_id;  // only used with `model`
  std::optional<std::filesystem::path> models_dir;
  std::optional<std::filesystem::path> models_config;
  // Taken unchanged when given; else the default node id.
  std::optional<std::string> node_id;
  ListenAddress addr;
  // Everything else the server is configured with; its `node_id` is set
  // from `node_id` above.
  ServerConfig config;
  // Connection limits of the HTTP server (each 1 to 86400 seconds, and at
  // least one connection).
  uint64_t header_timeout_secs = 10;
  uint64_t keep_alive_timeout_secs = 60;
  uint64_t max_connections = 512;
};

base::Result<void> serve(ServeOptions options);

}  // namespace sabrel::server
