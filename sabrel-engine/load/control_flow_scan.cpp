/*
 * Reads just enough of the protobuf wire format to list the main graph's nodes: Reader walks one
 * span with a single position, and each message level is a callback that reads one key and either
 * decodes a known field or skips it by length. scan_control_flow_nodes drives the top level,
 * graph_field and node_field handle the nested levels through Reader::message, and known_field
 * checks the wire type and tags any error with its field on the way out. A recursion budget
 * starting at kRecursionLimit drops by one per nested message or group, bounding depth on
 * malformed input.
 */
#include "sabrel-engine/load/control_flow_scan.h"

#include <cstdint>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace sabrel::engine {

void ProtoDecodeError::push(std::string_view message, std::string_view field) { stack_.emplace_back(message, field); }

std::string ProtoDecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  // Fields print in push order, and each level pushes as the error unwinds, so a bad op_type reads
  // "ScanNodeProto.op_type: ScanGraphProto.node: ScanModelProto.graph: " followed by the
  // description.
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

namespace {

enum class WireType : uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

std::string_view wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Varint";
}

using Fail = std::unexpected<ProtoDecodeError>;
template <class T>
using Decoded = std::expected<T, ProtoDecodeError>;

Fail fail(std::string description) { return Fail(ProtoDecodeError(std::move(description))); }

constexpr int kRecursionLimit = 100;

// A cursor over the whole input; nested messages end at a limit inside it,
// as the protobuf runtime reads them.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }

  // Base-128 with the low group first: seven bits per byte, a set high bit means more follows, so
  // bytes 0xAC 0x02 give 44 | (2 << 7) = 300. At most ten bytes; the tenth may only carry bit 63,
  // so a value above 1 there is rejected, as is input that ends mid-varint.
  Decoded<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return fail("invalid varint");
      auto b = static_cast<uint8_t>(bytes_[pos_++]);
      if (i == 9 && b > 1) return fail("invalid varint");
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return value;
    }
    return fail("invalid varint");
  }

  struct Key {
    uint32_t tag;
    WireType wire;
  };
  // A key is tag << 3 | wire type: byte 0x3A gives wire 2 (length-delimited) and tag 7. Wire types
  // 6 and 7, tag 0 and keys wider than 32 bits are rejected.
  Decoded<Key> key() {
    auto k = varint();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k > UINT32_MAX) return fail(fmt::format("invalid key value: {}", *k));
    uint64_t wire = *k & 7;
    if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
    auto tag = static_cast<uint32_t>(*k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    return Key{tag, static_cast<WireType>(wire)};
  }

  Decoded<void> advance(uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    pos_ += static_cast<size_t>(n);
    return {};
  }

  // A length-delimited body: its bytes (checked against the whole input only).
  Decoded<std::span<const std::byte>> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    auto out = bytes_.subspan(pos_, static_cast<size_t>(*len));
    pos_ += static_cast<size_t>(*len);
    return out;
  }

  // Fixed-width fields step 4 or 8 bytes, length-delimited ones their length, a varint is consumed
  // by reading it (leaving len 0), and a group skips its fields one level deeper until an EndGroup
  // with the same tag. Every case ends in advance, which fails if the input is shorter than the
  // field.
  Decoded<void> skip_field(WireType wire, uint32_t tag, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    uint64_t len = 0;
    switch (wire) {
      case WireType::Varint: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        break;
      }
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::LengthDelimited: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        len = *v;
        break;
      }
      case WireType::StartGroup:
        for (;;) {
          auto k = key();
          if (!k) return std::unexpected(std::move(k.error()));
          if (k->wire == WireType::EndGroup) {
            if (k->tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (auto s = skip_field(k->wire, k->tag, budget - 1); !s) return s;
        }
        break;
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return advance(len);
  }

  // Reads the fields of a length-delimited message body, calling `field` for
  // each until the body's end; the protobuf runtime's checks and order.
  template <class F>
  Decoded<void> message(int budget, F&& field) {
    if (budget <= 0) return fail("recursion limit reached");
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail("buffer underflow");
    // limit is what will remain once the body is read: a 5-byte body with 20 bytes left gives 15.
    // Fields are read against the whole input, so one that runs past the body ends the loop with
    // remaining below limit and fails on the check after it.
    size_t limit = remaining() - static_cast<size_t>(*len);
    while (remaining() > limit)
      if (auto r = field(budget - 1); !r) return r;
    if (remaining() != limit) return fail("delimited length exceeded");
    return {};
  }

  // UTF-8 is checked before anything is stored, and assign replaces, so a field seen twice keeps
  // its last value.
  Decoded<void> string(std::string& out) {
    auto bytes = delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!base::is_valid_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
    out.assign(text);
    return {};
  }

 private:
  std::span<const std::byte> bytes_;
  size_t pos_ = 0;
};

