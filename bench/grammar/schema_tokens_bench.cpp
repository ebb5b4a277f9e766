// Cost per generated token of a grammar constraint along a whole output: the
// mask before each token and the commit of the token, for the argument
// schemas of realistic tool definitions, at a vocabulary of 128k tokens.
//
// Vocabulary: every printable ASCII character and some common English and
// JSON fragments, so that real text tokenizes, then the synthetic byte-level
// mix of grammar_bench.cpp up to 128k tokens. Outputs: fixed valid texts, split
// into tokens by longest match. Schemas: a weather lookup (string, enum,
// integer), a calendar event (date, time and e-mail patterns, an identifier
// pattern, an array of e-mails, a 3,000-character note in a field of at most
// 4,000), nested search filters (array of objects with enums and anyOf), a
// page (patterns without anchors), and the tool-call grammar the server
// builds for tool_choice "required" over the first three. Counters: the parser's steps for the costliest token ("work_max")
// and the most item room it held ("held_max"), in the units of
// grammar::ParserLimits.
//
// Figures (AMD EPYC, 8 cores shared with other builds, Release; medians of
// `bench_grammar --benchmark_filter=TokenCost --benchmark_repetitions=3`;
// "before" is this file built against the parser that kept every set and
// completed right-recursive chains item by item):
//   per token    weather   calendar   search   tool_call
//   before       1.05 ms   4.51 ms    0.50 ms  0.43 ms
//   after        0.98 ms   2.02 ms    0.46 ms  0.40 ms
// The calendar run's peak memory went from 260 MB to 19 MB (18 MB of it the
// vocabulary); work_max is about 810k for every schema, held_max 25.6k for
// the calendar and at most 1.3k for the others.
// The page (slug, URL and handle patterns without anchors, which are searches)
// was refused at token 33 of 112 as too complex while each unanchored pattern
// kept a partial match open from every earlier position; compiled as the least
// each open end must hold, it costs 4.49 ms per token (work_max 1.40M,
// held_max 1.2k), and 3.42 ms over a slug eight times as long.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/grammar/synthetic_vocabulary.h"
#include "lib/grammar/compile.h"
#include "lib/grammar/matcher.h"

namespace {

std::vector<std::string> vocabulary() {
  std::vector<std::string> first;
  for (int c = 32; c < 127; ++c) first.emplace_back(1, static_cast<char>(c));
  first.emplace_back("\n");
  for (const char* t : {"\":", "\": ", "\", \"", "\",\"", "{\"", "\"}", "\"]", "[\"", "}}", "},", "}, {", ", ",
                        "<tool_call>", "\n</tool_call>", "name", "arguments", "location", "unit", "days", "celsius",
                        "title", "date", "start", "attendees", "room", "_id", "notes", "query", "filters", "field",
                        "value", "limit", "price", "brand", "color", "size", "@example", ".com", ".org", "2024",
                        "-0", "-1", ":00", ":30", " the", " and", " of", " to", " in", " meeting", " team",
                        " project", " review", " plan", " for", " with", " we", " will", " discuss", " next",
                        " quarter", " budget", " design", " San", " Francisco", " CA", "Weekly", " sync", "eq",
                        "lt", "gt", "in", "running", " shoes", "Nike", "red"})
    first.emplace_back(t);
  return grammar_bench::synthetic_vocabulary(128000, std::move(first));
}

// Longest-match tokens of `text`.
std::vector<uint32_t> tokenize(const std::vector<std::string>& vocab, const std::string& text) {
  std::unordered_map<std::string, uint32_t> ids;
  size_t longest = 0;
  for (uint32_t id = 0; id < vocab.size(); ++id) {
    ids.emplace(vocab[id], id);
    longest = std::max(longest, vocab[id].size());
  }
  std::vector<uint32_t> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = std::min(longest, text.size() - pos);
    for (; len > 0; --len) {
      auto it = ids.find(text.substr(pos, len));
      if (it == ids.end()) continue;
      out.push_back(it->second);
      break;
    }
    if (len == 0) {
      std::fprintf(stderr, "schema bench: no token for '%c'\n", text[pos]);
      std::exit(1);
    }
    pos += len;
  }
  return out;
}

const char* kWeather =
    R"({"type":"object","properties":{"location":{"type":"string","description":"City and state"},)"
    R"("unit":{"type":"string","enum":["celsius","fahrenheit"]},"days":{"type":"integer"}},)"
    R"("required":["location","unit"]})";

const char* kCalendar =
    R"({"type":"object","properties":{"title":{"type":"string","maxLength":200},)"
    R"("date":{"type":"string","pattern":"^\\d{4}-\\d{2}-\\d{2}$"},)"
    R"("start":{"type":"string","pattern":"^([01]\\d|2[0-3]):[0-5]\\d$"},)"
    R"("attendees":{"type":"array","items":{"type":"string",)"
    R"("pattern":"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"},"maxItems":20},)"
    R"("room_id":{"type":"string","pattern":"^[a-zA-Z_][a-zA-Z0-9_]{0,63}$"},)"
    R"("notes":{"type":"string","maxLength":4000}},)"
    R"("required":["title","date","start","attendees"],"additionalProperties":false})";

