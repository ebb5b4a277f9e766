/*
 * Tests the weight layer in three parts. First, decode_tensor_data turning typed TensorProto
 * fields into little-endian raw bytes. Second, the refusal rules of resolve_external_path. Third,
 * resolve_external_data mapping external files into a WeightStore. The ExternalData fixture writes
 * a 32-byte w.bin into a per-process temp directory, builds models whose initializer w points at
 * it through external_data entries, and resolves them with a name table built the way the graph
 * builder numbers initializers. The cases compare exact offsets, lengths and error texts, so any
 * change to a message format must be mirrored here.
 */
#include "onnx-runtime-loader/weights.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "onnx-runtime-loader/tests/test_models.h"

namespace onnx_loader {
namespace {

using namespace onnx_loader::testing;
namespace fs = std::filesystem;
using onnx_ir::DType;

// Renders bytes as uppercase hex pairs separated by single spaces, e.g. the bytes 0x00 0x3C become
// "00 3C". Empty input gives "", which is what the no-data case expects.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each case sets data_type to an integer code and passes the same code cast to DType. The expected
// widths are traced from the typed fields. 15360 is 0x3C00, written in two bytes as 00 3C.
// 4294967297 is 2^32+1, whose low 32 bits are 1. 258 is 0x102, whose low byte is 02. The int64
// case ignores int64_data because raw_data is non-empty.
TEST(DecodeTensorData, TypedFieldsBecomeLittleEndianBytes) {
  struct Case {
    const char* what;
    int type;
    std::function<void(onnx::TensorProto&)> fill;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"float16 through int32_data", 10, [](auto& t) { t.add_int32_data(15360); t.add_int32_data(48128); }, "00 3C 00 BC"},
      {"uint32 through uint64_data keeps the low 32 bits", 12, [](auto& t) { t.add_uint64_data(4294967297ull); }, "01 00 00 00"},
      {"int64 prefers raw_data", 7, [](auto& t) { t.set_raw_data("\x05\0\0\0\0\0\0\0", 8); t.add_int64_data(9); }, "05 00 00 00 00 00 00 00"},
      {"int8 keeps the low byte", 3, [](auto& t) { t.add_int32_data(-1); t.add_int32_data(258); }, "FF 02"},
      {"bool", 9, [](auto& t) { t.add_int32_data(1); }, "01"},
      {"int4 packed bytes", 22, [](auto& t) { t.add_int32_data(0x21); }, "21"},
      {"float32", 1, [](auto& t) { t.add_float_data(1.0f); }, "00 00 80 3F"},
      {"double", 11, [](auto& t) { t.add_double_data(-2.0); }, "00 00 00 00 00 00 00 C0"},
      {"complex64 through float_data", 14, [](auto& t) { t.add_float_data(0.0f); t.add_float_data(1.0f); }, "00 00 00 00 00 00 80 3F"},
      {"int32", 6, [](auto& t) { t.add_int32_data(-2); }, "FE FF FF FF"},
      {"uint64", 13, [](auto& t) { t.add_uint64_data(1); }, "01 00 00 00 00 00 00 00"},
      {"no data at all", 1, [](auto&) {}, ""},
  };
  for (const Case& c : cases) {
    onnx::TensorProto t;
    t.set_name("t");
    t.set_data_type(c.type);
    c.fill(t);
    // Dims are passed empty on purpose: decoding never compares the data's length with the dims.
    auto r = decode_tensor_data(t, static_cast<DType>(c.type), {});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(hex(r->raw_data), c.raw) << c.what;
    EXPECT_TRUE(r->string_data.empty()) << c.what;
    EXPECT_EQ(r->name, "t");
  }
}

TEST(DecodeTensorData, Strings) {
  onnx::TensorProto t;
  t.set_data_type(8);
  // For String, raw_data is never consulted. A string tensor with no string_data therefore decodes
  // to nothing, and an unset proto name stays nullopt rather than "".
  t.set_raw_data("ignored");
  auto none = decode_tensor_data(t, DType::String, {1});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->string_data.empty());
  EXPECT_TRUE(none->raw_data.empty());
  EXPECT_EQ(none->name, std::nullopt);
  t.add_string_data("ok");
  // 0xFF is not valid UTF-8. Lossy decoding replaces it with U+FFFD, which is EF BF BD in UTF-8.
  t.add_string_data("a\xff");
  auto two = decode_tensor_data(t, DType::String, {2});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->string_data, (std::vector<std::string>{"ok", "a\xEF\xBF\xBD"}));
  // Undefined is refused with code 0 and the context "tensor " followed by the empty name, hence
  // the trailing space.
  EXPECT_EQ(decode_tensor_data(t, DType::Undefined, {}).error().to_string(), "unsupported ONNX data_type 0 at tensor ");
}