Decoded<void> expect_delimited(WireType wire) {
  if (wire == WireType::LengthDelimited) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                          wire_type_name(WireType::LengthDelimited)));
}

// Runs one known field's decoding; on failure records the field it passed.
template <class F>
Decoded<void> known_field(std::string_view message, std::string_view field, WireType wire, F&& decode) {
  // The wire type is checked before decode runs; an error from either gets this field pushed.
  Decoded<void> r = expect_delimited(wire);
  if (r) r = decode();
  if (!r) r.error().push(message, field);
  return r;
}

Decoded<void> node_field(Reader& in, ScanNode& node, int budget) {
  auto k = in.key();
  if (!k) return std::unexpected(std::move(k.error()));
  // Only tags 4 (op_type) and 7 (domain) are decoded; attributes, subgraphs and every other field
  // are skipped.
  if (k->tag == 4) return known_field("ScanNodeProto", "op_type", k->wire, [&] { return in.string(node.op_type); });
  if (k->tag == 7) return known_field("ScanNodeProto", "domain", k->wire, [&] { return in.string(node.domain); });
  return in.skip_field(k->wire, k->tag, budget);
}

Decoded<void> graph_field(Reader& in, std::vector<ScanNode>& nodes, int budget) {
  auto k = in.key();
  if (!k) return std::unexpected(std::move(k.error()));
  if (k->tag != 1) return in.skip_field(k->wire, k->tag, budget);
  return known_field("ScanGraphProto", "node", k->wire, [&] {
    // The node is appended before its body is read so node_field fills it in place; its fields may
    // come in any order.
    nodes.emplace_back();
    ScanNode& node = nodes.back();
    return in.message(budget, [&](int inner) { return node_field(in, node, inner); });
  });
}

}  // namespace

std::expected<std::optional<std::vector<ScanNode>>, ProtoDecodeError> scan_control_flow_nodes(
    std::span<const std::byte> model_bytes) {
  Reader in(model_bytes);
  std::optional<std::vector<ScanNode>> graph;
  while (in.remaining() > 0) {
    auto k = in.key();
    if (!k) return std::unexpected(std::move(k.error()));
    // Every top-level field but the graph (tag 7) is skipped with the full budget.
    if (k->tag != 7) {
      if (auto s = in.skip_field(k->wire, k->tag, kRecursionLimit); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    // A repeated graph field merges into the first: its nodes are appended.
    if (!graph) graph.emplace();
    auto r = known_field("ScanModelProto", "graph", k->wire, [&] {
      return in.message(kRecursionLimit, [&](int inner) { return graph_field(in, *graph, inner); });
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return graph;
}

bool is_control_flow_node(const ScanNode& node) {
  // A node of any other domain never counts, even with a matching op_type, and the op_type
  // comparison is case-sensitive.
  if (!node.domain.empty() && node.domain != "ai.onnx") return false;
  return node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan";
}

}  // namespace sabrel::engine
