/*
 * Turns the SABREL_* environment variables into a RuntimeConfig. Every read goes through an
 * EnvLookup callback, so the same parser runs on the process environment (process_env over
 * std::getenv) or on a test map. runtime_config() builds the snapshot once, in a function-local
 * static. Most settings are accepted only as valid UTF-8, but the library paths and the two argmax
 * switches take the raw bytes. Unusable numbers and attention names come back as raw text on the
 * error side of std::expected, and SABREL_EP_OPTIONS is merged into the named provider requests
 * after the provider list is parsed.
 */
#include "sabrel-runtime-config/runtime_config.h"

#include <charconv>
#include <cstdlib>

#include "lib/base/utf8.h"

namespace sabrel::runtime_config {
namespace {

// The lowering is ASCII only: bytes outside A to Z, including those of multi-byte UTF-8
// characters, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    // An empty input gives one empty piece, and "a,,b" gives "a", "", "b". Callers skip the empty
    // pieces themselves.
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decimal with an optional leading sign, nothing else, within 32 bits.
std::optional<int32_t> parse_i32(std::string_view s) {
  // std::from_chars takes a leading '-' but not '+', so one '+' is stripped here. Text such as
  // "+-1" or "++1" is then refused instead of parsed, while "-0" still reads as 0.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow such as 2147483648 sets ec. Trailing text such as "1 2" leaves ptr short of the end.
  // Both are refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_value(const EnvLookup& lookup, const char* name) {
  std::optional<std::string> raw = lookup(name);
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// The trimmed value. A whitespace-only value counts as unset.
std::optional<std::string> trimmed_nonempty(const EnvLookup& lookup, const char* name) {
  std::optional<std::string> v = utf8_value(lookup, name);
  if (!v) return std::nullopt;
  std::string_view t = base::trim_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A path from the raw bytes, with no UTF-8 check and no trimming. Only an unset or empty variable
// gives none.
std::optional<std::filesystem::path> raw_path(const EnvLookup& lookup, const char* name) {
  std::optional<std::string> raw = lookup(name);
  if (!raw || raw->empty()) return std::nullopt;
  return std::filesystem::path(*raw);
}

PluginProviderRequest parse_plugin(std::string_view rest) {
  PluginProviderRequest req;
  const std::vector<std::string_view> parts = split(rest, '|');
  // parts[0] always exists because split returns at least one piece. It becomes the library, with
  // inner spaces kept.
  req.library = std::string(base::trim_whitespace(parts[0]));
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = base::trim_whitespace(parts[i]);
    const size_t eq = part.find('=');
    // Pieces without '=' are dropped. Keys match case-insensitively.
    if (part.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_whitespace(part.substr(0, eq));
    const std::string_view value = base::trim_whitespace(part.substr(eq + 1));
    const std::string lower = ascii_lower(key);
    if (lower == "device") {
      // An empty value never clears an earlier device or name. A later non-empty one replaces it.
      if (!value.empty()) req.device = std::string(value);
    } else if (lower == "name") {
      if (!value.empty()) req.name = std::string(value);
    } else if (lower.starts_with("opt.")) {
      // The option name comes from the original key, so its case is kept. Empty values are stored,
      // and repeated keys stay in written order.
      const std::string_view option = base::trim_whitespace(key.substr(4));
      if (!option.empty()) req.options.emplace_back(std::string(option), std::string(value));
    }
  }
  return req;
}

std::expected<int32_t, std::string> read_cuda_device(const EnvLookup& lookup) {
  std::optional<std::string> raw = utf8_value(lookup, "SABREL_CUDA_DEVICE");
  // An unset or non-UTF-8 variable falls back to device 0, not to an error.
  if (!raw) return 0;
  std::optional<int32_t> v = parse_i32(base::trim_whitespace(*raw));
  // The error carries the untrimmed raw text, e.g. "  " for a whitespace-only value.
  if (!v || *v < 0) return std::unexpected(*raw);
  return *v;
}

std::expected<CudaAttention, std::string> read_cuda_attention(const EnvLookup& lookup) {
  std::optional<std::string> raw = utf8_value(lookup, "SABREL_CUDA_ATTENTION");
  if (!raw) return CudaAttention::Auto;
  const std::string v = ascii_lower(base::trim_whitespace(*raw));
  // The match runs on the trimmed, lower-cased text, so an empty or whitespace-only value selects
  // Auto.
  if (v.empty() || v == "auto" || v == "default" || v == "optimized") return CudaAttention::Auto;
  if (v == "fused") return CudaAttention::Fused;
  if (v == "unfused") return CudaAttention::Unfused;
  return std::unexpected(*raw);
}

// The outer nullopt means unset or not UTF-8. The inner error holds the raw text when the value is
// not a number or is below 1.
std::optional<std::expected<int32_t, std::string>> read_intra_op_threads(const EnvLookup& lookup) {
  std::optional<std::string> raw = utf8_value(lookup, "SABREL_INTRA_OP_THREADS");
  if (!raw) return std::nullopt;
  std::optional<int32_t> v = parse_i32(base::trim_whitespace(*raw));
  if (!v || *v < 1) return std::unexpected(*raw);
  return *v;
}

bool read_device_argmax(const EnvLookup& lookup) {
  std::optional<std::string> raw = lookup("SABREL_DEVICE_ARGMAX");
  // The raw value is compared with no trimming and no UTF-8 check: only exactly "0" turns it off,
  // so " 0" and "00" stay on.
  return !raw || *raw != "0";
}

bool read_argmax_ctx_sync(const EnvLookup& lookup) {
  std::optional<std::string> raw = lookup("SABREL_ARGMAX_CTX_SYNC");
  // Same rule as device argmax, but an empty value also turns it off.
  return !raw || (!raw->empty() && *raw != "0");
}

}  // namespace

std::string_view cuda_attention_name(CudaAttention a) {
  switch (a) {
    case CudaAttention::Auto: return "Auto";
    case CudaAttention::Fused: return "Fused";
    case CudaAttention::Unfused: return "Unfused";
  }
  // Reached only for values outside the three enumerators.
  return "Auto";
}

bool parse_flag(const std::optional<std::string>& raw) {
  if (!raw || !base::is_valid_utf8(*raw)) return false;
  const std::string v = ascii_lower(base::trim_whitespace(*raw));
  // Only these four words count. "2", "enabled" and the empty text are false.
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<ProviderRequest> parse_provider_list(std::string_view value) {
  std::vector<ProviderRequest> out;
  for (std::string_view piece : split(value, ',')) {
    piece = base::trim_whitespace(piece);
    if (piece.empty()) continue;
    const size_t colon = piece.find(':');
    // The text before the first ':' is trimmed and lower-cased before the "plugin" check, so
    // "Plugin :" matches.
    if (colon != std::string_view::npos && ascii_lower(base::trim_whitespace(piece.substr(0, colon))) == "plugin") {
      out.emplace_back(parse_plugin(piece.substr(colon + 1)));
    } else {
      // Anything that is not a plugin is lower-cased whole, so "cuda:0" stays a single name.
      out.emplace_back(NamedProviderRequest{ascii_lower(piece), {}});
    }
  }
  // When every piece was empty, a single cpu request is used.
  if (out.empty()) out.emplace_back(NamedProviderRequest{"cpu", {}});
  return out;
}

OptionPairs parse_ep_options(std::string_view value) {
  OptionPairs out;
  for (std::string_view piece : split(value, ',')) {
    // Only the first '=' splits a piece, so a value may contain more '='. Pieces without '=' or
    // with an empty key are dropped, and duplicates are kept in order.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_whitespace(piece.substr(0, eq));
    if (key.empty()) continue;
    out.emplace_back(std::string(key), std::string(base::trim_whitespace(piece.substr(eq + 1))));
  }
  return out;
}

RuntimeConfig read_runtime_config(const EnvLookup& lookup) {
  RuntimeConfig c;
  std::optional<std::string> ep = utf8_value(lookup, "SABREL_EP");
  // An unset or non-UTF-8 SABREL_EP parses as empty text, which yields the default cpu request.
  // That request then also receives the options below.
  c.execution_providers = parse_provider_list(ep ? std::string_view(*ep) : std::string_view());
  if (std::optional<std::string> opts = utf8_value(lookup, "SABREL_EP_OPTIONS")) c.ep_options = parse_ep_options(*opts);
  // Plugin entries keep only their inline opt. pairs. The shared options go to named requests,
  // applied in list order.
  for (ProviderRequest& req : c.execution_providers) {
    if (auto* named = std::get_if<NamedProviderRequest>(&req)) {
      for (const auto& [k, v] : c.ep_options) named->options[k] = v;  // the last occurrence wins
    }
  }
  c.cuda_device = read_cuda_device(lookup);
  c.cuda_attention = read_cuda_attention(lookup);
  c.intra_op_threads = read_intra_op_threads(lookup);
  c.webgpu_validation = parse_flag(lookup("SABREL_WEBGPU_VALIDATION"));
  c.webgpu_graph_capture = parse_flag(lookup("SABREL_WEBGPU_GRAPH_CAPTURE"));
  c.cuda_graph = parse_flag(lookup("SABREL_CUDA_GRAPH"));
  c.device_kv = parse_flag(lookup("SABREL_DEVICE_KV"));
  c.shared_kv_present_binding = parse_flag(lookup("SABREL_SHARED_KV_PRESENT_BINDING"));
  c.device_argmax = read_device_argmax(lookup);
  c.argmax_ctx_sync = read_argmax_ctx_sync(lookup);
  c.metal_ep_library = raw_path(lookup, "SABREL_METAL_EP_LIB");
  // SABREL_MLX_EP_LIBRARY is read only when SABREL_METAL_EP_LIB is unset or empty.
  if (!c.metal_ep_library) c.metal_ep_library = raw_path(lookup, "SABREL_MLX_EP_LIBRARY");
  c.ep_library = raw_path(lookup, "SABREL_EP_LIBRARY");
  c.ep_name = trimmed_nonempty(lookup, "SABREL_EP_NAME");
  c.ep_device = trimmed_nonempty(lookup, "SABREL_EP_DEVICE");
  // The comparison is untrimmed and case-sensitive, so " 1" and "TRUE" leave profiling off.
  if (std::optional<std::string> p = utf8_value(lookup, "SABREL_PROFILE")) c.profile = *p == "1" || *p == "yes" || *p == "true";
  // Any non-empty UTF-8 value, even "0", turns tracing on and is kept as given.
  if (std::optional<std::string> t = utf8_value(lookup, "SABREL_TRACE"); t && !t->empty()) c.trace = std::move(t);
  return c;
}

namespace {
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

RuntimeConfig read_runtime_config() { return read_runtime_config(process_env); }

const RuntimeConfig& runtime_config() {
  static const RuntimeConfig snapshot = read_runtime_config();  // once, under the static-init guard
  return snapshot;
}

// Reads the live environment on every call, unlike the snapshot.
bool env_flag(const char* name) { return parse_flag(process_env(name)); }

}  // namespace sabrel::runtime_config
