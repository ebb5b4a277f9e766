// One change to a JSON document, for tests that break a good configuration
// in one place at a time.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace sabrel::genai::testing {

// `text` with the member at the dotted `path` set to the JSON text `value`
// (objects on the way are created), or removed when `value` is none. An empty
// path leaves the document as it is.
inline std::string edited_json(std::string_view text, std::string_view path, std::optional<std::string_view> value) {
  auto root = json::parse(text);
  EXPECT_TRUE(root && root->is_object()) << text;
  if (!root || !root->is_object()) return std::string(text);
  if (path.empty()) return json::write(*root);
  json::JsonValue* parent = &*root;
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
    const std::string key(path.substr(0, dot));
    if (!parent->as_object().find(key)) parent->as_object().insert_or_assign(key, json::JsonObject{});
    parent = parent->as_object().find(key);
  }
  const std::string key(path);
  if (value) {
    auto v = json::parse(*value);
    EXPECT_TRUE(v) << *value;
    if (v) parent->as_object().insert_or_assign(key, std::move(*v));
  } else {
    std::erase_if(parent->as_object().entries(), [&](const auto& e) { return e.first == key; });
  }
  return json::write(*root);
}

}  // namespace sabrel::genai::testing