const char* kSearch =
    R"({"type":"object","properties":{"query":{"type":"string"},"filters":{"type":"array","items":)"
    R"({"type":"object","properties":{"field":{"enum":["price","brand","color","size"]},)"
    R"("op":{"enum":["eq","lt","gt","in"]},"value":{"anyOf":[{"type":"string"},{"type":"number"},)"
    R"({"type":"array","items":{"type":"string"}}]}},"required":["field","op","value"],)"
    R"("additionalProperties":false},"maxItems":10},"limit":{"type":"integer"}},"required":["query"]})";

// Patterns without anchors are searches: any text may stand around the match.
const char* kPage =
    R"({"type":"object","properties":{"slug":{"type":"string","pattern":"[a-z0-9-]+"},)"
    R"("url":{"type":"string","pattern":"https?://.+"},)"
    R"("handle":{"type":"string","pattern":"[a-zA-Z_][a-zA-Z0-9_]*"}},)"
    R"("required":["slug","url","handle"],"additionalProperties":false})";

const char* kPageArguments =
    R"({"slug": "quarterly-budget-review-and-design-plan-2024-05-14", )"
    R"("url": "https://example.com/teams/platform/meetings/2024/05/14/weekly-sync-notes", )"
    R"("handle": "team_lead_platform_infrastructure_reviews_2024"})";

std::string calendar_arguments() {
  std::string notes;
  while (notes.size() < 3000) notes += " We will discuss the next quarter budget and the design review plan.";
  return R"({"title": "Weekly sync", "date": "2024-05-14", "start": "09:30", "attendees": )"
         R"(["ana@example.com", "bo.li@example.org", "team_lead@example.com"], "room_id": "room_4b", )"
         R"("notes": ")" +
         notes + "\"}";
}

const char* kSearchArguments =
    R"({"query": "running shoes", "filters": [{"field": "brand", "op": "eq", "value": "Nike"}, )"
    R"({"field": "price", "op": "lt", "value": 120}, {"field": "color", "op": "in", "value": ["red", "blue"]}], )"
    R"("limit": 20})";

std::string tool_grammar() {
  auto call = [](const char* name, const char* params) {
    return std::string(R"({"type":"object","properties":{"name":{"enum":[")") + name + R"("]},"arguments":)" +
           params + R"(},"required":["name","arguments"],"additionalProperties":false})";
  };
  return "start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json {\"anyOf\":[" +
         call("get_weather", kWeather) + "," + call("create_event", kCalendar) + "," +
         call("search", kSearch) + "]}\n";
}

void TokenCost(benchmark::State& state, grammar::SourceKind kind, std::string source, std::string output) {
  static const std::vector<std::string> vocab = [] {
    auto v = vocabulary();
    v.push_back("\xFF<eos>");
    return v;
  }();
  static const auto env = grammar::TokenEnv::make(vocab, vocab.size(), static_cast<uint32_t>(vocab.size() - 1));
  auto g = grammar::compile(kind, source);
  if (!env || !g) {
    std::fprintf(stderr, "schema bench: set-up failed: %s\n", g ? "vocabulary" : g.error().to_string().c_str());
    std::exit(1);
  }
  const std::vector<uint32_t> tokens = tokenize(vocab, output);
  size_t work_max = 0, held_max = 0;
  for (auto _ : state) {
    grammar::Matcher m(*g, *env);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const uint32_t t = tokens[i];
      auto r = m.step();
      if (!r || !r->mask || !(((*r->mask)[t >> 6] >> (t & 63)) & 1)) {
        const std::string why = fmt::format("token {} of {} refused: {}", i, tokens.size(),
                                            r ? "the output does not follow the grammar" : r.error().to_string());
        state.SkipWithError(why.c_str());
        return;
      }
      work_max = std::max(work_max, m.work());
      if (!m.commit(t)) {
        state.SkipWithError("commit failed");
        return;
      }
      held_max = std::max(held_max, m.held());
    }
  }
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.counters["per_token"] = benchmark::Counter(static_cast<double>(tokens.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  state.counters["work_max"] = static_cast<double>(work_max);
  state.counters["held_max"] = static_cast<double>(held_max);
}

using grammar::SourceKind;

BENCHMARK_CAPTURE(TokenCost, weather, SourceKind::JsonSchema, kWeather,
                  R"({"location": "San Francisco, CA", "unit": "celsius", "days": 5})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenCost, calendar, SourceKind::JsonSchema, kCalendar, calendar_arguments())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenCost, search, SourceKind::JsonSchema, kSearch, kSearchArguments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenCost, page, SourceKind::JsonSchema, kPage, kPageArguments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenCost, tool_call, SourceKind::Lark, tool_grammar(),
                  "<tool_call>\n{\"name\": \"search\", \"arguments\": " + std::string(kSearchArguments) +
                      "}\n</tool_call>")
    ->Unit(benchmark::kMillisecond);

}  // namespace
