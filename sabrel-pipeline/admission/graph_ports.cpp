/*
 * Reduces a component's ONNX model to its port facts. The file is loaded as text or binary by
 * extension, and inputs are read from the retained protobuf record as the file declares them.
 * Outputs are read from the loaded graph after its shape inference, and inputs with a same-named
 * initializer are marked as having a built-in default. A table of aliases plus the canonical names
 * from `genai::onnx_dtype_name` gives the one vocabulary used both to parse metadata dtypes and to
 * print them. Most failures are built by `component_admission_error`, with the path rendered as
 * lossy UTF-8 so any path can be printed.
 */
#include "sabrel-pipeline/admission/graph_ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::pipeline {

namespace {

std::string path_text(const std::filesystem::path& path) { return base::from_utf8_lossy(path.native()); }

// The text after the last '.' of the file name is "textproto", in any case.
bool is_textproto(const std::filesystem::path& path) {
  // For example, "unet.TextProto" has the extension "TextProto" and matches. "a.textproto.bak" has
  // "bak" and does not, nor does a name without a dot.
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  constexpr std::string_view kExt = "textproto";
  if (ext.size() != kExt.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    // The case folding is ASCII only and does not depend on the locale.
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != kExt[i]) return false;
  }
  return true;
}

// A binary model goes straight to `load_onnx_graph`. A textproto is read whole, checked for valid
// UTF-8, then parsed, and each step's failure carries its own reason.
ort::OrtResult<onnx_std::Model> load_component_model(std::string_view component, const std::filesystem::path& path) {
  if (!is_textproto(path)) {
    auto model = onnx_std::load_onnx_graph(path);
    if (!model) {
      return ort::fail(component_admission_error(
          component, path, "the ONNX model could not be loaded: " + model.error().to_string()));
    }
    return std::move(*model);
  }
  auto text = base::read_file(path.string());
  if (!text) {
    return ort::fail(component_admission_error(
        component, path, "the ONNX textproto could not be read: " + base::os_error_text(text.error())));
  }
  if (!base::is_valid_utf8(*text)) {
    return ort::fail(component_admission_error(
        component, path, "the ONNX textproto could not be read: stream did not contain valid UTF-8"));
  }
  auto model = onnx_std::load_text_proto_model(*text);
  if (!model) {
    return ort::fail(component_admission_error(
        component, path, "the ONNX textproto could not be parsed: " + model.error().to_string()));
  }
  return std::move(*model);
}

struct DtypeNames {
  onnx_ir::DType dtype;
  std::array<std::string_view, 3> aliases;
};

// Each entry holds up to three aliases, and unused slots are empty views that `parse_dtype_name`
// skips. String and the complex types have no alias.
constexpr std::array<DtypeNames, 26> kAliases = {{
    {onnx_ir::DType::Float32, {"f32", "fp32", "float"}},
    {onnx_ir::DType::Uint8, {"u8"}},
    {onnx_ir::DType::Int8, {"i8"}},
    {onnx_ir::DType::Uint16, {"u16"}},
    {onnx_ir::DType::Int16, {"i16"}},
    {onnx_ir::DType::Int32, {"i32"}},
    {onnx_ir::DType::Int64, {"i64"}},
    {onnx_ir::DType::String, {}},
    {onnx_ir::DType::Bool, {"boolean"}},
    {onnx_ir::DType::Float16, {"f16", "fp16"}},
    {onnx_ir::DType::Float64, {"f64", "fp64", "double"}},
    {onnx_ir::DType::Uint32, {"u32"}},
    {onnx_ir::DType::Uint64, {"u64"}},
    {onnx_ir::DType::Complex64, {}},
    {onnx_ir::DType::Complex128, {}},
    {onnx_ir::DType::BFloat16, {"bf16"}},
    {onnx_ir::DType::Float8E4M3FN, {"fp8_e4m3fn"}},
    {onnx_ir::DType::Float8E4M3FNUZ, {"fp8_e4m3fnuz"}},
    {onnx_ir::DType::Float8E5M2, {"fp8_e5m2"}},
    {onnx_ir::DType::Float8E5M2FNUZ, {"fp8_e5m2fnuz"}},
    {onnx_ir::DType::Uint4, {"u4"}},
    {onnx_ir::DType::Int4, {"i4"}},
    {onnx_ir::DType::Float4E2M1, {"fp4_e2m1"}},
    {onnx_ir::DType::Float8E8M0, {"fp8_e8m0"}},
    {onnx_ir::DType::Uint2, {"u2"}},
    {onnx_ir::DType::Int2, {"i2"}},
}};

}  // namespace

// A code the genai table does not name prints as "undefined".
std::string_view dtype_name(onnx_ir::DType dtype) {
  return genai::onnx_dtype_name(onnx_ir::dtype_code(dtype)).value_or("undefined");
}

// For example, " BF16 \n" is trimmed to "BF16", folded to "bf16" and matches BFloat16's alias.
// Undefined has no table entry, so "undefined" names none.
std::optional<onnx_ir::DType> parse_dtype_name(std::string_view text) {
  std::string folded(base::trim_whitespace(text));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // This rejects an all-blank text before the table walk, and since empty alias slots are skipped,
  // nothing can match an empty string.
  if (folded.empty()) return std::nullopt;
  for (const DtypeNames& entry : kAliases) {
    // Entries are tried in table order with the canonical name first, and the first hit wins.
    if (folded == pipeline::dtype_name(entry.dtype)) return entry.dtype;
    for (std::string_view alias : entry.aliases)
      if (!alias.empty() && folded == alias) return entry.dtype;
  }
  return std::nullopt;
}

