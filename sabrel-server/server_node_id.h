// The node id a server reports when `--node-id` is not given: the host's
// name from the environment, or a random id; and the random value that tells
// this process's answer ids from another's. Reads the process environment
// and the operating system's random source; never fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sabrel::server {

// HOSTNAME, or COMPUTERNAME only when HOSTNAME is not set at all; the value
// trimmed of white space when it is valid UTF-8 and not blank. Otherwise
// "node-" and 16 lower-case hexadecimal digits of 8 random bytes, or "node"
// when the random source fails.
std::string default_node_id();

// The same rule over a given environment lookup and random source (for tests).
using EnvGetter = std::function<std::optional<std::string>(std::string_view)>;
using RandomFill = std::function<bool(unsigned char*, size_t)>;
std::string default_node_id(const EnvGetter& env, const RandomFill& random);

// Fills `n` bytes from the operating system's random source; false when it fails.
bool os_random_bytes(unsigned char* out, size_t n);

// A 64-bit value drawn once per process from the operating system's random
// source, the same on every call. Host names and start times repeat across
// processes (two servers on one host, a restart within a second); this does
// not. Should the random source fail, the process id and the clock stand in.
uint64_t process_random_id();

}  // namespace sabrel::server
