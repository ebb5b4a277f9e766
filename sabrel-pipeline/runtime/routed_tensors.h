// The per-request tensor map through which pipeline components pass tensors,
// and the request's presence keys.
//
// Keys are endpoint texts ("component.port"): a request's own tensors under
// the endpoint they feed (or a producer endpoint), fallbacks under the
// optional input they stand for, and every component output under its
// component's name and the output name. A map belongs to one request: it is
// created when the request's inputs are resolved and released, with every
// tensor in it, when the request ends. Lookups take any string view.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sabrel-ort/binding/value.h"

namespace sabrel::pipeline {

struct EndpointHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using RoutedTensors = std::unordered_map<std::string, ort::OrtTensor, EndpointHash, std::equal_to<>>;

// The presence keys a request presents, in byte order.
using PresenceKeys = std::set<std::string, std::less<>>;

// The tensor stored under `key`, or nullptr.
inline const ort::OrtTensor* find_routed(const RoutedTensors& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace sabrel::pipeline