// An empty location yields the base directory itself. "." components are kept as written, while
// any ".." component is refused, even one like "a/../b" that would stay inside the base.
TEST(ResolveExternalPath, Policy) {
  struct Case {
    const char* location;
    std::string result;  // the joined path, or "!" + the refusal
  } cases[] = {
      {"w.bin", "base/w.bin"},
      {"sub/./w.bin", "base/sub/./w.bin"},
      {"", "base"},
      {"/etc/passwd", "!absolute paths are not allowed"},
      {"a/../b", "!parent-directory (`..`) traversal is not allowed"},
      {"..", "!parent-directory (`..`) traversal is not allowed"},
  };
  for (const Case& c : cases) {
    auto r = resolve_external_path("base", c.location);
    // Successes compare the joined path and refusals compare "!" plus the reason, so one table
    // holds both outcomes.
    EXPECT_EQ(r ? *r : "!" + r.error(), c.result) << c.location;
  }
}

class ExternalData : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid so that concurrent test processes do not share files.
    // TearDown removes the whole tree.
    dir_ = fs::path(::testing::TempDir()) / ("sabrel_weights_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Bytes 0..23 are 0x01 and bytes 24..31 are 0x02, 32 bytes in all. The window cases below are
    // measured against this size.
    std::ofstream(dir_ / "w.bin", std::ios::binary) << std::string(24, '\x01') << std::string(8, '\x02');
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A model whose initializer "w" has the given type, dims and entries.
  static onnx::ModelProto model_with(int type, const std::vector<int64_t>& dims,
                                     std::vector<std::pair<std::string, std::string>> entries) {
    onnx::ModelProto m = relu_model();
    onnx::TensorProto* t = m.mutable_graph()->add_initializer();
    t->set_name("w");
    t->set_data_type(type);
    for (int64_t d : dims) t->add_dims(d);
    t->set_data_location(onnx::TensorProto::EXTERNAL);
    for (auto& [k, v] : entries) {
      auto* e = t->add_external_data();
      e->set_key(k);
      e->set_value(v);
    }
    return m;
  }

  // Mirrors the graph builder's numbering: initializer i gets ValueId i, and unnamed initializers
  // are left out, so resolve_external_data skips them.
  std::expected<WeightStore, LoadError> resolve(const onnx::ModelProto& m) {
    NameTable names;
    for (int i = 0; i < m.graph().initializer_size(); ++i)
      if (!m.graph().initializer(i).name().empty()) names[m.graph().initializer(i).name()] = onnx_ir::ValueId{uint32_t(i)};
    return resolve_external_data(m, dir_.string(), names);
  }

  fs::path dir_;
};

// When no length entry parses, the length comes from dims and type. Float 2x3 is 6 elements of 4
// bytes, so 24. Five uint4 elements take 3 bytes. No dims means one element, and one int64 is 8
// bytes. A later offset entry overrides an earlier one. "-4" and "4x" do not parse, so the offset
// falls back to 0. "+32" parses as 32, while "++3" fails and the length is computed as 3*4=12.
TEST_F(ExternalData, Windows) {
  struct Case {
    const char* what;
    int type;
    std::vector<int64_t> dims;
    std::vector<std::pair<std::string, std::string>> entries;
    uint64_t offset, length;
  };
  const std::vector<Case> cases = {
      {"length from float dims 2x3", 1, {2, 3}, {{"location", "w.bin"}}, 0, 24},
      {"uint4 dims 5", 21, {5}, {{"location", "w.bin"}}, 0, 3},
      {"no dims is one element", 7, {}, {{"location", "w.bin"}}, 0, 8},
      {"second offset wins", 1, {2}, {{"location", "w.bin"}, {"offset", "4"}, {"offset", "24"}}, 24, 8},
      {"signed offset means 0", 1, {2}, {{"location", "w.bin"}, {"offset", "-4"}}, 0, 8},
      {"lettered offset means 0", 1, {2}, {{"location", "w.bin"}, {"offset", "4x"}}, 0, 8},
      {"length with a plus", 2, {}, {{"location", "w.bin"}, {"length", "+32"}}, 0, 32},
      {"unparsable length is computed", 1, {3}, {{"location", "w.bin"}, {"length", "++3"}}, 0, 12},
      {"last location counts, checksum ignored", 1, {1}, {{"location", "nope"}, {"checksum", "x"}, {"location", "./w.bin"}}, 0, 4},
  };
  for (const Case& c : cases) {
    auto r = resolve(model_with(c.type, c.dims, c.entries));
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    // initializer_bytes checks the window against the mapping again, so getting a span of exactly
    // length bytes confirms the window lies inside the file.
    const auto& ext = std::get<onnx_ir::ExternalInitializer>(r->initializers.at(onnx_ir::ValueId{0}));
    EXPECT_EQ(ext.offset, c.offset) << c.what;
    EXPECT_EQ(ext.length, c.length) << c.what;
    auto bytes = r->initializer_bytes(r->initializers.at(onnx_ir::ValueId{0}));
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(bytes->size(), c.length);
    EXPECT_EQ(r->mappings.size(), 1u);
  }
}

