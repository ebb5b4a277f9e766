// A read-only memory mapping of a whole file, released with the object.
// Empty files map to an empty view. Movable, not copyable; the bytes may be read
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  static std::expected<MappedFile, std::error_code> open(const std::string& path);

  const std::byte* data() const { return static_cast<const std::byte*>(addr_); }
  size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data(), size_}; }
  std::string_view text() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  void reset();
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Reads a whole file into a string (for files too small to be worth mapping).
std::expected<std::string, std::error_code> read_file(const std::string& path);

}  // namespace base
