// The reading position over one loaded YAML document.
//
// Typed readers (of records, lists, numbers, ...) take a `YamlDocumentReader`
// standing at the node they are to read. A reader holds:
//   - the event index, shared with the reader it was made from, so reading a
//     node moves every enclosing reader past it;
//   - the budgets shared by the whole document: alias jumps (at most 100 per
//     event of the document) and the weight of everything alias replays
//     produce (a few times the document's own weight, under a fixed ceiling),
//     both failing with "repetition limit exceeded";
//   - its own key path, for messages;
//   - the remaining nesting depth (128 at the root), used by every sequence
//     and mapping that is read into a value, not by skipped values (loading
//     has already refused text nested deeper; the budget still bounds what
//     alias replays nest);
//   - whether it reads the value of a variant named by a local tag, in which
//     case the scalar's tag is the variant's name and no type.
//
// Readers of one document are used by one thread, one at a time.
#pragma once

#include "lib/yaml/document.h"
#include "lib/yaml/error.h"
#include "lib/yaml/scalar.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace yaml {

class YamlDocumentReader;

// What the readers of one document share.
class ReadSession {
 public:
  static constexpr int kDepthBudget = static_cast<int>(kMaxNesting);
  static constexpr uint64_t kJumpsPerEvent = 100;
  // Alias replays may produce this many times the document's own weight...
  static constexpr uint64_t kReplayFactor = 4;
  // ... but at least this much, so that small documents may reuse anchors
  // freely ...
  static constexpr uint64_t kReplayFloor = uint64_t{1} << 16;
  // ... and never more than this.
  static constexpr uint64_t kReplayCeiling = uint64_t{1} << 22;

  explicit ReadSession(const Document& doc);

  const Document& document() const { return *doc_; }
  // A reader at the document's first event, at the root path.
  YamlDocumentReader root();
  // The index of the next event at the document's top level.
  size_t position() const { return pos_; }

 private:
  friend class YamlDocumentReader;
  const Document* doc_;
  size_t pos_ = 0;
  uint64_t jumps_ = 0;
  uint64_t replayed_ = 0;
  uint64_t replay_limit_;
};

class YamlDocumentReader {
 public:
  const Document& document() const { return *session_->doc_; }
  const Path& path() const { return *path_; }
  int remaining_depth() const { return depth_; }
  bool in_tagged_variant() const { return tagged_variant_; }

  // A reader for the value at `path` (a key's value, an element), standing at
  // the same event. It never reads a tagged variant's value.
  YamlDocumentReader at(const Path& path) const { return {session_, pos_, &path, depth_, false}; }
  // A reader for the value of a variant named by the tag of the next node.
  YamlDocumentReader for_tagged_variant() const { return {session_, pos_, path_, depth_, true}; }

  // The next event, without or with taking it. At the end of the events: the
  // document's load failure if it has one, else "EOF while parsing a value".
  Result<const Event*> peek() const;
  Result<const Event*> next();

  // Reads the node an alias event (already taken) stands for, with `read`
  // given a reader that stands at the anchored event, at this reader's path.
  // Each call counts against the document's alias budgets.
  template <class F>
  auto follow(const Event& alias, F&& read) -> std::invoke_result_t<F, YamlDocumentReader&> {
    using R = std::invoke_result_t<F, YamlDocumentReader&>;
    if (auto budget = charge_alias(alias); !budget) return R(std::unexpect, std::move(budget.error()));
    size_t local = alias.target;
    YamlDocumentReader replay(session_, &local, path_, depth_, false);
    return read(replay);
  }

  // Takes one node whatever it holds, without typing it, following no alias
  // and using no depth.
  Result<void> skip();

  // Runs `read` one nesting level deeper; with no level left fails with
  // "recursion limit exceeded" at `mark`.
  template <class F>
  auto nested(const Mark& mark, F&& read) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (depth_ == 0) return R(std::unexpect, Error::recursion_limit(mark));
    --depth_;
    auto result = read();
    ++depth_;
    return result;
  }

  // The scalar's text and tag ("" when it has none).
  std::string_view text(const Event& e) const { return document().text(e); }
  std::string_view tag(const Event& e) const { return document().tag(e); }
  bool has_tag(const Event& e) const { return document().has_tag(e); }

  // "invalid type: <node>, expected <expected>" for a node of the wrong kind.
  // A scalar with a core tag is described through that tag's check, and fails
  // it with "invalid value: ..." instead; no node gives "EOF while parsing a
  // value".
  Error invalid_type(const Event& e, std::string_view expected) const;
  // What the scalar reads as by its tag, or untagged (rule of the plain
  // scalar, any other scalar being text). Errors only for a core tag whose
  // check the text fails.
  Result<ScalarValue> resolve_scalar(const Event& e) const;

  // Gives a positionless message this reader's path and `mark`.
  Error locate(Error e, const Mark& mark) const {
    e.locate(mark, *path_);
    return e;
  }
  template <class T>
  Result<T> located(Result<T> r, const Mark& mark) const {
    if (!r) r.error().locate(mark, *path_);
    return r;
  }

 private:
  friend class ReadSession;
  YamlDocumentReader(ReadSession* session, size_t* pos, const Path* path, int depth, bool tagged_variant)
      : session_(session), pos_(pos), path_(path), depth_(depth), tagged_variant_(tagged_variant) {}
  Error exhausted() const;
  Result<void> charge_alias(const Event& alias);

  ReadSession* session_;
  size_t* pos_;
  const Path* path_;
  int depth_;
  bool tagged_variant_;
};

// Reads the one document of `text` with `read` (given the root reader): the
// first document is read even when it failed to load part-way, so that errors
// before that point come first; then its load failure is reported, and then
// any further document of the stream (even an empty one, or a malformed one)
// fails with "deserializing from YAML containing more than one document is
// not supported".
template <class F>
auto read_single_document(std::string_view text, F&& read) -> std::invoke_result_t<F, YamlDocumentReader&> {
  using R = std::invoke_result_t<F, YamlDocumentReader&>;
  Loader loader(text);
  std::optional<Document> doc = loader.next_document();
  if (!doc) return R(std::unexpect, Error::end_of_stream());
  ReadSession session(*doc);
  YamlDocumentReader root = session.root();
  R result = read(root);
  if (!result) return result;
  if (doc->failure()) return R(std::unexpect, Error::from(*doc->failure()));
  if (loader.next_document()) return R(std::unexpect, Error::more_than_one_document());
  return result;
}

}  // namespace yaml
