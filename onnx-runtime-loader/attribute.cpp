// Conversion of node attributes into the graph representation.
#include <cmath>

#include <fmt/format.h>

#include "onnx-runtime-loader/graph_builder.h"
#include "onnx-runtime-loader/onnx.pb.h"

namespace onnx_loader {

using onnx_ir::Attribute;
using onnx_ir::DType;
using onnx_ir::TypeInfo;
using AK = Attribute::Kind;

namespace {

// Converts the elements in order and stops at the first failure, returning that error and dropping
// everything converted so far. An empty input gives an empty vector.
template <class Out, class In, class F>
std::expected<std::vector<Out>, LoadError> convert_all(const In& items, F&& convert) {
  std::vector<Out> out;
  out.reserve(static_cast<size_t>(items.size()));
  for (const auto& item : items) {
    auto r = convert(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Lifts a conversion result into the optional attribute that convert_attribute returns, passing
// any error through unchanged. Graph attributes are stored boxed, so a converted graph is moved
// into a Box first.
template <AK K, class T>
std::expected<std::optional<Attribute>, LoadError> wrap(std::expected<T, LoadError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (K == AK::Graph) {
    return Attribute::make<K>(base::Box<onnx_ir::Graph>(std::move(*r)));
  } else {
    return Attribute::make<K>(std::move(*r));
  }
}

std::vector<std::string> copy_strings(const google::protobuf::RepeatedPtrField<std::string>& s) {
  return std::vector<std::string>(s.begin(), s.end());
}

}  // namespace

// The element type code is mapped first, and an unknown code fails with the tensor's name in the
// message. Negative dims are clamped to 0, so dims {2, -1} become {2, 0}, and decode_tensor_data
// reads the payload against the clamped dims.
std::expected<onnx_ir::TensorData, LoadError> convert_attribute_tensor(const onnx::TensorProto& t) {
  auto dtype = onnx_ir::dtype_from_onnx(t.data_type());
  if (!dtype) return std::unexpected(LoadError::unsupported_data_type(t.data_type(), fmt::format("attribute tensor '{}'", t.name())));
  std::vector<uint64_t> dims;
  dims.reserve(static_cast<size_t>(t.dims_size()));
  for (int64_t d : t.dims()) dims.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
  return decode_tensor_data(t, *dtype, std::move(dims));
}

// Values are checked and converted before indices, so a sparse tensor that lacks both reports
// missing values. Both parts go through the attribute-tensor path, and the dense dims are clamped
// at 0 the same way.
std::expected<onnx_ir::SparseTensorData, LoadError> convert_sparse_tensor(const onnx::SparseTensorProto& s) {
  if (!s.has_values()) return std::unexpected(LoadError::graph_build("sparse tensor is missing values"));
  auto values = convert_attribute_tensor(s.values());
  if (!values) return std::unexpected(std::move(values.error()));
  if (!s.has_indices()) return std::unexpected(LoadError::graph_build("sparse tensor is missing indices"));
  auto indices = convert_attribute_tensor(s.indices());
  if (!indices) return std::unexpected(std::move(indices.error()));
  onnx_ir::SparseTensorData out{std::move(*values), std::move(*indices), {}};
  for (int64_t d : s.dims()) out.dims.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
  return out;
}

// Recurses through sequence, map and optional types. The graph is passed down only so that tensor
// shapes can be converted by convert_shape_dims against it.
std::expected<TypeInfo, LoadError> convert_type_proto(const onnx::TypeProto& type, onnx_ir::Graph& graph) {
  // A missing nested element type becomes the default type instead of an error, so a sequence with
  // no elem_type still converts.
  auto nested = [&](bool present, const onnx::TypeProto& inner) -> std::expected<TypeInfo, LoadError> {
    if (!present) return TypeInfo::default_type();
    return convert_type_proto(inner, graph);
  };
  switch (type.value_case()) {
    case onnx::TypeProto::kTensorType: {
      const auto& t = type.tensor_type();
      auto dtype = onnx_ir::dtype_from_onnx(t.elem_type());
      if (!dtype) return std::unexpected(LoadError::unsupported_data_type(t.elem_type(), "type-proto attribute (tensor)"));
      // An absent shape field gives an empty dims list.
      return TypeInfo::tensor(*dtype, t.has_shape() ? convert_shape_dims(graph, t.shape().dim()) : std::vector<onnx_ir::Dim>{});
    }
    case onnx::TypeProto::kSequenceType: {
      auto elem = nested(type.sequence_type().has_elem_type(), type.sequence_type().elem_type());
      if (!elem) return std::unexpected(std::move(elem.error()));
      return TypeInfo::sequence(std::move(*elem));
    }
    case onnx::TypeProto::kMapType: {
      const auto& m = type.map_type();
      auto key = onnx_ir::dtype_from_onnx(m.key_type());
      if (!key) return std::unexpected(LoadError::unsupported_data_type(m.key_type(), "type-proto attribute (map key)"));
      auto value = nested(m.has_value_type(), m.value_type());
      if (!value) return std::unexpected(std::move(value.error()));
      return TypeInfo::map(*key, std::move(*value));
    }
    case onnx::TypeProto::kOptionalType: {
      auto elem = nested(type.optional_type().has_elem_type(), type.optional_type().elem_type());
      if (!elem) return std::unexpected(std::move(elem.error()));
      return TypeInfo::optional(std::move(*elem));
    }
    case onnx::TypeProto::kSparseTensorType: {
      const auto& t = type.sparse_tensor_type();
      auto dtype = onnx_ir::dtype_from_onnx(t.elem_type());
      if (!dtype) {
        return std::unexpected(LoadError::unsupported_data_type(t.elem_type(), "type-proto attribute (sparse tensor)"));
      }
      return TypeInfo::sparse_tensor(*dtype,
                                     t.has_shape() ? convert_shape_dims(graph, t.shape().dim()) : std::vector<onnx_ir::Dim>{});
    }
    // An unset or unrecognised type case yields the default type rather than failing.
    default: return TypeInfo::default_type();
  }
}

// The declared type decides which field is read. A declared tensor, graph, sparse tensor or
// type-proto attribute without its payload gives nullopt rather than an error; errors come only
// from nested conversions.
std::expected<std::optional<Attribute>, LoadError> convert_attribute(const onnx::AttributeProto& a, onnx_ir::Graph& graph) {
  auto type_of = [&](const onnx::TypeProto& t) { return convert_type_proto(t, graph); };
  switch (a.type()) {
    case onnx::AttributeProto::FLOAT: return Attribute::make<AK::Float>(a.f());
    case onnx::AttributeProto::INT: return Attribute::make<AK::Int>(a.i());
    case onnx::AttributeProto::STRING: return Attribute::make<AK::String>(a.s());
    case onnx::AttributeProto::TENSOR:
      if (!a.has_t()) return std::nullopt;
      return wrap<AK::Tensor>(convert_attribute_tensor(a.t()));
    case onnx::AttributeProto::GRAPH:
      if (!a.has_g()) return std::nullopt;
      return wrap<AK::Graph>(convert_subgraph(a.g()));
    case onnx::AttributeProto::FLOATS: return Attribute::make<AK::Floats>(std::vector<float>(a.floats().begin(), a.floats().end()));
    case onnx::AttributeProto::INTS: return Attribute::make<AK::Ints>(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
    case onnx::AttributeProto::STRINGS: return Attribute::make<AK::Strings>(copy_strings(a.strings()));
    case onnx::AttributeProto::TENSORS:
      // The first tensor that fails to convert aborts the whole list.
      return wrap<AK::Tensors>(convert_all<onnx_ir::TensorData>(a.tensors(), convert_attribute_tensor));
    case onnx::AttributeProto::GRAPHS: return wrap<AK::Graphs>(convert_all<onnx_ir::Graph>(a.graphs(), convert_subgraph));
    case onnx::AttributeProto::SPARSE_TENSOR:
      if (!a.has_sparse_tensor()) return std::nullopt;
      return wrap<AK::SparseTensor>(convert_sparse_tensor(a.sparse_tensor()));
    case onnx::AttributeProto::SPARSE_TENSORS:
      return wrap<AK::SparseTensors>(convert_all<onnx_ir::SparseTensorData>(a.sparse_tensors(), convert_sparse_tensor));
    case onnx::AttributeProto::TYPE_PROTO:
      if (!a.has_tp()) return std::nullopt;
      return wrap<AK::TypeProto>(convert_type_proto(a.tp(), graph));
    // type_of binds the graph so that convert_all can call a one-argument converter.
    case onnx::AttributeProto::TYPE_PROTOS: return wrap<AK::TypeProtos>(convert_all<TypeInfo>(a.type_protos(), type_of));
    default: break;
  }
  // Undefined or unknown type: inferred from the fields present.
  if (a.has_g()) return wrap<AK::Graph>(convert_subgraph(a.g()));
  if (a.graphs_size() > 0) return wrap<AK::Graphs>(convert_all<onnx_ir::Graph>(a.graphs(), convert_subgraph));
  if (a.has_t()) return wrap<AK::Tensor>(convert_attribute_tensor(a.t()));
  if (a.floats_size() > 0) return Attribute::make<AK::Floats>(std::vector<float>(a.floats().begin(), a.floats().end()));
  if (a.ints_size() > 0) return Attribute::make<AK::Ints>(std::vector<int64_t>(a.ints().begin(), a.ints().end()));
  if (a.strings_size() > 0) return Attribute::make<AK::Strings>(copy_strings(a.strings()));
  if (!a.s().empty()) return Attribute::make<AK::String>(a.s());
  // Zero scalars cannot be told apart from unset ones, so an untyped attribute holding only i == 0
  // and f == 0 yields nullopt.
  if (a.i() != 0) return Attribute::make<AK::Int>(a.i());
  // Written as !(f == 0) so that a NaN counts as set, while -0.0 compares equal to 0 and counts as
  // unset.
  if (!(a.f() == 0.0f)) return Attribute::make<AK::Float>(a.f());
  return std::nullopt;
}

}  // namespace onnx_loader
