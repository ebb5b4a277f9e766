# Writes the bytes of the descriptor set IN as a C++ array into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from onnx.proto; do not edit.\n#include <cstddef>\n\nnamespace onnx_loader::detail {\n"
  "extern const unsigned char kOnnxDescriptorSet[] = {\n${bytes}\n};\n"
  "extern const size_t kOnnxDescriptorSetSize = ${size};\n}  // namespace onnx_loader::detail\n")
