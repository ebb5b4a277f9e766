// Small ModelProto builders for the loader's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-runtime-loader/proto.h"

namespace onnx_loader::testing {

// Builds a ValueInfoProto with a tensor type. Each entry of dims becomes one fixed dim value, and
// the shape is always created, so an empty list gives a rank-0 shape rather than an absent one.
inline onnx::ValueInfoProto tensor_info(const std::string& name, int elem, std::initializer_list<int64_t> dims) {
  onnx::ValueInfoProto v;
  v.set_name(name);
  auto* t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem);
  auto* shape = t->mutable_shape();
  for (int64_t d : dims) shape->add_dim()->set_dim_value(d);
  return v;
}

// Inputs and outputs keep the order given. Name and domain are always set, with an empty string
// when left at their defaults.
inline onnx::NodeProto node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
                            const std::string& name = "", const std::string& domain = "") {
  onnx::NodeProto n;
  n.set_op_type(op);
  for (auto& i : in) n.add_input(i);
  for (auto& o : out) n.add_output(o);
  n.set_name(name);
  n.set_domain(domain);
  return n;
}

// Values go into float_data, not raw_data, so the loader decodes them through the typed-field
// path. Nothing here checks that the number of values matches the product of dims.
inline onnx::TensorProto float_tensor(const std::string& name, std::initializer_list<int64_t> dims,
                                      std::vector<float> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t.add_dims(d);
  for (float v : values) t.add_float_data(v);
  return t;
}

// ir_version 8, default opset 17, graph x -> Relu -> y.
inline onnx::ModelProto relu_model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* op = m.add_opset_import();
  op->set_domain("");
  op->set_version(17);
  auto* g = m.mutable_graph();
  g->set_name("g");
  *g->add_input() = tensor_info("x", 1, {2});
  *g->add_output() = tensor_info("y", 1, {2});
  *g->add_node() = node("Relu", {"x"}, {"y"}, "relu");
  return m;
}

// Returns the wire-format bytes of the model, as a model file would hold them.
inline std::string bytes_of(const onnx::ModelProto& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

// Serializes the model and feeds the bytes to load_from_bytes, the same path a model read from
// disk takes. base_dir is the directory that external data locations are joined to.
inline auto load(const onnx::ModelProto& m, const std::string& base_dir = ".") {
  std::string s = bytes_of(m);
  return load_from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), base_dir);
}

}  // namespace onnx_loader::testing
