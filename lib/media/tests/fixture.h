// Reads a generated media fixture (tests/fixtures/gen_media.py).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media::testing {

inline std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream f(std::string(SABREL_FIXTURE_DIR) + "/media/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace media::testing
