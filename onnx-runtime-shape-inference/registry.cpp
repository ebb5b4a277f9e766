/*
 * Looks up shape handlers by domain, operator type and opset version, and fills a registry with
 * every built-in handler. Each (domain, op_type) key holds a vector of (since_version, handler)
 * rows kept in ascending version order, so that lookup can stop at the first row newer than the
 * requested version. Domains are normalised on both registration and lookup, so "ai.onnx" and the
 * empty text reach the same rows.
 */
#include "onnx-runtime-shape-inference/registry.h"

#include <algorithm>

#include "onnx-runtime-shape-inference/handlers/handlers.h"

namespace onnx_shape {

namespace {

// Only the exact text "ai.onnx" is mapped to the empty default domain; any other domain is kept as
// given.
std::string_view normalise_domain(std::string_view d) { return d == "ai.onnx" ? std::string_view() : d; }

}  // namespace

ShapeInferenceRegistry::ShapeInferenceRegistry() { register_default_handlers(*this); }

void ShapeInferenceRegistry::register_handler(std::string_view domain, std::string_view op_type,
                                              int64_t since_version, ShapeHandler handler) {
  // operator[] creates an empty row list the first time a key is registered.
  auto& list = handlers_[{std::string(normalise_domain(domain)), std::string(op_type)}];
  // Binary search for the first row whose since_version is not below the new one; inserting there
  // keeps the list sorted by version.
  auto it = std::lower_bound(list.begin(), list.end(), since_version,
                             [](const auto& e, int64_t v) { return e.first < v; });
  // An equal version replaces the stored handler, so no key ever holds two rows for the same
  // version.
  if (it != list.end() && it->first == since_version)
    it->second = handler;
  else
    list.insert(it, {since_version, handler});
}

ShapeHandler ShapeInferenceRegistry::lookup(std::string_view domain, std::string_view op_type,
                                            int64_t version) const {
  // Unknown domain or op_type yields nullptr, which callers treat as "no handler".
  auto it = handlers_.find({std::string(normalise_domain(domain)), std::string(op_type)});
  if (it == handlers_.end()) return nullptr;
  ShapeHandler found = nullptr;
  // Rows are ascending, so the last row at or below `version` wins; with rows at 1 and 13, version
  // 12 returns the first and version 20 the second. If every row is newer than `version`, found
  // stays nullptr.
  for (const auto& [since, handler] : it->second) {
    if (since > version) break;
    found = handler;
  }
  return found;
}

size_t ShapeInferenceRegistry::registration_count() const {
  size_t n = 0;
  for (const auto& [key, list] : handlers_) n += list.size();
  return n;
}

std::vector<Registration> ShapeInferenceRegistry::registrations() const {
  std::vector<Registration> out;
  out.reserve(registration_count());
  // The hash map's iteration order is arbitrary, so the rows are collected first and then sorted.
  for (const auto& [key, list] : handlers_)
    for (const auto& entry : list) out.push_back({key.first, key.second, entry.first});
  std::sort(out.begin(), out.end());
  return out;
}

void register_default_handlers(ShapeInferenceRegistry& r) {
  // Later groups replace any handler an earlier group registered for the same key and version.
  register_contributed_handlers(r);
  register_elementwise_handlers(r);
  register_linalg_handlers(r);
  register_norm_handlers(r);
  register_movement_handlers(r);
  register_data_handlers(r);
  register_pooling_handlers(r);
  register_selection_handlers(r);
  register_data_tail_handlers(r);
}

}  // namespace onnx_shape
