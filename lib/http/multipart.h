// multipart/form-data bodies, read piece by piece.
//
// `MultipartReader` is a push parser: the body is fed in pieces of any size
// (a boundary, a part's header block or the closing delimiter may be split
// across pieces anywhere) and each part reaches a `PartSink` as its headers,
// then its data in slices, then its end. The reader itself keeps only what it
// cannot decide yet: at most one part's header block (bounded by
// `MultipartLimits::max_header_bytes`) and the few bytes at the end of a
// piece that could begin a boundary. Part data is handed on at once.
//
// `read_multipart_form` collects the fields a caller names, each under its
// own size limit counted while the data arrives, so that a field is refused
// before more than its limit is buffered; parts of other names are read past
// without keeping their data. Nothing is written anywhere.
//
// Errors name what is wrong with the form: a part without a name, a body that
// ends before its closing boundary, a header block that is too long, a field
// over its limit, a field that may appear once appearing twice. A reader that
// failed stays failed. One reader per body; not shared between threads.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/message.h"

namespace http {

// The boundary of a "multipart/form-data; boundary=..." content type (the
// media type compared without regard to ASCII case, the boundary possibly
// quoted); none for another type or a missing or unusable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// 400 "Invalid `boundary` for `multipart/form-data` request": the plain-text
// answer to a request that is not multipart/form-data with a boundary.
Response multipart_rejection();

struct PartHeaders {
  std::string name;                     // never empty
  std::optional<std::string> filename;  // as sent
  std::optional<std::string> content_type;
};

// Receives the parts of one body in order; an error stops the reading and is
// returned by the reader's `feed` or `finish` unchanged.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual base::Result<void> begin_part(const PartHeaders& part) = 0;
  virtual base::Result<void> part_data(std::string_view bytes) = 0;
  virtual base::Result<void> end_part() = 0;
};

struct MultipartLimits {
  // One part's header block, its closing blank line included.
  size_t max_header_bytes = 16 * 1024;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view boundary, PartSink& sink, MultipartLimits limits = {});

  // The next piece of the body.
  base::Result<void> feed(std::string_view bytes);
  // The end of the body: fails unless the closing boundary was read.
  base::Result<void> finish();

 private:
  enum class State { Preamble, AfterBoundary, Headers, Data, Epilogue, Failed };

  // Reads what it can of `in`; the number of bytes used.
  base::Result<size_t> process(std::string_view in);
  base::Result<size_t> fail(base::Error error);
  base::Result<void> start_part(std::string_view block);

  std::string delimiter_;  // CR LF "--" boundary
  PartSink* sink_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not decided yet
  size_t parts_ = 0;     // parts begun so far
  std::string part_name_;
  bool closing_checked_ = false;  // the bytes after a boundary are not "--"
  base::Error error_;
};

// A field `read_multipart_form` keeps.
struct FormFieldRule {
  std::string_view name;
  size_t max_bytes = 0;
  bool text = false;  // must be valid UTF-8
  bool once = false;  // a second part of this name is an error of the form
};

struct FormField {
  std::optional<std::string> filename;
  std::string value;
};

// A form that could not be read: `field` names the field at fault, and is
// empty when the body itself is malformed.
struct FormError {
  std::string field;
  std::string message;
};

// Reads `body` in pieces through a `MultipartReader`, keeping the fields of
// `rules` (the last part of a name wins unless the rule says `once`).
std::expected<std::map<std::string, FormField, std::less<>>, FormError> read_multipart_form(
    std::string_view boundary, std::string_view body, std::span<const FormFieldRule> rules,
    MultipartLimits limits = {});

}  // namespace http
