// A temporary directory of its own for one self-test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace upecho::test {

class SelftestDir {
 public:
  SelftestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "upecho-selftest-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SelftestDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SelftestDir(const SelftestDir&) = delete;
  SelftestDir& operator=(const SelftestDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace upecho::test
