// Fuzz harness of the multipart/form-data reader: any body, handed over in any
// pieces, must end in parts or an error, never a crash or an over-read, and
// the outcome must not depend on where the pieces were cut. The first input
// byte chooses the cuts; the rest is the body, whose boundary is "XyZ".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/multipart.h"

namespace {

// Every event of a read as text, so two reads can be compared.
class Transcript final : public http::PartSink {
 public:
  base::Result<void> begin_part(const http::PartHeaders& part) override {
    if (part.name.empty()) std::abort();
    text += "<" + part.name + "|" + part.filename.value_or("-") + "|" + part.content_type.value_or("-") + ">";
    return {};
  }
  base::Result<void> part_data(std::string_view bytes) override {
    if (bytes.empty()) std::abort();  // empty slices are never handed on
    text.append(bytes);
    return {};
  }
  base::Result<void> end_part() override {
    text += "</>";
    return {};
  }
  std::string text;
};

std::string read(std::string_view body, uint8_t cuts) {
  Transcript t;
  http::MultipartReader reader("XyZ", t, {.max_header_bytes = 256});
  base::Result<void> r;
  uint32_t state = cuts;
  for (size_t at = 0; r && at < body.size();) {
    state = state * 1103515245u + 12345u;
    const size_t piece = cuts == 0 ? body.size() : 1 + (state >> 16) % 17;
    r = reader.feed(body.substr(at, piece));
    at += piece;
  }
  if (r) r = reader.finish();
  return t.text + (r ? std::string("#ok") : "#error: " + r.error().to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = read(body, 0);
  if (read(body, data[0] == 0 ? 1 : data[0]) != whole) std::abort();

  const http::FormFieldRule rules[] = {{.name = "file", .max_bytes = 64, .once = true},
                                       {.name = "model", .max_bytes = 16, .text = true}};
  auto form = http::read_multipart_form("XyZ", body, rules, {.max_header_bytes = 256});
  if (form && !whole.ends_with("#ok")) std::abort();  // a form reads only a sound body
  if (form) {
    for (const auto& [name, field] : *form) {
      if (name == "file" && field.value.size() > 64) std::abort();
      if (name == "model" && field.value.size() > 16) std::abort();
    }
  }
  return 0;
}
