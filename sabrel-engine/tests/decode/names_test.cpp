/*
 * Checks how KV port names are classified as past or present, reduced to a layer suffix and
 * matched across the two sides. Also checks when gqa_kv_capacity reports a capacity from inference
 * metadata. gqa_model fills in only the attention type, maximum length and KV dtype fields that
 * the capacity cases vary.
 */
#include "sabrel-engine/decode/names.h"

#include <gtest/gtest.h>

#include "inference-metadata/inference_metadata.h"

namespace sabrel::engine {
namespace {

// Classification ignores case and the suffix comes back lowercased. The past or present word must
// stand as its own token, so 'pastry', 'presentation' and 'present_state' are neither.
TEST(KvPortNames, PastPresentWordsSuffixesAndMatching) {
  struct Case {
    const char* name;
    bool past, present;
    std::optional<std::string> suffix;
  } cases[] = {
      {"past_key_values.0.key", true, false, "0.key"},
      {"Past_Key_Values.3.Value", true, false, "3.value"},
      {"past_len_key", true, false, std::nullopt},
      {"pastry", false, false, std::nullopt},
      {"present.0.key", false, true, "0.key"},
      {"present_key_values.7.value", false, true, "7.value"},
      {"presentation", false, false, std::nullopt},
      {"present_state", false, false, std::nullopt},
      {"Past.3.Value", true, false, "3.value"},
      {"past.", false, false, ""},  // a name that is exactly a prefix reduces to the empty suffix
      {"cache.0.key", false, false, std::nullopt},
  };
  // Suffix extraction is separate from classification: 'past.' is not a past name yet still yields
  // an empty suffix, while 'past_len_key' is a past name with no suffix.
  for (const auto& c : cases) {
    EXPECT_EQ(is_past_kv_name(c.name), c.past) << c.name;
    EXPECT_EQ(is_present_kv_name(c.name), c.present) << c.name;
    EXPECT_EQ(kv_name_suffix(c.name), c.suffix) << c.name;
  }

  // Two entries share the suffix 0.key, and the expected match is the earlier one in the list.
  const std::vector<std::string> past = {"past_key_values.0.value", "past_key_values.0.key", "PAST.0.key"};
  EXPECT_EQ(find_matching_io_name("present.0.key", past), "past_key_values.0.key");
  EXPECT_EQ(find_matching_io_name("Present.0.VALUE", past), "past_key_values.0.value");
  // Underscores in place of dots find no match.
  EXPECT_EQ(find_matching_io_name("present_0_key", past), std::nullopt);
  EXPECT_EQ(find_matching_io_name("present.1.key", past), std::nullopt);
}

// The native dtype is attached only when given and the runtime list only when non-empty, so a case
// can leave either source absent.
metadata::InferenceMetadata gqa_model(std::string type, std::optional<std::string> native,
                                      std::vector<std::string> runtime, std::optional<uint64_t> max_len) {
  metadata::InferenceMetadata m;
  m.model.emplace();
  m.model->attention.emplace();
  m.model->attention->type = std::move(type);
  m.model->max_sequence_length = max_len;
  if (native) {
    m.kv_cache.emplace();
    m.kv_cache->native_dtype = std::move(native);
  }
  if (!runtime.empty()) {
    m.model->runtime_configurable.emplace();
    m.model->runtime_configurable->kv_cache.emplace();
    m.model->runtime_configurable->kv_cache->dtype = std::move(runtime);
  }
  return m;
}

// In these cases a capacity equal to max_sequence_length appears only for a grouped-query type
// spelling with a float KV dtype. That dtype can come from the native field or from any runtime
// entry. A missing length, another type, int8-only or float64 dtypes, and empty metadata give
// nothing.
TEST(GqaKvCapacity, GroupedQueryAttentionWithFloatKvOnly) {
  struct Case {
    const char* type;
    std::optional<std::string> native;
    std::vector<std::string> runtime;
    std::optional<uint64_t> max_len;
    std::optional<uint64_t> capacity;
  } cases[] = {
      {"Grouped-Query Attention", "fp16", {}, 4096, 4096},
      {"gqa", "BFloat16", {}, 2048, 2048},
      {" gqa", "fp16", {}, 2048, std::nullopt},  // the space becomes an underscore
      {"GQA", std::nullopt, {"int8"}, 2048, std::nullopt},
      {"group_query", "int8", {"fp8", "HALF"}, 1024, 1024},  // any runtime dtype may decide
      {"gqa", "fp16", {}, std::nullopt, std::nullopt},
      {"multi_head", "fp16", {}, 4096, std::nullopt},
      {"gqa", "float64", {}, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gqa_kv_capacity(gqa_model(c.type, c.native, c.runtime, c.max_len)), c.capacity) << c.type;
  }
  EXPECT_EQ(gqa_kv_capacity(metadata::InferenceMetadata{}), std::nullopt);
}

}  // namespace
}  // namespace sabrel::engine
