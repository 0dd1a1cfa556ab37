// A temporary directory removed with its contents when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace mx::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's whole content; empty when it can't be read. On Windows a read that meets a
// replacement under way waits for it, as the service's own reads do.
std::string readFile(const std::filesystem::path& p);

}  // namespace mx::test
