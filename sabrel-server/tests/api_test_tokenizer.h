// A small word-level tokenizer for the server tests: each vocabulary entry is
// one token, "<|im_end|>" is an added special token, and ids past the list
// have no token at all.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sabrel-ort/text/tokenizer.h"

namespace sabrel::server::testing {

inline const std::vector<std::string> kTestVocab = {"<unk>", "a", "b", "ü", "ber", "!", "<|im_end|>", "é", "ab"};
inline constexpr uint32_t kImEnd = 6;

inline std::shared_ptr<const ort::ModelTokenizer> test_tokenizer() {
  std::string vocab;
  for (size_t i = 0; i < kTestVocab.size(); ++i) {
    vocab += (i ? "," : "") + ("\"" + kTestVocab[i] + "\":" + std::to_string(i));
  }
  const std::string text =
      R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":6,"content":"<|im_end|>",)"
      R"("single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],)"
      R"("normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,)"
      R"("model":{"type":"WordLevel","unk_token":"<unk>","vocab":{)" +
      vocab + "}}}";
  namespace fs = std::filesystem;
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() / ("sabrel_api_tok_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(counter++));
  fs::create_directories(dir);
  std::ofstream(dir / "tokenizer.json", std::ios::binary) << text;
  auto loaded = ort::ModelTokenizer::load(dir / "tokenizer.json");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!loaded) return nullptr;
  return std::make_shared<const ort::ModelTokenizer>(std::move(*loaded));
}

}  // namespace sabrel::server::testing
