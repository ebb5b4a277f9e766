// Encode and decode throughput of a large byte-level BPE tokenizer, one thread.
//
// The tokenizer is the one named by SABREL_TOKENIZER_JSON (a real model's
// tokenizer.json), else one generated here: the 256 byte symbols plus merges
// that build every word of a synthetic 120k-word lexicon, behind the split
// regex of current chat models. The text is a few hundred KB of English,
// code and non-Latin prose generated deterministically (or the file named by
// SABREL_TOKENIZER_TEXT). With SABREL_TOKENIZER_DUMP=<dir> the bench writes
// the text and generated tokenizer.json there, so another implementation can
// be timed on the same input.
//
// Counters: bytes_per_second is input bytes for encode and output bytes for
// decode.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tokenizer/stages/pre_tokenizers.h"
#include "lib/tokenizer/tokenizer.h"

namespace {

const char* kSplit =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::string byte_level(std::string_view s) {
  std::string out;
  for (char c : s) tok::uni::append_utf8(out, tok::byte_to_char(static_cast<uint8_t>(c)));
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string make_text() {
  std::mt19937 rng(42);
  const std::vector<std::string> words = {
      "the", "model", "returns", "a", "token", "for", "each", "piece", "of", "text", "and", "server", "streams",
      "them", "to", "clients", "while", "cache", "holds", "keys", "values", "across", "requests", "quickly",
      "because", "memory", "bandwidth", "matters", "more", "than", "compute", "when", "decoding", "long",
      "sequences", "with", "batching", "attention", "layers", "weights", "quantized", "inference", "latency"};
  const std::vector<std::string> code = {
      "def encode(self, text: str) -> list[int]:\n    return [self.vocab[t] for t in self.split(text)]\n",
      "for (size_t i = 0; i < n; ++i) {\n  out[i] = std::max(a[i], b[i]) * 0.5f;\n}\n",
      "if err != nil {\n\treturn fmt.Errorf(\"read %s: %w\", path, err)\n}\n",
      "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id;\n",
      "const x = await fetch(`/v1/chat/completions`, {method: 'POST', body: JSON.stringify(req)});\n"};
  const std::vector<std::string> other = {
      "東京は日本の首都であり、多くの人々が暮らしています。", "我们的模型可以快速地生成高质量的文本。",
      "Быстрая коричневая лиса перепрыгивает через ленивую собаку.", "مرحبا بكم في خادم الاستدلال السريع.",
      "हिन्दी में लिखा गया एक छोटा वाक्य।", "한국어 문장도 올바르게 처리되어야 합니다.", "Ελληνικά κείμενα με τόνους.",
      "emoji 🎉🚀👍🏽 and symbols ©®™ ½ ①"};
  std::string text;
  while (text.size() < 400 * 1024) {
    int kind = static_cast<int>(rng() % 10);
    if (kind < 6) {
      int n = 8 + static_cast<int>(rng() % 20);
      for (int i = 0; i < n; ++i) {
        std::string w = words[rng() % words.size()];
        if (i == 0) w[0] = static_cast<char>(w[0] - 32);
        text += w;
        text += (i + 1 == n) ? ". " : (rng() % 9 == 0 ? ", " : " ");
      }
      if (rng() % 4 == 0) text += std::to_string(rng() % 100000) + " items.\n\n";
    } else if (kind < 8) {
      text += code[rng() % code.size()];
    } else {
      text += other[rng() % other.size()];
      text += "\n";
    }
  }
  return text;
}

// A byte-level BPE with merges building every word of a synthetic lexicon.
std::string make_tokenizer_json() {
  std::mt19937 rng(7);
  const char* syllables[] = {"ka", "to", "re", "in", "on", "an", "er", "st", "th", "ing", "ed", "pro", "con",
                             "ex", "al", "ly", "ment", "tion", "de", "com", "un", "dis", "ver", "for", "mod"};
  std::vector<std::string> lexicon;
  for (const char* w : {"the", "model", "returns", "token", "piece", "text", "server", "streams", "cache",
                        "requests", "memory", "bandwidth", "decoding", "sequences", "attention", "inference"}) {
    lexicon.emplace_back(w);
  }
  while (lexicon.size() < 120000) {
    std::string w;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
    lexicon.push_back(rng() % 2 ? " " + w : w);
  }
  std::vector<std::string> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  std::unordered_map<std::string, size_t> index;
  for (int b = 0; b < 256; ++b) {
    std::string s;
    tok::uni::append_utf8(s, tok::byte_to_char(static_cast<uint8_t>(b)));
    index.emplace(s, vocab.size());
    vocab.push_back(s);
  }
  for (const auto& w : lexicon) {
    std::string sym = byte_level(w);
    size_t i = 0;
    std::string cur;
    while (i < sym.size()) {
      size_t start = i;
      tok::uni::next_char(sym, i);
      std::string ch = sym.substr(start, i - start);
      if (cur.empty()) {
        cur = ch;
        continue;
      }
      std::string next = cur + ch;
      if (!index.contains(next)) {
        index.emplace(next, vocab.size());
        vocab.push_back(next);
        merges.emplace_back(cur, ch);
      }
      cur = next;
    }
  }
  std::string json = R"({"version":"1.0","added_tokens":[{"id":)" + std::to_string(vocab.size()) +
                     R"(,"content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,)"
                     R"("normalized":false,"special":true}],"normalizer":{"type":"NFC"},)"
                     R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")" +
                     json_escape(kSplit) +
                     R"("},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,)"
                     R"("trim_offsets":false,"use_regex":false}]},"post_processor":null,)"
                     R"("decoder":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false},)"
                     R"("model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,)"
                     R"("end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"vocab":{)";
  for (size_t i = 0; i < vocab.size(); ++i) {
    json += (i ? ",\"" : "\"") + json_escape(vocab[i]) + "\":" + std::to_string(i);
  }
  json += R"(},"merges":[)";
  for (size_t i = 0; i < merges.size(); ++i) {
    json += (i ? ",[\"" : "[\"") + json_escape(merges[i].first) + "\",\"" + json_escape(merges[i].second) + "\"]";
  }
  json += "]}}";
  return json;
}

