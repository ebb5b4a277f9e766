// A fixture model loaded for a benchmark: warnings and worse logged only, on
// the CPU with one intra-op thread, so that figures count the engine's own
// work on one core rather than ONNX Runtime's thread pool.
#pragma once

#include <memory>
#include <string>

#include "lib/base/log.h"
#include "sabrel-engine/engine.h"

namespace sabrel::bench {

// Session options for one intra-op thread on the CPU; the first call also
// quiets logging to warnings and worse.
inline ort::SessionConfig one_thread_session() {
  static const bool quiet = [] {
    if (auto filter = base::log::Filter::parse("warn"))
      base::log::install(*filter, std::make_shared<base::log::StdoutSink>(false));
    return true;
  }();
  (void)quiet;
  ort::SessionConfig session = ort::SessionConfig::make_default();
  session.intra_op_threads = 1;
  return session;
}

inline base::Result<engine::Engine> load_fixture_engine(const std::string& dir) {
  engine::EngineConfig config;
  config.decode_backend = engine::EngineDecodeBackend::Ort;
  return engine::Engine::load_with_session_config(dir, std::move(config), one_thread_session());
}

}  // namespace sabrel::bench
