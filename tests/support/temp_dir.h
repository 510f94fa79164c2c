#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test is done.

#include <filesystem>
#include <string>

#include "model/ids.h"

namespace tolvane::testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolvane-test-")
      : path_(std::filesystem::temp_directory_path() / (prefix + model::NewUUID())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane::testsupport
