/*
 * Chooses the node id and a per-process random value. os_random_bytes calls getrandom until the
 * buffer is full and reads /dev/urandom only when that system call does not exist. default_node_id
 * prefers a host name from the environment and otherwise formats random bytes as hex; its
 * no-argument form binds the real environment and os_random_bytes. process_random_id draws its
 * value once and then returns the cached value.
 */
#include "sabrel-server/server_node_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/base/utf8.h"

namespace sabrel::server {

bool os_random_bytes(unsigned char* out, size_t n) {
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so it is called again for the rest, and an
  // interrupted call is retried.
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any error other than a missing system call is a failure.
      if (errno != ENOSYS) return false;
      std::ifstream dev("/dev/urandom", std::ios::binary);
      if (!dev.read(reinterpret_cast<char*>(out + got), static_cast<std::streamsize>(n - got))) return false;
      return true;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

uint64_t process_random_id() {
  // A function-local static, initialised once and thread-safely on the first call.
  static const uint64_t id = [] {
    unsigned char bytes[8];
    uint64_t value = 0;
    if (os_random_bytes(bytes, sizeof bytes)) {
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
    // The fallback XORs the clock's nanoseconds with the process id shifted into the high 32 bits.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }();
  return id;
}

std::string default_node_id(const EnvGetter& env, const RandomFill& random) {
  std::optional<std::string> value = env("HOSTNAME");
  // COMPUTERNAME is read only when HOSTNAME is unset; a HOSTNAME that is set but blank leads to
  // the random id instead.
  if (!value) value = env("COMPUTERNAME");
  if (value && base::is_valid_utf8(*value)) {
    std::string_view trimmed = base::trim_whitespace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  unsigned char bytes[8];
  if (!random(bytes, sizeof bytes)) return "node";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "node-";
  for (unsigned char b : bytes) {
    // High nibble first, so the byte 0xa7 becomes "a7".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string default_node_id() {
  return default_node_id(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      os_random_bytes);
}

}  // namespace sabrel::server
