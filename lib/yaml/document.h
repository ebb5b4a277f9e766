// YAML documents as flat event lists, loaded one at a time over libyaml.
//
// A `Loader` parses a text as a stream of documents; `next_document()` gives
// them in order. A `Document` is the list of events of one document with the
// position where each starts (character index, line and column, all counted
// from 0). Anchors are bound while loading, in text order (a later anchor of
// the same name binds it anew), and every alias event carries the index of the
// event it stands for, so readers re-read anchored nodes in place.
//
// Loading stops at the first syntax error, alias of an unbound anchor or
// collection nested deeper than `kMaxNesting`; the
// events before it stay in the document and the error is kept with it, so a
// reader reports it when it needs an event past that point. A text with no
// document at all yields one document holding the single `NoNode` event.
//
// Besides the events a document keeps, for every event, the index just past
// the node it starts (so a value is skipped without walking it) and the weight
// of that node (events plus scalar bytes), which bounds the work that alias
// replays may cause. Documents are immutable after loading and may be read
// from several threads; a `Loader` is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace yaml {

// A position in the text, every part counted from 0.
struct Mark {
  uint64_t index = 0;
  uint64_t line = 0;
  uint64_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

enum class EventKind : uint8_t {
  Scalar,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
  Alias,   // stands for the node anchored at `target`
  NoNode,  // the text holds no document at all
};

// The core schema's tags, as libyaml resolves the `!!` shorthand.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

struct Event {
  EventKind kind = EventKind::NoNode;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  uint32_t tag = 0;                        // index into the document's tags; 0 = no tag
  size_t target = 0;                       // aliases: index of the anchored event
  size_t end = 0;                          // index just past this node (past the matching end event)
  size_t text_offset = 0;                  // scalar text: offset into the document's text store
  size_t text_size = 0;
  Mark mark;
};

// libyaml's report of malformed text: a problem with its position and an
// optional context with its own.
struct SyntaxError {
  std::string problem;
  Mark problem_mark;
  uint64_t problem_offset = 0;
  std::optional<std::string> context;
  Mark context_mark;

  // "did not find expected key at line 3 column 1, while parsing a block
  // mapping at line 1 column 1"; positions counted from 1, the first
  // character of the text left out.
  std::string to_string() const;
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

// An alias whose anchor was not bound at its point of the text.
struct UnknownAnchor {
  Mark mark;
  friend bool operator==(const UnknownAnchor&, const UnknownAnchor&) = default;
};

// A collection opened deeper than `kMaxNesting` levels.
struct NestingTooDeep {
  Mark mark;
  friend bool operator==(const NestingTooDeep&, const NestingTooDeep&) = default;
};

using LoadFailure = std::variant<SyntaxError, UnknownAnchor, NestingTooDeep>;

// The deepest nesting of collections a document may have. It is the typed
// readers' own limit, applied while the events are read: libyaml spends time
// in proportion to the depth on every token, so a deep text that nobody reads
// would otherwise cost time quadratic in its depth before any reader saw it.
inline constexpr size_t kMaxNesting = 128;

class Document {
 public:
  const std::vector<Event>& events() const { return events_; }
  size_t size() const { return events_.size(); }
  const Event& operator[](size_t i) const { return events_[i]; }

  // The scalar's text (empty for other events).
  std::string_view text(const Event& e) const { return {texts_.data() + e.text_offset, e.text_size}; }
  // The resolved tag, or "" when the node has none.
  std::string_view tag(const Event& e) const { return tags_[e.tag]; }
  bool has_tag(const Event& e) const { return e.tag != 0; }

  // Why loading stopped early, if it did.
  const std::optional<LoadFailure>& failure() const { return failure_; }

  // Events plus scalar bytes of the node starting at `i` (aliases inside it
  // count as one event each).
  uint64_t weight(size_t i) const;
  // The same measure for the whole document.
  uint64_t total_weight() const { return events_.size() + texts_.size(); }

 private:
  friend class Loader;
  std::vector<Event> events_;
  std::string texts_;
  std::vector<std::string> tags_{std::string()};
  std::optional<LoadFailure> failure_;
};

class Loader {
 public:
  // The loader reads `text` in place: it must outlive the loader.
  explicit Loader(std::string_view text);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The next document of the stream, or none when the stream has ended. The
  // first call always gives a document (a `NoNode` one for a text without
  // documents). After a document that failed to load the stream ends.
  std::optional<Document> next_document();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace yaml
