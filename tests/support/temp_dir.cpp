#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace mx::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mxtest.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mx::test
