// Reads a generated media fixture (tests/fixtures/gen_media.py), and runs a
// death-test child with little address space so that a large reservation fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// For a death-test child (EXPECT_EXIT): leaves 256 MiB of address space
// beyond what the process maps now, enough for small images and too little for
// hundreds of megabytes, then runs `attempt`, which returns its error message
// (or a word for success), and exits 0 when that message is `expected`. The
// address sanitizer needs more address space than this leaves.
template <class Attempt>
[[noreturn]] void exit_on_message_with_little_memory(const std::string& expected, Attempt attempt) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t spare = rlim_t{256} << 20;
  const rlimit cap{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + spare, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &cap);
  const std::string message = attempt();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(message == expected ? 0 : 1);
}

}  // namespace media::testing
