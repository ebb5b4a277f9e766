// Token masks from a grammar: which vocabulary entries may come next.
//
// A `TokenEnv` is the vocabulary seen as bytes (one byte string per token id)
// with its end-of-sequence id, arranged as a trie so that tokens sharing a
// prefix are checked together. A `Matcher` follows one output: tokens are
// committed as they are generated, and `step` gives the mask of tokens that
// keep the output a prefix of some sentence of the grammar. The end-of-
// sequence token is allowed exactly when the output so far is a sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/grammar/earley.h"
#include "lib/grammar/grammar.h"

namespace grammar {

// The byte string that marks a special token: no text of a grammar over
// UTF-8 contains the byte 0xFF, so such a token never matches grammar text.
inline constexpr char kSpecialMark = '\xFF';

class TokenEnv {
 public:
  // `token_bytes[id]` is the text token `id` adds to the output (empty: the
  // token is never allowed); `vocab_size` is the mask's size (at least the
  // number of strings); `eos` must be below it.
  static base::Result<std::shared_ptr<const TokenEnv>> make(std::vector<std::string> token_bytes, size_t vocab_size,
                                                           std::optional<uint32_t> eos);

  size_t vocab_size() const { return vocab_size_; }
  std::optional<uint32_t> eos() const { return eos_; }
  const std::string& bytes(uint32_t id) const;

 private:
  friend class Matcher;
  struct Node {
    uint32_t first_edge = 0, edge_count = 0;
    uint32_t first_token = 0, token_count = 0;
  };
  void build_trie();
  uint32_t build_node(std::vector<uint32_t>::const_iterator begin, std::vector<uint32_t>::const_iterator end,
                      size_t depth);

  std::vector<std::string> bytes_;
  size_t vocab_size_ = 0;
  std::optional<uint32_t> eos_;
  std::vector<Node> nodes_;
  std::vector<uint8_t> edge_bytes_;
  std::vector<uint32_t> edge_nodes_;
  std::vector<uint32_t> node_tokens_;
};

struct StepResult {
  // One bit per token id (bit i of word i / 64), vocab_size bits.
  std::optional<std::vector<uint64_t>> mask;
  // Without a mask: texts the output is forced to continue with; empty when
  // the grammar has ended.
  std::vector<std::string> forced;
};

// The parser's limits apply to each commit and to each step on its own. A
// matcher whose parser passed one is spent: every later commit and step fails
// with the message of `too_complex`.
class Matcher {
 public:
  Matcher(std::shared_ptr<const Grammar> grammar, std::shared_ptr<const TokenEnv> env, ParserLimits limits = {});

  // Adds a generated token to the output; an error leaves the matcher as it
  // was (unless it is spent).
  base::Result<void> commit(uint32_t token);
  base::Result<StepResult> step();
  // Whether the end-of-sequence token was committed.
  bool finished() const { return finished_; }
  // Whether a limit of the parser was passed.
  bool spent() const { return parser_.exhausted() != Exhaustion::None; }
  // What the parser used: steps of the last commit or step, and items held.
  size_t work() const { return parser_.work(); }
  size_t held() const { return parser_.held(); }

 private:
  std::unexpected<base::Error> too_complex() const;
  void walk(uint32_t node, std::vector<uint64_t>& mask);

  std::shared_ptr<const Grammar> grammar_;
  std::shared_ptr<const TokenEnv> env_;
  EarleyParser parser_;
  bool finished_ = false;
};

}  // namespace grammar