struct Setup {
  tok::Tokenizer tokenizer;
  std::string text;
  std::vector<uint32_t> ids;
  std::string source;
};

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    const char* file = std::getenv("SABREL_TOKENIZER_JSON");
    std::string json = file ? read_file(file) : make_tokenizer_json();
    s.source = file ? file : "generated";
    s.text = std::getenv("SABREL_TOKENIZER_TEXT") ? read_file(std::getenv("SABREL_TOKENIZER_TEXT")) : make_text();
    if (const char* dump = std::getenv("SABREL_TOKENIZER_DUMP")) {
      std::ofstream(std::string(dump) + "/bench_text.txt", std::ios::binary) << s.text;
      std::ofstream(std::string(dump) + "/bench_tokenizer.json", std::ios::binary) << json;
    }
    auto t = tok::Tokenizer::from_json(json);
    if (!t) {
      fprintf(stderr, "tokenizer: %s\n", t.error().message.c_str());
      std::abort();
    }
    s.tokenizer = std::move(*t);
    s.ids = *s.tokenizer.encode(s.text, false);
    return s;
  }();
  return s;
}

void BM_Encode(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto ids = s.tokenizer.encode(s.text, false);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
  state.SetLabel(s.source + ", vocab " + std::to_string(s.tokenizer.vocab_size(true)) + ", " +
                 std::to_string(s.text.size()) + " bytes, " + std::to_string(s.ids.size()) + " tokens");
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Requests arrive as separate texts: encode the same text in 1 KB pieces.
void BM_EncodeRequests(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    for (size_t at = 0; at < s.text.size();) {
      size_t end = std::min(s.text.size(), at + 1024);
      while (end < s.text.size() && (static_cast<unsigned char>(s.text[end]) & 0xC0) == 0x80) ++end;
      auto ids = s.tokenizer.encode(std::string_view(s.text).substr(at, end - at), true);
      benchmark::DoNotOptimize(ids);
      at = end;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_EncodeRequests)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto text = s.tokenizer.decode(s.ids, true);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The engine's path: one id at a time.
void BM_DecodeStream(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    tok::DecodeStream stream(s.tokenizer, true);
    size_t n = 0;
    for (uint32_t id : s.ids) n += stream.step(id)->size();
    n += stream.finish()->size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

// A byte-fallback tokenizer's stream over a word, a line feed (a byte token)
// and then 4096 ids that may still join the byte run: skipped end-of-sequence
// tokens (a model that keeps emitting it when told not to stop) or more byte
// tokens. Each step costs the same however long the run has grown.
void BM_DecodeStreamLongRun(benchmark::State& state) {
  static const tok::Tokenizer spm = [] {
    auto t = tok::Tokenizer::from_file(std::string(SABREL_SOURCE_DIR) + "/lib/tokenizer/tests/data/sentencepiece_bpe.json");
    if (!t) std::abort();
    return std::move(*t);
  }();
  const uint32_t filler = static_cast<uint32_t>(state.range(0));  // 2 is </s>, 13 <0x0A>
  for (auto _ : state) {
    tok::DecodeStream stream(spm, true);
    size_t n = stream.step(393)->size() + stream.step(13)->size();  // ▁world <0x0A>
    for (int i = 0; i < 4096; ++i) n += stream.step(filler)->size();
    n += stream.finish()->size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeStreamLongRun)->Arg(2)->Arg(13)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
