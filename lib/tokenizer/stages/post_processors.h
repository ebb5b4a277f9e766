// Post-processors of tokenizer.json: they wrap the encoded sequence (or
// pair of sequences) in the model's special tokens.
//
// Encodings travel as a list of id segments; the final encoding is their
// concatenation. Every post-processor is immutable once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/tokenizer/error.h"

namespace tok {

using Segments = std::vector<std::vector<uint32_t>>;

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Number of ids added around one sequence (or a pair) when special tokens are added.
  virtual size_t added_tokens(bool is_pair) const = 0;
  virtual Segments process(Segments encodings, bool add_special_tokens) const = 0;
};
using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

struct TemplatePiece {
  enum class Kind { SequenceA, SequenceB, SpecialToken } kind = Kind::SequenceA;
  std::string special;  // name of the special token for SpecialToken
};
// A special token of a template: its name maps to one or more ids.
struct TemplateSpecialToken {
  std::vector<uint32_t> ids;
};

Result<PostProcessorPtr> template_processing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                                             std::map<std::string, TemplateSpecialToken> special_tokens);
PostProcessorPtr bert_processing(uint32_t sep_id, uint32_t cls_id);
PostProcessorPtr roberta_processing(uint32_t sep_id, uint32_t cls_id);
PostProcessorPtr byte_level_processing();
PostProcessorPtr sequence_processing(std::vector<PostProcessorPtr> items);

}  // namespace tok