ort::OrtError component_admission_error(std::string_view component, const std::filesystem::path& model_path,
                                        std::string_view reason) {
  return ort::OrtError::invalid_argument(fmt::format(
      "package admission rejected component '{}': {} at model path '{}'. How to fix: regenerate the package with a "
      "valid ONNX graph and native sidecar for component '{}'",
      component, reason, path_text(model_path), component));
}

ort::OrtResult<ComponentGraphPorts> inspect_component_graph(std::string_view component,
                                                            const std::filesystem::path& model_path) {
  auto model = load_component_model(component, model_path);
  if (!model) return std::unexpected(std::move(model.error()));
  return inspect_loaded_model(component, model_path, *model);
}

ort::OrtResult<ComponentGraphPorts> inspect_loaded_model(std::string_view component,
                                                         const std::filesystem::path& model_path,
                                                         const onnx_std::Model& model) {
  // Inputs come from the reconstructed record because it keeps the declared types and the
  // initializer list.
  auto record = model.to_model_proto();
  if (!record) {
    return ort::fail(component_admission_error(
        component, model_path, "the retained ONNX protobuf could not be inspected: " + record.error().to_string()));
  }
  if (!record->has_graph())
    return ort::fail(component_admission_error(component, model_path, "the retained ONNX protobuf has no graph"));
  const onnx::GraphProto& graph = record->graph();
  // An empty name cannot be bound or referenced by an endpoint, so one unnamed port refuses the
  // component. These two messages are written out in full rather than through
  // `component_admission_error`.
  const auto unnamed = [](const auto& ports) {
    return std::any_of(ports.begin(), ports.end(), [](const onnx::ValueInfoProto& p) { return p.name().empty(); });
  };
  if (unnamed(graph.input())) {
    return ort::invalid_argument(fmt::format(
        "package admission rejected component '{}': an ONNX graph input is unnamed at model path '{}', so the "
        "pipeline cannot bind it. How to fix: regenerate the graph with explicit input names and a matching native "
        "sidecar",
        component, path_text(model_path)));
  }
  if (unnamed(graph.output())) {
    return ort::invalid_argument(fmt::format(
        "package admission rejected component '{}': an ONNX graph output is unnamed at model path '{}', so dataflow "
        "cannot reference it. How to fix: regenerate the graph with explicit output names and a matching native "
        "sidecar",
        component, path_text(model_path)));
  }
  // These views point into `record`, which outlives the set.
  std::set<std::string_view> initializers;
  for (const onnx::TensorProto& t : graph.initializer()) initializers.insert(t.name());

  ComponentGraphPorts ports;
  for (const onnx::ValueInfoProto& input : graph.input()) {
    // An input with a same-named initializer still gets its full signature, and it is additionally
    // marked as defaulted.
    if (initializers.contains(input.name())) ports.initialized_inputs.insert(input.name());
    if (!input.has_type() || !input.type().has_tensor_type()) {
      return ort::fail(component_admission_error(
          component, model_path, fmt::format("ONNX graph input '{}' does not declare a tensor type", input.name())));
    }
    const onnx::TypeProto::Tensor& tensor = input.type().tensor_type();
    const std::optional<onnx_ir::DType> dtype = onnx_ir::dtype_from_onnx(tensor.elem_type());
    if (!dtype) {
      return ort::fail(component_admission_error(
          component, model_path,
          fmt::format("ONNX graph input '{}' declares unsupported tensor dtype {}", input.name(), tensor.elem_type())));
    }
    PortSignature port{{}, *dtype};
    if (tensor.has_shape()) {
      for (const onnx::TensorShapeProto::Dimension& d : tensor.shape().dim()) {
        // A negative value or a symbolic dimension becomes dynamic, so [1, "seq", 768] gives fixed
        // 1, dynamic, fixed 768. A missing shape leaves `dims` empty.
        port.dims.push_back(d.has_dim_value() && d.dim_value() >= 0 ? PortDim::fixed(d.dim_value())
                                                                    : PortDim::dynamic());
      }
    }
    // Duplicate input names keep the last declaration.
    ports.inputs.insert_or_assign(input.name(), std::move(port));
  }
  const onnx_ir::Graph& loaded = model.graph;
  // Output dimensions with no known extent after shape inference become dynamic.
  for (const onnx_ir::ValueId id : loaded.outputs) {
    const onnx_ir::Value& value = loaded.value(id);
    PortSignature port{{}, value.dtype};
    port.dims.reserve(value.shape.size());
    for (const onnx_ir::Dim& d : value.shape)
      port.dims.push_back(d.is_known() ? PortDim::fixed(d.extent) : PortDim::dynamic());
    // A value without a name is stored under the empty key.
    ports.outputs.insert_or_assign(value.name.value_or(std::string()), std::move(port));
  }
  return ports;
}

}  // namespace sabrel::pipeline
