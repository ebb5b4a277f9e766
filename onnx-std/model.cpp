/*
 * Loads ONNX model records into Models. A binary file is read and decoded, and a text form is
 * converted to bytes and parsed; both end in load_model_proto. That function serialises the record
 * for the loader and retries once with sparse-initializer values declared as inputs. It keeps the
 * record unchanged beside the loaded graph and weights, so to_model_proto can hand it back later.
 */
#include "onnx-std/model.h"

#include <string>
#include <unordered_set>

#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/proto.h"
#include "onnx-runtime-loader/schema.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"

namespace onnx_std {

namespace {

std::expected<onnx_loader::LoadedGraph, onnx_loader::LoadError> load_record(const onnx::ModelProto& proto,
                                                                            const std::string& base_dir) {
  // The loader takes only bytes, so the record is serialised afresh for each attempt, the
  // augmented copy included.
  std::string bytes;
  proto.SerializeToString(&bytes);
  return onnx_loader::load_from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), base_dir);
}

}  // namespace

onnx::ModelProto declare_sparse_initializer_inputs(const onnx::ModelProto& proto) {
  onnx::ModelProto copy = proto;
  if (!copy.has_graph()) return copy;
  onnx::GraphProto& g = *copy.mutable_graph();
  std::unordered_set<std::string> inputs;
  for (const auto& in : g.input()) inputs.insert(in.name());
  // Reads from the original record while adding to the copy. A sparse initializer is skipped when
  // it has no values, an empty values name, or a name that is already an input. Each added name is
  // recorded, so a duplicate is added once; for example, inputs {a} with values named a, b, b and
  // an empty name add only b.
  for (const onnx::SparseTensorProto& s : proto.graph().sparse_initializer()) {
    if (!s.has_values() || s.values().name().empty() || inputs.contains(s.values().name())) continue;
    onnx::ValueInfoProto* in = g.add_input();
    in->set_name(s.values().name());
    auto* tt = in->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(s.values().data_type());
    auto* shape = tt->mutable_shape();
    // The input's dims are the sparse tensor's dense shape, not the dims of its values tensor.
    for (int64_t d : s.dims()) shape->add_dim()->set_dim_value(d);
    inputs.insert(s.values().name());
  }
  return copy;
}

std::expected<Model, OnnxStdError> load_model_proto(onnx::ModelProto proto, const std::string& base_dir) {
  // Model info comes from the record as given, before any retry changes its inputs.
  ModelInfo info = ModelInfo::from_model_proto(proto);
  auto loaded = load_record(proto, base_dir);
  if (!loaded) loaded = load_record(declare_sparse_initializer_inputs(proto), base_dir);
  if (!loaded) return std::unexpected(OnnxStdError::load(std::move(loaded.error())));
  // The stored record is the original, not the copy with declared inputs, so to_model_proto
  // returns the inputs as read while graph may hold more.
  return Model{std::move(loaded->graph), std::move(info), std::make_shared<const onnx::ModelProto>(std::move(proto)),
               std::move(loaded->weights)};
}

std::expected<Model, OnnxStdError> load_onnx_graph(const std::filesystem::path& path) {
  auto bytes = base::read_file(path.string());
  // The native path is converted lossily, so a file name that is not valid UTF-8 still appears in
  // the message.
  if (!bytes) return std::unexpected(OnnxStdError::read_model_file(base::from_utf8_lossy(path.native()), bytes.error()));
  auto proto = onnx_loader::decode_model_proto(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!proto) return std::unexpected(OnnxStdError::load(std::move(proto.error())));
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as m.onnx has an empty parent, so "." is passed instead.
  return load_model_proto(std::move(*proto), parent.empty() ? std::string(".") : parent.string());
}

std::expected<Model, OnnxStdError> load_text_proto_model(std::string_view text) {
  auto bytes = onnx_loader::schema::text_to_binary(text);
  if (!bytes) return std::unexpected(OnnxStdError::text_proto(std::move(bytes.error())));
  onnx::ModelProto proto;
  if (!proto.ParseFromString(*bytes)) {
    return std::unexpected(
        OnnxStdError::text_proto(OnnxStdError::json("failed to decode Protobuf message: ModelProto").to_string()));
  }
  // A text-form model gets the default base directory ".".
  return load_model_proto(std::move(proto));
}

std::expected<onnx::ModelProto, onnx_loader::LoadError> Model::to_model_proto() const {
  // With a stored record this returns a copy of it; otherwise the graph is encoded with the shared
  // weights.
  if (proto) return *proto;
  return onnx_loader::encode_model(info, graph, weights.get());
}

}  // namespace onnx_std
