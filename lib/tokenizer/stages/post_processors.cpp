/*
 * Implements post-processors that take the id segments of one sequence or a pair and return a new
 * segment list with special-token ids inserted. TemplateProcessing follows a list of pieces,
 * WrapProcessing builds the fixed cls/sep layouts, and IdentityProcessing passes its input
 * through. SequenceProcessing chains the others, feeding each one's output to the next.
 * added_tokens reports how many ids process adds for the same configuration when special tokens
 * are on.
 */
#include "lib/tokenizer/stages/post_processors.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/display.h"

namespace tok {

namespace {

class TemplateProcessing final : public PostProcessor {
 public:
  TemplateProcessing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                     std::map<std::string, TemplateSpecialToken> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}

  size_t added_tokens(bool is_pair) const override {
    size_t n = 0;
    // specials_.at cannot throw here or in process, because template_processing refuses templates
    // that name undefined special tokens. The count is in ids, not pieces, so a special token
    // defined with two ids adds 2.
    for (const auto& p : is_pair ? pair_ : single_) {
      if (p.kind == TemplatePiece::Kind::SpecialToken) n += specials_.at(p.special).ids.size();
    }
    return n;
  }

  Segments process(Segments encodings, bool add_special_tokens) const override {
    // More than one input segment selects the pair template, and SequenceB is skipped when only
    // one segment is given. For example, a single template of cls, A, sep with A={5,6} yields the
    // segments {cls ids}, {5,6} and {sep ids}.
    const auto& pieces = encodings.size() > 1 ? pair_ : single_;
    Segments out;
    for (const auto& p : pieces) {
      switch (p.kind) {
        case TemplatePiece::Kind::SequenceA:
          out.push_back(encodings[0]);
          break;
        case TemplatePiece::Kind::SequenceB:
          if (encodings.size() > 1) out.push_back(encodings[1]);
          break;
        case TemplatePiece::Kind::SpecialToken:
          // With add_special_tokens false, only the sequence pieces remain, still in template
          // order.
          if (add_special_tokens) out.push_back(specials_.at(p.special).ids);
          break;
      }
    }
    return out;
  }

 private:
  std::vector<TemplatePiece> single_, pair_;
  std::map<std::string, TemplateSpecialToken> specials_;
};

// [CLS] A [SEP] (B [SEP]), or RoBERTa's <s> A </s> (</s> B </s>).
class WrapProcessing final : public PostProcessor {
 public:
  WrapProcessing(uint32_t sep, uint32_t cls, bool double_sep) : sep_(sep), cls_(cls), double_sep_(double_sep) {}
  // For example, cls 0 and sep 2 with double_sep, A={7} and B={8} give {0,7,2} and {2,8,2}. That
  // is 2 ids around one sequence and 4 around a pair, or 3 for a pair without the second
  // separator.
  size_t added_tokens(bool is_pair) const override { return is_pair ? (double_sep_ ? 4 : 3) : 2; }
  Segments process(Segments encodings, bool add_special_tokens) const override {
    // Without special tokens the segments are returned exactly as given.
    if (!add_special_tokens) return encodings;
    Segments out;
    std::vector<uint32_t> first{cls_};
    first.insert(first.end(), encodings[0].begin(), encodings[0].end());
    first.push_back(sep_);
    out.push_back(std::move(first));
    if (encodings.size() > 1) {
      std::vector<uint32_t> second;
      if (double_sep_) second.push_back(sep_);
      second.insert(second.end(), encodings[1].begin(), encodings[1].end());
      second.push_back(sep_);
      out.push_back(std::move(second));
    }
    return out;
  }

 private:
  uint32_t sep_, cls_;
  bool double_sep_;
};

// Byte-level post-processing only adjusts offsets, which encodings here do not carry.
class IdentityProcessing final : public PostProcessor {
 public:
  size_t added_tokens(bool) const override { return 0; }
  Segments process(Segments encodings, bool) const override { return encodings; }
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<PostProcessorPtr> items) : items_(std::move(items)) {}
  size_t added_tokens(bool is_pair) const override {
    size_t n = 0;
    for (const auto& p : items_) n += p->added_tokens(is_pair);
    return n;
  }
  Segments process(Segments encodings, bool add_special_tokens) const override {
    // Each processor receives the previous processor's segments, and added_tokens sums the counts
    // in the same order.
    for (const auto& p : items_) encodings = p->process(std::move(encodings), add_special_tokens);
    return encodings;
  }

 private:
  std::vector<PostProcessorPtr> items_;
};

}  // namespace

Result<PostProcessorPtr> template_processing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                                             std::map<std::string, TemplateSpecialToken> special_tokens) {
  std::vector<std::string> missing;
  // Names are checked in the single template, then in the pair template. Each missing name is
  // listed once, in order of first use, so one error reports all of them.
  for (const auto* list : {&single, &pair}) {
    for (const auto& p : *list) {
      if (p.kind == TemplatePiece::Kind::SpecialToken && !special_tokens.contains(p.special)) {
        if (std::find(missing.begin(), missing.end(), p.special) == missing.end()) missing.push_back(p.special);
      }
    }
  }
  if (!missing.empty()) {
    return fail("the template uses special tokens it does not define: " + base::quoted_list(missing));
  }
  return std::make_shared<TemplateProcessing>(std::move(single), std::move(pair), std::move(special_tokens));
}

PostProcessorPtr bert_processing(uint32_t sep_id, uint32_t cls_id) {
  return std::make_shared<WrapProcessing>(sep_id, cls_id, false);
}
PostProcessorPtr roberta_processing(uint32_t sep_id, uint32_t cls_id) {
  return std::make_shared<WrapProcessing>(sep_id, cls_id, true);
}
PostProcessorPtr byte_level_processing() { return std::make_shared<IdentityProcessing>(); }
PostProcessorPtr sequence_processing(std::vector<PostProcessorPtr> items) {
  return std::make_shared<SequenceProcessing>(std::move(items));
}

}  // namespace tok
