// Small component graphs in the ONNX text form, for admission tests: every
// declared output is a ConstantOfShape of its own dtype, so its element type
// and rank come out of the loader as declared.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sabrel::pipeline::testing {

// A port: name, ONNX element type and dimensions (a number is fixed, any
// other text symbolic; an output's symbolic dimensions have size 1).
struct Port {
  std::string name;
  int elem_type = 1;
  std::vector<std::string> dims;
};

inline std::string shape_text(const std::vector<std::string>& dims) {
  std::string out = "shape { ";
  for (const std::string& d : dims) {
    const bool fixed = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
    out += fixed ? fmt::format("dim {{ dim_value: {} }} ", d) : fmt::format("dim {{ dim_param: \"{}\" }} ", d);
  }
  return out + "}";
}

inline std::string value_info(const Port& p) {
  return fmt::format("name: \"{}\" type {{ tensor_type {{ elem_type: {} {} }} }}", p.name, p.elem_type,
                     shape_text(p.dims));
}

// One element of the type, zero.
inline std::string zero_tensor(int elem_type, const std::string& name) {
  const std::string field = elem_type == 1 ? "float_data" : elem_type == 7 ? "int64_data" : elem_type == 11 ? "double_data"
                                                                                                             : "int32_data";
  return fmt::format("name: \"{}\" data_type: {} dims: 1 {}: 0", name, elem_type, field);
}

// `initialized`: inputs that also get an initializer of their name.
inline std::string graph_text(const std::vector<Port>& inputs, const std::vector<Port>& outputs,
                              const std::vector<std::string>& initialized = {}) {
  std::string g = "ir_version: 8\nopset_import { version: 17 }\ngraph {\n  name: \"g\"\n";
  for (const Port& o : outputs) {
    g += fmt::format("  initializer {{ name: \"{}_shape\" data_type: 7 dims: {}", o.name, o.dims.size());
    for (const std::string& d : o.dims) {
      const bool fixed = d.find_first_not_of("0123456789") == std::string::npos;
      g += fmt::format(" int64_data: {}", fixed ? d : "1");
    }
    g += " }\n";
    g += fmt::format(
        "  node {{ op_type: \"ConstantOfShape\" input: \"{}_shape\" output: \"{}\" "
        "attribute {{ name: \"value\" type: TENSOR t {{ {} }} }} }}\n",
        o.name, o.name, zero_tensor(o.elem_type, "v"));
  }
  for (const Port& i : inputs) g += "  input { " + value_info(i) + " }\n";
  for (const Port& o : outputs) g += "  output { " + value_info(o) + " }\n";
  for (const std::string& name : initialized) {
    for (const Port& i : inputs) {
      if (i.name != name) continue;
      g += "  initializer { " + zero_tensor(i.elem_type, name) + " }\n";
    }
  }
  return g + "}\n";
}

}  // namespace sabrel::pipeline::testing
