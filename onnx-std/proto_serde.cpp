#include "onnx-std/proto_serde.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace onnx_std {
namespace detail {
extern const unsigned char kOnnxDescriptorSet[];
extern const size_t kOnnxDescriptorSetSize;
}  // namespace detail

namespace {

namespace pb = google::protobuf;

// The schema pool and the prototype of onnx.ModelProto, built once.
struct Schema {
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  const pb::Message* model_prototype = nullptr;
};

const Schema& schema() {
  static const Schema* s = [] {
    auto* out = new Schema;  // lives for the process
    pb::FileDescriptorSet set;
    // The embedded set comes from our own build; failing to read it is a build fault.
    if (!set.ParseFromArray(detail::kOnnxDescriptorSet, static_cast<int>(detail::kOnnxDescriptorSetSize))) return out;
    for (const pb::FileDescriptorProto& file : set.file()) out->pool.BuildFile(file);
    if (const pb::Descriptor* d = out->pool.FindMessageTypeByName("onnx.ModelProto")) {
      out->model_prototype = out->factory.GetPrototype(d);
    }
    return out;
  }();
  return *s;
}

class CollectErrors final : public pb::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}:{}: {}", line + 1, column + 1, message);
  }
  void AddWarning(int, int, const std::string&) override {}
  std::string text;
};

}  // namespace

std::expected<std::vector<uint8_t>, OnnxStdError> text_proto_to_binary(std::string_view text) {
  const Schema& s = schema();
  if (!s.model_prototype) return std::unexpected(OnnxStdError::text_proto("the embedded ONNX schema has no onnx.ModelProto"));
  std::unique_ptr<pb::Message> model(s.model_prototype->New());
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(OnnxStdError::text_proto("text of " + std::to_string(text.size()) + " bytes is too large to parse"));
  }
  CollectErrors errors;
  pb::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  pb::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  if (!parser.Parse(&input, model.get())) {
    return std::unexpected(OnnxStdError::text_proto(errors.text.empty() ? "the text did not parse" : errors.text));
  }
  std::string bytes;
  if (!model->SerializeToString(&bytes)) {
    return std::unexpected(OnnxStdError::text_proto("the parsed model could not be encoded"));
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace onnx_std
