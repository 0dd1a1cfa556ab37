// The unusable store.json cases that load_test.cpp and each system's own file fill in.
#pragma once

#include <filesystem>
#include <functional>

namespace mx {

struct UnusableStoreFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  const char* reason;  // a part of the warning
};

// Makes c as store.json of a new store directory, opens the store there, and checks that the
// store is empty, one warning names the file and the reason, and the file is left alone.
void expectUnusableStoreFile(const UnusableStoreFile& c);

}  // namespace mx
