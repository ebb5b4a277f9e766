// Our handlers against ONNX's own shape inference: the fixture generator ran
// each single-node case through onnx.shape_inference and wrote the output
// types it inferred (format in tests/fixtures/gen_shape_reference.py).
#include <fstream>
#include <sstream>

#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Empty text returns no parts, so an empty attribute or input column adds nothing and "Float32[]"
// parses as a rank-0 shape.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// Searches element type codes 1 through 26 one by one for a matching name; an unknown name throws,
// which fails the test.
DType dtype_named(const std::string& name) {
  for (int code = 1; code <= 26; ++code)
    if (onnx_ir::dtype_name(static_cast<DType>(code)) == name) return static_cast<DType>(code);
  throw std::runtime_error("unknown element type " + name);
}

// Parses name=kind:value. Kind int or str yields a single value, and any other kind is read as a
// comma-separated integer list.
std::pair<std::string, Attribute> parse_attribute(const std::string& text) {
  size_t eq = text.find('='), colon = text.find(':');
  std::string name = text.substr(0, eq), kind = text.substr(eq + 1, colon - eq - 1), value = text.substr(colon + 1);
  if (kind == "int") return {name, int_attr(std::stoll(value))};
  if (kind == "str") return {name, str_attr(value)};
  std::vector<int64_t> list;
  for (const auto& v : split(value, ',')) list.push_back(std::stoll(v));
  return {name, ints(std::move(list))};
}

// Accepts '-' for an absent input, i64= or f32= for constant values, and otherwise Type[d1,...]
// with integer extents only.
In parse_input(const std::string& text) {
  if (text == "-") return absent();
  if (text.rfind("i64=", 0) == 0) {
    std::vector<D> values;
    for (const auto& v : split(text.substr(4), ',')) values.emplace_back(static_cast<int64_t>(std::stoll(v)));
    return v(std::move(values));
  }
  if (text.rfind("f32=", 0) == 0) {
    std::vector<double> values;
    // The generator wrote float32 values; read them back as float32 does.
    for (const auto& v : split(text.substr(4), ',')) values.push_back(static_cast<float>(std::stod(v)));
    return fl(std::move(values));
  }
  size_t open = text.find('[');
  std::vector<D> dims;
  for (const auto& d : split(text.substr(open + 1, text.size() - open - 2), ',')) dims.emplace_back(static_cast<int64_t>(std::stoll(d)));
  return f(std::move(dims), dtype_named(text.substr(0, open)));
}

std::vector<HandlerCase> reference_cases() {
  std::ifstream in(SABREL_FIXTURE_DIR "/shape_inference/onnx_reference.tsv");
  std::vector<HandlerCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto fields = split(line, '\t');
    // Missing trailing columns become empty strings, so a row without attributes, inputs or an
    // expectation still parses.
    fields.resize(6);
    HandlerCase k;
    k.what = fields[0];
    k.op = fields[1];
    k.opset = std::stoll(fields[2]);
    for (const auto& a : split(fields[3], ';')) k.attrs.push_back(parse_attribute(a));
    for (const auto& i : split(fields[4], ';')) k.inputs.push_back(parse_input(i));
    k.want = fields[5];
    // Each '|' separates one output, so "A | B" declares two.
    k.outputs = static_cast<size_t>(std::count(k.want.begin(), k.want.end(), '|')) + 1;
    cases.push_back(std::move(k));
  }
  return cases;
}

TEST(OnnxReference, WindowResizeAndBlockOperatorsAgree) {
  auto cases = reference_cases();
  // A fixture file that fails to open yields no rows, so this assertion catches a wrong path
  // instead of passing with nothing checked.
  ASSERT_FALSE(cases.empty()) << "no cases in " << SABREL_FIXTURE_DIR "/shape_inference/onnx_reference.tsv";
  run_cases(cases);
}

}  // namespace
}  // namespace onnx_shape
