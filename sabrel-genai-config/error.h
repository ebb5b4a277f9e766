// The error of reading genai_config.json and of every synthesis from it.
//
// `Read`: the file could not be opened or read, or is not UTF-8 (the detail
// is the operating-system text). `Parse`: the file is not a valid
// configuration, or the metadata built from it did not read back (the detail
// is the reader's message). `MissingSemantics`: a fact the synthesis needs is
// not declared (the detail names it: a dotted key path or a short phrase);
// its display adds a fixed explanation of why and how to fix it. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace sabrel::genai {

struct GenAiConfigError {
  enum class Kind : uint8_t { Read, Parse, MissingSemantics };
  Kind kind = Kind::Parse;
  std::string detail;

  static GenAiConfigError read(std::string detail) { return {Kind::Read, std::move(detail)}; }
  static GenAiConfigError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
  static GenAiConfigError missing_semantics(std::string detail) {
    return {Kind::MissingSemantics, std::move(detail)};
  }

  std::string to_string() const;
  friend bool operator==(const GenAiConfigError&, const GenAiConfigError&) = default;
};

}  // namespace sabrel::genai
