// Helpers shared by the model-source, loading and registry tests: a scratch
// directory, and the paths of the generated fixture packages.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sabrel::server::testing {

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sabrel-server-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative path, creating its folders.
  std::filesystem::path file(const std::filesystem::path& rel, std::string_view content = "x") const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
    return path_ / rel;
  }
  std::filesystem::path dir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

// A generated fixture package (tests/fixtures; "demo" is the demo model).
inline std::filesystem::path fixture_package(std::string_view name) {
  return std::filesystem::path(SABREL_FIXTURE_DIR) / name;
}

}  // namespace sabrel::server::testing
