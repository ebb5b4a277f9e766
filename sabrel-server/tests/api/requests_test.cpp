/*
 * Tests reading completion, embedding and VRAM limit request bodies: their defaults, the value
 * forms they accept, and the bodies they refuse.
 */
#include "sabrel-server/api/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sabrel::server {
namespace {

TEST(CompletionRequestRead, DefaultsAndForms) {
  auto r = read_completion_request(R"({"model":"m","prompt":"p","top_logprobs":3})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->max_tokens, 256u);
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_EQ(r->top_p, 1.0f);
  EXPECT_EQ(r->min_p, 0.0f);
  EXPECT_EQ(r->frequency_penalty, 0.0f);
  EXPECT_EQ(r->presence_penalty, 0.0f);
  EXPECT_FALSE(r->stream);
  // Suffix, stop and logprobs stay absent unless the body gives them.
  EXPECT_FALSE(r->suffix || r->stop || r->logprobs);

  auto fim = read_completion_request(R"({"model":"m","prompt":"p","suffix":"","logprobs":3,"stop":["a","b"]})");
  ASSERT_TRUE(fim);
  // An empty suffix is kept as present, which is different from absent.
  EXPECT_EQ(fim->suffix, std::optional<std::string>(""));
  EXPECT_EQ(fim->logprobs, std::optional<uint64_t>(3));
  EXPECT_EQ(std::move(*fim->stop).into_vec(), (std::vector<std::string>{"a", "b"}));

  // These are refused: a prompt that is not a single string, a boolean logprobs, a missing model
  // and a null min_p.
  for (const char* bad : {R"({"model":"m","prompt":["a","b"]})", R"({"model":"m","prompt":[1,2]})",
                          R"({"model":"m","prompt":"p","logprobs":true})", R"({"prompt":"p"})",
                          R"({"model":"m","prompt":"p","min_p":null})"}) {
    EXPECT_FALSE(read_completion_request(bad)) << bad;
  }
}

TEST(EmbeddingRequestRead, InputForms) {
  using Texts = std::vector<std::string>;
  using Ids = std::vector<std::vector<uint32_t>>;
  // Wraps an input literal into a body with model m.
  auto read_input = [](const std::string& input) {
    return read_embedding_request(R"({"model":"m","input":)" + input + "}");
  };
  auto one = read_input(R"("hello")");
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<std::string>(one->input.value), "hello");
  EXPECT_EQ(one->encoding_format, EncodingFormat::Float);
  EXPECT_EQ(std::get<Texts>(read_input(R"(["a","b"])")->input.value), (Texts{"a", "b"}));
  EXPECT_EQ(std::get<Ids>(read_input("[[1,2,3]]")->input.value), (Ids{{1, 2, 3}}));
  EXPECT_EQ(std::get<Ids>(read_input("[[4294967295],[]]")->input.value), (Ids{{4294967295u}, {}}));
  // An empty list reads as an empty list of texts, while [[]] reads as one empty id list.
  EXPECT_TRUE(std::get<Texts>(read_input("[]")->input.value).empty());
  EXPECT_EQ(std::get<Ids>(read_input("[[]]")->input.value), (Ids{{}}));
  // Ids must be non-negative integers that fit in 32 bits, a list may not mix texts and id lists,
  // and every refusal gives the same enum message.
  for (const char* bad : {"[1,2,3]", "[[1,-2]]", "[[1.5]]", "[[4294967296]]", R"(["a",[1]])", "{}", "null", "5"}) {
    auto r = read_input(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum EmbeddingInput") << bad;
  }
}

TEST(EmbeddingRequestRead, EncodingFormatAndDimensions) {
  auto b64 = read_embedding_request(R"({"model":"m","input":"x","encoding_format":"base64","dimensions":8})");
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->encoding_format, EncodingFormat::Base64);
  EXPECT_EQ(b64->dimensions, std::optional<uint64_t>(8));
  // encoding_format must be an exact lowercase name and cannot be null, and input is required.
  EXPECT_FALSE(read_embedding_request(R"({"model":"m","input":"x","encoding_format":"Float"})"));
  EXPECT_FALSE(read_embedding_request(R"({"model":"m","input":"x","encoding_format":null})"));
  EXPECT_FALSE(read_embedding_request(R"({"model":"m"})"));
}

TEST(SetVramLimitRequestRead, LimitIsText) {
  auto r = read_set_vram_limit_request(R"({"limit":"0.5"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->limit, "0.5");
  // limit is read only from a JSON string, so the number 0.5 is refused, and the field is
  // required.
  EXPECT_FALSE(read_set_vram_limit_request(R"({"limit":0.5})"));
  EXPECT_FALSE(read_set_vram_limit_request("{}"));
}

}  // namespace
}  // namespace sabrel::server
