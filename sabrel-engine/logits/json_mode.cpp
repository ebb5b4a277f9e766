#include "sabrel-engine/logits/json_mode.h"

#include "lib/base/utf8.h"

namespace sabrel::engine {

namespace {

using Entry = std::pair<uint8_t, uint8_t>;

constexpr uint8_t kObject = 0;
constexpr uint8_t kArray = 1;

// The stack of a full scan.
class OwnedStack {
 public:
  explicit OwnedStack(std::vector<Entry>& v) : v_(v) {}
  bool empty() const { return v_.empty(); }
  Entry top() const { return v_.back(); }
  Entry& top_mut() { return v_.back(); }
  void push(Entry e) { v_.push_back(e); }
  void pop() { v_.pop_back(); }

 private:
  std::vector<Entry>& v_;
};

// A candidate's stack: the committed scan's stack, read-only, under a local
// top part. Changing an entry of the committed part moves it into the local
// part first, so the committed state is never touched.
class OverlayStack {
 public:
  OverlayStack(const std::vector<Entry>& base, std::vector<Entry>& local)
      : base_(base.data()), base_len_(base.size()), local_(local) {
    local_.clear();
  }
  bool empty() const { return base_len_ == 0 && local_.empty(); }
  Entry top() const { return local_.empty() ? base_[base_len_ - 1] : local_.back(); }
  Entry& top_mut() {
    if (local_.empty()) local_.push_back(base_[--base_len_]);
    return local_.back();
  }
  void push(Entry e) { local_.push_back(e); }
  void pop() {
    if (local_.empty())
      --base_len_;
    else
      local_.pop_back();
  }

 private:
  const Entry* base_;
  size_t base_len_;
  std::vector<Entry>& local_;
};

// JSON's whitespace (RFC 8259): nothing else separates its tokens.
bool is_json_whitespace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The character-by-character state machine over the scalar fields of a
// JsonScanState and a stack.
template <class Stack>
class Scanner {
 public:
  Scanner(JsonScanState& s, Stack& stack) : s_(s), stack_(stack) {}

  // False as soon as the text stops being a valid beginning.
  bool feed(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      if (s_.mode == 1 && s_.sub == 0 && !s_.escape) {
        // Inside a string every character but '"', '\\' and controls leaves
        // the state as it is, and no byte of a multi-byte character is one of
        // those: skip such bytes without decoding.
        while (i < text.size()) {
          unsigned char c = static_cast<unsigned char>(text[i]);
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++i;
        }
        if (i == text.size()) break;
      }
      unsigned char b = static_cast<unsigned char>(text[i]);
      char32_t c;
      if (b < 0x80) {
        c = b;
        ++i;
      } else {
        base::Utf8Decoded d = base::decode_utf8(text.substr(i));
        // An invalid sequence reads as one replacement character, as a lossy
        // decoder would have produced it.
        c = d.valid ? d.code_point : U'\uFFFD';
        i += d.length;
      }
      if (!step(c)) return false;
    }
    return true;
  }

 private:
  bool step(char32_t c) {
    switch (s_.mode) {
      case 1:
        return in_string(c);
      case 2:
        return in_number(c);
      case 3:
        return in_literal(c);
      default:
        return between(c);
    }
  }

  bool complete_value() {
    if (stack_.empty()) {
      if (s_.root_done) return false;
      s_.root_done = true;
      return true;
    }
    Entry& top = stack_.top_mut();
    if (top.first == kObject ? top.second != 4 : (top.second != 3 && top.second != 4)) return false;
    top.second = 5;
    return true;
  }

  bool start_value(char32_t c) {
    switch (c) {
      case '{':
        stack_.push({kObject, 0});
        return true;
      case '[':
        stack_.push({kArray, 3});
        return true;
      case '"':
        start_string(1);
        return true;
      case 't':
        return start_literal("true");
      case 'f':
        return start_literal("false");
      case 'n':
        return start_literal("null");
      case '-':
        s_.mode = 2;
        s_.sub = 0;
        return true;
      default:
        if (!is_digit(c)) return false;
        s_.mode = 2;
        s_.sub = c == '0' ? 1 : 2;
        return true;
    }
  }

  void start_string(uint8_t is_value) {
    s_.mode = 1;
    s_.is_value = is_value;
    s_.sub = 0;
    s_.escape = false;
  }

  bool start_literal(std::string_view literal) {
    s_.mode = 3;
    s_.literal = literal;
    s_.literal_matched = 1;
    return true;
  }

  bool close(uint8_t kind) {
    if (stack_.top().first != kind) return false;
    stack_.pop();
    return complete_value();
  }

