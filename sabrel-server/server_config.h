// The validated configuration of a running server.
//
// The serve routine fills it from its options and checks the bounds below
// once; from then on the record is read-only. It is copied whole (the
// application state owns one copy, the model registry shares another), and
// every model load builds its engine or pipeline from its own copy of
// `engine_config`. Plain data; safe to read from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sabrel-engine/engine_config.h"

namespace sabrel::server {

struct ServerConfig {
  // Reported by the status answer.
  std::string node_id;
  // The cap on a request's max_tokens; greater than zero.
  size_t max_output_tokens = 4096;
  // The bound of the session store; greater than zero.
  size_t max_sessions = 256;
  // Places in every driver's request channel, and its admission permits;
  // greater than zero.
  size_t max_queue_depth = 256;
  bool enable_debug_endpoints = false;
  bool enable_admin_endpoints = false;
  // Whether image URLs may be fetched from loopback, private, link-local,
  // unique-local and unspecified addresses; off, such fetches are refused.
  bool allow_private_media_urls = false;
  // The most models kept loaded; none = no bound. Greater than zero when set.
  std::optional<size_t> max_loaded_models;
  // The template every model's engine or pipeline is built from.
  engine::EngineConfig engine_config;
};

}  // namespace sabrel::server
