// A temporary directory of its own for one self-test, removed with everything in it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

  // A shell script `name` in the directory, with `body` after its #! line,
  // runnable by its owner; returns its path.
  std::string writeScript(const std::string& name, const std::string& body) const {
    const std::string script = path_ + "/" + name;
    std::ofstream(script) << "#!/bin/sh\n" << body;
    chmod(script.c_str(), 0700);
    return script;
  }

 private:
  std::string path_;
};

}  // namespace upecho::test
