/*
 * Parses multipart/form-data as a push state machine. `feed` joins each piece to any bytes still
 * undecided. `process` walks Preamble, AfterBoundary, Headers, Data and Epilogue over them and
 * returns how many bytes it used, and the rest waits for the next piece. A part begins once its
 * header block is complete and parsed, its data reaches the sink as soon as it cannot be the start
 * of a delimiter, and it ends at the next delimiter. Any error moves the reader to Failed for
 * good; `read_multipart_form` drives one reader over a whole body with a `FormCollector` as its
 * sink.
 */
#include "lib/http/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "lib/base/utf8.h"

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// Boundaries longer than this are refused; the standard allows 70 characters.
constexpr size_t kMaxBoundary = 200;
// Pieces in which a whole body is handed to the reader.
constexpr size_t kFormPiece = 64 * 1024;

// The longest end of `data` that is a proper beginning of `delimiter`: bytes
// that may still turn out to start a boundary when the next piece arrives.
size_t undecided_tail(std::string_view data, std::string_view delimiter) {
  // k starts one below the delimiter's size because `process` has already searched for the whole
  // delimiter; for delimiter "\r\n--b" and data ending "x\r\n-", k tries 4, then 3, and returns 3.
  for (size_t k = std::min(data.size(), delimiter.size() - 1); k > 0; --k) {
    if (data.ends_with(delimiter.substr(0, k))) return k;
  }
  // No suffix can start the delimiter, so all of `data` is decided.
  return 0;
}

// One parameter value: a quoted string (backslash escapes a quote or a
// backslash) or a token up to the next ';'. Advances `s` past it.
std::optional<std::string> parameter_value(std::string_view& s) {
  // An empty rest or one not opening with a quote is a bare token, possibly empty, with
  // surrounding whitespace trimmed.
  if (s.empty() || s.front() != '"') {
    const size_t end = s.find(';');
    std::string value(trim_ows(s.substr(0, end)));
    // Stops at the ';' itself, which `header_parameters` skips as a separator.
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return value;
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      value.push_back(s[++i]);
    } else if (c == '"') {
      // Whatever follows the closing quote stays in `s`; the caller skips separators before
      // reading the next name.
      s.remove_prefix(i + 1);
      return value;
    } else {
      value.push_back(c);
    }
  }
  // The caller turns this into a malformed header.
  return std::nullopt;  // unterminated
}

