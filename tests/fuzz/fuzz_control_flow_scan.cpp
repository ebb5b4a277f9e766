// Fuzz harness of the control-flow scan, which reads the node list of a
// decoder model file straight from its protobuf bytes. Any input must end in
// a node list, no graph, or a decode error, without crashing or reading out
// of bounds. A scanned node list, written back as a minimal model, scans to
// the same list; and bytes of an undeclared field put in front of a model
// change nothing about the result.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lib/base/utf8.h"
#include "sabrel-engine/load/control_flow_scan.h"

namespace {

void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void delimited(std::string& out, uint32_t tag, const std::string& body) {
  varint(out, (uint64_t{tag} << 3) | 2);
  varint(out, body.size());
  out += body;
}

auto scan(const std::string& bytes) {
  return sabrel::engine::scan_control_flow_nodes(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto nodes = scan(input);

  // An unknown varint field (tag 1, ir_version) ahead of the input is skipped.
  std::string prefixed;
  varint(prefixed, 1 << 3);
  varint(prefixed, 42);
  prefixed += input;
  auto again = scan(prefixed);
  if (nodes.has_value() != again.has_value()) std::abort();
  if (nodes && *nodes != *again) std::abort();
  if (!nodes) {
    if (nodes.error().to_string() != again.error().to_string()) std::abort();
    return 0;
  }
  if (!*nodes) return 0;

  std::string graph;
  for (const sabrel::engine::ScanNode& n : **nodes) {
    if (!base::is_valid_utf8(n.op_type) || !base::is_valid_utf8(n.domain)) std::abort();
    std::string node;
    delimited(node, 4, n.op_type);
    delimited(node, 7, n.domain);
    delimited(graph, 1, node);
  }
  std::string model;
  delimited(model, 7, graph);
  auto rescanned = scan(model);
  if (!rescanned || !*rescanned || **rescanned != **nodes) std::abort();
  return 0;
}