// Offset 1 with length 32 ends at 33, one past the 32-byte file, and is refused. An offset of
// 2^64-1 plus 1 overflows, so the end prints as None. Missing-location errors come from graph
// construction, refused paths quote the location as written, and a missing file is reported by its
// joined path.
TEST_F(ExternalData, Failures) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
  };
  const std::string file = (dir_ / "w.bin").string();
  const std::vector<Case> cases = {
      {"exact end accepted, one more refused", {{"location", "w.bin"}, {"offset", "1"}, {"length", "32"}},
       "weight mmap failed: external initializer w: window [1, Some(33)) exceeds file " + file + " (32 bytes)"},
      {"offset overflow", {{"location", "w.bin"}, {"offset", "18446744073709551615"}, {"length", "1"}},
       "weight mmap failed: external initializer w: window [18446744073709551615, None) exceeds file " + file +
           " (32 bytes)"},
      {"no location", {{"offset", "0"}}, "graph construction failed: external initializer w missing 'location'"},
      {"absolute", {{"location", "/etc/passwd"}}, "external data path rejected (absolute paths are not allowed): /etc/passwd"},
      {"parent", {{"location", "a/../w.bin"}},
       "external data path rejected (parent-directory (`..`) traversal is not allowed): a/../w.bin"},
      {"missing file", {{"location", "gone.bin"}}, "external data file not found: " + (dir_ / "gone.bin").string()},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {"fifo", {{"location", "pipe"}}, "weight mmap failed: " + (dir_ / "pipe").string() + " is not a regular file"},
      {"directory", {{"location", "sub"}}, "weight mmap failed: " + (dir_ / "sub").string() + " is not a regular file"},
  };
  // The FIFO must exist before the cases run. map_file opens it non-blocking, so the test does not
  // hang waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub");
  for (const Case& c : cases) {
    auto r = resolve(model_with(1, {2}, c.entries));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  // Offset 0 with length 32 ends exactly at the file size, and that is accepted.
  auto whole = resolve(model_with(1, {2}, {{"location", "w.bin"}, {"length", "32"}}));
  EXPECT_TRUE(whole);
}

// w2 names the same file as "./w.bin", which normalises to the same key, so only one mapping is
// made. The unnamed copy is absent from the name table, so it is skipped and other.bin is never
// opened. That leaves two initializers.
TEST_F(ExternalData, OneMappingPerFileAndSkippedInitializers) {
  onnx::ModelProto m = model_with(1, {2}, {{"location", "w.bin"}});
  onnx::TensorProto* second = m.mutable_graph()->add_initializer();
  *second = m.graph().initializer(0);
  second->set_name("w2");
  second->mutable_external_data(0)->set_value("./w.bin");
  onnx::TensorProto* unnamed = m.mutable_graph()->add_initializer();
  *unnamed = m.graph().initializer(0);
  unnamed->set_name("");
  unnamed->mutable_external_data(0)->set_value("other.bin");  // would fail if it were mapped
  auto r = resolve(m);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->mappings.size(), 1u);
  EXPECT_EQ(r->initializers.size(), 2u);
  auto a = r->initializer_bytes(r->initializers.at(onnx_ir::ValueId{0}));
  auto b = r->initializer_bytes(r->initializers.at(onnx_ir::ValueId{1}));
  ASSERT_TRUE(a && b);
  // Both windows start at offset 0 of the same mapping, so their data pointers are equal.
  EXPECT_EQ(a->data(), b->data()) << "both windows point into the one mapping";
}

TEST_F(ExternalData, IdentityExhaustion) {
  // At UINT64_MAX take_mapping_identity refuses. The counter is reset to 1000 before the
  // assertions, so a failing ASSERT cannot leave the process-wide counter exhausted for later
  // tests.
  set_next_mapping_identity_for_testing(UINT64_MAX);
  auto r = resolve(model_with(1, {2}, {{"location", "w.bin"}}));
  set_next_mapping_identity_for_testing(1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "weight mmap failed: external mmap identity space exhausted");
  auto ok = resolve(model_with(1, {2}, {{"location", "w.bin"}}));
  ASSERT_TRUE(ok);
  // The first mapping after the reset takes identity 1000.
  EXPECT_EQ(ok->mappings.begin()->second.identity, 1000u);
}

TEST_F(ExternalData, LoadedModelKeepsTheMappingAlive) {
  onnx::ModelProto m = model_with(1, {2, 3}, {{"location", "w.bin"}});
  auto loaded = load(m, dir_.string());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Copies the shared weights handle. The model is then replaced by an error and the file is
  // unlinked, so the read that follows works only if the copy alone keeps the mapping alive.
  auto weights = loaded->weights;
  loaded = std::unexpected(LoadError::graph_build("dropped"));
  fs::remove(dir_ / "w.bin");  // the mapping outlives the directory entry
  ASSERT_EQ(weights->initializers.size(), 1u);
  auto bytes = weights->initializer_bytes(weights->initializers.begin()->second);
  ASSERT_TRUE(bytes);
  // Index 23 is the last byte of the 24-byte window for a float 2x3 tensor at offset 0, so it must
  // still read 0x01.
  EXPECT_EQ(static_cast<char>((*bytes)[23]), '\x01');
}

}  // namespace
}  // namespace onnx_loader
