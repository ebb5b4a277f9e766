/*
 * Builds each Document by pulling libyaml events one at a time and flattening them into an event
 * vector, one text store holding all scalar bytes, and a table of distinct tags. Anchors map to
 * the index of the event that bound them, so each alias records its target directly. A stack of
 * open collection starts is patched with an end index when the matching end event arrives, which
 * is what Document::weight later reads. Loading stops at a parser error, an alias of an unbound
 * anchor or too deep a nesting, and the failure is stored in the document beside the events read
 * so far.
 */
#include "lib/yaml/document.h"

#include <yaml.h>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

namespace yaml {

namespace {

// Marks a collection start whose end event has not arrived; weight treats such a node as running
// to the last event.
constexpr size_t kOpen = std::numeric_limits<size_t>::max();

bool is_first_character(const Mark& m) { return m.line == 0 && m.column == 0; }

std::string line_column(const Mark& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

Mark mark_of(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// Owns one parsed event and releases it however the loop is left.
struct EventGuard {
  yaml_event_t event{};
  // Frees the libyaml event on every way out of the loop body, including the early returns and
  // each continue.
  ~EventGuard() { yaml_event_delete(&event); }
};

}  // namespace

std::string SyntaxError::to_string() const {
  std::string out = problem;
  // At the first character the byte offset is shown instead, and only if it is nonzero.
  if (!is_first_character(problem_mark)) {
    out += " at " + line_column(problem_mark);
  } else if (problem_offset != 0) {
    out += fmt::format(" at position {}", problem_offset);
  }
  if (context) {
    out += ", " + *context;
    // The context's position is left out when it equals the problem's, so one position is not
    // printed twice.
    if (!is_first_character(context_mark) &&
        (context_mark.line != problem_mark.line || context_mark.column != problem_mark.column)) {
      out += " at " + line_column(context_mark);
    }
  }
  return out;
}

// Example: a sequence at 0 holding scalars "ab" and "c" and its end gives end 4 and text offsets
// 0, 0, 2, 3; with end equal to the event count, text_end is the store size 3, so the weight is 4
// events plus 3 bytes, 7.
uint64_t Document::weight(size_t i) const {
  const Event& e = events_[i];
  size_t end = e.end == kOpen ? events_.size() : e.end;
  size_t text_end = end < events_.size() ? events_[end].text_offset : texts_.size();
  return (end - i) + (text_end - e.text_offset);
}

struct Loader::Parser {
  yaml_parser_t parser{};
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser);
    // libyaml refuses a null input pointer, which an empty view may carry.
    static const unsigned char kEmpty[1] = {0};
    const unsigned char* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser, input, text.size());
  }
  ~Parser() { yaml_parser_delete(&parser); }

  // Called after yaml_parser_parse fails; copies libyaml's problem, marks and optional context.
  SyntaxError error() const {
    SyntaxError e;
    e.problem = parser.problem ? parser.problem : "the YAML parser failed without saying why";
    e.problem_mark = mark_of(parser.problem_mark);
    e.problem_offset = parser.problem_offset;
    if (parser.context) {
      e.context = std::string(parser.context);
      e.context_mark = mark_of(parser.context_mark);
    }
    return e;
  }
};

// The parser keeps its state across calls, so each next_document resumes where the previous one
// stopped.
Loader::Loader(std::string_view text) : parser_(std::make_unique<Parser>(text)) {}
Loader::~Loader() = default;

std::optional<Document> Loader::next_document() {
  if (done_) return std::nullopt;
  // Only the first call turns a stream without documents into a NoNode document.
  const bool first = first_;
  first_ = false;

  Document doc;
  // Anchors live for one document; rebinding a name overwrites the earlier index.
  std::unordered_map<std::string, size_t> anchors;
  std::vector<size_t> open;  // start events whose end is not seen yet

  std::unordered_map<std::string, uint32_t> tag_ids;
  // Index 0 is the empty tag preset in tags_, so tagless nodes get 0 and the first distinct tag
  // gets 1.
  auto tag_index = [&](const yaml_char_t* tag) -> uint32_t {
    if (!tag) return 0;
    auto [it, added] = tag_ids.try_emplace(reinterpret_cast<const char*>(tag), static_cast<uint32_t>(doc.tags_.size()));
    if (added) doc.tags_.push_back(it->first);
    return it->second;
  };
  // Records the index the next push will take, that of the anchored event itself.
  auto bind = [&](const yaml_char_t* anchor) {
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = doc.events_.size();
  };
  auto push = [&doc](Event e) {
    // Events without text take the store's current size as offset, keeping offsets nondecreasing
    // so weight can subtract them.
    e.text_offset = e.text_size ? e.text_offset : doc.texts_.size();
    doc.events_.push_back(e);
  };

  for (;;) {
    EventGuard g;
    if (!yaml_parser_parse(&parser_->parser, &g.event)) {
      doc.failure_ = parser_->error();
      done_ = true;
      return doc;
    }
    const yaml_event_t& ev = g.event;
    Event e;
    e.mark = mark_of(ev.start_mark);
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        continue;
      case YAML_NO_EVENT:
      case YAML_STREAM_END_EVENT:
        done_ = true;
        // A later call reaching the stream's end means no further document exists.
        if (!first) return std::nullopt;
        if (doc.events_.empty()) {
          e.kind = EventKind::NoNode;
          e.end = 1;
          push(e);
        }
        return doc;
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        // Only anchors bound earlier in the text are found here.
        auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors.end()) {
          doc.failure_ = UnknownAnchor{e.mark};
          done_ = true;
          return doc;
        }
        e.kind = EventKind::Alias;
        e.target = it->second;
        e.end = doc.events_.size() + 1;
        push(e);
        continue;
      }
      case YAML_SCALAR_EVENT: {
        bind(ev.data.scalar.anchor);
        e.kind = EventKind::Scalar;
        e.style = style_of(ev.data.scalar.style);
        e.tag = tag_index(ev.data.scalar.tag);
        e.text_offset = doc.texts_.size();
        e.text_size = ev.data.scalar.length;
        // The offset is taken before appending, so it points at this scalar's first byte.
        doc.texts_.append(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        e.end = doc.events_.size() + 1;
        push(e);
        continue;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // With 128 collections open, the next start fails before it is pushed.
        if (open.size() == kMaxNesting) {
          doc.failure_ = NestingTooDeep{e.mark};
          done_ = true;
          return doc;
        }
        const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        bind(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        e.kind = seq ? EventKind::SequenceStart : EventKind::MappingStart;
        e.tag = tag_index(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        e.end = kOpen;
        // Saved for the end event, which patches this start's end.
        open.push_back(doc.events_.size());
        push(e);
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        e.kind = ev.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
        // After this push the start's end becomes one past this end event: a sequence at 0 with
        // one scalar ends at 3.
        e.end = doc.events_.size() + 1;
        push(e);
        // libyaml nests its events correctly, so an end always has its start.
        doc.events_[open.back()].end = doc.events_.size();
        open.pop_back();
        continue;
    }
  }
}

}  // namespace yaml
