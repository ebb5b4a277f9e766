// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes. Tests build model directories in
// it file by file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sabrel::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sabrel_modeldir_XXXXXX").native();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` (creating parent folders); returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content = {}) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }
  std::filesystem::path mkdir(std::string_view name) const {
    const auto dir = path_ / name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  // A symbolic link `name` pointing at `target` (as written, which may dangle).
  std::filesystem::path symlink(std::string_view target, std::string_view name) const {
    const auto link = path_ / name;
    std::filesystem::create_symlink(target, link);
    return link;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace sabrel::testing
