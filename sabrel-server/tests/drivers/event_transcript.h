// A generation's events read to their end, and written as a compact
// transcript ("t500 t501 done2", "error: ...") that a test compares whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sabrel-server/drivers/driver.h"

namespace sabrel::server::testing {

// Every event until the channel ends.
inline std::vector<GenerationEvent> drain(EventReceiver& events) {
  std::vector<GenerationEvent> out;
  while (std::optional<GenerationEvent> e = events.recv()) out.push_back(std::move(*e));
  return out;
}

// "t<token>" per token, "done<token count>", "error: <message>".
inline std::string transcript(const std::vector<GenerationEvent>& events) {
  std::string out;
  for (const GenerationEvent& e : events) {
    if (!out.empty()) out += ' ';
    if (auto* t = std::get_if<event::Token>(&e)) out += "t" + std::to_string(t->chunk.token);
    else if (auto* d = std::get_if<event::Done>(&e)) out += "done" + std::to_string(d->output.tokens.size());
    else out += "error: " + std::get<event::Error>(e).message;
  }
  return out;
}

}  // namespace sabrel::server::testing
