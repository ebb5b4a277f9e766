// The shared-KV proposer head's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sabrel::ort {

// The target KV one shared-KV group reads for one step: key and value laid
// out [kv_heads, kv_len, head_dim].
struct SharedKvSlice {
  std::string name;
  std::vector<float> key;
  std::vector<float> value;
  uint64_t kv_heads = 0;
  uint64_t kv_len = 0;
  uint64_t head_dim = 0;
};

}  // namespace sabrel::ort
