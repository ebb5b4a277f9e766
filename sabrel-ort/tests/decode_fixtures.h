// Fixture decoders and their reference outputs, for the decode tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sabrel-ort/binding/provider.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::ort::testing {

// A prompt with its greedy continuation, computed without a cache.
struct GreedyCase {
  std::vector<int64_t> prompt;
  std::vector<uint32_t> greedy;
};

// decoder_small.expected.json: prompts of different lengths.
const std::vector<GreedyCase>& small_decoder_cases();
// decode_modes.expected.json: prompts of one length, for several rows at once.
const std::vector<GreedyCase>& equal_length_rows();

// A fixture graph on the CPU; `graph_capture` marks the session as capturing
// graphs (the CPU provider ignores graph ids, so the host side of capture runs).
std::shared_ptr<const OnnxSession> load_fixture(const std::string& file, bool graph_capture = false);

// positions [from, from + n)
std::vector<int64_t> positions(size_t from, size_t n);
// n ones
std::vector<int64_t> ones(size_t n);

}  // namespace sabrel::ort::testing
