/*
 * Names the decoder backends and settles an Auto backend from the SABREL_BACKEND environment
 * variable. The overload without a value reads the variable and passes its bytes to the overload
 * that parses them, which can also be called with a given value.
 */
#include "sabrel-engine/engine_config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace sabrel::engine {

std::string_view decode_backend_name(EngineDecodeBackend backend) {
  switch (backend) {
    case EngineDecodeBackend::Auto: return "Auto";
    case EngineDecodeBackend::Ort: return "Ort";
    case EngineDecodeBackend::Native: return "Native";
  }
  // Reached only for a value outside the enum, such as one cast from an integer.
  return "Auto";
}

base::Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend configured,
                                                         const std::optional<std::string>& raw_env) {
  // An explicit Ort or Native setting ignores the variable, even an invalid one.
  if (configured != EngineDecodeBackend::Auto) return configured;
  if (!raw_env) return EngineDecodeBackend::Auto;
  if (!base::is_valid_utf8(*raw_env))
    return base::fail(fmt::format("failed to read SABREL_BACKEND: environment variable was not valid unicode: {}",
                                  base::quoted(base::from_utf8_lossy(*raw_env))));
  // Surrounding whitespace is trimmed and ASCII case ignored, so " ORT " selects Ort, but the
  // error quotes the untrimmed value.
  std::string value(base::trim_whitespace(*raw_env));
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (value == "auto") return EngineDecodeBackend::Auto;
  if (value == "ort") return EngineDecodeBackend::Ort;
  if (value == "native") return EngineDecodeBackend::Native;
  return base::fail(
      fmt::format("invalid SABREL_BACKEND={}; expected one of: auto, ort, native", base::quoted(*raw_env)));
}

base::Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend configured) {
  // Returns before getenv, so a configured backend never reads the environment.
  if (configured != EngineDecodeBackend::Auto) return configured;
  const char* raw = std::getenv("SABREL_BACKEND");
  return resolve_decode_backend(configured, raw ? std::optional<std::string>(raw) : std::nullopt);
}

}  // namespace sabrel::engine
