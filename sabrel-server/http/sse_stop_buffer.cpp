#include "sabrel-server/http/sse_stop_buffer.h"

#include <algorithm>

namespace sabrel::server {

namespace {
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

StopSequenceBuffer::StopSequenceBuffer(const std::vector<std::string>& stops) {
  for (const std::string& s : stops)
    if (!s.empty()) stops_.push_back(s);
}

std::string StopSequenceBuffer::push(std::string_view text) {
  if (stops_.empty()) return std::string(text);
  pending_.append(text);

  size_t cut = std::string::npos;
  for (const std::string& s : stops_) cut = std::min(cut, pending_.find(s));
  if (cut != std::string::npos) {
    std::string out = pending_.substr(0, cut);
    pending_.clear();
    return out;
  }

  // The longest tail of `pending` that is a proper prefix of some stop
  // string ending on one of its character boundaries.
  size_t hold = 0;
  for (const std::string& s : stops_) {
    size_t most = std::min(s.size() - 1, pending_.size());
    for (size_t k = most; k > hold; --k) {
      if (is_continuation_byte(s[k])) continue;  // the prefix would split a character of s
      if (std::string_view(pending_).substr(pending_.size() - k) == std::string_view(s).substr(0, k)) {
        hold = k;
        break;
      }
    }
  }
  if (hold == pending_.size()) return {};
  std::string out = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, pending_.size() - hold);
  return out;
}

}  // namespace sabrel::server
