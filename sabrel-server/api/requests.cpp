/*
 * Reads the JSON bodies of the completions, embeddings and VRAM-limit routes into their records by
 * describing each record to the JSON schema reader and then calling `json::from_text`. The field
 * tables pair each member with its key and presence. `EmbeddingInput` is an untagged union with
 * its own reader function, and `EncodingFormat` reads as a plain enum from a name list. Routes
 * pass the raw body to a `read_*` function and check value ranges themselves.
 */
#include "sabrel-server/api/requests.h"

#include <utility>

#include "lib/json/buffered.h"
#include "lib/json/record_reader.h"

namespace sabrel::server {

// Listed in the same order as the `EncodingFormat` enumerators, which `PlainEnum` pairs them with.
inline constexpr std::string_view kEncodingFormatNames[] = {"float", "base64"};

namespace {

using json::JsonValue;

// Tried in order: a text, a list of texts, a list of token-id lists. The
// empty list reads as a list of texts.
std::optional<std::string> embedding_input_from_value(const JsonValue& v, void* slot) {
  // `slot` is the `EmbeddingInput` the schema reader is filling; returning `nullopt` means
  // success, and a string is the error message.
  auto& out = *static_cast<EmbeddingInput*>(slot);
  if (v.is_string()) {
    out.value = v.as_string();
    return std::nullopt;
  }
  // A list holding any non-string element falls through to the id-list attempt.
  if (auto texts = string_list_from_buffered(v)) {
    out.value = std::move(*texts);
    return std::nullopt;
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    std::vector<std::vector<uint32_t>> lists;
    lists.reserve(items.size());
    // Stays true only if every element is an array and each of its items reads as a u32:
    // `[[1,2],[3]]` gives two lists, while `[[1,-1]]` or `[[1],"a"]` fails.
    bool ids = true;
    for (const JsonValue& e : items) {
      if (!e.is_array()) {
        ids = false;
        break;
      }
      auto& list = lists.emplace_back();
      list.reserve(e.as_array().size());
      for (const JsonValue& id : e.as_array()) {
        auto n = json::u32_from_buffered_value(id);
        if (!n) {
          ids = false;
          break;
        }
        list.push_back(*n);
      }
      // The inner `break` only leaves the loop over ids, so the outer loop must stop here too.
      if (!ids) break;
    }
    if (ids) {
      out.value = std::move(lists);
      return std::nullopt;
    }
  }
  // Any other shape (a number, an object, a mixed array) ends here, and `out` is left untouched.
  return "data did not match any variant of untagged enum EmbeddingInput";
}

}  // namespace

}  // namespace sabrel::server

namespace json::schema {
namespace s = sabrel::server;

// Registers `EmbeddingInput` as an untagged type whose only reader is the function above; the
// other descriptor slots are null.
template <>
struct Describe<s::EmbeddingInput> {
  static constexpr TypeDesc type{Kind::Untagged, "EmbeddingInput", nullptr, {}, nullptr, nullptr, nullptr,
                                 &s::embedding_input_from_value};
};
template <>
struct Describe<s::EncodingFormat> : PlainEnum<s::EncodingFormat, s::kEncodingFormatNames> {};

}  // namespace json::schema

namespace sabrel::server {

namespace {

using json::schema::field;
using json::schema::FieldDesc;
using json::schema::RecordDesc;
// Required keys must appear, Optional keys fill a `std::optional` member, and Defaulted members
// keep their in-class initial value when the key is missing.
constexpr auto Req = json::schema::Presence::Required;
constexpr auto Opt = json::schema::Presence::Optional;
constexpr auto Def = json::schema::Presence::Defaulted;

// Each entry binds a member pointer to its JSON key; keys not listed here are ignored while
// reading.
constexpr FieldDesc kCompletionRequestFields[] = {
    field<&CompletionRequest::model>("model", Req),
    field<&CompletionRequest::prompt>("prompt", Req),
    field<&CompletionRequest::suffix>("suffix", Opt),
    field<&CompletionRequest::max_tokens>("max_tokens", Def),
    field<&CompletionRequest::temperature>("temperature", Def),
    field<&CompletionRequest::top_p>("top_p", Def),
    field<&CompletionRequest::min_p>("min_p", Def),
    field<&CompletionRequest::frequency_penalty>("frequency_penalty", Def),
    field<&CompletionRequest::presence_penalty>("presence_penalty", Def),
    field<&CompletionRequest::stream>("stream", Def),
    field<&CompletionRequest::stop>("stop", Opt),
    field<&CompletionRequest::logprobs>("logprobs", Opt),
};
constexpr FieldDesc kEmbeddingRequestFields[] = {
    field<&EmbeddingRequest::model>("model", Req),
    field<&EmbeddingRequest::input>("input", Req),
    field<&EmbeddingRequest::encoding_format>("encoding_format", Def),
    field<&EmbeddingRequest::dimensions>("dimensions", Opt),
};
constexpr FieldDesc kSetVramLimitRequestFields[] = {field<&SetVramLimitRequest::limit>("limit", Req)};

}  // namespace

// Each record's `kSchema` points at its field table, which `from_text` reads by.
const RecordDesc CompletionRequest::kSchema{"CompletionRequest", kCompletionRequestFields};
const RecordDesc EmbeddingRequest::kSchema{"EmbeddingRequest", kEmbeddingRequestFields};
const RecordDesc SetVramLimitRequest::kSchema{"SetVramLimitRequest", kSetVramLimitRequestFields};

// Fails with the reader's error on malformed JSON, a missing required key or a value of the wrong
// form.
json::Result<CompletionRequest> read_completion_request(std::string_view body) {
  return json::from_text<CompletionRequest>(body);
}
json::Result<EmbeddingRequest> read_embedding_request(std::string_view body) {
  return json::from_text<EmbeddingRequest>(body);
}
json::Result<SetVramLimitRequest> read_set_vram_limit_request(std::string_view body) {
  return json::from_text<SetVramLimitRequest>(body);
}

}  // namespace sabrel::server
