/*
 * Builds the text the show command prints. file_lines renders the resolved paths of a model
 * directory, and metadata_lines renders the capabilities, maximum sequence length, attention
 * settings and quantization settings. Each line goes through label, which pads the name column and
 * ends the line. Optional record fields go through base::option_debug with a formatter for each
 * field, so nested records such as the key-sequence-lengths spec and each quantization override
 * reuse the same small helpers. Only file_lines looks at the file system, and only to check for
 * genai_config.json.
 */
#include "sabrel-cli/show.h"

#include <string_view>
#include <system_error>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace sabrel::cli {
namespace {

using base::option_debug;

std::string number(uint64_t v) { return std::to_string(v); }
// Converts the platform-native form of the path with base::from_utf8_lossy, so a path that is not
// valid UTF-8 is still shown rather than making the line fail.
std::string path_text(const std::filesystem::path& p) { return base::from_utf8_lossy(p.native()); }
std::string text(const std::string& s) { return base::quoted(s); }

void label(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  // Pads names to 17 columns. "tokenizer:" has 10 characters and gets 7 spaces, and "model
  // directory:" has 16 and gets 1. A name of 17 characters or more gets none, so the value would
  // follow it with no gap.
  out.append(name.size() < 17 ? 17 - name.size() : 0, ' ');
  out += value;
  out += '\n';
}

std::string key_sequence_lengths_debug(const metadata::KeySequenceLengthsSpec& k) {
  return "KeySequenceLengthsSpec { scalar_broadcast: " +
         option_debug(k.scalar_broadcast,
                      [](metadata::SequenceLengthScalarBroadcast b) -> std::string {
                        // The switch names the only enumerator. The return after it covers any
                        // other value stored in the enumeration, so the lambda never runs off its
                        // end.
                        switch (b) {
                          case metadata::SequenceLengthScalarBroadcast::UnitBatch: return "UnitBatch";
                        }
                        return "?";
                      }) +
         " }";
}

std::string override_debug(const metadata::QuantizationOverride& o) {
  return "QuantizationOverride { layers: " +
         option_debug(o.layers, [](const std::vector<int32_t>& l) { return base::int_list(l); }) +
         ", component: " + option_debug(o.component, text) + ", precision: " + text(o.precision) + " }";
}

}  // namespace

std::string attention_debug(const metadata::AttentionConfig& a) {
  return "AttentionConfig { attention_type: " + text(a.type) +
         ", num_kv_heads: " + option_debug(a.num_kv_heads, number) +
         ", num_attention_heads: " + option_debug(a.num_attention_heads, number) +
         ", head_dim: " + option_debug(a.head_dim, number) +
         ", sliding_window: " + option_debug(a.sliding_window, number) +
         ", sink_tokens: " + option_debug(a.sink_tokens, number) +
         ", key_sequence_lengths: " + option_debug(a.key_sequence_lengths, key_sequence_lengths_debug) +
         ", fallback_behavior: " + option_debug(a.fallback_behavior, text) + " }";
}

std::string quantization_debug(const metadata::QuantizationIntent& q) {
  // Renders the override list in brackets with ", " between entries. An empty list gives "[]",
  // while an absent one is rendered by option_debug instead.
  auto overrides = [](const std::vector<metadata::QuantizationOverride>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      out += override_debug(list[i]);
    }
    return out + "]";
  };
  return "QuantizationIntent { default: " + option_debug(q.default_, text) +
         ", overrides: " + option_debug(q.overrides, overrides) + " }";
}

std::string file_lines(const engine::ModelFiles& files) {
  std::string out;
  label(out, "model directory:", path_text(files.model_dir));
  label(out, "model file:", path_text(files.model_file));
  label(out, "tokenizer:", path_text(files.tokenizer_file));
  label(out, "metadata:", files.metadata_file ? path_text(*files.metadata_file) : "(none)");
  // The path is built from model_dir rather than taken from ModelFiles. The error_code overload
  // makes a missing or unreadable file simply leave the line out instead of throwing.
  const std::filesystem::path genai = files.model_dir / "genai_config.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(genai, ec)) label(out, "genai config:", path_text(genai));
  if (files.speculator) label(out, "speculator:", "detected");
  return out;
}

std::string metadata_lines(const metadata::InferenceMetadata& m) {
  std::string out;
  if (!m.required_capabilities.empty()) label(out, "capabilities:", base::join(m.required_capabilities, ", "));
  // Both the model section and its max_sequence_length must be present. Each line below is decided
  // on its own, so the result can be empty.
  if (m.model && m.model->max_sequence_length) label(out, "max sequence:", number(*m.model->max_sequence_length));
  if (m.model && m.model->attention) label(out, "attention:", attention_debug(*m.model->attention));
  if (m.quantization) label(out, "quantization:", quantization_debug(*m.quantization));
  return out;
}

}  // namespace sabrel::cli
