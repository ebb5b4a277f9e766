/*
 * Tests the streaming multipart reader, the boundary parser and the form reader built on them. A
 * Transcript sink records each part as text, so the reader's callbacks can be compared as one
 * string. read() feeds a body in fixed-size pieces, calls finish(), and returns either the
 * transcript or the error text, so every expectation also checks that the split never changes the
 * outcome. form_result and part() do the same for read_multipart_form: part() builds one part, and
 * form_result flattens the resulting fields.
 */
#include "lib/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// Every part as "name[filename]=data|", or the error text.
class Transcript final : public PartSink {
 public:
  // Runs once per part before its data. The filename goes in brackets and the content type in
  // angle brackets, so "file[a.wav]<audio/wav>=" marks a part that has both.
  base::Result<void> begin_part(const PartHeaders& part) override {
    text += part.name;
    if (part.filename) text += "[" + *part.filename + "]";
    if (part.content_type) text += "<" + *part.content_type + ">";
    text += "=";
    return {};
  }
  base::Result<void> part_data(std::string_view bytes) override {
    text.append(bytes);
    // Records the largest slice handed over, so a test can check that the reader passes data on in
    // pieces no larger than the ones it was fed.
    max_slice = std::max(max_slice, bytes.size());
    return {};
  }
  base::Result<void> end_part() override {
    text += "|";
    return {};
  }
  std::string text;
  size_t max_slice = 0;
};

// Reads `body` in pieces of `piece` bytes (0: one piece).
std::string read(std::string_view body, size_t piece = 0, MultipartLimits limits = {}) {
  Transcript t;
  MultipartReader reader("XyZ", t, limits);
  base::Result<void> r;
  // Keeps piece above zero even for an empty body; in that case the loop feeds nothing and only
  // finish() runs.
  if (piece == 0) piece = std::max<size_t>(body.size(), 1);
  // Feeding stops at the first failure, so the error reported is the first one the reader gives.
  for (size_t at = 0; r && at < body.size(); at += piece) r = reader.feed(body.substr(at, piece));
  if (r) r = reader.finish();
  return r ? t.text : "error: " + r.error().to_string();
}

// The form covers the edge cases together. It has a preamble and an epilogue to skip and spaces
// after a boundary. It has a lower-case header name with a quoted, escaped filename and data
// holding near-misses of the boundary ("--XyY", "-- XyZ", a lone CR). It also has a header folded
// onto a second line.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n"
    "\r\n"
    "whisper\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=file; filename=\"a \\\"b\\\".wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n--XyY\r\n-- XyZ\r\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data;\r\n name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n--XyZ\r\n";

TEST(MultipartReader, ReadsPartsTheSameWhateverTheSplit) {
  const std::string expected =
      "model=whisper|file[a \"b\".wav]<audio/wav>=RIFF\r\n--XyY\r\n-- XyZ\r|empty=|";
  // Pieces of 1, 2 and 3 bytes cut the boundary and header lines at every offset, and 64 splits
  // the form midway; each must give the same transcript.
  for (size_t piece : {0, 1, 2, 3, 5, 7, 64}) EXPECT_EQ(read(kForm, piece), expected) << piece;
  // The first boundary may open the body, and a form may have no parts at all.
  EXPECT_EQ(read("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--"), "a=1|");
  EXPECT_EQ(read("--XyZ--"), "");
}

TEST(MultipartReader, HandsDataOnWithoutKeepingIt) {
  const std::string big(1 << 20, 'x');
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  Transcript t;
  MultipartReader reader("XyZ", t);
  // Feeds a 1 MiB field in 4096-byte pieces; the max_slice check below then shows the sink never
  // got a slice larger than a fed piece.
  for (size_t at = 0; at < body.size(); at += 4096) ASSERT_TRUE(reader.feed(body.substr(at, 4096)));
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(t.text, "f=" + big + "|");
  EXPECT_LE(t.max_slice, 4096u);
}

TEST(MultipartReader, NamesWhatIsWrongWithABrokenForm) {
  const std::string named = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "the body holds no boundary line"},
      {"no boundary here", "the body holds no boundary line"},
      {named + "data", "the body ends inside part 'a' before its closing boundary"},
      {named + "data\r\n--XyZ", "the body ends without its closing boundary '--XyZ--'"},
      {named + "data\r\n--XyZ\r\n", "the body ends inside the headers of part 2"},
      {named + "data\r\n--XyZ\r\nContent-Disp", "the body ends inside the headers of part 2"},
      {"--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
       "part 1 has no name; every part needs a Content-Disposition: form-data header with a name"},
      {"--XyZ\r\nContent-Disposition: form-data; filename=a.wav\r\n\r\nx\r\n--XyZ--",
       "part 1 has no name; every part needs a Content-Disposition: form-data header with a name"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nx\r\n--XyZ--",
       "part 1 has no name; every part needs a Content-Disposition: form-data header with a name"},
      {"--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--XyZ--",
       "part 1 has no name; every part needs a Content-Disposition: form-data header with a name"},
      {"--XyZ\r\n\r\nx\r\n--XyZ--",
       "part 1 has no name; every part needs a Content-Disposition: form-data header with a name"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
       "part 1 has a malformed Content-Disposition header"},
      {"--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--", "part 1 has a malformed header line"},
      {named + "x\r\n--XyZ-x", "the boundary before part 2 is followed by other text"},
      {named + "x\r\n--XyZ \t-", "the boundary before part 2 is followed by other text"},
      {named + "x\r\n--XyZ \r-", "the boundary before part 2 is followed by other text"},
  };
  // Each broken body is also fed one byte and three bytes at a time, so the error must not depend
  // on where the pieces end.
  for (const Case& c : cases) {
    for (size_t piece : {0, 1, 3}) EXPECT_EQ(read(c.body, piece), "error: " + c.error) << c.body << " / " << piece;
  }
}

