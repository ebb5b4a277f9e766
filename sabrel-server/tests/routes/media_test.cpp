// Pipeline models behind the routes: chat requests with image and audio
// parts, transcriptions, and the refusals around them, on the fixture
// packages, whose greedy answers are known from their numpy references.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/http/server.h"
#include "sabrel-server/routes/chat.h"
#include "sabrel-server/routes/embeddings.h"
#include "sabrel-server/routes/transcriptions.h"
#include "sabrel-server/tests/routes/test_support.h"

namespace sabrel::server {
namespace {

using testing::Answer;
using testing::call;
using testing::fixture_package;
using testing::fixture_spec;
using testing::json_request;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// On a parse failure, a failure is recorded and a default value is returned, so the lookups below
// turn it into "<not a string>" rather than crashing.
json::JsonValue reference(const std::string& name) {
  auto v = json::parse(file_bytes(fixture_package("pipeline_references") / (name + ".json")));
  EXPECT_TRUE(v);
  return v ? std::move(*v) : json::JsonValue();
}

// A lookup that tolerates anything: a non-object or a missing key gives a shared static null.
// Chains such as at(at(v, "error"), "message") are therefore always valid, and the returned
// reference lives for the whole program.
const json::JsonValue& at(const json::JsonValue& v, std::string_view key) {
  static const json::JsonValue null;
  if (!v.is_object()) return null;
  const json::JsonValue* f = v.as_object().find(key);
  return f ? *f : null;
}
// Any non-string becomes a marker text, so a comparison with an expected string fails visibly.
std::string text_of(const json::JsonValue& v) { return v.is_string() ? v.as_string() : "<not a string>"; }

// The error message of an answer that must carry `status`, its message
// beginning with `prefix`.
void expect_refusal(const Answer& a, uint16_t status, const std::string& prefix) {
  EXPECT_EQ(a.status, status) << prefix << " -> " << a.body;
  const std::string message = text_of(at(at(a.json(), "error"), "message"));
  // rfind(prefix, 0) == 0 means the message starts with the prefix. For example, the prefix
  // "invalid audio input: " accepts any detail that follows it.
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
}

// The answer's content (chat) or error message.
std::string content_of(const Answer& a) {
  json::JsonValue v = a.json();
  // A non-200 answer turns into "error: " plus its message. An unexpected refusal then shows up in
  // the diff as readable text.
  if (a.status != 200) return "error: " + text_of(at(at(v, "error"), "message"));
  const json::JsonValue& choices = at(v, "choices");
  if (!choices.is_array() || choices.as_array().empty()) return "<no choice>";
  return text_of(at(at(choices.as_array()[0], "message"), "content"));
}

std::string image_chat(const std::string& model, const std::string& url, int max_tokens = 12) {
  // The text part already carries the model's <|image|> placeholder, and the image follows as a
  // separate part.
  return R"({"model":")" + model + R"(","max_tokens":)" + std::to_string(max_tokens) +
         R"(,"messages":[{"role":"user","content":[{"type":"text","text":"<|image|>Describe the image"},)"
         R"({"type":"image_url","image_url":{"url":")" + url + R"("}}]}]})";
}

// A user message of the given content parts (JSON texts), as clients send it.
std::string parts_chat(const std::string& model, const std::vector<std::string>& parts, int max_tokens = 12) {
  std::string body = R"({"model":")" + model + R"(","max_tokens":)" + std::to_string(max_tokens) +
                     R"(,"messages":[{"role":"user","content":[)";
  // Parts are joined with commas, with none before the first, for example {a, b} becomes "a,b".
  for (size_t i = 0; i < parts.size(); ++i) body += (i ? "," : "") + parts[i];
  return body + "]}]}";
}
std::string text_part(const std::string& text) { return R"({"type":"text","text":")" + text + R"("})"; }
std::string image_part(const std::string& url) {
  return R"({"type":"image_url","image_url":{"url":")" + url + R"("}})";
}

// A PCM16 mono WAV whose data chunk is empty.
std::string wav_without_samples() {
  // Writes v as `bytes` little-endian bytes, lowest byte first; le(36, 4) gives 0x24 0x00 0x00
  // 0x00.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The RIFF size 36 is 4 bytes for "WAVE", plus 24 for the fmt chunk with its header, plus 8 for
  // the data header and 0 data bytes. The fmt fields give PCM format 1, one channel, 16000 Hz, a
  // byte rate of 32000 (16000 × 2), a block align of 2 and 16 bits per sample.
  return "RIFF" + le(36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(0, 4);
}

std::string audio_chat(const std::string& model, const std::string& data, const std::string& format = "wav") {
  return R"({"model":")" + model + R"(","max_tokens":32,"messages":[{"role":"user","content":[)"
         R"({"type":"input_audio","input_audio":{"data":")" + data + R"(","format":")" + format + R"("}}]}]})";
}

// A multipart form: (name, value, filename) parts, and whether it is closed.
struct Part {
  // An empty filename means the part is written without a filename attribute.
  Part(std::string n, std::string v, std::string f = "") : name(std::move(n)), value(std::move(v)), filename(std::move(f)) {}
  std::string name;
  std::string value;
  std::string filename;
};

std::string b64(const std::string& bytes) {
  return base::base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Every part is delimited by "--B0und", the boundary named in transcribe's default content type.
// Passing closed = false leaves off the final "--B0und--", so tests can build bodies that end
// early.
std::string form(const std::vector<Part>& parts, bool closed = true) {
  std::string body;
  for (const Part& p : parts) {
    body += "--B0und\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  if (closed) body += "--B0und--\r\n";
  return body;
}

class MediaRouteTest : public ::testing::Test {
 protected:
  // Both states are built once for the whole suite and shared by every test in it. The model
  // "broken" is not eager, so its load failure surfaces on its first request rather than here. The
  // queue depth is set to 2.
  static void SetUpTestSuite() {
    ServerConfig config;
    config.max_queue_depth = 2;
    state_ = new AppState(testing::make_state(
        {fixture_spec("vlm", "pipeline_vlm"), fixture_spec("speech", "pipeline_speech"), fixture_spec("demo", "demo"),
         fixture_spec("grid", "pipeline_vlm_grid"),
         fixture_spec("broken", "pipeline_negative/preprocessing_without_vision", false)},
        config));
    // make_state takes the config by value, so state_ was built without this flag; only
    // open_state_ may fetch private addresses.
    config.allow_private_media_urls = true;
    open_state_ = new AppState(testing::make_state({fixture_spec("vlm", "pipeline_vlm")}, config));
  }
  static void TearDownTestSuite() {
    delete state_;
    delete open_state_;
  }

  // A null `state` means state_. The request is rebuilt inside the lambda on each attempt, because
  // call consumes it and until_delivered may call again after a lost stream.
  static Answer chat(const std::string& body, const AppState* state = nullptr,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    const AppState& s = state ? *state : *state_;
    return testing::until_delivered([&] {
      http::Request r = json_request("POST", "/v1/chat/completions", body);
      for (auto& [k, v] : headers) r.headers.set(k, v);
      return call([&s](http::Request q, http::Responder p) { chat_completions(s, std::move(q), std::move(p)); },
                  std::move(r));
    });
  }
  // Embeddings answer without a generation stream, so this call is not retried.
  static Answer embed(const std::string& body) {
    return call([](http::Request q, http::Responder p) { embeddings(*state_, std::move(q), std::move(p)); },
                json_request("POST", "/v1/embeddings", body));
  }
  static Answer transcribe(std::string body, std::string content_type = "multipart/form-data; boundary=B0und") {
    return testing::until_delivered([&] {
      http::Request r;
      r.method = "POST";
      r.target = "/v1/audio/transcriptions";
      r.headers.set("content-type", content_type);
      // The body is copied, not moved, so a retried attempt sends the same bytes again.
      r.body = body;
      return call([](http::Request q, http::Responder p) { audio_transcriptions(*state_, std::move(q), std::move(p)); },
                  std::move(r));
    });
  }

  static AppState* state_;
  static AppState* open_state_;
};
AppState* MediaRouteTest::state_ = nullptr;
AppState* MediaRouteTest::open_state_ = nullptr;

// The data URI of the reference image whose greedy answer is stored in the "vlm" reference.
const std::string kPngUri = "data:image/png;base64," + b64(file_bytes(fixture_package("pipeline_references") / "image.png"));

TEST_F(MediaRouteTest, ImageChatFollowsTheReferencePlainAndStreamed) {
  const std::string expected = text_of(at(reference("vlm"), "text"));
  EXPECT_EQ(content_of(chat(image_chat("vlm", kPngUri))), expected);

  std::string body = image_chat("vlm", kPngUri);
  // Inserting at position 1, just after the opening brace, makes the body {"stream":true,...}.
  body.insert(1, R"("stream":true,)");
  Answer streamed = chat(body);
  ASSERT_EQ(streamed.status, 200);
  std::string text;
  for (const std::string& line : streamed.data_lines()) {
    // The "[DONE]" terminator carries no JSON, so it is skipped.
    if (line == "[DONE]") continue;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const json::JsonValue& choices = at(*v, "choices");
    ASSERT_TRUE(choices.is_array()) << line;
    const json::JsonValue& piece = at(at(choices.as_array()[0], "delta"), "content");
    // Chunks whose delta has no content string, such as role-only or final chunks, add nothing, so
    // the joined text must equal the plain answer.
    if (piece.is_string()) text += piece.as_string();
  }
  EXPECT_EQ(text, expected);
}

// The prompt tokens an answer counts, or -1.
int64_t prompt_tokens(const Answer& a) {
  const json::JsonValue body = a.json();
  const json::JsonValue& n = at(at(body, "usage"), "prompt_tokens");
  return n.is_number() && n.as_number().is_u64() ? static_cast<int64_t>(n.as_number().u64()) : -1;
}

TEST_F(MediaRouteTest, ImagePartsStandForThePlaceholderWhereTheClientPutThem) {
  const std::string second =
      "data:image/png;base64," + b64(file_bytes(fixture_package("media") / "gray_3x2.png"));
  // A client of the OpenAI API sends the image beside its text and never types
  // the model's placeholder: the answer is the one of the typed placeholder.
  const Answer typed = chat(image_chat("vlm", kPngUri));
  // No placeholder is typed here, so the server must add one where the image part sits. Equal
  // answers and equal prompt-token counts show that the result is the same as the typed form.
  const Answer plain = chat(parts_chat("vlm", {image_part(kPngUri), text_part("Describe the image")}));
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(content_of(typed), text_of(at(reference("vlm"), "text")));
  EXPECT_EQ(content_of(plain), content_of(typed));
  EXPECT_EQ(prompt_tokens(plain), prompt_tokens(typed));

  // Two images, each at its own place, in part order.
  const Answer two = chat(parts_chat(
      "vlm", {text_part("Describe"), image_part(kPngUri), text_part(" the image"), image_part(second)}));
  // Both images are placed by typed placeholders, in part order. Swapping the two image parts must
  // change the answer, so the order counts.
  const Answer two_typed = chat(parts_chat(
      "vlm", {text_part("Describe<|image|> the image<|image|>"), image_part(kPngUri), image_part(second)}));
  const Answer swapped = chat(parts_chat(
      "vlm", {text_part("Describe<|image|> the image<|image|>"), image_part(second), image_part(kPngUri)}));
  ASSERT_EQ(two_typed.status, 200) << two_typed.body;
  EXPECT_EQ(content_of(two), content_of(two_typed));
  EXPECT_EQ(prompt_tokens(two), prompt_tokens(two_typed));
  EXPECT_NE(content_of(swapped), content_of(two_typed));  // the order of the images shows in the answer

  // A request whose text holds some placeholders gets none added: its count is its own.
  expect_refusal(chat(parts_chat("vlm", {text_part("<|image|>Describe"), image_part(kPngUri), image_part(second)})),
                 400, "invalid image input: What: image placeholder expansion count mismatch. Why: the tokenized prompt "
                      "contains 1 placeholder(s)");
}

TEST_F(MediaRouteTest, ImageUrlsAreFetchedOnlyWhereTheOperatorAllows) {
  http::Router router;
  const std::string png = file_bytes(fixture_package("pipeline_references") / "image.png");
  // A local server stands in for a remote image host; it serves the reference PNG from a loopback
  // address.
  router.route_sync("GET", "/image.png", [png](http::Request&) { return http::Response{200, {}, png, nullptr}; });
  auto server = http::Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(server);
  std::thread serving([&] { server->serve(std::move(router), 1); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());

  // open_state_ allows private media URLs, so the fetch succeeds and the answer matches the
  // reference. state_ refuses the same URL because it points at 127.0.0.1.
  EXPECT_EQ(content_of(chat(image_chat("vlm", origin + "/image.png"), open_state_)),
            text_of(at(reference("vlm"), "text")));
  EXPECT_EQ(content_of(chat(image_chat("vlm", origin + "/image.png"))),
            "error: invalid image input: What: image URL fetch refused for " + origin +
                ". Why: 127.0.0.1 is a loopback address, and image URLs may not reach the server's own network. How: "
                "host the image at a public address or send it as a base64 data URI; the server operator can allow "
                "such addresses with --allow-private-media-urls.");
  // The image server is stopped before its thread is joined, since serve() returns only after
  // stop().
  server->stop();
  serving.join();
}

TEST_F(MediaRouteTest, AudioChatAndTranscriptionsFollowTheReference) {
  const json::JsonValue ref = reference("speech_wav");
  const std::string wav = file_bytes(fixture_package("pipeline_references") / "speech.wav");
  const std::string plain = text_of(at(at(ref, "no_language"), "text"));
  const std::string english = text_of(at(at(ref, "language_en"), "text"));

  // An audio chat carries no language, so its answer matches the "no_language" reference.
  EXPECT_EQ(content_of(chat(audio_chat("speech", b64(wav)))), plain);

  // The language "EN" is accepted in upper case and matches the English reference; field order in
  // the form does not matter.
  Answer as_json = transcribe(form({{"file", wav, "speech.wav"}, {"model", "speech"}, {"language", "EN"}}));
  ASSERT_EQ(as_json.status, 200) << as_json.body;
  EXPECT_EQ(*as_json.headers.find("content-type"), "application/json");
  EXPECT_EQ(text_of(at(as_json.json(), "text")), english);
  // Without a language, the text format returns the bare transcript as text/plain. The upper-case
  // extension ".WAV" is accepted.
  Answer as_text = transcribe(form({{"model", "speech"}, {"response_format", "text"}, {"file", wav, "a.WAV"}}));
  ASSERT_EQ(as_text.status, 200) << as_text.body;
  EXPECT_EQ(*as_text.headers.find("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(as_text.body, plain);
}

TEST_F(MediaRouteTest, TranscriptionRefusals) {
  const std::string wav = file_bytes(fixture_package("pipeline_references") / "speech.wav");
  struct Case {
    std::string body;
    uint16_t status;
    std::string message;
  };
  const Part file{"file", wav, "speech.wav"};
  const Part speech{"model", "speech"};
  // Each body breaks one rule, among them a duplicated file part, a missing closing boundary, a
  // body cut off inside the file part after 200 bytes, and a part with no name. Others send
  // response_format "JSON", which is refused in upper case, an ".Mp3" extension in mixed case, a
  // model without audio, bytes that are not WAV, a WAV with no samples, an unknown language, and a
  // model field that is not UTF-8.
  const std::vector<Case> cases = {
      {form({{"model", "nope"}, {"language", "en"}}), 404, "model 'nope' not found"},
      {form({speech, {"language", "en"}}), 400, "multipart field 'file' is required"},
      {form({speech, file, file}), 400,
       "invalid multipart form: the form has more than one 'file' part; send it once"},
      {form({speech, file}, false) + "--B0und", 400,
       "invalid multipart form: the body ends without its closing boundary '--B0und--'"},
      {form({speech, file}).substr(0, 200), 400,
       "invalid multipart form: the body ends inside part 'file' before its closing boundary"},
      {"--B0und\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B0und--\r\n", 400,
       "invalid multipart form: part 1 has no name; every part needs a Content-Disposition: form-data header with a "
       "name"},
      {form({speech, file, {"response_format", "JSON"}}), 400,
       "unsupported response_format 'JSON'; expected 'json' or 'text'"},
      {form({speech, {"file", wav, "Speech.Mp3"}}), 400, "MP3 audio is not supported yet; provide a PCM16 WAV file"},
      {form({{"model", "vlm"}, file}), 400, "this model does not support audio transcription"},
      {form({speech, {"file", "RIFX", "a.wav"}}), 400, "invalid audio input: "},
      {form({speech, {"file", wav_without_samples(), "a.wav"}}), 400, "invalid audio input: the audio holds no samples"},
      {form({speech, file, {"language", "xx"}}), 400, "language 'xx' is not supported by this model tokenizer"},
      {form({speech, file, {"model", "\xff"}}), 400, "invalid model field: the 'model' field is not valid UTF-8"},
  };
  for (const Case& c : cases) expect_refusal(transcribe(c.body), c.status, c.message);
  // With a non-multipart content type, the body is plain text rather than JSON, so the whole body
  // is compared instead of using expect_refusal.
  Answer not_a_form = transcribe(form({speech, file}), "application/json");
  EXPECT_EQ(not_a_form.status, 400);
  EXPECT_EQ(not_a_form.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(MediaRouteTest, ChatRefusalsOfPipelineModels) {
  const std::string wav64 = b64(file_bytes(fixture_package("pipeline_references") / "speech.wav"));
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    uint16_t status;
    std::string message;
  };
  // Each case breaks one rule, among them media the model lacks, an upper-case "WAV" audio format,
  // bad base64, empty audio, and a missing required medium. Others send an empty image URI, 300
  // max_tokens against a context of 256, a session header, and a model whose lazy load fails with
  // 500 and names its reason.
  const std::vector<Case> cases = {
      {image_chat("speech", kPngUri), {}, 400, "this pipeline model does not support image input"},
      {audio_chat("vlm", wav64), {}, 400, "this pipeline model does not support audio input"},
      {audio_chat("speech", wav64, "WAV"), {}, 400, "invalid audio input: unsupported input_audio format 'WAV'"},
      {audio_chat("speech", "AAA"), {}, 400, "invalid audio input: input_audio.data must be valid base64"},
      {audio_chat("speech", b64(wav_without_samples())), {}, 400, "invalid audio input: the audio holds no samples"},
      // A pipeline whose encoder always runs cannot answer without its media.
      {parts_chat("speech", {text_part("hello")}), {}, 400, "this model needs audio: add an input_audio content part"},
      {parts_chat("grid", {text_part("Describe the image")}), {}, 400,
       "this model needs an image: add an image_url content part"},
      {image_chat("vlm", "data:image/png;base64,"), {}, 400,
       "invalid image input: What: image preprocessing failed. Why: encoded image data did not satisfy the typed "
       "preprocessing program. How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes.: "
       "failed to decode image 0: "},
      {image_chat("vlm", kPngUri, 300), {}, 400,
       "What: image request cannot fit within the model context. Why: max_tokens (300) already exceeds the model "
       "context limit (256)"},
      {image_chat("vlm", kPngUri), {{"X-Session-Id", "s1"}}, 400, "X-Session-Id is not supported by pipeline models"},
      // The load failure names its reason, not only the model.
      {image_chat("broken", kPngUri), {}, 500,
       "failed to load model 'broken': Failed to discover pipeline directory: "},
  };
  for (const Case& c : cases) expect_refusal(chat(c.body, nullptr, c.headers), c.status, c.message);
  // An image is optional where the vision encoder runs only when one is given.
  EXPECT_EQ(chat(parts_chat("vlm", {text_part("Describe the image")})).status, 200);
}

TEST_F(MediaRouteTest, EmbeddingsOfAPipelineModelAreTheClientsMistake) {
  // Both pipeline models refuse embeddings with 400, a client error, rather than a server failure.
  for (const char* model : {"vlm", "speech"}) {
    expect_refusal(embed(std::string(R"({"model":")") + model + R"(","input":"Describe the image"})"), 400,
                   "embedding failed: embeddings are not supported by pipeline models");
  }
}

TEST_F(MediaRouteTest, NoFreePermitAnswers429OnTheMediaRoutes) {
  auto model = state_->registry.get_loaded("speech");
  ASSERT_TRUE(model);
  std::vector<http::Permit> held;
  while (auto p = model->driver.admission().try_acquire()) held.push_back(std::move(*p));
  const std::string wav = file_bytes(fixture_package("pipeline_references") / "speech.wav");
  const std::vector<Answer> answers = {chat(audio_chat("speech", b64(wav))),
                                       transcribe(form({{"file", wav, "a.wav"}, {"model", "speech"}}))};
  for (const Answer& a : answers) {
    // With no permit free, both the chat route and the transcription route answer 429 with
    // "retry-after: 1". These bodies never match until_delivered's lost-stream messages, so they
    // are not retried.
    expect_refusal(a, 429, std::string(kCapacityMessage));
    ASSERT_NE(a.headers.find("retry-after"), nullptr);
    EXPECT_EQ(*a.headers.find("retry-after"), "1");
  }
}

}  // namespace
}  // namespace sabrel::server
