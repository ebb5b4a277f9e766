// Fuzz harness of the HTTP API request readers and what the chat route does
// with a request before generating: any body must end in a record or an
// error, never a crash. A chat request that reads is validated, its session
// header read, its messages converted for the template, its tools shown and
// turned into a grammar, its fallback prompt built and its messages written
// back; a written-back message list must read again to the same writing.
// The input also feeds the tool-call parser and the cut of pieces at stops.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/writer.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/logprobs.h"
#include "sabrel-server/api/requests.h"
#include "sabrel-server/api/responses.h"
#include "sabrel-server/chat/tools.h"
#include "sabrel-server/chat/validation.h"

namespace {

std::string messages_text(const std::vector<sabrel::server::ChatMessage>& messages) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& m : messages) sabrel::server::write_chat_message(w, m);
  w.end_array();
  return out;
}

void check_chat(std::string_view body) {
  using namespace sabrel::server;
  auto request = read_chat_completion_request(body);
  if (!request) return;
  (void)validate_chat_request(*request, ServerConfig{});
  (void)session_header(request->model);
  (void)request->uses_tools();
  (void)template_messages(request->messages);
  (void)template_tools_json(*request);
  (void)tool_call_constraint(*request);
  (void)fallback_chat_prompt(*request);
  // Messages written back (content null for absent) read again the same.
  const std::string written = messages_text(request->messages);
  auto again = read_chat_completion_request(R"({"model":"","messages":)" + written + "}");
  if (!again || messages_text(again->messages) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_chat(text);
  (void)sabrel::server::read_completion_request(text);
  (void)sabrel::server::read_embedding_request(text);
  (void)sabrel::server::read_set_vram_limit_request(text);
  (void)sabrel::server::parse_tool_calls(text);
  const std::string stops[] = {"</s>", "\xc3\xa9!", "\n\n"};
  std::vector<std::string> pieces;
  for (size_t i = 0; i < text.size(); i += 3) pieces.emplace_back(text.substr(i, 3));
  size_t kept = 0;
  for (const auto& p : sabrel::server::truncate_pieces_at_stop(pieces, stops)) kept += p.size();
  if (kept > text.size()) std::abort();
  return 0;
}