// Parameters of a header value after its first ';', names lower-cased; the
// first of a repeated name counts. None when a quoted value is unterminated.
std::optional<std::vector<std::pair<std::string, std::string>>> header_parameters(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    while (!s.empty() && (s.front() == ';' || s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty()) return out;
    const size_t stop = s.find_first_of("=;");
    std::string name(trim_ows(s.substr(0, stop)));
    // ASCII-only lower-casing, so names compare without regard to case while other bytes stay as
    // sent.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // A name with no '=' before the next ';' or the end is kept with an empty value, whether or
    // not the name was seen before.
    if (stop == std::string_view::npos || s[stop] == ';') {
      s.remove_prefix(stop == std::string_view::npos ? s.size() : stop);
      out.emplace_back(std::move(name), std::string());
      continue;
    }
    s.remove_prefix(stop + 1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    auto value = parameter_value(s);
    if (!value) return std::nullopt;
    // Later values of a name are still parsed, so an unterminated quote fails, and are then
    // dropped.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (!seen) out.emplace_back(std::move(name), std::move(*value));
  }
}

// `index` is the 1-based number of the part and only appears in error messages.
base::Result<PartHeaders> parse_part_headers(std::string_view block, size_t index) {
  // Header lines, a line that begins with a space or tab continuing the one before.
  std::vector<std::pair<std::string_view, std::string>> headers;
  while (!block.empty()) {
    const size_t end = block.find(kCrlf);
    std::string_view line = block.substr(0, end);
    // The last line need not end in CR LF, because the caller removes the one before the blank
    // line.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + kCrlf.size());
    // A folded line joins the previous value with one space; a space-led line before any header is
    // read as a header line of its own.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += trim_ows(line);
      continue;
    }
    const size_t colon = line.find(':');
    // An empty line, a line without ':' or one starting with ':' fails the whole part.
    if (colon == std::string_view::npos || colon == 0) {
      return base::fail(fmt::format("part {} has a malformed header line", index));
    }
    headers.emplace_back(trim_ows(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
  PartHeaders out;
  bool named = false;
  for (const auto& [name, value] : headers) {
    if (iequals_ascii(name, "content-type")) {
      // The first Content-Type wins; later ones are ignored.
      if (!out.content_type) out.content_type = value;
      continue;
    }
    // Once a name is found, later Content-Disposition headers are skipped; a form-data header with
    // a missing or empty name does not count, so a later one may still supply it.
    if (!iequals_ascii(name, "content-disposition") || named) continue;
    std::string_view v = value;
    const size_t semi = v.find(';');
    // Dispositions other than form-data, compared without regard to ASCII case, are ignored rather
    // than refused.
    if (!iequals_ascii(trim_ows(v.substr(0, semi)), "form-data")) continue;
    // Passing the value from its first ';' lets `header_parameters` skip that separator; without
    // one there are no parameters.
    auto params = header_parameters(semi == std::string_view::npos ? std::string_view() : v.substr(semi));
    if (!params) return base::fail(fmt::format("part {} has a malformed Content-Disposition header", index));
    for (auto& [key, text] : *params) {
      if (key == "name" && !text.empty()) {
        out.name = std::move(text);
        named = true;
      } else if (key == "filename" && !out.filename) {
        out.filename = std::move(text);
      }
    }
  }
  // An empty header block, a blank line straight after the boundary, also fails here.
  if (!named) {
    return base::fail(fmt::format(
        "part {} has no name; every part needs a Content-Disposition: form-data header with a name", index));
  }
  return out;
}

}  // namespace

// The media type is compared without regard to ASCII case, so "Multipart/Form-Data; boundary=x"
// gives "x".
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (!iequals_ascii(trim_ows(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  auto params = header_parameters(content_type.substr(semi));
  if (!params) return std::nullopt;
  for (auto& [key, value] : *params) {
    if (key != "boundary") continue;
    // The first parameter named boundary decides: empty, over kMaxBoundary bytes or holding CR or
    // LF gives none.
    if (value.empty() || value.size() > kMaxBoundary) return std::nullopt;
    if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return std::move(value);
  }
  return std::nullopt;
}

Response multipart_rejection() {
  return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
}

// The delimiter carries the CR LF ending the line before it, so part data never includes that line
// break; for boundary "b" it is "\r\n--b".
MultipartReader::MultipartReader(std::string_view boundary, PartSink& sink, MultipartLimits limits)
    : delimiter_(fmt::format("\r\n--{}", boundary)), sink_(&sink), limits_(limits) {
  // The first boundary may open the body without a line break before it.
  pending_ = kCrlf;
}

// Every error path ends here, so later `feed` and `finish` calls return this same error; the
// undecided bytes are released because they will never be read.
base::Result<size_t> MultipartReader::fail(base::Error error) {
  state_ = State::Failed;
  error_ = std::move(error);
  pending_.clear();
  pending_.shrink_to_fit();
  return std::unexpected(error_);
}

// `parts_` is counted before parsing, so parts are numbered from 1 and a part's own errors carry
// the number that `parts_ + 1` gave before it began.
base::Result<void> MultipartReader::start_part(std::string_view block) {
  ++parts_;
  auto headers = parse_part_headers(block, parts_);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Kept so `finish` can name the part the body ends inside.
  part_name_ = headers->name;
  return sink_->begin_part(*headers);
}

// Loops over the states until one needs more input; the returned count is what the caller may
// drop, and the bytes after it must come back, with the next piece appended, on the next call.
base::Result<size_t> MultipartReader::process(std::string_view in) {
  size_t pos = 0;
  for (;;) {
    const std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::Preamble:
      case State::Data: {
        const size_t found = rest.find(delimiter_);
        // Without a delimiter, only the bytes that cannot begin one are decided; the tail stays
        // for the next piece.
        const size_t data_end = found != std::string_view::npos ? found : rest.size() - undecided_tail(rest, delimiter_);
        // Bytes before the first boundary form the preamble and are consumed without reaching the
        // sink.
        if (state_ == State::Data && data_end > 0) {
          if (auto sent = sink_->part_data(rest.substr(0, data_end)); !sent) return fail(std::move(sent.error()));
        }
        if (found == std::string_view::npos) return pos + data_end;
        if (state_ == State::Data) {
          // A part ends only at the next delimiter, after its last data slice was sent.
          if (auto ended = sink_->end_part(); !ended) return fail(std::move(ended.error()));
        }
        pos += found + delimiter_.size();
        state_ = State::AfterBoundary;
        // Each new boundary must be tested again for the closing "--".
        closing_checked_ = false;
        break;
      }
      case State::AfterBoundary: {
        if (!closing_checked_) {
          // Two bytes are needed to tell "--" apart; fewer are kept for the next piece.
          if (rest.size() < 2) return pos;
          if (rest.starts_with("--")) {
            pos += 2;
            state_ = State::Epilogue;
            break;
          }
          // Remembered because padding may be consumed before the line break arrives; on the next
          // call `rest` starts after that padding and must not be tested for "--" again.
          closing_checked_ = true;
        }
        // Transport padding, then the line break that opens the part's headers.
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        pos += i;
        const std::string_view after = rest.substr(i);
        // An empty rest or a lone CR may still become CR LF, so wait for more.
        if (after.empty() || (after.size() == 1 && after.front() == '\r')) return pos;
        if (!after.starts_with(kCrlf)) {
          return fail(base::Error(fmt::format("the boundary before part {} is followed by other text", parts_ + 1)));
        }
        pos += kCrlf.size();
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        // A CR LF at once is the blank line, with no header lines before it.
        size_t block_end = std::string_view::npos;  // where the blank line begins
        if (rest.starts_with(kCrlf)) {
          block_end = 0;
        } else if (const size_t blank = rest.find("\r\n\r\n"); blank != std::string_view::npos) {
          // `block_end` lies past the CR LF of the last header line, where the blank line begins.
          block_end = blank + kCrlf.size();
        }
        // `block_size` counts the closing blank line; without one it is what is buffered so far.
        const size_t block_size = block_end == std::string_view::npos ? rest.size() : block_end + kCrlf.size();
        // An unfinished block of exactly the limit already fails, since its blank line is not in
        // those bytes: with a limit of 16 and 16 buffered bytes holding no CR LF CR LF, the
        // finished block is at least 17 bytes.
        if (block_size > limits_.max_header_bytes ||
            (block_end == std::string_view::npos && block_size == limits_.max_header_bytes)) {
          return fail(base::Error(
              fmt::format("the headers of part {} are longer than {} bytes", parts_ + 1, limits_.max_header_bytes)));
        }
        // The incomplete block stays undecided, at most max_header_bytes - 1 bytes of it.
        if (block_end == std::string_view::npos) return pos;
        std::string_view block = rest.substr(0, block_end);
        // Drops the last header line's CR LF, leaving lines separated by CR LF with none at the
        // end.
        if (block.ends_with(kCrlf)) block.remove_suffix(kCrlf.size());
        if (auto started = start_part(block); !started) return fail(std::move(started.error()));
        // Skips the header lines and the blank line, so the data starts right after them.
        pos += block_size;
        state_ = State::Data;
        break;
      }
      // Everything after the closing delimiter is the epilogue and is consumed unread.
      case State::Epilogue:
        return in.size();
      // Reached only if `process` runs after a failure.
      case State::Failed:
        return std::unexpected(error_);
    }
  }
}

base::Result<void> MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::Failed) return std::unexpected(error_);
  // The constructor's CR LF makes the first call take the copying path; later calls read in place
  // only when no bytes were left over.
  if (pending_.empty()) {
    // Nothing undecided: read the piece in place and keep only its tail.
    auto used = process(bytes);
    if (!used) return std::unexpected(std::move(used.error()));
    // Copies just the undecided tail, because `bytes` belongs to the caller and may not outlive
    // this call.
    pending_.assign(bytes.substr(*used));
    return {};
  }
  pending_.append(bytes);
  auto used = process(pending_);
  if (!used) return std::unexpected(std::move(used.error()));
  // The used bytes leave the front; the undecided rest waits for the next piece.
  pending_.erase(0, *used);
  return {};
}

// Only a reader that read the closing delimiter succeeds; every other state becomes a failure
// describing where the body stopped.
base::Result<void> MultipartReader::finish() {
  switch (state_) {
    case State::Epilogue:
      return {};
    case State::Failed:
      return std::unexpected(error_);
    case State::Preamble:
      (void)fail(base::Error("the body holds no boundary line"));
      break;
    case State::AfterBoundary:
      (void)fail(base::Error(fmt::format("the body ends without its closing boundary '{}--'", delimiter_.substr(2))));
      break;
    case State::Headers:
      (void)fail(base::Error(fmt::format("the body ends inside the headers of part {}", parts_ + 1)));
      break;
    case State::Data:
      (void)fail(base::Error(fmt::format("the body ends inside part '{}' before its closing boundary",
                                   base::from_utf8_lossy(part_name_))));
      break;
  }
  return std::unexpected(error_);
}

namespace {

// Keeps the fields of the rules; remembers which field broke a rule.
class FormCollector final : public PartSink {
 public:
  explicit FormCollector(std::span<const FormFieldRule> rules) : rules_(rules) {}

  // The last rule with the part's name applies; a part no rule names leaves `rule_` null, so its
  // data and end are ignored.
  base::Result<void> begin_part(const PartHeaders& part) override {
    rule_ = nullptr;
    for (const FormFieldRule& r : rules_) {
      if (r.name == part.name) rule_ = &r;
    }
    if (rule_ == nullptr) return {};
    // A once field that already completed is refused with an empty field name.
    if (rule_->once && fields_.contains(part.name)) {
      return refuse(FormError{"", fmt::format("the form has more than one '{}' part; send it once", part.name)});
    }
    value_.clear();
    filename_ = part.filename;
    return {};
  }

  base::Result<void> part_data(std::string_view bytes) override {
    if (rule_ == nullptr) return {};
    // Written as a subtraction so the sum cannot overflow; `value_` never exceeds max_bytes, so it
    // cannot underflow. With max_bytes 10 and 8 kept, a 3-byte slice is refused.
    if (bytes.size() > rule_->max_bytes - value_.size()) {
      return refuse(FormError{std::string(rule_->name), fmt::format("the '{}' field is larger than {} bytes",
                                                                    rule_->name, rule_->max_bytes)});
    }
    value_.append(bytes);
    return {};
  }

  base::Result<void> end_part() override {
    if (rule_ == nullptr) return {};
    // Checked on the whole value, since a character may be split between slices.
    if (rule_->text && !base::is_valid_utf8(value_)) {
      return refuse(
          FormError{std::string(rule_->name), fmt::format("the '{}' field is not valid UTF-8", rule_->name)});
    }
    // Stores under the rule's name, replacing an earlier part of that name, so the last one wins.
    FormField& field = fields_[std::string(rule_->name)];
    field.filename = std::move(filename_);
    field.value = std::move(value_);
    // Resets the moved-from string to a known empty state for the next part.
    value_ = {};
    rule_ = nullptr;
    return {};
  }

  std::optional<FormError>& refusal() { return refusal_; }
  std::map<std::string, FormField, std::less<>>& fields() { return fields_; }

 private:
  // Keeps the structured error for `read_multipart_form`; its message also returns through the
  // reader as the failure.
  base::Result<void> refuse(FormError error) {
    refusal_ = std::move(error);
    return base::fail(refusal_->message);
  }

  std::span<const FormFieldRule> rules_;
  const FormFieldRule* rule_ = nullptr;
  std::string value_;
  std::optional<std::string> filename_;
  std::map<std::string, FormField, std::less<>> fields_;
  std::optional<FormError> refusal_;
};

}  // namespace

std::expected<std::map<std::string, FormField, std::less<>>, FormError> read_multipart_form(
    std::string_view boundary, std::string_view body, std::span<const FormFieldRule> rules, MultipartLimits limits) {
  FormCollector collector(rules);
  MultipartReader reader(boundary, collector, limits);
  base::Result<void> read;
  // Stops at the first failure; an empty body feeds nothing and `finish` fails for lack of a
  // boundary line.
  for (size_t at = 0; read && at < body.size(); at += kFormPiece) read = reader.feed(body.substr(at, kFormPiece));
  if (read) read = reader.finish();
  if (read) return std::move(collector.fields());
  // A refusal by the collector keeps its field name; a malformed body gives an empty field.
  if (collector.refusal()) return std::unexpected(std::move(*collector.refusal()));
  return std::unexpected(FormError{"", read.error().message()});
}

}  // namespace http
