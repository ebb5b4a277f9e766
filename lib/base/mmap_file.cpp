/*
 * Gives read access to a whole file, either as a read-only private mapping (MappedFile::open) or
 * as a string filled by repeated reads (read_file). Both fstat the opened descriptor to reject
 * directories and report failures as error codes taken from errno. The Fd holder closes the
 * descriptor on every return path, while a mapping stays valid after that close until reset unmaps
 * it.
 */
#include "lib/base/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Must run straight after the failing system call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    reset();
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // Both checks are needed because an empty file is never mapped, so a default or empty object has
  // nothing to unmap.
  if (addr_ && size_) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

std::expected<MappedFile, std::error_code> MappedFile::open(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  // Only a regular file's size says how many bytes there are to map.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(ENODEV, std::system_category()));
  MappedFile m;
  // mmap refuses a zero length, so an empty file returns the default object with a null address
  // and size 0.
  if (st.st_size == 0) return m;
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (p == MAP_FAILED) return std::unexpected(last_error());
  m.addr_ = p;
  m.size_ = static_cast<size_t>(st.st_size);
  return m;
}

std::expected<std::string, std::error_code> read_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  std::string out;
  // The size is only a reservation hint: the loop reads until read returns 0, so the result does
  // not depend on st_size being right.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace base
