// Fuzz harness of the texts the KV layer reads from users: memory limits
// (the administration route) and KV storage-type names (--kv-cache-dtype).
// Any input must end in a value or an error without crashing; a fraction is
// always within [0, 1]; an error carries the input (trimmed for limits,
// unchanged for names); and a byte count written back in its plain form
// reads back to the same count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sabrel-kv/page_storage.h"
#include "sabrel-scheduler/resource_limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using sabrel::scheduler::ResourceLimit;

  auto limit = sabrel::scheduler::parse_resource_limit(text);
  if (limit) {
    if (limit->kind == ResourceLimit::Kind::Fraction && !(limit->fraction >= 0.0f && limit->fraction <= 1.0f)) {
      std::abort();
    }
    if (limit->kind == ResourceLimit::Kind::Bytes) {
      auto again = sabrel::scheduler::parse_resource_limit(std::to_string(limit->bytes));
      if (!again || !(*again == *limit)) std::abort();
    }
  } else if (text.find(limit.error().input) == std::string_view::npos || limit.error().message.empty()) {
    std::abort();
  }

  auto dtype = sabrel::kv::parse_kv_cache_dtype(text);
  if (!dtype && dtype.error().text() != text) std::abort();
  return 0;
}
