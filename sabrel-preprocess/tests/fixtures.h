// Reading the generated media fixtures of the preprocessing tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sabrel::preprocess::testing {

inline std::vector<uint8_t> media_fixture(const std::string& name) {
  std::ifstream f(std::string(SABREL_FIXTURE_DIR) + "/media/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

template <class T>
std::vector<T> media_array(const std::string& name) {
  const auto bytes = media_fixture(name);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace sabrel::preprocess::testing
