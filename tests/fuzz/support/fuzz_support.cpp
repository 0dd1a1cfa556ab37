#include "tests/fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace mx::fuzz {

struct ScratchStore::Dir {
  test::TempDir temp;
};

ScratchStore::ScratchStore() : dir_(std::make_unique<Dir>()) {
  store_ = OpenStore(dir_->temp.path(), timers_);
}

ScratchStore::~ScratchStore() {
  store_->close();
  store_.reset();
}

const std::filesystem::path& ScratchStore::dir() const { return dir_->temp.path(); }

void broken(std::string_view invariant, std::string_view detail) {
  std::fprintf(stderr, "broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace mx::fuzz