TEST(MultipartReader, BoundsOnePartsHeaders) {
  const std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  auto body = [&](size_t pad) {
    return "--XyZ\r\n" + head + std::string(pad, 'p') + "\r\n\r\nv\r\n--XyZ--";
  };
  // The header block is head, the padding, its CRLF and the blank line's CRLF; taking those 4
  // bytes off leaves a block of exactly 64, and fits + 1 is one byte over.
  const size_t fits = 64 - head.size() - 4;  // the block with its blank line is exactly 64 bytes
  for (size_t piece : {0, 1, 10}) {
    EXPECT_EQ(read(body(fits), piece, {.max_header_bytes = 64}), "a=v|") << piece;
    EXPECT_EQ(read(body(fits + 1), piece, {.max_header_bytes = 64}),
              "error: the headers of part 1 are longer than 64 bytes")
        << piece;
    // Without the blank line the reader stops as soon as the limit is passed.
    EXPECT_EQ(read("--XyZ\r\n" + head + std::string(1000, 'p'), piece, {.max_header_bytes = 64}),
              "error: the headers of part 1 are longer than 64 bytes")
        << piece;
  }
}

TEST(MultipartReader, StaysFailedAndPassesTheSinksRefusalOn) {
  class Refusing final : public PartSink {
   public:
    base::Result<void> begin_part(const PartHeaders&) override { return {}; }
    base::Result<void> part_data(std::string_view) override { return base::fail("too much"); }
    base::Result<void> end_part() override { return {}; }
  } sink;
  MultipartReader reader("XyZ", sink);
  // Once the sink refuses data, later feed and finish calls keep returning that same error, even
  // for input that would otherwise be valid.
  EXPECT_EQ(reader.feed("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc").error().to_string(), "too much");
  EXPECT_EQ(reader.feed("\r\n--XyZ--").error().to_string(), "too much");
  EXPECT_EQ(reader.finish().error().to_string(), "too much");
}

TEST(MultipartBoundary, ComesFromAFormDataContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  // A 201-character boundary is refused even though the rest of the content type is fine.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(201, 'b')), std::nullopt);
  Response r = multipart_rejection();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
}

std::string form_result(std::string_view body, std::span<const FormFieldRule> rules) {
  auto form = read_multipart_form("XyZ", body, rules);
  // Each error names the field it concerns; errors about the whole form have an empty field, shown
  // as "error()".
  if (!form) return "error(" + form.error().field + "): " + form.error().message;
  std::string out;
  for (const auto& [name, field] : *form) {
    out += name + (field.filename ? "[" + *field.filename + "]" : "") + "=" + field.value + ";";
  }
  return out;
}

std::string part(std::string_view name, std::string_view value, std::string_view filename = {}) {
  std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (!filename.empty()) p += "; filename=\"" + std::string(filename) + "\"";
  return p + "\r\n\r\n" + std::string(value) + "\r\n";
}

TEST(MultipartForm, KeepsTheNamedFieldsWithinTheirLimits) {
  const FormFieldRule rules[] = {{.name = "file", .max_bytes = 8, .once = true},
                                 {.name = "model", .max_bytes = 4, .text = true}};
  const std::string end = "--XyZ--\r\n";
  // Only fields named in the rules are kept, so "other" is dropped, and of the two "model" parts
  // the later value "b" is the one kept.
  EXPECT_EQ(form_result(part("model", "a") + part("other", std::string(100, 'o')) + part("file", "12345678", "x.wav") +
                            part("model", "b") + end,
                        rules),
            "file[x.wav]=12345678;model=b;");
  EXPECT_EQ(form_result(part("file", "123456789") + end, rules), "error(file): the 'file' field is larger than 8 bytes");
  EXPECT_EQ(form_result(part("file", "1") + part("file", "2") + end, rules),
            "error(): the form has more than one 'file' part; send it once");
  EXPECT_EQ(form_result(part("model", "\xff") + end, rules), "error(model): the 'model' field is not valid UTF-8");
  EXPECT_EQ(form_result(part("model", "a") + "--XyZ", rules),
            "error(): the body ends without its closing boundary '--XyZ--'");
  EXPECT_EQ(form_result(end, rules), "");
}

}  // namespace
}  // namespace http
