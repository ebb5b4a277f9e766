// JSON mode over arbitrary bytes: scanning never crashes, a complete value is
// a valid beginning, and judging a split text through the constraint (the
// committed part scanned once, the rest as a candidate) agrees with scanning
// the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sabrel-engine/logits/json_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace sabrel::engine;
  auto whole = scan_json(all);
  if (is_complete_json(all) && !whole) std::abort();
  // Texts are joined at character boundaries (each piece is whole UTF-8), so
  // the cut never falls before a continuation byte.
  size_t cut = split <= all.size() ? split : all.size();
  while (cut > 0 && cut < all.size() && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
  std::string_view committed = all.substr(0, cut), piece = all.substr(cut);
  if (piece.empty()) return 0;
  TokenCandidate candidate{piece, 1, false};
  ProcessingContext context{{}, {}, committed, 0};
  std::vector<uint8_t> allowed;
  JsonModeConstraint().allowed_tokens(context, std::span<const TokenCandidate>(&candidate, 1), allowed);
  if (allowed.size() != 1 || bool(allowed[0]) != whole.has_value()) std::abort();
  return 0;
}