  bool between(char32_t c) {
    if (s_.root_done) return false;  // the object is complete: nothing follows it
    if (is_json_whitespace(c)) return true;
    if (stack_.empty()) return c == '{' && start_value(c);
    Entry top = stack_.top();
    switch (top.second) {
      case 0:  // object just opened
        if (c == '"') {
          stack_.top_mut().second = 1;
          start_string(0);
          return true;
        }
        return c == '}' && close(kObject);
      case 1:  // object after ','
        if (c != '"') return false;
        start_string(0);
        return true;
      case 2:  // key read
        if (c != ':') return false;
        stack_.top_mut().second = 4;
        return true;
      case 3:  // array just opened
        if (c == ']') return close(kArray);
        return start_value(c);
      case 4:
        return start_value(c);
      case 5:  // a value was read
        if (c == ',') {
          stack_.top_mut().second = top.first == kObject ? 1 : 4;
          return true;
        }
        if (c == '}') return close(kObject);
        if (c == ']') return close(kArray);
        return false;
      default:
        return false;
    }
  }

  bool in_string(char32_t c) {
    if (s_.sub > 0) {
      if (!is_hex(c)) return false;
      --s_.sub;
      return true;
    }
    if (s_.escape) {
      s_.escape = false;
      switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          return true;
        case 'u':
          s_.sub = 4;
          return true;
        default:
          return false;
      }
    }
    if (c == '"') {
      s_.mode = 0;
      if (s_.is_value) return complete_value();
      if (stack_.empty()) return false;
      Entry top = stack_.top();
      if (top.first != kObject || (top.second != 0 && top.second != 1)) return false;
      stack_.top_mut().second = 2;
      return true;
    }
    if (c == '\\') {
      s_.escape = true;
      return true;
    }
    return c >= 0x20;
  }

  // Number states: 0 after '-', 1 leading '0', 2 integer digits, 3 after '.',
  // 4 fraction digits, 5 after 'e', 6 exponent sign, 7 exponent digits.
  bool in_number(char32_t c) {
    const bool digit = is_digit(c);
    const bool exp = c == 'e' || c == 'E';
    int next = -1;  // -1: the number ends before c; -2: invalid
    switch (s_.sub) {
      case 0:
        next = !digit ? -2 : c == '0' ? 1 : 2;
        break;
      case 1:
        next = c == '.' ? 3 : exp ? 5 : -1;
        break;
      case 2:
        next = c == '.' ? 3 : exp ? 5 : digit ? 2 : -1;
        break;
      case 3:
        next = digit ? 4 : -2;
        break;
      case 4:
        next = exp ? 5 : digit ? 4 : -1;
        break;
      case 5:
        next = (c == '+' || c == '-') ? 6 : digit ? 7 : -2;
        break;
      case 6:
        next = digit ? 7 : -2;
        break;
      case 7:
        next = digit ? 7 : -1;
        break;
      default:
        next = -2;
    }
    if (next == -2) return false;
    if (next >= 0) {
      s_.sub = static_cast<uint8_t>(next);
      return true;
    }
    // The number ends before this character, which is read again between tokens.
    s_.mode = 0;
    s_.sub = 0;
    return complete_value() && between(c);
  }

  bool in_literal(char32_t c) {
    if (s_.literal_matched >= s_.literal.size() || c != static_cast<unsigned char>(s_.literal[s_.literal_matched]))
      return false;
    if (++s_.literal_matched == s_.literal.size()) {
      s_.mode = 0;
      s_.literal = {};
      s_.literal_matched = 0;
      return complete_value();
    }
    return true;
  }

  JsonScanState& s_;
  Stack& stack_;
};

bool number_can_end(uint8_t sub) { return sub == 1 || sub == 2 || sub == 4 || sub == 7; }

}  // namespace

bool JsonScanState::complete() const {
  switch (mode) {
    case 0:
      return stack.empty() && root_done;
    case 2:
      return stack.empty() && number_can_end(sub);
    default:
      return false;
  }
}

std::optional<JsonScanState> scan_json(std::string_view text) {
  JsonScanState state;
  OwnedStack stack(state.stack);
  Scanner<OwnedStack> scanner(state, stack);
  if (!scanner.feed(text)) return std::nullopt;
  return state;
}

bool is_complete_json(std::string_view text) {
  auto state = scan_json(text);
  return state && state->complete();
}

void JsonModeConstraint::allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                                        std::vector<uint8_t>& allowed) const {
  allowed.assign(candidates.size(), 0);
  auto committed = scan_json(context.text);
  if (!committed) return;  // nothing can repair an invalid beginning
  const bool complete = committed->complete();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TokenCandidate& candidate = candidates[i];
    if (candidate.is_eos) {
      allowed[i] = complete;
      continue;
    }
    if (candidate.text.empty()) continue;
    JsonScanState state;
    state.mode = committed->mode;
    state.sub = committed->sub;
    state.is_value = committed->is_value;
    state.escape = committed->escape;
    state.literal = committed->literal;
    state.literal_matched = committed->literal_matched;
    state.root_done = committed->root_done;
    OverlayStack stack(committed->stack, scratch_);
    Scanner<OverlayStack> scanner(state, stack);
    allowed[i] = scanner.feed(candidate.text);
  }
}

}  // namespace sabrel::engine
