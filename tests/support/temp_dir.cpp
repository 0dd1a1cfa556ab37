#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>

#include "base/fs.h"

namespace mx::test {

TempDir::TempDir() {
  // create_directory makes a new directory or reports that the name is taken, so a name no
  // other test process picked is ours alone.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto parent = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = parent / ("mxtest." + std::to_string(random() % 1'000'000'000'000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no new temporary directory in " + parent.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  // The service's own reader: on Windows it waits out a replacement under way, which would
  // otherwise fail the open while the service saves the same file.
  std::string bytes;
  (void)readDataFile(p, bytes);
  return bytes;
}

}  // namespace mx::test
