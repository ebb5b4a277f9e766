/*
 * Turns a byte-string vocabulary into per-step masks of allowed tokens by driving an Earley parser
 * over each token's bytes. TokenEnv::make pads and validates the vocabulary, then builds a byte
 * trie over its sorted token strings. Matcher::commit pushes a token's bytes into the parser and
 * pops them back if any byte is refused. Matcher::step walks the trie depth-first: it pushes each
 * edge byte the parser can take and pops it afterwards, so the parser's stack depth always mirrors
 * the walk. The work counter is reset before every commit and every step.
 */
#include "lib/grammar/matcher.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace grammar {
namespace {

// Longer tokens are never allowed; it bounds the trie walk's recursion.
constexpr size_t kMaxTokenBytes = 4096;

// Word id >> 6, bit id & 63: id 70 sets bit 6 of word 1.
void set_bit(std::vector<uint64_t>& mask, uint32_t id) { mask[id >> 6] |= uint64_t{1} << (id & 63); }

}  // namespace

base::Result<std::shared_ptr<const TokenEnv>> TokenEnv::make(std::vector<std::string> token_bytes, size_t vocab_size,
                                                            std::optional<uint32_t> eos) {
  if (vocab_size < token_bytes.size()) return fail("the vocabulary size is smaller than the number of tokens");
  if (vocab_size > UINT32_MAX) return fail("the vocabulary is too large");
  if (eos && *eos >= vocab_size)
    return fail(fmt::format("end-of-sequence id {} is outside the vocabulary of {} tokens", *eos, vocab_size));
  auto env = std::make_shared<TokenEnv>();
  env->bytes_ = std::move(token_bytes);
  // Ids without a string get an empty one, which keeps them out of the trie and makes commit
  // refuse them.
  env->bytes_.resize(vocab_size);
  env->vocab_size_ = vocab_size;
  env->eos_ = eos;
  env->build_trie();
  return std::shared_ptr<const TokenEnv>(std::move(env));
}

const std::string& TokenEnv::bytes(uint32_t id) const { return bytes_[id]; }

void TokenEnv::build_trie() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < bytes_.size(); ++id) {
    // The end-of-sequence token is allowed by step only when the parser accepts, so it is kept out
    // of the trie even if it has bytes.
    if (eos_ && id == *eos_) continue;  // judged by acceptance, not by bytes
    const std::string& b = bytes_[id];
    // Empty, over-long and specially marked tokens never enter the trie, so step never allows
    // them.
    if (b.empty() || b.size() > kMaxTokenBytes || b[0] == kSpecialMark) continue;
    ids.push_back(id);
  }
  // Lexicographic order puts a string before its extensions, so within a shared prefix the tokens
  // that end there come first; for example "a" < "ab" < "b".
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return bytes_[a] < bytes_[b]; });
  nodes_.clear();
  // The root is node 0, where walk starts.
  build_node(ids.cbegin(), ids.cend(), 0);
}

// Tokens in [begin, end) share their first `depth` bytes; sorted order puts
// the ones that end here first and groups the rest by their next byte.
uint32_t TokenEnv::build_node(std::vector<uint32_t>::const_iterator begin, std::vector<uint32_t>::const_iterator end,
                              size_t depth) {
  // nodes_ may reallocate during the recursion below, so the node is reached by index, never by a
  // held reference.
  const auto index = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  auto it = begin;
  nodes_[index].first_token = static_cast<uint32_t>(node_tokens_.size());
  while (it != end && bytes_[*it].size() == depth) node_tokens_.push_back(*it++);
  nodes_[index].token_count = static_cast<uint32_t>(node_tokens_.size()) - nodes_[index].first_token;
  // Children: collect the groups first, since edges of one node must be
  // contiguous and the children's own edges are added while recursing.
  std::vector<std::pair<uint8_t, std::pair<decltype(it), decltype(it)>>> groups;
  while (it != end) {
    // Every token left here is longer than depth, because those of exactly that length were taken
    // above.
    const auto byte = static_cast<uint8_t>(bytes_[*it][depth]);
    auto group_end = it;
    while (group_end != end && static_cast<uint8_t>(bytes_[*group_end][depth]) == byte) ++group_end;
    groups.push_back({byte, {it, group_end}});
    it = group_end;
  }
  const auto first_edge = static_cast<uint32_t>(edge_bytes_.size());
  nodes_[index].first_edge = first_edge;
  nodes_[index].edge_count = static_cast<uint32_t>(groups.size());
  // The slots are reserved before recursing so this node's edges stay contiguous; the children
  // then append their own edges after them.
  edge_bytes_.resize(edge_bytes_.size() + groups.size());
  edge_nodes_.resize(edge_nodes_.size() + groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    edge_bytes_[first_edge + g] = groups[g].first;
    const uint32_t child = build_node(groups[g].second.first, groups[g].second.second, depth + 1);
    edge_nodes_[first_edge + g] = child;
  }
  return index;
}

