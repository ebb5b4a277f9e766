// Fuzz entry for the YAML reader of the inference metadata: any bytes are
// read as a metadata document, and every document of the stream is walked
// node by node (aliases followed, within the document's budgets).
#include "inference-metadata/inference_metadata.h"
#include "lib/yaml/reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Takes one node, following aliases as typed readers do.
yaml::Result<void> walk(yaml::YamlDocumentReader& r) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const yaml::Event& e = **next;
  switch (e.kind) {
    case yaml::EventKind::Alias: return r.follow(e, walk);
    case yaml::EventKind::SequenceStart:
    case yaml::EventKind::MappingStart:
      return r.nested(e.mark, [&]() -> yaml::Result<void> {
        for (;;) {
          auto peek = r.peek();
          if (!peek) return yaml::fail(std::move(peek.error()));
          if ((*peek)->kind == yaml::EventKind::SequenceEnd || (*peek)->kind == yaml::EventKind::MappingEnd) {
            (void)r.next();
            return {};
          }
          if (auto ok = walk(r); !ok) return ok;
        }
      });
    case yaml::EventKind::Scalar: (void)r.resolve_scalar(e); return {};
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metadata = sabrel::metadata::InferenceMetadata::from_yaml_str(text);
  if (!metadata) (void)metadata.error().to_string();

  yaml::Loader loader(text);
  for (int documents = 0; documents < 8; ++documents) {
    auto doc = loader.next_document();
    if (!doc) break;
    yaml::ReadSession session(*doc);
    auto root = session.root();
    if (auto walked = walk(root); !walked) (void)walked.error().to_string();
  }
  return 0;
}