// Members are initialised in declaration order, so grammar_ copies the pointer before parser_
// takes it by move.
Matcher::Matcher(std::shared_ptr<const Grammar> grammar, std::shared_ptr<const TokenEnv> env, ParserLimits limits)
    : grammar_(grammar), env_(std::move(env)), parser_(std::move(grammar), limits) {}

std::unexpected<base::Error> Matcher::too_complex() const {
  if (parser_.exhausted() == Exhaustion::Work)
    return fail(fmt::format(
        "the output constraint is too complex (one token needed more than {} steps of its parser); simplify the "
        "pattern",
        parser_.limits().work));
  return fail(fmt::format(
      "the output constraint is too complex (its parser needed more than {} items for this output); simplify the "
      "pattern",
      parser_.limits().held));
}

base::Result<void> Matcher::commit(uint32_t token) {
  if (spent()) return too_complex();
  if (finished_) return fail("the output has already ended");
  if (token >= env_->vocab_size()) return fail(fmt::format("token {} is outside the vocabulary", token));
  // The end-of-sequence token pushes no bytes; it only checks that the output so far is a complete
  // sentence.
  if (env_->eos() && token == *env_->eos()) {
    if (!parser_.accepting()) return fail("the end-of-sequence token came before the grammar was complete");
    finished_ = true;
    return {};
  }
  const std::string& bytes = env_->bytes(token);
  if (bytes.empty() || bytes[0] == kSpecialMark)
    return fail(fmt::format("token {} has no text the grammar can match", token));
  // The depth is remembered so that a refused token can be popped back to exactly the state before
  // the call.
  const size_t depth = parser_.depth();
  parser_.reset_work();
  for (char c : bytes) {
    if (!parser_.push(static_cast<uint8_t>(c))) {
      if (spent()) return too_complex();
      while (parser_.depth() > depth) parser_.pop();
      return fail(fmt::format("token {} does not continue the grammar", token));
    }
  }
  // The output only grows from here: earlier sets can be compacted.
  parser_.settle();
  return {};
}

void Matcher::walk(uint32_t node, std::vector<uint64_t>& mask) {
  const TokenEnv& env = *env_;
  const TokenEnv::Node& n = env.nodes_[node];
  for (uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) {
    const uint8_t b = env.edge_bytes_[e];
    if (!parser_.can_push(b)) {
      // A refusal may come from a spent limit rather than from the grammar; the walk then stops
      // and step discards the mask.
      if (spent()) return;
      continue;
    }
    const TokenEnv::Node& child = env.nodes_[env.edge_nodes_[e]];
    for (uint32_t t = child.first_token; t < child.first_token + child.token_count; ++t)
      set_bit(mask, env.node_tokens_[t]);
    // Tokens ending here need only know the byte may come; deeper ones need
    // the parser's state after it.
    if (child.edge_count == 0) continue;
    // can_push already allowed this byte, so a failing push here can only be a limit.
    if (!parser_.push(b)) return;  // over a limit: the mask is abandoned
    walk(env.edge_nodes_[e], mask);
    // Restores the parser for the next sibling edge.
    parser_.pop();
  }
}

base::Result<StepResult> Matcher::step() {
  if (spent()) return too_complex();
  StepResult result;
  // The result holds no mask and nothing forced: either the end-of-sequence token was committed,
  // or the grammar accepts and no byte can follow.
  if (finished_ || (parser_.accepting() && parser_.next_bytes().empty())) return result;  // ended
  // Rounds up to whole words: a vocabulary of 100 ids needs 2.
  std::vector<uint64_t> mask((env_->vocab_size() + 63) / 64, 0);
  if (parser_.accepting() && env_->eos()) set_bit(mask, *env_->eos());
  parser_.reset_work();
  walk(0, mask);
  // A limit reached during the walk leaves a partial mask, which is dropped here.
  if (spent()) return too_complex();
  result.mask = std::move(mask);
  return result;
}

}  // namespace grammar
